// Datagrams per second through the decoder, BACnet/IPv6 beside BACnet/IP: the
// same NPDUs (a global Who-Is, an I-Am, a 600-octet broadcast) in each BVLL,
// decoded to the BVLL fields and the NPDU's description, as decode and monitor do.
#include "bacnet/message.h"
#include "bvll/bvll.h"
#include "bvll/ipv6.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

namespace u = bvll::ipv6;
using Octets = std::vector<std::uint8_t>;

const Octets kWhoIs = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
const Octets kIAm = {0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x03,
                     0xE9, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x00};

// A 600-octet NPDU: the four given octets, then 596 octets of 0x55.
Octets big()
{
    Octets npdu = {0x01, 0x00, 0x10, 0x08};
    npdu.resize(600, 0x55);
    return npdu;
}

// Function 0x04 (Forwarded-NPDU) with a six-octet originator, else 0x0B (Original-Broadcast-NPDU);
// the 16-octet kIAm forwarded gives 4 + 6 + 16 = 26 octets.
Octets annexJ(const Octets &npdu, bool forwarded)
{
    const Octets originator = {192, 0, 2, 10, 0xBA, 0xC0};
    Octets m(4 + (forwarded ? originator.size() : 0) + npdu.size());
    m[0] = 0x81;
    m[1] = forwarded ? 0x04 : 0x0B;
    auto at = m.begin() + 4;
    if (forwarded)
        at = std::copy(originator.begin(), originator.end(), at);
    std::copy(npdu.begin(), npdu.end(), at);
    // Written last, from the finished size, header included.
    bvll::writeU16(&m[2], static_cast<std::uint16_t>(m.size()));
    return m;
}

Octets annexU(const Octets &npdu, bool forwarded)
{
    // Built in a full packet buffer, then shrunk to the length the IPv6 builder returns.
    Octets m(bvll::kPacketBufferSize);
    const u::Vmac source = {0x00, 0x03, 0xE9};
    const u::Address from = {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10},
                             0xBAC0};
    m.resize(forwarded ? u::buildForwardedNpdu(m, source, from, npdu)
                       : u::buildOriginalBroadcastNpdu(m, source, npdu));
    return m;
}

void decodeIpv4(benchmark::State &state, const Octets &m)
{
    // The message is built before the loop, so only locating and describing the NPDU is timed.
    for (auto _ : state) {
        const auto npdu = bacnet::npduOf(m);
        auto info = bacnet::describeNpdu(*npdu);
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
}

void decodeIpv6(benchmark::State &state, const Octets &m)
{
    for (auto _ : state) {
        // The whole IPv6 decode plus the same NPDU description, so each pair differs in its BVLL
        // layer only.
        const u::Decoded d = u::decode(m);
        auto info = bacnet::describeNpdu(d.message->npdu);
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each pair below feeds the same NPDU through both BVLLs.
void BM_Ipv4_WhoIs(benchmark::State &s)
{
    decodeIpv4(s, annexJ(kWhoIs, false));
}
void BM_Ipv6_WhoIs(benchmark::State &s)
{
    decodeIpv6(s, annexU(kWhoIs, false));
}
void BM_Ipv4_ForwardedIAm(benchmark::State &s)
{
    decodeIpv4(s, annexJ(kIAm, true));
}
void BM_Ipv6_ForwardedIAm(benchmark::State &s)
{
    decodeIpv6(s, annexU(kIAm, true));
}
void BM_Ipv4_Broadcast600(benchmark::State &s)
{
    decodeIpv4(s, annexJ(big(), false));
}
void BM_Ipv6_Broadcast600(benchmark::State &s)
{
    decodeIpv6(s, annexU(big(), false));
}
BENCHMARK(BM_Ipv4_WhoIs);
BENCHMARK(BM_Ipv6_WhoIs);
BENCHMARK(BM_Ipv4_ForwardedIAm);
BENCHMARK(BM_Ipv6_ForwardedIAm);
BENCHMARK(BM_Ipv4_Broadcast600);
BENCHMARK(BM_Ipv6_Broadcast600);

// Only the BVLL layer: the IPv6 decoder against the IPv4 header read it replaces.
void BM_Ipv6_BvllOnly(benchmark::State &state)
{
    // The forwarded I-Am, decoded only; describeNpdu stays out of the loop.
    const Octets m = annexU(kIAm, true);
    for (auto _ : state) {
        auto d = u::decode(m);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ipv6_BvllOnly);

} // namespace

BENCHMARK_MAIN();
