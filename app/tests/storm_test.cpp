// A broadcast storm against the window in a child process whose address space is
// limited with setrlimit: the child must live through it, answer clicks, and its
// log plus its count of messages not kept must account for every datagram that
// the system delivered to it. Loopback only, port 0, bounded in time.
//
// The same program is the child: "storm_test --child <limit MiB> <mode>".

#include "app/boxes.h"
#include "app/logview/log_view.h"
#include "app/tform1.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/qt/qt_support.h"
#include "udp/tnmudp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STORM_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define STORM_UNDER_ASAN 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t statusField(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    }
    return 0;
}

// ---- the child: the window under a memory limit ------------------------------------------

int runChild(int argc, char **argv)
{
    const std::uint64_t limitMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::string mode = argc > 3 ? argv[3] : "plain";
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const auto limitTo = [](std::uint64_t octets) {
        rlimit limit {octets, octets};
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
    };
    // "plain": the whole window under the limit, as a user would run it.
    if (mode == "plain" && !limitTo(limitMiB << 20))
        return 3;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::map<std::string, int> boxesSeen;
    boxes::setObserver([&](QMessageBox *box) {
        ++boxesSeen[box->text().left(40).toStdString()];
        QTimer::singleShot(0, box, [box] { box->accept(); });
    });
    TForm1 form(0);
    form.show();
    QPushButton probe(QStringLiteral("probe"));
    probe.resize(80, 30);
    probe.show();
    // "starved": no temporary directory and little room beyond what the window
    // needs to run, so that the log does run out.
    if (mode == "starved") {
        // The address-space limit also counts thread stacks: Qt's pooled threads,
        // made before it, must not expire and be made again under it (a failed start
        // leaves the painting that waits on them waiting for ever).
        QThreadPool::globalInstance()->setExpiryTimeout(-1);
        form.RichEdit1->setStoreOptions(
                {logview::LineStore::kDefaultChunkSize, 1 << 20, "/nonexistent/storm"});
        QCoreApplication::processEvents();
        if (!limitTo(statusField("VmSize") + (limitMiB << 20)))
            return 3;
    }

    const auto say = [](const std::string &text) {
        const std::string line = text + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0)
            std::_Exit(4);
    };
    Clock::time_point clickPosted;
    QObject::connect(&probe, &QPushButton::clicked, [&] {
        const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - clickPosted).count();
        say("clicked " + std::to_string(ms));
    });

    std::string input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::exit(0);
            return;
        }
        input.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string command = input.substr(0, end);
            input.erase(0, end + 1);
            if (command == "click") {
                // Posted as a user's click is, behind whatever the loop already holds.
                clickPosted = Clock::now();
                testsupport::postClick(probe);
            } else if (command == "count") {
                // Cheap, unlike the report: tells whether the log still grows.
                say("count lines=" + std::to_string(form.RichEdit1->lineCount())
                    + " notkept=" + std::to_string(form.RichEdit1->notKeptCount()));
            } else if (command == "report") {
                const TRichEdit &log = *form.RichEdit1;
                std::uint64_t kept = 0;
                for (std::size_t i = 0; i < log.lineCount(); ++i)
                    kept += log.lineText(i) == "----------";
                std::ostringstream out;
                out << "report lines=" << log.lineCount() << " kept=" << kept
                    << " notkept=" << log.notKeptCount() << " rss=" << statusField("VmRSS")
                    << " vmpeak=" << statusField("VmPeak");
                int notices = 0;
                int errors = 0;
                for (const auto &[text, count] : boxesSeen) {
                    if (text.rfind("The log has run out of memory", 0) == 0)
                        notices += count;
                    else
                        errors += count;
                }
                out << " notices=" << notices << " otherboxes=" << errors;
                say(out.str());
            } else if (command == "quit") {
                QCoreApplication::exit(0);
            }
        }
    });
    say("port " + std::to_string(form.NMUDP1->BoundPort()));
    return app.exec();
}

// ---- the parent: sender and judge --------------------------------------------------------

class Child
{
public:
    Child(std::uint64_t limitMiB, const char *mode)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0)
            return;
        const net::UniqueFd childIn(toChild[0]);
        in_.reset(toChild[1]);
        if (::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        const net::UniqueFd childOut(fromChild[1]);
        out_.reset(fromChild[0]);
        const std::string limit = std::to_string(limitMiB);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            const char *args[] = {"storm_test", "--child", limit.c_str(), mode, nullptr};
            ::execv("/proc/self/exe", const_cast<char **>(args));
            ::_exit(127);
        }
    }
    ~Child()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void send(const std::string &command) const
    {
        const std::string line = command + "\n";
        if (::write(in_.get(), line.data(), line.size()) < 0)
            return;
    }

    // The next line that starts with prefix, within the time given.
    std::string expect(const std::string &prefix, int milliseconds)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line;
            }
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
            if (left <= 0)
                return {};
            pollfd p {out_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the child has not ended.
    bool running() const
    {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // Its exit status, waiting at most half a minute (a loaded machine is slow to
    // give back a large address space).
    int finish()
    {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    net::UniqueFd in_;
    net::UniqueFd out_;
    bool exited_ = false;
    std::string buffer_;
};

// The child's socket as the system sees it: octets waiting in its queue, and
// datagrams dropped because the queue was full.
struct SocketState
{
    std::uint64_t queued = 0;
    std::uint64_t drops = 0;
};

SocketState socketState(std::uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    SocketState state;
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ... drops
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0)
            continue;
        std::string field;
        std::vector<std::string> rest;
        while (fields >> field)
            rest.push_back(field);
        if (rest.size() > 2) {
            const auto colon = rest[2].find(':');
            if (colon != std::string::npos)
                state.queued += std::strtoull(rest[2].c_str() + colon + 1, nullptr, 16);
        }
        if (!rest.empty())
            state.drops += std::strtoull(rest.back().c_str(), nullptr, 10);
    }
    return state;
}

// Waits until the child's socket holds nothing more and its log has stopped
// growing: then everything the system delivered has been taken in.
bool settle(Child &child, std::uint16_t port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string last;
    while (Clock::now() < deadline) {
        const SocketState before = socketState(port);
        child.send("count");
        const std::string now = child.expect("count", 10000);
        if (before.queued == 0 && !now.empty() && now == last)
            return true;
        last = before.queued == 0 ? now : std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A Read-Broadcast-Distribution-Table-Ack of two entries: seven log lines.
const std::vector<std::uint8_t> kBdtAck = {0x81, 0x03, 0x00, 0x18, 192, 0,   2,   10,
                                           0xBA, 0xC0, 255,  255,  255, 255, 192, 0,
                                           2,    20,   0xBA, 0xC1, 255, 255, 255, 0};

// Original-Broadcast-NPDUs with random NPDUs of 40 to 72 octets: their dumps hardly compress.
std::vector<std::vector<std::uint8_t>> randomBroadcasts()
{
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> messages(64);
    for (auto &m : messages) {
        const std::size_t size = 44 + random() % 33;
        m = {0x81, 0x0B, 0, static_cast<std::uint8_t>(size)};
        while (m.size() < size)
            m.push_back(static_cast<std::uint8_t>(random()));
    }
    return messages;
}

struct Flood
{
    std::uint64_t sent = 0;
    std::vector<double> clicks; // ms from posting a click to its handler
    int clicksLost = 0;
};

// The longest a storm that must make the log run out goes on: under load the window
// takes in less per second, and the storm lasts until the log says it ran out.
constexpr double kLongestStorm = 90;

// A click unanswered for this long is lost: only a window that no longer lives.
constexpr int kClickAnswer = 30000; // ms

Flood flood(Child &child, std::uint16_t port, std::vector<std::vector<std::uint8_t>> kinds,
            bool randomise, int rate, double seconds, bool untilRunsOut)
{
    std::mt19937 random(11);
    Flood result;
    std::atomic<bool> done {false};
    std::atomic<bool> ranOut {false};
    std::atomic<std::uint64_t> sent {0};
    std::thread sender([&] {
        const net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = net::socketAddress({127, 0, 0, 1}, port);
        const auto least = static_cast<std::uint64_t>(rate * seconds);
        const auto total = untilRunsOut ? static_cast<std::uint64_t>(rate * kLongestStorm) : least;
        const auto start = Clock::now();
        std::uint64_t n = 0;
        while (n < total && !(n >= least && (!untilRunsOut || ranOut))) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (elapsed > (untilRunsOut ? kLongestStorm : seconds * 2))
                break; // the sender cannot keep up: stop anyway
            const auto due = std::min(total, static_cast<std::uint64_t>(elapsed * rate) + 1);
            for (; n < due; ++n) {
                auto &m = kinds[n % kinds.size()];
                if (randomise) {
                    // A payload of its own for each: a storm that does not compress away.
                    for (std::size_t k = 4; k + 4 <= m.size(); k += 4) {
                        const auto word = random();
                        std::memcpy(m.data() + k, &word, 4);
                    }
                }
                if (::sendto(fd.get(), m.data(), m.size(), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to)
                    < 0)
                    break;
            }
            sent = n;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sent = n;
        done = true;
    });
    while (!done) {
        child.send("click");
        const std::string answer = child.expect("clicked", kClickAnswer);
        if (answer.empty())
            ++result.clicksLost;
        else
            result.clicks.push_back(std::atof(answer.c_str() + 8));
        if (untilRunsOut && !ranOut) {
            child.send("count");
            const std::string count = child.expect("count", kClickAnswer);
            const auto at = count.find(" notkept=");
            ranOut = at != std::string::npos
                    && std::strtoull(count.c_str() + at + 9, nullptr, 10) > 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sender.join();
    result.sent = sent;
    return result;
}

std::uint64_t field(const std::string &report, const char *name)
{
    const std::string key = std::string(" ") + name + "=";
    const auto at = report.find(key);
    return at == std::string::npos ? UINT64_MAX
                                   : std::strtoull(report.c_str() + at + key.size(), nullptr, 10);
}

double seconds(const char *variable, double fallback)
{
    const char *text = std::getenv(variable);
    return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

struct StormCase
{
    const char *name;
    std::uint64_t limitMiB;
    const char *mode;
    bool random;
    int rate;
    double seconds;
    bool runsOut;
};

class Storm : public ::testing::TestWithParam<StormCase>
{ };

TEST_P(Storm, WindowLivesAnswersAndAccountsForEveryDatagram)
{
#ifdef STORM_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
    const StormCase &c = GetParam();
    Child child(c.limitMiB, c.mode);
    const std::string hello = child.expect("port ", 20000);
    ASSERT_FALSE(hello.empty()) << "the child did not start";
    const auto port = static_cast<std::uint16_t>(std::atoi(hello.c_str() + 5));
    ASSERT_NE(port, 0);

    const std::vector<std::vector<std::uint8_t>> kinds =
            c.random ? randomBroadcasts() : std::vector<std::vector<std::uint8_t>> {kBdtAck};
    const Flood f = flood(child, port, kinds, c.random, c.rate, c.seconds, c.runsOut);
    ASSERT_TRUE(child.running()) << "the window ended during the storm";
    ASSERT_TRUE(settle(child, port)) << "the window did not take in what was queued";

    child.send("report");
    const std::string report = child.expect("report", 120000);
    ASSERT_FALSE(report.empty()) << "no answer after the storm";
    const std::uint64_t drops = socketState(port).drops;
    const std::uint64_t kept = field(report, "kept");
    const std::uint64_t notKept = field(report, "notkept");
    std::vector<double> clicks = f.clicks;
    std::sort(clicks.begin(), clicks.end());
    std::printf("%s: sent %llu in %.0f s, kept %llu, not kept %llu, dropped by the system %llu; "
                "clicks answered %zu (max %.1f ms, median %.1f ms), lost %d\n  %s\n",
                c.name, static_cast<unsigned long long>(f.sent), c.seconds,
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(notKept),
                static_cast<unsigned long long>(drops), clicks.size(),
                clicks.empty() ? -1.0 : clicks.back(),
                clicks.empty() ? -1.0 : clicks[clicks.size() / 2], f.clicksLost, report.c_str());

    EXPECT_EQ(kept + notKept + drops, f.sent);
    EXPECT_EQ(f.clicksLost, 0);
    EXPECT_FALSE(clicks.empty());
    EXPECT_EQ(field(report, "otherboxes"), 0u);
    if (c.runsOut) {
        EXPECT_GT(notKept, 0u);
        EXPECT_EQ(field(report, "notices"), 1u);
    } else {
        EXPECT_EQ(notKept, 0u);
        EXPECT_EQ(field(report, "notices"), 0u);
    }
    child.send("quit");
    EXPECT_EQ(child.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Limits, Storm,
        ::testing::Values(
                // The window under 1 GiB of address space, logging a storm of small messages.
                StormCase {"one_gib", 1024, "plain", false, 200000,
                           seconds("BBMD_STORM_SECONDS", 10), false},
                // Little room and no temporary directory: the log runs out and says so.
                StormCase {"starved", 48, "starved", true, 100000, 8, true}),
        [](const ::testing::TestParamInfo<StormCase> &row) { return std::string(row.param.name); });

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
