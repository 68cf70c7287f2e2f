// This station as a foreign device: how the BBMD sees it ("seen as"), behind a
// NAT too, and the registration deleted (or said to remain) however who-is ends.

#include "bvll/text_format.h"
#include "ctl/fd_session.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/hostile_device.h"
#include "testsupport/wait.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using bvll::FdtEntry;
using bvll::Function;
using ctl::Peer;
using ctl::SeenAs;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testing::Not;
using testsupport::HostileDevice;
using testsupport::Lies;

// One row of the parameterised table: the Foreign Device Table handed to seenAsIn, the kind of
// match the row expects, and the entry expected back, left empty where nothing is found.
struct SeenCase
{
    const char *name;
    std::vector<FdtEntry> table;
    SeenAs::Found found;
    Peer entry;
};

// Every table case is read as if BBMD kBbmd held it and this station were kLocal; the "Port" row
// reuses kLocal's port 50000 under another address, and the "Exact" row lists kLocal itself.
const Peer kBbmd {{192, 0, 2, 1}, 47808};
const Peer kLocal {{192, 168, 1, 5}, 50000};

// Registered for 60 s a moment ago: the entry counts down from 90 (30 s of grace).
const std::vector<SeenCase> kSeenCases = {
        {"own_address_and_port",
         {{{{198, 51, 100, 7}, 50000}, 60, 90}, {{{192, 168, 1, 5}, 50000}, 60, 89}},
         SeenAs::Found::Exact,
         kLocal},
        {"nat_keeps_the_port",
         {{{{203, 0, 113, 9}, 50000}, 60, 90}},
         SeenAs::Found::Port,
         {{203, 0, 113, 9}, 50000}},
        {"nat_changes_the_port_too",
         {{{{203, 0, 113, 9}, 61000}, 60, 90}, {{{198, 51, 100, 7}, 47808}, 60, 20}},
         SeenAs::Found::Fresh,
         {{203, 0, 113, 9}, 61000}},
        {"two_that_could_be_it",
         {{{{203, 0, 113, 9}, 61000}, 60, 90}, {{{203, 0, 113, 9}, 61001}, 60, 88}},
         SeenAs::Found::None,
         {}},
        {"none_of_it", {{{{198, 51, 100, 7}, 47808}, 300, 100}}, SeenAs::Found::None, {}},
        {"empty", {}, SeenAs::Found::None, {}},
};

// Carries no state: it exists only so TEST_P can run once for each row of kSeenCases.
class SeenAsIn : public testing::TestWithParam<SeenCase>
{ };

TEST_P(SeenAsIn, FindsThisStationsEntry)
{
    const SeenCase &c = GetParam();
    // 60 is the time-to-live this station asked for; the rows expect an entry with ttl 60 and 88
    // to 90 s left to count as just made, so two such entries leave the answer None.
    const SeenAs seen = ctl::seenAsIn(kBbmd, kLocal, 60, c.table);
    EXPECT_EQ(seen.found, c.found);
    const std::string text = ctl::seenAsText(seen);
    // When nothing is found the text explains why from the table, and the JSON form is null rather
    // than an object with empty fields.
    if (c.found == SeenAs::Found::None) {
        EXPECT_THAT(text,
                    testing::StartsWith("cannot tell how BBMD 192.0.2.1:47808 sees this "
                                        "station: its Foreign Device Table "));
        EXPECT_TRUE(ctl::seenAsJson(seen).is_null());
        return;
    }
    EXPECT_EQ(seen.entry, c.entry);
    EXPECT_THAT(text,
                testing::StartsWith("BBMD 192.0.2.1:47808 sees this station as " + c.entry.text()));
    // Only the Exact row returns kLocal itself, so it is the only found row expected not to report
    // a NAT.
    EXPECT_EQ(seen.behindNat(), !(c.entry == kLocal));
    if (seen.behindNat()) {
        EXPECT_THAT(text, HasSubstr(", not 192.168.1.5:50000: a NAT is between them"));
    }
    // IPv4 entries give just address and port; the IPv6 test below expects an added "family" key.
    EXPECT_EQ(ctl::seenAsJson(seen),
              (nlohmann::json {{"address", c.entry.addressText()}, {"port", c.entry.port}}));
}

// The generator makes each test's name from the case's name field, e.g.
// Tables/SeenAsIn.FindsThisStationsEntry/empty.
INSTANTIATE_TEST_SUITE_P(Tables, SeenAsIn, testing::ValuesIn(kSeenCases),
                         [](const auto &i) { return std::string(i.param.name); });

// Over BACnet/IPv6 the table comes from the Network Port; the rules are the same.
TEST(SeenAsIn6, ANatBetweenIsSaidInEitherFamily)
{
    const Peer bbmd = Peer::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 47808);
    const Peer local = Peer::v6({0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 50000);
    const Peer outside =
            Peer::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 61000);
    // One entry whose ttl matches the 60 s asked for and whose 90 s left is 60 plus the 30 s
    // grace: it is found as Fresh.
    const std::vector<ctl::FdtSeen> table = {{outside, 60, 90}};
    const SeenAs seen = ctl::seenAsIn(bbmd, local, 60, table);
    EXPECT_EQ(seen.found, SeenAs::Found::Fresh);
    EXPECT_THAT(ctl::seenAsText(seen),
                HasSubstr("BBMD [2001:db8::1]:47808 sees this station as [2001:db8::9]:61000 "
                          "(the only entry just made for 60 s), not [fd00::5]:50000: a NAT is "
                          "between them"));
    EXPECT_EQ(ctl::seenAsJson(seen),
              (nlohmann::json {{"address", "2001:db8::9"}, {"port", 61000}, {"family", "ipv6"}}));

    // With this station's own entry also present, the exact match wins over the fresh outside one,
    // so no NAT is reported.
    const std::vector<ctl::FdtSeen> own = {{outside, 60, 90}, {local, 60, 90}};
    EXPECT_FALSE(ctl::seenAsIn(bbmd, local, 60, own).behindNat());
}

// The hostile device's relay is a NAT: the stand-in behind it sees the relay's
// own address and port.
std::string relayedAs(HostileDevice &device)
{
    const auto fdt = device.honest().fdt();
    return fdt.empty() ? std::string("none") : bvll::bipText(fdt.front().device);
}

bool entriesGone(HostileDevice &device)
{
    return testsupport::waitFor([&] { return device.honest().fdt().empty(); },
                                std::chrono::seconds(5));
}

class SeenAsCommand : public CtlTest
{ };

TEST_F(SeenAsCommand, RegisterSaysHowTheBbmdSeesThisStation)
{
    testsupport::Bbmd &direct = site.add();
    // Registering directly, the JSON's seen_as equals its local field; the plain-text run below
    // must then not mention a NAT.
    auto ran = bbmdctl({"register", direct.hostPort(), "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    auto j = nlohmann::json::parse(ran.out);
    ASSERT_TRUE(j["seen_as"].is_object());
    EXPECT_EQ(j["seen_as"], j["local"]);
    ran = bbmdctl({"register", direct.hostPort()});
    EXPECT_THAT(ran.out, HasSubstr("BBMD " + direct.hostPort() + " sees this station as "));
    EXPECT_THAT(ran.out, Not(HasSubstr("NAT")));

    HostileDevice nat;
    ran = bbmdctl({"register", nat.hostPort(), "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["seen_as"]["port"], nat.honest().fdt().front().device.port);
    EXPECT_NE(j["seen_as"], j["local"]);
    // With --json the explanation is expected on stderr, leaving stdout as JSON; "600 s" is the
    // time-to-live register uses when no --ttl is given.
    EXPECT_THAT(ran.err,
                HasSubstr("sees this station as " + relayedAs(nat)
                          + " (the only entry "
                            "just made for 600 s), not 127.0.0.1:"));
    EXPECT_THAT(ran.err, HasSubstr("a NAT is between them"));
}

// Behind a NAT the entry to delete is the one the BBMD holds, not this station's
// own address: register --keep, who-is and monitor --register leave none behind.
TEST_F(SeenAsCommand, BehindNatTheEntryTheBbmdHoldsIsDeleted)
{
    HostileDevice nat;
    // The first renewal comes after the read of the table.
    std::thread interrupter([&] {
        testsupport::waitFor([&] { return nat.sent(Function::RegisterForeignDevice) > 1; },
                             std::chrono::seconds(10));
        ctl::interrupt();
    });
    auto ran = bbmdctl({"register", nat.hostPort(), "--keep", "--ttl", "1"});
    interrupter.join();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("a NAT is between them"));
    // On failure, relayedAs names the entry that is still there.
    EXPECT_TRUE(entriesGone(nat)) << relayedAs(nat);

    // The interrupt flag outlives the command; left set, the next command would count as
    // interrupted from the start.
    ctl::clearInterrupt();
    ran = bbmdctl({"who-is", nat.hostPort(), "--wait", "0.2"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("a NAT is between them"));
    EXPECT_TRUE(entriesGone(nat)) << relayedAs(nat);

    // The Result and the Read-FDT-Ack.
    ran = bbmdctl({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(ctltest::freePort()),
                   "--register", nat.hostPort(), "--count", "2"});
    // The listening port comes from freePort so the bind does not clash with another socket.
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("BBMD " + nat.hostPort() + " sees this station as "));
    EXPECT_THAT(ran.err, HasSubstr("a NAT is between them"));
    EXPECT_TRUE(entriesGone(nat)) << relayedAs(nat);
}

// A signal at each step of who-is: an entry that may have been made is deleted
// and said so, and no Who-Is goes out after it.
TEST_F(SeenAsCommand, WhoIsInterruptedDeletesWhatItAsked)
{
    struct Case
    {
        const char *name;
        Function awaited; // interrupted while its answer is on its way
        const char *said;
    };
    // Each case delays every answer by 1000 ms and interrupts as soon as the awaited request
    // arrives, so the signal lands while that request's answer is on its way.
    for (const Case &c : {Case {"registration", Function::RegisterForeignDevice,
                                "took the registration: no Who-Is sent; the registration "
                                "deleted again"},
                          Case {"read_fdt", Function::ReadForeignDeviceTable,
                                "answered Read-FDT: no Who-Is sent; the registration deleted "
                                "again"}}) {
        SCOPED_TRACE(c.name);
        // Clears the signal left by the previous case before the next command runs.
        ctl::clearInterrupt();
        testsupport::Bbmd &b = site.add();
        b.setBehaviour(testsupport::behaving(
                [](testsupport::Behaviour &x) { x.delay = std::chrono::milliseconds(1000); }));
        std::thread interrupter([&] {
            testsupport::waitFor([&] { return b.received(c.awaited) > 0; },
                                 std::chrono::seconds(10));
            ctl::interrupt();
        });
        const auto ran = bbmdctl({"who-is", b.hostPort(), "--json"});
        interrupter.join();
        EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.said));
        // A Who-Is would reach the BBMD as Distribute-Broadcast-To-Network; none may arrive once
        // the signal has been seen.
        EXPECT_EQ(b.received(Function::DistributeBroadcastToNetwork), 0);
        EXPECT_EQ(nlohmann::json::parse(ran.out)["deleted"], true);
        // The deletion can land after the command returns, so the check waits for an empty table.
        EXPECT_TRUE(testsupport::waitFor([&] { return b.fdt().empty(); }, std::chrono::seconds(5)));
    }
}

// A delete that gets no answer is told, whatever else ended the command.
TEST_F(SeenAsCommand, WhoIsSaysAnEntryMayRemain)
{
    HostileDevice device;
    Lies lies;
    // The device never hears Delete-FDT-Entry, so the delete gets no answer and the entry stays.
    lies.unheard = {Function::DeleteForeignDeviceTableEntry};
    device.setLies(lies);
    // With a 0.2 s timeout and no retries the unanswered delete gives up after one wait, and the
    // command is expected to exit with kExitNoAnswer.
    auto ran = bbmdctl(
            {"who-is", device.hostPort(), "--wait", "0.1", "--timeout", "0.2", "--retries", "0"});
    EXPECT_EQ(ran.code, ctl::kExitNoAnswer) << ran.err;
    const std::string remains =
            "the entry " + relayedAs(device) + " may remain until its time-to-live runs out";
    EXPECT_THAT(ran.err, HasSubstr(remains));

    // Interrupts once the device's Distribute-Broadcast-To-Network count passes 1, well inside the
    // 30 s wait.
    std::thread interrupter([&] {
        testsupport::waitFor(
                [&] { return device.sent(Function::DistributeBroadcastToNetwork) > 1; },
                std::chrono::seconds(10));
        ctl::interrupt();
    });
    ran = bbmdctl(
            {"who-is", device.hostPort(), "--wait", "30", "--timeout", "0.2", "--retries", "0"});
    interrupter.join();
    EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("interrupted before the wait was over"));
    // The same may-remain notice is expected even though the interrupt, not the delete, decided
    // the exit code.
    EXPECT_THAT(ran.err, HasSubstr(remains));
}

} // namespace
