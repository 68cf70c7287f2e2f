#include "ctl/monitor.h"

#include "ctl/capture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
constexpr std::size_t kReceiveSize = 2048; // the window's receive buffer

class Socket
{
public:
    explicit Socket(const Peer &local, bool wantDestination)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw NetworkError(std::string("socket: ") + std::strerror(errno));
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        if (wantDestination)
            ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        const int buffer = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        const sockaddr_in a = local.sockaddr();
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
            const std::string error =
                    "cannot listen on " + local.text() + ": " + std::strerror(errno);
            ::close(fd_);
            throw NetworkError(error);
        }
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }
    Peer local() const
    {
        sockaddr_in a {};
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        return Peer::from(a);
    }

private:
    int fd_ = -1;
};

void flushTo(std::ostream &out, std::string &buffer)
{
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.flush();
    buffer.clear();
}

} // namespace

MonitorCounts runMonitor(const MonitorOptions &options, std::ostream &out, int interruptFd)
{
    std::unique_ptr<CaptureWriter> capture;
    if (!options.pcap.empty())
        capture = std::make_unique<CaptureWriter>(options.pcap);
    const Socket socket(options.local, capture != nullptr);
    const Peer local = socket.local();
    Printer printer(options.show);
    MonitorCounts counts;

    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> end = options.duration.count() > 0
            ? std::optional(Clock::now() + options.duration)
            : std::nullopt;

    std::vector<std::array<std::uint8_t, kReceiveSize>> buffers(kBatch);
    std::array<sockaddr_in, kBatch> senders {};
    std::array<iovec, kBatch> iov {};
    std::array<mmsghdr, kBatch> messages {};
    constexpr std::size_t kControlSize =
            CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(in_pktinfo));
    std::vector<std::array<char, kControlSize>> control(kBatch);

    bool done = false;
    while (!done) {
        int wait = -1;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now());
            if (left.count() <= 0)
                break;
            wait = static_cast<int>(left.count());
        }
        std::array<pollfd, 2> fds = {pollfd {socket.fd(), POLLIN, 0},
                                     pollfd {interruptFd, POLLIN, 0}};
        const int ready = ::poll(fds.data(), interruptFd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR)
            throw NetworkError(std::string("poll: ") + std::strerror(errno));
        if (interruptFd >= 0 && (fds[1].revents & POLLIN))
            break;
        if (!(fds[0].revents & POLLIN))
            continue;

        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i].data();
            messages[i].msg_hdr.msg_controllen = control[i].size();
        }
        const int n = ::recvmmsg(socket.fd(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            continue;
        const auto now = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !done; ++i) {
            ++counts.received;
            const Peer from = Peer::from(senders[i]);
            Peer to = local;
            for (cmsghdr *c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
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
            const std::span<const std::uint8_t> octets(buffers[i].data(), messages[i].msg_len);
            if (capture)
                capture->write(now, from, to, octets);
            if (printer.show(now, from, octets) && options.count != 0
                && printer.shown() >= options.count)
                done = true;
        }
        if (capture)
            capture->flush();
        flushTo(out, printer.buffer());
    }
    flushTo(out, printer.buffer());
    counts.shown = printer.shown();
    return counts;
}

} // namespace ctl
