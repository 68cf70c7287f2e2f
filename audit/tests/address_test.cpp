// The audit over B/IPv6 addresses: keys of both families, the table findings of an
// IPv6 site (no mask, no subnet), their JSON, and the probe's Annex U copies.

#include "audit/address.h"
#include "audit/output.h"
#include "audit/probe.h"
#include "audit/tests/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace audit {
namespace {

using ::testing::HasSubstr;
using testing::site;
namespace u = bvll::ipv6;

// [2001:db8::N]:port: data, never a destination.
BipAddress six(std::uint8_t last, std::uint16_t port = bvll::kDefaultPort)
{
    u::Ipv6 a = {0x20, 0x01, 0x0D, 0xB8};
    a[15] = last;
    return u::Address {a, port};
}

std::vector<Kind> kindsOf(const std::vector<Finding> &findings)
{
    std::vector<Kind> out;
    for (const Finding &f : findings)
        out.push_back(f.kind);
    return out;
}

const Finding *find(const std::vector<Finding> &findings, Kind kind)
{
    const auto it = std::find_if(findings.begin(), findings.end(),
                                 [kind](const Finding &f) { return f.kind == kind; });
    return it == findings.end() ? nullptr : &*it;
}

TEST(Ipv6Address, KeysTellFamiliesAddressesAndPortsApart)
{
    const std::vector<BipAddress> all = {
            six(1),
            six(2),
            six(1, 47809),
            testing::bbmd(1),
            // The IPv4-shaped fields of an IPv6 one are zero: never 0.0.0.0:47808's key.
            BipAddress {{0, 0, 0, 0}, bvll::kDefaultPort},
            u::Address {{}, bvll::kDefaultPort},
            // Octets that differ only in the half they sit in.
            u::Address {{1}, bvll::kDefaultPort},
            u::Address {{0, 0, 0, 0, 0, 0, 0, 0, 1}, bvll::kDefaultPort},
    };
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            EXPECT_NE(addressKey(all[i]), addressKey(all[j])) << i << ' ' << j;
    EXPECT_EQ(addressKey(six(7)), addressKey(six(7)));
    EXPECT_EQ(bipText(six(16)), "[2001:db8::10]:47808");
    EXPECT_EQ(entryText(BdtEntry(six(16))), "[2001:db8::10]:47808");
}

// Each of the 144 bits of an IPv6 address:port, and the 48 of an IPv4 one, flipped
// alone: every key differs and gives its address back; IPv4 keys sort by address,
// then port, and before IPv6 ones.
TEST(Ipv6Address, KeysAreExact)
{
    std::vector<BipAddress> all = {six(0x5A, 0xA55A), BipAddress {{192, 0, 2, 1}, 0xA55A}};
    for (std::size_t bit = 0; bit < 144; ++bit) {
        u::Address a = all[0].v6();
        if (bit < 128)
            a.address[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        else
            a.port ^= static_cast<std::uint16_t>(1U << (bit - 128));
        all.push_back(a);
    }
    for (std::size_t bit = 0; bit < 48; ++bit) {
        bvll::BipAddress a = all[1].v4();
        if (bit < 32)
            a.address[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        else
            a.port ^= static_cast<std::uint16_t>(1U << (bit - 32));
        all.push_back(a);
    }
    std::set<AddressKey> sorted;
    std::unordered_map<AddressKey, BipAddress> byKey;
    for (const BipAddress &a : all) {
        EXPECT_EQ(addressKey(a).address(), a) << bipText(a);
        sorted.insert(addressKey(a));
        byKey.emplace(addressKey(a), a);
    }
    EXPECT_EQ(sorted.size(), all.size());
    ASSERT_EQ(byKey.size(), all.size());
    for (const BipAddress &a : all)
        EXPECT_EQ(byKey.at(addressKey(a)), a) << bipText(a);

    std::vector<BipAddress> v4;
    for (const AddressKey &k : sorted)
        if (!k.ipv6)
            v4.push_back(k.address());
        else
            EXPECT_EQ(v4.size(), 49U) << "an IPv6 key before an IPv4 one";
    const auto order = [](const BipAddress &a) {
        return std::pair {bvll::toU32(a.address), a.port};
    };
    EXPECT_TRUE(std::is_sorted(v4.begin(), v4.end(), [&](const BipAddress &a, const BipAddress &b) {
        return order(a) < order(b);
    }));
}

// Two addresses of one /64 whose keys were once equal: a device can pick the second
// to be taken for the first, so the key must be the address itself.
TEST(Ipv6Address, CraftedPairStaysTwoBbmds)
{
    const BipAddress first = six(1);
    const BipAddress second = u::Address {
            {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0x3E, 0x1F, 0x98, 0x5F, 0x62, 0xD5, 0x5B, 0x4F},
            bvll::kDefaultPort};
    EXPECT_NE(addressKey(first), addressKey(second));
    Site s;
    EXPECT_TRUE(s.add(first, Table {BdtEntry(first), BdtEntry(second)}));
    EXPECT_TRUE(s.add(second, Silent {}));
    ASSERT_NE(s.find(second), nullptr);
    EXPECT_EQ(s.find(second)->address, second);
    EXPECT_EQ(s.find(first)->address, first);
}

// An IPv6 site: 1 lists 2, 2 does not list 1; 2 lists 3 twice and not itself; 1 lists
// a multicast group; 3 is listed, never read. A prefix says nothing of IPv6 links.
TEST(Ipv6Analysis, TableFindingsOverB6Addresses)
{
    const u::Address group {u::multicastGroup(5), bvll::kDefaultPort};
    const Site s = site(
            {{six(1), Table {six(1), six(2), BdtEntry(group)}}, {six(2), Table {six(3), six(3)}}});
    Options options;
    options.prefix = 0; // would make every IPv4 BBMD one subnet
    const auto findings = analyse(s, options);
    EXPECT_THAT(kindsOf(findings),
                ::testing::UnorderedElementsAre(Kind::OneWayLink, Kind::DuplicateEntry,
                                                Kind::NotUnicast, Kind::TablesDiffer,
                                                Kind::MissingSelf, Kind::NotRead));
    EXPECT_THAT(find(findings, Kind::OneWayLink)->text,
                HasSubstr("[2001:db8::1]:47808 lists [2001:db8::2]:47808, but [2001:db8::2]:47808 "
                          "does not list [2001:db8::1]:47808: broadcasts from "
                          "[2001:db8::2]:47808's link"));
    EXPECT_THAT(find(findings, Kind::NotUnicast)->text, HasSubstr("[ff05::bac0]:47808"));
    // The difference names the IPv6 entries themselves, not what their keys would say.
    const Finding *differ = find(findings, Kind::TablesDiffer);
    ASSERT_TRUE(differ && differ->difference);
    const auto &d = *differ->difference;
    EXPECT_EQ(d.missing.size() + d.extra.size(), 4U);
    for (const auto *entries : {&d.missing, &d.extra})
        for (const BdtEntry &e : *entries)
            EXPECT_TRUE(e.bbmd.ipv6) << entryText(e);
    const std::string text = report(s, findings);
    EXPECT_THAT(text, HasSubstr("    extra    [2001:db8::3]:47808\n"));
    EXPECT_THAT(text, HasSubstr("    missing  [2001:db8::1]:47808\n"));
}

TEST(Ipv6Analysis, AHealthyMeshHasNoFinding)
{
    const Table mesh = {six(1), six(2), six(3)};
    EXPECT_TRUE(analyse(site({{six(1), mesh}, {six(2), mesh}, {six(3), mesh}})).empty());
}

TEST(Ipv6Output, AddressesHaveTheirFamilyAndEntriesNoMask)
{
    const Site s = site({{six(1), Table {six(1), six(2)}}, {six(2), Nak {0}}});
    const auto j = nlohmann::json::parse(json(s, analyse(s)));
    EXPECT_EQ(j["bbmds"][0]["family"], "ipv6");
    EXPECT_EQ(j["bbmds"][0]["bdt"][1],
              nlohmann::json({{"address", "2001:db8::2"}, {"port", 47808}, {"family", "ipv6"}}));
    // No BVLC-Result to show: its Network Port had no table.
    EXPECT_EQ(j["bbmds"][1]["answer"], "nak");
    EXPECT_FALSE(j["bbmds"][1].contains("result"));
    EXPECT_THAT(j["findings"][0]["text"], HasSubstr("no BACnet/IPv6 Network Port with a BDT"));
}

// What BBMD `from` forwards to the probe's registration, in Annex U's form.
std::vector<std::uint8_t> copy6(const ProbeTag &tag, const BipAddress &originator)
{
    const auto message = probeMessage(tag);
    std::vector<std::uint8_t> out(message.size() + 40);
    out.resize(u::buildForwardedNpdu(out, {1, 2, 3}, originator.v6(),
                                     std::span(message).subspan(bvll::kHeaderSize)));
    return out;
}

TEST(Ipv6Probe, AnnexUCopiesAreCountedAndTheirOriginatorKept)
{
    constexpr std::uint64_t kNonce = 0x0123456789abcdef;
    const Table mesh = {six(1), six(2)};
    Probe p(site({{six(1), mesh}, {six(2), mesh}}), kNonce);
    const BipAddress station = six(99, 50000);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p.setLocal(i, station);
        p.setRegistration(i, Registration::Registered);
        p.setSent(i, Sending::Sent);
    }
    EXPECT_EQ(p.link(0, 1).promise, Promise::Unicast);
    const std::chrono::microseconds at(5);
    for (std::uint32_t a = 0; a < 2; ++a)
        for (const BipAddress &from : {six(1), six(2)})
            EXPECT_EQ(p.arrive(from, copy6({kNonce, a}, station), at), Arrival::Copy);
    auto cut = copy6({kNonce, 0}, station);
    cut.pop_back();
    EXPECT_EQ(p.arrive(six(1), cut, at), Arrival::Other);
    EXPECT_EQ(p.arrive(six(1), probeMessage({kNonce, 0}), at), Arrival::Other);
    p.close();
    EXPECT_EQ(p.seenAs(0), station);
    for (const Link &l : p.links())
        EXPECT_EQ(p.state(l), LinkState::Delivered) << l.from << "->" << l.to;
    EXPECT_TRUE(p.findings().empty());
}

} // namespace
} // namespace audit
