#include "ctl/tests/ctl_fixture.h"

#include "bacnet/names.h"
#include "bacnet/tags.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace {

using bvll::BdtEntry;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::Behaviour;

// One BBMD of a small site: BBMD n lives on 127.0.n.1, all of them on one port.
// The table is a list of BBMD numbers, "n" with the mask 255.255.255.255 and
// "n/24" with 255.255.255.0 (any prefix length).
struct Node
{
    std::string table;
    // Default-constructed unless a row sets it; the Probes suite may still call
    // asTheStandardReads() on it before the site starts.
    Behaviour behaviour {};
    bool given = true; // named on the command line
};

// The cast keeps only the low 8 bits, so n must lie in 1..255 for the addresses to be distinct; n
// = 256 would give 127.0.0.1.
bvll::Ipv4 addressOf(int n)
{
    return {127, 0, static_cast<std::uint8_t>(n), 1};
}

class SiteTest : public CtlTest
{
protected:
    // Starts the stand-ins and returns the HOST:PORT of those given.
    std::vector<std::string> start(const std::vector<Node> &nodes)
    {
        // A fresh port for each call; it must be stored before the loop below, because tableOf()
        // puts it into every entry.
        port = ctltest::freePort();
        std::vector<std::string> given;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            testsupport::Bbmd &b =
                    site.add(addressOf(static_cast<int>(i + 1)), port, tableOf(nodes[i].table));
            b.setBehaviour(nodes[i].behaviour);
            if (nodes[i].given)
                given.push_back(b.hostPort());
        }
        // In node order with hidden nodes skipped, so hosts[k] is BBMD k + 1 only while every
        // earlier node is given.
        return given;
    }

    std::vector<BdtEntry> tableOf(const std::string &text) const
    {
        std::vector<BdtEntry> table;
        std::istringstream in(text);
        for (std::string token; in >> token;) {
            const auto slash = token.find('/');
            // A token without a slash is a host entry with prefix 32; std::stoi throws on a prefix
            // that is not a number.
            const int prefix = slash == std::string::npos ? 32 : std::stoi(token.substr(slash + 1));
            // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix
            // 24 shifts 0xFFFFFFFF left by 8 to 0xFFFFFF00.
            const std::uint32_t bits = prefix == 0 ? 0 : ~std::uint32_t {0} << (32 - prefix);
            const bvll::Ipv4 mask = bvll::fromU32(bits);
            // substr(0, npos) takes the whole token when there is no slash, so "3" and "3/24" both
            // name BBMD 3.
            table.push_back({{addressOf(std::stoi(token.substr(0, slash))), port}, mask});
        }
        return table;
    }

    // Zero until start() runs; tableOf() before that would give entries on port 0.
    std::uint16_t port = 0;
};

Behaviour silent()
{
    return testsupport::behaving([](Behaviour &b) { b.silent = true; });
}

Behaviour naking()
{
    return testsupport::behaving([](Behaviour &b) { b.nak = true; });
}

const std::vector<std::string> kFast = {"--timeout", "0.2", "--retries", "0"};

// ---- one site per finding -----------------------------------------------------------

struct SiteCase
{
    // Becomes the instance's test name through the instantiation's naming lambda, so it must be a
    // valid test-name suffix.
    const char *name;
    std::vector<Node> nodes;
    std::vector<std::string> args;
    // The expected process exit code; it is also compared with the "exit" field of the JSON
    // report.
    int code;
    // Every error and warning found, by kind (the notes for the stand-ins' ports
    // are left out), and notes that must be among the findings.
    std::multiset<std::string> findings;
    // Only presence is checked here, not the count.
    std::set<std::string> notes = {};
    std::size_t read = 0; // BBMDs read; 0: all of them
};

// Each row gets its own fixture object, and so its own site and port.
class Sites : public SiteTest, public ::testing::WithParamInterface<SiteCase>
{ };

TEST_P(Sites, Findings)
{
    const SiteCase &c = GetParam();
    // Arguments go in a fixed order: the command and --json, the given hosts, the row's own
    // options, then kFast.
    std::vector<std::string> args = {"audit", "--json"};
    for (const std::string &host : start(c.nodes))
        args.push_back(host);
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), kFast.begin(), kFast.end());

    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    // parse() throws unless stdout is pure JSON, so --json must keep every other message off
    // stdout even on an error exit.
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["command"], "audit");
    EXPECT_EQ(j["exit"], c.code);
    EXPECT_EQ(j["exit"], c.code);
    // With read 0 every node, given or not, must appear under "bbmds"; unread_without_discovery
    // expects only its one named BBMD.
    EXPECT_EQ(j["bbmds"].size(), c.read == 0 ? c.nodes.size() : c.read);
    std::multiset<std::string> found;
    std::set<std::string> notes;
    // Notes are collected as a set, separately from errors and warnings, so their number never
    // affects the comparison below.
    for (const auto &f : j["findings"]) {
        if (f["severity"] == "note")
            notes.insert(f["kind"].get<std::string>());
        else
            found.insert(f["kind"].get<std::string>());
    }
    EXPECT_EQ(found, c.findings) << j["findings"].dump(2);
    for (const std::string &note : c.notes)
        EXPECT_TRUE(notes.contains(note)) << note << '\n' << j["findings"].dump(2);
    EXPECT_TRUE(notes.contains("other-port")); // no stand-in is on 47808
}

// The naming lambda gives each instance the row's name field.
INSTANTIATE_TEST_SUITE_P(
        Audit, Sites,
        ::testing::Values(SiteCase {"clean_symmetric_three",
                                    {{"1 2 3"}, {"1 2 3"}, {"1 2 3"}},
                                    {},
                                    ctl::kExitOk,
                                    {}},
                          // 1 lists 3; 3 does not list 1.
                          SiteCase {"one_way_link",
                                    {{"1 2 3"}, {"1 2 3"}, {"2 3"}},
                                    {},
                                    ctl::kExitAuditErrors,
                                    {"one-way-link", "tables-differ"}},
                          SiteCase {"duplicate_entry",
                                    {{"1 2 3 2"}, {"1 2 3"}, {"1 2 3"}},
                                    {},
                                    ctl::kExitAuditErrors,
                                    {"duplicate-entry"}},
                          // All masks 255.255.255.255: the subnet comes from --prefix.
                          SiteCase {"two_on_one_subnet",
                                    {{"1 2"}, {"1 2"}},
                                    {"--prefix", "16"},
                                    ctl::kExitAuditErrors,
                                    {"shared-subnet"}},
                          SiteCase {"two_on_one_subnet_by_mask",
                                    {{"1/16 2/16"}, {"1/16 2/16"}},
                                    {},
                                    ctl::kExitAuditErrors,
                                    {"shared-subnet", "two-hop-mask", "two-hop-mask"}},
                          SiteCase {"silent_bbmd",
                                    {{"1 2 3"}, {"1 2 3"}, {"1 2 3", silent()}},
                                    {},
                                    ctl::kExitAuditErrors,
                                    {"silent"}},
                          SiteCase {"naking_bbmd",
                                    {{"1 2 3"}, {"1 2 3"}, {"1 2 3", naking()}},
                                    {},
                                    ctl::kExitAuditErrors,
                                    {"nak"}},
                          SiteCase {"slash24_mask",
                                    {{"1/24 2/24"}, {"1/24 2/24"}},
                                    {},
                                    ctl::kExitAuditWarnings,
                                    {"two-hop-mask", "two-hop-mask"}},
                          // Only 1 is named; 2's table leads to 3, which lists 1 one way.
                          SiteCase {"discovery_finds_the_rest",
                                    {{"1 2"}, {"1 2 3", {}, false}, {"1 2 3", {}, false}},
                                    {"--discover"},
                                    ctl::kExitAuditErrors,
                                    {"one-way-link", "tables-differ"},
                                    {"discovered"}},
                          SiteCase {"unread_without_discovery",
                                    {{"1 2 3"}, {"1 2 3", {}, false}, {"1 2 3", {}, false}},
                                    {},
                                    ctl::kExitAuditWarnings,
                                    {"not-read", "not-read"},
                                    {},
                                    1},
                          SiteCase {"discovery_stops_at_max",
                                    {{"1 2 3"}, {"1 2 3", {}, false}, {"1 2 3", {}, false}},
                                    {"--discover", "--max", "2"},
                                    ctl::kExitAuditWarnings,
                                    {"not-read"},
                                    {"discovered"},
                                    2}),
        [](const auto &row) { return std::string(row.param.name); });

// ---- the report, the graph and the list file ------------------------------------------

TEST_F(SiteTest, ReportGroupsFindingsAndDotDrawsTheOneWayLink)
{
    // The one_way_link tables again: BBMD 3 leaves out BBMD 1.
    const auto hosts = start({{"1 2 3"}, {"1 2 3"}, {"2 3"}});
    const auto dot = dir / "site.dot";
    // Without --json the report is text, and --dot also writes the graph file.
    const auto ran = bbmdctl({"audit", hosts[0], hosts[1], hosts[2], "--dot", dot.string()});
    EXPECT_EQ(ran.code, ctl::kExitAuditErrors);
    // Nothing on standard error: the helper is called without its terminal flag, so no progress
    // bar is drawn.
    EXPECT_EQ(ran.err, "");
    // The report writes each BBMD as HOST:PORT; a is BBMD 1 and c is BBMD 3.
    const std::string a = "127.0.1.1:" + std::to_string(port);
    const std::string c = "127.0.3.1:" + std::to_string(port);
    EXPECT_THAT(ran.out,
                testing::StartsWith("Audit of 3 BBMDs: 3 answered with a table, 0 silent, "
                                    "0 refused\n"));
    EXPECT_THAT(ran.out,
                HasSubstr("\nerror: one-way link (1)\n  " + a + " lists " + c + ", but " + c
                          + " does not list " + a));
    EXPECT_THAT(ran.out, HasSubstr("\nwarning: tables differ (1)\n"));
    // The unanswered direction 1 -> 3 is drawn red and dashed.
    EXPECT_THAT(ctltest::readText(dot),
                HasSubstr("\"" + a + "\" -> \"" + c + "\" [color=red, style=dashed"));
}

TEST_F(SiteTest, ReportColoursTheHeadingsWhenAsked)
{
    // BBMD 1 lists 1 and 2, while BBMD 2 lists only itself, so the link from 1 to 2 is one way.
    const auto hosts = start({{"1 2"}, {"2"}});
    // --color always forces escape sequences although stdout is captured.
    const auto ran = bbmdctl({"audit", hosts[0], hosts[1], "--color", "always"});
    EXPECT_EQ(ran.code, ctl::kExitAuditErrors);
    // Error headings are bold red and are reset with \033[0m right after the heading.
    EXPECT_THAT(ran.out, HasSubstr("\033[1;31merror: one-way link (1)\033[0m\n"));
    // Warning headings are bold yellow; here the tables differ.
    EXPECT_THAT(ran.out, HasSubstr("\033[1;33mwarning: "));
}

TEST_F(SiteTest, FromFileIsTheSitesOwnBdtFile)
{
    // All three tables agree, so the file below lists the same site.
    start({{"1 2 3"}, {"1 2 3"}, {"1 2 3"}});
    // The leading comment line checks that "#" lines are skipped.
    std::string list = "# the site's table\n";
    for (int n = 1; n <= 3; ++n)
        list += "127.0." + std::to_string(n) + ".1:" + std::to_string(port) + " 255.255.255.255\n";
    // No HOST:PORT on the command line: the targets come only from the file.
    const auto ran = bbmdctl({"audit", "--from", file("site.bdt", list).string(), "--json"});
    EXPECT_EQ(ran.code, ctl::kExitOk) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["summary"]["bbmds"], 3);
    EXPECT_EQ(j["summary"]["errors"], 0);
    EXPECT_EQ(j["summary"]["warnings"], 0);
}

// ---- exit codes outside the findings ------------------------------------------------------

TEST_F(SiteTest, FailuresBeforeAndAroundTheReading)
{
    const auto bad = file("bad.bdt", "127.0.0.1\n127.0.0.2 47808 255.255.256.0\n");
    auto ran = bbmdctl({"audit", "--from", bad.string(), "--json"});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    EXPECT_EQ(ran.err, "bbmdctl: audit: Error parsing " + bad.string() + " line 2 (Subnet Mask)\n");
    // Even on a file error, --json still writes a JSON status to stdout.
    EXPECT_EQ(nlohmann::json::parse(ran.out)["status"], "file-error");

    // A file that does not exist is a file error, not a usage error.
    ran = bbmdctl({"audit", "--from", (dir / "none.bdt").string()});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    EXPECT_THAT(ran.err, HasSubstr("Bad file: "));

    // A file holding only comments lists no BBMD and is refused.
    ran = bbmdctl({"audit", "--from", file("empty.bdt", "# nothing\n").string()});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    EXPECT_THAT(ran.err, HasSubstr("lists no BBMD"));

    // Naming no target at all is a usage error.
    EXPECT_EQ(bbmdctl({"audit"}).code, ctl::kExitUsage);
    // A prefix above 32 is refused before anything is sent.
    EXPECT_EQ(bbmdctl({"audit", "127.0.0.1", "--prefix", "33"}).code, ctl::kExitUsage);
    // --max must be at least 1.
    EXPECT_EQ(bbmdctl({"audit", "127.0.0.1", "--max", "0"}).code, ctl::kExitUsage);
    // The trailing space makes the HOST:PORT argument invalid.
    EXPECT_EQ(bbmdctl({"audit", "127.0.0.1:47808 "}).code, ctl::kExitUsage);
    // Each malformed --nat mapping is refused, and the message names the option.
    for (const char *nat :
         {"203.0.113.1", "203.0.113.1=", "=192.0.2.1", "a.b=192.0.2.1", "203.0.113.1:0=192.0.2.1",
          "203.0.113.1=192.0.2.1:x", "203.0.113.1=192.0.2.1=192.0.2.2"}) {
        const auto refused = bbmdctl({"audit", "127.0.0.1", "--nat", nat});
        EXPECT_EQ(refused.code, ctl::kExitUsage) << nat;
        EXPECT_THAT(refused.err, HasSubstr("--nat")) << nat;
    }

    // Port 0 is refused as a target.
    EXPECT_EQ(bbmdctl({"audit", "127.0.0.1:0"}).code, ctl::kExitUsage);
    const auto hosts = start({{"1"}});

    // The graph's parent directory does not exist, so the write fails after the audit has read the
    // site.
    const auto unwritable =
            bbmdctl({"audit", hosts[0], "--dot", (dir / "no/such/dir.dot").string()});
    EXPECT_EQ(unwritable.code, ctl::kExitFileError);
    EXPECT_THAT(unwritable.err, HasSubstr("cannot write the graph"));
}

// ---- the progress bar --------------------------------------------------------------------

TEST_F(SiteTest, ProgressBarOnATerminalOnly)
{
    const auto hosts = start({{"1 2"}, {"1 2"}, {"", silent()}});
    // The trailing true runs the command with a terminal on standard error, as the pipe case below
    // contrasts.
    const auto shown = ctltest::bbmdctl(
            {"audit", hosts[0], hosts[1], hosts[2], "--timeout", "0.2", "--retries", "0"}, true);
    EXPECT_EQ(shown.code, ctl::kExitAuditErrors);
    // The bar's last state counts 2 answered and 1 silent, with none left.
    EXPECT_THAT(shown.err, HasSubstr("] 2 answered, 1 silent, 0 left"));
    // The bar is erased with a carriage return and erase-line before the report goes to stdout.
    EXPECT_THAT(shown.err, testing::EndsWith("\r\033[K")); // taken away before the report
    EXPECT_THAT(shown.out, testing::StartsWith("Audit of 3 BBMDs"));

    // The program itself, its standard error a pipe: not a character of the bar.
    int fds[2];
    // A real pipe and a child process, so that the program sees a non-terminal standard error.
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // In the child, stderr goes to the pipe and stdout to /dev/null; _exit(127) runs only if execl
    // fails.
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(fds[0]);
        ::execl(BBMDCTL_PROGRAM, "bbmdctl", "audit", hosts[0].c_str(), hosts[1].c_str(),
                hosts[2].c_str(), "--timeout", "0.2", "--retries", "0", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string err;
    char buffer[512];
    // Reads until end of file, which comes only after both the child and the parent have closed
    // the write end, hence the close of fds[1] first.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // Reaps the child; the exit code must match the in-process run above.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ctl::kExitAuditErrors);
    // Not a single byte of the bar reaches the pipe.
    EXPECT_EQ(err, "");
}

} // namespace

// ---- the probe of the broadcast distribution ---------------------------------------------

namespace probe {

// The wait is the measurement's window: long enough for a loaded machine's loopback.
const std::vector<std::string> kProbe = {"--probe", "--probe-wait", "0.5"};

// The rows written before the real BBMDs were measured forward as the standard reads;
// real_* rows keep the stand-in's defaults, the facts measured on a real site.
Behaviour standard()
{
    // Every forwarding rule is set as the standard reads, so no doubling of broadcasts to foreign
    // devices.
    return Behaviour {}.asTheStandardReads();
}

// Standard forwarding plus a dropTo list holding BBMD to's address on the given port; the firewall
// row gives it to BBMD 1, so its broadcasts never reach BBMD 2.
Behaviour dropping(int to, std::uint16_t port)
{
    return testsupport::behaving([&](Behaviour &b) {
        b.asTheStandardReads();
        b.dropTo = {{addressOf(to), port}};
    });
}

// A global address configured: the real BBMD then forwards nothing at all.
Behaviour natFault()
{
    // Only the global address is set, on a port of 47808; the rest stays at the defaults of the
    // real-site rows.
    return testsupport::behaving([](Behaviour &b) {
        b.globalAddress = bvll::BipAddress {{203, 0, 113, 7}, 47808};
    });
}

struct ProbeCase
{
    const char *name;
    std::vector<Node> nodes;
    int code;
    std::multiset<std::string> findings; // errors and warnings, of the tables and the probe
    bool directed = false; // the routers pass directed broadcasts
    std::function<void(testsupport::Site &, std::uint16_t port)> spoil = {};
    bool standard = true; // every BBMD forwards as the standard reads
    int names = 0; // every error names BBMD n first
};

class Probes : public SiteTest, public ::testing::WithParamInterface<ProbeCase>
{ };

TEST_P(Probes, Findings)
{
    // Nodes are copied so that asTheStandardReads() can change them; real_* rows set standard
    // false and keep each Node's behaviour as given.
    const ProbeCase &c = GetParam();
    std::vector<std::string> args = {"audit", "--json"};
    std::vector<Node> nodes = c.nodes;
    for (Node &n : nodes)
        if (c.standard)
            n.behaviour.asTheStandardReads();
    for (const std::string &host : start(nodes))
        args.push_back(host);
    // Set before the run, since it decides whether /24 broadcasts reach the other subnet.
    site.setDirectedBroadcasts(c.directed);
    if (c.spoil)
        c.spoil(site, port);
    args.insert(args.end(), kProbe.begin(), kProbe.end());
    args.insert(args.end(), kFast.begin(), kFast.end());

    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    std::multiset<std::string> found;
    for (const auto &f : j["findings"])
        if (f["severity"] != "note")
            found.insert(f["kind"].get<std::string>());
    EXPECT_EQ(found, c.findings) << j["findings"].dump(2);
    // No datagram may fall into the catch-all ignored bucket in any row.
    EXPECT_EQ(j["probe"]["ignored"]["other"], 0);
    for (const auto &f : j["findings"]) {
        // Only errors are checked; with names 0 the check is off.
        if (c.names > 0 && f["severity"] == "error") {
            EXPECT_EQ(f["bbmds"][0]["address"], "127.0." + std::to_string(c.names) + ".1")
                    << f.dump();
        }
    }
    // Every registration is gone, and nothing was sent but one registration of each
    // socket, one Read-FDT, one probe and one deletion of each entry to each BBMD that
    // took them. Each such BBMD's table told how it sees the listening socket, one
    // address for all, whether or not its copies came back (a NAT fault sends none).
    std::optional<nlohmann::json> listener;
    for (std::size_t i = 0; i < site.size(); ++i) {
        SCOPED_TRACE(site[i].hostPort());
        const bool registered = j["probe"]["bbmds"][i]["registration"] == "registered";
        EXPECT_EQ(site[i].fdt().size(), 0U);
        EXPECT_EQ(site[i].received(bvll::Function::RegisterForeignDevice), 2);
        EXPECT_EQ(site[i].received(bvll::Function::DistributeBroadcastToNetwork), 1);
        // A Read-FDT and two deletions go only to BBMDs that registered; the refusing one gets
        // neither.
        EXPECT_EQ(site[i].received(bvll::Function::ReadForeignDeviceTable), registered ? 1 : 0);
        EXPECT_EQ(site[i].received(bvll::Function::DeleteForeignDeviceTableEntry),
                  registered ? 2 : 0);
        if (!registered)
            continue;
        const auto &seen = j["probe"]["bbmds"][i]["seen_as"];
        ASSERT_TRUE(seen.is_object()) << j["probe"].dump(2);
        // value_or(seen) lets the first registered BBMD compare equal to itself; every later one
        // must match the first.
        EXPECT_EQ(seen, listener.value_or(seen));
        listener = seen;
    }
}

INSTANTIATE_TEST_SUITE_P(
        Audit, Probes,
        ::testing::Values(
                ProbeCase {"healthy_mesh", {{"1 2 3"}, {"1 2 3"}, {"1 2 3"}}, ctl::kExitOk, {}},
                // 1 lists 3 and 3 does not list 1: 1 -> 3 works, 3 -> 1 was never promised.
                ProbeCase {"one_way_link",
                           {{"1 2 3"}, {"1 2 3"}, {"2 3"}},
                           ctl::kExitAuditErrors,
                           {"one-way-link", "tables-differ"}},
                ProbeCase {"firewall",
                           {{"1 2 3"}, {"1 2 3"}, {"1 2 3"}},
                           ctl::kExitAuditErrors,
                           {"not-delivered"},
                           false,
                           [](testsupport::Site &s, std::uint16_t port) {
                               // Index 0 is BBMD 1; replacing its behaviour keeps the standard
                               // forwarding but drops whatever goes to BBMD 2.
                               s[0].setBehaviour(dropping(2, port));
                           }},
                ProbeCase {"forwards_nothing_to_foreign_devices",
                           {{"1 2 3"}, {"1 2 3"}, {"1 2 3", testsupport::behaving([](Behaviour &b) {
                                                       // Only BBMD 3 withholds broadcasts from its foreign
                                                       // devices.
                                                       b.noForeignForwarding = true;
                                                   })}},
                           ctl::kExitAuditErrors,
                           {"forwards-nothing"}},
                ProbeCase {"duplicate_entry",
                           {{"1 2 3 2"}, {"1 2 3"}, {"1 2 3"}},
                           ctl::kExitAuditErrors,
                           {"duplicate-entry", "delivered-more-than-once"}},
                ProbeCase {"slash24_directed_broadcasts_passed",
                           {{"1/24 2/24"}, {"1/24 2/24"}},
                           ctl::kExitAuditWarnings,
                           {"two-hop-mask", "two-hop-mask", "delivered-not-promised",
                            "delivered-not-promised"},
                           true},
                ProbeCase {"slash24_directed_broadcasts_dropped",
                           {{"1/24 2/24"}, {"1/24 2/24"}},
                           ctl::kExitAuditWarnings,
                           {"two-hop-mask", "two-hop-mask"}},
                // It refuses the registration, and so the Distribute-Broadcast (0x0060).
                ProbeCase {"refuses_registration",
                           {{"1 2 3"}, {"1 2 3"}, {"1 2 3", testsupport::behaving([](Behaviour &b) {
                                                       // Only BBMD 3 refuses registrations; the other two
                                                       // take them.
                                                       b.refuseRegistrations = true;
                                                   })}},
                           ctl::kExitAuditWarnings,
                           {"refuses-foreign-devices", "refuses-foreign-devices"}},
                // The real site: two subnets, a BBMD on each, both tables list both.
                // Each BBMD sends its foreign devices every broadcast twice.
                ProbeCase {"real_healthy",
                           {{"1 2"}, {"1 2"}},
                           ctl::kExitAuditWarnings,
                           {"foreign-devices-twice", "foreign-devices-twice"},
                           false,
                           {},
                           false},
                ProbeCase {"real_one_way",
                           {{"1 2"}, {"2"}},
                           ctl::kExitAuditErrors,
                           {"one-way-link", "tables-differ", "foreign-devices-twice",
                            "foreign-devices-twice"},
                           false,
                           {},
                           false},
                // Its NAT setting on: the tables agree, yet 1 forwards nothing.
                ProbeCase {"real_nat_fault",
                           {{"1 2", natFault()}, {"1 2"}},
                           ctl::kExitAuditErrors,
                           {"forwards-nothing", "not-delivered", "foreign-devices-twice"},
                           false,
                           {},
                           false,
                           1}),
        [](const auto &row) { return std::string(row.param.name); });

TEST_F(SiteTest, ProbeReportGridAndGraph)
{
    // Standard behaviours are set here because this test does not go through the Probes suite,
    // which would add them.
    const auto hosts = start({{"1 2 3", standard()}, {"1 2 3", standard()}, {"1 2 3", standard()}});
    // Then BBMD 1's behaviour is replaced, so the grid below shows one failed cell.
    site[0].setBehaviour(dropping(2, port));
    const auto dot = dir / "probe.dot";
    std::vector<std::string> args = {"audit", hosts[0], hosts[1], hosts[2], "--dot", dot.string()};
    args.insert(args.end(), kProbe.begin(), kProbe.end());
    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, ctl::kExitAuditErrors) << ran.err;
    EXPECT_EQ(ran.err, ""); // no plan when standard error is no terminal
    // a is BBMD 1 and b is BBMD 2 as the report writes them.
    const std::string a = "127.0.1.1:" + std::to_string(port);
    const std::string b = "127.0.2.1:" + std::to_string(port);
    EXPECT_THAT(ran.out,
                HasSubstr("\nerror: promised, not delivered (1)\n  " + a
                          + "'s broadcasts never reach " + b + ": " + a + " lists " + b
                          + ", but the probe sent through " + a + " never came back from " + b));
    // 3 probes, each meant to come back from 3 BBMDs, make 9 copies; the drop from 1 to 2 removes
    // one, leaving 8.
    EXPECT_THAT(ran.out,
                HasSubstr("\nProbe of 3 BBMDs: 3 registered, 0 refused, 0 silent; 3 "
                          "probes sent, 8 copies back\n"));
    // Row 1 of the grid: copies back from BBMDs 1 and 3, none from 2.
    EXPECT_THAT(ran.out, HasSubstr("1 " + a + "        o  x  o\n"));
    const std::string graph = ctltest::readText(dot);
    EXPECT_THAT(graph, HasSubstr("\"" + a + "\" -> \"" + b + "\" [color=red, style=dashed"));
    // The working direction 2 -> 1 is drawn as a plain edge.
    EXPECT_THAT(graph, HasSubstr("\"" + b + "\" -> \"" + a + "\";\n"));
}

// The devices of every subnet see the probe and none answers it, not even one that
// holds an object whose name begins like the probe's, nor one at the instance it names.
TEST_F(SiteTest, ProbeIsAnsweredByNoDevice)
{
    // Standard forwarding, so each probe comes back from each BBMD exactly once.
    const auto hosts = start({{"1 2", standard()}, {"1 2", standard()}});
    for (std::size_t i = 0; i < 2; ++i) {
        // One device at instance 100 + i and one at the highest instance, on each subnet.
        auto devices = std::vector<testsupport::SimulatedDevice> {
                testsupport::simulatedDevice(static_cast<std::uint32_t>(100 + i)),
                testsupport::simulatedDevice(bacnet::kMaxInstance)};
        for (auto &d : devices)
            d.objectNames = {"bbmdctl-probe", "bbmdctl-probe 0", "Zone temperature"};
        site[i].setDevices(devices);
    }
    std::vector<std::string> args = {"audit", "--json", hosts[0], hosts[1]};
    args.insert(args.end(), kProbe.begin(), kProbe.end());
    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, ctl::kExitOk) << ran.out << ran.err;
    for (std::size_t i = 0; i < 2; ++i) {
        // At least one Who-Has reached every subnet.
        EXPECT_GE(site[i].deviceMessages(bacnet::kWhoHas), 1);
        // No I-Have went out from any device.
        EXPECT_EQ(site[i].deviceMessages(bacnet::kIHave), 0);
        // Every device message was a Who-Has, so nothing else answered either.
        EXPECT_EQ(site[i].deviceMessages(), site[i].deviceMessages(bacnet::kWhoHas));
    }
    const auto j = nlohmann::json::parse(ran.out);
    // 2 probes times 2 BBMDs with standard forwarding give 4 copies.
    EXPECT_EQ(j["probe"]["copies"], 4);
    EXPECT_EQ(j["probe"]["ignored"]["other"], 0);
}

TEST_F(SiteTest, ProbeOptionsAndDryRun)
{
    const auto hosts = start({{"1 2"}, {"1 2"}});
    // Each wait value that is not a finite positive number within range is a usage error.
    for (const char *bad : {"nan", "-1", "0", "1e9", "inf", "x"})
        EXPECT_EQ(bbmdctl({"audit", hosts[0], "--probe", "--probe-wait", bad}).code,
                  ctl::kExitUsage)
                << bad;
    // A time-to-live of 0 is refused.
    EXPECT_EQ(bbmdctl({"audit", hosts[0], "--probe", "--probe-ttl", "0"}).code, ctl::kExitUsage);
    // --dry-run without --probe is refused.
    EXPECT_EQ(bbmdctl({"audit", hosts[0], "--dry-run"}).code, ctl::kExitUsage);
    // --probe-wait without --probe is refused.
    EXPECT_EQ(bbmdctl({"audit", hosts[0], "--probe-wait", "1"}).code, ctl::kExitUsage);

    const auto dry = bbmdctl({"audit", hosts[0], hosts[1], "--probe", "--dry-run"});
    EXPECT_EQ(dry.code, ctl::kExitOk) << dry.err;
    EXPECT_THAT(
            dry.out,
            testing::StartsWith("would be probing 2 BBMDs: a registration with each "
                                "(time-to-live 30 s, renewed every 15 s) and a read "
                                "of its Foreign Device Table, one Who-Has for \"bbmdctl-probe "));
    // The plan also shows the message bytes in hex.
    EXPECT_THAT(dry.out, HasSubstr("\n81 09 00 "));
    // On a terminal the plan comes first, then the probe (which finds the doubling).
    const auto told =
            bbmdctl({"audit", hosts[0], hosts[1], "--probe", "--probe-wait", "0.1"}, true);
    // The default behaviour doubles broadcasts to foreign devices, hence warnings rather than
    // success.
    EXPECT_EQ(told.code, ctl::kExitAuditWarnings) << told.err;
    EXPECT_THAT(told.err, HasSubstr("bbmdctl: audit: probing 2 BBMDs: "));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(site[i].received(bvll::Function::RegisterForeignDevice), 2); // the second run
        EXPECT_EQ(site[i].fdt().size(), 0U);
    }
}

TEST_F(SiteTest, ProbeRenewsItsRegistrationsWhileItWaits)
{
    const auto hosts = start({{"1 2"}, {"1 2"}});
    // A 1 s time-to-live and a 1.6 s wait would let the entries lapse mid-wait unless they were
    // renewed.
    const auto ran = bbmdctl({"audit", "--json", hosts[0], hosts[1], "--probe", "--probe-ttl", "1",
                              "--probe-wait", "1.6", "--timeout", "0.5"});
    // Warnings again come from the default doubling behaviour.
    EXPECT_EQ(ran.code, ctl::kExitAuditWarnings) << ran.err;
    // Both sockets' entries at both BBMDs, once each.
    EXPECT_EQ(nlohmann::json::parse(ran.out)["probe"]["renewals"], 4);
    for (std::size_t i = 0; i < 2; ++i) {
        // 4 registrations per BBMD: the first one of each of the two sockets plus one renewal
        // each.
        EXPECT_EQ(site[i].received(bvll::Function::RegisterForeignDevice), 4);
        EXPECT_EQ(site[i].fdt().size(), 0U);
    }
}

// Ctrl+C, SIGTERM or SIGHUP in the wait: the registrations are still deleted.
TEST_F(SiteTest, ProbeInterruptedStillDeletes)
{
    // The interrupt comes from another thread of this process, so bbmdctl() must run the command
    // in this process for ctl::interrupt() to reach it.
    const auto hosts = start({{"1 2"}, {"1 2"}});
    // In the wait: both probes are out, so both sockets are registered at both BBMDs
    // (an entry at one BBMD alone may come before the last registration is sent).
    std::thread interrupter([&] {
        // A 10 s cap so the thread still interrupts if no probe ever arrives.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto probed = [&](std::size_t i) {
            return site[i].received(bvll::Function::DistributeBroadcastToNetwork) > 0;
        };
        while (!(probed(0) && probed(1)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Interrupts even after the cap runs out, so the 30 s wait below never runs its full
        // course.
        ctl::interrupt();
    });
    // A 30 s wait, so that only the interrupt ends the run.
    const auto ran = bbmdctl({"audit", hosts[0], hosts[1], "--probe", "--probe-wait", "30"});
    interrupter.join();
    EXPECT_EQ(ran.code, ctl::kExitInterrupted);
    // 4 = 2 sockets times 2 BBMDs, every one deleted before exit.
    EXPECT_THAT(ran.err, HasSubstr("interrupted during the probe: 4 of 4 registrations deleted"));
    EXPECT_EQ(site[0].fdt().size(), 0U);
    EXPECT_EQ(site[1].fdt().size(), 0U);
}

// Interrupted while the registrations' Results are on their way, at BBMDs that
// refuse every delete: a late Result of a registration must not pass for the
// delete's answer (BVLL has no invoke ID), so none counts as deleted.
TEST_F(SiteTest, ProbeDeleteIsJudgedByItsOwnAnswer)
{
    // Every reply is delayed by 300 ms, and every delete is refused.
    const auto hosts = start({{"1 2"}, {"1 2"}});
    for (std::size_t i = 0; i < 2; ++i)
        site[i].setBehaviour(testsupport::behaving([](testsupport::Behaviour &b) {
            b.delay = std::chrono::milliseconds(300);
            b.refuseDeletes = true;
        }));
    std::thread interrupter([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both sockets are in both tables, but their Results are still held back by the delay when
        // the interrupt comes.
        while ((site[0].fdt().size() < 2 || site[1].fdt().size() < 2)
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ctl::interrupt();
    });
    const auto ran = bbmdctl({"audit", hosts[0], hosts[1], "--probe", "--probe-wait", "30"});
    interrupter.join();
    EXPECT_EQ(ran.code, ctl::kExitInterrupted);
    // Every delete is refused, so none counts, whatever Results of the registrations arrive
    // meanwhile.
    EXPECT_THAT(ran.err, HasSubstr("interrupted during the probe: 0 of 4 registrations deleted"));
    // Both BBMDs keep the entries that were not deleted.
    EXPECT_THAT(ran.err, HasSubstr("2 BBMDs may still hold this station's entry"));
}

// A peer that lies: copies of another run, a made-up index and garbage, sent to the
// probe's own socket from an address that is no BBMD of the audit.
TEST_F(SiteTest, ProbeIgnoresALyingPeer)
{
    const auto hosts = start({{"1 2"}, {"1 2"}});
    // The liar runs while the probe waits, with a 10 s cap on how long it looks for the probe.
    std::thread liar([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until BBMD 2 has received the probe.
        while (site[1].received(bvll::Function::DistributeBroadcastToNetwork) == 0
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Snapshots of BBMD 2's table and of what it has sent; with either empty the liar sends
        // nothing.
        const auto fdt = site[1].fdt();
        const auto sent = site[1].datagrams();
        if (fdt.empty() || sent.empty())
            return;
        // The probe as 2 received it; its name carries this run's nonce.
        std::vector<std::uint8_t> probe;
        // The last datagram with 0x09 as its second byte is kept.
        for (const auto &d : sent)
            if (d.size() > 2 && d[1] == 0x09)
                probe = d;
        if (probe.empty())
            return;
        // Builds a 10-byte header: 4 bytes, then the 6-byte address of the first table entry's
        // device, then the message minus its own 4-byte header.
        const auto forwarded = [&](const std::vector<std::uint8_t> &message) {
            std::vector<std::uint8_t> out = {0x81, 0x04, 0, 0};
            out.resize(10);
            bvll::encodeBipAddress(fdt[0].device, std::span<std::uint8_t, 6>(out.data() + 4, 6));
            out.insert(out.end(), message.begin() + 4, message.end());
            // The length field at bytes 2 and 3 is written last, once the full size is known.
            bvll::writeU16(&out[2], static_cast<std::uint16_t>(out.size()));
            return out;
        };
        // A copy whose last byte is changed.
        auto otherIndex = probe;
        otherIndex.back() = '7'; // "... 1" becomes "... 7"
        auto otherRun = probe;
        auto &digit = otherRun[otherRun.size() - 3]; // the nonce's last
        digit = digit == '0' ? '1' : '0';
        const testsupport::LoopbackPeer peer(0x7F000063); // 127.0.0.99
        // To both of the probe's sockets: the listening one is told, the other deaf.
        for (const auto &entry : fdt)
            for (const auto &d : {forwarded(probe), forwarded(otherIndex), forwarded(otherRun),
                                  std::vector<std::uint8_t> {0xDE, 0xAD}})
                peer.sendTo(entry.device.port, d);
    });
    const auto ran =
            bbmdctl({"audit", "--json", hosts[0], hosts[1], "--probe", "--probe-wait", "1"});
    liar.join();
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["probe"]["copies"], 8) << ran.out; // two of each BBMD's, for two probes
    EXPECT_EQ(j["probe"]["ignored"]["stranger"], 1);
    // The copy with index 7.
    EXPECT_EQ(j["probe"]["ignored"]["unknown_entry"], 1);
    // The copy with the changed nonce digit.
    EXPECT_EQ(j["probe"]["ignored"]["other_run"], 1);
    EXPECT_EQ(j["probe"]["ignored"]["other"], 1); // the garbage
    EXPECT_EQ(ran.code, ctl::kExitAuditWarnings); // the stranger's copy is told
}

} // namespace probe
