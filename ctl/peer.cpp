#include "ctl/peer.h"

#include "bvll/port_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace ctl {

sockaddr_in Peer::sockaddr() const
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.data(), 4);
    a.sin_port = htons(port);
    return a;
}

Peer Peer::from(const sockaddr_in &a)
{
    Peer p;
    std::memcpy(p.address.data(), &a.sin_addr, 4);
    p.port = ntohs(a.sin_port);
    return p;
}

std::uint64_t Peer::key() const
{
    std::uint32_t ip = 0;
    std::memcpy(&ip, address.data(), 4);
    return (std::uint64_t {ip} << 16) | port;
}

std::string Peer::addressText() const
{
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.'
            + std::to_string(address[2]) + '.' + std::to_string(address[3]);
}

std::string Peer::text() const
{
    return addressText() + ':' + std::to_string(port);
}

HostPort parseHostPort(std::string_view text)
{
    HostPort target;
    const std::size_t colon = text.rfind(':');
    target.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
        const auto port = bvll::parsePortText(text.substr(colon + 1));
        if (!port)
            throw UsageError("bad port \"" + std::string(text.substr(colon + 1)) + "\" in \""
                             + std::string(text) + "\"");
        target.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*port) & 0xFFFFu);
    }
    if (target.host.empty())
        throw UsageError("no host in \"" + std::string(text) + "\"");
    return target;
}

bool parseIpv4(std::string_view text, bvll::Ipv4 &out)
{
    in_addr a {};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1)
        return false;
    std::memcpy(out.data(), &a, 4);
    return true;
}

Peer resolve(const HostPort &target)
{
    Peer peer;
    peer.port = target.port;
    if (parseIpv4(target.host, peer.address))
        return peer;

    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int error = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr)
        throw NetworkError("cannot resolve \"" + target.host + "\": " + ::gai_strerror(error));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    sockaddr_in a {};
    std::memcpy(&a, found->ai_addr, sizeof a);
    std::memcpy(peer.address.data(), &a.sin_addr, 4);
    return peer;
}

} // namespace ctl
