// Bounded benchmark of bbmdctl audit, loopback only: a site of stand-in BBMDs in
// this process, each on its own loopback address, audited in-process. Prints:
//   1. N BBMDs that all answer at once (goal: under 2 s for 1,000);
//   2. N BBMDs of which some are silent (goal: about one timeout plus its retries);
//   3. discovery from one BBMD along a ring of N (one round trip per hop);
//   4. --probe of the ring, every BBMD at once (goal: under 5 s beyond the wait; 6
//      datagrams per BBMD besides the audit's Read-BDT, plus renewals: a
//      registration and a delete of each socket, one Read-FDT, one probe; no
//      registration left behind);
//   5. --probe of N BBMDs in full meshes of 50, the stand-ins forwarding as real
//      BBMDs do (each sends every copy twice): copies expected and received, the
//      listening socket's drops (goal: 0), wall time and peak memory.
// Usage: audit_bench [--bbmds N] [--silent N] [--timeout S] [--probe-wait S]
//                    [--group N] [--groups-only 1]

#include "ctl/commands.h"
#include "testsupport/standin_bbmd.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bvll::Ipv4 addressOf(std::size_t i)
{
    const auto n = static_cast<std::uint32_t>(i + 1);
    return {127, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

// A ring: each BBMD lists itself and its two neighbours, so that every link goes
// both ways; the tables differ, as they must where a table holds at most 151 entries.
struct Ring
{
    testsupport::Site site;
    std::uint16_t port = 47808;

    Ring(std::size_t count, std::size_t silent)
    {
        try {
            site.add(addressOf(0), port);
        } catch (const std::runtime_error &) {
            // 47808 taken (by a wildcard bind): one free port for the whole ring.
            port = site.add(addressOf(0), 0).endpoint().port;
        }
        for (std::size_t i = 1; i < count; ++i)
            site.add(addressOf(i), port);
        // The silent ones spread over the ring.
        const std::size_t stride = silent > 0 ? count / silent : 1;
        for (std::size_t i = 0; i < count; ++i) {
            const bvll::BipAddress self {addressOf(i), port};
            const bvll::BipAddress previous {addressOf((i + count - 1) % count), port};
            const bvll::BipAddress next {addressOf((i + 1) % count), port};
            site[i].setBdt({{self, bvll::kAllOnesMask},
                            {previous, bvll::kAllOnesMask},
                            {next, bvll::kAllOnesMask}});
            if (silent > 0 && i % stride == 0 && i / stride < silent)
                site[i].setBehaviour(
                        testsupport::behaving([](testsupport::Behaviour &b) { b.silent = true; }));
        }
    }
};

// Full meshes of group BBMDs each (the last may be smaller), as a large site's
// subnets are joined: every table lists its group.
void meshInGroups(testsupport::Site &site, std::uint16_t port, std::size_t count, std::size_t group)
{
    for (std::size_t first = 0; first < count; first += group) {
        std::vector<bvll::BdtEntry> table;
        for (std::size_t i = first; i < std::min(count, first + group); ++i)
            table.push_back({{addressOf(i), port}, bvll::kAllOnesMask});
        for (std::size_t i = first; i < std::min(count, first + group); ++i)
            site[i].setBdt(table);
    }
}

struct Ran
{
    double seconds = 0;
    int code = 0;
    nlohmann::json summary;
    nlohmann::json probe;
    std::size_t silent = 0;
    std::size_t links = 0;
    double peakMb = 0; // of this process while the audit ran, the stand-ins included
    double startMb = 0;
    std::string err;
};

// The resident set (VmRSS) or its peak (VmHWM) in MB, from /proc/self/status.
double memoryMb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    return 0;
}

Ran audit(std::vector<std::string> args)
{
    args.insert(args.begin(), {"audit", "--json"});
    // The report of a large site runs to hundreds of MB: it goes to a file and is
    // read back one BBMD and one link at a time, so that the benchmark's own copy
    // of it does not stand in for the audit's memory.
    char path[] = "/tmp/audit_bench.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    Ran ran;
    {
        std::ofstream out(path, std::ios::binary);
        std::ostringstream err;
        // The peak from here on (writing 5 to clear_refs resets VmHWM).
        std::ofstream("/proc/self/clear_refs") << "5";
        ran.startMb = memoryMb("VmRSS:");
        const auto t0 = Clock::now();
        ran.code = ctl::run(args, {out, err});
        ran.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        ran.peakMb = memoryMb("VmHWM:");
        ran.err = err.str();
    }
    std::ifstream in(path, std::ios::binary);
    // Depth 2: a BBMD or a finding; depth 3: a link. Counted, then dropped.
    const auto j = nlohmann::json::parse(
            in, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
                if (event != nlohmann::json::parse_event_t::object_end || depth < 2)
                    return true;
                if (depth == 2 && parsed.contains("answer"))
                    ran.silent += parsed["answer"] == "silent";
                if (depth == 3 && parsed.contains("state"))
                    ++ran.links;
                return false;
            });
    std::remove(path);
    ran.summary = j["summary"];
    if (j.contains("probe"))
        ran.probe = j["probe"];
    return ran;
}

std::vector<std::string> hostsOf(Ring &ring, std::size_t count)
{
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i)
        hosts.push_back(ring.site[i].hostPort());
    return hosts;
}

void print(const char *what, const Ran &r, const char *goal)
{
    std::printf("%s\n  %.3f s wall; %d BBMDs in the report, %zu silent; %d errors, %d warnings, "
                "%d notes; exit %d (%s)\n",
                what, r.seconds, r.summary["bbmds"].get<int>(), r.silent,
                r.summary["errors"].get<int>(), r.summary["warnings"].get<int>(),
                r.summary["notes"].get<int>(), r.code, goal);
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t count = 1000;
    std::size_t silent = 100;
    std::string timeout = "1";
    std::string probeWait = "2";
    std::size_t group = 50;
    bool groupsOnly = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--bbmds")
            count = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--silent")
            silent = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--timeout")
            timeout = argv[i + 1];
        else if (a == "--probe-wait")
            probeWait = argv[i + 1];
        else if (a == "--group")
            group = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--groups-only")
            groupsOnly = std::strcmp(argv[i + 1], "0") != 0;
    }
    if (count < 3 || count > 60000 || silent >= count || group < 2 || group > 150) {
        std::fprintf(stderr,
                     "usage: audit_bench [--bbmds 3..60000] [--silent N<bbmds] [--timeout S] "
                     "[--probe-wait S]\n");
        return 64;
    }
    char text[160];
    if (!groupsOnly) {
        Ring ring(count, 0);
        std::snprintf(text, sizeof text, "audit: %zu BBMDs that all answer at once (port %u)",
                      count, unsigned {ring.port});
        print(text, audit(hostsOf(ring, count)), "goal: under 2 s");
    }
    if (!groupsOnly) {
        Ring ring(count, silent);
        auto args = hostsOf(ring, count);
        args.insert(args.end(), {"--timeout", timeout, "--retries", "1"});
        std::snprintf(text, sizeof text,
                      "audit: %zu BBMDs, %zu of them silent (timeout %s s, 1 retry)", count, silent,
                      timeout.c_str());
        const std::string goal = "goal: about " + timeout + " s x 2 attempts";
        print(text, audit(args), goal.c_str());
    }
    if (!groupsOnly) {
        Ring ring(count, 0);
        std::snprintf(text, sizeof text,
                      "audit --discover: from one BBMD along a ring of %zu (one round trip a hop)",
                      count);
        print(text, audit({ring.site[0].hostPort(), "--discover", "--max", std::to_string(count)}),
              "no goal: the ring's depth sets the time");
    }
    if (!groupsOnly) {
        Ring ring(count, 0);
        auto args = hostsOf(ring, count);
        args.insert(args.end(), {"--probe", "--probe-wait", probeWait});
        const Ran r = audit(args);
        std::snprintf(text, sizeof text, "audit --probe: %zu BBMDs probed at once (wait %s s)",
                      count, probeWait.c_str());
        print(text, r, "goal: under 5 s beyond the wait");
        long registers = 0, probes = 0, deletes = 0, reads = 0, fdtReads = 0;
        std::size_t left = 0;
        for (std::size_t i = 0; i < count; ++i) {
            registers += ring.site[i].received(bvll::Function::RegisterForeignDevice);
            probes += ring.site[i].received(bvll::Function::DistributeBroadcastToNetwork);
            deletes += ring.site[i].received(bvll::Function::DeleteForeignDeviceTableEntry);
            reads += ring.site[i].received(bvll::Function::ReadBroadcastDistributionTable);
            fdtReads += ring.site[i].received(bvll::Function::ReadForeignDeviceTable);
            left += ring.site[i].fdt().size();
        }
        const double wait = std::strtod(probeWait.c_str(), nullptr);
        std::printf("  %.3f s beyond the wait; received by the BBMDs: %ld Read-BDT (the audit's), "
                    "%ld Register, %ld Read-FDT, %ld Distribute-Broadcast, %ld Delete = %.2f a "
                    "BBMD besides Read-BDT (goal: 6 plus renewals, %d renewals); the probe "
                    "counted %d "
                    "datagrams sent besides Read-BDT; %d copies back, %d links; %zu "
                    "registrations left (goal: 0)\n",
                    r.seconds - wait, reads, registers, fdtReads, probes, deletes,
                    static_cast<double>(registers + fdtReads + probes + deletes)
                            / static_cast<double>(count),
                    r.probe.value("renewals", 0), r.probe.value("datagrams_sent", 0),
                    r.probe.value("copies", 0), static_cast<int>(r.links), left);
    }
    {
        Ring ring(count, 0);
        meshInGroups(ring.site, ring.port, count, group);
        for (std::size_t i = 0; i < count; ++i)
            ring.site[i].setBehaviour({}); // the real BBMDs' forwarding
        auto args = hostsOf(ring, count);
        args.insert(args.end(), {"--probe", "--probe-wait", probeWait});
        const Ran r = audit(args);
        std::snprintf(text, sizeof text,
                      "audit --probe: %zu BBMDs in meshes of %zu, forwarding as real ones do "
                      "(wait %s s)",
                      count, group, probeWait.c_str());
        print(text, r, "goal: the wait plus a few seconds");
        // Each probe comes back from every BBMD of its mesh, its own included, twice.
        std::uint64_t expected = 0;
        for (std::size_t first = 0; first < count; first += group) {
            const std::uint64_t n = std::min(count, first + group) - first;
            expected += n * n * 2;
        }
        std::size_t left = 0;
        for (std::size_t i = 0; i < count; ++i)
            left += ring.site[i].fdt().size();
        std::printf("  %zu BBMDs; copies expected %llu, received %llu, dropped at the listening "
                    "socket %llu (goal: 0); %.3f s wall, %.3f s beyond the wait (goal: a few); "
                    "peak memory %.0f MB while the audit ran, the stand-ins' included (%.0f MB "
                    "before it); %zu links in the report; %zu registrations left (goal: 0)\n",
                    count, static_cast<unsigned long long>(expected),
                    static_cast<unsigned long long>(r.probe.value("copies", std::uint64_t {0})),
                    static_cast<unsigned long long>(r.probe.value("drops", std::uint64_t {0})),
                    r.seconds, r.seconds - std::strtod(probeWait.c_str(), nullptr), r.peakMb,
                    r.startMb, r.links, left);
        // Where the system granted less receive buffer than the probe asked for.
        std::istringstream notes(r.err);
        for (std::string line; std::getline(notes, line);)
            if (line.find("receive buffer") != std::string::npos)
                std::printf("  %s\n", line.c_str());
    }
    return 0;
}
