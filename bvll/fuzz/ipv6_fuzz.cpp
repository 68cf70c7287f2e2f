// Drives the BVLL/IPv6 decoder and its text lines with arbitrary datagrams, and
// checks that a message taken whole is built again octet for octet.
#include "bvll/ipv6.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

using namespace bvll::ipv6;

// Builds the decoded message again with the builder of its function; each optional dereferenced is
// one that decode sets for that function.
std::size_t rebuild(const Message &m, std::span<std::uint8_t> out)
{
    switch (m.function) {
    case Function::Result:
        return buildResult(out, m.source, *m.resultCode);
    case Function::OriginalUnicastNpdu:
        return buildOriginalUnicastNpdu(out, m.source, *m.destination, m.npdu);
    case Function::OriginalBroadcastNpdu:
        return buildOriginalBroadcastNpdu(out, m.source, m.npdu);
    case Function::AddressResolution:
        return buildAddressResolution(out, m.source, *m.destination);
    case Function::ForwardedAddressResolution:
        return buildForwardedAddressResolution(out, m.source, *m.destination, *m.address);
    case Function::AddressResolutionAck:
        return buildAddressResolutionAck(out, m.source, *m.destination);
    case Function::VirtualAddressResolution:
        return buildVirtualAddressResolution(out, m.source);
    case Function::VirtualAddressResolutionAck:
        return buildVirtualAddressResolutionAck(out, m.source, *m.destination);
    case Function::ForwardedNpdu:
        return buildForwardedNpdu(out, m.source, *m.address, m.npdu);
    case Function::RegisterForeignDevice:
        return buildRegisterForeignDevice(out, m.source, *m.timeToLive);
    case Function::DeleteForeignDeviceTableEntry:
        return buildDeleteForeignDeviceTableEntry(out, m.source, *m.address);
    case Function::SecureBvll:
        return buildSecureBvll(out, m.npdu);
    case Function::DistributeBroadcastToNetwork:
        return buildDistributeBroadcastToNetwork(out, m.source, m.npdu);
    }
    // Reached only for a function code outside the enum, which decode never returns.
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A datagram of any size from 0 to 4096 octets is taken.
    if (size > 4096)
        return 0;
    // Exactly the datagram on the heap, so a read past it is caught.
    auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
    // For size 0 the one-octet allocation stays unread, as the span below is empty.
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    const std::span<const std::uint8_t> datagram(copy.get(), size);

    // Every describe line, of a valid or a malformed datagram, must hold only printable ASCII.
    for (const std::string &line : describe(datagram))
        for (const char c : line)
            if (c < 0x20 || c > 0x7E)
                std::abort();

    const Decoded d = decode(datagram);
    if (!d.message) {
        // A refused datagram must always give a reason.
        if (d.problem.empty())
            std::abort();
        return 0;
    }
    // As large as any accepted input, so a fixed-length builder never runs out of room.
    std::array<std::uint8_t, 4096> out {};
    const std::size_t n = rebuild(*d.message, out);
    // The builders refuse an NPDU past a packet buffer, the decoder takes any length.
    if (n == 0 && size <= bvll::kPacketBufferSize)
        std::abort();
    // A rebuilt message must match the original input in length and in every octet.
    if (n != 0 && (n != size || std::memcmp(out.data(), data, n) != 0))
        std::abort();
    return 0;
}
