/*
 * Converts between the BACnet/IP address types and the sockets API's structures: ports are swapped
 * between host and network order, while address octets are copied as they are. SocketAddress keeps
 * either family in one storage together with its length, for calls that take a generic address.
 */
#include "net/socket_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace net {

sockaddr_in socketAddress(const bvll::Ipv4 &address, std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The octets are already in network order.
    std::memcpy(&a.sin_addr.s_addr, address.data(), address.size());
    return a;
}

bvll::BipAddress fromSocketAddress(const sockaddr_in &a)
{
    bvll::BipAddress b;
    std::memcpy(b.address.data(), &a.sin_addr.s_addr, b.address.size());
    b.port = ntohs(a.sin_port);
    return b;
}

sockaddr_in6 socketAddress6(const bvll::ipv6::Ipv6 &address, std::uint16_t port,
                            std::uint32_t scope)
{
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.data(), address.size());
    a.sin6_scope_id = scope;
    return a;
}

SocketAddress SocketAddress::of(const sockaddr_in &a)
{
    SocketAddress s;
    std::memcpy(&s.storage, &a, sizeof a);
    s.length = sizeof a;
    return s;
}

SocketAddress SocketAddress::of(const sockaddr_in6 &a)
{
    SocketAddress s;
    std::memcpy(&s.storage, &a, sizeof a);
    s.length = sizeof a;
    return s;
}

// The full storage length, for a call that writes an address of either family and shrinks length
// to what it wrote.
SocketAddress SocketAddress::room()
{
    SocketAddress s;
    s.length = sizeof s.storage;
    return s;
}

std::optional<bvll::BipAddress> localAddress(int fd)
{
    sockaddr_in a {};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return std::nullopt;
    // errno is set here, so that a caller reading it after an empty result from a non-IPv4 socket
    // sees why, not a stale value.
    if (a.sin_family != AF_INET || length != sizeof a) {
        errno = EAFNOSUPPORT;
        return std::nullopt;
    }
    return fromSocketAddress(a);
}

} // namespace net
