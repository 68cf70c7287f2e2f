/*
 * Turns text into addresses: IPv4 dotted quads through inet_pton, IPv6 literals whose optional
 * zone must name an interface of this machine, interface indexes back into names, and IPv4 host
 * names through getaddrinfo. lookupIpv4 tries parseIpv4 first, so a literal address never reaches
 * the resolver.
 */
#include "net/lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace net {

bool parseIpv4(std::string_view text, bvll::Ipv4 &out)
{
    // inet_pton needs a terminated string; a longer text is no address anyway.
    char terminated[INET_ADDRSTRLEN] {};
    if (text.size() >= sizeof terminated)
        return false;
    std::memcpy(terminated, text.data(), text.size());
    in_addr a {};
    if (::inet_pton(AF_INET, terminated, &a) != 1)
        return false;
    std::memcpy(out.data(), &a.s_addr, out.size());
    return true;
}

bool parseIpv6(std::string_view text, Ipv6Literal &out, std::string *why)
{
    const auto fail = [&](std::string reason) {
        if (why != nullptr)
            *why = std::move(reason);
        return false;
    };
    // Everything after the first % is the zone; with no % the substr keeps the whole text.
    const std::size_t percent = text.find('%');
    const std::string_view address = text.substr(0, percent);
    char terminated[INET6_ADDRSTRLEN] {};
    if (address.size() >= sizeof terminated)
        return fail("\"" + std::string(address) + "\" is not an IPv6 address");
    std::memcpy(terminated, address.data(), address.size());
    in6_addr a {};
    if (::inet_pton(AF_INET6, terminated, &a) != 1)
        return fail("\"" + std::string(address) + "\" is not an IPv6 address");
    // The address is written before the zone is checked, so a zone that fails leaves out.address
    // filled and scope 0.
    std::memcpy(out.address.data(), &a, out.address.size());
    out.scope = 0;
    if (percent == std::string_view::npos)
        return true;
    const std::string zone(text.substr(percent + 1));
    if (zone.empty())
        return fail("no interface after \"%\" in \"" + std::string(text) + "\"");
    std::uint32_t index = 0;
    // A zone that parses wholly as a number is an index ("%2"); anything else, "2x" included, is
    // looked up as a name, which gives 0 when no interface has it.
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
    if (ec != std::errc() || end != zone.data() + zone.size())
        index = ::if_nametoindex(zone.c_str());
    char name[IF_NAMESIZE] {};
    // An index counts only if an interface has it, and index 0 never names one.
    if (index == 0 || ::if_indextoname(index, name) == nullptr)
        return fail("no interface \"" + zone + "\" on this machine");
    out.scope = index;
    return true;
}

std::string interfaceName(std::uint32_t index)
{
    char name[IF_NAMESIZE] {};
    if (::if_indextoname(index, name) != nullptr)
        return name;
    return std::to_string(index);
}

LookupResult lookupIpv4(const std::string &name)
{
    LookupResult result;
    bvll::Ipv4 dotted {};
    if (parseIpv4(name, dotted)) {
        result.address = dotted;
        return result;
    }

    addrinfo hints {};
    hints.ai_family = AF_INET;
    // Asking for one socket type keeps getaddrinfo from listing each address once per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    result.error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // Frees the list on every return; unique_ptr does not call the deleter while found is null.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    if (result.error == 0) {
        // The first IPv4 entry wins; entries of another family or without an address are skipped.
        for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
                continue;
            sockaddr_in a {};
            std::memcpy(&a, entry->ai_addr, sizeof a);
            bvll::Ipv4 address {};
            std::memcpy(address.data(), &a.sin_addr.s_addr, address.size());
            result.address = address;
            return result;
        }
        // A lookup that succeeds but yields no usable entry is reported as a name not found, so
        // errorText is never that of code 0.
        result.error = EAI_NONAME;
    }
    result.errorText = ::gai_strerror(result.error);
    return result;
}

} // namespace net
