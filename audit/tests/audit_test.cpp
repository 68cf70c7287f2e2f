/*
 * Checks the table audit against hand-built and generated sites: each finding kind's weight, the
 * kinds, order, exit code, BBMDs and text that analyse gives for a list of named sites, the
 * wording of the missing-self and tables-differ findings, shared-subnet grouping against a
 * brute-force closure on random sites, stopping a long analysis, and exitCode's values. Sites come
 * from the fixtures' site(), bbmd(), entry() and three() helpers. The Case list feeds one test
 * that runs analyse on each site and compares every field the case sets. The map kSeverities is
 * shared: Sites checks every finding's weight against it, so a kind missing from the map throws
 * from at() and fails.
 */
#include "audit/audit.h"

#include "fixtures.h"

#include "bvll/unicast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace audit;
using namespace audit::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const BipAddress kOther {{198, 51, 100, 1}, bvll::kDefaultPort};

// Each kind's weight, as audit.h gives it.
const std::map<Kind, Severity> kSeverities = {
        {Kind::Silent, Severity::Error},
        {Kind::Nak, Severity::Error},
        {Kind::OneWayLink, Severity::Error},
        {Kind::DuplicateEntry, Severity::Error},
        {Kind::SharedSubnet, Severity::Error},
        {Kind::NonContiguousMask, Severity::Error},
        {Kind::NetworkOrBroadcastAddress, Severity::Error},
        {Kind::NotUnicast, Severity::Error},
        {Kind::NatContradiction, Severity::Error},
        {Kind::NotDelivered, Severity::Error},
        {Kind::DeliveredTwice, Severity::Error},
        {Kind::ForwardsNothing, Severity::Error},
        {Kind::TablesDiffer, Severity::Warning},
        {Kind::MissingSelf, Severity::Warning},
        {Kind::TwoHopMask, Severity::Warning},
        {Kind::NotRead, Severity::Warning},
        {Kind::DeliveredUnpromised, Severity::Warning},
        {Kind::RefusesForeignDevices, Severity::Warning},
        {Kind::AddressRewritten, Severity::Warning},
        {Kind::ForeignDevicesTwice, Severity::Warning},
        {Kind::CopiesDropped, Severity::Warning},
        {Kind::RegistrationLeft, Severity::Warning},
        {Kind::OtherPort, Severity::Note},
        {Kind::Discovered, Severity::Note},
};

// Compares each weight in the map. The size check ties the map to the enum: the map's keys are
// distinct, so its size equals Discovered's value plus one only if no kind numbered up to
// Discovered is left out.
TEST(Kinds, SeverityOfEachKind)
{
    for (const auto &[kind, severity] : kSeverities) {
        // Names the kind by its key in any failure message, so a wrong weight points at one kind.
        SCOPED_TRACE(std::string(key(kind)));
        EXPECT_EQ(severityOf(kind), severity);
    }
    EXPECT_EQ(kSeverities.size(), static_cast<std::size_t>(Kind::Discovered) + 1);
}

// Builds a B/IPv4 address at the default BACnet port unless another port is given. It covers
// addresses that bbmd(n) cannot make, such as multicast, class E or 192.0.3.x ones.
BipAddress at(bvll::Ipv4 address, std::uint16_t port = bvll::kDefaultPort)
{
    return {address, port};
}

// One named site and what analyse must find in it; Sites runs every case from cases() and compares
// each field the case sets.
struct Case
{
    const char *name;
    Site site;
    Options options;
    std::vector<Kind> kinds; // in the order analyse gives them
    // The value exitCode must give for the findings: kExitClean, kExitWarnings or kExitErrors.
    int exit;
    // For the first finding: the BBMDs concerned and a piece of its text.
    std::vector<BipAddress> bbmds = {};
    // Empty by default, and an empty substring matches any text, so a case can check the first
    // finding's BBMDs without checking its wording.
    const char *text = "";
};

// Two BBMDs behind NAT routers, read at their public addresses: each lists its own
// private address and the other's public one.
const BipAddress kPublicA {{203, 0, 113, 1}, bvll::kDefaultPort};
const BipAddress kPublicB {{203, 0, 113, 2}, bvll::kDefaultPort};
const BipAddress kPrivateB {{198, 51, 100, 2}, bvll::kDefaultPort};
const Table kNatA = {entry(1), entry(kPublicB)};
// B is the mirror image: it lists A's public address and its own private one.
const Table kNatB = {entry(kPublicA), entry(kPrivateB)};
// Each pair is public then private. The cases build Options as {prefix, named BBMDs, NAT
// mappings}; a third member set to true, as in NatSiteMappedByTheirNetworkPorts, marks a mapping
// that a BBMD's Network Port gave rather than the user.
const std::vector<NatMapping> kNat = {{kPublicA, bbmd(1)}, {kPublicB, kPrivateB}};

// Each case lists its kinds in analyse's order, so a reordering fails as surely as a missing or
// extra finding.
std::vector<Case> cases()
{
    const Table withDuplicate = {entry(1), entry(2), entry(3), entry(2)};
    // NatSiteUnmapped shows what kNat removes. Without a mapping, each BBMD lacks the address it
    // was read at (two MissingSelf), the private addresses they list are never read (two NotRead),
    // and the tables differ; all of these are warnings.
    return {
            {"NatSiteMapped",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{}, {}, kNat},
             {},
             kExitClean},
            {"NatSiteMappedOneReadAtItsPrivateAddress",
             site({{bbmd(1), kNatA}, {kPublicB, kNatB}}),
             {{}, {}, kNat},
             {},
             kExitClean},
            {"NatSiteUnmapped",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {},
             {Kind::TablesDiffer, Kind::MissingSelf, Kind::MissingSelf, Kind::NotRead,
              Kind::NotRead},
             kExitWarnings},
            {"NatSelfByPublicAddress",
             site({{kPublicA, Table {entry(kPublicA), entry(kPublicB)}}, {kPublicB, kNatB}}),
             {{}, {}, kNat},
             {Kind::NatContradiction},
             kExitErrors,
             {kPublicA},
             "203.0.113.1:47808 lists itself by its public address 203.0.113.1:47808, but the "
             "NAT mapping says it holds 192.0.2.1:47808"},
            {"NatPublicMappedTwice",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{}, {}, {kNat[0], kNat[1], {kPublicA, bbmd(9)}}},
             {Kind::NatContradiction},
             kExitErrors,
             {kPublicA},
             "maps 203.0.113.1:47808 to a second BBMD (it is already 192.0.2.1:47808's)"},
            {"NatPrivateGivenTwoPublics",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{}, {}, {kNat[0], kNat[1], {{{203, 0, 113, 9}, bvll::kDefaultPort}, kPrivateB}}},
             {Kind::NatContradiction},
             kExitErrors,
             {kPrivateB},
             "gives 198.51.100.2:47808 a second public address"},
            {"NatSiteMappedByTheirNetworkPorts",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{}, {}, {{kPublicA, bbmd(1), true}, {kPublicB, kPrivateB, true}}},
             {},
             kExitClean},
            // The user's mapping is kept where a BBMD's Network Port says otherwise.
            {"NatPortOverruledByTheUser",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{},
              {},
              {kNat[0], kNat[1], {{{203, 0, 113, 9}, bvll::kDefaultPort}, kPrivateB, true}}},
             {Kind::NatContradiction},
             kExitErrors,
             {kPrivateB},
             "198.51.100.2:47808's Network Port gives its public address as 203.0.113.9:47808, but "
             "--nat 203.0.113.2:47808=198.51.100.2:47808 says otherwise"},
            {"NatMappingOnlyOneSide",
             site({{kPublicA, kNatA}, {kPublicB, kNatB}}),
             {{}, {}, {kNat[0]}},
             {Kind::TablesDiffer, Kind::MissingSelf, Kind::NotRead},
             kExitWarnings,
             {kPublicB}},
            {"CleanSymmetricThree",
             site({{bbmd(1), three()}, {bbmd(2), three()}, {bbmd(3), three()}}),
             {},
             {},
             kExitClean},
            {"OneWayLink",
             site({{bbmd(1), three()}, {bbmd(2), three()}, {bbmd(3), Table {entry(2), entry(3)}}}),
             {},
             {Kind::OneWayLink, Kind::TablesDiffer},
             kExitErrors,
             {bbmd(1), bbmd(3)},
             "192.0.2.1:47808 lists 192.0.2.3:47808, but 192.0.2.3:47808 does not list "
             "192.0.2.1:47808: broadcasts from 192.0.2.3:47808's subnet never reach"},
            {"DuplicateEntry",
             site({{bbmd(1), withDuplicate}, {bbmd(2), three()}, {bbmd(3), three()}}),
             {},
             {Kind::DuplicateEntry},
             kExitErrors,
             {bbmd(1)},
             "192.0.2.1:47808's table lists 192.0.2.2:47808 twice"},
            {"SharedSubnetByPrefix",
             site({{bbmd(1), Table {entry(1), entry(2), entry(kOther)}},
                   {bbmd(2), Table {entry(1), entry(2), entry(kOther)}},
                   {kOther, Table {entry(1), entry(2), entry(kOther)}}}),
             {24, {}, {}},
             {Kind::SharedSubnet},
             kExitErrors,
             {bbmd(1), bbmd(2)},
             "one IP subnet, 192.0.2.0/24 (port 47808, by the site prefix)"},
            // Without a prefix, masks of 255.255.255.255 say nothing of subnets.
            {"NoPrefixNoSubnet",
             site({{bbmd(1), Table {entry(1), entry(2)}}, {bbmd(2), Table {entry(1), entry(2)}}}),
             {},
             {},
             kExitClean},
            // 192.0.2.7 lies inside the subnet that 192.0.2.1's two-hop entry reaches.
            {"SharedSubnetByMask",
             site({{bbmd(1), Table {entry(1, kSlash24), entry(7)}},
                   {bbmd(7), Table {entry(1, kSlash24), entry(7)}}}),
             {},
             {Kind::SharedSubnet, Kind::TwoHopMask},
             kExitErrors,
             {bbmd(1), bbmd(7)},
             "by the masks in the tables"},
            // One host, two ports: two B/IP networks, not one subnet served twice.
            {"OneHostTwoPorts",
             site({{bbmd(1), Table {entry(1), entry(1, bvll::kAllOnesMask, 47809)}},
                   {bbmd(1, 47809), Table {entry(1), entry(1, bvll::kAllOnesMask, 47809)}}}),
             {24, {}, {}},
             {Kind::OtherPort},
             kExitClean,
             {bbmd(1, 47809)},
             "192.0.2.1:47809 uses UDP port 47809, not 47808"},
            {"SilentBbmd",
             site({{bbmd(1), three()}, {bbmd(2), three()}, {bbmd(3), Silent {}}}),
             {},
             {Kind::Silent},
             kExitErrors,
             {bbmd(3)},
             "192.0.2.3:47808 did not answer Read-BDT"},
            {"NakingBbmd",
             site({{bbmd(1), three()}, {bbmd(2), three()}, {bbmd(3), Nak {bvll::kReadBdtNak}}}),
             {},
             {Kind::Nak},
             kExitErrors,
             {bbmd(3)},
             "192.0.2.3:47808 refused Read-BDT (0x0020 Read Broadcast Distribution Table Nak)"},
            {"Slash24Mask",
             site({{bbmd(1), Table {entry(1), entry(kOther, kSlash24)}},
                   {kOther, Table {entry(1), entry(kOther, kSlash24)}}}),
             {},
             {Kind::TwoHopMask},
             kExitWarnings,
             {bbmd(1), kOther},
             "198.51.100.1:47808 255.255.255.0 (in 192.0.2.1:47808 and 198.51.100.1:47808): "
             "two-hop distribution to 198.51.100.0/24; it works only where the routers pass "
             "directed broadcasts to 198.51.100.255"},
            // An address that is no host is not reported as unread: it is never read.
            {"NetworkAddress",
             site({{bbmd(1), Table {entry(1), entry({{198, 51, 100, 0}, 47808}, kSlash24)}}}),
             {},
             {Kind::NetworkOrBroadcastAddress, Kind::TwoHopMask},
             kExitErrors,
             {bbmd(1)},
             "198.51.100.0 is the network address of 198.51.100.0/24"},
            {"BroadcastAddress",
             site({{bbmd(1), Table {entry(1), entry({{198, 51, 100, 255}, 47808}, kSlash24)}}}),
             {},
             {Kind::NetworkOrBroadcastAddress, Kind::TwoHopMask},
             kExitErrors,
             {bbmd(1)},
             "198.51.100.255 is the broadcast address of 198.51.100.0/24"},
            // Nor does it share a subnet: 192.0.2.0's mask would put .1 and .2 on one.
            {"NetworkAddressSharesNoSubnet",
             site({{bbmd(1), Table {entry(1), entry(2), entry(0, kSlash24)}},
                   {bbmd(2), Table {entry(1), entry(2), entry(0, kSlash24)}}}),
             {},
             {Kind::NetworkOrBroadcastAddress, Kind::TwoHopMask},
             kExitErrors},
            {"MulticastEntry",
             site({{bbmd(1), Table {entry(1), entry(at({224, 0, 0, 1}, 47809))}}}),
             {},
             {Kind::NotUnicast},
             kExitErrors,
             {bbmd(1)},
             "224.0.0.1:47809 (in 192.0.2.1:47808) is a multicast address, which no BBMD can "
             "have: it is not read, and the BBMDs that list it forward to it"},
            {"ZeroAndAllOnesEntries",
             site({{bbmd(1),
                    Table {entry(1), entry(at({0, 0, 0, 0})), entry(at({255, 255, 255, 255}))}},
                   {bbmd(2), Table {entry(2), entry(at({0, 0, 0, 0}))}}}),
             {},
             {Kind::NotUnicast, Kind::NotUnicast, Kind::TablesDiffer},
             kExitErrors,
             {bbmd(1), bbmd(2)},
             "0.0.0.0:47808 (in 192.0.2.1:47808 and 192.0.2.2:47808) is 0.0.0.0, which"},
            {"ClassEUnderAMaskIsNotUnicastOnly",
             site({{bbmd(1), Table {entry(1), entry(at({240, 0, 0, 0}), kSlash24)}}}),
             {},
             {Kind::NotUnicast, Kind::TwoHopMask},
             kExitErrors,
             {bbmd(1)},
             "a reserved (class E) address"},
            // A BBMD read at such an address (the caller's doing) is told too.
            {"ReadAtAMulticastAddress",
             site({{at({239, 255, 255, 250}), Silent {}}}),
             {},
             {Kind::Silent, Kind::NotUnicast},
             kExitErrors,
             {at({239, 255, 255, 250})},
             ""},
            // The widest mask that joins them names the subnet that holds them all.
            {"SharedSubnetWidestMask",
             site({{bbmd(1),
                    Table {entry(1, kSlash24), entry(at({192, 0, 3, 1}), {255, 255, 0, 0})}},
                   {at({192, 0, 3, 1}),
                    Table {entry(1, kSlash24), entry(at({192, 0, 3, 1}), {255, 255, 0, 0})}}}),
             {},
             {Kind::SharedSubnet, Kind::TwoHopMask, Kind::TwoHopMask},
             kExitErrors,
             {bbmd(1), at({192, 0, 3, 1})},
             "one IP subnet, 192.0.0.0/16 (port 47808, by the masks in the tables)"},
            {"NonContiguousMask",
             site({{bbmd(1), Table {entry(1), entry(kOther, {255, 0, 255, 0})}}}),
             {},
             {Kind::NonContiguousMask, Kind::NotRead},
             kExitErrors,
             {bbmd(1)},
             "255.0.255.0 (in 192.0.2.1:47808): a mask with gaps"},
            // Identity is address and port: an entry for its own address on another
            // port is not the BBMD itself.
            {"MissingSelf",
             site({{bbmd(1), Table {entry(1, bvll::kAllOnesMask, 47809), entry(2)}},
                   {bbmd(2), Table {entry(1), entry(2)}}}),
             {},
             {Kind::TablesDiffer, Kind::MissingSelf, Kind::NotRead, Kind::OtherPort},
             kExitWarnings,
             {bbmd(2)},
             ""},
            {"NotRead",
             site({{bbmd(1), three()}, {bbmd(2), three()}}),
             {},
             {Kind::NotRead},
             kExitWarnings,
             {bbmd(1), bbmd(2)},
             "192.0.2.3:47808 is listed by 192.0.2.1:47808 and 192.0.2.2:47808 but was not read"},
            {"DiscoveredIsANote",
             site({{bbmd(1), three()}, {bbmd(2), three()}, {bbmd(3), three()}}),
             {{}, {bbmd(1), bbmd(2)}, {}},
             {Kind::Discovered},
             kExitClean,
             {bbmd(3)},
             "192.0.2.3:47808 was not named but is listed by 192.0.2.1:47808 and "
             "192.0.2.2:47808: the site's list lacks it"},
    };
}

// Runs analyse on each case with its options. Besides the expected kinds, every finding must carry
// the weight kSeverities gives its kind and hold its text on one line.
TEST(Analyse, Sites)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<Finding> findings = analyse(c.site, c.options);
        std::vector<Kind> kinds;
        for (const Finding &f : findings) {
            kinds.push_back(f.kind);
            EXPECT_EQ(f.severity, kSeverities.at(f.kind));
            EXPECT_EQ(f.text.find('\n'), std::string::npos) << f.text;
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(exitCode(findings), c.exit);
        // Only the first finding's BBMDs and text are checked, and only where the case names
        // BBMDs. Cases without them, such as NetworkAddressSharesNoSubnet, check only kinds and
        // exit code.
        if (!findings.empty() && !c.bbmds.empty()) {
            EXPECT_EQ(findings.front().bbmds, c.bbmds);
            EXPECT_THAT(findings.front().text, HasSubstr(c.text));
        }
    }
}

// An entry for the BBMD's own address on port 47809 does not count as the BBMD itself. The text
// names that entry as another port rather than saying the address is absent.
TEST(Analyse, MissingSelfNamesTheOtherPort)
{
    const Site s = site({{bbmd(1), Table {entry(1, bvll::kAllOnesMask, 47809)}}});
    const std::vector<Finding> findings = analyse(s);
    const auto self = std::find_if(findings.begin(), findings.end(),
                                   [](const Finding &f) { return f.kind == Kind::MissingSelf; });
    ASSERT_NE(self, findings.end());
    EXPECT_EQ(self->text,
              "192.0.2.1:47808's table does not list 192.0.2.1:47808 itself, as the site's table "
              "should (it lists 192.0.2.1:47809, another port)");
}

// The usual table is the one most BBMDs hold; the odd one is described against it.
TEST(Analyse, TablesDifferAgainstTheMajority)
{
    // Against three() (entries 1, 2 and 3 under the all-ones mask, as the expected mask shows),
    // odd lacks 2, adds 4 and lists 1 under /24: one missing, one extra and one mask difference.
    const Table odd = {entry(1, kSlash24), entry(3), entry(4)};
    // Two of the three BBMDs hold three(), so it is the usual table and only bbmd(3) is described
    // against it.
    const Site s = site({{bbmd(1), three()}, {bbmd(3), odd}, {bbmd(2), three()}});
    const std::vector<Finding> findings = analyse(s);
    const auto differ = std::find_if(findings.begin(), findings.end(),
                                     [](const Finding &f) { return f.kind == Kind::TablesDiffer; });
    ASSERT_NE(differ, findings.end());
    EXPECT_EQ(differ->text,
              "192.0.2.3:47808's table differs from the table that 2 BBMDs hold (192.0.2.1:47808 "
              "and 192.0.2.2:47808): 1 missing, 1 extra, 1 under another mask");
    ASSERT_TRUE(differ->difference);
    const Difference &d = *differ->difference;
    // usualHeldBy is optional; it must be set here, where a majority holds one table.
    ASSERT_TRUE(d.usualHeldBy);
    EXPECT_THAT(*d.usualHeldBy, ElementsAre(bbmd(1), bbmd(2)));
    EXPECT_THAT(d.missing, ElementsAre(entry(2)));
    EXPECT_THAT(d.extra, ElementsAre(entry(4)));
    ASSERT_EQ(d.masks.size(), 1u);
    EXPECT_EQ(d.masks[0].bbmd, bbmd(1));
    EXPECT_EQ(d.masks[0].here, kSlash24);
    EXPECT_EQ(d.masks[0].usual, bvll::kAllOnesMask);
}

// Three BBMDs on one subnet are one finding, not three pairs.
TEST(Analyse, SharedSubnetIsOneFindingPerSubnet)
{
    // Each BBMD lists itself and every other, so the tables agree and the only fault left is the
    // shared subnet.
    const Table t = {entry(1), entry(2), entry(3), entry(kOther)};
    const Site s = site({{bbmd(1), t}, {bbmd(2), t}, {bbmd(3), t}, {kOther, t}});
    const std::vector<Finding> findings = analyse(s, {24, {}, {}});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].text,
              "192.0.2.1:47808, 192.0.2.2:47808 and 192.0.2.3:47808 are BBMDs on one IP subnet, "
              "192.0.2.0/24 (port 47808, by the site prefix): each forwards its broadcasts, so "
              "they arrive twice and loop");
}

// The shared-subnet groups against the pairwise rule, on random small sites: two
// hosts of one port share a subnet when one's address lies in a subnet that the
// other's contiguous masks (or the site prefix, lacking any) name.
TEST(Analyse, SharedSubnetsAsByPairs)
{
    // A fixed seed gives the same 200 rounds on every run, so a failure can be replayed from the
    // round number in its trace.
    std::mt19937 random(47808);
    const std::array<bvll::Ipv4, 5> masks = {bvll::kAllOnesMask,
                                             kSlash24,
                                             {255, 255, 255, 252},
                                             {255, 255, 254, 0},
                                             {255, 255, 255, 128}};
    int withGroups = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        std::vector<BipAddress> addresses;
        for (int i = 0; i < 12; ++i)
            addresses.push_back(at({192, 0, static_cast<std::uint8_t>(2 + pick(2)),
                                    static_cast<std::uint8_t>(pick(256))},
                                   static_cast<std::uint16_t>(47808 + pick(2))));
        Site s;
        std::map<AddressKey, std::set<std::uint32_t>> claimed;
        // The first four addresses are read as BBMDs, each with six random entries under random
        // masks. Entries may repeat, and addresses may coincide.
        for (std::size_t i = 0; i < 4; ++i) {
            Table table;
            for (int k = 0; k < 6; ++k) {
                const BdtEntry e {addresses[pick(addresses.size())], masks[pick(masks.size())]};
                table.push_back(e);
            }
            s.add(addresses[i], table);
        }
        Options options;
        // About half the rounds set a prefix of 23, 24 or 25; the rest rely on the masks alone.
        if (pick(2) == 0)
            options.prefix = 23 + static_cast<int>(pick(3));
        const std::vector<Finding> findings = analyse(s, options);

        // Every host known, with its masks; pairs joined by brute force.
        std::vector<BipAddress> all;
        std::map<AddressKey, std::vector<std::uint32_t>> own;
        std::set<AddressKey> notHost;
        const auto value = bvll::toU32;
        // Gathers every host once, in the order met, BBMDs first and then the entries of their
        // tables.
        const auto know = [&](const BipAddress &a) {
            if (std::find(all.begin(), all.end(), a) == all.end())
                all.push_back(a);
        };
        for (const Bbmd &b : s.bbmds())
            know(b.address);
        for (const Bbmd &b : s.bbmds())
            for (const BdtEntry &e : *b.table()) {
                know(e.bbmd);
                // A host that notUnicastHost rejects under any mask it is listed with takes part
                // in no group, as NetworkAddressSharesNoSubnet expects of a network address.
                if (bvll::notUnicastHost(e.bbmd.address, e.mask))
                    notHost.insert(addressKey(e.bbmd));
                // Only masks other than all-ones say anything of a subnet, as NoPrefixNoSubnet
                // shows, so only those are kept.
                if (e.mask != bvll::kAllOnesMask)
                    own[addressKey(e.bbmd)].push_back(value(e.mask));
            }
        std::erase_if(all, [&](const BipAddress &a) { return notHost.contains(addressKey(a)); });
        // A host with no such mask falls back on the prefix: a prefix of 24 gives ~0 << 8, or
        // 0xFFFFFF00. Without a prefix the host keeps no mask and can join only through other
        // hosts' masks.
        for (const BipAddress &a : all)
            if (own[addressKey(a)].empty() && options.prefix)
                own[addressKey(a)].push_back(~std::uint32_t {0} << (32 - *options.prefix));
        std::vector<std::size_t> group(all.size());
        std::iota(group.begin(), group.end(), std::size_t {0});
        // Joins pairs until nothing changes. Two hosts of one port join when their addresses agree
        // under one of i's masks; running over both orders lets either side's masks decide. Ids
        // only fall, so the loop ends. At the end every joined pair shares an id, so each
        // connected group has a single id.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t i = 0; i < all.size(); ++i)
                for (std::size_t j = 0; j < all.size(); ++j) {
                    if (all[i].port != all[j].port || group[i] == group[j])
                        continue;
                    for (const std::uint32_t m : own[addressKey(all[i])])
                        if ((value(all[i].address) & m) == (value(all[j].address) & m)) {
                            const std::size_t low = std::min(group[i], group[j]);
                            group[i] = group[j] = low;
                            changed = true;
                        }
                }
        }
        // Groups of two or more hosts are the expected shared subnets. They are compared as sets
        // of keys, so order does not matter.
        std::set<std::set<AddressKey>> want;
        for (std::size_t g = 0; g < all.size(); ++g) {
            std::set<AddressKey> members;
            for (std::size_t i = 0; i < all.size(); ++i)
                if (group[i] == g)
                    members.insert(addressKey(all[i]));
            if (members.size() > 1)
                want.insert(members);
        }
        // The same sets, taken from the BBMDs of analyse's SharedSubnet findings.
        std::set<std::set<AddressKey>> got;
        for (const Finding &f : findings)
            if (f.kind == Kind::SharedSubnet) {
                std::set<AddressKey> members;
                for (const BipAddress &a : f.bbmds)
                    members.insert(addressKey(a));
                got.insert(members);
            }
        EXPECT_EQ(got, want);
        withGroups += want.empty() ? 0 : 1;
    }
    // At least 51 of the 200 rounds must hold a group, so the comparison cannot pass on sites with
    // no shared subnet at all.
    EXPECT_GT(withGroups, 50);
}

// A site of 300 BBMDs with 151 entries each: stop is asked while analyse works, and
// ends it at once when it says so.
TEST(Analyse, Stop)
{
    Site s;
    for (std::uint32_t i = 0; i < 300; ++i) {
        Table table;
        for (std::uint32_t k = 0; k < 151; ++k) {
            const std::uint32_t n = (i / 151) * 151 + k;
            table.push_back(entry(
                    at({10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1})));
        }
        s.add(at({10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1}), table);
    }
    std::size_t asked = 0;
    // A stop that always answers no must be asked more than ten times and must change nothing: the
    // number of findings matches a run without it.
    const std::vector<Finding> all = analyse(s, {}, [&] {
        ++asked;
        return false;
    });
    EXPECT_GT(asked, 10u);
    EXPECT_EQ(all.size(), analyse(s).size());

    std::size_t after = 0;
    // Answering yes on the third call throws Interrupted, and the count shows stop was not asked
    // again after that.
    EXPECT_THROW(analyse(s, {}, [&] { return ++after == 3; }), Interrupted);
    EXPECT_EQ(after, 3u);
}

TEST(Analyse, ExitCode)
{
    // Builds findings of the given kinds with their own weights and empty text, so only severity
    // decides the code.
    const auto only = [](std::initializer_list<Kind> kinds) {
        std::vector<Finding> f;
        for (const Kind k : kinds)
            f.push_back({k, severityOf(k), "", {}, {}, {}});
        return exitCode(f);
    };
    // No findings, or notes only, give 0; a warning with a note gives 8; an error with a warning
    // and a note gives 9.
    EXPECT_EQ(only({}), 0);
    EXPECT_EQ(only({Kind::OtherPort, Kind::Discovered}), 0);
    EXPECT_EQ(only({Kind::OtherPort, Kind::TwoHopMask}), 8);
    EXPECT_EQ(only({Kind::TwoHopMask, Kind::Silent, Kind::OtherPort}), 9);
}

} // namespace
