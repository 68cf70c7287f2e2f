#pragma once

// An IPv4 or IPv6 address and UDP port, and the HOST[:PORT] text of the command line.

#include "bvll/entry.h"
#include "bvll/ipv6.h"
#include "ctl/errors.h"
#include "net/socket_address.h"

#include <netinet/in.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ctl {

// A peer as a key of sets and maps: exact, every address, scope and port of either
// family its own (a hash of them would let a sender pass for another peer).
struct PeerKey
{
    bool ipv6 = false;
    std::uint64_t high = 0; // IPv6: its first eight octets
    std::uint64_t low = 0; // IPv4: address << 16 | port; IPv6: its last eight octets
    std::uint64_t rest = 0; // IPv6: scope << 16 | port
    friend auto operator<=>(const PeerKey &, const PeerKey &) = default;
};

struct Peer
{
    bvll::Ipv4 address {};
    std::uint16_t port = bvll::kDefaultPort;
    // BACnet/IPv6 (Annex U) when set: address6 and scope hold it, address stays zero.
    bool ipv6 = false;
    bvll::ipv6::Ipv6 address6 {};
    std::uint32_t scope = 0; // the interface of a link-local address, 0 for none

    static Peer v6(const bvll::ipv6::Ipv6 &address, std::uint16_t port, std::uint32_t scope = 0);
    sockaddr_in sockaddr() const; // IPv4 only
    net::SocketAddress socketAddress() const; // either family
    static Peer from(const sockaddr_in &a);
    static Peer from(const sockaddr_in6 &a);
    // A socket address of either family; an IPv4-mapped IPv6 one gives the IPv4 peer.
    static Peer from(const net::SocketAddress &a);
    // IPv4 ones in address and port order, before every IPv6 one.
    PeerKey key() const;
    std::string addressText() const; // "127.0.0.1", "2001:db8::10", "fe80::1%eth0"
    std::string text() const; // "127.0.0.1:47808", "[2001:db8::10]:47808"
    const char *family() const { return ipv6 ? "ipv6" : "ipv4"; }
    bvll::ipv6::Address b6() const { return {address6, port}; }
    friend bool operator==(const Peer &, const Peer &) = default;
};

struct HostPort
{
    std::string host;
    std::uint16_t port = bvll::kDefaultPort;
};

// A port option's text in the window's port forms (47808, 0xBAC0, $BAC0, xBAC0),
// from 1 to 65535: nothing wraps into range. what names it in the message.
// Throws UsageError.
std::uint16_t parsePort(std::string_view text, std::string_view what);
std::optional<std::uint16_t> portOf(std::string_view text);
// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal ("::1",
// "fe80::1%eth0"); the port as parsePort. Throws UsageError.
HostPort parseHostPort(std::string_view text);
// A dotted IPv4 address, or nothing.
bool parseIpv4(std::string_view text, bvll::Ipv4 &out);
// Dotted and IPv6 literals need no lookup; names go through getaddrinfo (IPv4), a
// wait that Ctrl+C ends. Throws UsageError (an IPv6 literal that is none, or names no
// interface here), NetworkError, or Interrupted.
Peer resolve(const HostPort &target);

} // namespace ctl

template<> struct std::hash<ctl::PeerKey>
{
    std::size_t operator()(const ctl::PeerKey &k) const noexcept
    {
        std::uint64_t h = k.ipv6 ? 0x9E3779B97F4A7C15ULL : 0;
        for (const std::uint64_t part : {k.high, k.low, k.rest})
            h = (h ^ part) * 0x100000001B3ULL + (h >> 29);
        return static_cast<std::size_t>(h);
    }
};
