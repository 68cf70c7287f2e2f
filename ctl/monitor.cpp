#include "ctl/monitor.h"

#include "bvll/answer.h"
#include "bvll/ipv6.h"
#include "ctl/capture.h"
#include "ctl/context.h"
#include "ctl/fd_session.h"
#include "net/lookup.h"
#include "net/receive_buffer.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

namespace ctl {
namespace {

constexpr std::size_t kBatch = 64;

net::UniqueFd listen(const MonitorOptions &options)
{
    const bool six = options.local.ipv6;
    net::UniqueFd fd(
            ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw NetworkError(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    if (six)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (!options.pcap.empty() && !six)
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    net::enlargeReceiveBuffer(fd.get(), options.socketBuffer);
    const net::SocketAddress a = options.local.socketAddress();
    if (::bind(fd.get(), a.get(), a.length) != 0)
        throw NetworkError("cannot listen on " + options.local.text() + ": "
                           + std::strerror(errno));
    if (six && options.multicastScope != 0 && options.interface != 0) {
        ipv6_mreq group {};
        const auto address = bvll::ipv6::multicastGroup(options.multicastScope);
        std::memcpy(&group.ipv6mr_multiaddr, address.data(), address.size());
        group.ipv6mr_interface = options.interface;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0)
            throw NetworkError("cannot join " + bvll::ipv6::ipv6Text(address) + " on "
                               + net::interfaceName(options.interface) + ": "
                               + std::strerror(errno));
    }
    return fd;
}

// One recvmmsg's worth of datagrams.
class Batch
{
public:
    explicit Batch(std::size_t room) : room_(room), octets_(kBatch * room) { }

    int receive(int fd)
    {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov_[i] = {&octets_[i * room_], room_};
            messages_[i].msg_hdr = {};
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            messages_[i].msg_hdr.msg_iov = &iov_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_control = control_[i].data();
            messages_[i].msg_hdr.msg_controllen = control_[i].size();
        }
        // MSG_TRUNC: each message's length is the datagram's own, also when cut.
        return ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    }
    mmsghdr &message(std::size_t i) { return messages_[i]; }
    // The sender of either family.
    Peer sender(std::size_t i) const
    {
        net::SocketAddress a;
        std::memcpy(&a.storage, &senders_[i], sizeof senders_[i]);
        a.length = messages_[i].msg_hdr.msg_namelen;
        return Peer::from(a);
    }
    std::span<const std::uint8_t> octets(std::size_t i) const
    {
        return {&octets_[i * room_], std::min<std::size_t>(messages_[i].msg_len, room_)};
    }

private:
    static constexpr std::size_t kControlSize =
            CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(in_pktinfo));
    std::size_t room_;
    std::vector<std::uint8_t> octets_;
    std::array<sockaddr_storage, kBatch> senders_ {};
    std::array<iovec, kBatch> iov_ {};
    std::array<mmsghdr, kBatch> messages_ {};
    std::array<std::array<char, kControlSize>, kBatch> control_ {};
};

using Clock = std::chrono::steady_clock;

std::string codeText(std::uint16_t code)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

std::string secondsText(std::chrono::milliseconds wait)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

// This socket as a foreign device: one request out at a time, its Result taken
// from the datagrams the monitor receives.
class Registration
{
public:
    Registration(int fd, const MonitorOptions &options, const Peer &entry)
        : fd_(fd), bbmd_(*options.bbmd), ttl_(options.ttl), wait_(options.answerWait),
          entry_(entry), note_(options.note)
    { }

    void start(Clock::time_point now)
    {
        if (!send(registerRequest(ttl_)))
            throw NetworkError("cannot send to " + bbmd_.text() + ": " + std::strerror(errno));
        sentAt_ = now;
        pending_ = true;
    }

    const std::string &refusal() const { return refusal_; }
    const std::optional<SeenAs> &seenAs() const { return seen_; }
    Clock::time_point due() const
    {
        const auto next = pending_ ? sentAt_ + wait_ : renewAt_;
        return readingFdt_ ? std::min(next, fdtSentAt_ + wait_) : next;
    }

    void tick(Clock::time_point now)
    {
        if (readingFdt_ && now >= fdtSentAt_ + wait_) {
            Outcome silent;
            silent.attempts = 1;
            tell(silent);
        }
        if (now < (pending_ ? sentAt_ + wait_ : renewAt_))
            return;
        if (pending_)
            say(bbmd_.text() + " did not answer the registration within " + secondsText(wait_)
                + "; sending it again");
        if (!send(registerRequest(ttl_)))
            say("cannot send to " + bbmd_.text() + ": " + std::strerror(errno));
        sentAt_ = now;
        pending_ = true;
    }

    // A datagram the monitor received; true once the first registration is refused.
    bool take(Clock::time_point now, const Peer &from, std::span<const std::uint8_t> octets)
    {
        if (from != bbmd_)
            return false;
        takeFdt(octets);
        if (!pending_)
            return false;
        const bvll::Reply reply = bvll::classify(bvll::Function::RegisterForeignDevice, octets);
        if (reply.kind != bvll::Reply::Kind::Answer || !reply.answer.isResult)
            return false;
        pending_ = false;
        renewAt_ = now + halfOf(ttl_);
        if (reply.answer.resultCode == bvll::kResultSuccess) {
            // After the first: how the BBMD sees this socket.
            if (!registered_ && send(built(bvll::buildReadForeignDeviceTable))) {
                readingFdt_ = true;
                fdtSentAt_ = now;
            }
            registered_ = true;
            return false;
        }
        const std::string text = bbmd_.text() + " refused the registration ("
                + codeText(reply.answer.resultCode) + ")";
        say(text);
        if (!registered_)
            refusal_ = text;
        return !registered_;
    }

    // Deletes the entry the BBMD holds for this socket. A first interrupt was what
    // ended the monitor; a second one gives up the wait.
    void end(int interruptFd, std::chrono::milliseconds deleteWait)
    {
        if (!refusal_.empty())
            return;
        if (interruptFd >= 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto n = ::read(interruptFd, &value, sizeof value);
        }
        const Peer entry = seen_ && seen_->known() ? seen_->entry : entry_;
        const std::string left =
                "; the entry " + entry.text() + " may remain until its time-to-live runs out";
        if (!send(deleteRequest({entry.address, entry.port}))) {
            say("cannot send the delete to " + bbmd_.text() + ": " + std::strerror(errno) + left);
            return;
        }
        const auto end = Clock::now() + deleteWait;
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (rest.count() <= 0)
                break;
            std::array<pollfd, 2> fds = {pollfd {fd_, POLLIN, 0}, pollfd {interruptFd, POLLIN, 0}};
            if (::poll(fds.data(), interruptFd >= 0 ? 2 : 1, static_cast<int>(rest.count())) < 0
                && errno != EINTR)
                break;
            if (interruptFd >= 0 && (fds[1].revents & POLLIN))
                break;
            sockaddr_in sender {};
            socklen_t size = sizeof sender;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&sender), &size);
            if (n < 0 || Peer::from(sender) != bbmd_)
                continue;
            const bvll::Reply reply =
                    bvll::classify(bvll::Function::DeleteForeignDeviceTableEntry,
                                   std::span(buffer).first(static_cast<std::size_t>(n)));
            if (reply.kind != bvll::Reply::Kind::Answer || !reply.answer.isResult)
                continue;
            if (reply.answer.resultCode != bvll::kResultSuccess)
                say(bbmd_.text() + " refused to delete the entry ("
                    + codeText(reply.answer.resultCode) + ")" + left);
            return;
        }
        say(bbmd_.text() + " did not answer the delete" + left);
    }

private:
    static std::chrono::milliseconds halfOf(std::uint16_t ttl) { return renewalInterval(ttl); }
    // The answer to the Read-FDT, among the datagrams from the BBMD.
    void takeFdt(std::span<const std::uint8_t> octets)
    {
        if (!readingFdt_)
            return;
        const bvll::Reply reply = bvll::classify(bvll::Function::ReadForeignDeviceTable, octets);
        if (reply.kind != bvll::Reply::Kind::Answer || (reply.answer.isResult && !reply.ownResult))
            return;
        Outcome o;
        o.status = Outcome::Status::Answered;
        o.attempts = 1;
        o.kind = reply.answer;
        o.answer.assign(octets.begin(), octets.end());
        tell(o);
    }
    void tell(const Outcome &readFdt)
    {
        readingFdt_ = false;
        seen_ = seenAsOf(bbmd_, entry_, ttl_, readFdt);
        say(seenAsText(*seen_));
    }
    bool send(const std::vector<std::uint8_t> &octets) const
    {
        const sockaddr_in to = bbmd_.sockaddr();
        for (;;) {
            const ssize_t n = ::sendto(fd_, octets.data(), octets.size(), 0,
                                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
            if (n >= 0 || errno != EINTR)
                return n >= 0;
        }
    }
    void say(const std::string &text) const
    {
        if (note_)
            note_(text);
    }

    int fd_;
    Peer bbmd_;
    std::uint16_t ttl_;
    std::chrono::milliseconds wait_;
    Peer entry_;
    std::function<void(const std::string &)> note_;
    Clock::time_point sentAt_ {};
    Clock::time_point renewAt_ {};
    bool pending_ = false;
    bool registered_ = false;
    std::string refusal_; // of the first registration
    bool readingFdt_ = false;
    Clock::time_point fdtSentAt_ {};
    std::optional<SeenAs> seen_;
};

// The entry a BBMD makes for this socket: the address the system sends from
// towards it, and the socket's port.
Peer entryFor(const Peer &bound, const Peer &bbmd)
{
    Peer entry = bound;
    if (entry.address != bvll::Ipv4 {0, 0, 0, 0})
        return entry;
    const net::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = bbmd.sockaddr();
    if (probe.valid()
        && ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
        if (const auto towards = net::localAddress(probe.get()))
            entry.address = towards->address;
    return entry;
}

} // namespace

MonitorCounts runMonitor(const MonitorOptions &options, TextOut &out, int interruptFd)
{
    // Bound first: a port that is taken leaves no capture behind.
    const net::UniqueFd socket = listen(options);
    Peer local = options.local;
    if (const auto bound = net::localAddress(socket.get()))
        local = {bound->address, bound->port};
    if (local.ipv6 && options.bbmd)
        throw UsageError("monitor --register is not yet spoken over BACnet/IPv6");
    if (local.ipv6 && !options.pcap.empty())
        throw UsageError("monitor --pcap writes IPv4 captures only, for now");
    std::unique_ptr<CaptureWriter> capture;
    if (!options.pcap.empty())
        capture = std::make_unique<CaptureWriter>(options.pcap);
    Printer printer(options.show);
    MonitorCounts counts;
    const auto batch = std::make_unique<Batch>(std::max<std::size_t>(options.datagramRoom, 1));

    std::optional<Registration> registration;
    if (options.bbmd) {
        registration.emplace(socket.get(), options, entryFor(local, *options.bbmd));
        registration->start(Clock::now());
    }

    const std::optional<Clock::time_point> end = options.duration.count() > 0
            ? std::optional(Clock::now() + options.duration)
            : std::nullopt;

    bool done = false;
    while (!done) {
        int wait = -1;
        const auto now = Clock::now();
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now);
            if (left.count() <= 0)
                break;
            wait = static_cast<int>(left.count());
        }
        if (registration) {
            registration->tick(now);
            const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(registration->due() - now);
            const int due = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            wait = wait < 0 ? due : std::min(wait, due);
        }
        std::array<pollfd, 2> fds = {pollfd {socket.get(), POLLIN, 0},
                                     pollfd {interruptFd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), interruptFd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR)
            throw NetworkError(std::string("poll: ") + std::strerror(errno));
        if (interruptFd >= 0 && (fds[1].revents & POLLIN))
            break;
        if (!(fds[0].revents & POLLIN))
            continue;

        const int n = batch->receive(socket.get());
        if (n <= 0)
            continue;
        const auto arrived = std::chrono::system_clock::now();
        const auto steady = Clock::now();
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !done; ++i) {
            ++counts.received;
            mmsghdr &m = batch->message(i);
            const Peer from = batch->sender(i);
            Peer to = local;
            for (cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&m.msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::uint32_t dropped = 0;
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                    counts.dropped = dropped;
                } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info {};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    std::memcpy(to.address.data(), &info.ipi_addr, 4);
                }
            }
            const auto octets = batch->octets(i);
            if (registration && registration->take(steady, from, octets)) {
                counts.refusal = registration->refusal();
                done = true;
            }
            if (capture)
                capture->write(arrived, from, to, octets, m.msg_len);
            if (printer.show(arrived, from, octets, m.msg_len) && options.count != 0
                && printer.shown() >= options.count)
                done = true;
        }
        if (capture)
            capture->flush();
        if (!out.drain(printer.buffer()))
            break; // at once: nobody reads what follows
    }
    out.drain(printer.buffer());
    if (registration) {
        registration->end(interruptFd, options.deleteWait);
        counts.seenAs = registration->seenAs();
    }
    if (const auto drops = net::receiveDrops(socket.get()))
        counts.dropped = *drops;
    if (capture)
        capture->finish();
    counts.shown = printer.shown();
    counts.failure = out.failure();
    return counts;
}

} // namespace ctl
