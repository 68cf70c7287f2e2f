// bbmdctl against the BACnet/IPv6 stand-in on [::1]: the address forms, the
// commands through the Network Port and Annex U's own messages, and the facts
// measured on a real IPv6 device.

#include "ctl/peer.h"
#include "ctl/tests/ctl_fixture.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/standin_ipv6.h"

#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <unordered_set>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ctl {
namespace {

// Where the port is missing it defaults to 47808; 0xBAC1 is hex for 47809, so hexadecimal ports
// are accepted.
TEST(Ipv6Address, HostPortForms)
{
    struct Row
    {
        const char *text;
        const char *host;
        std::uint16_t port;
    };
    const Row rows[] = {
            {"[2001:db8::10]:47809", "2001:db8::10", 47809},
            {"[2001:db8::10]", "2001:db8::10", 47808},
            {"2001:db8::10", "2001:db8::10", 47808},
            {"::1", "::1", 47808},
            {"[::1]:0xBAC1", "::1", 47809},
            {"[fe80::1%lo]:47808", "fe80::1%lo", 47808},
            {"192.0.2.1:47809", "192.0.2.1", 47809},
    };
    // IPv4 text goes through the same parser and keeps its port.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const HostPort hp = parseHostPort(r.text);
        EXPECT_EQ(hp.host, r.host);
        EXPECT_EQ(hp.port, r.port);
    }
    // Resolving turns the zone name lo into a nonzero scope id, and text() writes the zone back as
    // it was given.
    const Peer linkLocal = resolve(parseHostPort("[fe80::1%lo]:47808"));
    EXPECT_TRUE(linkLocal.ipv6);
    EXPECT_NE(linkLocal.scope, 0u);
    EXPECT_EQ(linkLocal.text(), "[fe80::1%lo]:47808");
    // The default port is added to the text when it is missing.
    EXPECT_EQ(resolve(parseHostPort("[2001:db8::10]")).text(), "[2001:db8::10]:47808");
}

// Each text must fail, whether in parsing or in resolving: a bracket left open, junk after it, an
// empty or too large port, IPv4 in brackets, an unknown zone, a bad hex digit.
TEST(Ipv6Address, Refusals)
{
    for (const char *text : {"[::1", "[::1]x", "[::1]:", "[::1]:70000", "[192.0.2.1]:47808",
                             "[fe80::1%nosuchif]", "[2001:db8::g]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(resolve(parseHostPort(text)), UsageError);
    }
    // An unknown zone is refused without brackets as well.
    EXPECT_THROW(resolve(parseHostPort("fe80::1%nosuchif")), UsageError);
}

TEST(Ipv6Address, KeysTellAddressesScopesAndPortsApart)
{
    const Peer a = resolve(parseHostPort("[2001:db8::10]:47808"));
    const Peer b = resolve(parseHostPort("[2001:db8::10]:47809"));
    const Peer c = resolve(parseHostPort("[2001:db8::11]:47808"));
    const Peer v4 = resolve(parseHostPort("127.0.0.1:47808"));
    EXPECT_NE(a.key(), b.key());
    EXPECT_NE(a.key(), c.key());
    EXPECT_NE(a.key(), v4.key());
    // Going to a socket address and back gives back an equal peer.
    EXPECT_EQ(Peer::from(a.socketAddress()), a);

    // Exact, not a hash: a sender must not pass for another peer. Every single bit
    // of address, scope and port flipped gives a key of its own.
    std::set<PeerKey> keys {a.key()};
    std::unordered_set<PeerKey> hashed {a.key()};
    // 176 bits: 128 of address, then 32 of scope, then 16 of port, each flipped on its own copy of
    // a.
    for (std::size_t bit = 0; bit < 128 + 32 + 16; ++bit) {
        Peer p = a;
        if (bit < 128)
            p.address6[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        else if (bit < 160)
            p.scope ^= 1u << (bit - 128);
        else
            p.port ^= static_cast<std::uint16_t>(1u << (bit - 160));
        // insert fails on a key already in the set, so each flipped key has to differ from a and
        // from every earlier flip.
        EXPECT_TRUE(keys.insert(p.key()).second) << bit;
        // The same keys in a hashed set, to check that the hash and equality used by unordered_set
        // keep them apart as well.
        hashed.insert(p.key());
    }
    // Equal sizes mean the hashed set kept as many distinct keys as the ordered one.
    EXPECT_EQ(hashed.size(), keys.size());
    // IPv4 peers in address order, before every IPv6 one.
    const Peer low = resolve(parseHostPort("10.0.0.255:47808"));
    const Peer high = resolve(parseHostPort("10.0.1.0:47808"));
    EXPECT_LT(low.key(), high.key());
    EXPECT_LT(high.key(), a.key());
}

using ::testing::HasSubstr;
using testsupport::Ipv6Bbmd;
using testsupport::Ipv6Behaviour;
namespace u = bvll::ipv6;

using ctltest::bbmdctl;
using ctltest::Ran;
using Ipv6Commands = ctltest::CtlTest;

constexpr u::Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(Ipv6Commands, InfoReadsTheNetworkPortAndShowsTheAnsweringAddress)
{
    Ipv6Bbmd bbmd;
    const Ran ran = bbmdctl({"info", bbmd.hostPort(), "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["bbmd"]["family"], "ipv6");
    EXPECT_EQ(j["bbmd"]["address"], "::1");
    EXPECT_EQ(j["device"]["instance"], 1001);
    EXPECT_EQ(j["vmac"], u::vmacText(bbmd.vmac()));
    EXPECT_EQ(j["network_port"]["network_type"], 9);
    // Measured: the device reads its own address and group as zeros.
    EXPECT_EQ(j["network_port"]["ipv6_address"], "::");
    // Because the device reports zeros, bbmdctl says where the address it shows comes from.
    EXPECT_THAT(ran.err, HasSubstr("the address shown is the one that answered"));

    // A fresh behaviour with only zeroOwnAddress cleared, so the device reports its own address
    // and group.
    Ipv6Behaviour standard;
    standard.zeroOwnAddress = false;
    bbmd.setBehaviour(standard);
    const Ran plain = bbmdctl({"info", bbmd.hostPort()});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_THAT(plain.out, HasSubstr("address ::1/128"));
    EXPECT_THAT(plain.out, HasSubstr("multicast ff05::bac0"));
}

TEST_F(Ipv6Commands, TablesOnlyThroughTheNetworkPort)
{
    Ipv6Bbmd bbmd;
    bbmd.setBdt({{kLoopback, bbmd.port()},
                 {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 47808}});
    const Ran bvllPath = bbmdctl({"read-bdt", bbmd.hostPort()});
    // 64 is the usage exit code; there is no BVLL request for the BDT to fall back on.
    EXPECT_EQ(bvllPath.code, 64);
    EXPECT_THAT(bvllPath.err, HasSubstr("BACnet/IPv6 has no Read-BDT"));
    // Refused before anything is sent to the BBMD.
    EXPECT_EQ(bbmd.received(u::Function::OriginalUnicastNpdu), 0);

    const Ran ran = bbmdctl({"read-bdt", bbmd.hostPort(), "--via", "network-port"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // The entries come out in the order set, one per line.
    EXPECT_THAT(ran.out,
                HasSubstr("[::1]:" + std::to_string(bbmd.port()) + "\n[2001:db8::2]:47808\n"));
}

TEST_F(Ipv6Commands, RegisterAndDeleteAreAnnexUMessages)
{
    Ipv6Bbmd bbmd;
    const Ran ran = bbmdctl({"register", bbmd.hostPort(), "--ttl", "120", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(bbmd.fdt().size(), 1u);
    EXPECT_EQ(bbmd.fdt()[0].timeToLive, 120);
    // The entry's text is what read-fdt prints and what delete-fdt takes.
    const std::string entry = u::addressText(bbmd.fdt()[0].address);

    const Ran fdt = bbmdctl({"read-fdt", bbmd.hostPort(), "--via", "network-port"});
    ASSERT_EQ(fdt.code, 0) << fdt.err;
    // The second figure is 150, 30 more than the time-to-live.
    EXPECT_THAT(fdt.out, HasSubstr(entry + " 120 150"));

    const Ran del = bbmdctl({"delete-fdt", bbmd.hostPort(), entry});
    ASSERT_EQ(del.code, 0) << del.err;
    EXPECT_TRUE(bbmd.fdt().empty());
    // A second delete finds no entry; the NAK becomes exit code 1 and its code and name are
    // printed.
    const Ran again = bbmdctl({"delete-fdt", bbmd.hostPort(), entry});
    EXPECT_EQ(again.code, 1);
    EXPECT_THAT(again.err, HasSubstr("0x00A0 Delete Foreign Device Table Entry Nak"));

    // Measured: a plain device NAKs the registration with 0x0090.
    Ipv6Behaviour plain;
    // Behaves as a device that is not a BBMD.
    plain.plainDevice = true;
    bbmd.setBehaviour(plain);
    const Ran refused = bbmdctl({"register", bbmd.hostPort()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("0x0090 Register Foreign Device Nak"));
}

TEST_F(Ipv6Commands, WhoIsThroughTheBbmd)
{
    Ipv6Bbmd bbmd;
    bbmd.setDevices(2001, 3);
    const Ran ran = bbmdctl({"who-is", bbmd.hostPort(), "--wait", "0.5", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    // Devices are listed in order: index 1 is the first of the three set up with setDevices.
    ASSERT_EQ(j["devices"].size(), 4u); // the BBMD's own device and three on its link
    EXPECT_EQ(j["devices"][1]["instance"], 2001);
    EXPECT_EQ(j["devices"][1]["address"]["address"], "2001:db8::7d1");
    EXPECT_EQ(j["devices"][1]["vmac"], "0007D1");
    // who-is registers as a foreign device, then deletes that entry before it ends.
    EXPECT_EQ(j["deleted"], true);
    EXPECT_TRUE(bbmd.fdt().empty());

    Ipv6Behaviour plain;
    plain.plainDevice = true;
    bbmd.setBehaviour(plain);
    // A refused registration ends who-is with the NAK's exit code.
    const Ran refused = bbmdctl({"who-is", bbmd.hostPort(), "--wait", "0.2"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr("0x0090"));
}

TEST_F(Ipv6Commands, NoAnswerAndMalformedRequests)
{
    Ipv6Bbmd bbmd;
    Ipv6Behaviour silent;
    silent.silent = true;
    bbmd.setBehaviour(silent);
    // One retry means two tries, each 0.2 s; no answer gives exit code 2.
    const Ran ran = bbmdctl({"info", bbmd.hostPort(), "--timeout", "0.2", "--retries", "1"});
    EXPECT_EQ(ran.code, 2) << ran.err;
    // Asked for its VMAC twice, nothing more.
    EXPECT_EQ(bbmd.received(u::Function::VirtualAddressResolution), 2);
    // Without a VMAC, no request for the Network Port is sent.
    EXPECT_EQ(bbmd.received(u::Function::OriginalUnicastNpdu), 0);
}

TEST_F(Ipv6Commands, MonitorListensOnIpv6)
{
    const std::uint16_t port = testsupport::freePort();
    Ran ran;
    // bbmdctl blocks until it has taken in one datagram, so it runs on its own thread while this
    // one sends.
    std::thread monitor([&] {
        ran = bbmdctl({"monitor", "--bind", "::1", "--port", std::to_string(port), "--count", "1",
                       "--duration", "20"});
    });
    // The monitor is up once a datagram sent to it is taken in: send until it ends.
    const net::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::uint8_t reg[] = {0x82, 0x09, 0x00, 0x09, 0x0A, 0x1B, 0x2C, 0x02, 0x58};
    const sockaddr_in6 to = net::socketAddress6(kLoopback, port);
    std::atomic<bool> stop = false;
    std::thread sender([&] {
        // At most 2000 sends 10 ms apart, about the 20 s the monitor is allowed to run.
        for (int i = 0; i < 2000 && !stop; ++i) {
            ::sendto(fd.get(), reg, sizeof reg, 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The monitor is joined first; the sender stops only after it has returned.
    monitor.join();
    stop = true;
    sender.join();
    EXPECT_EQ(ran.code, 0) << ran.err;
    // The expected text runs from the sender line, through the decoded lines, to the hex dump,
    // where each octet is followed by a space.
    EXPECT_THAT(ran.out,
                HasSubstr("::1:\nRegister Foreign Device\nsource VMAC 0A1B2C\n"
                          "Time to live = 600\n82 09 00 09 0A 1B 2C 02 58 \n"));

    // An unknown interface and an unknown multicast scope are usage errors before anything is
    // bound.
    const Ran noInterface = bbmdctl({"monitor", "--bind", "::", "--interface", "nosuchif0"});
    EXPECT_EQ(noInterface.code, 64);
    const Ran badScope = bbmdctl(
            {"monitor", "--bind", "::", "--interface", "lo", "--multicast-scope", "planet"});
    EXPECT_EQ(badScope.code, 64);
}

// Measured: a real device answers a Who-Is to FF05::BAC0 but not one to FF02::BAC0.
// Loopback carries no multicast here, so the group is handed over in-process.
TEST_F(Ipv6Commands, WhoIsToAGroupIsAnsweredOnTheScopesTheDeviceListensTo)
{
    Ipv6Bbmd bbmd;
    const net::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose, and getsockname reads the chosen port back for the answer to
    // go to.
    sockaddr_in6 self = net::socketAddress6(kLoopback, 0);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr *>(&self), sizeof self), 0);
    socklen_t length = sizeof self;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&self), &length);
    const std::vector<std::uint8_t> whoIs = {0x82, 0x02, 0x00, 0x0F, 0x0A, 0x1B, 0x2C, 0x01,
                                             0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    EXPECT_FALSE(bbmd.multicastWhoIs(2, ntohs(self.sin6_port), whoIs));
    ASSERT_TRUE(bbmd.multicastWhoIs(5, ntohs(self.sin6_port), whoIs));
    // A 5 s receive timeout, so a missing answer fails the test instead of blocking it.
    timeval wait {5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::array<std::uint8_t, 64> answer {};
    const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), 0);
    ASSERT_GT(n, 10);
    EXPECT_EQ(answer[1], 0x01); // Original-Unicast-NPDU to the asker's VMAC
    // Octet 7 starts the destination VMAC; 0A is the first octet of the asker's 0A1B2C.
    EXPECT_EQ(answer[7], 0x0A);

    Ipv6Behaviour both;
    // Listening on both scopes, the device also answers on scope 2.
    both.whoIsScopes = {2, 5};
    bbmd.setBehaviour(both);
    EXPECT_TRUE(bbmd.multicastWhoIs(2, ntohs(self.sin6_port), whoIs));

    // bbmdctl's side: the scope and the interface are checked before anything is sent.
    EXPECT_EQ(bbmdctl({"who-is", "--local", "nosuchif0"}).code, 64);
    EXPECT_EQ(bbmdctl({"who-is", "--local", "lo", "--multicast-scope", "planet"}).code, 64);
    EXPECT_EQ(bbmdctl({"who-is", "--local", "lo", bbmd.hostPort()}).code, 64);
    EXPECT_EQ(bbmdctl({"who-is"}).code, 64);
}

TEST_F(Ipv6Commands, EveryJsonDocumentFollowsTheSchema)
{
    Ipv6Bbmd bbmd;
    bbmd.setDevices(2001, 1);
    Ipv6Bbmd plainDevice;
    Ipv6Behaviour plain;
    plain.plainDevice = true;
    plainDevice.setBehaviour(plain);
    const auto bdt = file("site6.bdt", "[::1]:" + std::to_string(bbmd.port()) + "\n");
    // Successes, a dry run, refusals from the plain device and a delete of an entry that is not
    // held, so failure documents are checked as well.
    const std::vector<std::vector<std::string>> documents = {
            {"info", bbmd.hostPort()},
            {"read-bdt", bbmd.hostPort(), "--via", "network-port"},
            {"write-bdt", bbmd.hostPort(), bdt.string(), "--via", "network-port"},
            {"write-bdt", bbmd.hostPort(), bdt.string(), "--via", "network-port", "--dry-run"},
            {"write-bdt", plainDevice.hostPort(), bdt.string(), "--via", "network-port"},
            {"register", bbmd.hostPort()},
            {"read-fdt", bbmd.hostPort(), "--via", "network-port"},
            {"register", plainDevice.hostPort()},
            {"who-is", bbmd.hostPort(), "--wait", "0.1"},
            {"delete-fdt", bbmd.hostPort(), "[::1]:9"},
    };
    const auto lines = dir / "documents.txt";
    {
        std::ofstream out(lines);
        // args is a copy, so adding --json leaves the list unchanged.
        for (auto args : documents) {
            args.push_back("--json");
            const Ran ran = bbmdctl(args);
            // With --json every command, even a failing one, prints exactly one line.
            EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << ran.out << ran.err;
            // The command name and a tab go before each document, the format the schema check
            // reads.
            out << args[0] << '\t' << ran.out;
        }
    }
    EXPECT_TRUE(ctltest::followsTheSchema(lines));
}

} // namespace
} // namespace ctl
