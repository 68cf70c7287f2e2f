// This station as a foreign device of a BACnet/IPv6 BBMD (the stand-in on [::1]):
// who-is keeps IPv4's rules, how the BBMD sees this station, register --keep.

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/standin_ipv6.h"
#include "testsupport/wait.h"

#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace u = bvll::ipv6;
using ctltest::bbmdctl;
using ctltest::Ran;
using testing::HasSubstr;
using testsupport::Ipv6Bbmd;
using testsupport::Ipv6Behaviour;
using Ipv6Fd = ctltest::CtlTest;
using namespace std::chrono_literals;

constexpr u::Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Ipv6Behaviour behaving(void (*change)(Ipv6Behaviour &))
{
    Ipv6Behaviour b;
    change(b);
    return b;
}

// A registration that may have been made is deleted however who-is ends, and
// said to remain when the delete is not answered; after a signal no Who-Is.
TEST_F(Ipv6Fd, WhoIsDeletesWhatItAskedOnEveryEnding)
{
    struct Case
    {
        const char *name;
        Ipv6Behaviour behaviour;
        bool interruptDuringRegistration;
        const char *timeout;
        int code;
        const char *said;
    };
    const Case cases[] = {
            {"unanswered", behaving([](Ipv6Behaviour &b) { b.silent = true; }), false, "0.3",
             ctl::kExitNoAnswer, "may remain until its time-to-live runs out"},
            {"signal_while_answering", behaving([](Ipv6Behaviour &b) { b.delay = 300ms; }), true,
             "3", ctl::kExitInterrupted,
             "took the registration: no Who-Is sent; the registration deleted again"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctl::clearInterrupt();
        Ipv6Bbmd bbmd;
        bbmd.setBehaviour(c.behaviour);
        std::thread interrupter([&] {
            if (!c.interruptDuringRegistration)
                return;
            testsupport::waitFor(
                    [&] { return bbmd.received(u::Function::RegisterForeignDevice) > 0; }, 10s);
            ctl::interrupt();
        });
        const Ran ran = bbmdctl({"who-is", bbmd.hostPort(), "--wait", "0.2", "--timeout", c.timeout,
                                 "--retries", "0", "--json"});
        interrupter.join();
        EXPECT_EQ(ran.code, c.code) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.said));
        EXPECT_THAT(ran.err, HasSubstr("no Who-Is sent"));
        EXPECT_EQ(bbmd.received(u::Function::DistributeBroadcastToNetwork), 0);
        EXPECT_GE(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
        EXPECT_TRUE(testsupport::waitFor([&] { return bbmd.fdt().empty(); }, 5s));
    }
}

// Any sender can send I-Ams: the list is capped, and what it left out is counted.
TEST_F(Ipv6Fd, WhoIsKeepsACappedList)
{
    Ipv6Bbmd bbmd;
    bbmd.setDevices(2001, 10);
    const Ran ran =
            bbmdctl({"who-is", bbmd.hostPort(), "--wait", "0.5", "--max-devices", "4", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["devices"].size(), 4u);
    EXPECT_EQ(j["iams"], 11);
    EXPECT_EQ(j["not_kept"], 7);
    EXPECT_THAT(ran.err, HasSubstr("the list holds the first 4 devices (--max-devices): 7 I-Ams"));
}

// One instance from two addresses is two devices on the site and a warning.
TEST_F(Ipv6Fd, OneInstanceFromTwoAddressesIsAWarning)
{
    Ipv6Bbmd bbmd; // its own device is 1001
    const std::uint16_t port = testsupport::freePort();
    // A second 1001 answers bbmdctl's socket directly, until bbmdctl ends.
    const net::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Original-Broadcast-NPDU from VMAC 0A1B2C: I-Am device 1001, 1476, no
    // segmentation, vendor 0.
    const std::vector<std::uint8_t> iAm = {0x82, 0x02, 0x00, 0x17, 0x0A, 0x1B, 0x2C, 0x01,
                                           0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x03, 0xE9,
                                           0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x00};
    const sockaddr_in6 to = net::socketAddress6(kLoopback, port);
    std::atomic<bool> stop = false;
    std::thread twin([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            ::sendto(fd.get(), iAm.data(), iAm.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
            std::this_thread::sleep_for(5ms);
        }
    });
    const Ran ran = bbmdctl({"who-is", bbmd.hostPort(), "--wait", "0.5", "--bind", "::1",
                             "--local-port", std::to_string(port)});
    stop = true;
    twin.join();
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 2) << ran.out;
    EXPECT_THAT(ran.out, HasSubstr("device 1001 " + bbmd.hostPort() + " VMAC 0003E9 "));
    EXPECT_THAT(ran.out, HasSubstr(" VMAC 0A1B2C "));
    EXPECT_THAT(ran.err, HasSubstr("warning: device 1001 answered from 2 addresses: "));
}

// After a registration the FDT entry is read through the Network Port (Annex U
// has no Read-FDT); a device without one does not say, and nothing fails.
TEST_F(Ipv6Fd, RegisterAndWhoIsSayHowTheBbmdSeesThisStation)
{
    Ipv6Bbmd bbmd;
    const auto commands = {
            std::vector<std::string> {"register", bbmd.hostPort(), "--json"},
            std::vector<std::string> {"who-is", bbmd.hostPort(), "--wait", "0.1", "--json"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        const Ran ran = bbmdctl(command);
        ASSERT_EQ(ran.code, 0) << ran.err;
        const auto j = nlohmann::json::parse(ran.out);
        ASSERT_TRUE(j["seen_as"].is_object()) << ran.out;
        EXPECT_EQ(j["seen_as"], j["local"]);
        EXPECT_EQ(j["seen_as"]["family"], "ipv6");
    }
    EXPECT_GE(bbmd.confirmedRequests(bacnet::kReadProperty), 1);
    const Ran text = bbmdctl({"register", bbmd.hostPort()});
    EXPECT_THAT(text.out, HasSubstr("BBMD " + bbmd.hostPort() + " sees this station as [::1]:"));
    EXPECT_THAT(text.out, testing::Not(HasSubstr("NAT")));

    bbmd.setBehaviour(behaving([](Ipv6Behaviour &b) { b.noNetworkPort = true; }));
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        const Ran ran = bbmdctl(command);
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_TRUE(nlohmann::json::parse(ran.out)["seen_as"].is_null());
        EXPECT_THAT(ran.err,
                    HasSubstr("cannot tell how BBMD " + bbmd.hostPort()
                              + " sees this station: its FDT was not read: "));
    }
}

TEST_F(Ipv6Fd, RegisterKeepRenewsAndDeletesItsEntry)
{
    Ipv6Bbmd bbmd;
    std::thread interrupter([&] {
        testsupport::waitFor([&] { return bbmd.received(u::Function::RegisterForeignDevice) > 1; },
                             10s);
        ctl::interrupt();
    });
    const Ran ran = bbmdctl({"register", bbmd.hostPort(), "--keep", "--ttl", "1", "--json"});
    interrupter.join();
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(bbmd.fdt().empty());
    EXPECT_EQ(bbmd.received(u::Function::DeleteForeignDeviceTableEntry), 1);
    // A line per renewal (the one the signal cut short has none), the first with
    // how the BBMD sees this station, the delete last.
    std::istringstream lines(ran.out);
    std::vector<nlohmann::json> documents;
    for (std::string line; std::getline(lines, line);)
        documents.push_back(nlohmann::json::parse(line));
    ASSERT_GE(documents.size(), 2u) << ran.out;
    EXPECT_EQ(documents[0]["renewal"], 1);
    EXPECT_EQ(documents[0]["seen_as"]["family"], "ipv6");
    EXPECT_EQ(documents.back()["event"], "delete");
    EXPECT_EQ(documents.back()["entry"], documents[0]["seen_as"]);

    // Refused: a line a renewal, and the delete's NAK is the exit code.
    Ipv6Bbmd plain;
    plain.setBehaviour(behaving([](Ipv6Behaviour &b) { b.plainDevice = true; }));
    std::thread again([&] {
        testsupport::waitFor([&] { return plain.received(u::Function::RegisterForeignDevice) > 0; },
                             10s);
        ctl::interrupt();
    });
    ctl::clearInterrupt();
    const Ran refused = bbmdctl({"register", plain.hostPort(), "--keep", "--ttl", "1"});
    again.join();
    EXPECT_EQ(refused.code, ctl::kExitNak) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("may remain until its time-to-live runs out"));
}

// This run's VMAC is asked about before its first use: one that another node
// holds is replaced, and when each one asked is held nothing goes out with any.
TEST_F(Ipv6Fd, AVmacHeldByAnotherNodeIsNotUsed)
{
    Ipv6Bbmd bbmd;
    bbmd.setBehaviour(behaving([](Ipv6Behaviour &b) { b.heldVmacs = 1; }));
    const Ran ran = bbmdctl({"register", bbmd.hostPort(), "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto asked = bbmd.addressResolutionsAsked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], asked[1]);
    ASSERT_EQ(bbmd.fdt().size(), 1u);
    EXPECT_EQ(bbmd.fdt()[0].vmac, asked[1]);

    Ipv6Bbmd greedy;
    greedy.setBehaviour(behaving([](Ipv6Behaviour &b) { b.heldVmacs = 1000; }));
    const Ran refused = bbmdctl({"register", greedy.hostPort()});
    EXPECT_EQ(refused.code, ctl::kExitNetworkError) << refused.err;
    EXPECT_THAT(refused.err,
                HasSubstr("each of the 4 VMACs this station asked about by "
                          "Address-Resolution is held by another node"));
    EXPECT_EQ(greedy.addressResolutionsAsked().size(), 4u);
    EXPECT_EQ(greedy.received(u::Function::RegisterForeignDevice), 0);
}

} // namespace
