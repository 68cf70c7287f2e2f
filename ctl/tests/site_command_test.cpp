// site init, plan and check against a site of stand-ins on loopback.

#include "ctl/tests/site_fixture.h"

#include "bvll/text_format.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "testsupport/wait.h"

#include <thread>

namespace {

using ctltest::bbmdctl;
using ctltest::Ran;
using testing::HasSubstr;
using testing::Not;

// Each holding the mesh of all.
class SitePlanTest : public ctltest::SiteTest
{
protected:
    void start(std::size_t n, std::uint8_t revision = 0)
    {
        // Every BBMD gets the same revision, and 0 gives none of them device objects. The meshed
        // flag means each BBMD starts out holding the mesh of all, which is exactly what the site
        // file asks for.
        SiteTest::start({n, true, [revision](std::size_t) { return revision; }});
    }
};

// The site starts as the file wants it, so the plan exits 0 with a one-line summary. It exits 8
// once any BBMD differs, and the JSON form calls that "warnings".
TEST_F(SitePlanTest, PlanNothingToDoThenChangesOrderNotCounted)
{
    start(3);
    const auto path = file("site.toml", siteFile()).string();
    Ran r = bbmdctl(args({"site", "plan"}, path));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "lab: 0 of 3 BBMDs to write\n");

    // The first holds its table backwards (no change), the second lacks the third and
    // holds its own entry twice.
    auto reversed = mesh(0);
    // The reversed mesh has the same entries in another order, so the plan must not list the first
    // BBMD at all.
    std::reverse(reversed.begin(), reversed.end());
    bbmd(0).setBdt(reversed);
    // The duplicate own entry counts as one removal and the missing third counts as one addition,
    // which gives 2 changes. The plan names "bvll" as the way it will write here.
    bbmd(1).setBdt({{at[1], kHost}, {at[1], kHost}, {at[0], kHost}});
    r = bbmdctl(args({"site", "plan"}, path));
    EXPECT_EQ(r.code, 8) << r.err;
    const std::string second = bvll::bipText(at[1]);
    EXPECT_THAT(r.out,
                HasSubstr(second + ": 2 changes by bvll\n  + " + bvll::bipText(at[2])
                          + " 255.255.255.255\n  - " + second + " 255.255.255.255\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(bvll::bipText(at[0]) + ":")));
    EXPECT_THAT(r.out, HasSubstr("lab: 1 of 3 BBMDs to write\n"));

    r = bbmdctl(args({"site", "plan", "--json"}, path));
    EXPECT_EQ(r.code, 8);
    // The JSON form has to agree with the text: one BBMD is differing, and the second BBMD (index
    // 1) carries the same two changes.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "site plan");
    EXPECT_EQ(j["status"], "warnings");
    EXPECT_EQ(j["site"]["summary"]["differing"], 1);
    EXPECT_EQ(j["site"]["bbmds"][1]["changes"].size(), 2U);
}

TEST_F(SitePlanTest, PlanReadsThroughTheNetworkPortAndRefusesABrokenSite)
{
    // At revision 28 with an emptied table, the second BBMD needs its own entry and the first's.
    // That is 2 changes, and the plan names "network-port" as the way it will write them.
    start(2, 28);
    bbmd(1).setBdt({});
    const auto path = file("site.toml", siteFile()).string();
    Ran r = bbmdctl(args({"site", "plan"}, path));
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_THAT(r.out, HasSubstr(bvll::bipText(at[1]) + ": 2 changes by network-port\n"));

    // Two BBMDs on one /8 subnet: refused (9), unless --force.
    const auto shared = file("shared.toml", siteFile("mask = \"255.0.0.0\"\n")).string();
    r = bbmdctl(args({"site", "plan"}, shared));
    EXPECT_EQ(r.code, 9) << r.out;
    EXPECT_THAT(r.out, HasSubstr("error: BBMDs on one subnet"));
    EXPECT_THAT(r.out, HasSubstr("refused"));
    r = bbmdctl(args({"site", "plan", "--force"}, shared));
    EXPECT_EQ(r.code, 8);
}

TEST_F(SitePlanTest, PlanTellsASilentBbmdAndASiteFileError)
{
    start(2);
    // A BBMD that never answers is reported as "not read" with exit 8. It does not stop the plan
    // of the others.
    bbmd(1).setBehaviour(testsupport::behaving([](testsupport::Behaviour &b) { b.silent = true; }));
    Ran r = bbmdctl(args({"site", "plan"}, file("site.toml", siteFile()).string()));
    EXPECT_EQ(r.code, 8);
    EXPECT_THAT(r.out, HasSubstr(bvll::bipText(at[1]) + ": not read (no answer from "));

    const auto bad =
            file("bad.toml", "name = \"x\"\nmesh = true\n[[bbmd]]\naddress = \"127.0.0.300\"\n");
    r = bbmdctl(args({"site", "plan"}, bad.string()));
    EXPECT_EQ(r.code, 4);
    EXPECT_THAT(r.err,
                HasSubstr("Error parsing " + bad.string()
                          + " line 4 (bbmd[1].address): not an IPv4 address"));
}

TEST_F(SitePlanTest, CheckFindsDriftAndWritesItsMetric)
{
    start(3);
    const auto path = file("site.toml", siteFile()).string();
    const auto metrics = (dir / "site.prom").string();
    // When nothing drifts, the metrics file still carries a gauge of 0 for each BBMD.
    Ran r = bbmdctl(args({"site", "check", "--metrics", metrics}, path));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(ctltest::readText(metrics),
                HasSubstr("bbmd_drift{site=\"lab\",bbmd=\"" + bvll::bipText(at[2]) + "\"} 0\n"));

    // The third drops the second: a drift, and a one-way link the audit calls an error.
    bbmd(2).setBdt({{at[2], kHost}, {at[0], kHost}});
    // The third BBMD dropping the second is a drift, and the gauge becomes 1 for that BBMD only.
    // The second still lists the third, so the audit reports a one-way link, which makes the exit
    // 9. The "+" line is what the site file would add back.
    r = bbmdctl(args({"site", "check", "--metrics", metrics}, path));
    EXPECT_EQ(r.code, 9);
    EXPECT_THAT(r.out,
                HasSubstr("warning: table drift (1)\n  " + bvll::bipText(at[2]) + " differs from "
                          + path + ":\n    + " + bvll::bipText(at[1]) + " 255.255.255.255\n"));
    EXPECT_THAT(r.out, HasSubstr("one-way link"));
    const std::string text = ctltest::readText(metrics);
    EXPECT_THAT(text,
                HasSubstr("bbmd_drift{site=\"lab\",bbmd=\"" + bvll::bipText(at[2]) + "\"} 1\n"));
    EXPECT_THAT(text,
                HasSubstr("bbmd_drift{site=\"lab\",bbmd=\"" + bvll::bipText(at[0]) + "\"} 0\n"));

    // A drift alone (an extra entry both ways agree on) is a warning.
    bbmd(2).setBdt(mesh(2));
    bbmd(2).setBdt(
            {{at[2], kHost}, {at[0], kHost}, {at[1], kHost}, {{{127, 0, 99, 9}, port}, kHost}});
    r = bbmdctl(args({"site", "check", "--json"}, path));
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "site check");
    ASSERT_EQ(j["site"]["drift"].size(), 1U);
    EXPECT_EQ(j["site"]["drift"][0]["changes"][0],
              (nlohmann::json {{"change", "removed"},
                               {"address", "127.0.99.9"},
                               {"port", port},
                               {"mask", "255.255.255.255"}}));
}

TEST_F(SitePlanTest, InitAdoptsTheSiteAsItIs)
{
    start(3);
    // Given the first only, --discover finds the others through its table.
    Ran r = bbmdctl({"site", "init", "--discover", "--name", "adopted", bvll::bipText(at[0]),
                     "--timeout", "0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("name = \"adopted\"\nmesh = true\n"));
    const auto path = file("site.toml", r.out).string();
    r = bbmdctl(args({"site", "plan"}, path));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "adopted: 0 of 3 BBMDs to write\n");

    // Tables that are no mesh are written out one by one.
    bbmd(1).setBdt({{at[1], kHost}});
    // The second BBMD now holds only itself, so the BBMDs are no mesh. Without --discover, init
    // writes mesh = false and gives each BBMD its own table list.
    r = bbmdctl({"site", "init", bvll::bipText(at[0]), bvll::bipText(at[1]), "--timeout", "0.5"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("mesh = false\n"));
    EXPECT_THAT(r.out, HasSubstr("table = [\"" + bvll::bipText(at[1]) + "\"]\n"));
}

// An interrupt while the Foreign Device Tables are read for the metrics: the
// check ends interrupted and leaves the last whole metrics file, not one of part
// of the site's foreign devices.
TEST_F(SitePlanTest, CheckInterruptedBeforeItsMetricsLeavesTheLastFile)
{
    start(2);
    const auto path = file("site.toml", siteFile()).string();
    const auto metrics = file("site.prom", "# the last whole file\n");
    // The 200 ms delay keeps the second BBMD's Foreign Device Table read in flight. The signaller
    // sees that request arrive and interrupts while the read is still unanswered.
    bbmd(1).setBehaviour(testsupport::behaving(
            [](testsupport::Behaviour &b) { b.delay = std::chrono::milliseconds(200); }));
    std::thread signaller([&] {
        if (testsupport::waitFor(
                    [&] { return bbmd(1).received(bvll::Function::ReadForeignDeviceTable) > 0; },
                    std::chrono::seconds(20)))
            ctl::interrupt();
    });
    const Ran r = bbmdctl(args({"site", "check", "--metrics", metrics.string()}, path));
    // The thread is joined before any check, so it has either interrupted or given up after its 20
    // s wait.
    signaller.join();
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("interrupted"));
    // The check exits 130 and leaves the metrics file byte for byte as it was, because no file for
    // only part of the site is written.
    EXPECT_EQ(ctltest::readText(metrics), "# the last whole file\n");
}

} // namespace
