#include "bvll/decoded.h"

#include "bvll/text_format.h"

#include <algorithm>

namespace bvll {
namespace {

constexpr std::string_view kMalformedResult = "Malformed BVLC result.";
constexpr std::string_view kMalformedFunction = "Malformed BVLC function.";

BipAddress bipAddressAt(std::span<const std::uint8_t> m, std::size_t offset)
{
    return decodeBipAddress(m.subspan(offset).first<kBipAddressSize>());
}

// Functions with fixed fields behind the header: a test of the BVLC length, the
// fields it gives, and the complaint when it fails. A field past the octets given
// fails like the length test.
struct FixedFieldRule
{
    Function function;
    bool exact; // L must equal length; else L must be at least length
    std::size_t length;
    std::string_view malformed;
    void (*read)(Ipv4Bvll &b, std::span<const std::uint8_t> m);
};

constexpr FixedFieldRule kFixedFieldRules[] = {
        {Function::Result, false, 6, kMalformedResult,
         [](Ipv4Bvll &b, std::span<const std::uint8_t> m) {
             b.resultCode = readU16(&m[4]);
             b.resultName = resultName(*b.resultCode);
         }},
        {Function::ForwardedNpdu, false, 10, kMalformedFunction,
         [](Ipv4Bvll &b, std::span<const std::uint8_t> m) {
             b.originator = bipAddressAt(m, kHeaderSize);
         }},
        {Function::RegisterForeignDevice, true, 6, kMalformedFunction,
         [](Ipv4Bvll &b, std::span<const std::uint8_t> m) { b.timeToLive = readU16(&m[4]); }},
        {Function::DeleteForeignDeviceTableEntry, true, 10, kMalformedFunction,
         [](Ipv4Bvll &b, std::span<const std::uint8_t> m) {
             b.deleteEntry = bipAddressAt(m, kHeaderSize);
         }},
};

// b.length is 0 when the header is not whole, so every length test fails for a
// message of fewer than 4 octets.
void readPayload(Ipv4Bvll &b, std::span<const std::uint8_t> m)
{
    const auto function = static_cast<Function>(b.function);
    for (const FixedFieldRule &rule : kFixedFieldRules) {
        if (rule.function != function)
            continue;
        const bool lengthOk = rule.exact ? b.length == rule.length : b.length >= rule.length;
        if (lengthOk && rule.length <= m.size())
            rule.read(b, m);
        else
            b.malformed = rule.malformed;
        return;
    }
    switch (function) {
    case Function::WriteBroadcastDistributionTable:
    case Function::ReadBroadcastDistributionTableAck:
        b.list = Ipv4Bvll::List::Bdt;
        break;
    case Function::ReadForeignDeviceTableAck:
        b.list = Ipv4Bvll::List::Fdt;
        break;
    default:
        return;
    }
    const std::size_t within = std::min<std::size_t>(b.length, m.size());
    const std::size_t entries = within < kHeaderSize ? 0 : (within - kHeaderSize) / kEntrySize;
    b.entryOctets = m.subspan(std::min(kHeaderSize, m.size()), entries * kEntrySize);
}

// Forwarded-NPDU carries it behind the originator, the other three behind the header.
std::optional<std::size_t> npduStart(std::uint8_t function)
{
    switch (static_cast<Function>(function)) {
    case Function::ForwardedNpdu:
        return kHeaderSize + kBipAddressSize;
    case Function::DistributeBroadcastToNetwork:
    case Function::OriginalUnicastNpdu:
    case Function::OriginalBroadcastNpdu:
        return kHeaderSize;
    default:
        return std::nullopt;
    }
}

} // namespace

DecodedBvll decodeBvll(std::span<const std::uint8_t> m)
{
    DecodedBvll d;
    d.header = readHeader(m);
    if (d.header)
        d.name = functionName(d.header->function);
    // Without octet 1 there is no function to name.
    if (m.size() < 2 || m[0] != kBvlcType)
        return d;
    Ipv4Bvll b;
    b.function = m[1];
    b.name = d.name = functionName(b.function);
    b.length = d.header ? d.header->length : 0;
    readPayload(b, m);
    if (const auto start = d.header ? npduStart(b.function) : std::nullopt) {
        const std::size_t end = std::min<std::size_t>(b.length, m.size());
        if (end >= *start) {
            d.npdu = m.subspan(*start, end - *start);
            d.npduCut = b.length > m.size();
        }
    }
    d.layer = b;
    return d;
}

} // namespace bvll
