#pragma once

// Which datagrams answer which request, and the entry lists they carry. Pure:
// the request engines of both front ends match arrivals with it.

#include "bvll/bvll.h"
#include "bvll/entry.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bvll {

struct Answer
{
    // The acknowledgement that carries the table (Read-BDT-Ack, Read-FDT-Ack), or
    // a BVLC-Result with its code.
    bool isResult = false;
    std::uint16_t resultCode = kResultSuccess;
};

// The NAK code a BBMD returns for a request of this function, if it has one.
std::optional<std::uint16_t> nakCodeFor(Function request);

// message answers a request of function request when it is well formed (BVLC type
// 0x81, a BVLC length equal to the octets received) and is either the request's
// own acknowledgement (its entry list in whole entries), a Result 0x0000 to a
// request that is acknowledged that way (write, register, delete), or the
// request's own NAK. A NAK for another request does not answer this one.
std::optional<Answer> answerTo(Function request, std::span<const std::uint8_t> message);

// The whole entries that lie both within the BVLC length and the octets given.
std::vector<BdtEntry> bdtEntriesOf(std::span<const std::uint8_t> message);
std::vector<FdtEntry> fdtEntriesOf(std::span<const std::uint8_t> message);

} // namespace bvll
