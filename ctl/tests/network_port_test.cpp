// info, and the tables read and written through a BBMD's Network Port.

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using bvll::BdtEntry;
using bvll::Function;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testing::Not;
using testsupport::DeviceObjects;

const std::vector<BdtEntry> kBefore = {{{{127, 0, 0, 1}, 47808}, bvll::kAllOnesMask}};
// kBefore's one entry plus one more, in the text form the file parser reads; kAfter is the table
// this text must produce.
const char *const kNewTable = "127.0.0.1:47808 255.255.255.255\n"
                              "198.51.100.10:47808 255.255.255.255\n";
const std::vector<BdtEntry> kAfter = {{{{127, 0, 0, 1}, 47808}, bvll::kAllOnesMask},
                                      {{{198, 51, 100, 10}, 47808}, bvll::kAllOnesMask}};

// Only the revision is set; the other fields keep DeviceObjects' defaults, which tests change
// afterwards as they need.
DeviceObjects device(std::uint8_t revision)
{
    DeviceObjects d;
    d.revision = revision;
    return d;
}

class NetworkPort : public CtlTest
{
protected:
    testsupport::Bbmd &bbmd(std::uint8_t revision)
    {
        testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, kBefore);
        b.setDevice(device(revision));
        return b;
    }
    // Writes new.bdt afresh on every call and returns its path.
    std::string table() { return file("new.bdt", kNewTable).string(); }
};

TEST_F(NetworkPort, InfoShowsTheDeviceAndItsPort)
{
    testsupport::Bbmd &b = bbmd(28);
    const auto text = bbmdctl({"info", b.hostPort()});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("device 1001 \"BBMD 1001\""));
    EXPECT_THAT(text.out, HasSubstr("protocol revision  28"));
    EXPECT_THAT(text.out, HasSubstr("network-port 1"));
    EXPECT_THAT(text.out,
                HasSubstr("IP address         127.0.0.1 mask 255.255.255.255 UDP port "
                          + std::to_string(b.endpoint().port)));

    // The JSON form carries the same device and port facts as the text, with segmentation and
    // max_apdu coming from the default device objects.
    const auto json = bbmdctl({"info", b.hostPort(), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["device"]["protocol_revision"], 28);
    EXPECT_EQ(j["device"]["segmentation"], "no-segmentation");
    EXPECT_EQ(j["device"]["max_apdu"], 1476);
    EXPECT_EQ(j["network_port"]["instance"], 1);
    EXPECT_EQ(j["network_port"]["changes_pending"], false);
    EXPECT_EQ(j["network_port"]["udp_port"], b.endpoint().port);
}

TEST_F(NetworkPort, InfoOfOlderOrSilentDevices)
{
    // Revision 16 is below 17, so info expects no Network Port and says so, yet still exits 0.
    testsupport::Bbmd &old = site.add({127, 0, 0, 1}, 0, {});
    old.setDevice(device(16));
    const auto ran = bbmdctl({"info", old.hostPort()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("no Network Port (protocol revision before 17)"));

    // A device that says it is not a BBMD, as a real one did.
    testsupport::Bbmd &normal = site.add({127, 0, 0, 2}, 0, {});
    DeviceObjects d = device(28);
    d.ipMode = bacnet::kIpModeNormal;
    normal.setDevice(d);
    EXPECT_THAT(bbmdctl({"info", normal.hostPort()}).out,
                HasSubstr("note: its Network Port says BACnet_IP_Mode normal"));

    // One that does not take the wildcard instance is found by its I-Am.
    testsupport::Bbmd &older = site.add({127, 0, 0, 4}, 0, {});
    // With the wildcard off, the device answers only to its own instance, 77 here, which info must
    // learn from the I-Am.
    d = device(28);
    d.wildcard = false;
    d.instance = 77;
    older.setDevice(d);
    const auto iAm = bbmdctl({"info", older.hostPort()});
    EXPECT_EQ(iAm.code, 0) << iAm.err;
    EXPECT_THAT(iAm.out, HasSubstr("device 77 "));
    EXPECT_THAT(iAm.out, HasSubstr("its instance taken from its I-Am"));

    // No device objects at all, with a short timeout and no retries, so info reaches the no-answer
    // exit quickly.
    testsupport::Bbmd &none = site.add({127, 0, 0, 3}, 0, {});
    const auto silent = bbmdctl({"info", none.hostPort(), "--timeout", "0.05", "--retries", "0"});
    EXPECT_EQ(silent.code, ctl::kExitNoAnswer);
    EXPECT_THAT(silent.err, HasSubstr("no answer from " + none.hostPort()));
}

TEST_F(NetworkPort, ReadThroughThePortAndBoth)
{
    testsupport::Bbmd &b = bbmd(28);
    const auto port = bbmdctl({"read-bdt", b.hostPort(), "--via", "network-port"});
    ASSERT_EQ(port.code, 0) << port.err;
    EXPECT_THAT(port.out, HasSubstr("127.0.0.1:47808 255.255.255.255\n"));
    // Zero Read-BDT requests show that the network-port read used only the port.
    EXPECT_EQ(b.received(Function::ReadBroadcastDistributionTable), 0);
    const auto both = bbmdctl({"read-bdt", b.hostPort(), "--via", "both", "--json"});
    ASSERT_EQ(both.code, 0) << both.err;
    // With both, the table is read both ways, and views_agree reports whether the two matched.
    EXPECT_EQ(nlohmann::json::parse(both.out)["views_agree"], true);
    EXPECT_EQ(bbmdctl({"read-fdt", b.hostPort(), "--via", "both"}).code, 0);

    testsupport::Bbmd &old = site.add({127, 0, 0, 2}, 0, {});
    old.setDevice(device(16));
    // Revision 16 has no port, so asking for one is refused with the NAK exit and a message naming
    // the revision.
    const auto refused = bbmdctl({"read-bdt", old.hostPort(), "--via", "network-port"});
    EXPECT_EQ(refused.code, ctl::kExitNak);
    EXPECT_THAT(refused.err, HasSubstr("has no Network Port to read (protocol revision 16)"));
}

TEST_F(NetworkPort, WriteSwitchesOnTheNakAndVerifiesBothWays)
{
    testsupport::Bbmd &b = bbmd(28);
    const auto ran = bbmdctl({"write-bdt", b.hostPort(), table()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(b.bdt(), kAfter);
    EXPECT_THAT(ran.err, HasSubstr("refused Write-BDT (NAK 0x0010)"));
    EXPECT_THAT(ran.err, HasSubstr("Changes_Pending is true"));
    EXPECT_THAT(ran.err, HasSubstr("written and verified: 2 entries"));
    EXPECT_EQ(b.confirmedRequests(bacnet::kWriteProperty), 1);
    // Backup and verify through Read-BDT, verify through the port as well.
    EXPECT_EQ(b.received(Function::ReadBroadcastDistributionTable), 2);
    // No --activate was given, so the change stays pending on the device.
    EXPECT_TRUE(b.changesPending());

    // Revision 16: Write-BDT only, no BACnet request at all.
    testsupport::Bbmd &old = site.add({127, 0, 0, 2}, 0, kBefore);
    old.setDevice(device(16));
    ASSERT_EQ(bbmdctl({"write-bdt", old.hostPort(), table()}).code, 0);
    EXPECT_EQ(old.bdt(), kAfter);
    EXPECT_EQ(old.confirmedRequests(bacnet::kReadProperty), 0);
}

TEST_F(NetworkPort, ActivationNeedsThePasswordWhichIsNeverShown)
{
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, kBefore);
    DeviceObjects d = device(28);
    d.password = "s3cret";
    b.setDevice(d);
    ::unsetenv("BBMDCTL_PASSWORD");
    // BBMDCTL_PASSWORD is unset just above so the environment cannot supply the password; without
    // one, the activation is refused and none happens.
    const auto without =
            bbmdctl({"write-bdt", b.hostPort(), table(), "--via", "network-port", "--activate"});
    EXPECT_EQ(without.code, ctl::kExitNak);
    EXPECT_THAT(without.err, HasSubstr("Error: security, password-failure"));
    EXPECT_EQ(b.activations(), 0);

    const auto pw = file("pw", "s3cret\n");
    // -v asks for verbose output, which must still keep the password's octets out.
    const auto with = bbmdctl({"write-bdt", b.hostPort(), table(), "--via", "network-port",
                               "--activate", "--password-file", pw.string(), "-v", "--force"});
    ASSERT_EQ(with.code, 0) << with.err;
    EXPECT_EQ(b.activations(), 1);
    EXPECT_FALSE(b.changesPending());
    EXPECT_THAT(with.err, HasSubstr("not shown: they carry a password"));
    EXPECT_THAT(with.err, Not(HasSubstr("73 33 63 72 65 74"))); // "s3cret" in hex
}

// One way the device misbehaves: garbage sets garbageOnWrite, ignoreWrites makes it ignore writes,
// says is the message expected, and name labels the instance.
struct Lie
{
    const char *name;
    bool garbage;
    bool ignoreWrites;
    const char *says;
};

class DeviceThatLies : public NetworkPort, public testing::WithParamInterface<Lie>
{ };

TEST_P(DeviceThatLies, IsCaughtByTheReadBack)
{
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, kBefore);
    DeviceObjects d = device(28);
    d.garbageOnWrite = GetParam().garbage;
    b.setDevice(d);
    b.setBehaviour(testsupport::behaving(
            [&](testsupport::Behaviour &x) { x.ignoreWrites = GetParam().ignoreWrites; }));
    // A named backup, so the test can check the message that points at it and that it holds the
    // table from before the write.
    const auto backup = dir / "before.bdt";
    const auto ran = bbmdctl({"write-bdt", b.hostPort(), table(), "--via", "network-port",
                              "--backup", backup.string()});
    // Both lies end in the verify-mismatch exit, and the port's view is reported as differing.
    EXPECT_EQ(ran.code, ctl::kExitVerifyMismatch);
    EXPECT_THAT(ran.err, HasSubstr(GetParam().says));
    EXPECT_THAT(ran.err, HasSubstr("the table before the write is in " + backup.string()));
    EXPECT_THAT(ran.out, HasSubstr("differs (network port): "));
    EXPECT_THAT(ctltest::readText(backup), HasSubstr("127.0.0.1:47808 255.255.255.255"));
}

// The naming lambda turns each Lie's name into the suffix of its instance's test name.
INSTANTIATE_TEST_SUITE_P(
        Faults, DeviceThatLies,
        testing::Values(Lie {"ErrorYetGarbled", true, false,
                             "answered the write with Error: object, invalid-data-type but its "
                             "table has changed"},
                        Lie {"AckYetUnchanged", false, true,
                             "acknowledged the write but holds another table"}),
        [](const auto &i) { return std::string(i.param.name); });

TEST_F(NetworkPort, ATableTooLargeForTheApduIsRefusedBeforeSending)
{
    testsupport::Bbmd &b = bbmd(28);
    std::string text;
    // 87 entries, one more than the 86 that the message says fit unsegmented.
    for (int i = 0; i < 87; ++i)
        text += "198.51.100." + std::to_string(i + 1) + ":47808 255.255.255.255\n";
    const auto ran =
            bbmdctl({"write-bdt", b.hostPort(), file("big.bdt", text).string(), "--no-backup"});
    EXPECT_EQ(ran.code, ctl::kExitFileError);
    EXPECT_THAT(ran.err, HasSubstr("86 entries fit (the device does not segment)"));
    // Refused before sending: no WriteProperty reached the device, and its table is still kBefore.
    EXPECT_EQ(b.confirmedRequests(bacnet::kWriteProperty), 0);
    EXPECT_EQ(b.bdt(), kBefore);

    // A dry run through the port prints the request it would send, with its octets on an indented
    // line, and leaves the table alone.
    const auto dry =
            bbmdctl({"write-bdt", b.hostPort(), table(), "--via", "network-port", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_THAT(dry.out,
                HasSubstr("would send to " + b.hostPort() + ": WriteProperty network-port 1"));
    EXPECT_THAT(dry.out, HasSubstr("\n  81 0A 00 ")); // and its octets, as the help says
    EXPECT_EQ(b.bdt(), kBefore);
}

// The password is part of the command line: judged before anything is sent, and
// with --json the document still says why.
TEST_F(NetworkPort, ABadPasswordIsABadCommandLine)
{
    testsupport::Bbmd &b = bbmd(28);
    ::unsetenv("BBMDCTL_PASSWORD");
    struct Case
    {
        const char *name;
        std::string password; // the file's text
        bool fromStandardInput; // --password-file - with FILE -
    };
    // Five bad inputs: too long, empty, blank, more than one line, and - for both the table and
    // the password, so that both would read standard input.
    for (const Case &c : {Case {"200 characters", std::string(200, 'x') + "\n", false},
                          Case {"an empty file", "", false}, Case {"only spaces", "   \n", false},
                          Case {"two lines", "first\nsecond\n", false},
                          Case {"both on standard input", "", true}}) {
        SCOPED_TRACE(c.name);
        // With standard input the password option is -; otherwise it is a pw file holding the
        // case's text, rewritten each round.
        const std::string pw = c.fromStandardInput ? "-" : file("pw", c.password).string();
        const auto ran =
                bbmdctl({"write-bdt", b.hostPort(), c.fromStandardInput ? "-" : table(), "--via",
                         "network-port", "--activate", "--password-file", pw, "--json"});
        EXPECT_EQ(ran.code, ctl::kExitUsage) << ran.err;
        // Even a usage error yields a JSON document that parses, carrying the exit and a message
        // naming the option.
        const auto j = nlohmann::json::parse(ran.out);
        EXPECT_EQ(j["exit"], ctl::kExitUsage);
        EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("--password-file"));
    }
    // Checked after all five cases: none of them sent a read or write request, and the table is
    // unchanged.
    EXPECT_EQ(b.confirmedRequests(bacnet::kReadProperty), 0);
    EXPECT_EQ(b.confirmedRequests(bacnet::kWriteProperty), 0);
    EXPECT_EQ(b.bdt(), kBefore);
}

// A BBMD of revision 17 or later that refuses Read-BDT: the way on is its
// Network Port, never a write without a backup.
TEST_F(NetworkPort, ARefusedReadSuggestsThePortNotNoBackup)
{
    testsupport::Bbmd &b = bbmd(28);
    b.setBehaviour(testsupport::behaving([](testsupport::Behaviour &x) { x.nak = true; }));
    // Neither --via nor --no-backup is given: the read for the backup is refused, so the run stops
    // before any write.
    const auto ran = bbmdctl({"write-bdt", b.hostPort(), table()});
    EXPECT_EQ(ran.code, ctl::kExitNak);
    EXPECT_THAT(ran.err, HasSubstr("--via network-port"));
    EXPECT_THAT(ran.err, Not(HasSubstr("--no-backup")));
    EXPECT_EQ(b.bdt(), kBefore);
}

} // namespace

namespace {

TEST_F(NetworkPort, ASegmentedAnswerIsReassembled)
{
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, {});
    DeviceObjects d = device(28);
    // Segmentation is on and APDUs are 480 octets, with 151 entries, so the answer comes in
    // segments that must be reassembled.
    d.segmentation = true;
    d.maxApdu = 480;
    b.setDevice(d);
    std::vector<BdtEntry> many;
    for (std::uint8_t i = 0; i < 151; ++i)
        many.push_back({{{127, 0, 1, i}, 47808}, bvll::kAllOnesMask});
    b.setBdt(many);
    const auto ran = bbmdctl({"read-bdt", b.hostPort(), "--via", "both", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["bdt"].size(), 151U);
    EXPECT_EQ(j["views_agree"], true);

    // And the table written back, in segments of its 480 octets.
    b.setBdt({});
    // The table is emptied first, so matching many afterwards shows that the write put every entry
    // back.
    const auto back = file(
            "many.bdt", ran.out.empty() ? "" : [&] {
                std::string text;
                // The file lists the same 151 addresses as text lines, in many's order.
                for (const BdtEntry &e : many)
                    text += "127.0.1." + std::to_string(e.bbmd.address[3])
                            + ":47808 255.255.255.255\n";
                return text;
            }());
    const auto wrote = bbmdctl({"write-bdt", b.hostPort(), back.string(), "--via", "network-port",
                                "--no-backup", "--allow-empty"});
    ASSERT_EQ(wrote.code, 0) << wrote.err;
    EXPECT_THAT(wrote.err, HasSubstr("sent in segments of 480"));
    EXPECT_EQ(b.bdt(), many);
    // One WriteProperty in total: the segments all belong to that single confirmed request.
    EXPECT_EQ(b.confirmedRequests(bacnet::kWriteProperty), 1);
}

} // namespace

namespace {

TEST_F(NetworkPort, TheAuditShowsRevisionsAndReadsARefusingBbmdThroughItsPort)
{
    // One port for both, free on every address: a fixed one could be another test's.
    const std::uint16_t port = ctltest::freePort();
    // Both tables list a and b at the shared port, so each is named in the other's table.
    const std::vector<BdtEntry> mesh = {{{{127, 0, 0, 1}, port}, bvll::kAllOnesMask},
                                        {{{127, 0, 0, 2}, port}, bvll::kAllOnesMask}};
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, port, mesh);
    testsupport::Bbmd &b = site.add({127, 0, 0, 2}, port, mesh);
    // old and plain get ports of their own; plain is given no device objects, so no revision can
    // be read from it.
    testsupport::Bbmd &old = site.add({127, 0, 0, 3}, 0, {});
    testsupport::Bbmd &plain = site.add({127, 0, 0, 4}, 0, {});
    a.setDevice(device(28));
    b.setDevice(device(28));
    old.setDevice(device(16));
    // b refuses Read-BDT, as some BBMDs of revision 17 and later do.
    b.setBehaviour(testsupport::behaving([](testsupport::Behaviour &x) { x.nak = true; }));

    const auto json = bbmdctl(
            {"audit", a.hostPort(), b.hostPort(), old.hostPort(), plain.hostPort(), "--json"});
    const auto j = nlohmann::json::parse(json.out);
    ASSERT_EQ(j["bbmds"].size(), 4U) << json.out;
    // In the order their tables came in; found by port here.
    auto of = [&](const testsupport::Bbmd &x) {
        for (const auto &e : j["bbmds"])
            if (e["port"] == x.endpoint().port
                && e["address"] == x.hostPort().substr(0, x.hostPort().find(':')))
                return e;
        return nlohmann::json();
    };
    EXPECT_EQ(of(a)["protocol_revision"], 28);
    // a answers Read-BDT, so its entry has no via field; b refuses, is read through the port
    // instead, and still gets its two-entry table.
    EXPECT_FALSE(of(a).contains("via"));
    EXPECT_EQ(of(b)["answer"], "table");
    EXPECT_EQ(of(b)["via"], "network-port");
    EXPECT_EQ(of(b)["bdt"].size(), 2U);
    EXPECT_EQ(of(old)["protocol_revision"], 16);
    EXPECT_FALSE(of(plain).contains("protocol_revision"));

    const auto text =
            bbmdctl({"audit", a.hostPort(), b.hostPort(), old.hostPort(), plain.hostPort()});
    // The text summary counts revisions: a and b at 28, old at 16, and plain not read.
    EXPECT_THAT(text.out, HasSubstr("Protocol revision 28: 2 BBMDs, 16: 1 BBMD, not read: 1\n"));
    EXPECT_THAT(text.out,
                HasSubstr("Read through the Network Port (they refuse Read-BDT): " + b.hostPort()
                          + "\n"));
}

// Over a slow link (a VPN) the port's table takes several round trips: it has the
// normal timeout, not what is left of the tables' time.
TEST_F(NetworkPort, TheAuditReadsARefusingBbmdThroughItsPortOverASlowLink)
{
    // One port for both, free on every address: a fixed one could be another test's.
    const std::uint16_t port = ctltest::freePort();
    const std::vector<BdtEntry> mesh = {{{{127, 0, 0, 1}, port}, bvll::kAllOnesMask},
                                        {{{127, 0, 0, 2}, port}, bvll::kAllOnesMask}};
    testsupport::Bbmd &a = site.add({127, 0, 0, 1}, port, mesh);
    testsupport::Bbmd &b = site.add({127, 0, 0, 2}, port, mesh);
    a.setDevice(device(28));
    b.setDevice(device(28));
    // b refuses Read-BDT and waits 200 ms before each answer, so reading its port takes several
    // slow round trips within the 3-second timeout.
    b.setBehaviour(testsupport::behaving([](testsupport::Behaviour &x) {
        x.nak = true;
        x.delay = std::chrono::milliseconds(200);
    }));

    const auto run = bbmdctl({"audit", a.hostPort(), b.hostPort(), "--timeout", "3", "--json"});
    const auto j = nlohmann::json::parse(run.out);
    ASSERT_EQ(j["bbmds"].size(), 2U) << run.out;
    for (const auto &e : j["bbmds"]) {
        if (e["address"] != "127.0.0.2")
            continue;
        EXPECT_EQ(e["via"], "network-port") << run.out;
        EXPECT_EQ(e["bdt"].size(), 2U) << run.out;
    }
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("does not act as a BBMD")));
}

} // namespace
