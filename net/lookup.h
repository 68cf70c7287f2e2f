#pragma once

// IPv4 addresses from text: dotted quads at once, names through the system's resolver.

#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct LookupResult
{
    std::optional<bvll::Ipv4> address;
    int error = 0; // getaddrinfo's code when address is empty
    std::string errorText; // gai_strerror of error
};

// A dotted IPv4 text without any lookup; otherwise getaddrinfo(AF_INET), the first
// address. Blocking: callers that must not block run it on a thread.
LookupResult lookupIpv4(const std::string &name);

// inet_pton: a dotted quad only ("127.1" and hex forms are refused).
bool parseIpv4(std::string_view text, bvll::Ipv4 &out);

// An IPv6 literal: "2001:db8::10", "fe80::1%eth0" (the zone an interface's name or
// index, giving scope its index). Without "%" scope is 0. False with why set when
// text is no IPv6 literal or names no interface of this machine.
struct Ipv6Literal
{
    bvll::ipv6::Ipv6 address {};
    std::uint32_t scope = 0;
};
bool parseIpv6(std::string_view text, Ipv6Literal &out, std::string *why = nullptr);

// The name of interface index, or its number when it has none.
std::string interfaceName(std::uint32_t index);

} // namespace net
