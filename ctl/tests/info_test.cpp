// info against devices that name themselves with hostile text, hold many ports,
// or refuse what is asked.

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"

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
