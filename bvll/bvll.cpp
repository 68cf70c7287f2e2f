/*
 * Encodes and names Annex J BVLL messages. readHeader splits out the four-octet header, and
 * functionName and resultText turn codes into display text. Each build function writes one message
 * from octet 0 of the caller's buffer and returns its length, or 0 with nothing written. Two
 * header writers share the same layout but cap the length differently: requests at
 * kPacketBufferSize, answers at 65535. Write-BDT can be built in one call, or in three steps:
 * begin writes octets 0-1, the caller fills entryArea, and complete writes the length.
 */
#include "bvll.h"

#include "bvll/entry.h"

namespace bvll {
namespace {

// Indexed by function code, 0x00 to 0x0B in the order of Function; the thirteenth name is the
// fallback for every higher code.
constexpr std::array<std::string_view, 13> kFunctionNames = {
        "Result",
        "Write Broadcast Distribution Table",
        "Read Broadcast Distribution Table",
        "Read Broadcast Distribution Table Ack",
        "Forwarded NPDU",
        "Register Foreign Device",
        "Read Foreign Device Table",
        "Read Foreign Device Table Ack",
        "Delete Foreign Device Table Entry",
        "Distribute Broadcast To Network",
        "Original Unicast NPDU",
        "Original Broadcast NPDU",
        "Invalid BVLC Function",
};

struct ResultName
{
    std::uint16_t code;
    std::string_view text;
};

// Searched linearly by resultText, first match wins; each text keeps its leading blank.
constexpr std::array<ResultName, 7> kResultTexts = {{
        {kResultSuccess, " Success"},
        {kWriteBdtNak, " Write Broadcast Distribution Table Nak"},
        {kReadBdtNak, " Read Broadcast Distribution Table Nak"},
        {kRegisterForeignDeviceNak, " Register Foreign Device Nak"},
        {kReadFdtNak, " Read Foreign Device Table Nak"},
        {kDeleteFdtEntryNak, " Delete Foreign Device Table Entry Nak"},
        {kDistributeBroadcastNak, " Distribute Broadcast To Network Nak"},
}};

// Writes the header of a message of length octets; false when out cannot hold them.
bool writeHeader(std::span<std::uint8_t> out, Function function, std::size_t length)
{
    // Both limits are checked before any octet is written, so a failure leaves out untouched; the
    // packet-buffer cap also keeps the 16-bit cast exact.
    if (out.size() < length || length > kPacketBufferSize)
        return false;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(function);
    writeU16(&out[2], static_cast<std::uint16_t>(length));
    return true;
}

std::size_t writeHeaderOnly(std::span<std::uint8_t> out, Function function)
{
    return writeHeader(out, function, kHeaderSize) ? kHeaderSize : 0;
}

} // namespace

std::optional<Header> readHeader(std::span<const std::uint8_t> message)
{
    // Only four octets are required; type and length are returned as read, not checked against the
    // message.
    if (message.size() < kHeaderSize)
        return std::nullopt;
    return Header {message[0], message[1], readU16(&message[2])};
}

std::string_view functionName(std::uint8_t code)
{
    // 0x0B names Original Broadcast NPDU; 0x0C or 0xFF clamp to index 12, the invalid name.
    return kFunctionNames[code < kFunctionNames.size() ? code : kFunctionNames.size() - 1];
}

std::string_view resultText(std::uint16_t code)
{
    for (const auto &entry : kResultTexts)
        if (entry.code == code)
            return entry.text;
    return " Unknown";
}

std::size_t buildReadBroadcastDistributionTable(std::span<std::uint8_t> out)
{
    return writeHeaderOnly(out, Function::ReadBroadcastDistributionTable);
}

std::size_t buildReadForeignDeviceTable(std::span<std::uint8_t> out)
{
    return writeHeaderOnly(out, Function::ReadForeignDeviceTable);
}

std::size_t buildRegisterForeignDevice(std::span<std::uint8_t> out, std::uint16_t timeToLive)
{
    // Header plus the two-octet time-to-live: 6 octets.
    constexpr std::size_t length = kHeaderSize + 2;
    if (!writeHeader(out, Function::RegisterForeignDevice, length))
        return 0;
    writeU16(&out[4], timeToLive);
    return length;
}

std::size_t buildDeleteForeignDeviceTableEntry(std::span<std::uint8_t> out, const BipAddress &entry)
{
    constexpr std::size_t length = kHeaderSize + kBipAddressSize;
    if (!writeHeader(out, Function::DeleteForeignDeviceTableEntry, length))
        return 0;
    encodeBipAddress(entry, out.subspan(kHeaderSize).first<kBipAddressSize>());
    return length;
}

std::size_t buildWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                 std::span<const BdtEntry> entries)
{
    // 151 entries fill 4 + 1510 = 1514 octets, within the packet buffer; an empty span still
    // yields a four-octet message.
    if (entries.size() > kMaxBdtEntries)
        return 0;
    const std::size_t length = kHeaderSize + entries.size() * kEntrySize;
    if (!writeHeader(out, Function::WriteBroadcastDistributionTable, length))
        return 0;
    for (std::size_t k = 0; k < entries.size(); ++k)
        encodeBdtEntry(entries[k], out.subspan(kHeaderSize + k * kEntrySize).first<kEntrySize>());
    return length;
}

namespace {

// The largest value the 16-bit BVLC length holds, so the cast in writeAnswerHeader never wraps.
constexpr std::size_t kMaxMessageSize = 0xFFFF;

bool writeAnswerHeader(std::span<std::uint8_t> out, Function function, std::size_t length)
{
    if (out.size() < length || length > kMaxMessageSize)
        return false;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(function);
    writeU16(&out[2], static_cast<std::uint16_t>(length));
    return true;
}

// Shared by both table acknowledgements, with no entry cap but the 65535-octet limit: 6553 entries
// make 65534 octets, 6554 make 65544 and return 0.
template<class Entry, class Encode>
std::size_t buildTable(std::span<std::uint8_t> out, Function function,
                       std::span<const Entry> entries, Encode encode)
{
    const std::size_t length = kHeaderSize + entries.size() * kEntrySize;
    if (!writeAnswerHeader(out, function, length))
        return 0;
    for (std::size_t k = 0; k < entries.size(); ++k)
        encode(entries[k], out.subspan(kHeaderSize + k * kEntrySize).first<kEntrySize>());
    return length;
}

} // namespace

std::size_t buildResult(std::span<std::uint8_t> out, std::uint16_t code)
{
    constexpr std::size_t length = kHeaderSize + 2;
    if (!writeAnswerHeader(out, Function::Result, length))
        return 0;
    writeU16(&out[4], code);
    return length;
}

std::size_t buildReadBroadcastDistributionTableAck(std::span<std::uint8_t> out,
                                                   std::span<const BdtEntry> entries)
{
    return buildTable(out, Function::ReadBroadcastDistributionTableAck, entries,
                      [](const BdtEntry &e, EntryOctets o) { encodeBdtEntry(e, o); });
}

std::size_t buildReadForeignDeviceTableAck(std::span<std::uint8_t> out,
                                           std::span<const FdtEntry> entries)
{
    return buildTable(out, Function::ReadForeignDeviceTableAck, entries,
                      [](const FdtEntry &e, EntryOctets o) { encodeFdtEntry(e, o); });
}

std::size_t buildForwardedNpdu(std::span<std::uint8_t> out, const BipAddress &originator,
                               std::span<const std::uint8_t> npdu)
{
    const std::size_t length = kHeaderSize + kBipAddressSize + npdu.size();
    if (!writeAnswerHeader(out, Function::ForwardedNpdu, length))
        return 0;
    encodeBipAddress(originator, out.subspan(kHeaderSize).first<kBipAddressSize>());
    // The NPDU follows the originator, from octet 10.
    std::copy(npdu.begin(), npdu.end(), out.begin() + kHeaderSize + kBipAddressSize);
    return length;
}

// Octets 2-3 are left for completeWriteBroadcastDistributionTable, once the entry count is known.
bool beginWriteBroadcastDistributionTable(std::span<std::uint8_t> out)
{
    if (out.size() < kHeaderSize)
        return false;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(Function::WriteBroadcastDistributionTable);
    return true;
}

std::span<std::uint8_t> entryArea(std::span<std::uint8_t> out)
{
    // Everything from octet 4 on; an empty span when out cannot hold a header.
    return out.size() < kHeaderSize ? std::span<std::uint8_t>() : out.subspan(kHeaderSize);
}

std::size_t completeWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                    std::size_t entryOctets)
{
    // 25 octets is no whole number of entries and gives 0; 30 octets gives length 34; anything
    // above 1510 octets fails.
    if (entryOctets % kEntrySize != 0 || entryOctets > kMaxBdtEntries * kEntrySize)
        return 0;
    const std::size_t length = kHeaderSize + entryOctets;
    if (out.size() < length)
        return 0;
    // Only the length is written here; octets 0-1 must already come from
    // beginWriteBroadcastDistributionTable on the same buffer.
    writeU16(&out[2], static_cast<std::uint16_t>(length));
    return length;
}

} // namespace bvll
