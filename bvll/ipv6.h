#pragma once

// BVLL of BACnet/IPv6 (ASHRAE 135 Annex U) as this tool builds and reads it.
// Every multi-octet field is big-endian. Unlike Annex J there are no table
// messages: an IPv6 BBMD's BDT and FDT are properties of its Network Port.

#include "bvll/bvll.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bvll::ipv6 {

inline constexpr std::uint8_t kBvlcType = 0x82;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kVmacSize = 3;
inline constexpr std::size_t kAddressSize = 18; // 16 octets of IPv6 address, 2 of port
inline constexpr std::uint16_t kDefaultPort = 0xBAC0;
// The group of every scope is FF0X::BAC0.
inline constexpr std::uint16_t kMulticastGroupId = 0xBAC0;

enum class Function : std::uint8_t {
    Result = 0x00,
    OriginalUnicastNpdu = 0x01,
    OriginalBroadcastNpdu = 0x02,
    AddressResolution = 0x03,
    ForwardedAddressResolution = 0x04,
    AddressResolutionAck = 0x05,
    VirtualAddressResolution = 0x06,
    VirtualAddressResolutionAck = 0x07,
    ForwardedNpdu = 0x08,
    RegisterForeignDevice = 0x09,
    DeleteForeignDeviceTableEntry = 0x0A,
    SecureBvll = 0x0B,
    DistributeBroadcastToNetwork = 0x0C,
};

// "Original Unicast NPDU"; every code from 0x0D up is "Invalid BVLC Function".
std::string_view functionName(std::uint8_t code);

// BVLC-Result codes
inline constexpr std::uint16_t kResultSuccess = 0x0000;
inline constexpr std::uint16_t kAddressResolutionNak = 0x0030;
inline constexpr std::uint16_t kVirtualAddressResolutionNak = 0x0060;
inline constexpr std::uint16_t kRegisterForeignDeviceNak = 0x0090;
inline constexpr std::uint16_t kDeleteForeignDeviceTableEntryNak = 0x00A0;
inline constexpr std::uint16_t kDistributeBroadcastNak = 0x00C0;

// "Register Foreign Device Nak"; "Unknown" for unlisted codes.
std::string_view resultName(std::uint16_t code);
// The NAK a BBMD returns for a request of this function, if it has one.
std::optional<std::uint16_t> nakCodeFor(Function request);

// A virtual MAC address: 3 octets, 0xFFFFFF is no station's.
using Vmac = std::array<std::uint8_t, kVmacSize>;
using Ipv6 = std::array<std::uint8_t, 16>;

inline constexpr Vmac kBroadcastVmac = {0xFF, 0xFF, 0xFF};

constexpr std::uint32_t vmacValue(const Vmac &v)
{
    return (std::uint32_t {v[0]} << 16) | (std::uint32_t {v[1]} << 8) | v[2];
}
constexpr Vmac vmacOf(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

// B/IPv6 address, 18 octets:
//   0-15 IPv6 address | 16-17 UDP port, big-endian
struct Address
{
    Ipv6 address {};
    std::uint16_t port = kDefaultPort;
    friend constexpr bool operator==(const Address &, const Address &) = default;
};

// FF0X::BAC0 for scope X (2 link, 5 site, 8 organisation, E global).
constexpr Ipv6 multicastGroup(std::uint8_t scope)
{
    Ipv6 group {};
    group[0] = 0xFF;
    group[1] = static_cast<std::uint8_t>(scope & 0x0F);
    group[14] = kMulticastGroupId >> 8;
    group[15] = kMulticastGroupId & 0xFF;
    return group;
}

// Why address is no unicast host a request may go to, or nothing: "the unspecified
// address ::", "a multicast address" (ff00::/8), "an IPv4-mapped address" (::ffff:0:0/96,
// which is the IPv4 host's to be given as such).
std::optional<std::string_view> notUnicastHost(const Ipv6 &address);

// RFC 5952 text: "2001:db8::10"; "::ffff:192.0.2.1" for a mapped IPv4 address.
std::string ipv6Text(const Ipv6 &address);
// "[2001:db8::10]:47808"
std::string addressText(const Address &address);
// "0A1B2C", the form the lines and JSON show.
std::string vmacText(const Vmac &vmac);

// One datagram, decoded. Which fields are set depends on the function:
//   Result                          source, resultCode
//   Original-Unicast-NPDU           source, destination, npdu
//   Original-Broadcast-NPDU         source, npdu
//   Address-Resolution              source, destination (the VMAC looked for)
//   Forwarded-Address-Resolution    source (the original), destination (looked for), address
//   Address-Resolution-ACK          source, destination
//   Virtual-Address-Resolution      source
//   Virtual-Address-Resolution-ACK  source, destination
//   Forwarded-NPDU                  source (the original), address (the original's), npdu
//   Register-Foreign-Device         source, timeToLive
//   Delete-Foreign-Device-Table-Entry source, address (of the entry)
//   Secure-BVLL                     npdu (the security wrapper as it came)
//   Distribute-Broadcast-To-Network source, npdu
struct Message
{
    Function function = Function::Result;
    std::uint16_t length = 0;
    Vmac source {};
    std::optional<Vmac> destination;
    std::optional<Address> address;
    std::optional<std::uint16_t> resultCode;
    std::optional<std::uint16_t> timeToLive;
    std::span<const std::uint8_t> npdu;
};

struct Decoded
{
    std::optional<Message> message;
    // When message is empty: "BVLC length 12 in 10 octets", "a Result of 7 octets", ...
    std::string problem;
};

// Guards first: the header whole, type 0x82, a BVLC length equal to the octets
// given, a known function, and the fixed fields of its function whole (an exact
// length where the function has no payload). npdu points into message.
Decoded decode(std::span<const std::uint8_t> message);

// True for a datagram whose first octet says Annex U.
inline bool isIpv6Bvll(std::span<const std::uint8_t> message)
{
    return !message.empty() && message[0] == kBvlcType;
}

// Builders: each writes its message from octet 0 of out and returns its length,
// or 0 (nothing written) when out is too small or the message would pass 65535
// octets or a packet buffer for those with an NPDU.

// 82 00 00 09 | source VMAC (3) | result code (2)
std::size_t buildResult(std::span<std::uint8_t> out, const Vmac &source, std::uint16_t code);
// 82 01 | length (2) | source VMAC (3) | destination VMAC (3) | NPDU
std::size_t buildOriginalUnicastNpdu(std::span<std::uint8_t> out, const Vmac &source,
                                     const Vmac &destination, std::span<const std::uint8_t> npdu);
// 82 02 | length (2) | source VMAC (3) | NPDU
std::size_t buildOriginalBroadcastNpdu(std::span<std::uint8_t> out, const Vmac &source,
                                       std::span<const std::uint8_t> npdu);
// 82 03 00 0A | source VMAC (3) | target VMAC (3)
std::size_t buildAddressResolution(std::span<std::uint8_t> out, const Vmac &source,
                                   const Vmac &target);
// 82 04 00 1C | original source VMAC (3) | target VMAC (3) | original source B/IPv6 (18)
std::size_t buildForwardedAddressResolution(std::span<std::uint8_t> out, const Vmac &source,
                                            const Vmac &target, const Address &originator);
// 82 05 00 0A | source VMAC (3) | destination VMAC (3)
std::size_t buildAddressResolutionAck(std::span<std::uint8_t> out, const Vmac &source,
                                      const Vmac &destination);
// 82 06 00 07 | source VMAC (3)
std::size_t buildVirtualAddressResolution(std::span<std::uint8_t> out, const Vmac &source);
// 82 07 00 0A | source VMAC (3) | destination VMAC (3)
std::size_t buildVirtualAddressResolutionAck(std::span<std::uint8_t> out, const Vmac &source,
                                             const Vmac &destination);
// 82 08 | length (2) | original source VMAC (3) | original source B/IPv6 (18) | NPDU
std::size_t buildForwardedNpdu(std::span<std::uint8_t> out, const Vmac &source,
                               const Address &originator, std::span<const std::uint8_t> npdu);
// 82 09 00 09 | source VMAC (3) | time-to-live (2)
std::size_t buildRegisterForeignDevice(std::span<std::uint8_t> out, const Vmac &source,
                                       std::uint16_t timeToLive = kRegisterTimeToLive);
// 82 0A 00 19 | source VMAC (3) | B/IPv6 address of the entry (18)
std::size_t buildDeleteForeignDeviceTableEntry(std::span<std::uint8_t> out, const Vmac &source,
                                               const Address &entry);
// 82 0B | length (2) | security wrapper
std::size_t buildSecureBvll(std::span<std::uint8_t> out, std::span<const std::uint8_t> wrapper);
// 82 0C | length (2) | original source VMAC (3) | NPDU
std::size_t buildDistributeBroadcastToNetwork(std::span<std::uint8_t> out, const Vmac &source,
                                              std::span<const std::uint8_t> npdu);

void encodeAddress(const Address &a, std::span<std::uint8_t, kAddressSize> out);
Address decodeAddress(std::span<const std::uint8_t, kAddressSize> in);

// The decoded message as text lines: the function's name, then one line per field
// ("source VMAC 0A1B2C", "from [2001:db8::10]:47808", "code 0x0090 Register
// Foreign Device Nak", "NPDU 12 octets"). Every line is plain printable ASCII.
std::vector<std::string> describe(const Message &message);
// The same lines, each handed to line as it is made, without allocating them.
void describe(const Message &message, const std::function<void(std::string_view)> &line);
// describe of a datagram, or its name (when known) and "Malformed: <problem>".
std::vector<std::string> describe(std::span<const std::uint8_t> datagram);

} // namespace bvll::ipv6
