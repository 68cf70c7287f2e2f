#include "testsupport/standin_bbmd.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/segmentation.h"
#include "bacnet/services.h"
#include "bvll/answer.h"
#include "bvll/text_format.h"
#include "net/receive_buffer.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/standin_device.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The type of every named object of a simulated device: objectNames[k] is instance k + 1.
constexpr std::uint16_t kObjectAnalogValue = 2;
constexpr std::uint8_t kForwardedNpdu = static_cast<std::uint8_t>(bvll::Function::ForwardedNpdu);
// Device → its BBMD → a peer → that peer's foreign devices is the longest chain;
// the bound only guards against a loop nobody meant.
constexpr int kMaxDepth = 8;
// What a small datagram costs a receiver's buffer, its kernel overhead included.
constexpr std::size_t kChargePerDatagram = 2304;
// Datagrams per destination and retry interval where its buffer cannot be seen.
constexpr std::size_t kPacedBurst = 64;
// How long an outbox waits before asking for room again, after a sendto that found no room, or
// between paced bursts.
constexpr auto kRetry = std::chrono::milliseconds(1);
// Segmented answers: the window it proposes, how long it waits for a Segment-ACK
// and how often it sends a window again before it gives up.
constexpr std::uint8_t kProposedWindow = 4;
constexpr auto kSegmentTimeout = std::chrono::seconds(1);
constexpr int kSegmentRetries = 3;
// A segmented request whose next segment is this late is dropped.
constexpr auto kRequestPatience = std::chrono::seconds(4);
// The most octets a segmented request may reassemble to before the reassembly gives up.
constexpr std::size_t kRequestLimit = 64 * 1024;
// Octets of an unsegmented Complex-ACK header and of a segmented one: a limit of 480 leaves 475
// octets of answer per segment.
constexpr std::size_t kComplexAckHeader = 3;
constexpr std::size_t kSegmentHeader = 5;
constexpr std::uint8_t kOriginalUnicast =
        static_cast<std::uint8_t>(bvll::Function::OriginalUnicastNpdu);

net::UniqueFd boundSocket(const bvll::Ipv4 &address, std::uint16_t port, std::uint16_t &boundPort)
{
    if (address[0] != 127)
        throw std::runtime_error("the stand-in binds loopback addresses only");
    // Non-blocking because run reads each socket in batches until recvfrom fails.
    net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    net::enlargeReceiveBuffer(fd.get(), 1 << 20);
    const sockaddr_in a = net::socketAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    // boundPort is the port the system chose when port is 0, or 0 when it cannot be read.
    boundPort = net::localAddress(fd.get()).value_or(bvll::BipAddress {}).port;
    return fd;
}

std::vector<std::uint8_t> result(std::uint16_t code)
{
    // A BVLC-Result: function 0x00, length 6, then the result code big-endian.
    std::vector<std::uint8_t> out = {bvll::kBvlcType, 0x00, 0x00, 0x06, 0, 0};
    bvll::writeU16(&out[4], code);
    return out;
}

std::uint32_t hostOrder(const bvll::Ipv4 &a)
{
    return (std::uint32_t {a[0]} << 24) | (std::uint32_t {a[1]} << 16) | (std::uint32_t {a[2]} << 8)
            | a[3];
}

std::uint64_t keyOf(const bvll::BipAddress &a)
{
    // Address in the upper 32 bits, port in the lower 16: each endpoint has one key.
    return (std::uint64_t {hostOrder(a.address)} << 16) | a.port;
}

bool onLoopback(const bvll::Ipv4 &a)
{
    return a[0] == 127;
}

// Whatever a table says (a garbled one too), a datagram goes to one loopback host
// only: never to the broadcast address of 127/8, never to port 0.
bool deliverable(const bvll::BipAddress &a)
{
    return onLoopback(a.address) && a.address != bvll::Ipv4 {127, 255, 255, 255} && a.port != 0;
}

bool inRange(const std::optional<bacnet::InstanceRange> &range, std::uint32_t instance)
{
    // No range means every instance.
    return !range || (range->low <= instance && instance <= range->high);
}

// 81 04 | length | originator | npdu; 0 when it does not fit out.
std::size_t forwardedNpdu(bvll::PacketBuffer &out, const bvll::BipAddress &originator,
                          std::span<const std::uint8_t> npdu)
{
    // 4 octets of BVLL header and 6 of originator before the NPDU.
    const std::size_t size = 10 + npdu.size();
    if (size > out.size())
        return 0;
    out[0] = bvll::kBvlcType;
    out[1] = kForwardedNpdu;
    bvll::writeU16(&out[2], static_cast<std::uint16_t>(size));
    bvll::encodeBipAddress(originator, std::span<std::uint8_t, 6>(&out[4], 6));
    std::copy(npdu.begin(), npdu.end(), out.begin() + 10);
    return size;
}

struct Registration
{
    bvll::BipAddress device;
    std::uint16_t timeToLive;
    Clock::time_point at; // on the site's clock
    bool expired(Clock::time_point now) const
    {
        // Kept 30 s past its time-to-live: a registration with 60 expires 90 s after it was made.
        return now - at >= std::chrono::seconds(long {timeToLive} + 30);
    }
};

struct Scheduled
{
    Clock::time_point due;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> octets;
    // With std::greater, the priority queue keeps the earliest due on top.
    bool operator>(const Scheduled &other) const { return due > other.due; }
};

// What is waiting to go to one real destination, in order, in one arena.
struct Outbox
{
    struct Item
    {
        // Where the item's datagram starts in octets; offsets shift down when compact cuts the
        // front.
        std::size_t offset;
        std::uint16_t size;
        int fd;
        std::size_t sender; // the stand-in that sends it
    };
    sockaddr_in to {};
    std::vector<std::uint8_t> octets;
    std::vector<Item> items;
    std::size_t head = 0;
    // Spent one per datagram sent; at 0 flush asks creditFor again.
    std::size_t credit = 0; // datagrams it may take before its room is asked again
    Clock::time_point notBefore {};

    bool pending() const { return head < items.size(); }
    // Emptied once everything is sent; otherwise cut only when over 4096 items are sent and they
    // are over half, so the copying stays rare.
    void compact()
    {
        if (!pending()) {
            items.clear();
            octets.clear();
            head = 0;
        } else if (head > 4096 && head > items.size() / 2) {
            // Everything before the first waiting item has been sent.
            const std::size_t cut = items[head].offset;
            octets.erase(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(cut));
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
            for (Item &item : items)
                item.offset -= cut;
            head = 0;
        }
    }
};

// How many more octets a loopback receiver's socket can queue before it drops,
// from the kernel's socket table: so that a slow reader slows the stand-in down
// instead of losing what it forwards.
class ReceiverRoom
{
public:
    // from: where the datagrams come from; nullopt when the table does not tell.
    std::optional<std::size_t> octets(const sockaddr_in &to, const sockaddr_in &from)
    {
        // Once the table could not be asked, every later call answers nullopt, and the caller
        // paces instead.
        if (broken_)
            return std::nullopt;
        if (!fd_.valid()) {
            fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
            if (!fd_.valid()) {
                broken_ = true;
                return std::nullopt;
            }
            // A 200 ms limit on each recv, so the site's thread cannot hang on a kernel that does
            // not answer; recv then fails and the call returns nullopt.
            const timeval patience {0, 200000};
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        }
        struct
        {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask {};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST;
        ask.header.nlmsg_seq = ++sequence_;
        ask.request.sdiag_family = AF_INET;
        ask.request.sdiag_protocol = IPPROTO_UDP;
        // Every state: UDP sockets have none worth filtering.
        ask.request.idiag_states = ~0U;
        // Asks for the SK_MEMINFO attribute, which holds the buffer size and what is queued.
        ask.request.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
        // The lookup of a receiving socket: src is the sender, dst the socket itself.
        ask.request.id.idiag_src[0] = from.sin_addr.s_addr;
        ask.request.id.idiag_sport = from.sin_port;
        ask.request.id.idiag_dst[0] = to.sin_addr.s_addr;
        ask.request.id.idiag_dport = to.sin_port;
        // No cookie: the socket is found by addresses and ports alone.
        ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel {};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel),
                     sizeof kernel)
            != static_cast<ssize_t>(sizeof ask)) {
            broken_ = true;
            return std::nullopt;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_.get(), reply_.data(), reply_.size(), 0);
            if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
                return std::nullopt;
            nlmsghdr header {};
            std::memcpy(&header, reply_.data(), sizeof header);
            // Each loop waits up to the receive limit again, so a stream of stale answers keeps
            // the thread here.
            if (header.nlmsg_seq != sequence_)
                continue; // the late answer to an earlier question
            return parse(header, static_cast<std::size_t>(n));
        }
    }

private:
    // Netlink's 4-octet alignment: 5 becomes 8.
    static std::size_t aligned(std::size_t n) { return (n + 3) & ~std::size_t {3}; }

    std::optional<std::size_t> parse(const nlmsghdr &header, std::size_t n)
    {
        const std::size_t body = aligned(sizeof(nlmsghdr));
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error {};
            if (n >= body + sizeof error)
                std::memcpy(&error, reply_.data() + body, sizeof error);
            // No such socket is the receiver's business; anything else is the kernel's.
            if (error.error != -ENOENT)
                broken_ = true;
            return std::nullopt;
        }
        // The walk stays inside both the message's own length and what recv delivered.
        const std::size_t end = std::min<std::size_t>(header.nlmsg_len, n);
        std::size_t at = body + aligned(sizeof(inet_diag_msg));
        while (at + sizeof(rtattr) <= end) {
            rtattr attribute {};
            std::memcpy(&attribute, reply_.data() + at, sizeof attribute);
            // A malformed attribute ends the walk, and the call returns nullopt.
            if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > end)
                break;
            const std::size_t data = at + aligned(sizeof attribute);
            if (attribute.rta_type == INET_DIAG_SKMEMINFO
                && attribute.rta_len >= aligned(sizeof attribute) + SK_MEMINFO_VARS * 4) {
                std::array<std::uint32_t, SK_MEMINFO_VARS> memory {};
                std::memcpy(memory.data(), reply_.data() + data, sizeof memory);
                // Room counts up to three quarters of the receive buffer: a buffer of 212992 gives
                // 159744, and with 4608 queued leaves 155136, which creditFor turns into 67
                // datagrams.
                const std::size_t limit = std::size_t {memory[SK_MEMINFO_RCVBUF]} / 4 * 3;
                const std::size_t used = memory[SK_MEMINFO_RMEM_ALLOC];
                // An empty queue takes one datagram, however small its buffer.
                if (used == 0)
                    return std::max(limit, kChargePerDatagram);
                // A queue at or over the limit has no room: the outbox waits kRetry.
                return used < limit ? limit - used : 0;
            }
            at += aligned(attribute.rta_len);
        }
        return std::nullopt;
    }

    net::UniqueFd fd_;
    bool broken_ = false;
    std::uint32_t sequence_ = 0;
    std::array<std::uint8_t, 1024> reply_ {};
};

} // namespace

std::string Endpoint::text() const
{
    return bvll::bipText({address, port});
}

SimulatedDevice simulatedDevice(std::uint32_t instance)
{
    SimulatedDevice d;
    d.instance = instance;
    // Addresses in 192.0.2.x, which deliverable refuses: instance 300 gets host 47 (300 % 254 + 1)
    // and port kDefaultPort + 1.
    d.address = {{192, 0, 2, static_cast<std::uint8_t>(instance % 254 + 1)},
                 static_cast<std::uint16_t>(bvll::kDefaultPort + instance / 254)};
    return d;
}

struct Bbmd::State
{
    net::UniqueFd fd;
    bvll::BipAddress self;
    Behaviour behaviour;
    std::vector<bvll::BdtEntry> bdt;
    std::vector<Registration> fdt;
    std::array<int, 256> received {};
    std::vector<std::vector<std::uint8_t>> datagrams;
    // (address, same address)
    std::map<std::pair<std::uint32_t, bool>, net::UniqueFd> otherSockets;

    std::vector<SimulatedDevice> devices;
    bool anyLocalDevice = false;
    std::vector<std::uint16_t> routedNetworks; // sorted
    // Messages some simulated device saw, whatever their PDU type.
    int deviceMessages = 0;
    std::array<int, 256> deviceServices {};
    int undeliverable = 0;

    std::optional<DeviceObjects> device;
    bool changesPending = false;
    int activations = 0;
    std::array<int, 256> confirmed {};

    // forwardTwice sends every forward twice, to peers and foreign devices alike.
    int copies() const { return behaviour.forwardTwice ? 2 : 1; }
};

struct Site::Impl
{
    mutable std::mutex mutex;
    std::condition_variable settled;
    std::deque<std::unique_ptr<Bbmd>> bbmds;
    std::deque<Bbmd::State> states;
    std::unordered_map<std::uint64_t, std::size_t> byEndpoint;
    // Per port, the stand-ins listening on it by address (host order), sorted: the
    // receivers of a directed broadcast.
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::size_t>>> byPort;
    std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<>> scheduled;
    std::unordered_map<std::uint64_t, Outbox> outboxes;
    // flush's last result: something was left waiting, so run polls every millisecond.
    bool outboxWaiting = false;
    ReceiverRoom room;

    // A segmented Complex-ACK on its way to the asker.
    struct Sending
    {
        std::size_t at = 0;
        sockaddr_in to {};
        bacnet::Npdu npdu;
        std::uint8_t invokeId = 0;
        std::uint8_t service = 0;
        std::vector<std::uint8_t> data;
        // Octets of answer per segment; count is how many segments that makes.
        std::size_t segmentSize = 0;
        std::size_t count = 0;
        std::size_t initial = 0; // first segment of the window out
        std::size_t window = 1; // the first segment goes alone
        int retries = 0;
        // When the window goes out again if no Segment-ACK comes.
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
    // What advance added to the site's clock.
    Clock::duration clockOffset {};
    Clock::time_point current {}; // the site's time while a datagram is handled
    bool passDirected = false;
    // Tickets: settle draws one, run catches settleDone up after a quiet pass.
    std::uint64_t settleAsked = 0;
    std::uint64_t settleDone = 0;
    // An eventfd in poll slot 0, written by poke to wake run.
    net::UniqueFd wake;
    std::atomic<bool> stop {false};
    // The sockets to poll have changed; run rebuilds its list.
    std::atomic<bool> changed {false};
    std::thread thread;

    // The site's clock governs the foreign device tables only; segment timers and delays use
    // Clock::now itself.
    Clock::time_point now() const { return Clock::now() + clockOffset; }
    void run();
    void receive(std::size_t at, const sockaddr_in &from, std::span<const std::uint8_t> message);
    void arrive(std::size_t at, const bvll::BipAddress &sender,
                std::span<const std::uint8_t> message, int depth, const sockaddr_in *replyTo);
    void reply(std::size_t at, const sockaddr_in &to, const std::vector<std::uint8_t> &answer);

    bool deviceTakes(std::size_t at, std::span<const std::uint8_t> npdu, const sockaddr_in &from);
    void confirmedRequest(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                          const bacnet::DecodedApdu &apdu, std::size_t apduSize);
    void serve(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
               const bacnet::ApduHeader &request, std::span<const std::uint8_t> data);
    void answer(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                const bacnet::ApduHeader &request, detail::ServiceAnswer answer);
    void abort(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
               std::uint8_t invokeId, std::uint8_t reason);
    void sendApdu(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                  const bacnet::ApduHeader &header, std::span<const std::uint8_t> body = {});
    void sendWindow(Sending &s);
    void segmentAck(const Transaction &key, const bacnet::ApduHeader &ack);
    void timers(Clock::time_point now);
    std::optional<Clock::time_point> nextTimer() const;
    Clock::duration segmentTimeout(std::size_t at) const
    {
        return kSegmentTimeout + states[at].behaviour.delay;
    }

    void distribute(std::size_t at, const bvll::BipAddress &sender,
                    std::span<const std::uint8_t> npdu, int depth);
    void localBroadcast(std::size_t at, const bvll::BipAddress &originator,
                        std::span<const std::uint8_t> npdu, int depth);
    void toPeers(std::size_t at, std::span<const std::uint8_t> forwarded, int depth);
    void toPeer(std::size_t at, const bvll::BdtEntry &entry,
                std::span<const std::uint8_t> forwarded, int depth);
    void toForeignDevices(std::size_t at, std::span<const std::uint8_t> forwarded,
                          const bvll::BipAddress *except);
    void devicesSee(std::size_t at, std::span<const std::uint8_t> npdu, bool broadcast, int depth);
    void answerIAm(std::size_t at, const SimulatedDevice &device, int depth);
    void answerIHave(std::size_t at, const SimulatedDevice &device, std::size_t object, int depth);
    void deviceBroadcast(std::size_t at, const SimulatedDevice &device, const bacnet::Writer &apdu,
                         int depth);

    std::optional<std::size_t> standinAt(const bvll::BipAddress &a) const
    {
        const auto found = byEndpoint.find(keyOf(a));
        if (found == byEndpoint.end())
            return std::nullopt;
        return found->second;
    }
    void post(std::size_t at, const bvll::BipAddress &to, std::span<const std::uint8_t> octets)
    {
        post(at, states[at].fd.get(), net::socketAddress(to.address, to.port), octets);
    }
    void post(std::size_t at, int fd, const sockaddr_in &to, std::span<const std::uint8_t> octets);
    bool flush();
    std::size_t creditFor(Outbox &box);
    bool quiet(std::vector<pollfd> &fds);

    static void purge(Bbmd::State &state, Clock::time_point now)
    {
        std::erase_if(state.fdt, [&](const Registration &r) { return r.expired(now); });
    }
    std::vector<bvll::FdtEntry> fdtOf(const Bbmd::State &state) const;
    int answeringSocket(Bbmd::State &state);
    // Straight to the socket, outside any outbox; the result is ignored.
    void send(int fd, const sockaddr_in &to, const std::vector<std::uint8_t> &octets) const
    {
        ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    }
    void poke() const
    {
        const std::uint64_t one = 1;
        // Adds 1 to the eventfd's counter, which run reads back to 0; the result is ignored.
        [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
    }
};

std::vector<bvll::FdtEntry> Site::Impl::fdtOf(const Bbmd::State &state) const
{
    std::vector<bvll::FdtEntry> entries;
    const auto at = now();
    for (const Registration &r : state.fdt) {
        // Uses now(), not current, so a call outside the handling of a datagram still sees the
        // site's clock.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - r.at).count();
        // Time-to-live plus 30 less elapsed, never below 0 and cut at 65535: 60 with 20 s gone
        // gives 70.
        const long remaining = std::max(0L, long {r.timeToLive} + 30 - long(elapsed));
        entries.push_back(
                {r.device, r.timeToLive, static_cast<std::uint16_t>(std::min(remaining, 65535L))});
    }
    return entries;
}

int Site::Impl::answeringSocket(Bbmd::State &state)
{
    const Behaviour &b = state.behaviour;
    // Without either behaviour, answers leave from the socket the request came to.
    if (!b.fromOtherPort && !b.fromAddress)
        return state.fd.get();
    const bvll::Ipv4 address = b.fromAddress.value_or(state.self.address);
    std::uint32_t key = 0;
    // The address octets in memory order, used only as a map key.
    std::memcpy(&key, address.data(), 4);
    const auto slot = std::make_pair(key, !b.fromAddress.has_value());
    auto found = state.otherSockets.find(slot);
    if (found == state.otherSockets.end()) {
        std::uint16_t port = 0;
        // Made on first use and kept, bound to a port the system chooses; run never polls it, so
        // nothing sent to it is read.
        found = state.otherSockets.emplace(slot, boundSocket(address, 0, port)).first;
    }
    return found->second.get();
}

void Site::Impl::receive(std::size_t at, const sockaddr_in &from,
                         std::span<const std::uint8_t> message)
{
    Bbmd::State &state = states[at];
    // Recorded before anything is parsed, malformed datagrams too.
    state.datagrams.emplace_back(message.begin(), message.end());
    current = now();
    purge(state, current);
    // Depth 0 and the real sender as the address to answer.
    arrive(at, net::fromSocketAddress(from), message, 0, &from);
}

void Site::Impl::arrive(std::size_t at, const bvll::BipAddress &sender,
                        std::span<const std::uint8_t> message, int depth,
                        const sockaddr_in *replyTo)
{
    Bbmd::State &state = states[at];
    const auto header = bvll::readHeader(message);
    // A datagram too short or of another BVLC type is dropped, uncounted.
    if (!header || header->type != bvll::kBvlcType)
        return;
    ++state.received[header->function];
    // Its own device counts what it is sent, even when it keeps silent.
    if (header->function == kOriginalUnicast && state.device && replyTo
        && header->length == message.size()
        && deviceTakes(at, message.subspan(bvll::kHeaderSize), *replyTo))
        return;
    const Behaviour &b = state.behaviour;
    if (b.silent || depth > kMaxDepth)
        return;

    const auto function = static_cast<bvll::Function>(header->function);
    const bool whole = header->length == message.size();
    const auto isForeignDevice = [&](const bvll::BipAddress &a) {
        return std::any_of(state.fdt.begin(), state.fdt.end(), [&](const Registration &r) {
            // A registration expired at current does not count, even if purge has not removed it.
            return r.device == a && !r.expired(current);
        });
    };

    // The bulk of what a large site hands around, so first.
    if (function == bvll::Function::ForwardedNpdu) {
        // Taken from any sender: a BBMD that checks its BDT first would lose the
        // forwards of a peer whose table lists it under another address.
        if (whole && header->length >= 10) {
            // No exception: every foreign device gets it, its originator too.
            toForeignDevices(at, message, nullptr);
            devicesSee(at, message.subspan(10), true, depth);
        }
        return;
    }

    std::vector<std::uint8_t> answer;
    const auto nak = bvll::nakCodeFor(function);
    // result answers every function that has a NAK code with that one code; nak answers each with
    // its own NAK code; functions without one go on as usual.
    if (b.result && nak) {
        answer = result(*b.result);
    } else if (b.nak && nak) {
        answer = result(*nak);
    } else if (function == bvll::Function::ReadBroadcastDistributionTable) {
        // Function 0x03, the ack; its length is written once the entries are in.
        answer = {bvll::kBvlcType, 0x03, 0, 0};
        for (const bvll::BdtEntry &e : state.bdt) {
            answer.resize(answer.size() + bvll::kEntrySize);
            bvll::encodeBdtEntry(
                    e, bvll::EntryOctets(answer.end() - bvll::kEntrySize, bvll::kEntrySize));
        }
        bvll::writeU16(&answer[2], static_cast<std::uint16_t>(answer.size()));
    } else if (function == bvll::Function::ReadForeignDeviceTable) {
        // Function 0x07, the ack of Read-FDT.
        answer = {bvll::kBvlcType, 0x07, 0, 0};
        for (const bvll::FdtEntry &e : fdtOf(state)) {
            answer.resize(answer.size() + bvll::kEntrySize);
            std::uint8_t *p = &answer[answer.size() - bvll::kEntrySize];
            bvll::encodeBipAddress(e.device, std::span<std::uint8_t, 6>(p, 6));
            bvll::writeU16(p + 6, e.timeToLive);
            bvll::writeU16(p + 8, e.remaining);
        }
        bvll::writeU16(&answer[2], static_cast<std::uint16_t>(answer.size()));
    } else if (function == bvll::Function::WriteBroadcastDistributionTable) {
        // From revision 17 the table is the Network Port's, written by WriteProperty.
        const bool networkPort = state.device && state.device->revision >= 17;
        // The body must be whole entries: 4 + 20 octets is two, 4 + 15 is refused.
        if (networkPort || !whole || (header->length - bvll::kHeaderSize) % bvll::kEntrySize != 0) {
            answer = result(bvll::kWriteBdtNak);
        } else {
            // ignoreWrites still answers success while the table stays as it was.
            if (!b.ignoreWrites)
                state.bdt = bvll::bdtEntriesOf(message);
            answer = result(bvll::kResultSuccess);
        }
    } else if (function == bvll::Function::RegisterForeignDevice) {
        // Exactly 6 octets: the header and a 2-octet time-to-live.
        if (!whole || header->length != 6 || b.refuseRegistrations) {
            answer = result(bvll::kRegisterForeignDeviceNak);
        } else {
            const std::uint16_t ttl = bvll::readU16(&message[4]);
            // A registration replaces the device's old one: one entry per device, its time
            // starting again.
            std::erase_if(state.fdt, [&](const Registration &r) { return r.device == sender; });
            state.fdt.push_back({sender, ttl, current});
            answer = result(bvll::kResultSuccess);
        }
    } else if (function == bvll::Function::DeleteForeignDeviceTableEntry) {
        // 10 octets: the header and a 6-octet address; a malformed message removes nothing and
        // gets the NAK.
        const bool wellFormed = whole && header->length == 10;
        const auto entry = wellFormed
                ? bvll::decodeBipAddress(message.subspan(4).first<bvll::kBipAddressSize>())
                : bvll::BipAddress {};
        const auto removed = std::erase_if(
                state.fdt, [&](const Registration &r) { return wellFormed && r.device == entry; });
        answer = result(removed > 0 ? bvll::kResultSuccess : bvll::kDeleteFdtEntryNak);
    } else if (function == bvll::Function::DistributeBroadcastToNetwork) {
        // Only a registered foreign device may distribute.
        if (!whole || !isForeignDevice(sender)) {
            answer = result(bvll::kDistributeBroadcastNak);
        } else {
            distribute(at, sender, message.subspan(4), depth);
            // Distributed without a BVLC-Result.
            return;
        }
    } else if (function == bvll::Function::OriginalBroadcastNpdu) {
        // A foreign device has to use Distribute-Broadcast-To-Network.
        if (whole && !isForeignDevice(sender))
            localBroadcast(at, sender, message.subspan(4), depth);
        return;
    } else if (function == bvll::Function::OriginalUnicastNpdu) {
        if (whole)
            devicesSee(at, message.subspan(4), false, depth);
        return;
    } else {
        // Results, forwarded and unknown functions get no answer.
        return;
    }
    if (replyTo)
        reply(at, *replyTo, answer);
}

// Answers wait in the same line as the forwards: in order, and never faster than
// the asker reads.
void Site::Impl::reply(std::size_t at, const sockaddr_in &to,
                       const std::vector<std::uint8_t> &answer)
{
    Bbmd::State &state = states[at];
    const Behaviour &b = state.behaviour;
    const int fd = answeringSocket(state);
    std::vector<std::vector<std::uint8_t>> out;
    if (b.garbage != Behaviour::Garbage::None) {
        // Garbage first: four octets that are no BVLL, then a copy that claims 10 octets more than
        // it holds.
        out.push_back({0xDE, 0xAD, 0xBE, 0xEF});
        // Looks like the answer but claims more octets than it carries.
        std::vector<std::uint8_t> lying = answer;
        bvll::writeU16(&lying[2], static_cast<std::uint16_t>(lying.size() + 10));
        out.push_back(lying);
    }
    // With Instead the real answer is never sent.
    if (b.garbage != Behaviour::Garbage::Instead) {
        out.push_back(answer);
        if (b.twice)
            out.push_back(answer);
    }
    for (auto &octets : out) {
        // Delayed datagrams go into scheduled and are sent by run when due, outside the outboxes.
        if (b.delay.count() > 0)
            scheduled.push({Clock::now() + b.delay, fd, to, std::move(octets)});
        else
            post(at, fd, to, octets);
    }
}

// A request to the BBMD's own device: an Original-Unicast-NPDU without DNET.
// False for anything else, which goes its usual way.
bool Site::Impl::deviceTakes(std::size_t at, std::span<const std::uint8_t> npdu,
                             const sockaddr_in &from)
{
    Bbmd::State &state = states[at];
    const auto decoded = bacnet::decodeNpdu(npdu);
    // Network messages and routed requests are not for the device: false sends them the usual way.
    if (!decoded || decoded->npdu.networkMessage || decoded->npdu.dnet)
        return false;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    // An unreadable APDU is taken and dropped.
    if (!apdu)
        return true;
    const bacnet::ApduHeader &h = apdu->header;
    // Counted before the silent check, once per request however many segments it has.
    if (h.type == bacnet::PduType::ConfirmedRequest && (!h.segmented || h.sequenceNumber == 0))
        ++state.confirmed[h.service];
    if (state.behaviour.silent)
        return true;
    // An asker behind a router is answered through it.
    bacnet::Npdu back;
    // The answer goes back through the router: SNET and SADR become DNET and DADR.
    if (decoded->npdu.snet) {
        back.dnet = decoded->npdu.snet;
        back.dadr = decoded->npdu.sadr;
    }
    const Transaction key {at, keyOf(net::fromSocketAddress(from)), h.invokeId};
    switch (h.type) {
    case bacnet::PduType::ConfirmedRequest:
        confirmedRequest(at, from, back, *apdu, decoded->payload.size());
        break;
    case bacnet::PduType::SegmentAck:
        // Only a client's Segment-ACK (server bit clear) moves an answer on.
        if (!h.server)
            segmentAck(key, h);
        break;
    case bacnet::PduType::Abort:
        if (!h.server) {
            // A client's Abort ends the transaction both ways.
            sending.erase(key);
            receiving.erase(key);
        }
        break;
    case bacnet::PduType::UnconfirmedRequest: {
        if (h.service != bacnet::kWhoIs)
            break;
        const auto whoIs = bacnet::decodeWhoIs(apdu->body);
        // Present: arrive only calls here with a device.
        const DeviceObjects &d = *state.device;
        // An undecodable Who-Is, or one outside the range, gets no I-Am.
        if (!whoIs || !inRange(whoIs->range, d.instance))
            break;
        std::array<std::uint8_t, 32> body {};
        bacnet::Writer w(body);
        bacnet::encodeIAm(w,
                          {{bacnet::kObjectDevice, d.instance},
                           d.maxApdu,
                           d.segmentation ? bacnet::kSegmentedBoth : bacnet::kNoSegmentation,
                           d.vendor});
        // Sent only when the I-Am fit its 32 octets.
        if (w.ok())
            sendApdu(at, from, back, bacnet::unconfirmedRequestHeader(bacnet::kIAm), w.written());
        break;
    }
    default:
        break;
    }
    // True for every APDU, ignored ones too: none goes on to the simulated devices.
    return true;
}

void Site::Impl::confirmedRequest(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                                  const bacnet::DecodedApdu &apdu, std::size_t apduSize)
{
    const DeviceObjects &d = *states[at].device;
    const bacnet::ApduHeader &h = apdu.header;
    if (!h.segmented) {
        // An unsegmented request longer than the device takes is aborted: too long when the device
        // segments, not supported when it does not; apduSize includes the APDU header.
        if (apduSize > d.maxApdu)
            abort(at, from, back, h.invokeId,
                  d.segmentation ? bacnet::kAbortApduTooLong
                                 : bacnet::kAbortSegmentationNotSupported);
        else
            serve(at, from, back, h, apdu.body);
        return;
    }
    if (!d.segmentation) {
        abort(at, from, back, h.invokeId, bacnet::kAbortSegmentationNotSupported);
        return;
    }
    // The same exchange as a segmented Complex-ACK, with the roles turned round.
    const Transaction key {at, keyOf(net::fromSocketAddress(from)), h.invokeId};
    auto found = receiving.find(key);
    if (found == receiving.end()) {
        // A later segment with no transaction open is dropped without an answer.
        if (h.sequenceNumber != 0)
            return;
        found = receiving
                        .emplace(key,
                                 Receiving {bacnet::Reassembly(h.invokeId, kRequestLimit), h, {}})
                        .first;
    }
    bacnet::ApduHeader segment = h;
    // Reassembly takes Complex-ACK segments, so the request is given that type.
    segment.type = bacnet::PduType::ComplexAck;
    const auto step = found->second.reassembly.add(segment, apdu.body);
    // Patience starts again with every segment.
    found->second.due = Clock::now() + kRequestPatience;
    if (step.segmentAck) {
        bacnet::ApduHeader ack = *step.segmentAck;
        // The server bit: this acknowledgement comes from the answering side.
        ack.server = true;
        sendApdu(at, from, back, ack);
    }
    if (step.outcome == bacnet::Reassembly::Outcome::Abort) {
        abort(at, from, back, h.invokeId, step.abortReason);
        receiving.erase(found);
    } else if (step.outcome == bacnet::Reassembly::Outcome::Complete) {
        // Copied out before erase destroys the reassembly.
        const std::vector<std::uint8_t> whole(found->second.reassembly.data().begin(),
                                              found->second.reassembly.data().end());
        const bacnet::ApduHeader first = found->second.first;
        receiving.erase(found);
        serve(at, from, back, first, whole);
    }
}

void Site::Impl::serve(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                       const bacnet::ApduHeader &request, std::span<const std::uint8_t> data)
{
    Bbmd::State &state = states[at];
    detail::DeviceContext context {*state.device,    state.self,      state.bdt,
                                   fdtOf(state),     state.behaviour, state.changesPending,
                                   state.activations};
    answer(at, from, back, request, detail::serve(context, request.service, data));
}

void Site::Impl::answer(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                        const bacnet::ApduHeader &request, detail::ServiceAnswer a)
{
    using Kind = detail::ServiceAnswer::Kind;
    bacnet::ApduHeader h;
    h.invokeId = request.invokeId;
    h.service = request.service;
    if (a.kind == Kind::SimpleAck) {
        h.type = bacnet::PduType::SimpleAck;
        sendApdu(at, to, back, h);
        return;
    }
    if (a.kind == Kind::Error) {
        h.type = bacnet::PduType::Error;
        std::array<std::uint8_t, 16> body {};
        bacnet::Writer w(body);
        bacnet::encodeError(w, a.error);
        sendApdu(at, to, back, h, w.written());
        return;
    }
    if (a.kind == Kind::Reject) {
        h.type = bacnet::PduType::Reject;
        h.reason = a.reason;
        sendApdu(at, to, back, h);
        return;
    }
    const DeviceObjects &d = *states[at].device;
    // A reserved size code says nothing: the smallest APDU there is.
    const std::uint16_t client = bacnet::maxApduOctets(request.maxApdu);
    // The smaller of the device's limit and the client's: 1476 and 480 give 480.
    const std::size_t limit = std::min<std::size_t>(d.maxApdu, client == 0 ? 50 : client);
    h.type = bacnet::PduType::ComplexAck;
    // Header and data fit one APDU: one Complex-ACK, no segments.
    if (kComplexAckHeader + a.data.size() <= limit) {
        sendApdu(at, to, back, h, a.data);
        return;
    }
    // Segments are needed but the device or the client cannot take them.
    if (!d.segmentation || !request.segmentedResponseAccepted) {
        abort(at, to, back, request.invokeId, bacnet::kAbortSegmentationNotSupported);
        return;
    }
    Sending s;
    s.at = at;
    s.to = to;
    s.npdu = back;
    s.invokeId = request.invokeId;
    s.service = request.service;
    s.segmentSize = limit - kSegmentHeader;
    // Rounds up: 2000 octets in segments of 475 make 5.
    s.count = (a.data.size() + s.segmentSize - 1) / s.segmentSize;
    s.data = std::move(a.data);
    // 0 means the client gave no limit; over 64 is taken as none.
    const std::uint8_t most = bacnet::maxSegmentsCount(request.maxSegments);
    // Sequence numbers are one octet: a longer answer cannot be told apart.
    if (s.count > 256 || (most != 0 && most <= 64 && s.count > most)) {
        abort(at, to, back, request.invokeId, bacnet::kAbortBufferOverflow);
        return;
    }
    const Transaction key {at, keyOf(net::fromSocketAddress(to)), request.invokeId};
    // A request with the same key replaces an answer still going out.
    Sending &out = sending.insert_or_assign(key, std::move(s)).first->second;
    // The first window is segment 0 alone.
    sendWindow(out);
}

void Site::Impl::abort(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                       std::uint8_t invokeId, std::uint8_t reason)
{
    bacnet::ApduHeader h;
    h.type = bacnet::PduType::Abort;
    h.server = true;
    h.invokeId = invokeId;
    h.reason = reason;
    sendApdu(at, to, back, h);
}

void Site::Impl::sendApdu(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                          const bacnet::ApduHeader &header, std::span<const std::uint8_t> body)
{
    // 1500 octets of APDU: a header and body that do not fit send nothing.
    std::array<std::uint8_t, 1500> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, header);
    w.raw(body);
    if (!w.ok())
        return;
    bvll::PacketBuffer buffer {};
    // Wrapped as an Original-Unicast-NPDU with back as its NPDU; 0 when it does not fit.
    const std::size_t n = bacnet::buildMessage(buffer, kOriginalUnicast, back, w.written());
    if (n > 0)
        reply(at, to, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
}

void Site::Impl::sendWindow(Sending &s)
{
    // Sends initial up to initial + window - 1, never past the last segment.
    const std::size_t end = std::min(s.initial + s.window, s.count);
    for (std::size_t k = s.initial; k < end; ++k) {
        bacnet::ApduHeader h;
        h.type = bacnet::PduType::ComplexAck;
        h.segmented = true;
        // more-follows is clear on the last segment only.
        h.moreFollows = k + 1 < s.count;
        h.invokeId = s.invokeId;
        h.sequenceNumber = static_cast<std::uint8_t>(k);
        h.windowSize = kProposedWindow;
        h.service = s.service;
        const std::size_t from = k * s.segmentSize;
        // The last segment is shorter: 2000 octets in 475s leave 100 for segment 4.
        const std::size_t size = std::min(s.segmentSize, s.data.size() - from);
        sendApdu(s.at, s.to, s.npdu, h, std::span(s.data).subspan(from, size));
    }
    // Every window sent, again or for the first time, starts the wait over.
    s.due = Clock::now() + segmentTimeout(s.at);
}

void Site::Impl::segmentAck(const Transaction &key, const bacnet::ApduHeader &ack)
{
    const auto found = sending.find(key);
    if (found == sending.end())
        return;
    Sending &s = found->second;
    const std::size_t sequence = ack.sequenceNumber;
    // It acknowledges a segment of the window out or, negative, the one before it
    // (it kept none of the window); anything else is an old acknowledgement.
    if (sequence + 1 < s.initial || sequence >= s.initial + s.window)
        return;
    // The last segment acknowledged: the answer is complete.
    if (sequence + 1 >= s.count) {
        sending.erase(found);
        return;
    }
    s.initial = sequence + 1;
    // The client's window, held to 1..kMaxWindowSize.
    s.window = std::clamp<std::size_t>(ack.windowSize, 1, bacnet::kMaxWindowSize);
    s.retries = 0;
    sendWindow(s);
}

void Site::Impl::timers(Clock::time_point now)
{
    for (auto it = sending.begin(); it != sending.end();) {
        Sending &s = it->second;
        if (s.due > now) {
            ++it;
        } else if (++s.retries > kSegmentRetries) {
            it = sending.erase(it);
        } else {
            sendWindow(s);
            ++it;
        }
    }
    // A request whose next segment is overdue is dropped without an Abort.
    std::erase_if(receiving, [&](const auto &r) { return r.second.due <= now; });
}

std::optional<Clock::time_point> Site::Impl::nextTimer() const
{
    std::optional<Clock::time_point> next;
    // value_or makes the first due the start of the minimum; nullopt when nothing waits.
    for (const auto &[key, s] : sending)
        next = std::min(next.value_or(s.due), s.due);
    for (const auto &[key, r] : receiving)
        next = std::min(next.value_or(r.due), r.due);
    return next;
}

void Site::Impl::distribute(std::size_t at, const bvll::BipAddress &sender,
                            std::span<const std::uint8_t> npdu, int depth)
{
    bvll::PacketBuffer buffer;
    // The foreign device becomes the originator of the forward.
    const std::size_t n = forwardedNpdu(buffer, sender, npdu);
    if (n == 0)
        return;
    const auto forwarded = std::span<const std::uint8_t>(buffer.data(), n);
    toPeers(at, forwarded, depth);
    // Every foreign device but the sender gets it.
    toForeignDevices(at, forwarded, &sender);
    devicesSee(at, forwarded.subspan(10), true, depth);
}

void Site::Impl::localBroadcast(std::size_t at, const bvll::BipAddress &originator,
                                std::span<const std::uint8_t> npdu, int depth)
{
    bvll::PacketBuffer buffer;
    const std::size_t n = forwardedNpdu(buffer, originator, npdu);
    if (n == 0)
        return;
    const auto forwarded = std::span<const std::uint8_t>(buffer.data(), n);
    toPeers(at, forwarded, depth);
    // No exception: the originator is not a foreign device here.
    toForeignDevices(at, forwarded, nullptr);
    devicesSee(at, forwarded.subspan(10), true, depth);
}

void Site::Impl::toPeers(std::size_t at, std::span<const std::uint8_t> forwarded, int depth)
{
    const Bbmd::State &state = states[at];
    for (const bvll::BdtEntry &entry : state.bdt) {
        // Its own entry is skipped; dropTo drops forwards to the listed peers.
        if (entry.bbmd == state.self)
            continue;
        const auto &dropTo = state.behaviour.dropTo;
        if (std::find(dropTo.begin(), dropTo.end(), entry.bbmd) != dropTo.end())
            continue;
        for (int copy = 0; copy < state.copies(); ++copy)
            toPeer(at, entry, forwarded, depth);
    }
}

void Site::Impl::toPeer(std::size_t at, const bvll::BdtEntry &entry,
                        std::span<const std::uint8_t> forwarded, int depth)
{
    Bbmd::State &state = states[at];
    if (entry.mask == bvll::kAllOnesMask) {
        if (const auto peer = standinAt(entry.bbmd))
            arrive(*peer, state.self, forwarded, depth + 1, nullptr);
        else if (deliverable(entry.bbmd))
            post(at, entry.bbmd, forwarded);
        else
            ++state.undeliverable;
        return;
    }
    // A directed broadcast: handed to every stand-in of that subnet, as a router
    // that passes them would; never sent to the broadcast address itself.
    std::size_t reached = 0;
    const auto listening = byPort.find(entry.bbmd.port);
    if (passDirected && listening != byPort.end()) {
        const std::uint32_t mask = hostOrder(entry.mask);
        const std::uint32_t net = hostOrder(entry.bbmd.address) & mask;
        const auto &list = listening->second;
        auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(net, std::size_t {0}));
        for (; it != list.end() && it->first <= (net | ~mask); ++it) {
            if (it->second == at || (it->first & mask) != net)
                continue;
            ++reached;
            arrive(it->second, state.self, forwarded, depth + 1, nullptr);
        }
    }
    if (reached == 0 && !onLoopback(entry.bbmd.address))
        ++state.undeliverable;
}

void Site::Impl::toForeignDevices(std::size_t at, std::span<const std::uint8_t> forwarded,
                                  const bvll::BipAddress *except)
{
    Bbmd::State &state = states[at];
    if (state.behaviour.noForeignForwarding)
        return;
    for (const Registration &r : state.fdt) {
        if (r.expired(current) || (except && r.device == *except))
            continue;
        for (int copy = 0; copy < state.copies(); ++copy) {
            // Counted once per copy it could not send.
            if (deliverable(r.device))
                post(at, r.device, forwarded);
            else
                ++state.undeliverable;
        }
    }
}

void Site::Impl::devicesSee(std::size_t at, std::span<const std::uint8_t> npdu, bool broadcast,
                            int depth)
{
    Bbmd::State &state = states[at];
    // Without devices nothing is counted.
    if (state.devices.empty())
        return;
    const auto decoded = bacnet::decodeNpdu(npdu);
    if (!decoded || decoded->npdu.networkMessage)
        return;
    const bacnet::Npdu &n = decoded->npdu;
    // Without DNET a message stays on the subnet; routers pass DNET 65535 everywhere
    // and any other DNET to that network only.
    const auto reaches = [&](const SimulatedDevice &d) {
        // Without DNET only a broadcast reaches, and only local devices.
        if (!n.dnet)
            return broadcast && !d.network;
        // The global network: a broadcast reaches every device, a unicast only routed ones.
        if (*n.dnet == bacnet::kGlobalNetwork)
            return broadcast || d.network.has_value();
        // Any other network: its devices, all of them for an empty DADR, else the one whose MAC
        // matches.
        return d.network == n.dnet && (n.dadr.empty() || std::ranges::equal(n.dadr.view(), d.mac));
    };
    // Most messages are answers nobody takes up: tell cheaply whether any device sees it.
    bool any = false;
    // Local and global cases need only the summary fields; a specific network needs it routed and
    // one device it reaches.
    if (!n.dnet)
        any = broadcast && state.anyLocalDevice;
    else if (*n.dnet == bacnet::kGlobalNetwork)
        any = broadcast || !state.routedNetworks.empty();
    else
        any = std::binary_search(state.routedNetworks.begin(), state.routedNetworks.end(), *n.dnet)
                && std::any_of(state.devices.begin(), state.devices.end(), reaches);
    if (!any)
        return;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    if (!apdu)
        return;
    // Counted for any APDU some device sees; only unconfirmed requests go further.
    ++state.deviceMessages;
    if (apdu->header.type != bacnet::PduType::UnconfirmedRequest)
        return;
    ++state.deviceServices[apdu->header.service];
    if (apdu->header.service == bacnet::kWhoIs) {
        const auto whoIs = bacnet::decodeWhoIs(apdu->body);
        if (!whoIs)
            return;
        for (const SimulatedDevice &d : state.devices)
            if (reaches(d) && inRange(whoIs->range, d.instance))
                answerIAm(at, d, depth);
    } else if (apdu->header.service == bacnet::kWhoHas) {
        const auto whoHas = bacnet::decodeWhoHas(apdu->body);
        if (!whoHas)
            return;
        const auto *name = std::get_if<std::string>(&whoHas->object);
        const auto *id = std::get_if<bacnet::ObjectIdentifier>(&whoHas->object);
        for (const SimulatedDevice &d : state.devices) {
            if (!reaches(d) || !inRange(whoHas->range, d.instance))
                continue;
            for (std::size_t k = 0; k < d.objectNames.size(); ++k) {
                const bacnet::ObjectIdentifier held {kObjectAnalogValue,
                                                     static_cast<std::uint32_t>(k + 1)};
                // Matched by name or by identifier; one device can answer for several objects.
                if ((name && *name == d.objectNames[k]) || (id && *id == held))
                    answerIHave(at, d, k, depth);
            }
        }
    }
}

void Site::Impl::answerIAm(std::size_t at, const SimulatedDevice &device, int depth)
{
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIAm));
    bacnet::encodeIAm(w,
                      {{bacnet::kObjectDevice, device.instance},
                       device.maxApdu,
                       device.segmentation,
                       device.vendor});
    deviceBroadcast(at, device, w, depth);
}

void Site::Impl::answerIHave(std::size_t at, const SimulatedDevice &device, std::size_t object,
                             int depth)
{
    // Room for long object names; a Writer that overflowed stops in deviceBroadcast.
    std::array<std::uint8_t, 1400> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIHave));
    bacnet::encodeIHave(w,
                        {{bacnet::kObjectDevice, device.instance},
                         {kObjectAnalogValue, static_cast<std::uint32_t>(object + 1)},
                         device.objectNames[object]});
    deviceBroadcast(at, device, w, depth);
}

// The answer as a broadcast on the device's subnet: its BBMD forwards it.
void Site::Impl::deviceBroadcast(std::size_t at, const SimulatedDevice &device,
                                 const bacnet::Writer &apdu, int depth)
{
    if (!apdu.ok())
        return;
    bacnet::Npdu n;
    // A routed device's answer carries SNET and SADR, so it shows where it came from.
    if (device.network) {
        n.snet = device.network;
        n.sadr = bacnet::MacAddress::of(device.mac);
    }
    bvll::PacketBuffer buffer;
    bacnet::Writer w(buffer);
    bacnet::encodeNpdu(w, n);
    w.raw(apdu.written());
    if (!w.ok())
        return;
    // Broadcast from the device's address one level deeper, so answers cannot loop for ever.
    localBroadcast(at, device.address, w.written(), depth + 1);
}

void Site::Impl::post(std::size_t at, int fd, const sockaddr_in &to,
                      std::span<const std::uint8_t> octets)
{
    auto [found, fresh] = outboxes.try_emplace(keyOf(net::fromSocketAddress(to)));
    Outbox &box = found->second;
    if (fresh)
        box.to = to;
    // The size is held in 16 bits.
    box.items.push_back({box.octets.size(), static_cast<std::uint16_t>(octets.size()), fd, at});
    box.octets.insert(box.octets.end(), octets.begin(), octets.end());
}

std::size_t Site::Impl::creditFor(Outbox &box)
{
    // Room is asked as seen from the sender of the first waiting datagram.
    const bvll::BipAddress &from = states[box.items[box.head].sender].self;
    if (const auto free = room.octets(box.to, net::socketAddress(from.address, from.port)))
        return *free / kChargePerDatagram;
    // Its buffer cannot be seen: a steady pace instead.
    box.notBefore = Clock::now() + kRetry;
    // Unknown room: 64 datagrams at most every kRetry.
    return kPacedBurst;
}

// Sends what the receivers have room for; true when something is left waiting.
bool Site::Impl::flush()
{
    bool waiting = false;
    for (auto &[key, box] : outboxes) {
        const auto now = Clock::now();
        while (box.pending()) {
            // Credit spent: wait until notBefore, then ask again; still no room waits kRetry more.
            if (box.credit == 0) {
                if (now < box.notBefore)
                    break;
                box.credit = creditFor(box);
                if (box.credit == 0) {
                    box.notBefore = now + kRetry;
                    break;
                }
            }
            const Outbox::Item &item = box.items[box.head];
            const ssize_t n = ::sendto(item.fd, &box.octets[item.offset], item.size, MSG_DONTWAIT,
                                       reinterpret_cast<const sockaddr *>(&box.to), sizeof box.to);
            // The same datagram is tried again later; any other failure counts the datagram as
            // gone.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                // The system is short of room for a moment: the same datagram again later.
                box.credit = 0;
                box.notBefore = now + kRetry;
                break;
            }
            ++box.head;
            --box.credit;
        }
        box.compact();
        waiting = waiting || box.pending();
    }
    return waiting;
}

bool Site::Impl::quiet(std::vector<pollfd> &fds)
{
    if (outboxWaiting || changed)
        return false;
    for (pollfd &p : fds)
        p.revents = 0;
    // Slot 0, the eventfd, is left out, so a poke alone does not count as traffic; 0 ready means
    // quiet.
    return ::poll(fds.data() + 1, fds.size() - 1, 0) == 0;
}

void Site::Impl::run()
{
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    std::array<std::uint8_t, 2048> buffer {};
    // So that the first pass builds the list of sockets.
    changed = true;
    while (!stop) {
        if (changed.exchange(false)) {
            std::lock_guard lock(mutex);
            fds.assign(1, pollfd {wake.get(), POLLIN, 0});
            owners.assign(1, 0);
            for (std::size_t i = 0; i < states.size(); ++i) {
                fds.push_back({states[i].fd.get(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        int timeout = 1000;
        {
            std::lock_guard lock(mutex);
            if (!scheduled.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                        scheduled.top().due - Clock::now());
                // Up to 1 s; 1 ms added so poll does not wake just before the datagram is due.
                timeout = static_cast<int>(std::clamp<long>(wait.count() + 1, 0, 1000));
            }
            if (const auto next = nextTimer()) {
                const auto wait =
                        std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
                timeout = std::min(timeout,
                                   static_cast<int>(std::clamp<long>(wait.count() + 1, 0, 1000)));
            }
            // Pending outboxes or a settle poll every millisecond.
            if (outboxWaiting || settleAsked > settleDone)
                timeout = std::min(timeout, 1);
        }
        // Polled without the lock, so accessors and settle can run meanwhile.
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        std::lock_guard lock(mutex);
        while (!scheduled.empty() && scheduled.top().due <= Clock::now()) {
            send(scheduled.top().fd, scheduled.top().to, scheduled.top().octets);
            scheduled.pop();
        }
        timers(Clock::now());
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                std::uint64_t n = 0;
                // Drained, so the eventfd is not readable on the next poll.
                [[maybe_unused]] const auto r = ::read(wake.get(), &n, sizeof n);
            }
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (!(fds[k].revents & POLLIN))
                    continue;
                const std::size_t at = owners[k];
                for (int batch = 0; batch < 64; ++batch) {
                    sockaddr_in from {};
                    socklen_t length = sizeof from;
                    const ssize_t n = ::recvfrom(states[at].fd.get(), buffer.data(), buffer.size(),
                                                 0, reinterpret_cast<sockaddr *>(&from), &length);
                    if (n < 0)
                        break;
                    receive(at, from, std::span(buffer.data(), static_cast<std::size_t>(n)));
                    // Flushed after every datagram, so forwards leave at the receivers' pace while
                    // more come in.
                    outboxWaiting = flush();
                }
            }
        }
        outboxWaiting = flush();
        // A settle is done only after a pass that leaves everything quiet; every ticket drawn so
        // far is done at once.
        if (settleAsked > settleDone && quiet(fds)) {
            settleDone = settleAsked;
            settled.notify_all();
        }
    }
}

Site::Site() : impl_(std::make_unique<Impl>())
{
    // The eventfd exists before the thread starts polling it.
    impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl_->wake.valid())
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    impl_->thread = std::thread([this] { impl_->run(); });
}

Site::~Site()
{
    impl_->stop = true;
    // Wakes poll, so the thread sees stop without waiting for its timeout.
    impl_->poke();
    impl_->thread.join();
}

Bbmd &Site::add(bvll::Ipv4 address, std::uint16_t port, std::vector<bvll::BdtEntry> bdt)
{
    std::uint16_t bound = 0;
    // Bound before the lock is taken.
    net::UniqueFd fd = boundSocket(address, port, bound);
    std::lock_guard lock(impl_->mutex);
    const std::size_t index = impl_->states.size();
    Bbmd::State &state = impl_->states.emplace_back();
    state.fd = std::move(fd);
    state.self = {address, bound};
    state.bdt = std::move(bdt);
    impl_->byEndpoint[keyOf(state.self)] = index;
    auto &listening = impl_->byPort[bound];
    const auto entry = std::make_pair(hostOrder(address), index);
    // upper_bound keeps the list sorted by address, then index, for toPeer's lower_bound.
    listening.insert(std::upper_bound(listening.begin(), listening.end(), entry), entry);
    impl_->bbmds.push_back(
            std::unique_ptr<Bbmd>(new Bbmd(*this, Endpoint {address, bound}, index)));
    // run picks the new socket up on its next pass; poke makes that pass come now.
    impl_->changed = true;
    impl_->poke();
    return *impl_->bbmds.back();
}

std::size_t Site::size() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->bbmds.size();
}

Bbmd &Site::operator[](std::size_t i)
{
    std::lock_guard lock(impl_->mutex);
    // at throws for an index past the end.
    return *impl_->bbmds.at(i);
}

void Site::setDirectedBroadcasts(bool pass)
{
    std::lock_guard lock(impl_->mutex);
    impl_->passDirected = pass;
}

void Site::advance(std::chrono::seconds by)
{
    std::lock_guard lock(impl_->mutex);
    // Moves the site's clock for foreign device tables only: registrations expire and their
    // remaining time drops.
    impl_->clockOffset += by;
}

bool Site::settle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl_->mutex);
    // Each call draws a ticket; the call that draws 3 waits until a quiet pass after it makes
    // settleDone at least 3, or until timeout, when it returns false.
    const std::uint64_t asked = ++impl_->settleAsked;
    impl_->poke();
    return impl_->settled.wait_for(lock, timeout, [&] { return impl_->settleDone >= asked; });
}

Bbmd::Bbmd(Site &site, Endpoint endpoint, std::size_t index)
    : site_(site), endpoint_(endpoint), index_(index)
{ }

void Bbmd::setBehaviour(const Behaviour &behaviour)
{
    std::lock_guard lock(site_.impl_->mutex);
    // Stores only the behaviour, under the site's lock.
    site_.impl_->states[index_].behaviour = behaviour;
}

void Bbmd::setBdt(std::vector<bvll::BdtEntry> bdt)
{
    std::lock_guard lock(site_.impl_->mutex);
    site_.impl_->states[index_].bdt = std::move(bdt);
}

std::vector<bvll::BdtEntry> Bbmd::bdt() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].bdt;
}

std::vector<bvll::FdtEntry> Bbmd::fdt() const
{
    std::lock_guard lock(site_.impl_->mutex);
    Bbmd::State &state = site_.impl_->states[index_];
    // Expired registrations are dropped by the site's clock before the table is read.
    Site::Impl::purge(state, site_.impl_->now());
    return site_.impl_->fdtOf(state);
}

int Bbmd::received(bvll::Function function) const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].received[static_cast<std::uint8_t>(function)];
}

std::vector<std::vector<std::uint8_t>> Bbmd::datagrams() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].datagrams;
}

void Bbmd::setDevices(std::uint32_t firstInstance, std::size_t count)
{
    std::vector<SimulatedDevice> devices;
    devices.reserve(count);
    // Instances firstInstance to firstInstance + count - 1, each placed by simulatedDevice.
    for (std::size_t i = 0; i < count; ++i)
        devices.push_back(simulatedDevice(firstInstance + static_cast<std::uint32_t>(i)));
    setDevices(std::move(devices));
}

void Bbmd::setDevices(std::vector<SimulatedDevice> devices)
{
    std::lock_guard lock(site_.impl_->mutex);
    Bbmd::State &state = site_.impl_->states[index_];
    state.devices = std::move(devices);
    // Recomputed from scratch, routedNetworks sorted for devicesSee.
    state.anyLocalDevice = false;
    state.routedNetworks.clear();
    for (const SimulatedDevice &d : state.devices) {
        if (d.network)
            state.routedNetworks.push_back(*d.network);
        else
            state.anyLocalDevice = true;
    }
    std::sort(state.routedNetworks.begin(), state.routedNetworks.end());
}

int Bbmd::deviceMessages() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].deviceMessages;
}

int Bbmd::deviceMessages(std::uint8_t unconfirmedService) const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].deviceServices[unconfirmedService];
}

int Bbmd::undeliverable() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].undeliverable;
}

void Bbmd::setDevice(std::optional<DeviceObjects> device)
{
    std::lock_guard lock(site_.impl_->mutex);
    Bbmd::State &state = site_.impl_->states[index_];
    // Held to 50..1476; any device pending changes are cleared with it.
    if (device)
        device->maxApdu = std::clamp<std::uint16_t>(device->maxApdu, 50, 1476);
    state.device = std::move(device);
    state.changesPending = false;
}

std::optional<DeviceObjects> Bbmd::device() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].device;
}

bool Bbmd::changesPending() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].changesPending;
}

int Bbmd::activations() const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].activations;
}

int Bbmd::confirmedRequests(std::uint8_t service) const
{
    std::lock_guard lock(site_.impl_->mutex);
    return site_.impl_->states[index_].confirmed[service];
}

} // namespace testsupport
