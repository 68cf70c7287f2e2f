// site apply and restore against a site of stand-ins of mixed revisions: every run
// ends with each BBMD written and verified, or the site read back exactly as before.

#include "ctl/tests/site_fixture.h"

#include "ctl/errors.h"
#include "ctl/input_file.h"

#include "bdt/bdt_diff.h"
#include "bvll/text_format.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <sstream>

namespace {

using ctltest::bbmdctl;
using ctltest::Ran;
using testing::HasSubstr;
using testing::Not;

constexpr std::size_t kBbmds = 5;

using Fault = void (*)(testsupport::Bbmd &);

struct ApplyCase
{
    const char *name;
    bool allHoldTheirTable; // nothing to do
    std::size_t faulty; // index of the faulty BBMD, kBbmds for none
    Fault fault;
    int code;
    std::vector<const char *> states; // each BBMD's line of the report
};

void refuses(testsupport::Bbmd &b)
{
    b.setBehaviour(
            testsupport::behaving([](testsupport::Behaviour &x) { x.writes.refuse = true; }));
}
void keepsItsTable(testsupport::Bbmd &b)
{
    b.setBehaviour(testsupport::behaving([](testsupport::Behaviour &x) { x.ignoreWrites = true; }));
}
void garblesWhileAnsweringError(testsupport::Bbmd &b)
{
    auto d = *b.device();
    d.garbageOnWrite = true;
    b.setDevice(d);
}
void silentAfterItsBackup(testsupport::Bbmd &b)
{
    b.setBehaviour(testsupport::behaving(
            [](testsupport::Behaviour &x) { x.writes.silentFromWrite = true; }));
}
void interruptsAtItsWrite(testsupport::Bbmd &b)
{
    // Once: the rollback's write to it must not be interrupted again.
    b.setBehaviour(testsupport::behaving([](testsupport::Behaviour &x) {
        x.writes.onWrite = [fired = std::make_shared<std::atomic<bool>>(false)] {
            if (!fired->exchange(true))
                ctl::interrupt();
        };
    }));
}

// An interrupt as the nth write to it arrives.
void interruptsAtWrite(testsupport::Bbmd &b, int nth)
{
    b.setBehaviour(testsupport::behaving([nth](testsupport::Behaviour &x) {
        x.writes.onWrite = [nth, seen = std::make_shared<std::atomic<int>>(0)] {
            if (++*seen == nth)
                ctl::interrupt();
        };
    }));
}

class SiteApplyTest : public ctltest::SiteTest
{
protected:
    // Revisions 16 (Write-BDT) and 28 (the Network Port) in turn, each holding only
    // itself; the site file wants the mesh.
    void start()
    {
        SiteTest::start({kBbmds, false,
                         [](std::size_t i) -> std::uint8_t { return i % 2 == 0 ? 16 : 28; }});
        path = file("site.toml", siteFile()).string();
    }
    Ran apply(std::vector<std::string> more = {})
    {
        std::vector<std::string> a {"site",       "apply", path,           "--yes",
                                    "--parallel", "1",     "--timeout",    "0.3",
                                    "--retries",  "0",     "--backup-dir", (dir / "runs").string()};
        a.insert(a.end(), more.begin(), more.end());
        return bbmdctl(a);
    }
    std::vector<std::filesystem::path> runs() const
    {
        std::vector<std::filesystem::path> out;
        if (std::filesystem::exists(dir / "runs"))
            for (const auto &e : std::filesystem::directory_iterator(dir / "runs"))
                out.push_back(e.path());
        return out;
    }

    std::string path;
};

TEST_F(SiteApplyTest, EachRunEndsWrittenOrAsBefore)
{
    const char *written = "written and verified";
    const char *rolledBack = "rolled back and verified";
    const char *notWritten = "not written (the run stopped first)";
    const ApplyCase cases[] = {
            {"nothing to do", true, kBbmds, nullptr, 0, {}},
            {"all differ, revisions 16 and 28",
             false,
             kBbmds,
             nullptr,
             0,
             {written, written, written, written, written}},
            {"one refuses the write",
             false,
             2,
             refuses,
             1,
             {rolledBack, rolledBack, "unchanged: ", notWritten, notWritten}},
            {"one acknowledges and keeps its table",
             false,
             2,
             keepsItsTable,
             3,
             {rolledBack, rolledBack, rolledBack, notWritten, notWritten}},
            // It garbles the rollback too: honestly unknown, the rest put back.
            {"one garbles its table while answering Error",
             false,
             3,
             garblesWhileAnsweringError,
             3,
             {rolledBack, rolledBack, rolledBack,
              "state unknown: the rollback failed: ", notWritten}},
            {"one goes silent after its backup",
             false,
             2,
             silentAfterItsBackup,
             2,
             {rolledBack, rolledBack, "state unknown: the rollback failed: ", notWritten,
              notWritten}},
            {"an interrupt during the third write",
             false,
             2,
             interruptsAtItsWrite,
             130,
             {rolledBack, rolledBack, rolledBack, notWritten, notWritten}},
    };
    for (const ApplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ctl::clearInterrupt();
        std::filesystem::remove_all(dir / "runs");
        start();
        if (c.allHoldTheirTable)
            for (std::size_t i = 0; i < kBbmds; ++i)
                bbmd(i).setBdt(mesh(i));
        if (c.fault != nullptr)
            c.fault(bbmd(c.faulty));
        const auto before = tables();

        const Ran r = apply();
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        for (std::size_t i = 0; i < c.states.size(); ++i)
            EXPECT_THAT(r.out, HasSubstr(line(i, c.states[i]))) << r.out;
        if (c.code == 0 && !c.allHoldTheirTable) {
            for (std::size_t i = 0; i < kBbmds; ++i) {
                auto held = bbmd(i).bdt();
                EXPECT_TRUE(bdt::diff(held, mesh(i)).empty()) << i;
            }
        }
        if (c.code != 0) {
            // The site after a failed apply is the site before it, but for a BBMD
            // whose state is honestly unknown and whose table did change.
            auto after = tables();
            if (c.fault == garblesWhileAnsweringError)
                after[c.faulty] = before[c.faulty];
            EXPECT_EQ(after, before);
            EXPECT_THAT(r.err, HasSubstr("putting back"));
        }
        if (c.allHoldTheirTable) {
            EXPECT_TRUE(runs().empty());
            for (std::size_t i = 0; i < kBbmds; ++i)
                EXPECT_EQ(bbmd(i).received(bvll::Function::WriteBroadcastDistributionTable), 0);
        } else {
            // One folder for the run: every BBMD's table and the manifest.
            ASSERT_EQ(runs().size(), 1U);
            EXPECT_TRUE(std::filesystem::exists(runs()[0] / "manifest.json"));
            for (std::size_t i = 0; i < kBbmds; ++i)
                EXPECT_TRUE(std::filesystem::exists(
                        runs()[0]
                        / (bvll::ipv4Text(at[i].address) + '_' + std::to_string(port) + ".bdt")));
        }
    }
}

TEST_F(SiteApplyTest, RestorePutsARunBack)
{
    start();
    const auto before = tables();
    Ran r = apply();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(runs().size(), 1U);
    const auto run = runs()[0];
    r = bbmdctl({"site", "restore", run.string(), "--yes", "--timeout", "0.3", "--backup-dir",
                 (dir / "runs").string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(tables(), before);
    // The restore is a run of its own, with its own backups of what it replaced.
    EXPECT_EQ(runs().size(), 2U);

    r = bbmdctl({"site", "restore", (dir / "nowhere").string(), "--yes"});
    EXPECT_EQ(r.code, 4);
}

TEST_F(SiteApplyTest, NotOnATerminalWithoutYesNothingIsWritten)
{
    start();
    const Ran r = bbmdctl({"site", "apply", path, "--timeout", "0.3"});
    EXPECT_EQ(r.code, 64);
    EXPECT_THAT(r.err, HasSubstr("--yes"));
    for (std::size_t i = 0; i < kBbmds; ++i)
        EXPECT_EQ(bbmd(i).bdt().size(), 1U);
}

// The first interrupt at the third write, the second as the rollback's first write
// arrives: the rollback stops there, as a second Ctrl+C does, and the report says
// which BBMDs may hold what they were written, and how to put them back.
TEST_F(SiteApplyTest, ASecondInterruptDuringTheRollbackStopsItAndSaysWhatIsLeft)
{
    start();
    interruptsAtWrite(bbmd(2), 1);
    interruptsAtWrite(bbmd(0), 2);
    const auto before = tables();
    const Ran r = apply();
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("putting back"));
    // Nothing is sent after the second interrupt: the second BBMD keeps its write.
    EXPECT_EQ(bbmd(1).bdt(), mesh(1));
    EXPECT_EQ(tables()[3], before[3]);
    EXPECT_THAT(r.out, HasSubstr(line(1, "written and verified, NOT rolled back")));
    EXPECT_THAT(r.out, HasSubstr(line(3, "not written")));
    // The last line names each BBMD that may be left changed, and none that is not.
    const std::string last = r.err.substr(r.err.rfind("bbmdctl: site apply: "));
    EXPECT_THAT(last, Not(HasSubstr("every BBMD written was put back"))) << r.err;
    for (const std::size_t i : {0U, 1U, 2U})
        EXPECT_THAT(last, HasSubstr(bvll::bipText(at[i]))) << r.err;
    for (const std::size_t i : {3U, 4U})
        EXPECT_THAT(last, Not(HasSubstr(bvll::bipText(at[i])))) << r.err;
    EXPECT_THAT(r.err, HasSubstr("bbmdctl site restore "));
}

// A plan nobody can see is no plan to write by: with standard output closed or
// full, nothing is written (the report could not be given either).
TEST_F(SiteApplyTest, NothingIsWrittenWhenThePlanCannotBeShown)
{
    start();
    const auto before = tables();
    std::ostream closed(nullptr);
    std::ostringstream err;
    const int code = ctl::run({"site", "apply", path, "--yes", "--timeout", "0.3", "--backup-dir",
                               (dir / "runs").string()},
                              {closed, err, false, false});
    EXPECT_EQ(code, 4) << err.str();
    EXPECT_THAT(err.str(), HasSubstr("standard output")) << err.str();
    EXPECT_THAT(err.str(), HasSubstr("nothing written")) << err.str();
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(runs().empty());
}

// A backup folder that cannot be made (a file, a dangling link in its place):
// nothing is written, and the message names the folder.
TEST_F(SiteApplyTest, ABackupFolderThatCannotBeMadeStopsBeforeAnyWrite)
{
    start();
    const auto before = tables();
    const auto plain = file("plain", "");
    const auto dangling = dir / "dangling";
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    for (const auto &folder : {plain, plain / "runs", dangling}) {
        SCOPED_TRACE(folder.string());
        const Ran r = bbmdctl({"site", "apply", path, "--yes", "--timeout", "0.3", "--backup-dir",
                               folder.string()});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_THAT(r.err,
                    HasSubstr("cannot make the run's backup folder " + folder.string() + ": "));
        EXPECT_THAT(r.err, HasSubstr("nothing written"));
        EXPECT_EQ(tables(), before);
    }
}

// A manifest's backups are files of its own folder, whatever it says.
TEST_F(SiteApplyTest, RestoreReadsOnlyTheRunsOwnBackups)
{
    start();
    Ran r = apply();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(runs().size(), 1U);
    const auto run = runs()[0];
    const auto manifest = run / "manifest.json";
    const std::string text = ctltest::readText(manifest);
    const std::string first = bvll::ipv4Text(at[0].address) + '_' + std::to_string(port) + ".bdt";
    const auto cases = {"../" + run.filename().string() + "/" + first, (run / first).string()};
    for (const std::string &elsewhere : cases) {
        SCOPED_TRACE(elsewhere);
        std::string changed = text;
        changed.replace(changed.find('"' + first + '"'), first.size() + 2, '"' + elsewhere + '"');
        ctltest::writeText(manifest, changed);
        r = bbmdctl({"site", "restore", run.string(), "--yes", "--timeout", "0.3", "--backup-dir",
                     (dir / "runs").string()});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_THAT(r.err, HasSubstr("is not a file of the run's folder"));
    }
    // A FIFO where a backup is: refused at once, with why.
    ctltest::writeText(manifest, text);
    std::filesystem::remove(run / first);
    ASSERT_EQ(::mkfifo((run / first).c_str(), 0600), 0);
    r = bbmdctl({"site", "restore", run.string(), "--yes", "--timeout", "0.3", "--backup-dir",
                 (dir / "runs").string()});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_THAT(r.err, HasSubstr("not a regular file"));
    EXPECT_EQ(bbmd(0).bdt(), mesh(0));
}

// apply's question on a terminal: a signal while it waits ends the wait (a
// terminal's read restarted after Ctrl+C, so that only a typed line ended it).
TEST(SiteApplyQuestion, AnAnswerItsEndOrASignal)
{
    const auto answerTo = [](const std::string &typed, bool closed) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        if (closed)
            ::close(fds[1]);
        std::optional<std::string> answer;
        try {
            answer = ctl::readAnswer(fds[0]);
        } catch (const ctl::Interrupted &) {
            answer = "(interrupted)";
        }
        ::close(fds[0]);
        if (!closed)
            ::close(fds[1]);
        return answer;
    };
    ctl::clearInterrupt();
    EXPECT_EQ(answerTo("yes\nmore", false), "yes");
    EXPECT_EQ(answerTo("y", true), "y");
    EXPECT_EQ(answerTo("", true), std::nullopt);
    ctl::interrupt(); // nothing typed, the writer still there
    EXPECT_EQ(answerTo("", false), "(interrupted)");
    ctl::clearInterrupt();
}

} // namespace
