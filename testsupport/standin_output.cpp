// Paced output of a stand-in site: what goes to a real socket waits in one line
// per destination and leaves as fast as the receiver's buffer has room.

#include "testsupport/standin_site.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace testsupport {
namespace site {
namespace {

// Datagrams per destination and retry interval where its buffer cannot be seen.
constexpr std::size_t kPacedBurst = 64;
constexpr auto kRetry = std::chrono::milliseconds(1);

std::size_t aligned(std::size_t n)
{
    return (n + 3) & ~std::size_t {3};
}

} // namespace

void Outbox::compact()
{
    if (!pending()) {
        items.clear();
        octets.clear();
        head = 0;
    } else if (head > 4096 && head > items.size() / 2) {
        const std::size_t cut = items[head].offset;
        octets.erase(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(cut));
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        for (Item &item : items)
            item.offset -= cut;
        head = 0;
    }
}

std::optional<std::size_t> ReceiverRoom::octets(const sockaddr_in &to, const sockaddr_in &from)
{
    if (broken_)
        return std::nullopt;
    if (!fd_.valid()) {
        fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!fd_.valid()) {
            broken_ = true;
            return std::nullopt;
        }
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
    ask.request.idiag_states = ~0U;
    ask.request.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
    // The lookup of a receiving socket: src is the sender, dst the socket itself.
    ask.request.id.idiag_src[0] = from.sin_addr.s_addr;
    ask.request.id.idiag_sport = from.sin_port;
    ask.request.id.idiag_dst[0] = to.sin_addr.s_addr;
    ask.request.id.idiag_dport = to.sin_port;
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
        if (header.nlmsg_seq != sequence_)
            continue; // the late answer to an earlier question
        return parse(static_cast<std::size_t>(n));
    }
}

std::optional<std::size_t> ReceiverRoom::parse(std::size_t n)
{
    nlmsghdr header {};
    std::memcpy(&header, reply_.data(), sizeof header);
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
    const std::size_t end = std::min<std::size_t>(header.nlmsg_len, n);
    std::size_t at = body + aligned(sizeof(inet_diag_msg));
    while (at + sizeof(rtattr) <= end) {
        rtattr attribute {};
        std::memcpy(&attribute, reply_.data() + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > end)
            break;
        const std::size_t data = at + aligned(sizeof attribute);
        if (attribute.rta_type == INET_DIAG_SKMEMINFO
            && attribute.rta_len >= aligned(sizeof attribute) + SK_MEMINFO_VARS * 4) {
            std::array<std::uint32_t, SK_MEMINFO_VARS> memory {};
            std::memcpy(memory.data(), reply_.data() + data, sizeof memory);
            const std::size_t limit = std::size_t {memory[SK_MEMINFO_RCVBUF]} / 4 * 3;
            const std::size_t used = memory[SK_MEMINFO_RMEM_ALLOC];
            // An empty queue takes one datagram, however small its buffer.
            if (used == 0)
                return std::max(limit, kChargePerDatagram);
            return used < limit ? limit - used : 0;
        }
        at += aligned(attribute.rta_len);
    }
    return std::nullopt;
}

} // namespace site

int Site::Impl::answeringSocket(Bbmd::State &state)
{
    const Behaviour &b = state.behaviour;
    if (!b.fromOtherPort && !b.fromAddress)
        return state.fd.get();
    const bvll::Ipv4 address = b.fromAddress.value_or(state.self.address);
    std::uint32_t key = 0;
    std::memcpy(&key, address.data(), 4);
    const auto slot = std::make_pair(key, !b.fromAddress.has_value());
    auto found = state.otherSockets.find(slot);
    if (found == state.otherSockets.end()) {
        std::uint16_t port = 0;
        found = state.otherSockets.emplace(slot, site::boundSocket(address, 0, port)).first;
    }
    return found->second.get();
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
        out.push_back({0xDE, 0xAD, 0xBE, 0xEF});
        // Looks like the answer but claims more octets than it carries.
        std::vector<std::uint8_t> lying = answer;
        bvll::writeU16(&lying[2], static_cast<std::uint16_t>(lying.size() + 10));
        out.push_back(lying);
    }
    if (b.garbage != Behaviour::Garbage::Instead) {
        out.push_back(answer);
        if (b.twice)
            out.push_back(answer);
    }
    for (auto &octets : out) {
        if (b.delay.count() > 0)
            scheduled.push({now() + b.delay, fd, to, std::move(octets)});
        else
            post(at, fd, to, octets);
    }
}

// Late answers whose time has come go out at once, past the pacing: a delay
// stands for a slow device, not a slow reader.
void Site::Impl::sendScheduled()
{
    while (!scheduled.empty() && scheduled.top().due <= now()) {
        const site::Scheduled &s = scheduled.top();
        ::sendto(s.fd, s.octets.data(), s.octets.size(), 0,
                 reinterpret_cast<const sockaddr *>(&s.to), sizeof s.to);
        scheduled.pop();
    }
}

void Site::Impl::post(std::size_t at, const bvll::BipAddress &to,
                      std::span<const std::uint8_t> octets)
{
    post(at, states[at].fd.get(), net::socketAddress(to.address, to.port), octets);
}

void Site::Impl::post(std::size_t at, int fd, const sockaddr_in &to,
                      std::span<const std::uint8_t> octets)
{
    auto [found, fresh] = outboxes.try_emplace(site::keyOf(net::fromSocketAddress(to)));
    site::Outbox &box = found->second;
    if (fresh)
        box.to = to;
    box.items.push_back({box.octets.size(), static_cast<std::uint16_t>(octets.size()), fd, at});
    box.octets.insert(box.octets.end(), octets.begin(), octets.end());
}

std::size_t Site::Impl::creditFor(site::Outbox &box)
{
    // Unpaced: only the system's own shortage (EAGAIN) holds a datagram back.
    if (!pacedOutput)
        return std::numeric_limits<std::size_t>::max();
    const bvll::BipAddress &from = states[box.items[box.head].sender].self;
    if (const auto free = room.octets(box.to, net::socketAddress(from.address, from.port)))
        return *free / site::kChargePerDatagram;
    // Its buffer cannot be seen: a steady pace instead.
    box.notBefore = now() + site::kRetry;
    return site::kPacedBurst;
}

// Sends what the receivers have room for; true when something is left waiting.
bool Site::Impl::flush()
{
    bool waiting = false;
    for (auto &[key, box] : outboxes) {
        const auto time = now();
        while (box.pending()) {
            if (box.credit == 0) {
                if (time < box.notBefore)
                    break;
                box.credit = creditFor(box);
                if (box.credit == 0) {
                    box.notBefore = time + site::kRetry;
                    break;
                }
            }
            const site::Outbox::Item &item = box.items[box.head];
            const ssize_t n = ::sendto(item.fd, &box.octets[item.offset], item.size, MSG_DONTWAIT,
                                       reinterpret_cast<const sockaddr *>(&box.to), sizeof box.to);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
                // The system is short of room for a moment: the same datagram again later.
                box.credit = 0;
                box.notBefore = time + site::kRetry;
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

} // namespace testsupport
