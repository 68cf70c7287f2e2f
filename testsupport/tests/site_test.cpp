// The stand-in site forwards broadcasts as BBMDs do; real loopback sockets play
// the foreign devices and a peer BBMD that is not a stand-in.

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/standin_bbmd.h"
#include "testsupport/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bvll::BipAddress;
using bvll::Function;
using testsupport::Bbmd;
using testsupport::Behaviour;
using testsupport::LoopbackPeer;
using testsupport::Octets;
using testsupport::Site;

constexpr bvll::Ipv4 kSlash24 = {255, 255, 255, 0};
// Upper bound for every wait and blocking receive in these tests.
constexpr auto kWait = std::chrono::seconds(10);

// The tests of forwarding by the standard's rules turn the real BBMDs' facts off;
// RealBbmd below has them on, as the stand-in does by default.
template<class Change> Behaviour standardly(Change change)
{
    // Starts from the default Behaviour, which follows the measured real BBMDs. It switches to the
    // standard's rules first and applies the case's change after, so the change is not overwritten
    // by asTheStandardReads.
    Behaviour b;
    b.asTheStandardReads();
    change(b);
    return b;
}

void forwardAsTheStandardReads(std::initializer_list<Bbmd *> bbmds)
{
    // The empty change leaves the standard's rules exactly as asTheStandardReads sets them.
    for (Bbmd *b : bbmds)
        b->setBehaviour(standardly([](Behaviour &) {}));
}


BipAddress addressOf(const LoopbackPeer &p)
{
    return {{127, 0, 0, 1}, p.port()};
}

BipAddress addressOf(const Bbmd &b)
{
    return {b.endpoint().address, b.endpoint().port};
}

Octets bvllMessage(Function f, const Octets &payload)
{
    // BVLC header: type, function, and two length octets that are filled once the payload is in.
    Octets out = {bvll::kBvlcType, static_cast<std::uint8_t>(f), 0, 0};
    out.insert(out.end(), payload.begin(), payload.end());
    // The length counts the whole message, header included; a 10-octet NPDU gives 14. It is
    // written after the insert, so &out[2] points into the final buffer.
    bvll::writeU16(&out[2], static_cast<std::uint16_t>(out.size()));
    return out;
}

Octets forwarded(const BipAddress &originator, const Octets &npdu)
{
    // The first 6 octets hold the originator's B/IP address (4 for IP, 2 for port), ahead of the
    // NPDU. drain reads them back at offsets 4 to 9 and the NPDU from offset 10.
    Octets payload(6);
    bvll::encodeBipAddress(originator, std::span<std::uint8_t, 6>(payload.data(), 6));
    payload.insert(payload.end(), npdu.begin(), npdu.end());
    return bvllMessage(Function::ForwardedNpdu, payload);
}

Octets npdu(const bacnet::Npdu &header, const std::function<void(bacnet::Writer &)> &service,
            std::uint8_t serviceChoice)
{
    // An NPDU that does not fit the 256 octets leaves w.ok() false. The EXPECT marks the test
    // failed, but whatever was written is still returned.
    std::array<std::uint8_t, 256> buffer {};
    bacnet::Writer w(buffer);
    bacnet::encodeNpdu(w, header);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(serviceChoice));
    service(w);
    EXPECT_TRUE(w.ok());
    return {w.written().begin(), w.written().end()};
}

bacnet::Npdu global()
{
    bacnet::Npdu n;
    // The destination network is set to the global one, so the request is a global broadcast. A
    // default Npdu, as used by the local-broadcast Who-Is case, carries no destination network.
    n.dnet = bacnet::kGlobalNetwork;
    return n;
}

Octets whoIs(std::optional<bacnet::InstanceRange> range, bacnet::Npdu header = global())
{
    // An empty range puts no limits in the Who-Is, so every device in reach should answer.
    return npdu(
            header, [&](bacnet::Writer &w) { bacnet::encodeWhoIs(w, {range}); }, bacnet::kWhoIs);
}

Octets whoHas(const std::string &name)
{
    return npdu(
            global(),
            [&](bacnet::Writer &w) {
                bacnet::encodeWhoHas(w, {{}, name});
            },
            bacnet::kWhoHas);
}

Octets registration(std::uint16_t ttl)
{
    // Starts from 6 octets of room; the builder returns how many it wrote, and the vector is cut
    // to that length.
    Octets out(6);
    out.resize(bvll::buildRegisterForeignDevice(out, ttl));
    return out;
}

std::optional<std::uint16_t> resultCode(const std::optional<testsupport::Datagram> &d)
{
    // Accepts only a 6-octet BVLC-Result (function 0x00) and reads the 2-octet result code at
    // offset 4. Anything else, or nothing received, gives nullopt, so a comparison against a code
    // fails instead of reading stray octets.
    if (!d || d->octets.size() != 6 || d->octets[1] != 0x00)
        return std::nullopt;
    return bvll::readU16(&d->octets[4]);
}

// One Forwarded-NPDU as a receiver got it.
struct Got
{
    BipAddress from;
    BipAddress originator;
    Octets npdu;
};

// Everything waiting on the socket, once the site has nothing left to do.
std::vector<Got> drain(Site &site, const LoopbackPeer &socket)
{
    // Settling first means all forwarding caused by earlier sends has happened; tryReceive does
    // not wait, so without it copies still in flight would be missed.
    EXPECT_TRUE(site.settle());
    std::vector<Got> got;
    while (const auto d = socket.tryReceive()) {
        const BipAddress from {bvll::fromU32(d->fromAddress), d->fromPort};
        // Each datagram must be a Forwarded-NPDU of at least 10 octets (4 of header, 6 of
        // originator). A shorter one is recorded as a failure and skipped before any indexing past
        // its end.
        EXPECT_GE(d->octets.size(), 10u);
        EXPECT_EQ(d->octets[1], static_cast<std::uint8_t>(Function::ForwardedNpdu));
        if (d->octets.size() < 10)
            continue;
        got.push_back({from, bvll::decodeBipAddress(std::span(d->octets).subspan(4).first<6>()),
                       Octets(d->octets.begin() + 10, d->octets.end())});
    }
    return got;
}

// Sends and waits until the stand-in has taken it in (not merely until the system has).
void deliver(const LoopbackPeer &from, const Bbmd &to, const Octets &message)
{
    // The count is per BVLC function and taken before sending, so earlier messages of the same
    // function cannot satisfy the wait.
    const auto f = static_cast<Function>(message[1]);
    const int before = to.received(f);
    ASSERT_TRUE(from.sendTo(to.endpoint().port, message, bvll::toU32(to.endpoint().address)));
    // A failing ASSERT here only returns from this helper; the calling test carries on with its
    // next statements.
    ASSERT_TRUE(testsupport::waitFor([&] { return to.received(f) > before; }, kWait));
}

void registerWith(const LoopbackPeer &fd, const Bbmd &bbmd, std::uint16_t ttl = 60)
{
    deliver(fd, bbmd, registration(ttl));
    // The registration must be answered with a successful BVLC-Result before the test goes on, so
    // the foreign device is in the table before anything is forwarded to it.
    ASSERT_EQ(resultCode(fd.receive()), bvll::kResultSuccess);
}

// Binds one port on several loopback addresses, so that a directed broadcast to
// their subnet reaches all that listen on it; tries further ports when taken.
std::vector<Bbmd *> addOnOnePort(Site &site, const std::vector<bvll::Ipv4> &addresses)
{
    // freePort may give a port that is free on one loopback address but taken on another. Binding
    // a probe on every address finds out; a runtime_error from any bind moves on to the next port,
    // for up to 20 ports.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::uint16_t port = testsupport::freePort();
        std::vector<std::unique_ptr<LoopbackPeer>> probes;
        try {
            for (const auto &a : addresses)
                probes.push_back(std::make_unique<LoopbackPeer>(bvll::toU32(a), port));
        } catch (const std::runtime_error &) {
            continue;
        }
        // The probes release the port before the site binds it on the same addresses.
        probes.clear();
        std::vector<Bbmd *> added;
        for (const auto &a : addresses)
            added.push_back(&site.add(a, port));
        return added;
    }
    throw std::runtime_error("no port free on every address");
}

// A (127.0.10.1) and B, C (127.0.11.1, .2: one /24) on one port, each with one
// device; P is a peer BBMD in A's table that is no stand-in; FD1 and FD2 are
// foreign devices of A, FD3 of B, FD4 of C; U is a station on A's subnet.
struct Mesh
{
    Site site;
    Bbmd *a = nullptr;
    Bbmd *b = nullptr;
    Bbmd *c = nullptr;
    LoopbackPeer p, u, fd1, fd2, fd3, fd4;

    Mesh()
    {
        // A sits alone on 127.0.10.x, while B and C share 127.0.11.x. That lets a directed
        // broadcast meant for B reach C as well.
        const auto added = addOnOnePort(site, {{127, 0, 10, 1}, {127, 0, 11, 1}, {127, 0, 11, 2}});
        a = added[0];
        b = added[1];
        c = added[2];
        forwardAsTheStandardReads({a, b, c});
        // Only A lists P, so P can hear only from A. B and C each list A but not each other, so C
        // gets nothing forwarded unless a directed broadcast to B's /24 reaches it.
        a->setBdt({{addressOf(*a)}, {addressOf(*b)}, {addressOf(p)}});
        b->setBdt({{addressOf(*b)}, {addressOf(*a)}});
        c->setBdt({{addressOf(*c)}, {addressOf(*a)}});
        // The first argument is the first device instance and the second the count, so A holds
        // device 1, B device 2 and C device 3.
        a->setDevices(1, 1);
        b->setDevices(2, 1);
        c->setDevices(3, 1);
        registerWith(fd1, *a);
        registerWith(fd2, *a);
        registerWith(fd3, *b);
        registerWith(fd4, *c);
    }
};

struct ForwardingCase
{
    const char *name;
    std::function<void(Mesh &)> setUp;
    // Who sends what to whom; the originator every receiver should see.
    std::function<void(Mesh &, const Octets &npdu)> send;
    std::function<BipAddress(Mesh &)> originator;
    // Set, U must receive this BVLC-Result code; absent, U must receive nothing at all.
    std::optional<std::uint16_t> nakToSender; // to U
    // Expected Forwarded-NPDU copies per receiver name; a name left out means zero.
    std::map<std::string, int> copies; // at P, FD1..FD4; absent: none
    // Who-Has requests each BBMD's devices should have seen; ForwardTwice expects 2 at B.
    std::array<int, 3> seenByDevices; // of A, B, C
    // Entries A could not send to; the off-loopback case expects 2.
    int undeliverable = 0; // at A
};

void dbtnFromFd1(Mesh &m, const Octets &n)
{
    deliver(m.fd1, *m.a, bvllMessage(Function::DistributeBroadcastToNetwork, n));
}

BipAddress fd1(Mesh &m)
{
    return addressOf(m.fd1);
}

BipAddress stranger(Mesh &)
{
    // An originator off loopback that matches no socket in the mesh. It is only written into
    // Forwarded-NPDUs, so every receiver must see this address rather than the sender's.
    return {{192, 0, 2, 77}, 47808};
}

void dropToB(Mesh &m)
{
    // A sends nothing to B; B's own sends to A are untouched, which DropToIsOneWay checks.
    m.a->setBehaviour(standardly([&](Behaviour &x) { x.dropTo = {addressOf(*m.b)}; }));
}

void bAsSlash24(Mesh &m)
{
    // Replaces A's table: P is gone and B's entry carries the /24 mask. Whether B and C both hear
    // A then depends on site.setDirectedBroadcasts; off, the case expects neither their devices
    // nor FD3 and FD4 to see the request.
    m.a->setBdt({{addressOf(*m.a)}, {addressOf(*m.b), kSlash24}});
}

// clang-format off
const ForwardingCase kForwarding[] = {
    {"DistributeFromRegistered", {}, dbtnFromFd1, fd1, {},
     {{"P", 1}, {"FD2", 1}, {"FD3", 1}}, {1, 1, 0}},
    {"DistributeFromUnregisteredIsRefused", {},
     [](Mesh &m, const Octets &n) { deliver(m.u, *m.a, bvllMessage(Function::DistributeBroadcastToNetwork, n)); },
     fd1, bvll::kDistributeBroadcastNak, {}, {0, 0, 0}},
    {"ForwardedFromPeerGoesToForeignDevicesOnly", {},
     [](Mesh &m, const Octets &n) { deliver(m.p, *m.a, forwarded(stranger(m), n)); },
     stranger, {}, {{"FD1", 1}, {"FD2", 1}}, {1, 0, 0}},
    {"ForwardedFromSenderNotInTableIsTaken", {},
     [](Mesh &m, const Octets &n) { deliver(m.u, *m.a, forwarded(stranger(m), n)); },
     stranger, {}, {{"FD1", 1}, {"FD2", 1}}, {1, 0, 0}},
    {"OriginalBroadcastFromSubnet", {},
     [](Mesh &m, const Octets &n) { deliver(m.u, *m.a, bvllMessage(Function::OriginalBroadcastNpdu, n)); },
     [](Mesh &m) { return addressOf(m.u); }, {},
     {{"P", 1}, {"FD1", 1}, {"FD2", 1}, {"FD3", 1}}, {1, 1, 0}},
    {"OriginalBroadcastFromForeignDeviceIsDropped", {},
     [](Mesh &m, const Octets &n) { deliver(m.fd1, *m.a, bvllMessage(Function::OriginalBroadcastNpdu, n)); },
     fd1, {}, {}, {0, 0, 0}},
    {"Slash24WithDirectedBroadcastsDropped", bAsSlash24, dbtnFromFd1, fd1, {},
     {{"FD2", 1}}, {1, 0, 0}},
    {"Slash24WithDirectedBroadcastsPassed",
     [](Mesh &m) { bAsSlash24(m); m.site.setDirectedBroadcasts(true); },
     dbtnFromFd1, fd1, {}, {{"FD2", 1}, {"FD3", 1}, {"FD4", 1}}, {1, 1, 1}},
    {"DropToOnePeer", dropToB, dbtnFromFd1, fd1, {},
     {{"P", 1}, {"FD2", 1}}, {1, 0, 0}},
    {"DropToIsOneWay", dropToB,
     [](Mesh &m, const Octets &n) { deliver(m.fd3, *m.b, bvllMessage(Function::DistributeBroadcastToNetwork, n)); },
     [](Mesh &m) { return addressOf(m.fd3); }, {}, {{"FD1", 1}, {"FD2", 1}}, {1, 1, 0}},
    {"ForwardTwice",
     [](Mesh &m) { m.a->setBehaviour(standardly([](Behaviour &x) { x.forwardTwice = true; })); },
     dbtnFromFd1, fd1, {}, {{"P", 2}, {"FD2", 2}, {"FD3", 2}}, {1, 2, 0}},
    {"NoForeignForwarding",
     [](Mesh &m) { m.a->setBehaviour(standardly([](Behaviour &x) { x.noForeignForwarding = true; })); },
     dbtnFromFd1, fd1, {}, {{"P", 1}, {"FD3", 1}}, {1, 1, 0}},
    {"EntriesOffLoopbackAreNotDelivered",
     [](Mesh &m) {
         // Two entries outside loopback, one plain and one with a mask, which A cannot deliver and
         // counts as undeliverable. P is left out of the table, so no copy reaches P, while FD2
         // and FD3 still get one each.
         m.a->setBdt({{addressOf(*m.a)}, {addressOf(*m.b)}, {{{192, 0, 2, 20}, 47808}},
                      {{{198, 51, 100, 20}, 47808}, kSlash24}});
     },
     dbtnFromFd1, fd1, {}, {{"FD2", 1}, {"FD3", 1}}, {1, 1, 0}, 2},
};
// clang-format on

void PrintTo(const ForwardingCase &c, std::ostream *out)
{
    *out << c.name;
}

// The fixture adds nothing; each test instance gets a ForwardingCase as its parameter.
class Forwarding : public ::testing::TestWithParam<ForwardingCase>
{ };

TEST_P(Forwarding, ReachesWhomABbmdWould)
{
    const ForwardingCase &c = GetParam();
    // A fresh Mesh per case gives zeroed counters and new registrations. setUp runs after the
    // constructor, so its behaviour or table replaces what the constructor set.
    Mesh m;
    if (c.setUp)
        c.setUp(m);
    // The test relies on no device holding this name. Any I-Have answer would fail the checks
    // below, since every copy must carry exactly this request.
    const Octets request = whoHas("nobody holds this");
    c.send(m, request);

    // The originator is resolved after the send, from the mesh's live sockets.
    const BipAddress originator = c.originator(m);
    const std::pair<const char *, const LoopbackPeer *> receivers[] = {
            {"P", &m.p}, {"FD1", &m.fd1}, {"FD2", &m.fd2}, {"FD3", &m.fd3}, {"FD4", &m.fd4}};
    // Each hears from the BBMD it is registered with (P, a peer, from A).
    const std::map<std::string, BipAddress> via = {{"P", addressOf(*m.a)},
                                                   {"FD1", addressOf(*m.a)},
                                                   {"FD2", addressOf(*m.a)},
                                                   {"FD3", addressOf(*m.b)},
                                                   {"FD4", addressOf(*m.c)}};
    // Each receiver is drained in turn, and each drain settles the site first.
    for (const auto &[name, socket] : receivers) {
        SCOPED_TRACE(name);
        const auto got = drain(m.site, *socket);
        const auto expected = c.copies.count(name) ? c.copies.at(name) : 0;
        EXPECT_EQ(static_cast<int>(got.size()), expected);
        for (const Got &g : got) {
            EXPECT_EQ(g.originator, originator);
            // Each copy must come from the BBMD the receiver is registered with; P, as A's peer,
            // hears from A.
            EXPECT_EQ(g.from, via.at(name));
            EXPECT_EQ(g.npdu, request);
        }
    }
    // U sends in only one case, and that one expects a NAK. After reading it, U must have nothing
    // left, so any forwarded copy reaching U fails the test.
    if (c.nakToSender) {
        EXPECT_EQ(resultCode(m.u.receive()), *c.nakToSender);
    }
    EXPECT_FALSE(m.u.tryReceive().has_value());
    // Counts only Who-Has messages reaching each BBMD's simulated devices. This is how forwarding
    // into B's and C's subnets is seen, since no socket listens there.
    EXPECT_EQ(m.a->deviceMessages(bacnet::kWhoHas), c.seenByDevices[0]);
    EXPECT_EQ(m.b->deviceMessages(bacnet::kWhoHas), c.seenByDevices[1]);
    EXPECT_EQ(m.c->deviceMessages(bacnet::kWhoHas), c.seenByDevices[2]);
    EXPECT_EQ(m.a->undeliverable(), c.undeliverable);
}

// Test names are taken from the case names, matching what PrintTo shows in failure output.
INSTANTIATE_TEST_SUITE_P(Site, Forwarding, ::testing::ValuesIn(kForwarding),
                         [](const auto &test) { return std::string(test.param.name); });

// What a real BBMD was measured to do, on A and B that list each other: a sender S
// sends a Distribute-Broadcast through A, a listener L counts the copies from each;
// both are registered with both, as the probe's sockets are. The stand-in's defaults are the real
// behaviour.
struct RealCase
{
    const char *name;
    // Each change is applied to a default Behaviour; an empty one leaves the measured defaults
    // unchanged.
    std::function<void(Behaviour &)> a, b;
    // Forwarded-NPDU copies the listener gets, split by the BBMD that sent them.
    int fromA, fromB; // at L
    // Copies the sender itself gets back from either BBMD.
    int toSender; // at S, from either
    std::array<int, 2> seenByDevices; // of A, B
};

class RealBbmd : public ::testing::TestWithParam<RealCase>
{ };

TEST_P(RealBbmd, ForwardsAsMeasured)
{
    const RealCase &c = GetParam();
    Site site;
    // Both BBMDs are added without a shared port and listed without masks, so forwarding goes only
    // through the tables.
    Bbmd &a = site.add({127, 0, 13, 1});
    Bbmd &b = site.add({127, 0, 13, 2});
    // Unlike standardly, this starts from a default Behaviour, so cases without a change show the
    // real BBMD's behaviour.
    for (auto [bbmd, change] : {std::pair {&a, c.a}, std::pair {&b, c.b}}) {
        Behaviour x;
        if (change)
            change(x);
        bbmd->setBehaviour(x);
    }
    a.setBdt({{addressOf(a)}, {addressOf(b)}});
    b.setBdt({{addressOf(b)}, {addressOf(a)}});
    a.setDevices(1, 1);
    b.setDevices(2, 1);
    LoopbackPeer sender, listener;
    // The sender registers with A before the listener does, so the check below reads A's entry 0
    // as the sender's.
    registerWith(sender, a);
    registerWith(sender, b);
    registerWith(listener, a);
    registerWith(listener, b);
    // Its entry holds the address it saw the registration come from.
    EXPECT_EQ(a.fdt()[0].device, addressOf(sender));

    const Octets request = whoHas("nobody holds this");
    deliver(sender, a, bvllMessage(Function::DistributeBroadcastToNetwork, request));
    // Each comparison adds 1 or 0, so these count the copies by source; the originator must always
    // be the sender.
    int fromA = 0, fromB = 0;
    for (const Got &g : drain(site, listener)) {
        EXPECT_EQ(g.originator, addressOf(sender));
        fromA += g.from == addressOf(a);
        fromB += g.from == addressOf(b);
    }
    EXPECT_EQ(fromA, c.fromA);
    EXPECT_EQ(fromB, c.fromB);
    // The sender is drained after the listener. drain settles the site again, so late echoes to
    // the sender are counted too.
    EXPECT_EQ(static_cast<int>(drain(site, sender).size()), c.toSender);
    EXPECT_EQ(a.deviceMessages(bacnet::kWhoHas), c.seenByDevices[0]);
    EXPECT_EQ(b.deviceMessages(bacnet::kWhoHas), c.seenByDevices[1]);
}

// Gives A an address that is not its own endpoint. With natFault at its default, the NatFault case
// expects A to forward nothing while its own device still sees the request.
const auto kGlobal = [](Behaviour &x) { x.globalAddress = BipAddress {{203, 0, 113, 7}, 47808}; };

// clang-format off
INSTANTIATE_TEST_SUITE_P(Site, RealBbmd, ::testing::Values(
    // Two copies from each: each BBMD hears its own local broadcast and forwards it again;
    // none back to the sender, which originated it.
    RealCase {"Defaults", {}, {}, 2, 2, 0, {1, 1}},
    RealCase {"AsTheStandardReads",
              [](Behaviour &x) { x.asTheStandardReads(); }, [](Behaviour &x) { x.asTheStandardReads(); },
              1, 1, 1, {1, 1}}, // B's copy goes back to S too
    // A's own echo and B's two, back to the sender.
    RealCase {"EchoToOriginatorOnly",
              [](Behaviour &x) { x.echoToOriginator = true; }, [](Behaviour &x) { x.echoToOriginator = true; },
              2, 2, 3, {1, 1}},
    // A global address set on A: A still broadcasts on its own subnet, forwards nothing.
    RealCase {"NatFault", kGlobal, {}, 0, 0, 0, {1, 0}},
    RealCase {"NatSettingWithoutTheFault",
              [](Behaviour &x) { kGlobal(x); x.natFault = false; }, {}, 2, 2, 0, {1, 1}}),
    [](const auto &test) { return std::string(test.param.name); });
// clang-format on

// A holds 1..4 on its subnet and 1001 behind a router (network 7, MAC 0A); B holds
// 10..12; FD is a foreign device of A.
struct Population
{
    // Address of the router behind which device 1001 sits. That device's I-Am must carry this as
    // its originator, with SNET 7 and SADR 0A in its NPDU.
    static constexpr BipAddress kRouter {{192, 0, 2, 200}, 47808};
    Site site;
    Bbmd *a = nullptr;
    Bbmd *b = nullptr;
    LoopbackPeer fd;

    Population()
    {
        a = &site.add({127, 0, 12, 1});
        b = &site.add({127, 0, 12, 2});
        forwardAsTheStandardReads({a, b});
        a->setBdt({{addressOf(*a)}, {addressOf(*b)}});
        b->setBdt({{addressOf(*b)}, {addressOf(*a)}});
        std::vector<testsupport::SimulatedDevice> devices;
        // simulatedDevice supplies each device's address and parameters. The WhoIs test expects
        // those on the subnet to answer with a 1476-octet maximum APDU and no segmentation.
        for (std::uint32_t i = 1; i <= 4; ++i)
            devices.push_back(testsupport::simulatedDevice(i));
        // Index 1 is instance 2. Its one name, AHU-1, becomes analog-value 1, which the Who-Has
        // test expects as the pair (2, 1).
        devices[1].objectNames = {"AHU-1"};
        testsupport::SimulatedDevice routed;
        routed.instance = 1001;
        routed.address = kRouter;
        routed.network = 7;
        routed.mac = {0x0A};
        routed.maxApdu = 480;
        routed.segmentation = bacnet::kSegmentedBoth;
        routed.vendor = 42;
        devices.push_back(routed);
        a->setDevices(std::move(devices));
        // B holds instances 10, 11 and 12.
        b->setDevices(10, 3);
        registerWith(fd, *a);
    }
    // Replaces all of B's devices. namesOf11 goes to index 1, which is instance 11; the Who-Has
    // test expects the first name as analog-value 1 and the second as analog-value 2.
    void setObjectsOfB(std::vector<std::string> namesOf11)
    {
        std::vector<testsupport::SimulatedDevice> devices;
        for (std::uint32_t i = 10; i <= 12; ++i)
            devices.push_back(testsupport::simulatedDevice(i));
        devices[1].objectNames = std::move(namesOf11);
        b->setDevices(std::move(devices));
    }
};

// The unconfirmed request a Forwarded-NPDU carries, past its NPDU header.
struct Carried
{
    bacnet::Npdu npdu;
    // Stays 0xFF when decoding fails, a value no caller expects, so their ASSERT on the service
    // fails clearly.
    std::uint8_t service = 0xFF;
    Octets body;
};

Carried carried(const Octets &npdu)
{
    Carried c;
    const auto decoded = bacnet::decodeNpdu(npdu);
    // Failures are recorded with EXPECT, and a partly filled Carried is returned so the caller's
    // own checks report what went wrong.
    EXPECT_TRUE(decoded.has_value());
    if (!decoded)
        return c;
    c.npdu = decoded->npdu;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    EXPECT_TRUE(apdu && apdu->header.type == bacnet::PduType::UnconfirmedRequest);
    if (!apdu)
        return c;
    c.service = apdu->header.service;
    c.body.assign(apdu->body.begin(), apdu->body.end());
    return c;
}

struct WhoIsCase
{
    const char *name;
    Function function;
    Octets request;
    // Instances that should each answer exactly once; an empty set means no answer at all.
    std::set<std::uint32_t> answering;
};

// An empty MAC leaves the destination address empty; RoutedNetworkOnly uses that to reach every
// device on network 7.
bacnet::Npdu toNetwork(std::uint16_t network, Octets mac = {})
{
    bacnet::Npdu n;
    n.dnet = network;
    n.dadr = bacnet::MacAddress::of(mac);
    return n;
}

// Every device in Population: A's four plus the routed 1001, and B's three.
const std::set<std::uint32_t> kEveryone = {1, 2, 3, 4, 1001, 10, 11, 12};

// Range {3, 11} yields 3, 4, 10 and 11: 1001 lies above 11, and 1, 2 and 12 fall outside. A
// request with no destination network leaves 1001 out. A unicast with no DNET, or to MAC 0B on
// network 7, gets no answer.
const WhoIsCase kWhoIs[] = {
        {"Everyone", Function::DistributeBroadcastToNetwork, whoIs({}), kEveryone},
        {"Range", Function::DistributeBroadcastToNetwork, whoIs({{3, 11}}), {3, 4, 10, 11}},
        {"RangeOfOne", Function::DistributeBroadcastToNetwork, whoIs({{1001, 1001}}), {1001}},
        {"LocalBroadcastStaysOffRoutedNetworks",
         Function::DistributeBroadcastToNetwork,
         whoIs({}, bacnet::Npdu {}),
         {1, 2, 3, 4, 10, 11, 12}},
        {"RoutedNetworkOnly",
         Function::DistributeBroadcastToNetwork,
         whoIs({}, toNetwork(7)),
         {1001}},
        {"UnicastToRoutedDevice",
         Function::OriginalUnicastNpdu,
         whoIs({}, toNetwork(7, {0x0A})),
         {1001}},
        {"UnicastToOtherMac", Function::OriginalUnicastNpdu, whoIs({}, toNetwork(7, {0x0B})), {}},
        {"UnicastWithoutDnetCannotBeTold",
         Function::OriginalUnicastNpdu,
         whoIs({}, bacnet::Npdu {}),
         {}},
};

void PrintTo(const WhoIsCase &c, std::ostream *out)
{
    *out << c.name;
}

class WhoIs : public ::testing::TestWithParam<WhoIsCase>
{ };

TEST_P(WhoIs, EachDeviceInReachAnswersOnce)
{
    const WhoIsCase &c = GetParam();
    Population site;
    // The request goes to A from its foreign device, with the function the case names.
    deliver(site.fd, *site.a, bvllMessage(c.function, c.request));

    std::map<std::uint32_t, int> answers;
    for (const Got &g : drain(site.site, site.fd)) {
        // Every I-Am, B's included, must reach FD through A, the BBMD it is registered with.
        EXPECT_EQ(g.from, addressOf(*site.a));
        const Carried iAm = carried(g.npdu);
        ASSERT_EQ(iAm.service, bacnet::kIAm);
        const auto decoded = bacnet::decodeIAm(iAm.body);
        ASSERT_TRUE(decoded.has_value());
        const std::uint32_t instance = decoded->device.instance;
        ++answers[instance];
        EXPECT_EQ(decoded->device.type, bacnet::kObjectDevice);
        // The routed device is told apart by its originator and by SNET and SADR; the full decoded
        // I-Am must match its parameters.
        if (instance == 1001) {
            EXPECT_EQ(g.originator, Population::kRouter);
            EXPECT_EQ(iAm.npdu.snet, 7);
            EXPECT_EQ(iAm.npdu.sadr, bacnet::MacAddress::of(Octets {0x0A}));
            EXPECT_EQ(*decoded,
                      (bacnet::IAmRequest {
                              {bacnet::kObjectDevice, 1001}, 480, bacnet::kSegmentedBoth, 42}));
        } else {
            EXPECT_EQ(g.originator, testsupport::simulatedDevice(instance).address);
            EXPECT_FALSE(iAm.npdu.snet.has_value());
            EXPECT_EQ(decoded->maxApduLengthAccepted, 1476u);
            EXPECT_EQ(decoded->segmentation, bacnet::kNoSegmentation);
        }
    }
    // Every instance must have answered exactly once, and the set of those that did must equal the
    // case's set.
    std::set<std::uint32_t> answered;
    for (const auto &[instance, n] : answers) {
        EXPECT_EQ(n, 1) << instance;
        answered.insert(instance);
    }
    EXPECT_EQ(answered, c.answering);
}

INSTANTIATE_TEST_SUITE_P(Site, WhoIs, ::testing::ValuesIn(kWhoIs),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(WhoHas, OnlyHoldersOfTheNameAnswer)
{
    Population site;
    // Device 11 holds VAV-7 as analog-value 1 and AHU-1 as analog-value 2.
    site.setObjectsOfB({"VAV-7", "AHU-1"});
    struct
    {
        std::string name;
        // Expected answers as pairs of device instance and analog-value instance.
        std::set<std::pair<std::uint32_t, std::uint32_t>> holders; // device, analog-value
    } const cases[] = {
            {"AHU-1", {{2, 1}, {11, 2}}},
            {"VAV-7", {{11, 1}}},
            {"nobody holds this", {}},
    };
    // Device message counts add up over the loop, so the expected count is the number of requests
    // sent so far: 1, then 2, then 3.
    int asked = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deliver(site.fd, *site.a,
                bvllMessage(Function::DistributeBroadcastToNetwork, whoHas(c.name)));
        ++asked;
        std::set<std::pair<std::uint32_t, std::uint32_t>> answered;
        for (const Got &g : drain(site.site, site.fd)) {
            const Carried iHave = carried(g.npdu);
            ASSERT_EQ(iHave.service, bacnet::kIHave);
            const auto decoded = bacnet::decodeIHave(iHave.body);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->objectName, c.name);
            EXPECT_EQ(g.originator, testsupport::simulatedDevice(decoded->device.instance).address);
            // insert reports false on a pair already seen, so a duplicate I-Have fails here.
            EXPECT_TRUE(
                    answered.insert({decoded->device.instance, decoded->object.instance}).second);
        }
        EXPECT_EQ(answered, c.holders);
        // Every device saw each request, answered or not.
        EXPECT_EQ(site.a->deviceMessages(bacnet::kWhoHas), asked);
        EXPECT_EQ(site.b->deviceMessages(bacnet::kWhoHas), asked);
    }
}

TEST(Registrations, RefusingBbmdNaksAndForwardsNothingFromThem)
{
    Population site;
    // Population registered FD with A before registrations were refused, so that entry stays.
    site.a->setBehaviour(standardly([](Behaviour &x) { x.refuseRegistrations = true; }));
    LoopbackPeer refused;
    deliver(refused, *site.a, registration(60));
    EXPECT_EQ(resultCode(refused.receive()), bvll::kRegisterForeignDeviceNak);
    ASSERT_EQ(site.a->fdt().size(), 1u); // only the one from before

    // The refused socket is not in A's table, so its Distribute-Broadcast must be NAKed and go
    // nowhere.
    deliver(refused, *site.a, bvllMessage(Function::DistributeBroadcastToNetwork, whoIs({})));
    EXPECT_EQ(resultCode(refused.receive()), bvll::kDistributeBroadcastNak);
    EXPECT_TRUE(drain(site.site, site.fd).empty());
    // B's devices must have seen nothing at all from the refused socket.
    EXPECT_EQ(site.b->deviceMessages(), 0);
}

TEST(Registrations, ExpireAtTimeToLivePlusGrace)
{
    Population site;
    LoopbackPeer shortLived;
    // With a time-to-live of 5, the entry is expected to last 35 seconds: after 34 it has 1 left,
    // and at 35 it is gone.
    registerWith(shortLived, *site.a, 5);
    const auto entryOf = [&]() -> std::optional<bvll::FdtEntry> {
        for (const auto &e : site.a->fdt())
            if (e.device == addressOf(shortLived))
                return e;
        return std::nullopt;
    };
    // The same Who-Has broadcast from FD is used to probe whether A still forwards to the
    // short-lived device.
    const Octets broadcast = bvllMessage(Function::DistributeBroadcastToNetwork, whoHas("x"));

    site.site.advance(std::chrono::seconds(34));
    ASSERT_TRUE(entryOf().has_value());
    EXPECT_EQ(entryOf()->remaining, 1);
    // Still listed, the short-lived device gets exactly one copy.
    deliver(site.fd, *site.a, broadcast);
    EXPECT_EQ(drain(site.site, shortLived).size(), 1u);

    site.site.advance(std::chrono::seconds(1));
    EXPECT_FALSE(entryOf().has_value());
    deliver(site.fd, *site.a, broadcast);
    EXPECT_TRUE(drain(site.site, shortLived).empty());
    // Nor may it still broadcast through the BBMD.
    deliver(shortLived, *site.a, broadcast);
    EXPECT_EQ(resultCode(shortLived.receive()), bvll::kDistributeBroadcastNak);
}

// 100 BBMDs, each listing all, each with 100 devices: every I-Am reaches the one
// foreign device through its BBMD, though its receive buffer is the default one.
TEST(Scale, TenThousandIAmsReachOneForeignDevice)
{
    constexpr std::size_t kBbmds = 100;
    constexpr std::size_t kDevices = 100;
    Site site;
    std::vector<bvll::BdtEntry> table;
    for (std::size_t i = 0; i < kBbmds; ++i) {
        Bbmd &b = site.add({127, 0, 20, static_cast<std::uint8_t>(i + 1)});
        forwardAsTheStandardReads({&b});
        // Instances run from i*100 to i*100+99, so 0 to 9999 overall, each usable as an index into
        // answers.
        b.setDevices(static_cast<std::uint32_t>(i * kDevices), kDevices);
        table.push_back({addressOf(b)});
    }
    // Tables are set only once all BBMDs exist, since each table lists every one of them.
    for (std::size_t i = 0; i < kBbmds; ++i)
        site[i].setBdt(table);
    LoopbackPeer fd;
    registerWith(fd, site[0]);
    deliver(fd, site[0], bvllMessage(Function::DistributeBroadcastToNetwork, whoIs({})));

    std::vector<int> answers(kBbmds * kDevices);
    std::size_t received = 0;
    // Reads each datagram as it arrives, waiting up to kWait. A missing one fails with the count
    // received so far.
    while (received < answers.size()) {
        const auto d = fd.receive(kWait);
        ASSERT_TRUE(d.has_value()) << received << " I-Ams arrived";
        // Skipping 10 octets drops the BVLC header and originator of the Forwarded-NPDU.
        const Carried iAm = carried(Octets(d->octets.begin() + 10, d->octets.end()));
        const auto decoded = bacnet::decodeIAm(iAm.body);
        // Checks the instance is in range before it is used as an index.
        ASSERT_TRUE(decoded && decoded->device.instance < answers.size());
        ++answers[decoded->device.instance];
        ++received;
    }
    EXPECT_TRUE(drain(site, fd).empty());
    // Every instance 0 to 9999 must have answered exactly once, and drain must find nothing more.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), static_cast<long>(answers.size()));
}

// 1,000 BBMDs in a ring (each lists the next), one socket registered with every
// one and a broadcast through each: each next BBMD forwards it back once.
TEST(Scale, ThousandBbmdsEachForwardAProbe)
{
    constexpr std::size_t kBbmds = 1000;
    Site site;
    for (std::size_t i = 0; i < kBbmds; ++i)
        site.add({127, 0, static_cast<std::uint8_t>(30 + i / 250),
                  static_cast<std::uint8_t>(1 + i % 250)});
    for (std::size_t i = 0; i < kBbmds; ++i) {
        forwardAsTheStandardReads({&site[i]});
        // The modulo closes the ring: the last BBMD lists the first.
        site[i].setBdt({{addressOf(site[i])}, {addressOf(site[(i + 1) % kBbmds])}});
    }
    // In rounds of 100, reading between them, as a probe with a small buffer must
    // where the site cannot see how full it is.
    LoopbackPeer probe;
    // Sends to 100 BBMDs, then takes 100 answers before the next round, so at most about 100
    // replies wait on the probe at once.
    const auto inRounds = [&](const Octets &message, const std::function<void()> &answer) {
        for (std::size_t first = 0; first < kBbmds; first += 100) {
            for (std::size_t i = first; i < first + 100; ++i)
                ASSERT_TRUE(probe.sendTo(site[i].endpoint().port, message,
                                         bvll::toU32(site[i].endpoint().address)));
            for (std::size_t i = first; i < first + 100; ++i)
                answer();
        }
    };
    inRounds(registration(60),
             [&] { ASSERT_EQ(resultCode(probe.receive(kWait)), bvll::kResultSuccess); });
    // Keyed by the sender's IPv4 address as a 32-bit value, so 1000 keys means 1000 different
    // BBMDs forwarded.
    std::map<std::uint32_t, int> from; // by the forwarding BBMD's address
    inRounds(bvllMessage(Function::DistributeBroadcastToNetwork, whoHas("probe")), [&] {
        const auto d = probe.receive(kWait);
        ASSERT_TRUE(d.has_value());
        ASSERT_GE(d->octets.size(), 10u);
        // The copy must name the probe as originator even though it came through the next BBMD in
        // the ring.
        EXPECT_EQ(bvll::decodeBipAddress(std::span(d->octets).subspan(4).first<6>()),
                  addressOf(probe));
        ++from[d->fromAddress];
    });
    EXPECT_TRUE(drain(site, probe).empty());
    // Each BBMD must have sent the probe exactly one copy, and drain must find nothing left over.
    EXPECT_EQ(from.size(), kBbmds);
    for (const auto &[address, n] : from)
        EXPECT_EQ(n, 1) << address;
}

} // namespace
