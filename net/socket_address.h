#pragma once

// Socket addresses from and to the B/IP and B/IPv6 addresses of the core.

#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace net {

sockaddr_in socketAddress(const bvll::Ipv4 &address, std::uint16_t port);
bvll::BipAddress fromSocketAddress(const sockaddr_in &a);
// getsockname of a bound IPv4 socket; std::nullopt (errno kept) when it fails.
std::optional<bvll::BipAddress> localAddress(int fd);

sockaddr_in6 socketAddress6(const bvll::ipv6::Ipv6 &address, std::uint16_t port,
                            std::uint32_t scope = 0);

// Either family, as the system's calls take it.
struct SocketAddress
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
    int family() const { return storage.ss_family; }
    static SocketAddress of(const sockaddr_in &a);
    static SocketAddress of(const sockaddr_in6 &a);
    // Room for either, for recvfrom.
    static SocketAddress room();
};

} // namespace net
