// Bounded benchmark of bbmdctl, loopback only. Prints its figures side by side:
//   1. a command against a BBMD that answers in 1 ms, against its timeout; a
//      write-bdt through the Network Port of one; info of 1000 at once;
//   2. decode of a capture of N BVLL datagrams against tshark -r FILE -O bvlc;
//   3. monitor against a flood from the fastest loopback sender, its CPU time per
//      datagram against that of tshark -i lo -O bvlc on the same flood.
// Decode and monitor each run over BACnet/IPv6 too ([::1], a mix of Annex U),
// beside the IPv4 figure.
// Usage: bbmdctl_bench [--decode-packets N] [--flood N] [--skip-tshark] [--datagrams-only]

#include "ctl/capture.h"
#include "ctl/engine.h"
#include "ctl/network_port.h"
#include "ctl/printer.h"
#include "net/socket_address.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/standin_bbmd.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::freePort;

// A forked child's process id and, when start was asked for one, the read end of a pipe carrying
// its standard error; -1 marks either as absent.
struct Child
{
    pid_t pid = -1;
    int errFd = -1; // its standard error, when asked for
};

// Starts argv with standard output to outPath; standard error to a pipe when wanted.
Child start(const std::vector<std::string> &argv, const std::string &outPath, bool pipeErr)
{
    // The descriptors stay at -1 when no pipe is wanted; if the pipe cannot be made, the whole
    // benchmark exits with status 1.
    int fds[2] = {-1, -1};
    if (pipeErr && ::pipe(fds) != 0)
        std::exit(1);
    // Flushing before fork keeps text buffered for stdout from being copied into the child. If it
    // were copied, the child's freopen would flush it a second time into the original standard
    // output.
    std::fflush(stdout);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        // Standard output goes to outPath, which is truncated first. If it cannot be opened, the
        // child ends with status 127 before exec, so the parent sees a failure status rather than
        // output in the wrong place.
        std::FILE *out = std::freopen(outPath.c_str(), "w", stdout);
        if (out == nullptr)
            ::_exit(127);
        // After dup2, both pipe ends are closed so that the child's standard error is the only
        // write end it holds. The parent's read then reaches end-of-file only when the child and
        // whatever inherited that descriptor are gone.
        if (pipeErr) {
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        // execvp wants a null-terminated array of char pointers. The strings in argv live until
        // exec replaces the process, so pointing into them is enough.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent must drop its copy of the write end; otherwise its reads would never see
    // end-of-file.
    if (pipeErr) {
        ::close(fds[1]);
        c.errFd = fds[0];
    }
    return c;
}

// What finish reports about a reaped child: the raw wait status, elapsed and CPU seconds, and the
// standard error it collected.
struct Finished
{
    int status = 0;
    double wall = 0; // s, from start() to the end
    double cpu = 0; // s, user + system, the child and what it waited for
    std::string err;
};

// Converts a timeval to seconds, e.g. {2, 500000} gives 2.5.
double seconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Waits at most limit, then ends the child (SIGINT, then SIGKILL).
Finished finish(Child c, Clock::time_point started, std::chrono::seconds limit)
{
    Finished f;
    const auto deadline = started + limit;
    int status = 0;
    rusage usage {};
    bool signalled = false;
    // Each pass drains standard error before checking for exit. A child that writes more than the
    // pipe holds would otherwise block and never end. The 20 ms poll, or the 5 ms sleep when there
    // is no pipe, paces the loop.
    for (;;) {
        if (c.errFd >= 0) {
            pollfd p {c.errFd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(c.errFd, buffer, sizeof buffer);
                // A positive count is appended. Zero (end-of-file) or an error closes the
                // descriptor and sets errFd to -1, so later passes take the sleeping branch.
                if (n > 0)
                    f.err.append(buffer, static_cast<std::size_t>(n));
                else
                    ::close(std::exchange(c.errFd, -1));
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // With WNOHANG, wait4 returns 0 while the child runs. The status and usage are only
        // meaningful once it returns the pid.
        const pid_t r = ::wait4(c.pid, &status, WNOHANG, &usage);
        if (r == c.pid)
            break;
        // Once the deadline has passed, the first pass sends SIGINT and every later pass, roughly
        // 5 to 20 ms apart, sends SIGKILL. The child gets that short window to end on its own.
        if (Clock::now() > deadline) {
            ::kill(c.pid, signalled ? SIGKILL : SIGINT);
            signalled = true;
        }
    }
    // The child may exit with output still in the pipe, so what remains is read until read returns
    // 0 or fails.
    if (c.errFd >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(c.errFd, buffer, sizeof buffer)) > 0)
            f.err.append(buffer, static_cast<std::size_t>(n));
        ::close(c.errFd);
    }
    f.status = status;
    // Wall time runs from the caller's started point, so it includes fork and exec.
    f.wall = std::chrono::duration<double>(Clock::now() - started).count();
    // CPU time sums user and system time from the rusage that wait4 filled when it reaped the
    // child.
    f.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return f;
}

// Starts a command and waits for it in one step; the clock starts before fork.
Finished runToEnd(const std::vector<std::string> &argv, const std::string &outPath,
                  std::chrono::seconds limit, bool pipeErr = true)
{
    const auto started = Clock::now();
    return finish(start(argv, outPath, pipeErr), started, limit);
}

bool haveTshark()
{
    // The shell returns 0 only when tshark could be run and reported its version successfully.
    return std::system("tshark --version > /dev/null 2>&1") == 0;
}

// The IPv6 loopback address ::1, one octet per entry.
constexpr bvll::ipv6::Ipv6 kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// 127.0.0.1:port, or [::1]:port
net::SocketAddress loopback(std::uint16_t port, bool six)
{
    // The length is set to the size of the family's own sockaddr, so bind and connect read only
    // the part that was filled in.
    net::SocketAddress a;
    if (six) {
        const sockaddr_in6 a6 = net::socketAddress6(kLoopback6, port);
        std::memcpy(&a.storage, &a6, sizeof a6);
        a.length = sizeof a6;
    } else {
        sockaddr_in a4 {};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4.sin_port = htons(port);
        std::memcpy(&a.storage, &a4, sizeof a4);
        a.length = sizeof a4;
    }
    return a;
}

// Returns true when binding the loopback port fails, i.e. when another process already holds it.
// This is how monitor waits for its child to be listening.
bool bound(std::uint16_t port, bool six = false)
{
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const net::SocketAddress a = loopback(port, six);
    // The probe socket is closed at once, so a successful bind leaves the port free again for the
    // child.
    const bool inUse = ::bind(fd, a.get(), a.length) != 0;
    ::close(fd);
    return inUse;
}

// The mix of a busy site: table reads and their answers, forwarded and original NPDUs.
std::vector<std::vector<std::uint8_t>> traffic()
{
    // Six datagrams that decode, flood and printerFigures cycle through by index modulo six.
    return {
            {0x81, 0x03, 0x00, 0x18, 192, 0,  2,    10,   0xBA, 0xC0, 255, 255,
             255,  255,  192,  0,    2,   20, 0xBA, 0xC0, 255,  255,  255, 0},
            {0x81, 0x04, 0x00, 0x12, 192, 0, 2, 30, 0xBA, 0xC0, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF,
             0x10, 0x08},
            {0x81, 0x0A, 0x00, 0x0C, 0x01, 0x04, 0x02, 0x75, 0x01, 0x0C, 0x0C, 0x00},
            {0x81, 0x0B, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08},
            {0x81, 0x02, 0x00, 0x04},
            {0x81, 0x00, 0x00, 0x06, 0x00, 0x00},
    };
}

// The same site over BACnet/IPv6: a forwarded and an original Who-Is, an I-Am to
// this station's VMAC, a registration and its Result, a VMAC asked for.
std::vector<std::vector<std::uint8_t>> traffic6()
{
    namespace u = bvll::ipv6;
    // NPDU payloads shared by the BVLL messages built below.
    const std::vector<std::uint8_t> whoIs = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    const std::vector<std::uint8_t> iAm = {0x01, 0x04, 0x02, 0x75, 0x01, 0x0C, 0x0C, 0x00};
    const u::Vmac bbmd = {0x00, 0x03, 0xE9};
    const u::Vmac tool = {0x0A, 0x1B, 0x2C};
    const u::Address originator = {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1E},
                                   0xBAC0};
    // Each builder writes into a buffer of kPacketBufferSize octets and returns the length it
    // used. The vector is cut to that length.
    const auto built = [](auto build) {
        std::vector<std::uint8_t> m(bvll::kPacketBufferSize);
        m.resize(build(std::span<std::uint8_t>(m)));
        return m;
    };
    return {
            built([&](auto o) { return u::buildForwardedNpdu(o, bbmd, originator, whoIs); }),
            built([&](auto o) { return u::buildOriginalUnicastNpdu(o, bbmd, tool, iAm); }),
            built([&](auto o) { return u::buildOriginalBroadcastNpdu(o, bbmd, whoIs); }),
            built([&](auto o) { return u::buildRegisterForeignDevice(o, tool, 60); }),
            built([&](auto o) { return u::buildResult(o, bbmd, u::kResultSuccess); }),
            built([&](auto o) { return u::buildVirtualAddressResolution(o, tool); }),
    };
}

void commandLatency(const std::string &bbmdctl)
{
    testsupport::Site site;
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, {{{{192, 0, 2, 10}, 47808}}});
    b.setBehaviour(testsupport::behaving(
            [](testsupport::Behaviour &x) { x.delay = std::chrono::milliseconds(1); }));
    // Sorts a copy and takes the element at size/2. For an even count this is the upper middle:
    // with 40 values it is the 21st smallest.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> commands;
    std::vector<double> starts;
    std::vector<double> exchanges;
    ctl::Engine engine;
    for (int i = 0; i < 40; ++i) {
        // Standard error is not piped here (the last argument is false), so the child's messages
        // go straight to the benchmark's own standard error.
        commands.push_back(runToEnd({bbmdctl, "read-bdt", b.hostPort()}, "/dev/null",
                                    std::chrono::seconds(10), false)
                                   .wall);
        // A run of --version measures only the cost of starting the program; it is subtracted from
        // the command time below.
        starts.push_back(
                runToEnd({bbmdctl, "--version"}, "/dev/null", std::chrono::seconds(10), false)
                        .wall);
        // The same request sent in-process through the engine, with no program start, to show what
        // the exchange alone costs.
        ctl::Request r;
        r.to = {b.endpoint().address, b.endpoint().port};
        r.octets = {0x81, 0x02, 0x00, 0x04};
        const auto t0 = Clock::now();
        ctl::exchange(engine, r);
        exchanges.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double command = median(commands);
    const double start = median(starts);
    // The ratio divides by 3.0 seconds, the 3000 ms timeout printed here. For example, a 6.0 ms
    // command with 4.0 ms of start gives 0.002 / 3 ≈ 0.0007.
    std::printf("command: read-bdt against a BBMD answering in 1 ms (timeout 3000 ms), medians of "
                "40\n");
    std::printf("  the program: %.2f ms; of it starting the program (bbmdctl --version): %.2f ms\n",
                command * 1e3, start * 1e3);
    std::printf("  the request itself (engine, in-process): %.2f ms; "
                "(program - start)/timeout = %.4f\n",
                median(exchanges) * 1e3, (command - start) / 3.0);
}

// write-bdt to a BBMD of revision 28 (Write-BDT refused, WriteProperty of its
// Network Port), answering in 1 ms: backup, write and the read-backs.
void networkPortWrite(const std::string &bbmdctl, const std::filesystem::path &scratch)
{
    testsupport::Site site;
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, {{{{192, 0, 2, 10}, 47808}}});
    // The BBMD is given device objects; networkPortWrite's own comment says this is the case where
    // Write-BDT is refused and its Network Port is written instead.
    b.setDevice(testsupport::DeviceObjects {});
    b.setBehaviour(testsupport::behaving(
            [](testsupport::Behaviour &x) { x.delay = std::chrono::milliseconds(1); }));
    // Two tables of one and two entries. Each round writes two and then one, so every write
    // changes the table instead of repeating it.
    const auto one = scratch / "one.bdt";
    const auto two = scratch / "two.bdt";
    std::FILE *f = std::fopen(one.c_str(), "w");
    std::fputs("192.0.2.10:47808 255.255.255.255\n", f);
    std::fclose(f);
    f = std::fopen(two.c_str(), "w");
    std::fputs("192.0.2.10:47808 255.255.255.255\n192.0.2.11:47808 255.255.255.255\n", f);
    std::fclose(f);
    std::vector<double> auto_;
    std::vector<double> told;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        // Each round uses its own backup path, and the second write adds ".2", so no write finds
        // an earlier backup in its place.
        const auto backup = (scratch / ("backup-" + std::to_string(i) + ".bdt")).string();
        // Without --via, per the printed label, bbmdctl tries Write-BDT first and only then writes
        // the Network Port.
        const auto a =
                runToEnd({bbmdctl, "write-bdt", b.hostPort(), two.string(), "--backup", backup},
                         "/dev/null", std::chrono::seconds(10));
        auto_.push_back(a.wall);
        // Adding a bool counts each non-zero exit status as 1.
        failed += a.status != 0;
        const auto t = runToEnd({bbmdctl, "write-bdt", b.hostPort(), one.string(), "--via",
                                 "network-port", "--backup", backup + ".2"},
                                "/dev/null", std::chrono::seconds(10));
        told.push_back(t.wall);
        failed += t.status != 0;
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("write-bdt through the Network Port of a BBMD answering in 1 ms, medians of 20"
                "%s\n",
                failed ? " (SOME FAILED)" : "");
    std::printf("  --via network-port: %.2f ms; Write-BDT first, then on its NAK: %.2f ms\n",
                median(told) * 1e3, median(auto_) * 1e3);
}

// info of a whole site at once on one socket, as the audit reads it.
void siteInfo(std::size_t count)
{
    testsupport::Site site;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint32_t>(i + 1);
        // BBMD i sits at 127.2.(n>>8).(n&0xFF) with n = i + 1. For example, i = 299 gives n = 300
        // and 127.2.1.44. Addresses stay distinct while count is below 65536.
        testsupport::Bbmd &b = site.add(
                {127, 2, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)}, 0,
                {{{{192, 0, 2, 1}, 47808}}});
        testsupport::DeviceObjects d;
        // Each device gets its own instance number, the same n that forms its address.
        d.instance = n;
        b.setDevice(d);
    }
    ctl::Engine engine;
    ctl::DeviceClient client(engine, std::chrono::milliseconds(3000), 1);
    std::size_t read = 0;
    std::size_t sent = 0;
    // The callback counts every send the engine reports, so the printed request count can exceed
    // the number of BBMDs.
    engine.onSent([&](ctl::Engine::Id, const ctl::Request &, int) { ++sent; });
    const auto t0 = Clock::now();
    // Every inquiry is queued before engine.run, so all of them are in flight together on the
    // engine's one socket. An inquiry counts as read only when its code is 0 and it carries a
    // port.
    for (std::size_t i = 0; i < count; ++i)
        ctl::inquire(client, {site[i].endpoint().address, site[i].endpoint().port}, {},
                     [&](ctl::Inquiry &&q) { read += q.code == 0 && q.port.has_value(); });
    engine.run();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("info of %zu BBMDs at once on one socket: %.3f s, %zu with their Network Port, "
                "%zu requests\n",
                count, took, read, sent);
}

// The engine as the audit will use it: a whole site read at once on one socket.
void siteRead(std::size_t count, std::size_t silent)
{
    testsupport::Site site;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint32_t>(i + 1);
        // Here the BBMDs use 127.1.x.y on port 47808, separate from siteInfo's 127.2 range. The
        // first `silent` of them never answer.
        testsupport::Bbmd &b = site.add(
                {127, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)},
                47808, {{{{192, 0, 2, 1}, 47808}}});
        if (i < silent)
            b.setBehaviour(
                    testsupport::behaving([](testsupport::Behaviour &x) { x.silent = true; }));
    }
    ctl::Engine engine;
    std::size_t answered = 0;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        ctl::Request r;
        r.to = {site[i].endpoint().address, site[i].endpoint().port};
        r.octets = {0x81, 0x02, 0x00, 0x04};
        // With a 1 s timeout and one retry, the silent BBMDs decide how long run takes; the
        // answering ones finish well before.
        r.timeout = std::chrono::milliseconds(1000);
        r.retries = 1;
        engine.submit(std::move(r), [&](ctl::Engine::Id, ctl::Outcome &&o) {
            // Only outcomes with status Answered are counted; timeouts and other statuses add
            // nothing.
            answered += o.status == ctl::Outcome::Status::Answered;
        });
    }
    engine.run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("engine: %zu BBMDs read at once (%zu silent; timeout 1 s, 1 retry): %zu answered "
                "in %.3f s\n",
                count, silent, answered, s);
}

// The printer alone on the same mix: the window's lines with and without the
// network and application layers, for each output form.
void printerFigures(std::size_t packets)
{
    const auto mix = traffic();
    const ctl::Peer from {{192, 0, 2, 10}, 47808};
    const auto time = std::chrono::system_clock::now();
    // Returns datagrams per second for one set of options. The buffer is cleared once it passes
    // 65536 octets (1 << 16), so memory stays bounded and the time is spent formatting rather than
    // growing the buffer.
    const auto rate = [&](ctl::ShowOptions options) {
        ctl::Printer printer(std::move(options));
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            printer.show(time, from, mix[i % mix.size()]);
            if (printer.buffer().size() > (1 << 16))
                printer.buffer().clear();
        }
        return static_cast<double>(packets)
                / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Form 0 is plain text, 1 is --summary and 2 is --json. Each is timed without and then with
    // the layers, giving the printed ratio.
    for (const auto &[name, form] :
         {std::pair {"text", 0}, std::pair {"--summary", 1}, std::pair {"--json", 2}}) {
        ctl::ShowOptions options;
        options.summary = form == 1;
        options.json = form == 2;
        options.layers = false;
        const double bvllOnly = rate(options);
        options.layers = true;
        const double withLayers = rate(options);
        std::printf("  printer %-9s        BVLL only %9.0f datagrams/s, with NPDU and APDU %9.0f "
                    "datagrams/s (%.2f)\n",
                    name, bvllOnly, withLayers, withLayers / bvllOnly);
    }
}

// decode of a capture of BACnet/IPv6 (link type IPv6) as large, beside the IPv4 rate.
void decode6(const std::string &bbmdctl, std::size_t packets, const std::filesystem::path &scratch,
             double ipv4Rate)
{
    const auto path = scratch / "decode6.pcap";
    {
        // The writer is scoped so that it is finished and destroyed before bbmdctl reads the file.
        ctl::CaptureWriter writer(path.string(), ctl::CaptureWriter::Family::Ipv6);
        const auto mix = traffic6();
        const auto t0 = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            // Even indexes go from the BBMD to the tool, odd ones back, so the capture alternates
            // directions.
            const bool answer = i % 2 == 0;
            auto address = kLoopback6;
            // Addresses are copied from ::1 with the first four octets replaced. The BBMD's last
            // octet cycles through 1..50 and the tool's is 200.
            address[0] = 0x20;
            address[1] = 0x01;
            address[2] = 0x0D;
            address[3] = 0xB8;
            address[15] = static_cast<std::uint8_t>(1 + i % 50);
            const ctl::Peer bbmd = ctl::Peer::v6(address, 47808);
            address[15] = 200;
            const ctl::Peer tool = ctl::Peer::v6(address, 47808);
            // Timestamps are 10 µs apart: packet i is at t0 + 10·i µs, so a million packets span
            // 10 s of capture time.
            writer.write(t0 + std::chrono::microseconds(i * 10), answer ? bbmd : tool,
                         answer ? tool : bbmd, mix[i % mix.size()]);
        }
        writer.finish();
    }
    const Finished six = runToEnd({bbmdctl, "decode", path.string()},
                                  (scratch / "ours6.txt").string(), std::chrono::seconds(300));
    // The rate uses wall time; ipv4Rate comes from decode's text run, so the printed ratio
    // compares like with like.
    const double rate = static_cast<double>(packets) / six.wall;
    std::printf("  bbmdctl decode, IPv6:  %7.2f s wall, %7.2f s CPU, %.0f datagrams/s (%.1f MB "
                "capture); IPv6/IPv4 rate = %.2f (goal: at least 1)\n",
                six.wall, six.cpu, rate,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, rate / ipv4Rate);
}

void decode(const std::string &bbmdctl, std::size_t packets, bool tshark,
            const std::filesystem::path &scratch)
{
    // The IPv4 capture uses the writer's default family. It has the same layout as decode6: 50
    // BBMD addresses, one tool and 10 µs spacing.
    const auto path = scratch / "decode.pcap";
    {
        ctl::CaptureWriter writer(path.string());
        const auto mix = traffic();
        const auto t0 = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < packets; ++i) {
            const bool answer = i % 2 == 0;
            const ctl::Peer bbmd {{192, 0, 2, static_cast<std::uint8_t>(1 + i % 50)}, 47808};
            const ctl::Peer tool {{192, 0, 2, 200}, 47808};
            writer.write(t0 + std::chrono::microseconds(i * 10), answer ? bbmd : tool,
                         answer ? tool : bbmd, mix[i % mix.size()]);
        }
        writer.finish();
    }
    std::printf("decode: %zu BVLL datagrams, %.1f MB capture\n", packets,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    // The decoded text goes to a scratch file, so its writing costs are part of the measurement.
    const Finished ours = runToEnd({bbmdctl, "decode", path.string()},
                                   (scratch / "ours.txt").string(), std::chrono::seconds(300));
    std::printf("  bbmdctl decode:        %7.2f s wall, %7.2f s CPU, %.0f datagrams/s\n", ours.wall,
                ours.cpu, static_cast<double>(packets) / ours.wall);
    const Finished json = runToEnd({bbmdctl, "decode", "--json", path.string()},
                                   (scratch / "ours.json").string(), std::chrono::seconds(300));
    std::printf("  bbmdctl decode --json: %7.2f s wall, %7.2f s CPU, %.0f datagrams/s (goal: at "
                "least 1000000); CPU --json/text = %.2f\n",
                json.wall, json.cpu, static_cast<double>(packets) / json.wall, json.cpu / ours.cpu);
    // Passes the IPv4 text rate (packets per wall second) so decode6 can print its ratio against
    // it.
    decode6(bbmdctl, packets, scratch, static_cast<double>(packets) / ours.wall);
    // The printer-only figures are capped at 300000 datagrams whatever the capture size.
    printerFigures(std::min<std::size_t>(packets, 300000));
    if (!tshark)
        return;
    // tshark gets 540 s, against 300 s for bbmdctl, before finish interrupts it.
    const Finished theirs = runToEnd({"tshark", "-r", path.string(), "-O", "bvlc"},
                                     (scratch / "tshark.txt").string(), std::chrono::seconds(540));
    // Only a normal exit with status 0 counts as complete. A run ended by the time limit is still
    // reported, but its time is a lower bound.
    const bool complete = WIFEXITED(theirs.status) && WEXITSTATUS(theirs.status) == 0;
    std::printf("  tshark -r FILE -O bvlc:%7.2f s wall, %7.2f s CPU%s\n", theirs.wall, theirs.cpu,
                complete ? "" : " (stopped at the time limit: a lower bound)");
    std::printf("  ratio tshark/bbmdctl wall time = %.1f (goal: at least 20)\n",
                theirs.wall / ours.wall);
}

// How many datagrams flood managed to send, and over how many seconds.
struct Flood
{
    std::size_t sent = 0;
    double seconds = 0;
};

// As fast as one loopback socket can send, or paced at rate datagrams/s (0: not
// paced), bounded in count.
Flood flood(std::uint16_t port, std::size_t count, double rate = 0, bool six = false)
{
    // The socket is connected, so sendmmsg's headers need no destination address.
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const net::SocketAddress a = loopback(port, six);
    ::connect(fd, a.get(), a.length);
    const auto mix = six ? traffic6() : traffic();
    constexpr std::size_t kBatch = 64;
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> iov(kBatch);
    const auto t0 = Clock::now();
    Flood f;
    while (f.sent < count) {
        // Pacing spins until sent/rate seconds after t0. For example, at 150000/s the batch after
        // 64 sent waits until about 427 µs. Spinning keeps the schedule finer than a sleep would,
        // at the sender's CPU cost.
        if (rate > 0) {
            const auto due = t0
                    + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(f.sent) / rate));
            while (Clock::now() < due) { }
        }
        // The last batch holds what remains. For example, 300000 datagrams make 4687 full batches
        // of 64 (299968) and one of 32.
        const std::size_t n = std::min(kBatch, count - f.sent);
        for (std::size_t i = 0; i < n; ++i) {
            // The mix index runs on across batches, so the six datagrams rotate evenly through the
            // whole flood.
            const auto &d = mix[(f.sent + i) % mix.size()];
            iov[i] = {const_cast<std::uint8_t *>(d.data()), d.size()};
            // Each header is zeroed so that no name, control data or msg_len is left over from the
            // previous batch.
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg may send fewer than n. Only r is added, so the rest go out in the next batch. A
        // return of 0 or an error ends the flood early, with sent below count.
        const int r = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
        if (r <= 0)
            break;
        f.sent += static_cast<std::size_t>(r);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return f;
}

// Finds the first occurrence of word and reads the number just before it. The search for a space
// starts at at - 2, past the single space before word, and the number is parsed from just after
// that space. For example, "5 dropped" gives at = 2; no space is found before it, so parsing
// starts at 0 and returns 5. A missing word gives 0.
std::size_t numberBefore(const std::string &text, const std::string &word)
{
    const std::size_t at = text.find(word);
    if (at == std::string::npos)
        return 0;
    std::size_t begin = text.rfind(' ', at - 2);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return std::strtoul(text.c_str() + begin, nullptr, 10);
}

void monitor(const std::string &bbmdctl, std::size_t count, bool tshark,
             const std::filesystem::path &scratch)
{
    std::printf("monitor: a flood of %zu datagrams from one loopback socket (sendmmsg)\n", count);
    // The figures from one monitor run, parsed from its standard error and its usage.
    struct Run
    {
        std::size_t shown = 0;
        std::size_t dropped = 0;
        double cpu = 0;
        double per = 0; // s of CPU per datagram shown
    };
    const auto run = [&](const std::vector<std::string> &form, double rate, const char *name,
                         bool six = false) {
        // Each run takes a fresh port, so one run's late datagrams cannot reach the next monitor.
        const std::uint16_t port = freePort();
        const auto started = Clock::now();
        std::vector<std::string> argv = {bbmdctl,      "monitor",
                                         "--bind",     six ? "::1" : "127.0.0.1",
                                         "--port",     std::to_string(port),
                                         "--count",    std::to_string(count),
                                         "--duration", "60"};
        argv.insert(argv.end(), form.begin(), form.end());
        // Standard error is piped because that is where the shown and dropped counts are read
        // from.
        const Child c = start(argv, (scratch / "monitor.txt").string(), true);
        // The flood waits until the child holds the port, for at most 5 s, so early datagrams are
        // not sent to a port nobody listens on.
        while (!bound(port, six) && Clock::now() - started < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Flood f = flood(port, count, rate, six);
        // Once the sender is done, whatever monitor has not taken in is lost: end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(c.pid, SIGINT);
        // The 60 s limit counts from the child's start; the SIGINT sent just above normally ends
        // it well before.
        const Finished ours = finish(c, started, std::chrono::seconds(60));
        Run r;
        r.shown = numberBefore(ours.err, "datagrams shown");
        r.dropped = numberBefore(ours.err, "dropped");
        r.cpu = ours.cpu;
        // Dividing by at least 1 keeps the per-datagram figure finite when no count could be
        // parsed.
        r.per = ours.cpu / static_cast<double>(std::max<std::size_t>(r.shown, 1));
        std::printf("  %-34s sender %8.0f datagrams/s; %zu shown, %zu dropped by the system, "
                    "%.3f s CPU, %.2f us CPU per datagram\n",
                    name, static_cast<double>(f.sent) / f.seconds, r.shown, r.dropped, r.cpu,
                    r.per * 1e6);
        return r;
    };
    // The unpaced IPv4 text run is the figure compared with tshark at the end.
    const Run ours = run({}, 0, "bbmdctl monitor > file, unpaced:");
    const double oursPer = ours.per;
    const Run text = run({}, 150000, "bbmdctl monitor, 150 k/s:");
    const Run json = run({"--json"}, 150000, "bbmdctl monitor --json, 150 k/s:");
    // count - min(count, shown) cannot wrap below zero, even if more datagrams were shown than
    // sent. The 1e-12 floors keep the ratios finite when text showed nothing.
    std::printf("  at 150 k/s: --json/text CPU per datagram = %.2f (goal: at most 2); "
                "--json lost %zu of %zu (goal: none)\n",
                json.per / std::max(text.per, 1e-12), count - std::min(count, json.shown), count);
    // The same two text runs over [::1], compared per datagram with their IPv4 counterparts.
    const Run ours6 = run({}, 0, "IPv6 [::1] monitor > file, unpaced:", true);
    const Run text6 = run({}, 150000, "IPv6 [::1] monitor, 150 k/s:", true);
    std::printf("  IPv6/IPv4 CPU per datagram: unpaced %.2f, at 150 k/s %.2f\n",
                ours6.per / std::max(ours.per, 1e-12), text6.per / std::max(text.per, 1e-12));
    if (!tshark)
        return;

    const std::uint16_t port2 = freePort();
    // A socket to receive the flood, so that nothing is refused with ICMP.
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port2);
    ::bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const auto t0 = Clock::now();
    // tshark captures on lo, filtered to the destination port, and decodes that port as BVLC. -a
    // duration:60 stops it by itself if nothing else does.
    const Child t = start({"tshark", "-i", "lo", "-O", "bvlc", "-f",
                           "udp dst port " + std::to_string(port2), "-d",
                           "udp.port==" + std::to_string(port2) + ",bvlc", "-a", "duration:60"},
                          (scratch / "tshark-live.txt").string(), true);
    std::string err;
    // The flood waits until tshark reports that it is capturing, for up to 30 s. The text read
    // here is kept and put ahead of what finish collects later.
    while (err.find("Capturing on") == std::string::npos
           && Clock::now() - t0 < std::chrono::seconds(30)) {
        pollfd p {t.errFd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(t.errFd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            err.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A further 300 ms margin after the message before flooding; a 2 s wait afterwards lets tshark
    // drain before SIGINT.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Flood f2 = flood(port2, count);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::kill(t.pid, SIGINT);
    // The 120 s limit counts from tshark's start, t0, which includes the wait for capturing.
    Finished theirs = finish(t, t0, std::chrono::seconds(120));
    theirs.err = err + theirs.err;
    ::close(sink);
    std::size_t decoded = 0;
    // A datagram counts as decoded for each output line that starts with "Frame ", which is how
    // each packet's block begins in -O output.
    if (std::FILE *in = std::fopen((scratch / "tshark-live.txt").c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, in) != nullptr)
            decoded += std::strncmp(line, "Frame ", 6) == 0;
        std::fclose(in);
    }
    // The CPU figure comes from wait4 on tshark and, as the label says, includes dumpcap.
    const double theirsPer = theirs.cpu / static_cast<double>(std::max<std::size_t>(decoded, 1));
    std::printf("  tshark -i lo -O bvlc > file: %zu of %zu decoded, %.3f s CPU (tshark and "
                "dumpcap), %.2f us CPU per datagram\n",
                decoded, f2.sent, theirs.cpu, theirsPer * 1e6);
    std::printf("  ratio monitor/tshark CPU per datagram = %.3f (goal: at most 0.2)\n",
                oursPer / theirsPer);
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t decodePackets = 1000000;
    std::size_t floodCount = 300000;
    bool tshark = true;
    bool datagramsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A value option needs a following argument; without one, or for any unknown argument,
        // nothing changes. A non-numeric value parses as 0.
        if (a == "--decode-packets" && i + 1 < argc)
            decodePackets = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--flood" && i + 1 < argc)
            floodCount = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--skip-tshark")
            tshark = false;
        else if (a == "--datagrams-only")
            datagramsOnly = true;
    }
    // tshark figures need both the absence of --skip-tshark and a working tshark.
    tshark = tshark && haveTshark();
    // bbmdctl is taken from the directory of this benchmark's own executable, resolved through
    // /proc/self/exe.
    const std::string bbmdctl =
            (std::filesystem::canonical("/proc/self/exe").parent_path() / "bbmdctl").string();
    // The scratch directory is named after this process id, so concurrent runs do not share files.
    const auto scratch = std::filesystem::temp_directory_path()
            / ("bbmdctl-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);

    // --datagrams-only skips the latency and site figures and runs just decode and monitor.
    if (!datagramsOnly) {
        commandLatency(bbmdctl);
        networkPortWrite(bbmdctl, scratch);
        siteInfo(1000);
        siteRead(1000, 0);
        siteRead(1000, 100);
    }
    decode(bbmdctl, decodePackets, tshark, scratch);
    monitor(bbmdctl, floodCount, tshark, scratch);
    // The captures and outputs are removed at the end.
    std::filesystem::remove_all(scratch);
    return 0;
}
