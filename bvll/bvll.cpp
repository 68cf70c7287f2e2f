#include "bvll.h"

namespace bvll {
namespace {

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

constexpr std::array<ResultName, 7> kResultTexts = {{
        {0x0000, " Success"},
        {0x0010, " Write Broadcast Distribution Table Nak"},
        {0x0020, " Read Broadcast Distribution Table Nak"},
        {0x0030, " Register Foreign Device Nak"},
        {0x0040, " Read Foreign Device Table Nak"},
        {0x0050, " Delete Foreign Device Table Entry Nak"},
        {0x0060, " Distribute Broadcast To Network Nak"},
}};

std::size_t writeHeaderOnly(std::span<std::uint8_t> out, Function function)
{
    if (out.size() < kHeaderSize)
        return 0;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(function);
    writeU16(&out[2], kHeaderSize);
    return kHeaderSize;
}

} // namespace

std::string_view functionName(std::uint8_t code)
{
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
    constexpr std::size_t length = kHeaderSize + 2;
    if (out.size() < length)
        return 0;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(Function::RegisterForeignDevice);
    writeU16(&out[2], length);
    writeU16(&out[4], timeToLive);
    return length;
}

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
    return out.size() < kHeaderSize ? std::span<std::uint8_t>() : out.subspan(kHeaderSize);
}

std::size_t completeWriteBroadcastDistributionTable(std::span<std::uint8_t> out,
                                                    std::size_t entryOctets)
{
    if (entryOctets % kEntrySize != 0 || entryOctets > kMaxBdtEntries * kEntrySize)
        return 0;
    const std::size_t length = kHeaderSize + entryOctets;
    if (out.size() < length)
        return 0;
    writeU16(&out[2], static_cast<std::uint16_t>(length));
    return length;
}

} // namespace bvll
