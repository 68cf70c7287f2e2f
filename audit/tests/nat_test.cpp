#include "audit/nat.h"
#include "audit/probe.h"
#include "audit/tests/fixtures.h"

#include "bvll/bvll.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace audit;
using namespace audit::testing;

constexpr std::uint64_t kNonce = 0x0123456789abcdefULL;
const BipAddress kStation {{192, 0, 2, 200}, 50000};
const BipAddress kPublicB {{203, 0, 113, 2}, bvll::kDefaultPort};

// What a BBMD forwards of the probe that entered at entry, naming originator.
std::vector<std::uint8_t> copyOf(std::uint32_t entry, const BipAddress &originator)
{
    const auto message = probeMessage({kNonce, entry});
    bvll::PacketBuffer buffer;
    const std::size_t n = bvll::buildForwardedNpdu(
            buffer, originator, std::span<const std::uint8_t>(message).subspan(4));
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)};
}

// 1 lists 2 by its public address; 2, read at its private one, lists itself so. The
// copies of 2's probe come from its public address and name it as their originator,
// as a BBMD behind NAT that stands in for its foreign devices does.
struct ProbeNatCase
{
    const char *name;
    std::vector<NatMapping> nat;
    bool promised; // 1 -> 2
    Arrival fromPublic;
    std::vector<Kind> kinds;
};

class ProbeNat : public ::testing::TestWithParam<ProbeNatCase>
{ };

TEST_P(ProbeNat, ThePublicAddressIsTheBbmd)
{
    const ProbeNatCase &c = GetParam();
    Probe p(site({{bbmd(1), Table {entry(1), entry(kPublicB)}},
                  {bbmd(2), Table {entry(1), entry(2)}}}),
            kNonce, NatMap(c.nat));
    EXPECT_EQ(p.link(0, 1).promise, c.promised ? Promise::Unicast : Promise::None);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p.setLocal(i, kStation);
        p.setRegistration(i, Registration::Registered);
        p.setSent(i, Sending::Sent);
    }
    EXPECT_EQ(p.arrive(bbmd(2), copyOf(0, kStation), {}), Arrival::Copy);
    EXPECT_EQ(p.arrive(bbmd(1), copyOf(0, kStation), {}), Arrival::Copy);
    EXPECT_EQ(p.arrive(bbmd(1), copyOf(1, kPublicB), {}), Arrival::Copy);
    EXPECT_EQ(p.arrive(kPublicB, copyOf(1, kPublicB), {}), c.fromPublic);
    p.close();
    std::vector<Kind> kinds;
    for (const Finding &f : p.findings())
        kinds.push_back(f.kind);
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, c.kinds);
}

INSTANTIATE_TEST_SUITE_P(
        Probe, ProbeNat,
        ::testing::Values(ProbeNatCase {"mapped", {{kPublicB, bbmd(2)}}, true, Arrival::Copy, {}},
                          ProbeNatCase {"mapped_from_its_port",
                                        {{kPublicB, bbmd(2), true}},
                                        true,
                                        Arrival::Copy,
                                        {}},
                          // Unmapped, its public address is a stranger and its own name a rewrite.
                          ProbeNatCase {"unmapped",
                                        {},
                                        false,
                                        Arrival::Stranger,
                                        {Kind::NotDelivered, Kind::DeliveredUnpromised,
                                         Kind::DeliveredUnpromised,
                                         Kind::AddressRewritten}}), // in order of Kind
        [](const auto &row) { return std::string(row.param.name); });

} // namespace
