/*
 * Decodes the BVLL of one datagram into a DecodedBvll. decodeBvll reads the header and names octet
 * 1, then branches on octet 0. The IPv6 type goes to decodeIpv6, which hands the octets to the
 * ipv6 codec and copies its fields. The Annex J type goes through readPayload's rule table and
 * list cases, and any other type keeps only header and name. Both known branches place the NPDU
 * within the smaller of the BVLC length and the octet count, and mark it cut when the length
 * claims more.
 */
#include "bvll/decoded.h"

#include "bvll/text_format.h"

#include <algorithm>
#include <array>
#include <utility>

namespace bvll {
namespace {

constexpr std::string_view kMalformedResult = "Malformed BVLC result.";
constexpr std::string_view kMalformedFunction = "Malformed BVLC function.";

// Every caller has already checked that offset + 6 lies within m.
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
    // Called only once the length test passes and rule.length octets are present.
    void (*read)(Ipv4Bvll &b, std::span<const std::uint8_t> m);
};

// Result and Forwarded-NPDU need a BVLC length of at least 6 and 10; Register and Delete need
// exactly 6 and 10, so a Register of length 8 gets the function complaint.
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
        // The octet check keeps reads inside m even when the BVLC length is large enough: a
        // Forwarded-NPDU claiming 26 octets but holding 8 is malformed.
        if (lengthOk && rule.length <= m.size())
            rule.read(b, m);
        else
            b.malformed = rule.malformed;
        // A matched rule ends decoding, so the list cases never apply to these four functions.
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
    // Only whole entries within both limits count: length 24 in 30 octets gives (24 - 4) / 10 = 2
    // entries, and a partial entry is dropped.
    const std::size_t within = std::min<std::size_t>(b.length, m.size());
    const std::size_t entries = within < kHeaderSize ? 0 : (within - kHeaderSize) / kEntrySize;
    // The offset is clamped to m's size and entries is 0 below four octets, so the span stays
    // inside m.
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

// Where the NPDU starts in the four Annex U functions that carry one, else 0.
std::size_t ipv6NpduStart(std::uint8_t function)
{
    using ipv6::Function;
    // Past the header and one VMAC; unicast adds the destination VMAC, Forwarded-NPDU the
    // original's address.
    constexpr std::size_t vmac = ipv6::kHeaderSize + ipv6::kVmacSize;
    switch (static_cast<Function>(function)) {
    case Function::OriginalUnicastNpdu:
        return vmac + ipv6::kVmacSize;
    case Function::OriginalBroadcastNpdu:
    case Function::DistributeBroadcastToNetwork:
        return vmac;
    case Function::ForwardedNpdu:
        return vmac + ipv6::kAddressSize;
    default:
        return 0;
    }
}

void takeFields(Ipv6Bvll &b, const ipv6::Message &msg)
{
    // Secure-BVLL sets no source; the codec's NPDU is kept as the wrapper instead.
    if (msg.function != ipv6::Function::SecureBvll)
        b.source = msg.source;
    else
        b.wrapper = msg.npdu;
    b.destination = msg.destination;
    b.address = msg.address;
    b.resultCode = msg.resultCode;
    if (msg.resultCode)
        b.resultName = ipv6::resultName(*msg.resultCode);
    b.timeToLive = msg.timeToLive;
}

DecodedBvll decodeIpv6(std::span<const std::uint8_t> m, DecodedBvll d)
{
    Ipv6Bvll b;
    b.function = m[1];
    b.name = d.name = ipv6::functionName(b.function);
    b.length = d.header ? d.header->length : 0;
    // 0 when the header is not whole, which also rules out the retry and the NPDU below.
    const std::size_t start = d.header ? ipv6NpduStart(b.function) : 0;
    const ipv6::Decoded whole = ipv6::decode(m);
    if (whole.message) {
        takeFields(b, *whole.message);
    } else if (start > 0 && b.length > m.size() && m.size() >= start) {
        // Cut short behind its fixed fields: the codec reads those alone, and the
        // NPDU is marked cut, as for Annex J.
        std::array<std::uint8_t, ipv6::kHeaderSize + ipv6::kVmacSize + ipv6::kAddressSize> fixed {};
        std::copy_n(m.begin(), start, fixed.begin());
        // The copy ends at the fixed fields, and its BVLC length is rewritten to match, so length
        // and octet count agree.
        writeU16(&fixed[2], static_cast<std::uint16_t>(start));
        const ipv6::Decoded part = ipv6::decode(std::span(fixed).first(start));
        if (part.message)
            takeFields(b, *part.message);
        else
            b.malformed = whole.problem;
    } else {
        b.malformed = whole.problem;
    }
    // The NPDU is placed even when the codec refused the datagram: length 600 in 100 octets gives
    // the span from start to octet 100, marked cut.
    if (start > 0) {
        const std::size_t end = std::min<std::size_t>(b.length, m.size());
        if (end >= start) {
            d.npdu = m.subspan(start, end - start);
            d.npduCut = b.length > m.size();
        }
    }
    d.layer = std::move(b);
    return d;
}

} // namespace

// A missing source becomes a default VMAC; for Secure-BVLL the stored wrapper replaces the npdu
// argument.
ipv6::Message Ipv6Bvll::message(std::span<const std::uint8_t> npdu) const
{
    ipv6::Message m;
    m.function = static_cast<ipv6::Function>(function);
    m.length = length;
    m.source = source.value_or(ipv6::Vmac {});
    m.destination = destination;
    m.address = address;
    m.resultCode = resultCode;
    m.timeToLive = timeToLive;
    m.npdu = m.function == ipv6::Function::SecureBvll ? wrapper : npdu;
    return m;
}

DecodedBvll decodeBvll(std::span<const std::uint8_t> m)
{
    DecodedBvll d;
    d.header = readHeader(m);
    if (d.header)
        d.name = functionName(d.header->function);
    // The IPv6 type is tried first; decodeIpv6 renames the function from its own table, replacing
    // the name set above.
    if (m.size() >= 2 && m[0] == ipv6::kBvlcType)
        return decodeIpv6(m, std::move(d));
    // Without octet 1 there is no function to name.
    if (m.size() < 2 || m[0] != kBvlcType)
        return d;
    Ipv4Bvll b;
    b.function = m[1];
    // With two or three octets there is no header, but the name is still set from octet 1.
    b.name = d.name = functionName(b.function);
    b.length = d.header ? d.header->length : 0;
    readPayload(b, m);
    if (const auto start = d.header ? npduStart(b.function) : std::nullopt) {
        const std::size_t end = std::min<std::size_t>(b.length, m.size());
        // An end short of the start leaves npdu unset: a Forwarded-NPDU of length 8 has none, one
        // of length 10 gets an empty span.
        if (end >= *start) {
            d.npdu = m.subspan(*start, end - *start);
            d.npduCut = b.length > m.size();
        }
    }
    d.layer = b;
    return d;
}

} // namespace bvll
