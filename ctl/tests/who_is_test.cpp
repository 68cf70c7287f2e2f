// who-is through a stand-in site: each device once, with the address it answered
// from and, behind a router, its network and MAC; the registration gone at the end.

#include "ctl/tests/ctl_fixture.h"

#include "bvll/text_format.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

namespace {

using bvll::BdtEntry;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::Behaviour;

class WhoIs : public CtlTest
{
protected:
    // Three BBMDs that list one another, with devices 100-102, 200-202 and 300-302
    // and on the third a device behind a router.
    void SetUp() override
    {
        // Every BBMD's table lists all three with host masks, so a broadcast through any one of
        // them reaches the other two.
        CtlTest::SetUp();
        std::vector<testsupport::Bbmd *> bbmds;
        for (const std::uint8_t i : {std::uint8_t {1}, std::uint8_t {2}, std::uint8_t {3}})
            bbmds.push_back(&site.add({127, 0, 7, i}));
        std::vector<BdtEntry> table;
        for (auto *b : bbmds)
            table.push_back({{b->endpoint().address, b->endpoint().port}, bvll::kAllOnesMask});
        for (std::size_t i = 0; i < bbmds.size(); ++i) {
            bbmds[i]->setBdt(table);
            // setDevices(base, 3) gives the devices base to base+2, that is 100–102, 200–202 and
            // 300–302.
            bbmds[i]->setDevices(static_cast<std::uint32_t>(100 * (i + 1)), 3);
        }
        auto routed = testsupport::simulatedDevice(4000);
        routed.network = 5;
        routed.mac = {0x0A};
        auto devices = std::vector<testsupport::SimulatedDevice> {
                testsupport::simulatedDevice(300), testsupport::simulatedDevice(301),
                testsupport::simulatedDevice(302), routed};
        // This replaces the third BBMD's devices with 300–302 plus device 4000, which sits on
        // network 5 with MAC 0x0A.
        bbmds[2]->setDevices(devices);
    }
};

TEST_F(WhoIs, ListsEachDeviceOnceAndDeletesItsEntry)
{
    testsupport::Bbmd &a = site[0];
    // The who-is goes through the first BBMD only, yet the devices behind all three must answer.
    auto ran = bbmdctl({"who-is", a.hostPort(), "--wait", "0.5", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    std::vector<std::uint32_t> instances;
    for (const auto &d : j["devices"])
        instances.push_back(d["instance"]);
    // The list comes back in ascending instance order, and each device appears once.
    EXPECT_THAT(instances, testing::ElementsAre(100, 101, 102, 200, 201, 202, 300, 301, 302, 4000));
    const auto &routed = j["devices"][9];
    EXPECT_EQ(routed["network"], 5);
    // The MAC is given as hex text, so 0x0A becomes "0A".
    EXPECT_EQ(routed["mac"], "0A");
    const auto origin = testsupport::simulatedDevice(201).address;
    // Device 201 sits at index 4, and its address is the one it answered from, not the address of
    // the BBMD that forwarded it.
    EXPECT_EQ(
            j["devices"][4]["address"],
            (nlohmann::json {{"address", bvll::ipv4Text(origin.address)}, {"port", origin.port}}));
    EXPECT_EQ(j["seen_as"], j["local"]);
    EXPECT_EQ(j["deleted"], true);
    // The command deletes its Foreign Device Table registration before it exits, so the first
    // BBMD's table is empty again.
    EXPECT_TRUE(a.fdt().empty());

    // A range, in text.
    ran = bbmdctl({"who-is", site[1].hostPort(), "--wait", "0.3", "--range", "201", "300"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, testing::StartsWith("device 201 "));
    EXPECT_THAT(ran.out, HasSubstr("\ndevice 202 "));
    EXPECT_THAT(ran.out, HasSubstr("\ndevice 300 "));
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 3);
    EXPECT_THAT(ran.err, HasSubstr("3 devices answered"));
}

// Two devices with one instance are a fault on a site: two lines and a warning,
// never one line that hides the other.
TEST_F(WhoIs, OneInstanceFromTwoAddressesIsAWarning)
{
    auto twin = testsupport::simulatedDevice(100);
    twin.address.address = {192, 0, 2, 200};
    // The range 0–150 matches 7 and both devices numbered 100, which makes three lines and one
    // warning naming the two addresses.
    site[0].setDevices({testsupport::simulatedDevice(100), twin, testsupport::simulatedDevice(7)});
    auto ran = bbmdctl({"who-is", site[0].hostPort(), "--wait", "0.3", "--range", "0", "150"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 3);
    EXPECT_THAT(ran.out, HasSubstr("device 100 " + bvll::bipText(twin.address) + " "));
    EXPECT_THAT(ran.err, HasSubstr("warning: device 100 answered from 2 addresses: "));

    ran = bbmdctl({"who-is", site[0].hostPort(), "--wait", "0.3", "--range", "0", "150", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    // duplicate_instances counts instances, giving 1 here, while each of the two entries for 100
    // carries its own flag. Device 7 comes first and has no flag.
    EXPECT_EQ(j["duplicate_instances"], 1);
    ASSERT_EQ(j["devices"].size(), 3u);
    EXPECT_FALSE(j["devices"][0].contains("duplicate_instance")); // device 7
    EXPECT_EQ(j["devices"][1]["duplicate_instance"], true);
    EXPECT_EQ(j["devices"][2]["duplicate_instance"], true);
}

// Any sender can send I-Ams: the list is capped, and what it left out is counted.
TEST_F(WhoIs, DevicesPastTheCapAreCountedNotKept)
{
    // Ten devices answer with a cap of 4: iams counts all 10, and not_kept is 10 − 4 = 6.
    site[0].setDevices(1, 10);
    const auto ran = bbmdctl({"who-is", site[0].hostPort(), "--wait", "0.3", "--range", "1", "10",
                              "--max-devices", "4", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["devices"].size(), 4u);
    EXPECT_EQ(j["iams"], 10);
    EXPECT_EQ(j["not_kept"], 6);
    EXPECT_EQ(j["max_devices"], 4);
    EXPECT_THAT(ran.err,
                HasSubstr("the list holds the first 4 devices (--max-devices): 6 I-Ams of "
                          "others not kept"));
    // A cap of 0 is refused as a usage error.
    EXPECT_EQ(bbmdctl({"who-is", site[0].hostPort(), "--max-devices", "0"}).code, ctl::kExitUsage);
}

TEST_F(WhoIs, RefusalsAndBadRanges)
{
    // A refused registration exits with kExitNak, and the message names the BVLC result code.
    site[0].setBehaviour(testsupport::behaving([](Behaviour &b) { b.refuseRegistrations = true; }));
    auto ran = bbmdctl({"who-is", site[0].hostPort(), "--wait", "0.2"});
    EXPECT_EQ(ran.code, ctl::kExitNak);
    EXPECT_THAT(ran.err,
                HasSubstr("refused the registration (0x0030 Register Foreign Device Nak)"));
    // A range whose low end is above its high end is a usage error. So is an instance of 4194304,
    // one past the largest BACnet instance number, and so is a wait of "nan".
    EXPECT_EQ(bbmdctl({"who-is", site[1].hostPort(), "--range", "5", "4"}).code, ctl::kExitUsage);
    EXPECT_EQ(bbmdctl({"who-is", site[1].hostPort(), "--range", "0", "4194304"}).code,
              ctl::kExitUsage);
    EXPECT_EQ(bbmdctl({"who-is", site[1].hostPort(), "--wait", "nan"}).code, ctl::kExitUsage);
}

} // namespace
