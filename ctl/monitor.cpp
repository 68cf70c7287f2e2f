#include "ctl/monitor.h"

#include "bvll/answer.h"
#include "bvll/ipv6.h"
#include "ctl/annex_u_link.h"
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

namespace u = bvll::ipv6;

constexpr std::size_t kBatch = 64;

void joinGroup(int fd, const MonitorOptions &options)
{
    ipv6_mreq group {};
    const auto address = u::multicastGroup(options.multicastScope);
    std::memcpy(&group.ipv6mr_multiaddr, address.data(), address.size());
    group.ipv6mr_interface = options.interface;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0)
        throw NetworkError("cannot join " + u::ipv6Text(address) + " on "
                           + net::interfaceName(options.interface) + ": " + std::strerror(errno));
}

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
    // The capture holds the address each datagram was sent to.
    if (!options.pcap.empty()) {
        if (six)
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        else
            ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    net::enlargeReceiveBuffer(fd.get(), options.socketBuffer);
    const net::SocketAddress a = options.local.socketAddress();
    if (::bind(fd.get(), a.get(), a.length) != 0)
        throw NetworkError("cannot listen on " + options.local.text() + ": "
                           + std::strerror(errno));
    if (six && options.multicastScope != 0 && options.interface != 0)
        joinGroup(fd.get(), options);
    return fd;
}

// The address and port the socket is bound to, of either family.
Peer boundTo(int fd, const Peer &asked)
{
    auto a = net::SocketAddress::room();
    if (::getsockname(fd, a.get(), &a.length) != 0)
        return asked;
    return Peer::from(a);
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
    static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint32_t))
            + std::max(CMSG_SPACE(sizeof(in_pktinfo)), CMSG_SPACE(sizeof(in6_pktinfo)));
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

// The Result code of a datagram that answers a request of this function (register
// or delete), or nothing.
std::optional<std::uint16_t> resultOf(bool six, bvll::Function request,
                                      std::span<const std::uint8_t> octets)
{
    if (!six) {
        const bvll::Reply reply = bvll::classify(request, octets);
        if (reply.kind != bvll::Reply::Kind::Answer || !reply.answer.isResult)
            return std::nullopt;
        return reply.answer.resultCode;
    }
    const u::Decoded d = u::decode(octets);
    if (!d.message || d.message->function != u::Function::Result)
        return std::nullopt;
    // Annex U's Result names no request: another request's NAK is not this one's answer.
    const std::uint16_t code = *d.message->resultCode;
    const u::Function mine = request == bvll::Function::RegisterForeignDevice
            ? u::Function::RegisterForeignDevice
            : u::Function::DeleteForeignDeviceTableEntry;
    if (code != u::kResultSuccess && code != u::nakCodeFor(mine))
        return std::nullopt;
    return code;
}

// This socket as a foreign device: one request out at a time, its Result taken
// from the datagrams the monitor receives. Over BACnet/IPv6 the socket is a
// station of Annex U with this run's VMAC (its link answers the address
// resolutions that reach it), asked about by the link's claim before the first
// registration; an IPv6 BBMD's FDT is no BVLL read, so how it sees the socket is
// not asked.
class Registration
{
public:
    Registration(int fd, const MonitorOptions &options, const Peer &entry)
        : fd_(fd), bbmd_(*options.bbmd), ttl_(options.ttl), wait_(options.answerWait),
          entry_(entry), note_(options.note)
    { }

    void start(Clock::time_point now)
    {
        if (six()) {
            settleClaim(now);
            return;
        }
        registerFirst(now);
    }

    const std::string &refusal() const { return refusal_; }
    const std::optional<SeenAs> &seenAs() const { return seen_; }
    Clock::time_point due() const
    {
        if (claiming())
            return link_.claimUntil();
        const auto next = pending_ ? sentAt_ + wait_ : renewAt_;
        return readingFdt_ ? std::min(next, fdtSentAt_ + wait_) : next;
    }

    void tick(Clock::time_point now)
    {
        if (claiming()) {
            if (link_.claimExpired(now))
                settleClaim(now);
            return;
        }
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
        if (!send(registerOctets()))
            say("cannot send to " + bbmd_.text() + ": " + std::strerror(errno));
        sentAt_ = now;
        pending_ = true;
    }

    // A datagram the monitor received; true once the first registration is refused.
    bool take(Clock::time_point now, const Peer &from, std::span<const std::uint8_t> octets)
    {
        if (six() && from.ipv6 && answerForLink(from, octets)) {
            settleClaim(now);
            return false;
        }
        if (from != bbmd_)
            return false;
        takeFdt(octets);
        if (!pending_)
            return false;
        const auto code = resultOf(six(), bvll::Function::RegisterForeignDevice, octets);
        if (!code)
            return false;
        pending_ = false;
        renewAt_ = now + halfOf(ttl_);
        if (*code == bvll::kResultSuccess) {
            // After the first: how the BBMD sees this socket.
            if (!registered_ && !six() && send(built(bvll::buildReadForeignDeviceTable))) {
                readingFdt_ = true;
                fdtSentAt_ = now;
            }
            registered_ = true;
            return false;
        }
        const std::string text =
                bbmd_.text() + " refused the registration (" + codeText(*code) + ")";
        say(text);
        if (!registered_)
            refusal_ = text;
        return !registered_;
    }

    // Deletes the entry the BBMD holds for this socket. A first interrupt was what
    // ended the monitor; a second one gives up the wait.
    void end(int interruptFd, std::chrono::milliseconds deleteWait)
    {
        if (!refusal_.empty() || !asked_)
            return;
        if (interruptFd >= 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto n = ::read(interruptFd, &value, sizeof value);
        }
        const Peer entry = seen_ && seen_->known() ? seen_->entry : entry_;
        const std::string left =
                "; the entry " + entry.text() + " may remain until its time-to-live runs out";
        if (!send(deleteOctets(entry))) {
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
            auto sender = net::SocketAddress::room();
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         sender.get(), &sender.length);
            if (n < 0 || Peer::from(sender) != bbmd_)
                continue;
            const auto code = resultOf(six(), bvll::Function::DeleteForeignDeviceTableEntry,
                                       std::span(buffer).first(static_cast<std::size_t>(n)));
            if (!code)
                continue;
            if (*code != bvll::kResultSuccess)
                say(bbmd_.text() + " refused to delete the entry (" + codeText(*code) + ")" + left);
            return;
        }
        say(bbmd_.text() + " did not answer the delete" + left);
    }

private:
    static std::chrono::milliseconds halfOf(std::uint16_t ttl) { return renewalInterval(ttl); }
    bool six() const { return bbmd_.ipv6; }
    bool claiming() const { return six() && link_.claim() == AnnexULink::Claim::Asking; }

    void registerFirst(Clock::time_point now)
    {
        if (!send(registerOctets()))
            throw NetworkError("cannot send to " + bbmd_.text() + ": " + std::strerror(errno));
        sentAt_ = now;
        pending_ = true;
        asked_ = true;
    }
    // The link's claim of this run's VMAC, asked of the BBMD: the next VMAC asked
    // about, or, once the VMAC is this run's, the first registration.
    void settleClaim(Clock::time_point now)
    {
        using Claim = AnnexULink::Claim;
        while (link_.claim() == Claim::Unasked) {
            const auto question = link_.claimAgain()
                    ? link_.claimRequest()
                    : link_.claimRequest(bbmd_, std::min(AnnexULink::kClaimWait, wait_));
            if (send(question))
                return; // its answer or the end of its wait settles it
            link_.claimUnanswered(); // not asked is not known to be held
        }
        if (link_.claim() == Claim::Failed)
            throw NetworkError("not sent to " + bbmd_.text() + ": " + link_.claimFailure());
        if (link_.claim() == Claim::Held && !asked_)
            registerFirst(now);
    }

    std::vector<std::uint8_t> registerOctets() const
    {
        if (!six())
            return registerRequest(ttl_);
        std::vector<std::uint8_t> octets(16);
        octets.resize(u::buildRegisterForeignDevice(octets, link_.vmac(), ttl_));
        return octets;
    }
    std::vector<std::uint8_t> deleteOctets(const Peer &entry) const
    {
        if (!six())
            return deleteRequest({entry.address, entry.port});
        std::vector<std::uint8_t> octets(32);
        octets.resize(u::buildDeleteForeignDeviceTableEntry(octets, link_.vmac(), entry.b6()));
        return octets;
    }
    // What a station owes at once (an address resolution's answer); and a station
    // heard with this run's VMAC makes it take another.
    // True when it answered the claim.
    bool answerForLink(const Peer &from, std::span<const std::uint8_t> octets)
    {
        const AnnexULink::Inbound in = link_.receive(from, octets);
        if (!in.reply.empty())
            sendTo(from, in.reply);
        return in.claimAnswered;
    }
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
    bool send(std::span<const std::uint8_t> octets) const { return sendTo(bbmd_, octets); }
    bool sendTo(const Peer &peer, std::span<const std::uint8_t> octets) const
    {
        const net::SocketAddress to = peer.socketAddress();
        for (;;) {
            const ssize_t n = ::sendto(fd_, octets.data(), octets.size(), 0, to.get(), to.length);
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
    AnnexULink link_; // BACnet/IPv6: this run's VMAC
    Clock::time_point sentAt_ {};
    Clock::time_point renewAt_ {};
    bool pending_ = false;
    bool registered_ = false;
    bool asked_ = false; // a registration went out: a delete is owed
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
    const bool unspecified =
            bound.ipv6 ? bound.address6 == u::Ipv6 {} : bound.address == bvll::Ipv4 {0, 0, 0, 0};
    if (!unspecified)
        return entry;
    const net::UniqueFd probe(
            ::socket(bbmd.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const net::SocketAddress to = bbmd.socketAddress();
    auto towards = net::SocketAddress::room();
    if (probe.valid() && ::connect(probe.get(), to.get(), to.length) == 0
        && ::getsockname(probe.get(), towards.get(), &towards.length) == 0) {
        const Peer t = Peer::from(towards);
        entry.address = t.address;
        entry.address6 = t.address6;
        entry.scope = t.scope;
    }
    return entry;
}

// A monitor run as named steps: open, then rounds of wait and take, then close.
class Monitor
{
public:
    Monitor(const MonitorOptions &options, TextOut &out, int interruptFd)
        : options_(options), out_(out), interruptFd_(interruptFd), printer_(options.show)
    { }

    MonitorCounts run()
    {
        open();
        try {
            while (!done_) {
                const std::optional<int> wait = waitBeforeNext();
                if (!wait)
                    break;
                const Ready ready = await(*wait);
                if (ready == Ready::Interrupted)
                    break;
                if (ready == Ready::Nothing)
                    continue;
                if (!takeBatch())
                    break; // at once: nobody reads what follows
            }
        } catch (...) {
            // A failed capture or poll still owes the BBMD its delete.
            unregister();
            throw;
        }
        close();
        return counts_;
    }

private:
    enum class Ready { Datagrams, Nothing, Interrupted };

    // Bound first: a port that is taken leaves no capture behind.
    void open()
    {
        if (options_.bbmd && options_.bbmd->ipv6 != options_.local.ipv6)
            throw UsageError("monitor --register: the BBMD " + options_.bbmd->text()
                             + " and --bind " + options_.local.addressText()
                             + " are of different address families");
        socket_ = listen(options_);
        local_ = options_.local.ipv6 ? boundTo(socket_.get(), options_.local) : options_.local;
        if (!options_.local.ipv6)
            if (const auto bound = net::localAddress(socket_.get()))
                local_ = {bound->address, bound->port};
        if (!options_.pcap.empty())
            capture_ = std::make_unique<CaptureWriter>(options_.pcap,
                                                       local_.ipv6 ? CaptureWriter::Family::Ipv6
                                                                   : CaptureWriter::Family::Ipv4);
        batch_ = std::make_unique<Batch>(std::max<std::size_t>(options_.datagramRoom, 1));
        if (options_.bbmd) {
            registration_.emplace(socket_.get(), options_, entryFor(local_, *options_.bbmd));
            registration_->start(Clock::now());
        }
        if (options_.duration.count() > 0)
            end_ = Clock::now() + options_.duration;
    }

    // The poll's wait in ms (-1: none), renewing first when due; nothing once the
    // duration is over.
    std::optional<int> waitBeforeNext()
    {
        int wait = -1;
        const auto now = Clock::now();
        if (end_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - now);
            if (left.count() <= 0)
                return std::nullopt;
            wait = static_cast<int>(left.count());
        }
        if (registration_) {
            registration_->tick(now);
            const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(registration_->due() - now);
            const int due = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            wait = wait < 0 ? due : std::min(wait, due);
        }
        return wait;
    }

    Ready await(int wait)
    {
        std::array<pollfd, 2> fds = {pollfd {socket_.get(), POLLIN, 0},
                                     pollfd {interruptFd_, POLLIN, 0}};
        const int ready = ::poll(fds.data(), interruptFd_ >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR)
            throw NetworkError(std::string("poll: ") + std::strerror(errno));
        if (interruptFd_ >= 0 && (fds[1].revents & POLLIN))
            return Ready::Interrupted;
        return (fds[0].revents & POLLIN) ? Ready::Datagrams : Ready::Nothing;
    }

    // The datagrams waiting, each shown and captured; false once the text cannot
    // be written.
    bool takeBatch()
    {
        const int n = batch_->receive(socket_.get());
        if (n <= 0)
            return true;
        const auto arrived = std::chrono::system_clock::now();
        const auto steady = Clock::now();
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !done_; ++i)
            takeOne(i, arrived, steady);
        if (capture_)
            capture_->flush();
        return out_.drain(printer_.buffer());
    }

    void takeOne(std::size_t i, std::chrono::system_clock::time_point arrived,
                 Clock::time_point steady)
    {
        ++counts_.received;
        mmsghdr &m = batch_->message(i);
        const Peer from = batch_->sender(i);
        const Peer to = readControl(m);
        const auto octets = batch_->octets(i);
        if (registration_ && registration_->take(steady, from, octets)) {
            counts_.refusal = registration_->refusal();
            done_ = true;
        }
        if (capture_)
            capture_->write(arrived, from, to, octets, m.msg_len);
        if (printer_.show(arrived, from, octets, m.msg_len) && options_.count != 0
            && printer_.shown() >= options_.count)
            done_ = true;
    }

    // The system's drop count, and the address the datagram was sent to.
    Peer readControl(mmsghdr &m)
    {
        Peer to = local_;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t dropped = 0;
                std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
                counts_.dropped = dropped;
            } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info {};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                std::memcpy(to.address.data(), &info.ipi_addr, 4);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info {};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                std::memcpy(to.address6.data(), &info.ipi6_addr, to.address6.size());
            }
        }
        return to;
    }

    // What is owed at the end however the run ended: the text, the delete, the
    // drop count, the capture put in place.
    void close()
    {
        out_.drain(printer_.buffer());
        unregister();
        if (const auto drops = net::receiveDrops(socket_.get()))
            counts_.dropped = *drops;
        if (capture_)
            capture_->finish();
        counts_.shown = printer_.shown();
        counts_.failure = out_.failure();
    }

    void unregister()
    {
        if (!registration_)
            return;
        registration_->end(interruptFd_, options_.deleteWait);
        counts_.seenAs = registration_->seenAs();
        registration_.reset();
    }

    const MonitorOptions &options_;
    TextOut &out_;
    int interruptFd_;
    net::UniqueFd socket_;
    Peer local_;
    std::unique_ptr<CaptureWriter> capture_;
    Printer printer_;
    MonitorCounts counts_;
    std::unique_ptr<Batch> batch_;
    std::optional<Registration> registration_;
    std::optional<Clock::time_point> end_;
    bool done_ = false;
};

} // namespace

MonitorCounts runMonitor(const MonitorOptions &options, TextOut &out, int interruptFd)
{
    return Monitor(options, out, interruptFd).run();
}

} // namespace ctl
