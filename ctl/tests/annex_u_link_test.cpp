// The station's Annex U datalink alone: framing out, unwrapping in, the answers it
// owes, and the VMAC it gives up when another station is heard with it.

#include "ctl/annex_u_link.h"

#include <gtest/gtest.h>

namespace ctl {
namespace {

namespace u = bvll::ipv6;
using Octets = std::vector<std::uint8_t>;

const Peer kBbmd = Peer::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 47808);
const u::Vmac kTheirs = {0x00, 0x03, 0xE9};

Octets of(std::span<const std::uint8_t> s)
{
    return {s.begin(), s.end()};
}

// A peer's VMAC is asked for first; the NPDU then goes out between both VMACs.
TEST(AnnexULink, UnicastWaitsForThePeersVmac)
{
    AnnexULink link;
    const u::Vmac mine = link.vmac();
    const Octets unicast = {0x81, 0x0A, 0x00, 0x06, 0x01, 0x04};
    std::string error;
    EXPECT_EQ(link.frame(kBbmd, unicast, error), AnnexULink::Framing::NeedsVmac);
    EXPECT_EQ(of(link.resolution()), (Octets {0x82, 0x06, 0x00, 0x07, mine[0], mine[1], mine[2]}));

    const Octets ack = {0x82, 0x07, 0x00, 0x0A, 0x00, 0x03, 0xE9, mine[0], mine[1], mine[2]};
    const auto in = link.receive(kBbmd, ack);
    EXPECT_TRUE(in.deliver); // as it came: no NPDU in it
    EXPECT_EQ(of(in.octets), ack);
    ASSERT_TRUE(in.learned);
    EXPECT_EQ(*in.learned, kBbmd);
    EXPECT_EQ(link.vmacOf(kBbmd), kTheirs);

    ASSERT_EQ(link.frame(kBbmd, unicast, error), AnnexULink::Framing::Ready);
    EXPECT_EQ(of(link.outgoing()),
              (Octets {0x82, 0x01, 0x00, 0x0C, mine[0], mine[1], mine[2], 0x00, 0x03, 0xE9, 0x01,
                       0x04}));
    // Annex J's table messages have no Annex U form.
    EXPECT_EQ(link.frame(kBbmd, Octets {0x81, 0x02, 0x00, 0x04}, error),
              AnnexULink::Framing::Refused);
    EXPECT_NE(error.find("BACnet/IPv6 has no"), std::string::npos) << error;
}

// What arrives: NPDUs in their Annex J form, a Forwarded-NPDU from its originator
// via the BBMD, another station's unicast dropped, a resolution answered.
TEST(AnnexULink, ArrivalsInTheirAnnexJForm)
{
    AnnexULink link;
    const u::Vmac mine = link.vmac();
    const Octets forwarded = {0x82, 0x08, 0x00, 0x1D, 0x0A, 0x1B, 0x2C, 0x20, 0x01, 0x0D,
                              0xB8, 0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0x1E, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08};
    const auto f = link.receive(kBbmd, forwarded);
    ASSERT_TRUE(f.deliver);
    EXPECT_EQ(f.from.text(), "[2001:db8::1e]:47808");
    EXPECT_EQ(f.via, kBbmd);
    EXPECT_EQ(of(f.octets), (Octets {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}));

    const Octets toAnother = {0x82,    0x01,    0x00, 0x0C,
                              0x00,    0x03,    0xE9, static_cast<std::uint8_t>(mine[0] ^ 0xFF),
                              mine[1], mine[2], 0x01, 0x00};
    EXPECT_FALSE(link.receive(kBbmd, toAnother).deliver);

    const Octets asked = {0x82, 0x03, 0x00, 0x0A, 0x00, 0x03, 0xE9, mine[0], mine[1], mine[2]};
    const auto r = link.receive(kBbmd, asked);
    EXPECT_FALSE(r.deliver);
    EXPECT_EQ(of(r.reply),
              (Octets {0x82, 0x05, 0x00, 0x0A, mine[0], mine[1], mine[2], 0x00, 0x03, 0xE9}));

    const Octets garbage = {0x82, 0x01, 0x00};
    const auto g = link.receive(kBbmd, garbage);
    EXPECT_TRUE(g.deliver);
    EXPECT_EQ(of(g.octets), garbage);
}

TEST(AnnexULink, AnotherStationWithOurVmacMakesUsTakeAnother)
{
    AnnexULink link;
    const u::Vmac mine = link.vmac();
    const Octets register_ = {0x82, 0x09, 0x00, 0x09, mine[0], mine[1], mine[2], 0x00, 0x3C};
    link.receive(kBbmd, register_);
    EXPECT_NE(link.vmac(), mine);
    EXPECT_NE(link.vmac(), u::kBroadcastVmac);
    EXPECT_EQ(link.vmacOf(kBbmd), mine);
    ASSERT_EQ(link.table().size(), 1u);
}

} // namespace
} // namespace ctl
