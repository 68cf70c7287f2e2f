// bbmdctl as a careless user, a hostile network and a full disk try it: each row
// is a way it once lost data, sent where it must not, or misreported.

#include "ctl/tests/ctl_fixture.h"
#include "testsupport/standin_ipv6.h"
#include "testsupport/wait.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using bvll::BdtEntry;
using bvll::Function;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::Behaviour;

// The BBMD's starting table; every refusal row checks it is still this afterwards, and the backup
// test looks for its second entry.
const std::vector<BdtEntry> kTable = {
        {{{127, 0, 0, 1}, 47808}, {255, 255, 255, 255}},
        {{{192, 0, 2, 20}, 47809}, {255, 255, 255, 0}},
};

// "@" is the stand-in's HOST:PORT, "@A" its address alone, "%name" a file of the scratch folder.
std::vector<std::string> expand(const std::vector<std::string> &args, testsupport::Bbmd &bbmd,
                                const std::filesystem::path &dir)
{
    std::vector<std::string> out;
    for (const std::string &a : args) {
        if (a == "@")
            out.push_back(bbmd.hostPort());
        else if (a == "@A")
            out.push_back(bbmd.endpoint().text().substr(0, bbmd.endpoint().text().rfind(':')));
        else if (a.starts_with("%"))
            out.push_back((dir / a.substr(1)).string());
        else
            out.push_back(a);
    }
    return out;
}

// ---- refused before anything is sent -------------------------------------------------

struct Refusal
{
    // args use expand's markers; code is the exit status expected and err a part of standard
    // error.
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *err;
};

class Refusals : public CtlTest, public ::testing::WithParamInterface<Refusal>
{ };

// Every file a row may name is made first; a row passes only if code and message match, no
// datagram reached the BBMD and its table is unchanged.
TEST_P(Refusals, NothingSent)
{
    const Refusal &c = GetParam();
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    file("site.bdt", "127.0.0.1\n192.0.2.20:47809 255.255.255.0\n");
    file("empty.bdt", "");
    file("blank.bdt", "  \n\t\n\n");
    file("comments.bdt", "# a site\n# with nothing in it\n");
    file("nul.bdt", std::string(64, '\0'));
    // A named pipe, so the rows naming %fifo give a path that exists but is not a regular file.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    file("twice.bdt", "127.0.0.1\n198.51.100.1\n198.51.100.1:47808\n");
    // Nine characters and 75 spaces put the mask at column 85, past column 79, where the row
    // expects the warning.
    file("long.bdt", "127.0.0.1" + std::string(75, ' ') + "255.255.255.0\n198.51.100.1\n");
    // A port with a leading zero: the check cases expect a warning mentioning 8, and the forced
    // write stores port 8.
    file("octal.bdt", "127.0.0.1 010\n");
    const auto ran = bbmdctl(expand(c.args, bbmd, dir));
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.err));
    EXPECT_EQ(bbmd.datagrams().size(), 0u) << "sent something";
    EXPECT_EQ(bbmd.bdt(), kTable);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Attacks, Refusals, ::testing::Values(
    Refusal {"port_above_range", {"read-bdt", "127.0.0.1:113345"}, 64, "bad port \"113345\""},
    Refusal {"port_minus_one", {"read-bdt", "127.0.0.1:-1"}, 64, "bad port"},
    Refusal {"port_zero", {"read-bdt", "127.0.0.1:0"}, 64, "bad port"},
    Refusal {"port_hex_above_range", {"read-bdt", "127.0.0.1:0x1BAC0"}, 64, "bad port"},
    Refusal {"entry_port_above_range", {"delete-fdt", "@", "10.0.0.5:113345"}, 64, "bad port"},
    Refusal {"local_port_above_range", {"register", "@", "--local-port", "70000"}, 64, "--local-port"},
    Refusal {"timeout_nan", {"read-bdt", "@", "--timeout", "nan"}, 64, "not a number of seconds from 0.001 to 86400"},
    Refusal {"timeout_inf", {"read-bdt", "@", "--timeout", "inf"}, 64, "seconds"},
    Refusal {"timeout_huge", {"read-bdt", "@", "--timeout", "1e10"}, 64, "seconds"},
    Refusal {"timeout_tiny", {"read-bdt", "@", "--timeout", "0.0001"}, 64, "seconds"},
    Refusal {"timeout_before_command", {"--timeout", "nan", "read-bdt", "@"}, 64, "seconds"},
    Refusal {"ipv6", {"read-bdt", "::1"}, 64, "Network Port"},
    Refusal {"ipv6_bracketed", {"read-bdt", "[::1]:47808"}, 64, "Network Port"},
    Refusal {"unknown_command", {"foo", "@"}, 64, "unknown command \"foo\""},
    Refusal {"multicast", {"read-bdt", "224.0.0.1"}, 64, "not a unicast host"},
    Refusal {"limited_broadcast", {"read-fdt", "255.255.255.255"}, 64, "not a unicast host"},
    Refusal {"any_address", {"register", "0.0.0.0"}, 64, "not a unicast host"},
    Refusal {"write_multicast", {"write-bdt", "239.255.255.250", "%site.bdt"}, 64, "not a unicast host"},
    Refusal {"write_empty_file", {"write-bdt", "@", "%empty.bdt"}, 4, "holds no entry"},
    Refusal {"write_blank_file", {"write-bdt", "@", "%blank.bdt"}, 4, "holds no entry"},
    Refusal {"write_comment_file", {"write-bdt", "@", "%comments.bdt"}, 4, "holds no entry"},
    Refusal {"write_nul_file", {"write-bdt", "@", "%nul.bdt"}, 4, "holds no entry"},
    Refusal {"write_missing_file", {"write-bdt", "@", "%none.bdt"}, 4, "No such file or directory"},
    Refusal {"write_folder", {"write-bdt", "@", "%"}, 4, "a folder"},
    Refusal {"write_fifo", {"write-bdt", "@", "%fifo"}, 4, "not a regular file"},
    Refusal {"backup_is_the_input", {"write-bdt", "@", "%site.bdt", "--backup", "%site.bdt"}, 64, "the backup would replace it"},
    Refusal {"write_entry_twice", {"write-bdt", "@", "%twice.bdt"}, 9, "twice.bdt:3: error:"},
    Refusal {"write_text_past_column_79", {"write-bdt", "@", "%long.bdt"}, 8, "long.bdt:1:85: warning:"},
    Refusal {"write_octal_port", {"write-bdt", "@", "%octal.bdt"}, 8, "nothing written (--force writes it as read)"},
    Refusal {"backup_is_a_fifo", {"write-bdt", "@", "%site.bdt", "--backup", "%fifo"}, 4, "not a regular file"}),
    [](const ::testing::TestParamInfo<Refusal> &row) { return std::string(row.param.name); });
// clang-format on

// ---- wrong results ------------------------------------------------------------------

struct Answered
{
    // behaviour is set on the BBMD before the run; code and err are checked as in Refusal.
    const char *name;
    Behaviour behaviour;
    std::vector<std::string> args;
    int code;
    const char *err;
};

class Answers : public CtlTest, public ::testing::WithParamInterface<Answered>
{ };

TEST_P(Answers, TellWhatCame)
{
    const Answered &c = GetParam();
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    bbmd.setBehaviour(c.behaviour);
    file("site.bdt", "127.0.0.1\n198.51.100.1\n");
    auto args = expand(c.args, bbmd, dir);
    // A 0.3 s timeout and no retries keep a row short when the behaviour leaves a request
    // unanswered.
    for (const char *a : {"--timeout", "0.3", "--retries", "0"})
        args.push_back(a);
    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.err));
}

// A behaviour whose result field is code; the rows expect the NAK text to carry that number.
Behaviour resulting(std::uint16_t code)
{
    return testsupport::behaving([code](Behaviour &b) { b.result = code; });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Attacks, Answers, ::testing::Values(
    Answered {"unknown_result_to_read", resulting(0x1234), {"read-bdt", "@"}, 1, "NAK: 0x1234 Unknown"},
    Answered {"register_nak_to_write", resulting(0x0030), {"write-bdt", "@", "%site.bdt", "--no-backup"}, 1, "NAK: 0x0030"},
    Answered {"malformed_instead", testsupport::behaving([](Behaviour &b) { b.garbage = Behaviour::Garbage::Instead; }), {"read-fdt", "@"}, 6, "malformed"}),
    [](const ::testing::TestParamInfo<Answered> &row) { return std::string(row.param.name); });
// clang-format on

TEST_F(CtlTest, SameTableSendsNothingUnlessForced)
{
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    // same.bdt leaves out the first entry's default port and full mask, so the table is judged the
    // same on parsed entries, not on text.
    const auto same = file("same.bdt", "127.0.0.1\n192.0.2.20:47809 255.255.255.0\n").string();
    auto ran = bbmdctl({"write-bdt", bbmd.hostPort(), same});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("nothing sent (--force writes anyway)"));
    EXPECT_EQ(bbmd.received(Function::WriteBroadcastDistributionTable), 0);
    ran = bbmdctl({"write-bdt", bbmd.hostPort(), same, "--force"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(bbmd.received(Function::WriteBroadcastDistributionTable), 1);

    // An empty table is written only when asked for.
    ran = bbmdctl({"write-bdt", bbmd.hostPort(), file("e.bdt", "").string(), "--allow-empty"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(bbmd.bdt().empty());
}

TEST_F(CtlTest, CheckTellsEveryDropAndErrorWithItsLine)
{
    // Each case: the file's text, the exit code expected and parts of standard output expected in
    // order; an empty list means standard output must be empty.
    const struct
    {
        const char *text;
        int code;
        std::vector<std::string> lines; // parts of standard output, in order
    } cases[] = {
            {"# fine\n127.0.0.1\n198.51.100.1:47809 255.255.255.255\n", 0, {}},
            {"127.0.0.1 010\n", 8, {"x.bdt:1:", "warning:", "8"}},
            {"127.0.0.1\x1a\n198.51.100.1\n", 8, {"x.bdt:2:1:", "warning:", "Ctrl-Z"}},
            {"127.0.0.1 47808 255.255.255.0 extra\n", 8, {"x.bdt:1:", "warning:"}},
            {"224.0.0.1\n", 9, {"x.bdt:1:", "error:", "multicast"}},
            {"192.0.2.255 47808 255.255.255.0\n", 9, {"x.bdt:1:", "error:", "broadcast"}},
            {"192.0.2.1 47808 255.0.255.0\n", 9, {"x.bdt:1:", "error:"}},
    };
    for (const auto &c : cases) {
        const auto path = file("x.bdt", c.text);
        const auto ran = bbmdctl({"check", path.string()});
        EXPECT_EQ(ran.code, c.code) << c.text << ran.out << ran.err;
        std::size_t at = 0;
        // at moves past each match so the parts must appear in order; after a miss at is npos, and
        // every later find from npos misses too.
        for (const std::string &part : c.lines) {
            at = ran.out.find(part, at);
            EXPECT_NE(at, std::string::npos) << c.text << ": " << part << " in " << ran.out;
        }
        if (c.lines.empty()) {
            EXPECT_EQ(ran.out, "");
        }
    }
    // Standard input, and a write that goes on with --force.
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    const auto octal = file("octal.bdt", "127.0.0.1 010\n");
    // With --force the octal-looking port is written as read, as port 8 with the full mask.
    const auto forced = bbmdctl({"write-bdt", bbmd.hostPort(), octal.string(), "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(bbmd.bdt(), (std::vector<BdtEntry> {{{{127, 0, 0, 1}, 8}, {255, 255, 255, 255}}}));
}

TEST_F(CtlTest, BackupReplacesALinkAndLeavesItsTargetAlone)
{
    // The backup path is a link to a file that must stay as it was: the write must replace the
    // link itself with the backup, which holds the table read before the write. The second write
    // backs up through a dangling link and must not create the link's missing folder.
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    const auto target = file("precious.txt", "keep me\n");
    const auto link = dir / "backup.bdt";
    std::filesystem::create_symlink(target, link);
    const auto dangling = dir / "dangling.bdt";
    std::filesystem::create_symlink(dir / "nowhere" / "x", dangling);
    const auto bdtFile = file("new.bdt", "127.0.0.1\n198.51.100.1\n").string();

    auto ran = bbmdctl({"write-bdt", bbmd.hostPort(), bdtFile, "--backup", link.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ctltest::readText(target), "keep me\n");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_THAT(ctltest::readText(link), HasSubstr("192.0.2.20:47809 255.255.255.0"));

    ran = bbmdctl({"write-bdt", bbmd.hostPort(), file("again.bdt", "127.0.0.1\n").string(),
                   "--backup", dangling.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_THAT(ctltest::readText(dangling), HasSubstr("198.51.100.1:47808"));
}

TEST_F(CtlTest, InterruptAwaitingTheWriteSaysItWasSent)
{
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    // The BBMD delays its answer by 2 s; the thread polls in 5 ms steps, up to about 10 s, until
    // the write has arrived, so the interrupt falls while the answer is awaited.
    bbmd.setBehaviour(
            testsupport::behaving([](Behaviour &b) { b.delay = std::chrono::milliseconds(2000); }));
    const auto bdtFile = file("new.bdt", "127.0.0.1\n198.51.100.1\n").string();
    std::thread interrupter([&] {
        for (int i = 0; i < 2000 && bbmd.received(Function::WriteBroadcastDistributionTable) == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ctl::interrupt();
    });
    const auto ran = bbmdctl({"write-bdt", bbmd.hostPort(), bdtFile, "--no-backup"});
    interrupter.join();
    EXPECT_EQ(ran.code, ctl::kExitInterrupted);
    EXPECT_THAT(
            ran.err,
            HasSubstr("the write was sent to " + bbmd.hostPort() + " but its result is unknown"));
}

TEST_F(CtlTest, JsonOfATextThatIsNotUtf8)
{
    // The path's bytes are not UTF-8 and the file does not exist; the JSON report must still
    // parse, with those bytes in the file field replaced by U+FFFD, encoded as EF BF BD.
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    const auto ran =
            bbmdctl({"write-bdt", bbmd.hostPort(), (dir / "\xff\xfe.bdt").string(), "--json"});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["status"], "file-error");
    EXPECT_THAT(j["file"].get<std::string>(), HasSubstr("\xEF\xBF\xBD"));
}

// ---- the real program: its standard output, its signals --------------------------------

struct Child
{
    // The child's exit status when it exited, else 128 plus the signal number, as shells report
    // it.
    pid_t pid = -1;
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// Runs bbmdctl with standard output on outPath, or closed for none (standard error
// to /dev/null).
Child spawn(const std::vector<std::string> &args, const char *outPath)
{
    // In the child, standard error goes to /dev/null and standard output to outPath, or is closed;
    // if execv fails the child leaves with 127 through _exit, which runs no atexit handlers.
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        if (outPath == nullptr) {
            ::close(STDOUT_FILENO);
        } else {
            const int out = ::open(outPath, O_WRONLY);
            ::dup2(out, STDOUT_FILENO);
        }
        // argv[0] is the program name, and the list ends with the null pointer execv needs.
        std::vector<char *> argv {const_cast<char *>("bbmdctl")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(BBMDCTL_PROGRAM, argv.data());
        ::_exit(127);
    }
    return c;
}

// /dev/full fails every write with no space, so both text and JSON output must end with the
// file-error code; a closed standard output must too, even for --version, while /dev/null takes
// the writes and gives success.
TEST_F(CtlTest, FullStandardOutputIsAFileError)
{
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    EXPECT_EQ(spawn({"read-bdt", bbmd.hostPort()}, "/dev/full").wait(), ctl::kExitFileError);
    EXPECT_EQ(spawn({"read-fdt", bbmd.hostPort(), "--json"}, "/dev/full").wait(),
              ctl::kExitFileError);
    // Closed: no later descriptor (a socket, a backup) may take its place.
    EXPECT_EQ(spawn({"read-bdt", bbmd.hostPort()}, nullptr).wait(), ctl::kExitFileError);
    EXPECT_EQ(spawn({"--version"}, nullptr).wait(), ctl::kExitFileError);
    EXPECT_EQ(spawn({"read-bdt", bbmd.hostPort()}, "/dev/null").wait(), ctl::kExitOk);
}

TEST_F(CtlTest, HangUpEndsKeepAndDeletesTheEntry)
{
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    // For each signal a registration with --keep is started, the test waits up to about 10 s for
    // its FDT entry, then signals it and expects a clean exit with the entry deleted.
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        Child c = spawn({"register", bbmd.hostPort(), "--keep", "--ttl", "60"}, "/dev/null");
        for (int i = 0; i < 2000 && bbmd.fdt().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(bbmd.fdt().size(), 1u);
        ::kill(c.pid, signal);
        EXPECT_EQ(c.wait(), ctl::kExitOk) << "signal " << signal;
        EXPECT_TRUE(bbmd.fdt().empty()) << "signal " << signal;
    }
}

TEST_F(CtlTest, HangUpEndsKeepOverIpv6AndDeletesTheEntry)
{
    // The same three signals over IPv6, with waitFor giving each registration up to 10 s to
    // appear.
    testsupport::Ipv6Bbmd bbmd;
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        Child c = spawn({"register", bbmd.hostPort(), "--keep", "--ttl", "60"}, "/dev/null");
        ASSERT_TRUE(testsupport::waitFor([&] { return bbmd.fdt().size() == 1; },
                                         std::chrono::seconds(10)));
        ::kill(c.pid, signal);
        EXPECT_EQ(c.wait(), ctl::kExitOk) << "signal " << signal;
        EXPECT_TRUE(bbmd.fdt().empty()) << "signal " << signal;
    }
}

} // namespace
