#pragma once

// BVLL of BACnet/IP (ASHRAE 135 Annex J) as this tool builds and reads it.
// Every multi-octet field is big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bvll {

// One message, from its octet 0; one buffer per command or arrival.
inline constexpr std::size_t kPacketBufferSize = 1520;
using PacketBuffer = std::array<std::uint8_t, kPacketBufferSize>;

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kEntrySize = 10; // BDT and FDT entries alike
// Room behind the header of a packet buffer, and the whole entries that fit in it.
inline constexpr std::size_t kEntryAreaSize = kPacketBufferSize - kHeaderSize; // 1516
inline constexpr std::size_t kMaxBdtEntries = kEntryAreaSize / kEntrySize; // 151: 4 + 1510 = 1514
static_assert(kMaxBdtEntries == 151);

inline constexpr std::uint8_t kBvlcType = 0x81;
// The BACnet/IP port, 47808: where BBMDs listen, and the default of every port field.
inline constexpr std::uint16_t kDefaultPort = 0xBAC0;
inline constexpr std::uint16_t kRegisterTimeToLive = 600;

enum class Function : std::uint8_t {
    Result = 0x00,
    WriteBroadcastDistributionTable = 0x01,
    ReadBroadcastDistributionTable = 0x02,
    ReadBroadcastDistributionTableAck = 0x03,
    ForwardedNpdu = 0x04,
    RegisterForeignDevice = 0x05,
    ReadForeignDeviceTable = 0x06,
    ReadForeignDeviceTableAck = 0x07,
    DeleteForeignDeviceTableEntry = 0x08,
    DistributeBroadcastToNetwork = 0x09,
    OriginalUnicastNpdu = 0x0A,
    OriginalBroadcastNpdu = 0x0B,
};

// Display name of a function code; every code from 0x0C up is "Invalid BVLC Function".
std::string_view functionName(std::uint8_t code);

// Text shown after a BVLC-Result code; each begins with a blank. " Unknown" for unlisted codes.
std::string_view resultText(std::uint16_t code);

// The four header octets of a message, when it holds them:
//   0 BVLC type 0x81 | 1 function | 2-3 BVLC length, big-endian (header included)
struct Header
{
    std::uint8_t type;
    std::uint8_t function;
    std::uint16_t length;
};
std::optional<Header> readHeader(std::span<const std::uint8_t> message);

// BVLC-Result codes
inline constexpr std::uint16_t kResultSuccess = 0x0000;
inline constexpr std::uint16_t kWriteBdtNak = 0x0010;
inline constexpr std::uint16_t kReadBdtNak = 0x0020;
inline constexpr std::uint16_t kRegisterForeignDeviceNak = 0x0030;
inline constexpr std::uint16_t kReadFdtNak = 0x0040;
inline constexpr std::uint16_t kDeleteFdtEntryNak = 0x0050;
inline constexpr std::uint16_t kDistributeBroadcastNak = 0x0060;

inline constexpr std::uint16_t readU16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline constexpr void writeU16(std::uint8_t *p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Request builders: each writes its message from octet 0 of out and returns its
// length, or 0 (nothing written) when out is too small.

// 81 02 00 04
std::size_t buildReadBroadcastDistributionTable(std::span<std::uint8_t> out);
// 81 06 00 04
std::size_t buildReadForeignDeviceTable(std::span<std::uint8_t> out);
// 81 05 00 06 | time-to-live (2)
std::size_t buildRegisterForeignDevice(std::span<std::uint8_t> out,
                                       std::uint16_t timeToLive = kRegisterTimeToLive);

// Write-Broadcast-Distribution-Table is built in two steps around the BDT reader:
//   81 01 | length (2) | N entries of 10 octets from octet 4
// beginWriteBroadcastDistributionTable writes octets 0-1 and returns false when out
// has no room for a header. The entries go into entryArea(out). Then
// completeWriteBroadcastDistributionTable writes 4 + entryOctets into octets 2-3 and
// returns that length, or 0 when entryOctets is not a whole number of entries, more
// than 151 entries, or more than out holds.
struct BipAddress;
struct BdtEntry;
// 81 08 00 0A | B/IP address of the entry (6)
std::size_t buildDeleteForeignDeviceTableEntry(std::span<std::uint8_t> out,
                                               const BipAddress &entry);
// 81 01 | length (2) | the entries, 10 octets each; 0 when they do not fit out or a packet.
std::size_t buildWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                 std::span<const BdtEntry> entries);

// Answer builders, as a BBMD sends them (for the stand-in); the same contract as
// the request builders, except that a table may be longer than a packet buffer
// when out holds it (up to 65535 octets in all).
struct FdtEntry;
// 81 00 00 06 | result code (2)
std::size_t buildResult(std::span<std::uint8_t> out, std::uint16_t code);
// 81 03 | length (2) | the entries, 10 octets each
std::size_t buildReadBroadcastDistributionTableAck(std::span<std::uint8_t> out,
                                                   std::span<const BdtEntry> entries);
// 81 07 | length (2) | the entries, 10 octets each
std::size_t buildReadForeignDeviceTableAck(std::span<std::uint8_t> out,
                                           std::span<const FdtEntry> entries);
// 81 04 | length (2) | originating B/IP address (6) | NPDU
std::size_t buildForwardedNpdu(std::span<std::uint8_t> out, const BipAddress &originator,
                               std::span<const std::uint8_t> npdu);

bool beginWriteBroadcastDistributionTable(std::span<std::uint8_t> out);
std::span<std::uint8_t> entryArea(std::span<std::uint8_t> out);
std::size_t completeWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                    std::size_t entryOctets);

} // namespace bvll
