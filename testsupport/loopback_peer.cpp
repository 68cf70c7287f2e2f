#include "testsupport/loopback_peer.h"

#include "net/socket_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {
namespace {

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port)
{
    return net::socketAddress(bvll::fromU32(address), port);
}

} // namespace

LoopbackPeer::LoopbackPeer(std::uint32_t address, std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), address_(address)
{
    if (!fd_.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const sockaddr_in local = ipv4(address, port);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    port_ = net::localAddress(fd_.get()).value_or(bvll::BipAddress {}).port;
}

bool LoopbackPeer::sendTo(std::uint16_t toPort, const Octets &octets, std::uint32_t toAddress) const
{
    const sockaddr_in to = ipv4(toAddress, toPort);
    const ssize_t sent = ::sendto(fd_.get(), octets.data(), octets.size(), 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent == static_cast<ssize_t>(octets.size());
}

std::optional<Datagram> LoopbackPeer::receive(std::chrono::milliseconds timeout) const
{
    pollfd ready {fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
        return std::nullopt;
    Datagram datagram;
    datagram.octets.resize(65536);
    sockaddr_in from {};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd_.get(), datagram.octets.data(), datagram.octets.size(),
                                   MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
    if (got < 0)
        return std::nullopt;
    datagram.octets.resize(static_cast<std::size_t>(got));
    datagram.fromAddress = ntohl(from.sin_addr.s_addr);
    datagram.fromPort = ntohs(from.sin_port);
    return datagram;
}

namespace {

// A port is this process's once it holds the port's lock file: test processes
// running side by side then never pick the same port between the check and the
// bind. The locks go with the process.
bool reserve(std::uint16_t port)
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bbmd-test-ports";
    ::mkdir(folder.c_str(), 01777);
    const std::string path = folder + '/' + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return true; // no room for locks: the bind check alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // fd kept open: the lock lasts as long as the process
}

} // namespace

std::uint16_t freePort()
{
    // 20000-31999: under the ephemeral range's usual start (32768) and above the
    // ports services take; each process starts at its own random place.
    constexpr std::uint16_t kFirst = 20000;
    constexpr std::uint16_t kCount = 12000;
    static std::mt19937 pick {std::random_device {}()};
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Ports held so far are taken again once there are enough: a lock costs a file
    // descriptor for the rest of the process.
    constexpr std::size_t kHeld = 64;
    static std::vector<std::uint16_t> held;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t port = 0;
        if (held.size() >= kHeld) {
            port = held[pick() % held.size()];
        } else {
            port = static_cast<std::uint16_t>(kFirst + pick() % kCount);
            if (std::find(held.begin(), held.end(), port) == held.end()) {
                if (!reserve(port))
                    continue;
                held.push_back(port);
            }
        }
        try {
            LoopbackPeer probe(0, port); // INADDR_ANY: nobody holds it on any address
            return port;
        } catch (const std::runtime_error &) { }
    }
    return LoopbackPeer().port();
}

} // namespace testsupport
