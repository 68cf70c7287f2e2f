#include "audit/audit.h"

#include "fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace audit;
using namespace audit::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const BipAddress kOther {{198, 51, 100, 1}, bvll::kDefaultPort};

struct Case
{
    const char *name;
    Site site;
    Options options;
    std::vector<Kind> kinds; // in the order analyse gives them
    int exit;
    // For the first finding: the BBMDs concerned and a piece of its text.
    std::vector<BipAddress> bbmds = {};
    const char *text = "";
};

std::vector<Case> cases()
{
    const Table withDuplicate = {entry(1), entry(2), entry(3), entry(2)};
    return {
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
             {24, {}},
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
             {24, {}},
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
            {"NetworkAddress",
             site({{bbmd(1), Table {entry(1), entry({{198, 51, 100, 0}, 47808}, kSlash24)}}}),
             {},
             {Kind::NetworkOrBroadcastAddress, Kind::TwoHopMask, Kind::NotRead},
             kExitErrors,
             {bbmd(1)},
             "198.51.100.0 is the network address of 198.51.100.0/24"},
            {"BroadcastAddress",
             site({{bbmd(1), Table {entry(1), entry({{198, 51, 100, 255}, 47808}, kSlash24)}}}),
             {},
             {Kind::NetworkOrBroadcastAddress, Kind::TwoHopMask, Kind::NotRead},
             kExitErrors,
             {bbmd(1)},
             "198.51.100.255 is the broadcast address of 198.51.100.0/24"},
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
             {{}, {bbmd(1), bbmd(2)}},
             {Kind::Discovered},
             kExitClean,
             {bbmd(3)},
             "192.0.2.3:47808 was not named but is listed by 192.0.2.1:47808 and "
             "192.0.2.2:47808: the site's list lacks it"},
    };
}

TEST(Analyse, Sites)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<Finding> findings = analyse(c.site, c.options);
        std::vector<Kind> kinds;
        for (const Finding &f : findings) {
            kinds.push_back(f.kind);
            EXPECT_EQ(f.severity, severityOf(f.kind));
            EXPECT_EQ(f.text.find('\n'), std::string::npos) << f.text;
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(exitCode(findings), c.exit);
        if (!findings.empty() && !c.bbmds.empty()) {
            EXPECT_EQ(findings.front().bbmds, c.bbmds);
            EXPECT_THAT(findings.front().text, HasSubstr(c.text));
        }
    }
}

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
    const Table odd = {entry(1, kSlash24), entry(3), entry(4)};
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
    EXPECT_THAT(d.usualHeldBy, ElementsAre(bbmd(1), bbmd(2)));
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
    const Table t = {entry(1), entry(2), entry(3), entry(kOther)};
    const Site s = site({{bbmd(1), t}, {bbmd(2), t}, {bbmd(3), t}, {kOther, t}});
    const std::vector<Finding> findings = analyse(s, {24, {}});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].text,
              "192.0.2.1:47808, 192.0.2.2:47808 and 192.0.2.3:47808 are BBMDs on one IP subnet, "
              "192.0.2.0/24 (port 47808, by the site prefix): each forwards its broadcasts, so "
              "they arrive twice and loop");
}

TEST(Analyse, ExitCode)
{
    const auto only = [](std::initializer_list<Kind> kinds) {
        std::vector<Finding> f;
        for (const Kind k : kinds)
            f.push_back({k, severityOf(k), "", {}, {}, {}});
        return exitCode(f);
    };
    EXPECT_EQ(only({}), 0);
    EXPECT_EQ(only({Kind::OtherPort, Kind::Discovered}), 0);
    EXPECT_EQ(only({Kind::OtherPort, Kind::TwoHopMask}), 8);
    EXPECT_EQ(only({Kind::TwoHopMask, Kind::Silent, Kind::OtherPort}), 9);
}

} // namespace
