#pragma once

// The 10-octet entries of BDT and FDT lists, and the 6-octet B/IP address, in one
// place for the builders, the BDT reader and writer and the display.

#include "bvll/bvll.h"

#include <array>
#include <cstdint>
#include <span>

namespace bvll {

using Ipv4 = std::array<std::uint8_t, 4>; // in the order of its dotted form

inline constexpr Ipv4 kAllOnesMask = {0xFF, 0xFF, 0xFF, 0xFF};

// An address or mask as one number, its first octet highest: for masks, subnets and order.
constexpr std::uint32_t toU32(const Ipv4 &a)
{
    return (std::uint32_t {a[0]} << 24) | (std::uint32_t {a[1]} << 16) | (std::uint32_t {a[2]} << 8)
            | a[3];
}

constexpr Ipv4 fromU32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// B/IP address, 6 octets:
//   0-3 IPv4 address | 4-5 UDP port, big-endian
struct BipAddress
{
    Ipv4 address {};
    std::uint16_t port = kDefaultPort;
    friend constexpr bool operator==(const BipAddress &, const BipAddress &) = default;
};

inline constexpr std::size_t kBipAddressSize = 6;

// BDT entry, 10 octets:
//   0-3 IPv4 address of the BBMD | 4-5 UDP port, big-endian | 6-9 broadcast distribution mask
struct BdtEntry
{
    BipAddress bbmd;
    Ipv4 mask = kAllOnesMask;
    friend constexpr bool operator==(const BdtEntry &, const BdtEntry &) = default;
};

// FDT entry, 10 octets:
//   0-3 IPv4 address of the foreign device | 4-5 UDP port | 6-7 time-to-live as registered, s
//   | 8-9 time remaining, s                  (every number big-endian)
struct FdtEntry
{
    BipAddress device;
    std::uint16_t timeToLive = 0;
    std::uint16_t remaining = 0;
    friend constexpr bool operator==(const FdtEntry &, const FdtEntry &) = default;
};

using EntryOctets = std::span<std::uint8_t, kEntrySize>;
using ConstEntryOctets = std::span<const std::uint8_t, kEntrySize>;

constexpr void encodeBipAddress(const BipAddress &a, std::span<std::uint8_t, kBipAddressSize> out)
{
    for (std::size_t i = 0; i < a.address.size(); ++i)
        out[i] = a.address[i];
    writeU16(&out[4], a.port);
}

constexpr BipAddress decodeBipAddress(std::span<const std::uint8_t, kBipAddressSize> in)
{
    return {{in[0], in[1], in[2], in[3]}, readU16(&in[4])};
}

constexpr void encodeBdtEntry(const BdtEntry &entry, EntryOctets out)
{
    encodeBipAddress(entry.bbmd, out.first<kBipAddressSize>());
    for (std::size_t i = 0; i < entry.mask.size(); ++i)
        out[kBipAddressSize + i] = entry.mask[i];
}

constexpr BdtEntry decodeBdtEntry(ConstEntryOctets in)
{
    return {decodeBipAddress(in.first<kBipAddressSize>()), {in[6], in[7], in[8], in[9]}};
}

constexpr void encodeFdtEntry(const FdtEntry &entry, EntryOctets out)
{
    encodeBipAddress(entry.device, out.first<kBipAddressSize>());
    writeU16(&out[6], entry.timeToLive);
    writeU16(&out[8], entry.remaining);
}

constexpr FdtEntry decodeFdtEntry(ConstEntryOctets in)
{
    return {decodeBipAddress(in.first<kBipAddressSize>()), readU16(&in[6]), readU16(&in[8])};
}

// Entry k of a list that starts behind the header of message; the caller checks
// that it lies wholly within the message.
constexpr ConstEntryOctets entryAt(std::span<const std::uint8_t> message, std::size_t k)
{
    return message.subspan(kHeaderSize + k * kEntrySize).first<kEntrySize>();
}

} // namespace bvll
