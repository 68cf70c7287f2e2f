#pragma once

// A datagram decoded once, every layer: the BVLL (bvll/decoded.h) and, when it
// carries one, the NPDU with its APDU or network message. The window's lines,
// bbmdctl's text, its summary line and its JSON are renderings of this value.
// It holds views of the octets: they must outlive it.

#include "bacnet/message.h"
#include "bvll/decoded.h"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

struct Datagram
{
    std::span<const std::uint8_t> octets;
    bvll::DecodedBvll bvll;
    // The layers above the BVLL, when it carries an NPDU and they were asked for.
    std::optional<MessageInfo> layers;
};

Datagram decodeDatagram(std::span<const std::uint8_t> octets, bool layers = true);

} // namespace bacnet
