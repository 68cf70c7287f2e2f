// audit and audit --probe of BACnet/IPv6 BBMDs, against stand-ins on [::1]: the
// tables read through each Network Port, the findings over B/IPv6 addresses, and
// the probe's Annex U messages, registrations and copies.

#include "audit/probe.h"
#include "bacnet/names.h"
#include "ctl/probe.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/standin_ipv6.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <array>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

namespace ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ipv6Bbmd;
using testsupport::Ipv6Behaviour;
namespace u = bvll::ipv6;

using ctltest::bbmdctl;
using ctltest::Ran;

constexpr u::Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Data, never a destination.
constexpr u::Ipv6 kElsewhere = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

class Ipv6Audit : public ctltest::CtlTest
{
protected:
    // BBMDs on [::1]; tables[i] lists the BBMDs of those places (an index past the
    // end: [2001:db8::5]:47808, which is never read).
    void start(const std::vector<std::vector<std::size_t>> &tables)
    {
        for (std::size_t i = 0; i < tables.size(); ++i)
            site.push_back(std::make_unique<Ipv6Bbmd>(0, static_cast<std::uint32_t>(1001 + i)));
        for (std::size_t i = 0; i < tables.size(); ++i) {
            std::vector<u::Address> bdt;
            for (const std::size_t k : tables[i])
                bdt.push_back(k < site.size() ? u::Address {kLoopback, site[k]->port()}
                                              : u::Address {kElsewhere, 47808});
            site[i]->setBdt(bdt);
        }
    }
    // Host strings in site order, the same order audit passes them on the command line.
    std::vector<std::string> hosts() const
    {
        std::vector<std::string> out;
        for (const auto &b : site)
            out.push_back(b->hostPort());
        return out;
    }
    Ran audit(std::vector<std::string> more)
    {
        std::vector<std::string> args = {"audit"};
        for (const std::string &h : hosts())
            args.push_back(h);
        args.insert(args.end(), more.begin(), more.end());
        return bbmdctl(args);
    }
    // The bracketed form the text report uses for site[i], so tests can build the expected
    // sentences from it.
    std::string text(std::size_t i) const { return "[::1]:" + std::to_string(site[i]->port()); }
    void expectNoRegistrationLeft() const
    {
        for (const auto &b : site)
            EXPECT_TRUE(b->fdt().empty()) << b->hostPort();
    }
    // The kind of each finding in report order; the tests check only which kinds are present.
    static std::vector<std::string> kinds(const nlohmann::json &j)
    {
        std::vector<std::string> out;
        for (const auto &f : j["findings"])
            out.push_back(f["kind"]);
        return out;
    }

    std::vector<std::unique_ptr<Ipv6Bbmd>> site;
};

// Each of the two BBMDs lists both, so each shows two entries and the second one is site[1].
TEST_F(Ipv6Audit, AHealthyMeshIsReadThroughEachNetworkPort)
{
    start({{0, 1}, {0, 1}});
    const Ran ran = audit({"--json"});
    ASSERT_EQ(ran.code, kExitOk) << ran.err << ran.out;
    const auto j = nlohmann::json::parse(ran.out);
    ASSERT_EQ(j["bbmds"].size(), 2U);
    // In the order they answered.
    std::set<std::uint16_t> ports;
    // Answers can come in either order, so the ports are compared as a set below.
    for (const auto &b : j["bbmds"]) {
        ports.insert(b["port"].get<std::uint16_t>());
        EXPECT_EQ(b["address"], "::1");
        EXPECT_EQ(b["family"], "ipv6");
        EXPECT_EQ(b["via"], "network-port");
        EXPECT_EQ(b["answer"], "table");
        ASSERT_EQ(b["bdt"].size(), 2U);
        EXPECT_EQ(b["bdt"][1],
                  nlohmann::json(
                          {{"address", "::1"}, {"port", site[1]->port()}, {"family", "ipv6"}}));
    }
    EXPECT_EQ(ports, (std::set<std::uint16_t> {site[0]->port(), site[1]->port()}));
    // Only the notes of the stand-ins' ports.
    EXPECT_THAT(kinds(j), ::testing::Each("other-port"));
    // Annex U has no Read-BDT: nothing but BACnet requests went to the BBMDs.
    for (const auto &b : site)
        EXPECT_EQ(b->received(u::Function::OriginalUnicastNpdu),
                  b->confirmedRequests(bacnet::kReadProperty));

    // Found through the first one's table; the plan shows Annex U's octets.
    const Ran found = bbmdctl({"audit", site[0]->hostPort(), "--discover", "--json"});
    // Only site[0] is named, so the second BBMD can only have come from site[0]'s table.
    EXPECT_EQ(nlohmann::json::parse(found.out)["bbmds"].size(), 2U) << found.err;
    const Ran plan = bbmdctl({"audit", site[0]->hostPort(), "--probe", "--dry-run"});
    EXPECT_EQ(plan.code, kExitOk) << plan.err;
    // The dry run prints the octets it would send, and the count below shows that no registration
    // reached the BBMD.
    EXPECT_THAT(plan.out, HasSubstr("\n82 0C 00 "));
    EXPECT_EQ(site[0]->received(u::Function::RegisterForeignDevice), 0);

    // The same audit without --json, to check the wording of the text report.
    const Ran report = audit({});
    EXPECT_EQ(report.code, kExitOk) << report.err;
    EXPECT_THAT(report.out,
                HasSubstr("Read through the Network Port (BACnet/IPv6 has no Read-BDT): "));
    EXPECT_THAT(report.out, HasSubstr(' ' + text(1)));
}

// The table findings over B/IPv6 addresses, which have no mask.
TEST_F(Ipv6Audit, TableFindingsNameB6Addresses)
{
    // 0 lists 1, 1 does not list 0; 2 does not list itself; 0 lists an address not read.
    start({{0, 1, 2, 3}, {1, 2}, {0, 1}});
    // Any of the three table faults is an error, so the exit code is kExitAuditErrors; IPv6
    // entries carry no mask, so no two-hop-mask finding may appear.
    const Ran ran = audit({"--json"});
    EXPECT_EQ(ran.code, kExitAuditErrors) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_THAT(kinds(j), ::testing::IsSupersetOf({"one-way-link", "missing-self", "not-read"}));
    EXPECT_THAT(kinds(j), Not(::testing::Contains("two-hop-mask")));
    const Ran report = audit({});
    EXPECT_THAT(report.out,
                HasSubstr(text(0) + " lists " + text(1) + ", but " + text(1) + " does not list "
                          + text(0) + ": broadcasts from " + text(1) + "'s link never reach"));
    EXPECT_THAT(report.out, HasSubstr(text(2) + "'s table does not list " + text(2)));
    EXPECT_THAT(report.out, HasSubstr("[2001:db8::5]:47808 is listed by " + text(0)));
}

// One of the two BBMDs never answers, which makes the run fail rather than report a partial
// success.
TEST_F(Ipv6Audit, ASilentOrPlainDeviceIsAFinding)
{
    start({{0, 1}, {0, 1}});
    Ipv6Behaviour silent;
    silent.silent = true;
    site[1]->setBehaviour(silent);
    // The short timeout and zero retries keep the wait on the silent device under a second.
    const Ran ran = audit({"--timeout", "0.2", "--retries", "0"});
    EXPECT_EQ(ran.code, kExitAuditErrors);
    EXPECT_THAT(ran.out, HasSubstr(text(1) + " did not answer the read of its Network Port's BDT"));
}

// Each row is refused as a usage error before anything is sent: IPv4 and IPv6 hosts mixed, options
// that apply only to IPv4, or a link-local address.
TEST_F(Ipv6Audit, OneFamilyARun)
{
    start({{0}});
    // Nothing has to listen on this port, since the mixed run is refused before any send.
    const std::string v4 = "127.0.0.1:" + std::to_string(ctltest::freePort());
    const struct
    {
        std::vector<std::string> args;
        const char *says;
    } rows[] = {
            {{"audit", site[0]->hostPort(), v4}, "not both"},
            {{"audit", site[0]->hostPort(), "--prefix", "24"}, "--prefix is for IPv4"},
            {{"audit", site[0]->hostPort(), "--nat", "192.0.2.1=10.0.0.1"}, "--nat is for"},
            {{"audit", "[fe80::1%lo]:47808"}, "link-local"},
    };
    // Every row must exit with kExitUsage and name its reason on stderr.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.says);
        const Ran ran = bbmdctl(r.args);
        EXPECT_EQ(ran.code, kExitUsage);
        EXPECT_THAT(ran.err, HasSubstr(r.says));
    }
    // Nothing was sent for them.
    EXPECT_EQ(site[0]->confirmedRequests(bacnet::kReadProperty), 0);
}

// With two BBMDs there are four links, counting each BBMD to itself, and each must be delivered
// exactly once.
TEST_F(Ipv6Audit, ProbeOfAHealthyMeshMeasuresEveryPathAndDeletesItsRegistrations)
{
    start({{0, 1}, {0, 1}});
    const Ran ran = audit({"--json", "--probe", "--probe-wait", "0.5"});
    ASSERT_EQ(ran.code, kExitOk) << ran.err << ran.out;
    const auto j = nlohmann::json::parse(ran.out);
    const auto &p = j["probe"];
    EXPECT_EQ(p["registered"], 2);
    // Two sockets registered at each of two BBMDs gives four deletions.
    EXPECT_EQ(p["deleted"], 4); // both sockets at both BBMDs
    EXPECT_TRUE(p["not_deleted"].empty());
    ASSERT_EQ(p["links"].size(), 4U);
    for (const auto &l : p["links"]) {
        EXPECT_EQ(l["state"], "delivered") << l;
        EXPECT_EQ(l["copies"], 1);
        EXPECT_EQ(l["from"]["family"], "ipv6");
    }
    for (const auto &b : site) {
        // One registration per socket, a single broadcast from each BBMD, and a deletion per
        // registration.
        EXPECT_EQ(b->received(u::Function::RegisterForeignDevice), 2);
        EXPECT_EQ(b->received(u::Function::DistributeBroadcastToNetwork), 1);
        EXPECT_EQ(b->received(u::Function::DeleteForeignDeviceTableEntry), 2);
    }
    expectNoRegistrationLeft();
}

// The tables agree, but A takes its probe and forwards it nowhere.
TEST_F(Ipv6Audit, ProbeFindsABbmdThatForwardsNothing)
{
    // The tables agree, so only the probe can reveal that site[0] forwards nothing.
    start({{0, 1}, {0, 1}});
    Ipv6Behaviour deaf;
    deaf.forwardsNothing = true;
    site[0]->setBehaviour(deaf);
    const Ran ran = audit({"--json", "--probe", "--probe-wait", "0.5"});
    EXPECT_EQ(ran.code, kExitAuditErrors) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    // Link states keyed by (from port, to port).
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> states;
    for (const auto &l : j["probe"]["links"])
        states[{l["from"]["port"], l["to"]["port"]}] = l["state"];
    const auto a = site[0]->port();
    const auto b = site[1]->port();
    // Nothing from a reaches b, while b's own broadcast still reaches b.
    EXPECT_EQ((states[{a, b}]), "missing");
    EXPECT_EQ((states[{b, b}]), "delivered");
    EXPECT_THAT(kinds(j), ::testing::Contains("not-delivered"));
    expectNoRegistrationLeft();
}

// A plain device among the BBMDs refuses the registration (NAK 0x0090) and the
// probe (0x00C0): a warning, and the others are still measured.
TEST_F(Ipv6Audit, ARegistrationRefusedAtOneLeavesTheRestMeasured)
{
    // Three BBMDs that all list one another; site[2] then behaves as a plain device.
    start({{0, 1, 2}, {0, 1, 2}, {0, 1, 2}});
    Ipv6Behaviour plain;
    plain.plainDevice = true;
    site[2]->setBehaviour(plain);
    const Ran ran = audit({"--json", "--probe", "--probe-wait", "0.5"});
    EXPECT_EQ(ran.code, kExitAuditWarnings) << ran.err << ran.out;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_THAT(kinds(j), ::testing::Contains("refuses-foreign-devices"));
    // Only site[2]'s entry is checked; the others registered normally.
    for (const auto &b : j["probe"]["bbmds"]) {
        if (b["port"] != site[2]->port())
            continue;
        EXPECT_EQ(b["registration"], "refused");
        EXPECT_EQ(b["result"]["code"], u::kRegisterForeignDeviceNak);
    }
    std::size_t delivered = 0;
    for (const auto &l : j["probe"]["links"])
        delivered += l["state"] == "delivered";
    // Four links remain among site[0] and site[1]: 0 to 0, 0 to 1, 1 to 0 and 1 to 1.
    EXPECT_EQ(delivered, 4U); // 0 and 1, each way and their own
    expectNoRegistrationLeft();
}

// SIGTERM in the wait: the registrations of both sockets are deleted all the same.
TEST_F(Ipv6Audit, ProbeInterruptedStillDeletes)
{
    // The thread interrupts once site[1] has received its broadcast, or after 10 s, well inside
    // the 30 s probe wait, so the interrupt is what ends the wait.
    start({{0, 1}, {0, 1}});
    std::thread interrupter([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (site[1]->received(u::Function::DistributeBroadcastToNetwork) == 0
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ctl::interrupt();
    });
    const Ran ran = audit({"--probe", "--probe-wait", "30"});
    // Joined before the checks so that the interrupt has been raised and the thread is gone.
    interrupter.join();
    EXPECT_EQ(ran.code, kExitInterrupted);
    EXPECT_THAT(ran.err, HasSubstr("interrupted during the probe: 4 of 4 registrations deleted"));
    expectNoRegistrationLeft();
}

// The copies come to the listening engine's IPv6 socket: that is the one sized
// for them (its IPv4 one already has room), and the one the note's figures are of.
TEST_F(Ipv6Audit, ProbeSizesTheIpv6SocketForTheCopies)
{
    // Builds the probe directly from a site in which each BBMD's table lists both, without an
    // audit run.
    start({{0, 1}, {0, 1}});
    audit::Site read;
    for (const auto &b : site)
        read.add(u::Address {kLoopback, b->port()},
                 audit::Table {u::Address {kLoopback, site[0]->port()},
                               u::Address {kLoopback, site[1]->port()}});
    audit::Probe probe(read, probeNonce());
    Engine engine;
    engine.openIpv6();
    // The buffer is forced small so that the probe has to enlarge it; SO_RCVBUFFORCE on Linux
    // needs CAP_NET_ADMIN, and the test asserts that it succeeded.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(engine.ipv6Socket(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small),
              0);
    // Linux reports twice the size that was set, so the checks below halve the reported value.
    const auto sixBuffer = [&] {
        int granted = 0;
        socklen_t length = sizeof granted;
        ::getsockopt(engine.ipv6Socket(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
        return static_cast<std::size_t>(granted);
    };
    // The start must lie below what the probe will ask, 8 × 2304 = 18432 octets.
    ASSERT_LT(sixBuffer() / 2, 8 * 2304U);

    std::ostringstream out;
    std::ostringstream err;
    Context ctx {{out, err}, {}, "audit"};
    ProbeSettings settings;
    settings.wait = std::chrono::milliseconds(200);
    const ProbeRun run = runProbe(ctx, engine, probe, settings);
    EXPECT_EQ(run.registrations, 4U) << err.str();
    // Four links, two copies each, 2304 octets a copy: 4 × 2 × 2304 = 18432.
    EXPECT_EQ(run.bufferAsked, 8 * 2304U); // two copies expected for each of the four links
    EXPECT_GE(sixBuffer() / 2, run.bufferAsked);
    EXPECT_EQ(run.bufferGranted, sixBuffer() / 2);
    // The engine reports the full doubled value for an IPv6 peer, the same socket the probe
    // resized.
    EXPECT_EQ(engine.receiveBuffer(Peer::v6(kLoopback, site[0]->port())),
              static_cast<int>(sixBuffer()));
    expectNoRegistrationLeft();
}

// Both a plain and a probing JSON run go to one file, each line prefixed with the command, and the
// whole file is checked against the schema.
TEST_F(Ipv6Audit, EveryJsonDocumentFollowsTheSchema)
{
    // Index 2 in the first table is past the end, so that entry is the unread kElsewhere address.
    start({{0, 1, 2}, {1}});
    const auto lines = dir / "documents.txt";
    {
        std::ofstream out(lines);
        for (const std::vector<std::string> &more :
             {std::vector<std::string> {"--json"},
              std::vector<std::string> {"--json", "--probe", "--probe-wait", "0.2"}}) {
            const Ran ran = audit(more);
            // Exactly one newline means each run printed a single JSON document on one line.
            EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << ran.out << ran.err;
            out << "audit\t" << ran.out;
        }
    }
    EXPECT_TRUE(ctltest::followsTheSchema(lines));
}

} // namespace
} // namespace ctl
