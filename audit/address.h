#pragma once

// A BBMD's address as the audit knows it: B/IP (Annex J, an IPv4 address and a
// port) or B/IPv6 (Annex U, an IPv6 address and a port). A site is read over one
// of them; the rules that need a mask or a subnet are IPv4's, and an IPv6 BDT
// entry, which has no mask, holds 255.255.255.255 so that they pass it by.

#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace audit {

struct BipAddress
{
    bvll::Ipv4 address {}; // zero for an IPv6 one
    std::uint16_t port = bvll::kDefaultPort;
    bool ipv6 = false;
    bvll::ipv6::Ipv6 address6 {};

    constexpr BipAddress() = default;
    constexpr BipAddress(const bvll::Ipv4 &a, std::uint16_t p) : address(a), port(p) { }
    // Implicit, as every IPv4 address is one of these; the way back is v4().
    constexpr BipAddress(const bvll::BipAddress &a) : address(a.address), port(a.port) { }
    constexpr BipAddress(const bvll::ipv6::Address &a)
        : port(a.port), ipv6(true), address6(a.address)
    { }

    constexpr bvll::BipAddress v4() const { return {address, port}; }
    constexpr bvll::ipv6::Address v6() const { return {address6, port}; }
    friend constexpr bool operator==(const BipAddress &, const BipAddress &) = default;
};

struct BdtEntry
{
    BipAddress bbmd;
    bvll::Ipv4 mask = bvll::kAllOnesMask; // always this for an IPv6 entry

    constexpr BdtEntry() = default;
    constexpr BdtEntry(const BipAddress &b, const bvll::Ipv4 &m = bvll::kAllOnesMask)
        : bbmd(b), mask(b.ipv6 ? bvll::kAllOnesMask : m)
    { }
    constexpr BdtEntry(const bvll::BdtEntry &e) : bbmd(e.bbmd), mask(e.mask) { }
    constexpr BdtEntry(const bvll::ipv6::Address &a) : bbmd(a) { }

    constexpr bvll::BdtEntry v4() const { return {bbmd.v4(), mask}; }
    friend constexpr bool operator==(const BdtEntry &, const BdtEntry &) = default;
};

using Table = std::vector<BdtEntry>;

Table tableOf(std::span<const bvll::BdtEntry> entries);
Table tableOf(std::span<const bvll::ipv6::Address> entries);
// The IPv4 entries as B/IP ones, for those who know no other (an IPv6 one is left out).
std::vector<bvll::BdtEntry> v4Entries(std::span<const BdtEntry> entries);

// "192.0.2.1:47808", "[2001:db8::1]:47808".
std::string bipText(const BipAddress &a);
// "192.0.2.1:47808/255.255.255.0" as a BDT file writes it; an IPv6 entry as its address.
std::string entryText(const BdtEntry &e);
// "192.0.2.1", "2001:db8::1".
std::string hostText(const BipAddress &a);

// Why a is no host a BBMD can have ("a multicast address", ...), or nothing; an
// IPv4 one under mask also when it is that subnet's network or broadcast address.
std::optional<std::string_view> notUnicastHost(const BipAddress &a,
                                               std::optional<bvll::Ipv4> mask = {});

// An address:port exactly, for sets and maps: two BBMDs never share a key, however
// alike their addresses are made. IPv4 keys sort by address then port, and before
// every IPv6 one.
struct AddressKey
{
    bool ipv6 = false;
    std::uint64_t high = 0; // an IPv4 address; an IPv6 one's first 8 octets
    std::uint64_t low = 0; // an IPv6 address's last 8 octets
    std::uint16_t port = 0;

    constexpr BipAddress address() const
    {
        if (!ipv6)
            return {{static_cast<std::uint8_t>(high >> 24), static_cast<std::uint8_t>(high >> 16),
                     static_cast<std::uint8_t>(high >> 8), static_cast<std::uint8_t>(high)},
                    port};
        bvll::ipv6::Address a;
        a.port = port;
        for (std::size_t i = 0; i < 8; ++i) {
            a.address[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
            a.address[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
        }
        return a;
    }
    friend constexpr auto operator<=>(const AddressKey &, const AddressKey &) = default;
    friend constexpr bool operator==(const AddressKey &, const AddressKey &) = default;
};

constexpr AddressKey addressKey(const BipAddress &a)
{
    AddressKey k;
    k.ipv6 = a.ipv6;
    k.port = a.port;
    if (!a.ipv6) {
        k.high = (std::uint64_t {a.address[0]} << 24) | (std::uint64_t {a.address[1]} << 16)
                | (std::uint64_t {a.address[2]} << 8) | a.address[3];
        return k;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        k.high = (k.high << 8) | a.address6[i];
        k.low = (k.low << 8) | a.address6[8 + i];
    }
    return k;
}

} // namespace audit

template<> struct std::hash<audit::AddressKey>
{
    constexpr std::size_t operator()(const audit::AddressKey &k) const noexcept
    {
        const auto mix = [](std::uint64_t z) {
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        };
        std::uint64_t h = mix((std::uint64_t {k.ipv6} << 16 | k.port) + 0x9E3779B97F4A7C15ULL);
        h = mix(h ^ k.high);
        return static_cast<std::size_t>(mix(h ^ k.low));
    }
};
