#pragma once

// BVLL of BACnet/IP (ASHRAE 135 Annex J) as this tool builds and reads it.
// Every multi-octet field is big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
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
inline constexpr std::size_t kMaxBdtEntries = 151; // 4 + 151 * 10 = 1514

inline constexpr std::uint8_t kBvlcType = 0x81;
inline constexpr std::uint16_t kDefaultPort = 0xBAC0; // 47808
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
bool beginWriteBroadcastDistributionTable(std::span<std::uint8_t> out);
std::span<std::uint8_t> entryArea(std::span<std::uint8_t> out);
std::size_t completeWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                    std::size_t entryOctets);

} // namespace bvll
