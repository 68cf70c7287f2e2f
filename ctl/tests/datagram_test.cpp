// monitor and decode at their edges: named outputs, long and cut datagrams, the
// drop count, FIFOs and interrupts, bounds of the options and failed writes.

#include "ctl/capture.h"
#include "ctl/monitor.h"
#include "ctl/tests/ctl_fixture.h"
#include "net/socket_address.h"
#include "testsupport/standin_ipv6.h"
#include "testsupport/wait.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

namespace {

using ctltest::CtlTest;
using testing::HasSubstr;
namespace fs = std::filesystem;

// The one bound on every wait in this file (guarded, await, SharedOut::shows, the wait for a
// captured datagram). Past it, the test records a failure and ends the command instead of hanging.
constexpr auto kGuard = std::chrono::seconds(10);
// A capture file that is no longer than this holds no record yet. The interrupt case waits for a
// file longer than this before it interrupts.
constexpr std::uintmax_t kPcapHeaderSize = 24;

// The short datagram most tests send and expect back unchanged. Its shown form is asserted below:
// "Original Broadcast NPDU" followed by "NPDU: DNET runs past the data".
const std::vector<std::uint8_t> kBroadcast = {0x81, 0x0B, 0x00, 0x06, 0x01, 0x20};

// Builds a datagram of exactly size octets, filled with 0x5A, that carries its own size in octets
// 2 and 3. Decoders therefore see a BVLC length equal to size: unicastOf(300) decodes with
// bvlc_length 300. Every caller passes 300 or more.
std::vector<std::uint8_t> unicastOf(std::size_t size)
{
    std::vector<std::uint8_t> d(size, 0x5A);
    d[0] = 0x81;
    d[1] = 0x0A;
    bvll::writeU16(&d[2], static_cast<std::uint16_t>(size));
    return d;
}

// Reads every record of the capture at path with ctl::readCapture and returns them in file order.
// When payloads is not null, each record's payload is also appended to it as an owned vector, so
// it compares directly with the vectors that were sent.
std::vector<ctl::CaptureDatagram> datagramsIn(const fs::path &path,
                                              std::vector<std::vector<std::uint8_t>> *payloads)
{
    std::vector<ctl::CaptureDatagram> all;
    ctl::readCapture(
            path.string(), {},
            [&](const ctl::CaptureDatagram &d) {
                all.push_back(d);
                if (payloads != nullptr)
                    payloads->emplace_back(d.payload.begin(), d.payload.end());
                // Returning true asks readCapture for the next record, so the whole file is read.
                return true;
            },
            -1);
    return all;
}

// Parses each line of text as one JSON object, in order. Empty text gives an empty vector. A line
// that is not JSON makes nlohmann::json::parse throw, which fails the test.
std::vector<nlohmann::json> jsonLines(const std::string &text)
{
    std::vector<nlohmann::json> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// Standard output that the test reads while the command still writes it.
class SharedOut : public std::stringbuf
{
public:
    // Copies the buffer under the lock, so the test thread can read while the command's thread is
    // still writing.
    std::string text()
    {
        const std::lock_guard lock(m_);
        return str();
    }
    // Waits, up to kGuard, until the output holds `part`.
    bool shows(const std::string &part)
    {
        // Re-reads the whole text on each poll; gives false if part has not appeared once kGuard
        // has passed.
        return testsupport::waitFor([&] { return text().find(part) != std::string::npos; }, kGuard);
    }

protected:
    // Both of stringbuf's write paths are overridden, so every write takes m_ and no write races
    // with text().
    int overflow(int c) override
    {
        const std::lock_guard lock(m_);
        return std::stringbuf::overflow(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        const std::lock_guard lock(m_);
        return std::stringbuf::xsputn(s, n);
    }

private:
    std::recursive_mutex m_; // the base's xsputn calls overflow when the buffer is full
};

// Runs a command in-process while `meanwhile` runs here. Should it still run
// after kGuard, an interrupt ends it (and a writer opens `fifo`, for a wait in
// open()): a fault fails the test instead of hanging it. `shared`, when given,
// receives standard output as it is written.
ctltest::Ran guarded(const std::vector<std::string> &args,
                     const std::function<void()> &meanwhile = {}, const fs::path &fifo = {},
                     SharedOut *shared = nullptr)
{
    // Shared with the command's thread. Every local outlives that thread, because it is joined
    // before guarded returns.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    ctltest::Ran ran;
    // The command runs on its own thread so that meanwhile can bind, send or interrupt while the
    // command waits.
    std::thread t([&] {
        if (shared != nullptr) {
            std::ostream out(shared);
            std::ostringstream err;
            // With shared given, ctl::run is called directly with shared as standard output, so
            // meanwhile can watch the output as it grows.
            ran.code = ctl::run(args, {out, err, false, false});
            // Read only after run returns, so ran.out holds the whole output.
            ran.out = shared->text();
            ran.err = err.str();
        } else {
            // Otherwise ctltest::bbmdctl runs it, and its output is only seen once it returns.
            ran = ctltest::bbmdctl(args);
        }
        // done is set under m before the notify, so the waiting predicate cannot miss it.
        const std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    if (meanwhile)
        meanwhile();
    std::unique_lock lock(m);
    // The predicate form also covers a command that finished before the wait began, and spurious
    // wakeups.
    if (!cv.wait_for(lock, kGuard, [&] { return done; })) {
        ADD_FAILURE() << "still running after " << kGuard.count() << " s";
        // Ends the command. Opening the FIFO with O_NONBLOCK keeps this thread from waiting
        // itself, and the descriptor is closed at once.
        ctl::interrupt();
        if (!fifo.empty())
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // Unlocked before the join: a command thread that ends after the timeout still has to take m
    // to set done, and would otherwise wait forever on this thread.
    lock.unlock();
    t.join();
    return ran;
}

// ---- the program itself ------------------------------------------------------------------

struct Child
{
    // Both stay -1 when spawn fails to make its pipe.
    pid_t pid = -1;
    int errFd = -1;
};

// Standard input and output from in and out (-1: /dev/null), standard error to a pipe.
Child spawn(const std::vector<std::string> &args, int in = -1, int out = -1,
            rlim_t fileSizeLimit = RLIM_INFINITY)
{
    // argv[0] is "bbmdctl". The other entries point into args, which outlives execv because execv
    // runs in the child before spawn returns.
    std::vector<const char *> argv {"bbmdctl"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int err[2];
    // A failed pipe gives a Child with pid -1 and errFd -1.
    if (::pipe2(err, O_CLOEXEC) != 0)
        return {};
    // A single /dev/null descriptor serves standard input and standard output when in or out is
    // -1. O_CLOEXEC on it and on the pipe means that only the dup2 copies reach the program.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    // In the child, only dup2, setrlimit, signal, execv and _exit run between fork and exec.
    if (pid == 0) {
        ::dup2(in >= 0 ? in : null, STDIN_FILENO);
        ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The limit is set in the child only, so the test process can still write files of any
        // size. With 512, a 1000-octet datagram cannot fit in the capture.
        if (fileSizeLimit != RLIM_INFINITY) {
            // The soft and hard limits are set to the same value.
            const rlimit limit {fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN); // a write past it fails with EFBIG instead
        }
        ::execv(BBMDCTL_PROGRAM, const_cast<char *const *>(argv.data()));
        ::_exit(127);
    }
    ::close(err[1]);
    ::close(null);
    // The parent closes its copies, so the read end reaches end of file once the program's
    // standard error is closed.
    return {pid, err[0]};
}

// code stays -1 when the program had to be killed after kGuard.
struct Exit
{
    int code = -1;
    std::string err;
};

// Its exit code and standard error; after kGuard it is killed and the test fails.
Exit await(const Child &c)
{
    Exit e;
    // A single deadline covers both reading standard error and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    char buffer[4096];
    // Standard error is drained before waiting for the exit: a program that writes more than the
    // pipe holds would block and never exit. Reading stops at end of file, on a read error, or at
    // the deadline.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        pollfd p {c.errFd, POLLIN, 0};
        // The poll timeout is the time left, in milliseconds. A timeout (0) or an error (-1) ends
        // the reading.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::read(c.errFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        e.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(c.errFd);
    int status = 0;
    // WNOHANG is polled every 10 ms, so a program that outlives the deadline can still be killed.
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The program is killed and then reaped, so no zombie is left. e.code stays -1.
            ADD_FAILURE() << "bbmdctl still running after " << kGuard.count() << " s";
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A program ended by a signal reports 128 plus the signal number, the way shells report it:
    // SIGKILL (9) gives 137.
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return e;
}

// True once the process catches the signal: its handlers are in place.
bool waitUntilCaught(pid_t pid, int signal)
{
    // SigCgt in /proc/<pid>/status is a hexadecimal mask in which signal n is bit n-1. SIGINT (2)
    // is therefore the mask 0x2. Up to 1000 reads at 10 ms apart, about ten seconds. A signal sent
    // before the handler is installed would take the default action and not test the program's
    // handling.
    const std::uint64_t bit = std::uint64_t {1} << (signal - 1);
    for (int i = 0; i < 1000; ++i) {
        // The status file is reopened on each pass, so each pass reads the process's current mask.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- named outputs -----------------------------------------------------------------------

enum class Before { Nothing, LinkToFile, DanglingLink };
// How monitor is told to end: --count, --duration, or ctl::interrupt() with neither of those
// given.
enum class End { Count, Duration, Interrupt };

// name becomes the test's name. before and end pick the setup and the way monitor stops.
struct OutputCase
{
    const char *name;
    Before before;
    End end;
};

// CtlTest supplies dir, a directory of the test's own that the entry counts below rely on.
class CaptureOutput : public CtlTest, public testing::WithParamInterface<OutputCase>
{ };

// The capture appears whole at the path however monitor ends; a link there is
// replaced, never followed, and nothing temporary is left beside it.
TEST_P(CaptureOutput, AppearsWholeInPlaceOfWhateverWasThere)
{
    const OutputCase &c = GetParam();
    const auto pcap = dir / "site.pcap";
    const auto target = dir / "precious.txt";
    // LinkToFile creates the target before linking to it. DanglingLink links to a target that
    // never exists.
    if (c.before == Before::LinkToFile)
        ctltest::writeText(target, "precious\n");
    if (c.before != Before::Nothing)
        fs::create_symlink(target, pcap);

    const std::uint16_t port = ctltest::freePort();
    std::vector<std::string> args = {
            "monitor", "--bind",     "127.0.0.1", "--port", std::to_string(port),
            "--pcap",  pcap.string()};
    // Count ends after the one datagram, and Duration after half a second. Interrupt sets neither,
    // so only ctl::interrupt() can end it.
    if (c.end == End::Count)
        args.insert(args.end(), {"--count", "1"});
    if (c.end == End::Duration)
        args.insert(args.end(), {"--duration", "0.5"});
    const auto ran = guarded(args, [&] {
        // A datagram sent before monitor has bound its port would be lost, and the run would never
        // end by count.
        ASSERT_TRUE(ctltest::waitUntilBound(port));
        ctltest::sendTo(port, kBroadcast);
        if (c.end == End::Interrupt) {
            // Told to end once the datagram is in the file beside the capture's path:
            // monitor shows a whole batch before it looks at the interrupt again.
            const auto captured = [&] {
                std::error_code e;
                // Every entry of dir is examined, because the datagram lands in a file beside the
                // capture's path before it appears at the path. An entry whose size cannot be read
                // is skipped.
                for (const auto &f : fs::directory_iterator(dir, e)) {
                    const std::uintmax_t size = f.file_size(e);
                    if (!e && size > kPcapHeaderSize)
                        return true;
                }
                return false;
            };
            EXPECT_TRUE(testsupport::waitFor(captured, kGuard));
            ctl::interrupt();
        }
    });
    // A nonzero code prints standard error, so the reason shows in the failure.
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("1 datagram shown"));

    // symlink_status does not follow links, so this checks that the path itself is now a regular
    // file and no longer a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pcap)));
    std::vector<std::vector<std::uint8_t>> payloads;
    // Only the payloads are compared: exactly the one broadcast, however the run ended.
    datagramsIn(pcap, &payloads);
    EXPECT_EQ(payloads, (std::vector<std::vector<std::uint8_t>> {kBroadcast}));
    if (c.before == Before::LinkToFile) {
        // The link's old target is unchanged, so the capture replaced the link and was not written
        // through it.
        EXPECT_EQ(ctltest::readText(target), "precious\n");
    }
    if (c.before == Before::DanglingLink) {
        // The dangling link's target still does not exist, so nothing was created through the
        // link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir))
        ++entries;
    // The capture plus the untouched target, or the capture alone: no temporary file is left.
    EXPECT_EQ(entries, c.before == Before::LinkToFile ? 2u : 1u);
}

// Three of the nine pairings of Before and End, each named by its name field.
INSTANTIATE_TEST_SUITE_P(Monitor, CaptureOutput,
                         testing::Values(OutputCase {"new_file_ended_by_interrupt", Before::Nothing,
                                                     End::Interrupt},
                                         OutputCase {"link_to_a_file_ended_by_count",
                                                     Before::LinkToFile, End::Count},
                                         OutputCase {"dangling_link_ended_by_duration",
                                                     Before::DanglingLink, End::Duration}),
                         [](const auto &p) { return std::string(p.param.name); });

// Monitor refuses a capture path that is a FIFO, a device or a directory, and a capture whose
// write fails.
TEST_F(CtlTest, CaptureOutputsRefused)
{
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::uint16_t port = ctltest::freePort();
    // The same port serves each run, and each run ends before the next begins.
    for (const fs::path &path : {fifo, fs::path("/dev/null"), dir}) {
        SCOPED_TRACE(path);
        const auto ran = guarded({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                                  "--pcap", path.string()});
        EXPECT_EQ(ran.code, ctl::kExitFileError);
        EXPECT_THAT(ran.err, HasSubstr("cannot write the capture " + path.string()));
    }
    // The refused FIFO is left as it was, not replaced by a file.
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);

    // A write that fails (past the file size limit) leaves no capture, whole or partial.
    const auto pcap = dir / "big.pcap";
    // Run as a separate process with a file size limit of 512 octets. With SIGXFSZ ignored,
    // writing the 1000-octet datagram fails with EFBIG instead of killing the process.
    const Child c = spawn({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                           "--pcap", pcap.string()},
                          -1, -1, 512);
    ASSERT_TRUE(ctltest::waitUntilBound(port));
    ctltest::sendTo(port, unicastOf(1000));
    const Exit e = await(c);
    EXPECT_EQ(e.code, ctl::kExitFileError);
    EXPECT_THAT(
            e.err,
            HasSubstr("cannot write the capture " + pcap.string() + ": " + std::strerror(EFBIG)));
    // The path was never created.
    EXPECT_FALSE(fs::exists(pcap));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1u); // the FIFO
}

// --pcap -: standard output is the capture alone, the log goes to standard error;
// decode - reads it back from standard input.
TEST_F(CtlTest, CaptureOnStandardOutputReadBackFromStandardInput)
{
    // Each pass runs twice: once with the shown window on standard error, and once with --quiet,
    // which leaves only the closing note.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "log");
        const auto pcap = dir / "out.pcap";
        // The capture file becomes the program's standard output. dup2 clears O_CLOEXEC on the
        // copy, so the program keeps it.
        const int out = ::open(pcap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::uint16_t port = ctltest::freePort();
        std::vector<std::string> args = {
                "monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                "--count", "1",      "--pcap",    "-"};
        if (quiet)
            args.push_back("--quiet");
        const Child c = spawn(args, -1, out);
        ::close(out);
        ASSERT_TRUE(ctltest::waitUntilBound(port));
        ctltest::sendTo(port, kBroadcast);
        const Exit e = await(c);
        ASSERT_EQ(e.code, 0) << e.err;
        // What monitor shows for kBroadcast. It goes to standard error here, because standard
        // output carries only the capture.
        const std::string window = "127.0.0.1:\nOriginal Broadcast NPDU\n81 0B 00 06 01 20 \n"
                                   "NPDU: DNET runs past the data\n----------\n";
        const std::string note = "bbmdctl: monitor: 1 datagram shown, 0 dropped by the system\n";
        EXPECT_EQ(e.err, quiet ? note : window + note);

        const int in = ::open(pcap.c_str(), O_RDONLY | O_CLOEXEC);
        const fs::path decoded = dir / "decoded.txt";
        const int text = ::open(decoded.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // decode reads the captured bytes from its standard input and writes its text to decoded.
        // That text must equal the window monitor showed, line for line.
        const Exit d = await(spawn({"decode", "-"}, in, text));
        ::close(in);
        ::close(text);
        EXPECT_EQ(d.code, 0) << d.err;
        EXPECT_EQ(ctltest::readText(decoded), window);
    }
}

// ---- long and cut datagrams --------------------------------------------------------------

// Longer than the window's buffer: captured whole, shown as the window shows it
// (not at all, at 1520 octets and more).
TEST_F(CtlTest, LongDatagramCapturedWhole)
{
    // Monitor runs with --count 1, yet two datagrams go into the capture.
    const auto pcap = dir / "long.pcap";
    const std::uint16_t port = ctltest::freePort();
    const auto ran = guarded({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                              "--pcap", pcap.string(), "--count", "1"},
                             [&] {
                                 ASSERT_TRUE(ctltest::waitUntilBound(port));
                                 // Sent first, at 3000 octets. It is captured but not shown, so it
                                 // does not count towards --count 1. The broadcast that follows is
                                 // the one shown datagram that ends the run.
                                 ctltest::sendTo(port, unicastOf(3000));
                                 ctltest::sendTo(port, kBroadcast);
                             });
    ASSERT_EQ(ran.code, 0) << ran.err;
    // Standard output holds only the broadcast's window.
    EXPECT_EQ(ran.out,
              "127.0.0.1:\nOriginal Broadcast NPDU\n81 0B 00 06 01 20 \n"
              "NPDU: DNET runs past the data\n----------\n");
    std::vector<std::vector<std::uint8_t>> payloads;
    const auto all = datagramsIn(pcap, &payloads);
    // Both datagrams are in the capture, in the order they were sent.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(payloads[0], unicastOf(3000));
    // The 3000-octet datagram is kept whole: its recorded length is 3000 and its payload equals
    // what was sent.
    EXPECT_EQ(all[0].length, 3000u);
}

// A datagram cut to the room monitor has for it: recorded as libpcap records a cut
// frame, and said so wherever it is shown.
TEST_F(CtlTest, CutDatagramRecordedAndShownAsCut)
{
    const auto pcap = dir / "cut.pcap";
    // Runs monitor in process through runMonitor, so datagramRoom can be set, which the command
    // line does not offer here.
    ctl::MonitorOptions options;
    options.local = {{127, 0, 0, 1}, ctltest::freePort()};
    options.pcap = pcap.string();
    options.count = 1;
    // A bound in case the datagram never arrives. --count 1 normally ends the run first.
    options.duration = std::chrono::seconds(10);
    options.show.json = true;
    // Room for 100 octets, so the 300-octet datagram is cut to its first 100.
    options.datagramRoom = 100;
    std::ostringstream text;
    ctl::TextOut out(text, "standard output");
    // An ASSERT in this thread only returns from the lambda. The jthread is still joined before
    // counts are checked.
    std::jthread sender([&] {
        ASSERT_TRUE(ctltest::waitUntilBound(options.local.port));
        ctltest::sendTo(options.local.port, unicastOf(300));
    });
    const ctl::MonitorCounts counts = ctl::runMonitor(options, out, ctl::interruptFd());
    sender.join();
    EXPECT_EQ(counts.shown, 1u);

    std::vector<std::vector<std::uint8_t>> payloads;
    const auto all = datagramsIn(pcap, &payloads);
    ASSERT_EQ(all.size(), 1u);
    const auto whole = unicastOf(300);
    // The stored payload is the first 100 octets, while the recorded length stays 300. This is the
    // pair of lengths libpcap records for a cut frame.
    EXPECT_EQ(payloads[0], std::vector<std::uint8_t>(whole.begin(), whole.begin() + 100));
    EXPECT_EQ(all[0].length, 300u);

    const auto decoded = ctltest::bbmdctl({"decode", pcap.string(), "--json"});
    // Monitor's live JSON and decode's JSON of the same capture must agree on every field checked.
    for (const std::string &shown : {text.str(), decoded.out}) {
        const auto objects = jsonLines(shown);
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0]["truncated"], true);
        EXPECT_EQ(objects[0]["length"], 300);
        EXPECT_EQ(objects[0]["bvlc_length"], 300);
        // Octets are shown as two hexadecimal digits each, separated by single spaces. 100 octets
        // therefore take 100 × 2 + 99 = 299 = 100 × 3 − 1 characters.
        EXPECT_EQ(objects[0]["octets"].get<std::string>().size(), 100u * 3 - 1);
        EXPECT_EQ(objects[0]["schema"], 1);
    }
    // --summary ends the line with the kept and whole lengths.
    EXPECT_THAT(ctltest::bbmdctl({"decode", pcap.string(), "--summary"}).out,
                testing::EndsWith(" Original Unicast NPDU 100 of 300 (truncated)\n"));
}

// ---- the drop count ----------------------------------------------------------------------

// A stream whose first write waits until released: monitor stops taking datagrams in.
class HeldStream : public std::streambuf
{
public:
    // Returns once the first write has entered xsputn, that is, once monitor is blocked in its
    // first output.
    void waitUntilHeld()
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return writes_ > 0; });
    }
    // Returns once n writes have started. After release, none of them waits any more.
    void waitForWrites(int n)
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return writes_ >= n; });
    }
    // released_ never goes back to false, so every write from here on passes straight through.
    void release()
    {
        const std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

protected:
    // Counts the write, wakes any waiter, then blocks until release. It then reports all n
    // characters as written, so the ostream sees success and discards the text.
    std::streamsize xsputn(const char *, std::streamsize n) override
    {
        std::unique_lock lock(m_);
        ++writes_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return n;
    }
    // Single characters are routed through xsputn, so they are counted and held like any other
    // write.
    int_type overflow(int_type c) override
    {
        char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int writes_ = 0;
    bool released_ = false;
};

// Drops after the last datagram taken in count too: every datagram sent is either
// received or dropped.
TEST_F(CtlTest, DropsAfterTheLastDatagramCounted)
{
    // Runs in process with a held output stream, so monitor can be stopped from reading while the
    // flood arrives.
    ctl::MonitorOptions options;
    options.local = {{127, 0, 0, 1}, ctltest::freePort()};
    options.socketBuffer = 1; // the least the system gives: a few datagrams
    options.show.summary = true;
    HeldStream held;
    std::ostream stream(&held);
    ctl::TextOut out(stream, "standard output");
    ctl::MonitorCounts counts;
    // counts is written by this thread and read only after the join.
    std::thread monitor([&] { counts = ctl::runMonitor(options, out, ctl::interruptFd()); });
    ASSERT_TRUE(ctltest::waitUntilBound(options.local.port));
    // Taken in and shown. The showing blocks in HeldStream, so monitor reads nothing more from its
    // socket.
    ctltest::sendTo(options.local.port, unicastOf(1000));
    held.waitUntilHeld();
    constexpr std::size_t kFlood = 200;
    // With monitor blocked and a socket buffer of a few datagrams, most of these 200 are dropped
    // by the system.
    for (std::size_t i = 0; i < kFlood; ++i)
        ctltest::sendTo(options.local.port, unicastOf(1000));
    held.release();
    held.waitForWrites(2); // what the queue held, taken in
    // Interrupted only after the queued datagrams were taken in. Drops that happened after the
    // last datagram taken in must still be counted.
    ctl::interrupt();
    monitor.join();

    EXPECT_GT(counts.dropped, 0u);
    // The first datagram is received but is not part of the flood. With 5 received and 196
    // dropped, 5 − 1 + 196 = 200.
    EXPECT_EQ(counts.received - 1 + counts.dropped, kFlood);
}

// ---- ending decode -----------------------------------------------------------------------

enum class Writer { None, Silent, Records };

// options are extra arguments for decode. interrupt says whether meanwhile ends decode. code and
// err are the expected exit code and a piece of standard error.
struct FifoCase
{
    const char *name;
    Writer writer;
    std::vector<std::string> options;
    bool interrupt;
    int code;
    const char *err;
};

class DecodeFifo : public CtlTest, public testing::WithParamInterface<FifoCase>
{ };

std::string captureBytes(const fs::path &path, std::size_t datagrams)
{
    {
        ctl::CaptureWriter writer(path.string());
        for (std::size_t i = 0; i < datagrams; ++i)
            writer.write(std::chrono::system_clock::time_point(std::chrono::seconds(1)),
                         {{192, 0, 2, 10}, 47808}, {{192, 0, 2, 20}, 47808}, kBroadcast);
        writer.finish();
    }
    return ctltest::readText(path);
}

TEST_P(DecodeFifo, EndsWhenTold)
{
    const FifoCase &c = GetParam();
    const auto fifo = dir / "live";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The three-record capture, as bytes to write into the FIFO.
    const std::string bytes = captureBytes(dir / "three.pcap", 3);
    std::vector<std::string> args = {"decode", fifo.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Kept open until guarded has returned, so decode never sees end of file. Only the interrupt
    // or --count can end it.
    int writer = -1;
    const auto ran = guarded(
            args,
            [&] {
                if (c.writer != Writer::None) {
                    // Blocks until decode has opened the FIFO for reading.
                    writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                    ASSERT_GE(writer, 0);
                }
                if (c.writer == Writer::Records) {
                    // The whole capture is written in one write.
                    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()),
                              static_cast<ssize_t>(bytes.size()));
                    // Read by decode, then it waits for more.
                    for (int left = 1; left > 0 && ::ioctl(writer, FIONREAD, &left) == 0;)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (c.interrupt)
                    ctl::interrupt();
            },
            fifo);
    if (writer >= 0)
        ::close(writer);
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.err));
}

// no_writer interrupts decode while it is in open(). count_reached_before_the_end ends with
// success after 2 of the 3 records, with no interrupt and the writer still open.
INSTANTIATE_TEST_SUITE_P(
        Decode, DecodeFifo,
        testing::Values(FifoCase {"no_writer",
                                  Writer::None,
                                  {},
                                  true,
                                  ctl::kExitInterrupted,
                                  "bbmdctl: decode: interrupted after 0 datagrams"},
                        FifoCase {"writer_without_data",
                                  Writer::Silent,
                                  {},
                                  true,
                                  ctl::kExitInterrupted,
                                  "interrupted after 0 datagrams"},
                        FifoCase {"records_then_silence",
                                  Writer::Records,
                                  {},
                                  true,
                                  ctl::kExitInterrupted,
                                  "interrupted after 3 datagrams"},
                        FifoCase {"count_reached_before_the_end",
                                  Writer::Records,
                                  {"--count", "2"},
                                  false,
                                  ctl::kExitOk,
                                  "2 datagrams shown of 2 BVLL datagrams in 2 packets"}),
        [](const auto &p) { return std::string(p.param.name); });

// The program itself: a signal ends it in a wait for a writer or for data, and
// what arrived is shown before more comes.
TEST_F(CtlTest, DecodeEndsOnSignal)
{
    // The same FIFO serves both passes.
    const auto fifo = dir / "live";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string one = captureBytes(dir / "one.pcap", 1);
    // SIGINT arrives with no writer, while decode waits for one. SIGTERM arrives after one record,
    // while decode waits for more data.
    for (const auto &[signal, records] : {std::pair {SIGINT, 0}, std::pair {SIGTERM, 1}}) {
        SCOPED_TRACE(signal);
        int out[2];
        // decode's standard output is a pipe, so its text can be read before the signal is sent.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const Child c = spawn({"decode", fifo.string()}, -1, out[1]);
        ::close(out[1]);
        int writer = -1;
        std::string shown;
        if (records > 0) {
            // Blocks until decode has opened the FIFO for reading.
            writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(::write(writer, one.data(), one.size()), static_cast<ssize_t>(one.size()));
            pollfd p {out[0], POLLIN, 0};
            char buffer[512];
            // Reads until the separator line that ends the record's window. This proves the record
            // was shown while decode still waited for more.
            while (shown.find("----------\n") == std::string::npos
                   && ::poll(&p, 1, static_cast<int>(kGuard.count() * 1000)) > 0) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                shown.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // The signal is sent only once decode has installed its handler for it.
        ASSERT_TRUE(waitUntilCaught(c.pid, signal));
        ::kill(c.pid, signal);
        const Exit e = await(c);
        ::close(out[0]);
        if (writer >= 0)
            ::close(writer);
        EXPECT_EQ(e.code, ctl::kExitInterrupted);
        // "datagram" takes no s for a count of 1.
        EXPECT_EQ(e.err,
                  "bbmdctl: decode: interrupted after " + std::to_string(records)
                          + (records == 1 ? " datagram\n" : " datagrams\n"));
        EXPECT_EQ(shown,
                  records == 0 ? ""
                               : "192.0.2.10:\nOriginal Broadcast NPDU\n81 0B 00 06 01 20 "
                                 "\nNPDU: DNET runs past the data\n----------\n");
    }
}

// ---- bounds ------------------------------------------------------------------------------

TEST_F(CtlTest, DatagramOptionBounds)
{
    const std::string port = std::to_string(ctltest::freePort());
    const std::vector<std::string> monitor = {"monitor", "--bind", "127.0.0.1"};
    // A one-record capture for the decode cases.
    const auto pcap = file("one.pcap", captureBytes(dir / "src.pcap", 1));
    struct Case
    {
        std::vector<std::string> args;
        int code;
    };
    // Puts monitor's bind arguments in front of more.
    const auto watch = [&](std::vector<std::string> more) {
        std::vector<std::string> args = monitor;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Rejected: durations below 0.001 or above 86400, nan, inf, a negative value or one with a
    // unit. Counts below zero or above 1000000000000. Ports 0 and 65536, also when written as
    // 0x10000. Accepted: the smallest duration, the largest count, a port written in hexadecimal,
    // and a decode count of 0.
    const Case cases[] = {
            {watch({"--port", port, "--duration", "0.0004"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "nan"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "inf"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "-1"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "86401"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "2s"}), ctl::kExitUsage},
            {watch({"--port", port, "--count", "-1", "--duration", "0.001"}), ctl::kExitUsage},
            {watch({"--port", port, "--count", "1000000000001"}), ctl::kExitUsage},
            {watch({"--port", "0", "--duration", "0.001"}), ctl::kExitUsage},
            {watch({"--port", "65536", "--duration", "0.001"}), ctl::kExitUsage},
            {watch({"--local-port", "0x10000", "--duration", "0.001"}), ctl::kExitUsage},
            {watch({"--port", port, "--duration", "0.001"}), ctl::kExitOk},
            {watch({"--local-port", port, "--duration", "0.001", "--count", "1000000000000"}),
             ctl::kExitOk},
            {{"decode", pcap.string(), "--port", "0"}, ctl::kExitUsage},
            {{"decode", pcap.string(), "--port", "65536"}, ctl::kExitUsage},
            {{"decode", pcap.string(), "--count", "-1"}, ctl::kExitUsage},
            {{"decode", pcap.string(), "--port", "0xBAC0", "--count", "0"}, ctl::kExitOk},
    };
    // On a failure the message shows the arguments of the case and its standard error.
    for (const Case &c : cases) {
        const auto ran = guarded(c.args);
        EXPECT_EQ(ran.code, c.code) << testing::PrintToString(c.args) << '\n' << ran.err;
    }
    // Without --port, the bad duration is still the reason given, and the message states the range
    // of durations allowed.
    EXPECT_THAT(guarded(watch({"--duration", "nan"})).err,
                HasSubstr("\"nan\" is not a number of seconds from 0.001 to 86400"));
}

// ---- failed writes -----------------------------------------------------------------------

struct WriteCase
{
    // decode chooses the command, and pipe chooses the failing standard output.
    const char *name;
    bool decode;
    bool pipe; // else /dev/full
};

class FailedWrite : public CtlTest, public testing::WithParamInterface<WriteCase>
{ };

// Standard output that cannot be written ends the command at once with exit code
// 4 and the system's reason; monitor's capture file is still finished.
TEST_P(FailedWrite, EndsTheCommandAtOnce)
{
    const WriteCase &c = GetParam();
    int out = -1;
    // A pipe with no reader makes a write fail with EPIPE. /dev/full makes every write fail with
    // ENOSPC.
    if (c.pipe) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]); // no reader
        out = fds[1];
    } else {
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    // The system's text for the expected error, compared with the end of the message.
    const std::string reason = std::strerror(c.pipe ? EPIPE : ENOSPC);
    const auto pcap = dir / "kept.pcap";
    Exit e;
    if (c.decode) {
        // 3000 records give decode enough output that its writes must reach the failing
        // descriptor.
        const auto big = file("big.pcap", captureBytes(dir / "src.pcap", 3000));
        e = await(spawn({"decode", big.string()}, -1, out));
        ::close(out);
    } else {
        const std::uint16_t port = ctltest::freePort();
        // The broadcast's window is monitor's first write to standard output.
        const Child child = spawn({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                                   "--pcap", pcap.string()},
                                  -1, out);
        ::close(out);
        ASSERT_TRUE(ctltest::waitUntilBound(port));
        ctltest::sendTo(port, kBroadcast);
        e = await(child);
    }
    // The same exit code and message for both commands and both ways of failing.
    EXPECT_EQ(e.code, ctl::kExitFileError);
    const std::string command = c.decode ? "decode" : "monitor";
    EXPECT_THAT(e.err,
                testing::StartsWith("bbmdctl: " + command
                                    + ": cannot write to standard output: " + reason + "\n"));
    // The failed standard output did not cost monitor its capture: the broadcast is in it.
    if (!c.decode) {
        std::vector<std::vector<std::uint8_t>> payloads;
        datagramsIn(pcap, &payloads);
        EXPECT_EQ(payloads, (std::vector<std::vector<std::uint8_t>> {kBroadcast}));
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, FailedWrite,
                         testing::Values(WriteCase {"monitor_full_disk", false, false},
                                         WriteCase {"monitor_closed_pipe", false, true},
                                         WriteCase {"decode_full_disk", true, false},
                                         WriteCase {"decode_closed_pipe", true, true}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- monitor --register ------------------------------------------------------------------

// The stand-in's entry for the monitor's port, waited for up to ten seconds.
bool registeredAt(const testsupport::Bbmd &bbmd, std::uint16_t port, bool present)
{
    for (int i = 0; i < 1000; ++i) {
        const auto fdt = bbmd.fdt();
        const bool found = std::any_of(fdt.begin(), fdt.end(), [&](const bvll::FdtEntry &e) {
            return e.device.port == port && e.device.address == bvll::Ipv4 {127, 0, 0, 1};
        });
        if (found == present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Register : public CtlTest, public testing::WithParamInterface<End>
{ };

// Registered while it runs, the entry deleted however it ends.
TEST_P(Register, EntryGoneWhenMonitorEnds)
{
    testsupport::Bbmd &bbmd = site.add();
    const std::uint16_t port = ctltest::freePort();
    std::vector<std::string> args = {
            "monitor",    "--bind",        "127.0.0.1", "--port", std::to_string(port),
            "--register", bbmd.hostPort(), "--ttl",     "30"};
    // With --count, the third datagram is the broadcast sent below.
    if (GetParam() == End::Count)
        args.insert(args.end(), {"--count", "3"}); // the Result, the Read-FDT-Ack, one datagram
    if (GetParam() == End::Duration)
        args.insert(args.end(), {"--duration", "1"});
    // Lets the interrupt case see the Result while monitor still runs.
    SharedOut shown;
    const auto ran = guarded(
            args,
            [&] {
                // The entry exists, with the time-to-live given by --ttl.
                ASSERT_TRUE(registeredAt(bbmd, port, true));
                EXPECT_EQ(bbmd.fdt().front().timeToLive, 30);
                if (GetParam() == End::Count)
                    ctltest::sendTo(port, kBroadcast);
                if (GetParam() == End::Interrupt) {
                    // The entry is made before its Result is sent: wait for the Result.
                    EXPECT_TRUE(shown.shows("Result\ncode: 0x0000"));
                    ctl::interrupt();
                }
            },
            {}, &shown);
    EXPECT_EQ(ran.code, 0) << ran.err;
    // The entry is gone and exactly one Delete reached the BBMD, however the run ended.
    EXPECT_TRUE(registeredAt(bbmd, port, false));
    EXPECT_EQ(bbmd.received(bvll::Function::DeleteForeignDeviceTableEntry), 1);
    // The BBMD's answer is traffic, shown like any other.
    EXPECT_THAT(ran.out, HasSubstr("Result\ncode: 0x0000"));
    EXPECT_THAT(ran.err, testing::EndsWith(" dropped by the system\n"));
    // No note about an entry that may remain, the note a silent BBMD causes below.
    EXPECT_THAT(ran.err, testing::Not(HasSubstr("entry")));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Register,
                         testing::Values(End::Count, End::Duration, End::Interrupt),
                         [](const auto &p) {
                             // Names the cases by End: count, duration, interrupt.
                             return std::string(p.param == End::Count              ? "count"
                                                        : p.param == End::Duration ? "duration"
                                                                                   : "interrupt");
                         });

TEST_F(CtlTest, RegisterRefusedEndsWithExitOne)
{
    testsupport::Bbmd &bbmd = site.add();
    bbmd.setBehaviour(testsupport::behaving([](testsupport::Behaviour &b) { b.nak = true; }));
    const std::uint16_t port = ctltest::freePort();
    const auto ran = guarded({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                              "--register", bbmd.hostPort(), "--duration", "5"});
    // The NAK ends monitor before its five seconds are up.
    EXPECT_EQ(ran.code, ctl::kExitNak);
    EXPECT_THAT(ran.err,
                HasSubstr("bbmdctl: monitor: " + bbmd.hostPort()
                          + " refused the registration (0x0030)\n"));
    // Nothing was registered, so nothing is deleted.
    EXPECT_EQ(bbmd.received(bvll::Function::DeleteForeignDeviceTableEntry), 0);

    // With no --duration or --count, the NAK alone ends this run.
    const auto json = guarded({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                               "--register", bbmd.hostPort(), "--json"});
    const auto objects = jsonLines(json.out);
    ASSERT_EQ(objects.size(), 2u); // the NAK, then the report
    // The NAK's code shows in the Result object and again in the report's error.
    EXPECT_EQ(objects[0]["result"]["code"], 0x0030);
    EXPECT_EQ(objects[1]["status"], "nak");
    EXPECT_EQ(objects[1]["error"], bbmd.hostPort() + " refused the registration (0x0030)");
}

// Renewed at half the time-to-live; an unanswered request sent again and said so.
TEST_F(CtlTest, RegisterRenewsAndResendsWhatGoesUnanswered)
{
    testsupport::Bbmd &bbmd = site.add();
    ctl::MonitorOptions options;
    options.local = {{127, 0, 0, 1}, ctltest::freePort()};
    options.bbmd = ctl::Peer {bbmd.endpoint().address, bbmd.endpoint().port};
    options.ttl = 1; // renewed every second, after the claim's quarter second
    // Over 2.7 s, with a time-to-live of 1, the BBMD receives three Register messages.
    options.duration = std::chrono::milliseconds(2700);
    options.show.quiet = true;
    std::vector<std::string> notes;
    // Collects each note in order, instead of letting it go to standard error.
    options.note = [&](const std::string &text) { notes.push_back(text); };
    std::ostringstream text;
    ctl::TextOut out(text, "standard output");
    ctl::runMonitor(options, out, ctl::interruptFd());
    EXPECT_EQ(bbmd.received(bvll::Function::RegisterForeignDevice), 3);
    // Only how the BBMD sees the socket, after the first registration.
    EXPECT_EQ(notes,
              (std::vector<std::string> {"BBMD " + bbmd.hostPort()
                                         + " sees this station as 127.0.0.1:"
                                         + std::to_string(options.local.port)}));
    // Deleted when the duration ran out.
    EXPECT_TRUE(registeredAt(bbmd, options.local.port, false));

    bbmd.setBehaviour(testsupport::behaving([](testsupport::Behaviour &b) { b.silent = true; }));
    // answerWait shows in the note as "0.2 s". deleteWait keeps the wait for the Delete's answer
    // short, so the run ends soon after its 0.5 s.
    options.answerWait = std::chrono::milliseconds(200);
    options.deleteWait = std::chrono::milliseconds(100);
    options.duration = std::chrono::milliseconds(500);
    ctl::runMonitor(options, out, ctl::interruptFd());
    const std::string who = bbmd.hostPort();
    EXPECT_THAT(notes,
                testing::Contains(who
                                  + " did not answer the registration within 0.2 s; "
                                    "sending it again"));
    // The Delete is the last request, so its note comes last.
    EXPECT_EQ(notes.back(),
              who + " did not answer the delete; the entry 127.0.0.1:"
                      + std::to_string(options.local.port)
                      + " may remain until its time-to-live runs out");
}

// ---- monitor over BACnet/IPv6 ------------------------------------------------------------

namespace u = bvll::ipv6;
// ::1.
constexpr u::Ipv6 kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// True once something holds [::1]:port (at most ten seconds).
bool waitUntilBound6(std::uint16_t port)
{
    return ctltest::waitUntilBound(port);
}

// A new socket for each datagram. Errors from socket and sendto are not checked: a lost datagram
// shows as a failed wait elsewhere.
void sendTo6(std::uint16_t port, std::span<const std::uint8_t> octets)
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in6 a = net::socketAddress6(kLoopback6, port);
    ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    ::close(fd);
}

// The stand-in's entry for [::1]:port, waited for up to ten seconds.
bool registeredAt6(const testsupport::Ipv6Bbmd &bbmd, std::uint16_t port, bool present)
{
    // Waits up to ten seconds until [::1]:port is present or absent as asked.
    return testsupport::waitFor(
            [&] {
                const auto fdt = bbmd.fdt();
                const bool found = std::any_of(fdt.begin(), fdt.end(), [&](const auto &e) {
                    return e.address == u::Address {kLoopback6, port};
                });
                return found == present;
            },
            std::chrono::seconds(10));
}

// An Original-Broadcast-NPDU of a Who-Is, which the BBMD forwards to its foreign devices.
const std::vector<std::uint8_t> kWhoIs6 = {0x82, 0x02, 0x00, 0x0B, 0x0A, 0x1B,
                                           0x2C, 0x01, 0x00, 0x10, 0x08};

// ClosedStdout ends monitor through a failed first write. Term and Hangup end it by signal.
enum class End6 { Count, Interrupt, Term, Hangup, ClosedStdout };

class Register6 : public CtlTest, public testing::WithParamInterface<End6>
{ };

// Registered with Annex U's messages while it runs, the entry deleted however it ends.
TEST_P(Register6, EntryGoneWhenMonitorEnds)
{
    testsupport::Ipv6Bbmd bbmd;
    const std::uint16_t port = ctltest::freePort();
    // No --bind: an IPv6 BBMD makes it ::.
    std::vector<std::string> args = {"monitor",    "--port",        std::to_string(port),
                                     "--register", bbmd.hostPort(), "--ttl",
                                     "30"};
    const End6 end = GetParam();
    std::string out;
    // Count and Interrupt run in process. Signals and a closed standard output belong to a whole
    // process, so those cases run the program.
    if (end == End6::Count || end == End6::Interrupt) {
        if (end == End6::Count)
            args.insert(args.end(), {"--count", "2"}); // the Result, the forwarded Who-Is
        const auto ran = guarded(args, [&] {
            ASSERT_TRUE(registeredAt6(bbmd, port, true));
            EXPECT_EQ(bbmd.fdt().front().timeToLive, 30);
            if (end == End6::Count)
                sendTo6(bbmd.port(), kWhoIs6);
            else
                ctl::interrupt();
        });
        EXPECT_EQ(ran.code, 0) << ran.err;
        // The Delete was answered, so there is no note about a remaining entry.
        EXPECT_THAT(ran.err, testing::Not(HasSubstr("entry")));
        out = ran.out;
    } else {
        int fds[2] = {-1, -1};
        if (end == End6::ClosedStdout) {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            ::close(fds[0]); // no reader: the Result is the first write, and it fails
        }
        // fds[1] is -1 except for ClosedStdout, so the other cases write to /dev/null.
        const Child c = spawn(args, -1, fds[1]);
        if (fds[1] >= 0)
            ::close(fds[1]);
        // The signal is sent only once the registration exists and the handler for it is
        // installed.
        if (end != End6::ClosedStdout) {
            const int signal = end == End6::Term ? SIGTERM : SIGHUP;
            ASSERT_TRUE(registeredAt6(bbmd, port, true));
            ASSERT_TRUE(waitUntilCaught(c.pid, signal));
            ::kill(c.pid, signal);
        }
        const Exit e = await(c);
        // A signal ends monitor with code 0, and the failed write with the file error code.
        EXPECT_EQ(e.code, end == End6::ClosedStdout ? ctl::kExitFileError : 0) << e.err;
    }
    // In every case the entry is deleted and exactly one Delete is received.
    EXPECT_TRUE(registeredAt6(bbmd, port, false));
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
    // The BBMD's Result is traffic, shown like the Who-Is it forwards.
    if (end == End6::Count) {
        EXPECT_THAT(out, HasSubstr("Result\nsource VMAC " + u::vmacText(bbmd.vmac())));
        EXPECT_THAT(out, HasSubstr("Forwarded NPDU"));
    }
}

std::string endName(const testing::TestParamInfo<End6> &p)
{
    // The same order as End6's enumerators, indexed by the parameter's value.
    constexpr std::array<const char *, 5> kNames = {"count", "interrupt", "sigterm", "sighup",
                                                    "closed_stdout"};
    return kNames[static_cast<std::size_t>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Datagrams, Register6,
                         testing::Values(End6::Count, End6::Interrupt, End6::Term, End6::Hangup,
                                         End6::ClosedStdout),
                         endName);

// A capture that cannot be written (past the file size limit) ends the monitor
// with exit code 4, and the entry is deleted all the same.
TEST_F(CtlTest, Register6DeletedWhenTheCaptureFails)
{
    testsupport::Ipv6Bbmd bbmd;
    const std::uint16_t port = ctltest::freePort();
    // The file size limit of 512 makes the capture of the 1000-octet datagram fail.
    const Child c = spawn({"monitor", "--bind", "::1", "--port", std::to_string(port), "--register",
                           bbmd.hostPort(), "--pcap", (dir / "big.pcap").string()},
                          -1, -1, 512);
    ASSERT_TRUE(registeredAt6(bbmd, port, true));
    sendTo6(port, unicastOf(1000));
    const Exit e = await(c);
    EXPECT_EQ(e.code, ctl::kExitFileError) << e.err;
    // Although the capture failed, the registration is still deleted.
    EXPECT_TRUE(registeredAt6(bbmd, port, false));
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
}

// The VMAC is asked about before the first registration: one another node holds
// is replaced, and when each one asked is held nothing is registered or deleted.
TEST_F(CtlTest, Register6WithAVmacNobodyHolds)
{
    testsupport::Ipv6Bbmd bbmd;
    testsupport::Ipv6Behaviour held;
    held.heldVmacs = 1;
    bbmd.setBehaviour(held);
    const std::uint16_t port = ctltest::freePort();
    const std::vector<std::string> args = {"monitor", "--port", std::to_string(port), "--register",
                                           bbmd.hostPort()};
    const auto ran = guarded(args, [&] {
        ASSERT_TRUE(registeredAt6(bbmd, port, true));
        const auto asked = bbmd.addressResolutionsAsked();
        // Two different VMACs were asked about, and the second is the one in the FDT entry.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_NE(asked[0], asked[1]);
        EXPECT_EQ(bbmd.fdt().front().vmac, asked[1]);
        ctl::interrupt();
    });
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(registeredAt6(bbmd, port, false));

    held.heldVmacs = 1000;
    bbmd.setBehaviour(held);
    const auto refused = guarded({"monitor", "--port", std::to_string(ctltest::freePort()),
                                  "--register", bbmd.hostPort(), "--duration", "5"});
    EXPECT_EQ(refused.code, ctl::kExitNetworkError) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("each of the 4 VMACs this station asked about"));
    // The second run asks about 4 VMACs, so 2 + 4 have been asked in all.
    EXPECT_EQ(bbmd.addressResolutionsAsked().size(), 2u + 4u);
    // Both counts are still the first run's: the second run registered nothing and deleted
    // nothing.
    EXPECT_EQ(bbmd.received(u::Function::RegisterForeignDevice), 1);
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
}

// Renewed at half the time-to-live with Annex U's Register; a plain device's NAK
// (measured: 0x0090) ends the monitor with exit code 1 and nothing to delete.
TEST_F(CtlTest, Register6RenewsAndAPlainDeviceRefuses)
{
    testsupport::Ipv6Bbmd bbmd;
    ctl::MonitorOptions options;
    options.local = ctl::Peer::v6(kLoopback6, ctltest::freePort());
    options.bbmd = ctl::Peer::v6(kLoopback6, bbmd.port());
    options.ttl = 1; // renewed every second, after the claim's quarter second
    options.duration = std::chrono::milliseconds(2700);
    options.show.quiet = true;
    std::vector<std::string> notes;
    options.note = [&](const std::string &text) { notes.push_back(text); };
    std::ostringstream text;
    ctl::TextOut out(text, "standard output");
    const ctl::MonitorCounts counts = ctl::runMonitor(options, out, ctl::interruptFd());
    // Three Register messages in 2.7 s, then one Delete when it ends.
    EXPECT_EQ(bbmd.received(u::Function::RegisterForeignDevice), 3);
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
    // notes.front() is evaluated only when the expectation fails, so never on an empty vector.
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_FALSE(counts.seenAs); // an IPv6 BBMD's FDT is its Network Port's: not read
    EXPECT_TRUE(registeredAt6(bbmd, options.local.port, false));

    testsupport::Ipv6Behaviour plain;
    plain.plainDevice = true;
    bbmd.setBehaviour(plain);
    const auto ran = guarded({"monitor", "--port", std::to_string(ctltest::freePort()),
                              "--register", bbmd.hostPort(), "--duration", "5"});
    EXPECT_EQ(ran.code, ctl::kExitNak);
    EXPECT_THAT(ran.err,
                HasSubstr("bbmdctl: monitor: " + bbmd.hostPort()
                          + " refused the registration (0x0090)\n"));
    // Still only the first run's Delete: a refused registration leaves nothing to delete.
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);

    // An IPv4 bind with an IPv6 BBMD is refused with exit code 64 before anything is sent.
    const auto mixed = guarded({"monitor", "--bind", "127.0.0.1", "--register", bbmd.hostPort()});
    EXPECT_EQ(mixed.code, 64);
    EXPECT_THAT(mixed.err, HasSubstr("of different address families"));
}

// What monitor captures over IPv6, decode prints alike, with the same senders (a
// malformed Delete among them).
TEST_F(CtlTest, Monitor6ThenDecodeGiveTheSameLines)
{
    const std::uint16_t port = ctltest::freePort();
    const auto pcap = dir / "site6.pcap";
    // Three datagrams, sent in order. --count 3 ends monitor once all three have been shown.
    const std::vector<std::vector<std::uint8_t>> sent = {
            kWhoIs6,
            {0x82, 0x00, 0x00, 0x09, 0x0A, 0x1B, 0x2C, 0x00, 0x90},
            {0x82, 0x0A, 0x00, 0x04}};
    const auto ran = guarded({"monitor", "--bind", "::1", "--port", std::to_string(port), "--count",
                              "3", "--pcap", pcap.string()},
                             [&] {
                                 ASSERT_TRUE(waitUntilBound6(port));
                                 for (const auto &d : sent)
                                     sendTo6(port, d);
                             });
    ASSERT_EQ(ran.code, 0) << ran.err;
    std::vector<std::vector<std::uint8_t>> payloads;
    const auto records = datagramsIn(pcap, &payloads);
    // The capture holds each datagram unchanged, in the order sent.
    EXPECT_EQ(payloads, sent);
    ASSERT_EQ(records.size(), 3u);
    // Each record's destination is monitor's own [::1]:port, and its source is an IPv6 address.
    EXPECT_EQ(records[0].to, ctl::Peer::v6(kLoopback6, port));
    EXPECT_TRUE(records[0].from.ipv6);
    const auto decoded = ctltest::bbmdctl({"decode", pcap.string()});
    ASSERT_EQ(decoded.code, 0) << decoded.err;
    // decode prints exactly what monitor showed, senders included.
    EXPECT_EQ(decoded.out, ran.out);
    EXPECT_THAT(decoded.out, HasSubstr("::1:\nOriginal Broadcast NPDU\n"));
}

} // namespace
