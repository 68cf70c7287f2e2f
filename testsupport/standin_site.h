#pragma once

// Inside the stand-in site: the state of each BBMD and the site's one poll thread,
// shared by its parts (standin_loop.cpp the poll loop and timers, standin_output.cpp
// the paced output, standin_tables.cpp the BVLL table service, standin_forwarding.cpp
// the forwarding, standin_transport.cpp the device's confirmed requests,
// standin_devices.cpp the simulated devices). Everything here runs under mutex.

#include "bacnet/apdu.h"
#include "bacnet/npdu.h"
#include "bacnet/segmentation.h"
#include "bacnet/services.h"
#include "bvll/entry.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/standin_bbmd.h"
#include "testsupport/standin_device.h"

#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace testsupport::site {

using Clock = std::chrono::steady_clock;

// Device → its BBMD → a peer → that peer's foreign devices is the longest chain;
// the bound only guards against a loop nobody meant.
inline constexpr int kMaxDepth = 8;
// What a small datagram costs a receiver's buffer, its kernel overhead included.
inline constexpr std::size_t kChargePerDatagram = 2304;

// Binds a loopback socket; throws std::runtime_error on anything else.
net::UniqueFd boundSocket(const bvll::Ipv4 &address, std::uint16_t port, std::uint16_t &boundPort);

inline std::uint64_t keyOf(const bvll::BipAddress &a)
{
    return (std::uint64_t {bvll::toU32(a.address)} << 16) | a.port;
}

inline bool onLoopback(const bvll::Ipv4 &a)
{
    return a[0] == 127;
}

// Whatever a table says (a garbled one too), a datagram goes to one loopback host
// only: never to the broadcast address of 127/8, never to port 0.
inline bool deliverable(const bvll::BipAddress &a)
{
    return onLoopback(a.address) && a.address != bvll::Ipv4 {127, 255, 255, 255} && a.port != 0;
}

// The site's one clock: every timer and every registration's age is read from it,
// and Site::advance moves all of them on together.
class SiteClock
{
public:
    Clock::time_point now() const { return Clock::now() + offset_; }
    void advance(Clock::duration by) { offset_ += by; }
    // How long poll may sleep until due, in whole milliseconds, at most a second.
    int pollTimeout(Clock::time_point due) const;

private:
    Clock::duration offset_ {};
};

struct Registration
{
    bvll::BipAddress device;
    std::uint16_t timeToLive;
    Clock::time_point at;
    bool expired(Clock::time_point now) const
    {
        return now - at >= std::chrono::seconds(long {timeToLive} + 30);
    }
};

struct Scheduled
{
    Clock::time_point due;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> octets;
    bool operator>(const Scheduled &other) const { return due > other.due; }
};

// What is waiting to go to one real destination, in order, in one arena.
struct Outbox
{
    struct Item
    {
        std::size_t offset;
        std::uint16_t size;
        int fd;
        std::size_t sender; // the stand-in that sends it
    };
    sockaddr_in to {};
    std::vector<std::uint8_t> octets;
    std::vector<Item> items;
    std::size_t head = 0;
    std::size_t credit = 0; // datagrams it may take before its room is asked again
    Clock::time_point notBefore {};

    bool pending() const { return head < items.size(); }
    void compact();
};

// How many more octets a loopback receiver's socket can queue before it drops,
// from the kernel's socket table: so that a slow reader slows the stand-in down
// instead of losing what it forwards.
class ReceiverRoom
{
public:
    // from: where the datagrams come from; nullopt when the table does not tell.
    std::optional<std::size_t> octets(const sockaddr_in &to, const sockaddr_in &from);

private:
    std::optional<std::size_t> parse(std::size_t n);

    net::UniqueFd fd_;
    bool broken_ = false;
    std::uint32_t sequence_ = 0;
    std::array<std::uint8_t, 1024> reply_ {};
};

} // namespace testsupport::site

namespace testsupport {

struct Bbmd::State
{
    net::UniqueFd fd;
    bvll::BipAddress self;
    Behaviour behaviour;
    std::vector<bvll::BdtEntry> bdt;
    std::vector<site::Registration> fdt;
    std::array<int, 256> received {};
    std::vector<std::vector<std::uint8_t>> datagrams;
    // (address, same address)
    std::map<std::pair<std::uint32_t, bool>, net::UniqueFd> otherSockets;

    std::vector<SimulatedDevice> devices;
    bool anyLocalDevice = false;
    std::vector<std::uint16_t> routedNetworks; // sorted
    int deviceMessages = 0;
    std::array<int, 256> deviceServices {};
    int undeliverable = 0;

    std::optional<DeviceObjects> device;
    bool changesPending = false;
    int activations = 0;
    std::array<int, 256> confirmed {};

    int copies() const { return behaviour.forwardTwice ? 2 : 1; }
};

struct Site::Impl
{
    using Clock = site::Clock;

    mutable std::mutex mutex;
    std::condition_variable settled;
    std::deque<std::unique_ptr<Bbmd>> bbmds;
    std::deque<Bbmd::State> states;
    std::unordered_map<std::uint64_t, std::size_t> byEndpoint;
    // The global addresses of stand-ins behind a simulated NAT (Behaviour::behindNat).
    std::unordered_map<std::uint64_t, std::size_t> behindNat;
    // Per port, the stand-ins listening on it by address (host order), sorted: the
    // receivers of a directed broadcast.
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::size_t>>> byPort;
    std::priority_queue<site::Scheduled, std::vector<site::Scheduled>, std::greater<>> scheduled;
    std::unordered_map<std::uint64_t, site::Outbox> outboxes;
    bool outboxWaiting = false;
    site::ReceiverRoom room;

    // A segmented Complex-ACK on its way to the asker.
    struct Sending
    {
        std::size_t at = 0;
        sockaddr_in to {};
        bacnet::Npdu npdu;
        std::uint8_t invokeId = 0;
        std::uint8_t service = 0;
        std::vector<std::uint8_t> data;
        std::size_t segmentSize = 0;
        bacnet::SegmentSender sender {0, 1};
        int retries = 0;
        Clock::time_point due {};
    };
    // A segmented request coming in.
    struct Receiving
    {
        bacnet::Reassembly reassembly;
        bacnet::ApduHeader first;
        Clock::time_point due {};
    };
    // (stand-in, asker, invoke id)
    using Transaction = std::tuple<std::size_t, std::uint64_t, std::uint8_t>;
    std::map<Transaction, Sending> sending;
    std::map<Transaction, Receiving> receiving;
    site::SiteClock clock;
    Clock::time_point current {}; // the site's time while a datagram is handled
    bool passDirected = false;
    std::uint64_t settleAsked = 0;
    std::uint64_t settleDone = 0;
    net::UniqueFd wake;
    std::atomic<bool> stop {false};
    std::atomic<bool> changed {false};
    std::thread thread;

    Clock::time_point now() const { return clock.now(); }

    // The poll loop and timers (standin_loop.cpp).
    void run();
    void receiveReady(std::size_t at, std::span<std::uint8_t> buffer);
    void dueTimers();
    std::optional<Clock::time_point> nextTimer() const;
    bool quiet(int epoll);
    void poke() const;

    // The BVLL table service (standin_tables.cpp).
    void receive(std::size_t at, const sockaddr_in &from, std::span<const std::uint8_t> message);
    void arrive(std::size_t at, const bvll::BipAddress &sender,
                std::span<const std::uint8_t> message, int depth, const sockaddr_in *replyTo);
    struct Request;
    std::vector<std::uint8_t> serveTable(std::size_t at, const Request &request, int depth);
    std::vector<std::uint8_t> readBdt(std::size_t at) const;
    std::vector<std::uint8_t> readFdt(std::size_t at) const;
    std::vector<std::uint8_t> writeBdt(std::size_t at, const Request &request);
    std::vector<std::uint8_t> registerForeignDevice(std::size_t at, const Request &request);
    std::vector<std::uint8_t> deleteFdtEntry(std::size_t at, const Request &request);
    bool isForeignDevice(std::size_t at, const bvll::BipAddress &a) const;
    static void purge(Bbmd::State &state, Clock::time_point now);
    std::vector<bvll::FdtEntry> fdtOf(const Bbmd::State &state) const;

    // Forwarding (standin_forwarding.cpp).
    void selfEcho(std::size_t at, std::span<const std::uint8_t> forwarded);
    bool forwardsNothing(std::size_t at) const;
    void distribute(std::size_t at, const bvll::BipAddress &sender,
                    std::span<const std::uint8_t> npdu, int depth);
    void localBroadcast(std::size_t at, const bvll::BipAddress &originator,
                        std::span<const std::uint8_t> npdu, int depth);
    void forwarded(std::size_t at, std::span<const std::uint8_t> message, int depth);
    void toPeers(std::size_t at, std::span<const std::uint8_t> forwarded, int depth);
    void toPeer(std::size_t at, const bvll::BdtEntry &entry,
                std::span<const std::uint8_t> forwarded, int depth);
    void toForeignDevices(std::size_t at, std::span<const std::uint8_t> forwarded,
                          const bvll::BipAddress *except);
    std::optional<std::size_t> standinAt(const bvll::BipAddress &a) const;

    // The device's confirmed-request transport (standin_transport.cpp).
    bool deviceTakes(std::size_t at, std::span<const std::uint8_t> npdu, const sockaddr_in &from);
    void unicastWhoIs(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                      std::span<const std::uint8_t> body);
    void confirmedRequest(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                          const bacnet::DecodedApdu &apdu, std::size_t apduSize);
    void serve(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
               const bacnet::ApduHeader &request, std::span<const std::uint8_t> data);
    void answer(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                const bacnet::ApduHeader &request, detail::ServiceAnswer answer);
    void complexAck(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                    const bacnet::ApduHeader &request, std::vector<std::uint8_t> data);
    void abort(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
               std::uint8_t invokeId, std::uint8_t reason);
    void sendApdu(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                  const bacnet::ApduHeader &header, std::span<const std::uint8_t> body = {});
    void sendWindow(Sending &s);
    void segmentAck(const Transaction &key, const bacnet::ApduHeader &ack);
    void transportTimers(Clock::time_point now);
    Clock::duration segmentTimeout(std::size_t at) const;

    // Simulated devices (standin_devices.cpp).
    void devicesSee(std::size_t at, std::span<const std::uint8_t> npdu, bool broadcast, int depth);
    void answerIAm(std::size_t at, const SimulatedDevice &device, int depth);
    void answerIHave(std::size_t at, const SimulatedDevice &device, std::size_t object, int depth);
    void deviceBroadcast(std::size_t at, const SimulatedDevice &device, const bacnet::Writer &apdu,
                         int depth);

    // Paced output (standin_output.cpp).
    void reply(std::size_t at, const sockaddr_in &to, const std::vector<std::uint8_t> &answer);
    void post(std::size_t at, const bvll::BipAddress &to, std::span<const std::uint8_t> octets);
    void post(std::size_t at, int fd, const sockaddr_in &to, std::span<const std::uint8_t> octets);
    bool flush();
    void sendScheduled();
    std::size_t creditFor(site::Outbox &box);
    int answeringSocket(Bbmd::State &state);
};

} // namespace testsupport
