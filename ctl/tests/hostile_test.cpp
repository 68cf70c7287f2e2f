// The reads and writes against a device that lies (testsupport/hostile_device.h).

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/hostile_device.h"
#include "testsupport/wait.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using bvll::BdtEntry;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::HostileDevice;
using testsupport::Lies;

const std::vector<BdtEntry> kBefore = {{{{127, 0, 0, 1}, 47808}, bvll::kAllOnesMask}};
const char *const kNewTable = "127.0.0.1:47808 255.255.255.255\n"
                              "198.51.100.10:47808 255.255.255.255\n";
const std::vector<BdtEntry> kAfter = {{{{127, 0, 0, 1}, 47808}, bvll::kAllOnesMask},
                                      {{{198, 51, 100, 10}, 47808}, bvll::kAllOnesMask}};

class Hostile : public CtlTest
{
protected:
    std::string table() { return file("new.bdt", kNewTable).string(); }
};

// A trap that sends the signal when the device receives the request.
Lies::Trap signalAt(std::optional<bvll::Function> function, std::optional<std::uint32_t> property,
                    int after = 0)
{
    Lies::Trap t;
    t.function = function;
    if (!function)
        t.service = bacnet::kReadProperty;
    t.property = property;
    t.after = after;
    t.then = [] { ctl::interrupt(); };
    return t;
}

// A segmented answer that never completes ends within the request's life, with
// an Abort to the device and exit 6; the Segment-ACKs sent stay few.
TEST_F(Hostile, AnUnfinishedSegmentedAnswerEndsTheRequest)
{
    struct Case
    {
        const char *name;
        Lies lies;
    };
    Lies never;
    never.unfinishedAnswer = true;
    Lies resent;
    resent.resendFirstSegment = std::chrono::milliseconds(300);
    Lies endless;
    endless.endlessSegments = true;
    for (const Case &c :
         {Case {"segment 1 never sent", never}, Case {"segment 0 sent again every 0.3 s", resent},
          Case {"1-octet segments for ever", endless}}) {
        SCOPED_TRACE(c.name);
        HostileDevice device({}, kBefore);
        device.setLies(c.lies);
        for (const char *command : {"read-bdt", "info"}) {
            SCOPED_TRACE(command);
            const int acksBefore = device.segmentAcks();
            const int abortsBefore = device.aborts();
            std::vector<std::string> args = {command, device.hostPort(), "--timeout",
                                             "1",     "--retries",       "0"};
            if (std::string(command) == "read-bdt")
                args.insert(args.end(), {"--via", "network-port"});
            const auto ran = bbmdctl(args);
            EXPECT_EQ(ran.code, ctl::kExitMalformed) << ran.err;
            EXPECT_THAT(ran.err, HasSubstr("the rest of a segmented answer did not come"));
            EXPECT_TRUE(testsupport::waitFor([&] { return device.aborts() > abortsBefore; },
                                             std::chrono::seconds(5)));
            const int acks = device.segmentAcks() - acksBefore;
            if (c.lies.endlessSegments)
                EXPECT_LE(acks, device.segmentsSent() / 4 + 2); // one a window
            else
                EXPECT_LE(acks, 2);
        }
    }
}

// An Error that names another service is no answer to the request: the device's
// own answer, which follows it, is.
TEST_F(Hostile, AnErrorOfAnotherServiceIsNotTheAnswer)
{
    HostileDevice device({}, kBefore);
    Lies lies;
    lies.errorOfService = bacnet::kWriteProperty;
    device.setLies(lies);
    const auto ran = bbmdctl({"read-bdt", device.hostPort(), "--via", "network-port"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("127.0.0.1:47808"));
}

// A signal after the write ends it with 130 and says what is unknown: never
// "verified", never an activation sent.
TEST_F(Hostile, ASignalAfterTheWriteIsNeverVerified)
{
    struct Case
    {
        const char *name;
        Lies::Trap trap;
        bool activate;
        const char *says;
    };
    const auto pending = bacnet::kPropChangesPending;
    const auto bdt = bacnet::kPropBbmdBroadcastDistributionTable;
    const auto readBdt = bvll::Function::ReadBroadcastDistributionTable;
    Lies::Trap activation = signalAt({}, {});
    activation.service = bacnet::kReinitializeDevice;
    for (const Case &c : {
                 Case {"Changes_Pending read", signalAt({}, pending), false,
                       "written; interrupted before the check"},
                 Case {"Changes_Pending read, --activate", signalAt({}, pending), true,
                       "written; interrupted before the check"},
                 Case {"Read-BDT cross-check", signalAt(readBdt, {}), true,
                       "written; interrupted before the check"},
                 // The port's table: the current one, the read-back, then after activation.
                 Case {"read after activation", signalAt({}, bdt, 2), true,
                       "interrupted before the check after the activation"},
                 Case {"the activation's answer", activation, true,
                       "interrupted after the activation was sent, its answer unknown"},
         }) {
        SCOPED_TRACE(c.name);
        ctl::clearInterrupt();
        HostileDevice device({}, kBefore);
        Lies lies;
        lies.trap = c.trap;
        device.setLies(lies);
        std::vector<std::string> args = {"write-bdt",    device.hostPort(), table(),     "--via",
                                         "network-port", "--json",          "--timeout", "5"};
        if (c.activate)
            args.push_back("--activate");
        const auto ran = bbmdctl(args);
        EXPECT_TRUE(device.trapSprung());
        EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.says));
        EXPECT_THAT(ran.err, testing::Not(HasSubstr("verified")));
        const auto j = nlohmann::json::parse(ran.out);
        EXPECT_EQ(j["verified"], false);
        EXPECT_EQ(j["written"], true);
        EXPECT_EQ(device.honest().bdt(), kAfter);
        const bool activatedFirst = std::string(c.name) == "read after activation"
                || std::string(c.name) == "the activation's answer";
        EXPECT_EQ(device.requests(bacnet::kReinitializeDevice), activatedFirst ? 1 : 0);
    }
}

// After a NAK 0x0010 the Network Port is looked for and its table read: a
// signal during either sends nothing more.
TEST_F(Hostile, ASignalWhileSwitchingToThePortWritesNothing)
{
    struct Case
    {
        const char *name;
        Lies::Trap trap;
    };
    for (const Case &c :
         {Case {"the port search", signalAt({}, bacnet::kPropObjectIdentifier)},
          Case {"the port's table", signalAt({}, bacnet::kPropBbmdBroadcastDistributionTable)}}) {
        SCOPED_TRACE(c.name);
        ctl::clearInterrupt();
        HostileDevice device({}, kBefore);
        Lies lies;
        lies.trap = c.trap;
        device.setLies(lies);
        const auto ran = bbmdctl({"write-bdt", device.hostPort(), table(), "--timeout", "5"});
        EXPECT_TRUE(device.trapSprung());
        EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr("nothing written"));
        EXPECT_EQ(device.requests(bacnet::kWriteProperty), 0);
        EXPECT_EQ(device.honest().bdt(), kBefore);
    }
}

// A BBMD whose changes wait for activation shows two tables: the one replaced is
// the port's, so that one is backed up and the changes are against it.
TEST_F(Hostile, WhenTheViewsDifferThePortsTableIsBackedUp)
{
    const std::vector<BdtEntry> active = {{{{203, 0, 113, 7}, 47808}, bvll::kAllOnesMask}};
    HostileDevice device({}, kBefore);
    Lies lies;
    lies.readBdtShows = active;
    device.setLies(lies);
    const auto backup = dir / "before.bdt";
    const auto ran =
            bbmdctl({"write-bdt", device.hostPort(), table(), "--backup", backup.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("holds another table than Read-BDT showed"));
    const std::string saved = ctltest::readText(backup);
    EXPECT_THAT(saved, HasSubstr("127.0.0.1:47808 255.255.255.255"));
    // Read-BDT's table is kept in it as comment lines, never as entries.
    EXPECT_THAT(saved, HasSubstr("\n#   203.0.113.7:47808 255.255.255.255\n"));
    EXPECT_THAT(saved, testing::Not(HasSubstr("\n203.0.113.7")));
    // The changes shown last are against the port's table: one entry added.
    EXPECT_THAT(ran.out, testing::EndsWith("+ 198.51.100.10:47808 255.255.255.255\n"));
    EXPECT_EQ(device.honest().bdt(), kAfter);
}

// Order carries no meaning to a BBMD: a device that shows the same entries in
// another order holds the same table.
TEST_F(Hostile, TheOrderOfEntriesDoesNotCount)
{
    struct Case
    {
        const char *name;
        std::uint8_t revision;
        std::vector<std::string> args;
    };
    for (const Case &c : {Case {"read-bdt --via both", 28, {"read-bdt", "--via", "both"}},
                          Case {"write-bdt with Write-BDT", 16, {"write-bdt", "--force"}}}) {
        SCOPED_TRACE(c.name);
        testsupport::DeviceObjects d;
        d.revision = c.revision;
        HostileDevice device(d, kAfter);
        Lies lies;
        lies.reverseReadBdt = true;
        device.setLies(lies);
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, device.hostPort());
        if (args[0] == "write-bdt")
            args.insert(args.begin() + 2, table());
        const auto ran = bbmdctl(args);
        EXPECT_EQ(ran.code, 0) << ran.err << ran.out;
    }
}

// A device that claims segmentation with a Max_APDU no segment fits in is one
// that does not segment: nothing is sent.
TEST_F(Hostile, SegmentationWithATinyMaxApduIsRefused)
{
    HostileDevice device({}, kBefore);
    Lies lies;
    lies.claimedMaxApdu = 7;
    device.setLies(lies);
    const auto ran = bbmdctl({"write-bdt", device.hostPort(), table(), "--via", "network-port"});
    EXPECT_EQ(ran.code, ctl::kExitFileError) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("below the smallest segment"));
    EXPECT_EQ(device.requests(bacnet::kWriteProperty), 0);
    EXPECT_EQ(device.honest().bdt(), kBefore);
}

} // namespace
