#pragma once

// A UDP socket on a loopback address for tests: the far end of whatever the
// code under test sends, or the sender of what it receives.

#include "net/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

using Octets = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kLoopback = 0x7F000001; // 127.0.0.1, host order
inline constexpr std::uint32_t kLoopback2 = 0x7F000002; // 127.0.0.2

struct Datagram
{
    Octets octets;
    std::uint32_t fromAddress = 0; // host order
    std::uint16_t fromPort = 0;
};

class LoopbackPeer
{
public:
    // Binds address (host order) and port; port 0 lets the system choose.
    explicit LoopbackPeer(std::uint32_t address = kLoopback, std::uint16_t port = 0);
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }
    std::uint32_t address() const { return address_; }

    // True when the whole datagram was handed to the system.
    bool sendTo(std::uint16_t toPort, const Octets &octets,
                std::uint32_t toAddress = kLoopback) const;
    // The next datagram, waiting at most timeout.
    std::optional<Datagram>
    receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The next datagram if one is waiting.
    std::optional<Datagram> tryReceive() const { return receive(std::chrono::milliseconds(0)); }

private:
    net::UniqueFd fd_;
    std::uint32_t address_;
    std::uint16_t port_ = 0;
};

// A UDP port that was free on every address a moment ago, for a program under test
// to bind. Taken below the system's ephemeral range, so that the sockets other tests
// running at the same time open on port 0 cannot take it before the program does.
std::uint16_t freePort();

} // namespace testsupport
