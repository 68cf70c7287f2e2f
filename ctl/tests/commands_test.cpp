/*
 * Tests the bbmdctl command-line program by running it in-process through the fixture's bbmdctl
 * helper against BBMDs added to the fixture's site on loopback. Each BBMD's Behaviour can be set
 * to NAK, stay silent, delay, send garbage, answer from another port or address, or ignore writes.
 * A parameterised table ties each exit code and a piece of standard error to one way of reaching
 * it. Further tests cover read-bdt text and JSON, the write-bdt sequence of backup read, write and
 * verify read, and the foreign device table commands. The last tests check that help, man page and
 * README agree on exit codes.
 */
#include "ctl/tests/ctl_fixture.h"

#include "bdt/bdt_writer.h"
#include "ctl/options.h"
#include "ctl/step_outcome.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <regex>
#include <set>

namespace {

using bvll::BdtEntry;
using bvll::Function;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::Behaviour;

const std::vector<BdtEntry> kTable = {
        {{{127, 0, 0, 1}, 47808}, {255, 255, 255, 255}},
        {{{192, 0, 2, 20}, 47809}, {255, 255, 255, 0}},
};

constexpr const char *kNewTable = "# site A\n"
                                  "127.0.0.1\n"
                                  "192.0.2.20:47809 255.255.255.255\n"
                                  "198.51.100.1 0xBAC1\n";

// ---- every exit code, one row per way of getting it --------------------------

struct ExitCase
{
    // Also the instance's test name, through the generator at the end of INSTANTIATE_TEST_SUITE_P,
    // so it must be unique and use only letters, digits and underscores.
    const char *name;
    // Set on the row's BBMD before the run; {} leaves every field at its default.
    Behaviour behaviour;
    // A "%" argument has the sign stripped and the rest joined to the scratch folder, so
    // "%new.bdt/x.bdt" names a path beneath an ordinary file.
    std::vector<std::string> args; // "@" stands for the stand-in's HOST:PORT, "%" for a file
    // Expected exit status of ctl::run.
    int code;
    // An empty string matches any output, since every string contains it.
    const char *err; // a part of standard error
};

// Lets a table row state only the Behaviour fields it changes, as a lambda that edits a Behaviour;
// testsupport::behaving turns that lambda into the Behaviour value.
template<class Change> Behaviour with(Change change)
{
    return testsupport::behaving(change);
}

// Joins the CtlTest fixture, with its scratch folder and site, to one ExitCase row per instance.
class ExitCodes : public CtlTest, public ::testing::WithParamInterface<ExitCase>
{ };

// Each row gets a fresh BBMD and the same two files, so rows cannot affect one another.
TEST_P(ExitCodes, Table)
{
    const ExitCase &c = GetParam();
    testsupport::Bbmd &bbmd = site.add({127, 0, 0, 1}, 0, kTable);
    bbmd.setBehaviour(c.behaviour);
    const auto bdtFile = file("new.bdt", kNewTable);
    file("bad.bdt", "127.0.0.1\n127.0.0.2 47808 255.255.256.0\n");
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        // Only an argument that is exactly "@" is replaced; "@" inside a longer argument stays as
        // written.
        if (a == "@")
            args.push_back(bbmd.hostPort());
        else if (a.starts_with("%"))
            args.push_back((dir / a.substr(1)).string());
        else
            args.push_back(a);
    }
    const ctltest::Ran ran = bbmdctl(args);
    // The program's standard error is printed with a failed check, so a wrong code shows its
    // reason.
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.err));
    // Whatever went wrong, each message is one line that names the program.
    std::istringstream lines(ran.err);
    // Every line of standard error must carry the prefix; an empty output passes, since the loop
    // then never runs.
    for (std::string line; std::getline(lines, line);)
        EXPECT_THAT(line, testing::StartsWith("bbmdctl: "));
}

// A 0.2 s timeout and no retries make the rows that get no answer end quickly. With retries at 0
// there is one attempt, which is where "in 1 attempt of 0.2 s" comes from.
const std::vector<std::string> kFast = {"--timeout", "0.2", "--retries", "0"};

// Puts head before tail, with tail defaulting to kFast. Rows that list arguments without this
// helper run with the program's own timing.
std::vector<std::string> args(std::initializer_list<std::string> head,
                              const std::vector<std::string> &tail = kFast)
{
    std::vector<std::string> all(head);
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

// Rows are grouped by code: 0 answered, 1 NAK, 2 no answer, 3 verify mismatch, 4 file error, 6
// malformed only, 64 usage. The lambda at the end names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
        Codes, ExitCodes,
        ::testing::Values(
                ExitCase {"answered", {}, args({"read-bdt", "@"}), 0, ""},
                ExitCase {"garbage_first_is_ignored",
                          with([](Behaviour &b) { b.garbage = Behaviour::Garbage::Before; }),
                          args({"read-bdt", "@"}), 0, ""},
                ExitCase {"answer_twice", with([](Behaviour &b) { b.twice = true; }),
                          args({"read-bdt", "@"}), 0, ""},
                ExitCase {"late_within_timeout",
                          with([](Behaviour &b) { b.delay = std::chrono::milliseconds(100); }),
                          args({"read-bdt", "@"}, {"--timeout", "2", "--retries", "0"}), 0, ""},
                ExitCase {"nak", with([](Behaviour &b) { b.nak = true; }), args({"read-bdt", "@"}),
                          1, "answered with a NAK: 0x0020 Read Broadcast Distribution Table Nak"},
                ExitCase {"write_nak_hint", with([](Behaviour &b) { b.nak = true; }),
                          args({"write-bdt", "@", "%new.bdt", "--no-backup"}), 1,
                          "revision 17 and later refuse this write by design"},
                ExitCase {"register_nak", with([](Behaviour &b) { b.nak = true; }),
                          args({"register", "@"}), 1, "0x0030 Register Foreign Device Nak"},
                ExitCase {"silent", with([](Behaviour &b) { b.silent = true; }),
                          args({"read-fdt", "@"}), 2, "no answer from 127.0.0.1:"},
                ExitCase {"late_beyond_timeout",
                          with([](Behaviour &b) { b.delay = std::chrono::milliseconds(400); }),
                          args({"read-bdt", "@"}), 2, "in 1 attempt of 0.2 s"},
                ExitCase {"garbage_instead",
                          with([](Behaviour &b) { b.garbage = Behaviour::Garbage::Instead; }),
                          args({"read-bdt", "@"}), 6, "answered only with malformed datagrams"},
                ExitCase {"answer_from_other_port",
                          with([](Behaviour &b) { b.fromOtherPort = true; }),
                          args({"read-bdt", "@"}), 2, "no answer"},
                ExitCase {"answer_from_other_address", with([](Behaviour &b) {
                              // An answer from an address other than the one asked is not taken as
                              // the answer, so the row ends as no answer, the same as the one from
                              // another port.
                              b.fromAddress = bvll::Ipv4 {127, 0, 0, 9};
                          }),
                          args({"register", "@"}), 2, "no answer"},
                ExitCase {"write_verified_different",
                          with([](Behaviour &b) { b.ignoreWrites = true; }),
                          args({"write-bdt", "@", "%new.bdt"}), 3, "holds another table"},
                ExitCase {"bad_bdt_file",
                          {},
                          args({"write-bdt", "@", "%bad.bdt"}),
                          4,
                          "bad.bdt line 2 (Subnet Mask)"},
                ExitCase {"missing_bdt_file",
                          {},
                          args({"write-bdt", "@", "%none.bdt"}),
                          4,
                          "Bad file: "},
                ExitCase {"missing_capture", {}, {"decode", "%none.pcap"}, 4, "none.pcap"},
                ExitCase {"unwritable_backup",
                          {},
                          args({"write-bdt", "@", "%new.bdt", "--backup", "%new.bdt/x.bdt"}),
                          4,
                          "cannot write the backup"},
                ExitCase {"bad_port_text", {}, {"read-bdt", "127.0.0.1:47808 "}, 64, "bad port"},
                ExitCase {"no_host", {}, {"read-bdt", ":47808"}, 64, "no host"},
                ExitCase {"unknown_option", {}, {"read-bdt", "@", "--frobnicate"}, 64, ""},
                ExitCase {"missing_argument", {}, {"write-bdt", "@"}, 64, "FILE"},
                ExitCase {"no_command", {}, {}, 64, ""},
                ExitCase {"entry_not_dotted",
                          {},
                          {"delete-fdt", "@", "host.example:47808"},
                          64,
                          "is not a.b.c.d[:port]"},
                ExitCase {"bad_function_filter",
                          {},
                          {"decode", "%x", "--function", "0x100"},
                          64,
                          "--function"}),
        [](const auto &row) { return std::string(row.param.name); });

// monitor asked to bind the port the BBMD already holds must end with the network error code and
// the system's own error text.
TEST_F(CtlTest, BindInUseIsANetworkError)
{
    testsupport::Bbmd &bbmd = site.add();
    // The short --duration keeps the run brief if the bind ever succeeds.
    const auto ran = bbmdctl({"monitor", "--bind", "127.0.0.1", "--port",
                              std::to_string(bbmd.endpoint().port), "--duration", "0.1"});
    EXPECT_EQ(ran.code, ctl::kExitNetworkError);
    EXPECT_THAT(ran.err, HasSubstr("Address already in use"));
}

// ---- read-bdt and the round trip ----------------------------------------------

TEST_F(CtlTest, ReadBdtThenWriteBdtCopiesTheTable)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    // The second BBMD sits at another loopback address with an empty table, so anything it holds
    // afterwards came from the write.
    testsupport::Bbmd &b = site.add({127, 0, 0, 2}, 0, {});

    // The heading names the BBMD twice, once as it was given and once as it answered; here both
    // are hostPort.
    const auto read = bbmdctl({"read-bdt", a.hostPort()});
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out,
              "# Broadcast Distribution Table of " + a.hostPort() + " (" + a.hostPort()
                      + ")\n"
                        "# address:port mask\n"
                        "127.0.0.1:47808 255.255.255.255\n"
                        "192.0.2.20:47809 255.255.255.0\n");
    // The read output, heading and comments included, is used unchanged as the input file, which
    // shows read-bdt output is valid write-bdt input.
    const auto copy = file("site.bdt", read.out);

    // No backup option is given, so the default backup goes under the scratch folder's state
    // directory.
    const auto write = bbmdctl({"write-bdt", b.hostPort(), copy.string()});
    ASSERT_EQ(write.code, 0) << write.err;
    EXPECT_EQ(b.bdt(), kTable);
    // Every entry is listed with "+", since b's table was empty before the write.
    EXPECT_EQ(write.out,
              "+ 127.0.0.1:47808 255.255.255.255\n"
              "+ 192.0.2.20:47809 255.255.255.0\n");
    EXPECT_THAT(write.err, HasSubstr("written and verified: 2 entries"));
    EXPECT_EQ(b.received(Function::WriteBroadcastDistributionTable), 1);
    EXPECT_EQ(b.received(Function::ReadBroadcastDistributionTable), 2); // backup, verify
}

TEST_F(CtlTest, ReadBdtJson)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    // Besides the table, the JSON carries the command, the BBMD as address and port, the schema
    // number, the status and the exit code.
    const auto ran = bbmdctl({"read-bdt", a.hostPort(), "--json"});
    ASSERT_EQ(ran.code, 0);
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["command"], "read-bdt");
    EXPECT_EQ(j["bbmd"], (nlohmann::json {{"address", "127.0.0.1"}, {"port", a.endpoint().port}}));
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["exit"], 0);
    EXPECT_EQ(j["bdt"], nlohmann::json::parse(R"([
        {"address": "127.0.0.1", "port": 47808, "mask": "255.255.255.255"},
        {"address": "192.0.2.20", "port": 47809, "mask": "255.255.255.0"}])"));

    // The same BBMD is switched to NAK. The JSON is still printed on standard output, with status
    // "nak" and the NAK's code and text under "result".
    a.setBehaviour(with([](Behaviour &b) { b.nak = true; }));
    const auto nak = bbmdctl({"read-bdt", a.hostPort(), "--json"});
    EXPECT_EQ(nak.code, 1);
    const auto n = nlohmann::json::parse(nak.out);
    EXPECT_EQ(n["status"], "nak");
    EXPECT_EQ(n["result"]["code"], 0x20);
    EXPECT_EQ(n["result"]["text"], "Read Broadcast Distribution Table Nak");
}

TEST_F(CtlTest, VerboseShowsIgnoredDatagrams)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    a.setBehaviour(with([](Behaviour &b) { b.garbage = Behaviour::Garbage::Before; }));
    // With -v, each datagram sent and each ignored one is written to standard error as a heading,
    // a description or sender, hex octets and a dashed line.
    const auto ran = bbmdctl({"read-bdt", a.hostPort(), "-v"});
    ASSERT_EQ(ran.code, 0);
    EXPECT_THAT(ran.err,
                HasSubstr("sent to " + a.hostPort()
                          + "\nRead Broadcast Distribution "
                            "Table\n81 02 00 04 \n----------\n"));
    EXPECT_THAT(ran.err,
                HasSubstr("ignored, from " + a.hostPort() + ":\n127.0.0.1:\nDE AD BE EF \n"));
}

// ---- write-bdt: the safe write --------------------------------------------------

TEST_F(CtlTest, BadFileSendsNothing)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    const auto bad = file("bad.bdt", "# comment\n192.0.2.1:\n");
    const auto ran = bbmdctl({"write-bdt", a.hostPort(), bad.string(), "--json"});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    // Standard error is exactly one line, while the JSON on standard output still reports the
    // file-error status.
    EXPECT_EQ(ran.err,
              "bbmdctl: write-bdt: Error parsing " + bad.string() + " line 2 (UDP Port)\n");
    EXPECT_EQ(nlohmann::json::parse(ran.out)["status"], "file-error");
    // The file is parsed before anything is sent, so a bad file leaves the BBMD with no datagrams
    // at all.
    EXPECT_TRUE(a.datagrams().empty());
}

TEST_F(CtlTest, DryRunShowsChangesAndOctetsAndWritesNothing)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    const auto bdtFile = file("new.bdt", kNewTable);
    const auto backup = dir / "before.bdt";
    const auto ran = bbmdctl({"write-bdt", a.hostPort(), bdtFile.string(), "--dry-run", "--backup",
                              backup.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // The differences come first: "~" for the changed mask and "+" for the new entry. Then comes
    // the datagram the program would send, as a description and hex octets.
    EXPECT_EQ(ran.out,
              "~ 192.0.2.20:47809 255.255.255.0 -> 255.255.255.255\n"
              "+ 198.51.100.1:47809 255.255.255.255\n"
              "would send to "
                      + a.hostPort()
                      + ":\n"
                        "Write Broadcast Distribution Table\n"
                        "127.0.0.1:47808 255.255.255.255\n"
                        "192.0.2.20:47809 255.255.255.255\n"
                        "198.51.100.1:47809 255.255.255.255\n"
                        "81 01 00 22 7F 00 00 01 BA C0 FF FF FF FF C0 00 \n"
                        "02 14 BA C1 FF FF FF FF C6 33 64 01 BA C1 FF FF \n"
                        "FF FF \n"
                        "----------\n");
    EXPECT_EQ(a.received(Function::WriteBroadcastDistributionTable), 0);
    // The BBMD still holds kTable, and no Write Broadcast Distribution Table reached it.
    EXPECT_EQ(a.bdt(), kTable);
    // Nothing on disk either: no backup, no temporary file.
    EXPECT_FALSE(std::filesystem::exists(backup));
    // The folder holds only new.bdt, so the dry run created neither the backup named by --backup
    // nor any other file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(CtlTest, DefaultBackupUnderStateHomeReadsBackToTheOldTable)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    const auto ran =
            bbmdctl({"write-bdt", a.hostPort(), file("new.bdt", kNewTable).string(), "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    const std::filesystem::path backup = j["backup"].get<std::string>();
    // The fixture points XDG_STATE_HOME at the scratch folder's "state", so the default backup
    // lands in state/bbmdctl/backups.
    EXPECT_EQ(backup.parent_path(), dir / "state" / "bbmdctl" / "backups");
    // The backup's name starts with the BBMD's address and port, joined by '_' and followed by
    // '-'.
    EXPECT_THAT(backup.filename().string(),
                testing::StartsWith("127.0.0.1_" + std::to_string(a.endpoint().port) + "-"));
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["changes"].size(), 2u);
    EXPECT_EQ(j["changes"][0], nlohmann::json::parse(R"({"change": "mask",
        "address": "192.0.2.20", "port": 47809, "from": "255.255.255.0", "to": "255.255.255.255"})"));
    EXPECT_EQ(j["result"]["code"], 0);

    // The backup puts the old table back.
    const auto restore = bbmdctl({"write-bdt", a.hostPort(), backup.string(), "--no-backup"});
    ASSERT_EQ(restore.code, 0) << restore.err;
    // Writing the backup file back with --no-backup restores kTable, so backups use the same
    // format write-bdt reads.
    EXPECT_EQ(a.bdt(), kTable);
}

TEST_F(CtlTest, FailedBackupReadStopsTheWriteUnlessNoBackup)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    // A silent BBMD makes the backup read fail. kFast keeps each run to one 0.2 s attempt.
    a.setBehaviour(with([](Behaviour &b) { b.silent = true; }));
    const auto bdtFile = file("new.bdt", kNewTable).string();
    // Without a backup the write is stopped before it is sent, so the BBMD receives no write.
    const auto stopped = bbmdctl(args({"write-bdt", a.hostPort(), bdtFile}));
    EXPECT_EQ(stopped.code, ctl::kExitNoAnswer);
    EXPECT_THAT(stopped.err, HasSubstr("nothing written"));
    EXPECT_EQ(a.received(Function::WriteBroadcastDistributionTable), 0);

    // --no-backup skips the read, so the write is sent. The BBMD still never answers, so the exit
    // code stays the no-answer code.
    const auto forced = bbmdctl(args({"write-bdt", a.hostPort(), bdtFile, "--no-backup"}));
    EXPECT_EQ(forced.code, ctl::kExitNoAnswer);
    EXPECT_EQ(a.received(Function::WriteBroadcastDistributionTable), 1);
}

TEST_F(CtlTest, VerifyMismatchListsTheDifference)
{
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, 0, kTable);
    a.setBehaviour(with([](Behaviour &b) { b.ignoreWrites = true; }));
    // The BBMD answers the write but keeps kTable, so the verify read returns the old table.
    const auto ran = bbmdctl(
            {"write-bdt", a.hostPort(), file("new.bdt", kNewTable).string(), "--no-backup"});
    EXPECT_EQ(ran.code, ctl::kExitVerifyMismatch);
    EXPECT_THAT(ran.out,
                HasSubstr("differs: ~ 192.0.2.20:47809 255.255.255.255 -> 255.255.255.0\n"
                          "differs: - 198.51.100.1:47809 255.255.255.255\n"));
}

// ---- the foreign device table -----------------------------------------------

TEST_F(CtlTest, RegisterReadFdtDelete)
{
    testsupport::Bbmd &a = site.add();
    const auto reg = bbmdctl({"register", a.hostPort(), "--ttl", "90"});
    ASSERT_EQ(reg.code, 0) << reg.err;
    const auto fdt = a.fdt();
    ASSERT_EQ(fdt.size(), 1u);
    EXPECT_EQ(fdt[0].timeToLive, 90);
    // The entry is built from the port the BBMD recorded for the registering device, which is the
    // program's own source port; the BBMD reports the address as 127.0.0.1.
    const std::string entry = "127.0.0.1:" + std::to_string(fdt[0].device.port);
    EXPECT_EQ(reg.out,
              "registered with " + a.hostPort() + " for 90 s\nBBMD " + a.hostPort()
                      + " sees this station as " + entry + "\n");

    const auto read = bbmdctl({"read-fdt", a.hostPort()});
    ASSERT_EQ(read.code, 0);
    // One line: the entry, the TTL of 90, then a third number that the pattern allows only from
    // 110 to 129.
    EXPECT_THAT(read.out, testing::MatchesRegex(entry + " 90 1[12][0-9]\n"));
    const auto json = nlohmann::json::parse(bbmdctl({"read-fdt", a.hostPort(), "--json"}).out);
    EXPECT_EQ(json["fdt"][0]["ttl"], 90);
    EXPECT_EQ(json["fdt"][0]["port"], fdt[0].device.port);

    const auto del = bbmdctl({"delete-fdt", a.hostPort(), entry});
    ASSERT_EQ(del.code, 0) << del.err;
    EXPECT_EQ(del.out, "deleted " + entry + " from " + a.hostPort() + "\n");
    EXPECT_TRUE(a.fdt().empty());
    // Deleting the entry a second time is refused with NAK code 0x50, which gives the NAK exit
    // code.
    const auto again = bbmdctl({"delete-fdt", a.hostPort(), entry, "--json"});
    EXPECT_EQ(again.code, ctl::kExitNak);
    EXPECT_EQ(nlohmann::json::parse(again.out)["result"]["code"], 0x50);
}

TEST_F(CtlTest, RegisterKeepRenewsAndDeletesOnInterrupt)
{
    testsupport::Bbmd &a = site.add();
    ctltest::Ran ran;
    // --keep goes on renewing until it is interrupted, so it runs on its own thread while the test
    // watches the BBMD.
    std::thread keep([&] { ran = bbmdctl({"register", a.hostPort(), "--ttl", "2", "--keep"}); });
    // Once the third registration has left, the answer to the second has surely been
    // taken in: the renewal is sent a while after the answer before it. The
    // interrupt may then cut the third short.
    for (int i = 0; i < 2000 && a.received(Function::RegisterForeignDevice) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(a.received(Function::RegisterForeignDevice), 3);
    EXPECT_EQ(a.fdt().size(), 1u);
    // Ends the keep loop; the program then deletes its entry and exits with 0.
    ctl::interrupt();
    keep.join();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(a.fdt().empty());
    EXPECT_EQ(a.received(Function::DeleteForeignDeviceTableEntry), 1);
    // A first registration line with the "sees this station as" line, then one or two more
    // registration lines, and finally the deletion. The third registration line may be missing if
    // the interrupt cut it short.
    EXPECT_THAT(ran.out,
                testing::MatchesRegex("[0-9:.]+ registered with [0-9.:]+ for 2 s\n"
                                      "BBMD [0-9.:]+ sees this station as 127.0.0.1:[0-9]+\n"
                                      "([0-9:.]+ registered with [0-9.:]+ for 2 s\n){1,2}"
                                      "[0-9:.]+ deleted the entry 127.0.0.1:[0-9]+ from "
                                      "[0-9.:]+\n"));
}

// ---- help ------------------------------------------------------------------------

// One list of exit codes: the man page and the README give the codes --help
// gives, and every outcome of a step has its code there.
TEST(Help, OneListOfExitCodes)
{
    // Collects the integer in capture group 1 of every match in the text.
    const auto codes = [](const std::string &text, const char *pattern) {
        std::set<int> found;
        const std::regex line(pattern);
        for (auto m = std::sregex_iterator(text.begin(), text.end(), line);
             m != std::sregex_iterator(); ++m)
            found.insert(std::stoi((*m)[1]));
        return found;
    };
    // Returns the text from the first `from` up to the next `to`, or to the end if `to` is not
    // found. If `from` is not found it returns an empty string, which yields an empty set and
    // makes the comparison fail.
    const auto section = [](const std::string &text, const std::string &from,
                            const std::string &to) {
        const auto start = text.find(from);
        return start == std::string::npos ? std::string()
                                          : text.substr(start, text.find(to, start + 1) - start);
    };
    // In the help text, each exit code starts a line indented by two spaces.
    const std::set<int> help = codes(ctl::help::kExitCodes, "\n  ([0-9]+) ");
    const std::string man = ctltest::readText(BBMD_SOURCE_DIR "/packaging/man/bbmdctl.1.in");
    const std::string readme = ctltest::readText(BBMD_SOURCE_DIR "/README.md");
    // In the man page, each code is a .TP paragraph whose tag is a bold number, inside the EXIT
    // STATUS section.
    EXPECT_EQ(codes(section(man, ".SH \"EXIT STATUS\"", "\n.SH "), "\n\\.TP\n\\.B ([0-9]+)\n"),
              help);
    // In the README, each code is a table row whose first cell is the number, under the "Exit
    // codes" heading.
    EXPECT_EQ(codes(section(readme, "### Exit codes", "\n### "), "\n\\| ([0-9]+) \\|"), help);
    using K = ctl::StepOutcome::Kind;
    // Every step outcome kind must map to a code that --help lists; this checks that each code is
    // listed, not that the codes differ.
    for (const K k : {K::Done, K::Refused, K::NoAnswer, K::Mismatch, K::FileFailed,
                      K::NetworkFailed, K::Malformed, K::Interrupted, K::Usage})
        EXPECT_EQ(help.count(ctl::exitCode(k)), 1U) << ctl::exitCode(k);
}

TEST(Help, EveryCommandDocumentsExitCodesAndJson)
{
    // Every subcommand's --help must exit with 0 and mention its exit codes, its JSON output and
    // the --json option.
    for (const char *command : {"read-bdt", "write-bdt", "read-fdt", "register", "delete-fdt",
                                "monitor", "decode", "audit"}) {
        const auto ran = bbmdctl({command, "--help"});
        EXPECT_EQ(ran.code, 0) << command;
        EXPECT_THAT(ran.out, HasSubstr("Exit codes:")) << command;
        EXPECT_THAT(ran.out, HasSubstr("JSON")) << command;
        EXPECT_THAT(ran.out, HasSubstr("--json")) << command;
    }
    const auto top = bbmdctl({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_THAT(top.out, HasSubstr("write-bdt"));
    // The top-level help contains the whole exit-code list text unchanged, so both lists stay
    // identical.
    EXPECT_THAT(top.out, HasSubstr(ctl::help::kExitCodes));
    EXPECT_EQ(bbmdctl({"--version"}).out, "bbmdctl 1.06\n");
}

} // namespace
