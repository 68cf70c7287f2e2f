/*
 * Tests the metrics text: render's whole output for a hand-built two-BBMD run compared byte for
 * byte, the family table's naming rules, where the per-pair path matrix stops, how sample and
 * label values are written, and fromAudit's mapping of a checked site into a Run. The last test
 * alone uses the audit side: it feeds fromAudit a real site, its findings, a probe with arrivals
 * and per-BBMD read-time and foreign-device maps. It then checks both the Run's fields and lines
 * of its rendered text.
 */
#include "metrics/audit_metrics.h"
#include "metrics/metrics.h"

#include "audit/tests/fixtures.h"
#include "bvll/bvll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A BBMD known only by its name, every other field at its default, for tests where only the number
// of BBMDs matters.
metrics::Bbmd named(std::string name)
{
    metrics::Bbmd b;
    b.name = std::move(name);
    return b;
}

// The first BBMD has every field set, so every family appears; the second has only a name and path
// "none", so the golden text shows that a BBMD with empty values keeps only its bbmd_up and
// bbmd_info lines.
metrics::Run twoBbmds()
{
    metrics::Run run;
    run.site = "plant";
    // A fraction on a timestamp this large must survive: the golden text expects 1797508800.25,
    // with neither rounding nor an exponent.
    run.startedAt = 1797508800.25;
    run.durationSeconds = 0.5;
    metrics::Bbmd a;
    a.name = "192.0.2.1:47808";
    a.up = true;
    a.readSeconds = 0.0125;
    a.bdtEntries = 2;
    a.fdtEntries = 1;
    a.fdtMinRemainingSeconds = 42;
    a.protocolRevision = 24;
    a.path = "network-port";
    a.ipMode = "bbmd";
    a.changesPending = false;
    a.drift = true;
    a.seenAs = "203.0.113.9:47808";
    a.paths = metrics::PathCounts {1, 1, 0, 0};
    metrics::Bbmd b;
    b.name = "192.0.2.2:47808";
    b.path = "none";
    run.bbmds = {a, b};
    run.findings = {{"silent", "error", 1}, {"one-way-link", "error", 0}};
    // Cell (0,1) has no copies yet still gets a sample of 0; no cell enters through the second
    // BBMD, so that BBMD has no bbmd_probe_path_copies lines.
    run.cells = {{0, 0, 1}, {0, 1, 0}};
    return run;
}

TEST(Render, GoldenText)
{
    // Families come in the order of families(), with each HELP and TYPE written once, before that
    // family's samples, and samples follow the order of bbmds.
    EXPECT_EQ(
            metrics::render(twoBbmds()),
            R"(# HELP bbmd_up 1 when the BBMD answered the read of its table (a table or a refusal), 0 when silent.
# TYPE bbmd_up gauge
bbmd_up{site="plant",bbmd="192.0.2.1:47808"} 1
bbmd_up{site="plant",bbmd="192.0.2.2:47808"} 0
# HELP bbmd_read_duration_seconds Time from the first request for the BBMD's table to its answer, retries included.
# TYPE bbmd_read_duration_seconds gauge
bbmd_read_duration_seconds{site="plant",bbmd="192.0.2.1:47808"} 0.0125
# HELP bbmd_bdt_entries Entries in the BBMD's Broadcast Distribution Table.
# TYPE bbmd_bdt_entries gauge
bbmd_bdt_entries{site="plant",bbmd="192.0.2.1:47808"} 2
# HELP bbmd_fdt_entries Entries in the BBMD's Foreign Device Table.
# TYPE bbmd_fdt_entries gauge
bbmd_fdt_entries{site="plant",bbmd="192.0.2.1:47808"} 1
# HELP bbmd_fdt_min_remaining_seconds Least time left of any entry of the BBMD's Foreign Device Table.
# TYPE bbmd_fdt_min_remaining_seconds gauge
bbmd_fdt_min_remaining_seconds{site="plant",bbmd="192.0.2.1:47808"} 42
# HELP bbmd_info Always 1: the BBMD's protocol revision, the path its table was read by and its IP mode.
# TYPE bbmd_info gauge
bbmd_info{site="plant",bbmd="192.0.2.1:47808",protocol_revision="24",path="network-port",ip_mode="bbmd"} 1
bbmd_info{site="plant",bbmd="192.0.2.2:47808",protocol_revision="",path="none",ip_mode=""} 1
# HELP bbmd_changes_pending 1 when the BBMD's Network Port holds changes not yet activated.
# TYPE bbmd_changes_pending gauge
bbmd_changes_pending{site="plant",bbmd="192.0.2.1:47808"} 0
# HELP bbmd_drift 1 when the BBMD's table differs from the one the site file wants.
# TYPE bbmd_drift gauge
bbmd_drift{site="plant",bbmd="192.0.2.1:47808"} 1
# HELP bbmd_fd_seen_as_info Always 1: the address the BBMD saw the checking station at, as a foreign device.
# TYPE bbmd_fd_seen_as_info gauge
bbmd_fd_seen_as_info{site="plant",bbmd="192.0.2.1:47808",address="203.0.113.9:47808"} 1
# HELP bbmd_audit_findings Findings of the site's check, by kind and severity.
# TYPE bbmd_audit_findings gauge
bbmd_audit_findings{site="plant",kind="silent",severity="error"} 1
bbmd_audit_findings{site="plant",kind="one-way-link",severity="error"} 0
# HELP bbmd_probe_paths Paths of the broadcast probe that entered through the BBMD, by state.
# TYPE bbmd_probe_paths gauge
bbmd_probe_paths{site="plant",bbmd="192.0.2.1:47808",state="delivered"} 1
bbmd_probe_paths{site="plant",bbmd="192.0.2.1:47808",state="missing"} 1
bbmd_probe_paths{site="plant",bbmd="192.0.2.1:47808",state="duplicated"} 0
bbmd_probe_paths{site="plant",bbmd="192.0.2.1:47808",state="unexpected"} 0
# HELP bbmd_probe_path_copies Copies of the probe that entered through the BBMD and came back from the BBMD of the label to.
# TYPE bbmd_probe_path_copies gauge
bbmd_probe_path_copies{site="plant",bbmd="192.0.2.1:47808",to="192.0.2.1:47808"} 1
bbmd_probe_path_copies{site="plant",bbmd="192.0.2.1:47808",to="192.0.2.2:47808"} 0
# HELP bbmd_site_bbmds BBMDs the site's check read.
# TYPE bbmd_site_bbmds gauge
bbmd_site_bbmds{site="plant"} 2
# HELP bbmd_last_run_timestamp_seconds When the site's check that wrote these metrics began, in seconds since 1970.
# TYPE bbmd_last_run_timestamp_seconds gauge
bbmd_last_run_timestamp_seconds{site="plant"} 1797508800.25
# HELP bbmd_run_duration_seconds How long the site's check took.
# TYPE bbmd_run_duration_seconds gauge
bbmd_run_duration_seconds{site="plant"} 0.5
)");
}

TEST(Render, NamesFollowTheConventions)
{
    // Each name appears once, and each HELP is a single line with no backslash, so it is written
    // without escaping.
    std::set<std::string_view> seen;
    for (const metrics::Family &f : metrics::families()) {
        EXPECT_TRUE(f.name.starts_with("bbmd_")) << f.name;
        EXPECT_TRUE(seen.insert(f.name).second) << f.name << " twice";
        EXPECT_EQ(f.type, "gauge") << f.name;
        EXPECT_FALSE(f.help.empty()) << f.name;
        EXPECT_EQ(f.help.find('\n'), std::string_view::npos) << f.name;
        EXPECT_EQ(f.help.find('\\'), std::string_view::npos) << f.name;
    }
}

TEST(Render, PathMatrixOnlyUpToTheLimit)
{
    // Of 33 BBMDs the last is popped: at exactly kPathMatrixLimit (32) the cell (0,1) is rendered,
    // and with one more the whole family, HELP included, is left out.
    metrics::Run run;
    run.site = "s";
    for (std::size_t n = 0; n < metrics::kPathMatrixLimit + 1; ++n)
        run.bbmds.push_back(named("b" + std::to_string(n)));
    run.cells = {{0, 1, 1}};
    run.bbmds.pop_back();
    EXPECT_THAT(metrics::render(run), HasSubstr("bbmd_probe_path_copies{"));
    run.bbmds.push_back(named("last"));
    EXPECT_THAT(metrics::render(run), Not(HasSubstr("bbmd_probe_path_copies")));
    // A cell that names no BBMD is dropped, not read past the end.
    run.bbmds.resize(2);
    // Only two BBMDs, so index 5 names none; with its one cell dropped the family has no samples,
    // and no HELP or TYPE is written either.
    run.cells = {{0, 5, 1}};
    EXPECT_THAT(metrics::render(run), Not(HasSubstr("bbmd_probe_path_copies")));
}

TEST(Render, Values)
{
    const struct
    {
        const char *name;
        double value;
        const char *text;
    } cases[] = {
            {"integer", 47808, "47808"},
            {"fraction", 0.001, "0.001"},
            {"large timestamp", 1797508800.123456, "1797508800.123456"},
            {"huge", 1e300, "1e+300"},
            {"negative zero", -0.0, "-0"},
            {"nan", std::nan(""), "NaN"},
            {"infinity", std::numeric_limits<double>::infinity(), "+Inf"},
            {"minus infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(metrics::valueText(c.value), c.text) << c.name;
}

// Only backslash, quote and line feed are escaped; carriage return, tab, NUL and DEL are replaced.
// Invalid UTF-8 is replaced byte by byte: the two-byte truncated and overlong cases give two
// replacements, the three-byte surrogate gives three, and the four-byte sequence beyond U+10FFFF
// gives four, while valid multibyte text passes unchanged.
TEST(EscapeLabel, Cases)
{
    const struct
    {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
            {"plain", "Plant 7 / Hall B", "Plant 7 / Hall B"},
            {"quote", "say \"hi\"", "say \\\"hi\\\""},
            {"backslash", "C:\\sites", "C:\\\\sites"},
            {"line feed", "a\nb", "a\\nb"},
            {"carriage return and tab", "a\r\tb",
             "a\xEF\xBF\xBD\xEF\xBF\xBD"
             "b"},
            {"nul", std::string("a\0b", 3),
             "a\xEF\xBF\xBD"
             "b"},
            {"delete", "a\x7F", "a\xEF\xBF\xBD"},
            {"utf-8 kept",
             "Stra\xC3\x9F"
             "e \xE2\x82\xAC \xF0\x9F\x8F\xA2",
             "Stra\xC3\x9F"
             "e \xE2\x82\xAC \xF0\x9F\x8F\xA2"},
            {"latin-1 octet",
             "Stra\xDF"
             "e",
             "Stra\xEF\xBF\xBD"
             "e"},
            {"truncated sequence", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
            {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
            {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
            {"beyond U+10FFFF", "\xF4\x90\x80\x80",
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(metrics::escapeLabel(c.in), c.out) << c.name;
}

// A site of three where 1 lists 2 but 2 does not list 1, 3 is silent; probed.
TEST(FromAudit, SiteAndProbe)
{
    using namespace audit::testing;
    // The first BBMD lists the second but not the reverse, which gives the one-way-link finding
    // checked below.
    const audit::Site site = audit::testing::site({{bbmd(1), audit::Table {entry(1), entry(2)}},
                                                   {bbmd(2), audit::Table {entry(2)}},
                                                   {bbmd(3), audit::Silent {}}});
    const std::vector<audit::Finding> findings = audit::analyse(site);
    // Only the first two BBMDs are marked registered and sent, so the silent third has no paths.
    audit::Probe probe(site, 7);
    for (std::size_t i = 0; i < 2; ++i) {
        probe.setRegistration(i, audit::Registration::Registered);
        probe.setSent(i, audit::Sending::Sent);
    }
    // Nothing of the probe through 1 comes back from 2; the one through 2 comes back
    // from 1 twice.
    auto copyOf = [](std::uint32_t entry) {
        // Built with the same 7 the probe was made with, so that the probe takes these copies as
        // its own.
        const auto message = audit::probeMessage({7, entry});
        // A four-byte header whose length is filled in last, then six bytes at offset 4 for the
        // originating B/IP address, then the probe message without its own four-byte header.
        std::vector<std::uint8_t> out = {0x81, 0x04, 0, 0};
        out.resize(10);
        // fromAudit is expected to report this originating address as seenAs of the BBMD the copy
        // entered through, bbmds[1].
        bvll::encodeBipAddress({{198, 51, 100, 4}, 47808},
                               std::span<std::uint8_t, 6>(out.data() + 4, 6));
        out.insert(out.end(), message.begin() + 4, message.end());
        // The length counts the whole datagram, header included, so it can only be written once
        // the payload has been appended.
        bvll::writeU16(&out[2], static_cast<std::uint16_t>(out.size()));
        return out;
    };
    // Both copies of entry 1 come back from the first BBMD, so one counts as duplicated; no copy
    // of entry 0 arrives.
    probe.arrive(bbmd(1), copyOf(1), std::chrono::microseconds(10));
    probe.arrive(bbmd(1), copyOf(1), std::chrono::microseconds(20));
    probe.close();
    // The silent third is given a read time, which fromAudit must leave out; the second is given
    // none.
    const std::unordered_map<audit::AddressKey, double> reads = {
            {audit::addressKey(bbmd(1)), 0.002}, {audit::addressKey(bbmd(3)), 9}};
    const std::unordered_map<audit::AddressKey, metrics::ForeignDevices> fdts = {
            {audit::addressKey(bbmd(2)), {3, 12.0}}};
    const metrics::Run run =
            metrics::fromAudit({"hq", &site, findings, &probe, &reads, &fdts, 1797508800, 1.5});

    ASSERT_EQ(run.bbmds.size(), 3U);
    EXPECT_TRUE(run.bbmds[0].up);
    EXPECT_EQ(run.bbmds[0].readSeconds, 0.002);
    EXPECT_EQ(run.bbmds[0].bdtEntries, 2U);
    EXPECT_EQ(run.bbmds[0].path, "bvll");
    EXPECT_EQ(run.bbmds[1].seenAs, "198.51.100.4:47808");
    EXPECT_FALSE(run.bbmds[0].fdtEntries);
    EXPECT_EQ(run.bbmds[1].fdtEntries, 3U);
    EXPECT_EQ(run.bbmds[1].fdtMinRemainingSeconds, 12.0);
    EXPECT_FALSE(run.bbmds[2].up);
    EXPECT_FALSE(run.bbmds[2].readSeconds) << "a silent BBMD has no read time";
    EXPECT_EQ(run.bbmds[2].path, "none");
    EXPECT_FALSE(run.bbmds[2].paths) << "no probe went through the silent BBMD";
    ASSERT_TRUE(run.bbmds[0].paths);
    EXPECT_EQ(run.bbmds[0].paths->delivered, 0U);
    EXPECT_EQ(run.bbmds[0].paths->missing, 2U); // to 2, and to its own foreign devices
    ASSERT_TRUE(run.bbmds[1].paths);
    EXPECT_EQ(run.bbmds[1].paths->duplicated, 1U);
    EXPECT_EQ(run.findings.size(), static_cast<std::size_t>(audit::Kind::Discovered) + 1)
            << "every kind, so that an alert on one clears";
    const std::string text = metrics::render(run);
    EXPECT_THAT(text,
                HasSubstr("bbmd_audit_findings{site=\"hq\",kind=\"one-way-link\","
                          "severity=\"error\"} 1\n"));
    EXPECT_THAT(text,
                HasSubstr("bbmd_audit_findings{site=\"hq\",kind=\"discovered\","
                          "severity=\"note\"} 0\n"));
    // The pair from the first BBMD to the second has no copies but still has a sample of 0; the
    // reverse pair counts both arrivals.
    EXPECT_THAT(text,
                HasSubstr("bbmd_probe_path_copies{site=\"hq\",bbmd=\"192.0.2.1:47808\","
                          "to=\"192.0.2.2:47808\"} 0\n"));
    EXPECT_THAT(text,
                HasSubstr("bbmd_probe_path_copies{site=\"hq\",bbmd=\"192.0.2.2:47808\","
                          "to=\"192.0.2.1:47808\"} 2\n"));
}

} // namespace
