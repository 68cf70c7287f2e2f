#pragma once

// The objects of a stand-in BBMD's device: what its Device and Network Port answer
// to one whole (reassembled) confirmed request. No sockets and no sizes here: the
// stand-in frames the answer, checks it against the APDU sizes and segments it.

#include "bacnet/apdu.h"
#include "bvll/entry.h"
#include "testsupport/standin_bbmd.h"

#include <cstdint>
#include <span>
#include <vector>

namespace testsupport::detail {

// The BBMD state the objects show and change.
struct DeviceContext
{
    const DeviceObjects &device;
    bvll::BipAddress self;
    std::vector<bvll::BdtEntry> &bdt;
    std::vector<bvll::FdtEntry> fdt; // as it stands now
    Behaviour &behaviour; // refuseRegistrations is BBMD_Accept_FD_Registrations
    bool &changesPending;
    int &activations;
};

struct ServiceAnswer
{
    enum class Kind : std::uint8_t { SimpleAck, ComplexAck, Error, Reject };
    Kind kind = Kind::SimpleAck;
    std::vector<std::uint8_t> data; // ComplexAck: its service data
    bacnet::ErrorInfo error;
    std::uint8_t reason = 0; // Reject
};

// Most BDT entries the device keeps, as many as a Write-BDT can carry.
inline constexpr std::size_t kMaxDeviceBdtEntries = bvll::kMaxBdtEntries;

ServiceAnswer serve(DeviceContext &context, std::uint8_t service,
                    std::span<const std::uint8_t> data);

// The table a faulty device makes of a written value: its octets read as BVLL entries.
std::vector<bvll::BdtEntry> misreadTable(std::span<const std::uint8_t> value);

} // namespace testsupport::detail
