// info against devices that name themselves with hostile text, hold many ports,
// or refuse what is asked.

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/hostile_device.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testing::Not;
using testsupport::DeviceObjects;

class Info : public CtlTest
{ };

// A name can set the terminal's title and colours and forge a line of output:
// the text shows it replaced, the JSON keeps it (escaped) as the device said it.
TEST_F(Info, NamesFromTheDeviceCannotActOnTheTerminal)
{
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, {});
    DeviceObjects d;
    d.name = "\x1b]0;owned\x07"
             "AHU\nbbmdctl: info: forged";
    d.vendorName = "\x1b[2J\xc2\x9bmaker";
    b.setDevice(d);
    const auto text = bbmdctl({"info", b.hostPort()});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_THAT(text.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(text.out, Not(HasSubstr("\nbbmdctl:")));
    EXPECT_THAT(text.out, HasSubstr("device 1001 \"?]0;owned?AHU?bbmdctl: info: forged\"\n"));
    EXPECT_THAT(text.out, HasSubstr("(?[2J?maker)"));

    const auto json = bbmdctl({"info", b.hostPort(), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["device"]["name"], d.name);
    EXPECT_EQ(j["device"]["vendor_name"], d.vendorName);
}

} // namespace

namespace {

using testsupport::HostileDevice;
using testsupport::Lies;

// An Object_List of 1,000 Network Ports, the BBMD's the last: their addresses are
// read a few at a time, never more than a small window outstanding, no invoke ID
// used twice at once.
TEST_F(Info, AThousandNetworkPortsAreReadAFewAtATime)
{
    DeviceObjects d;
    d.networkPort = 1000;
    HostileDevice device(d);
    Lies lies;
    lies.objectListPorts = 1000;
    device.setLies(lies);
    // Through the relay the port's address is the stand-in's, not the relay's: every
    // candidate is read, and the one that is there taken.
    const auto ran = bbmdctl({"info", device.hostPort()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("\nnetwork-port 1000\n"));
    EXPECT_THAT(ran.out, HasSubstr("network-port 1000 taken (--network-port chooses)"));
    EXPECT_LE(device.mostOutstanding(), 8);
    EXPECT_EQ(device.invokeIdsReused(), 0);
    EXPECT_LT(device.requests(bacnet::kReadProperty), 2 * 1000 + 40);
}

} // namespace

namespace {

// What could not be read is said as what it is: refused, absent, or absent with
// the ports that are there; a device that lets nothing be read is no success.
TEST_F(Info, SaysWhatWasRefusedAndWhatIsAbsent)
{
    testsupport::Bbmd &b = site.add();
    b.setDevice(DeviceObjects {});
    const auto absent = bbmdctl({"info", b.hostPort(), "--network-port", "5"});
    EXPECT_EQ(absent.code, 0) << absent.err;
    EXPECT_THAT(absent.out,
                HasSubstr("\nno network-port 5: the device's Object_List holds network-port 1\n"));

    HostileDevice device;
    Lies lies;
    lies.refuseReads = true;
    device.setLies(lies);
    const auto refused = bbmdctl({"info", device.hostPort()});
    EXPECT_EQ(refused.code, ctl::kExitNak) << refused.err;
    EXPECT_THAT(refused.out, HasSubstr("Network Port not read: "));
    EXPECT_THAT(refused.out, Not(HasSubstr("no Network Port")));
    EXPECT_THAT(refused.out, HasSubstr("note: protocol-revision not read: Error: security"));
    EXPECT_THAT(refused.err, HasSubstr("refused every property of device 1001"));
}

} // namespace
