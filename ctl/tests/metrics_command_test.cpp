// --metrics: the file is whole or not there, its place is checked before anything
// is sent, and a refused place or a write cut short leaves the last whole file.

#include "ctl/tests/ctl_fixture.h"
#include "testsupport/wait.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

namespace {

using ctltest::bbmdctl;
using testing::HasSubstr;
using testing::Not;

class MetricsTest : public ctltest::CtlTest
{
protected:
    // Two stand-ins listing each other, the second silent; their HOST:PORT.
    std::vector<std::string> start()
    {
        const std::uint16_t port = ctltest::freePort();
        const bvll::BipAddress one {{127, 0, 41, 1}, port};
        const bvll::BipAddress two {{127, 0, 42, 1}, port};
        const std::vector<bvll::BdtEntry> table {{one, bvll::kAllOnesMask},
                                                 {two, bvll::kAllOnesMask}};
        site.add(one.address, port, table);
        site.add(two.address, port, table)
                .setBehaviour(
                        testsupport::behaving([](testsupport::Behaviour &b) { b.silent = true; }));
        // site[0] and site[1] are the two added above, in that order, so hosts[0] answers and
        // hosts[1] is the silent one.
        return {site[0].hostPort(), site[1].hostPort()};
    }

    int reads() { return site[0].received(bvll::Function::ReadBroadcastDistributionTable); }

    // Entries of the folder other than those named.
    std::vector<std::string> others(std::initializer_list<std::string> known) const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (std::find(known.begin(), known.end(), e.path().filename()) == known.end())
                out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(MetricsTest, WrittenWholeWithTheSiteNamedAfterTheList)
{
    const auto hosts = start();
    // One foreign device in the first BBMD's table, for 60 s (and 30 s of grace).
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(site[0].endpoint().port);
    ::inet_pton(AF_INET, "127.0.41.1", &to.sin_addr);
    const std::uint8_t reg[] = {0x81, 0x05, 0x00, 0x06, 0x00, 0x3C};
    ASSERT_EQ(::sendto(fd, reg, sizeof reg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 6);
    ::close(fd);
    // The audit must not start before the registration has landed, or the FDT figures checked
    // below would be missing.
    ASSERT_TRUE(testsupport::waitFor([&] { return site[0].fdt().size() == 1; },
                                     std::chrono::seconds(10)));
    // The site label in every series is plant-7, the list file's name without its extension.
    const auto list = file("plant-7.txt", hosts[0] + '\n' + hosts[1] + '\n');
    const auto out = dir / "bbmd.prom";
    const auto r = bbmdctl(
            {"audit", "--from", list, "--metrics", out, "--timeout", "0.2", "--retries", "0"});
    EXPECT_EQ(r.code, 9) << r.err;
    const std::string text = ctltest::readText(out);
    EXPECT_THAT(text, HasSubstr("bbmd_up{site=\"plant-7\",bbmd=\"" + hosts[0] + "\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("bbmd_up{site=\"plant-7\",bbmd=\"" + hosts[1] + "\"} 0\n"));
    EXPECT_THAT(text,
                HasSubstr("bbmd_audit_findings{site=\"plant-7\",kind=\"silent\","
                          "severity=\"error\"} 1\n"));
    EXPECT_THAT(text,
                HasSubstr("bbmd_fdt_entries{site=\"plant-7\",bbmd=\"" + hosts[0] + "\"} 1\n"));
    // The remaining time must lie between 80 and 90 seconds, which allows up to ten seconds
    // between the registration and the audit's read.
    EXPECT_THAT(text,
                testing::ContainsRegex("bbmd_fdt_min_remaining_seconds\\{site=\"plant-7\","
                                       "bbmd=\"[0-9.:]+\"\\} (8[0-9]|90)\n"));
    EXPECT_THAT(text, Not(HasSubstr("bbmd_fdt_entries{site=\"plant-7\",bbmd=\"" + hosts[1])))
            << "the silent BBMD's table is not known";
    // A newline as the last character means the file ends on a whole line and not partway through
    // one.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(others({"plant-7.txt", "bbmd.prom", "state"}), std::vector<std::string> {})
            << "no temporary file left";
    struct stat st
    { };
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // 0044 are the group-read and other-read bits, and both must be set.
    EXPECT_EQ(st.st_mode & 0044, 0044U) << "node_exporter, another user, must read it";
}

TEST_F(MetricsTest, RefusedPlacesFailBeforeAnythingIsSent)
{
    const auto hosts = start();
    ASSERT_EQ(::mkfifo((dir / "fifo.prom").c_str(), 0600), 0);
    // Three refused places are built here, plus /dev/null: a FIFO, a folder with the file's name,
    // and a path under a folder that does not exist.
    std::filesystem::create_directory(dir / "folder.prom");
    const struct
    {
        const char *name;
        std::string path;
        const char *why;
    } cases[] = {
            {"fifo", dir / "fifo.prom", "not a regular file"},
            {"folder", dir / "folder.prom", "it is a folder"},
            {"missing folder", dir / "gone" / "bbmd.prom", "No such file or directory"},
            {"device", "/dev/null", "not a regular file"},
    };
    for (const auto &c : cases) {
        const auto r = bbmdctl({"audit", hosts[0], "--metrics", c.path});
        EXPECT_EQ(r.code, 4) << c.name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("the metrics")) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.why)) << c.name;
    }
    // Checked after all four runs, so a Read-BDT sent by any one of them would show here.
    EXPECT_EQ(reads(), 0) << "nothing is sent when the file cannot be written";
    const auto both = bbmdctl({"audit", hosts[0], "--metrics", "-", "--json"});
    EXPECT_EQ(both.code, 64) << both.err;
}

TEST_F(MetricsTest, ASymbolicLinkIsReplacedNotFollowed)
{
    const auto hosts = start();
    const auto target = file("elsewhere", "keep me\n");
    // bbmd.prom starts as a symbolic link to another file; that file must keep its text while the
    // link is replaced by a regular file holding the metrics.
    std::filesystem::create_symlink(target, dir / "bbmd.prom");
    const auto r = bbmdctl({"audit", hosts[0], "--metrics", dir / "bbmd.prom"});
    EXPECT_EQ(r.code, 8) << r.err; // its table lists a BBMD not read
    EXPECT_EQ(ctltest::readText(target), "keep me\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "bbmd.prom"));
    EXPECT_THAT(ctltest::readText(dir / "bbmd.prom"), HasSubstr("bbmd_up{"));
}

// A full disk, as the file size limit makes it: the write fails, the last whole
// file stays as it was and the temporary file goes.
TEST_F(MetricsTest, AWriteCutShortKeepsTheLastWholeFile)
{
    const auto hosts = start();
    const auto out = file("bbmd.prom", "# the last whole file\n");
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignoring the
    // signal makes the write fail with an error instead, as a full disk would.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The lowered soft limit holds for every file written until it is restored, so the limit and
    // the signal are both put back straight after the run.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = bbmdctl({"audit", hosts[0], "--metrics", out});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot write the metrics"));
    EXPECT_EQ(ctltest::readText(out), "# the last whole file\n");
    // Nothing beyond the known names is left, so no partial output survives anywhere in the
    // folder.
    EXPECT_EQ(others({"bbmd.prom", "state"}), std::vector<std::string> {});
}

// A signal while the Foreign Device Tables are read: the audit ends interrupted and
// writes neither file, so that neither tells of part of the site as if of all of it.
TEST_F(MetricsTest, AnInterruptDuringTheTableReadsKeepsTheLastFiles)
{
    const auto hosts = start();
    const auto out = file("bbmd.prom", "# the last whole file\n");
    const auto dot = file("site.dot", "// the last whole graph\n");
    site[0].setBehaviour(testsupport::behaving(
            [](testsupport::Behaviour &b) { b.delay = std::chrono::milliseconds(200); }));
    // The thread waits up to 20 seconds for the first Read-FDT to arrive and only then interrupts;
    // if none arrives it does nothing, and the exit check below fails.
    std::thread signaller([&] {
        if (testsupport::waitFor(
                    [&] { return site[0].received(bvll::Function::ReadForeignDeviceTable) > 0; },
                    std::chrono::seconds(20)))
            ctl::interrupt();
    });
    const auto r = bbmdctl({"audit", hosts[0], hosts[1], "--metrics", out, "--dot", dot,
                            "--timeout", "1", "--retries", "0"});
    signaller.join();
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("interrupted while reading the Foreign Device Tables"));
    EXPECT_EQ(ctltest::readText(out), "# the last whole file\n");
    EXPECT_EQ(ctltest::readText(dot), "// the last whole graph\n");
    EXPECT_EQ(others({"bbmd.prom", "site.dot", "state"}), std::vector<std::string> {});
}

} // namespace
