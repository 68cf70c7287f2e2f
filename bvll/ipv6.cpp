/*
 * Decodes, builds and describes BVLL/IPv6 datagrams. decode runs its guards in a fixed order
 * (header, type, BVLC length against the span, known function, the shape from kShapes), and only
 * then reads fields, so no read passes the span; npdu is a view into the caller's octets. Every
 * builder goes through writeHeader, which checks room and writes type, function, length and source
 * VMAC; those with a payload also go through withNpdu, which adds the packet-buffer limit. On
 * failure a builder writes nothing and returns 0. describe renders a Message field by field
 * through LineBuffer, and the datagram overload falls back to a "Malformed:" line.
 */
#include "bvll/ipv6.h"

#include "bvll/line_buffer.h"
#include "bvll/text_format.h"

#include <algorithm>

namespace bvll::ipv6 {
namespace {

// Indexed by the function code 0x00 to 0x0C; the last entry is reached for every higher code
// through the clamp in functionName.
constexpr std::array<std::string_view, 14> kFunctionNames = {
        "Result",
        "Original Unicast NPDU",
        "Original Broadcast NPDU",
        "Address Resolution",
        "Forwarded Address Resolution",
        "Address Resolution Ack",
        "Virtual Address Resolution",
        "Virtual Address Resolution Ack",
        "Forwarded NPDU",
        "Register Foreign Device",
        "Delete Foreign Device Table Entry",
        "Secure BVLL",
        "Distribute Broadcast To Network",
        "Invalid BVLC Function",
};

struct ResultName
{
    // Unique across the table, so resultName's first match is the only one.
    std::uint16_t code;
    std::string_view text;
};

constexpr std::array<ResultName, 6> kResultNames = {{
        {kResultSuccess, "Success"},
        {kAddressResolutionNak, "Address Resolution Nak"},
        {kVirtualAddressResolutionNak, "Virtual Address Resolution Nak"},
        {kRegisterForeignDeviceNak, "Register Foreign Device Nak"},
        {kDeleteForeignDeviceTableEntryNak, "Delete Foreign Device Table Entry Nak"},
        {kDistributeBroadcastNak, "Distribute Broadcast To Network Nak"},
}};

// The fixed part of each function behind the header: its length in all, and
// whether that is the whole message (no NPDU or wrapper follows).
struct Shape
{
    // Counts the 4-octet header too: a Result is 4 + 3 (VMAC) + 2 (code) = 9.
    std::size_t length;
    // When false, length is a minimum and the octets beyond it are the NPDU or wrapper.
    bool exact;
};

// Indexed by the function code, so the order must follow the Function enum; decode checks the code
// against size() before indexing. Forwarded-NPDU is 4 + 3 + 18 = 25 before its NPDU.
constexpr std::array<Shape, 13> kShapes = {{
        {9, true}, // Result
        {10, false}, // Original-Unicast-NPDU
        {7, false}, // Original-Broadcast-NPDU
        {10, true}, // Address-Resolution
        {28, true}, // Forwarded-Address-Resolution
        {10, true}, // Address-Resolution-ACK
        {7, true}, // Virtual-Address-Resolution
        {10, true}, // Virtual-Address-Resolution-ACK
        {25, false}, // Forwarded-NPDU
        {9, true}, // Register-Foreign-Device
        {25, true}, // Delete-Foreign-Device-Table-Entry
        {4, false}, // Secure-BVLL
        {7, false}, // Distribute-Broadcast-To-Network
}};

// The largest value the two-octet BVLC length field can hold.
constexpr std::size_t kMaxMessageSize = 0xFFFF;

// Writes the header and the source VMAC (when the function has one); false when
// out cannot hold length octets.
bool writeHeader(std::span<std::uint8_t> out, Function function, std::size_t length,
                 const Vmac *source)
{
    // The second test keeps the cast to 16 bits below from cutting the length short.
    if (out.size() < length || length > kMaxMessageSize)
        return false;
    out[0] = kBvlcType;
    out[1] = static_cast<std::uint8_t>(function);
    writeU16(&out[2], static_cast<std::uint16_t>(length));
    // Only Secure-BVLL passes null, having no VMAC behind its header.
    if (source != nullptr)
        std::copy(source->begin(), source->end(), out.begin() + kHeaderSize);
    return true;
}

// No bounds check: callers use it only after writeHeader has confirmed that out holds the whole
// message.
void putVmac(std::span<std::uint8_t> out, std::size_t at, const Vmac &v)
{
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void putOctets(std::span<std::uint8_t> out, std::size_t at, std::span<const std::uint8_t> octets)
{
    std::copy(octets.begin(), octets.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// fixed is both the offset where the payload starts and the fixed length; an
// Original-Broadcast-NPDU with a 12-octet NPDU has fixed 7 and length 19.
std::size_t withNpdu(std::span<std::uint8_t> out, Function function, const Vmac *source,
                     std::size_t fixed, std::span<const std::uint8_t> npdu)
{
    const std::size_t length = fixed + npdu.size();
    // The packet-buffer limit is tested before writeHeader, so a refused message leaves out
    // untouched.
    if (length > kPacketBufferSize || !writeHeader(out, function, length, source))
        return 0;
    putOctets(out, fixed, npdu);
    return length;
}

// decode calls this only after the shape check has proved these octets lie inside m.
Vmac vmacAt(std::span<const std::uint8_t> m, std::size_t at)
{
    return {m[at], m[at + 1], m[at + 2]};
}

Address addressAt(std::span<const std::uint8_t> m, std::size_t at)
{
    return decodeAddress(m.subspan(at).first<kAddressSize>());
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

} // namespace

std::string_view functionName(std::uint8_t code)
{
    // Codes from 0x0D up clamp to index 13, "Invalid BVLC Function".
    return kFunctionNames[std::min<std::size_t>(code, kFunctionNames.size() - 1)];
}

std::string_view resultName(std::uint16_t code)
{
    for (const auto &entry : kResultNames)
        if (entry.code == code)
            return entry.text;
    return "Unknown";
}

std::optional<std::uint16_t> nakCodeFor(Function request)
{
    switch (request) {
    case Function::AddressResolution:
        return kAddressResolutionNak;
    case Function::VirtualAddressResolution:
        return kVirtualAddressResolutionNak;
    case Function::RegisterForeignDevice:
        return kRegisterForeignDeviceNak;
    case Function::DeleteForeignDeviceTableEntry:
        return kDeleteForeignDeviceTableEntryNak;
    case Function::DistributeBroadcastToNetwork:
        return kDistributeBroadcastNak;
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> notUnicastHost(const Ipv6 &a)
{
    // Checked in this order, so the all-zero address is named before any other rule applies.
    if (a == Ipv6 {})
        return "the unspecified address ::";
    if (a[0] == 0xFF)
        return "a multicast address";
    // Ten zero octets then FF FF, the ::ffff:0:0/96 prefix, whatever the last four octets hold.
    if (std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t o) { return o == 0; })
        && a[10] == 0xFF && a[11] == 0xFF)
        return "an IPv4-mapped address";
    return std::nullopt;
}

std::string ipv6Text(const Ipv6 &a)
{
    std::array<std::uint16_t, 8> groups {};
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i] = readU16(&a[2 * i]);
    // The longest run of two or more zero groups, the first of equals, becomes "::".
    std::size_t bestStart = groups.size();
    // Starting at 1 means only a run of two or more zero groups can win, and the strict > keeps
    // the first of equal runs: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    // A run starting at group 0 of exactly five zeros, followed by ffff, is the mapped prefix.
    if (bestStart == 0 && bestLength == 5 && groups[5] == 0xFFFF)
        return "::ffff:" + ipv4Text({a[12], a[13], a[14], a[15]});
    // On the stack, one string at the end: every IPv6 sender's line is written so.
    std::array<char, 40> text {}; // eight groups of four and seven colons at most
    std::size_t used = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // bestStart stays at 8 when there is no run, so this never matches then.
        if (i == bestStart) {
            text[used++] = ':';
            text[used++] = ':';
            // Jumps to the run's last group; the loop's ++i then moves past it.
            i += bestLength - 1;
            continue;
        }
        // No colon after "::", since the text then already ends with one.
        if (used > 0 && text[used - 1] != ':')
            text[used++] = ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // Leading zero digits are dropped, but shift 0 always writes one digit: 0x0db8 gives
            // "db8" and a zero group gives "0".
            if (digit != 0 || started || shift == 0) {
                text[used++] = kHex[digit];
                started = true;
            }
        }
    }
    // At most 39 characters (eight four-digit groups and seven colons), within the 40 reserved.
    return {text.data(), used};
}

std::string addressText(const Address &a)
{
    // The port in decimal, so 0xBAC0 shows as 47808.
    return '[' + ipv6Text(a.address) + "]:" + std::to_string(a.port);
}

std::string vmacText(const Vmac &v)
{
    std::string text;
    for (const std::uint8_t octet : v) {
        // Two uppercase digits per octet, six characters for every VMAC.
        text += kHexUpper[octet >> 4];
        text += kHexUpper[octet & 0xF];
    }
    return text;
}

void encodeAddress(const Address &a, std::span<std::uint8_t, kAddressSize> out)
{
    std::copy(a.address.begin(), a.address.end(), out.begin());
    // Port big-endian at octets 16 and 17, behind the 16 address octets.
    writeU16(&out[16], a.port);
}

Address decodeAddress(std::span<const std::uint8_t, kAddressSize> in)
{
    Address a;
    std::copy(in.begin(), in.begin() + 16, a.address.begin());
    a.port = readU16(&in[16]);
    return a;
}

Decoded decode(std::span<const std::uint8_t> m)
{
    Decoded d;
    // Each guard fills problem and returns with message empty.
    if (m.size() < kHeaderSize) {
        d.problem = "a header of " + std::to_string(m.size()) + " octets (4 needed)";
        return d;
    }
    if (m[0] != kBvlcType) {
        d.problem = "BVLC type " + hex16(m[0]).substr(4) + ", not 82";
        return d;
    }
    const std::uint16_t length = readU16(&m[2]);
    // Equality rejects both a short and an overlong claim, so every later read stays within m.
    if (length != m.size()) {
        d.problem = "BVLC length " + std::to_string(length) + " in " + std::to_string(m.size())
                + " octets";
        return d;
    }
    // Codes 0x0D and up are refused here, before kShapes is indexed.
    if (m[1] >= kShapes.size()) {
        d.problem = "function " + hex16(m[1]).substr(4) + " is not of Annex U";
        return d;
    }
    const Shape shape = kShapes[m[1]];
    // A 7-octet Result gives "a Result of 7 octets (9 expected)"; a 5-octet
    // Original-Broadcast-NPDU gives "(at least 7 expected)".
    if (shape.exact ? length != shape.length : length < shape.length) {
        d.problem = "a " + std::string(functionName(m[1])) + " of " + std::to_string(length)
                + " octets (" + (shape.exact ? "" : "at least ") + std::to_string(shape.length)
                + " expected)";
        return d;
    }

    Message msg;
    msg.function = static_cast<Function>(m[1]);
    msg.length = length;
    // Secure-BVLL has no VMAC, so its source stays all zero.
    if (msg.function != Function::SecureBvll)
        msg.source = vmacAt(m, kHeaderSize);
    constexpr std::size_t second = kHeaderSize + kVmacSize; // 7
    switch (msg.function) {
    case Function::Result:
        msg.resultCode = readU16(&m[second]);
        break;
    case Function::OriginalUnicastNpdu:
        msg.destination = vmacAt(m, second);
        // The NPDU may be empty; it is a view into m and valid only as long as m's storage is.
        msg.npdu = m.subspan(second + kVmacSize);
        break;
    case Function::OriginalBroadcastNpdu:
    case Function::DistributeBroadcastToNetwork:
        msg.npdu = m.subspan(second);
        break;
    case Function::AddressResolution:
    case Function::AddressResolutionAck:
    case Function::VirtualAddressResolutionAck:
        msg.destination = vmacAt(m, second);
        break;
    case Function::ForwardedAddressResolution:
        msg.destination = vmacAt(m, second);
        msg.address = addressAt(m, second + kVmacSize);
        break;
    case Function::VirtualAddressResolution:
        break;
    case Function::ForwardedNpdu:
        msg.address = addressAt(m, second);
        msg.npdu = m.subspan(second + kAddressSize);
        break;
    case Function::RegisterForeignDevice:
        msg.timeToLive = readU16(&m[second]);
        break;
    case Function::DeleteForeignDeviceTableEntry:
        msg.address = addressAt(m, second);
        break;
    case Function::SecureBvll:
        // The whole payload behind the header is the wrapper.
        msg.npdu = m.subspan(kHeaderSize);
        break;
    }
    d.message = msg;
    return d;
}

std::size_t buildResult(std::span<std::uint8_t> out, const Vmac &source, std::uint16_t code)
{
    if (!writeHeader(out, Function::Result, 9, &source))
        return 0;
    // The code fills octets 7 and 8, behind the source VMAC.
    writeU16(&out[7], code);
    return 9;
}

std::size_t buildOriginalUnicastNpdu(std::span<std::uint8_t> out, const Vmac &source,
                                     const Vmac &destination, std::span<const std::uint8_t> npdu)
{
    const std::size_t n = withNpdu(out, Function::OriginalUnicastNpdu, &source, 10, npdu);
    // Written only on success, so a refused message leaves out untouched.
    if (n != 0)
        putVmac(out, 7, destination);
    return n;
}

std::size_t buildOriginalBroadcastNpdu(std::span<std::uint8_t> out, const Vmac &source,
                                       std::span<const std::uint8_t> npdu)
{
    return withNpdu(out, Function::OriginalBroadcastNpdu, &source, 7, npdu);
}

namespace {

// Shared by the three 10-octet functions: source VMAC at 4 to 6, the other VMAC at 7 to 9.
std::size_t twoVmacs(std::span<std::uint8_t> out, Function function, const Vmac &source,
                     const Vmac &other)
{
    if (!writeHeader(out, function, 10, &source))
        return 0;
    putVmac(out, 7, other);
    return 10;
}

} // namespace

std::size_t buildAddressResolution(std::span<std::uint8_t> out, const Vmac &source,
                                   const Vmac &target)
{
    return twoVmacs(out, Function::AddressResolution, source, target);
}

std::size_t buildForwardedAddressResolution(std::span<std::uint8_t> out, const Vmac &source,
                                            const Vmac &target, const Address &originator)
{
    if (!writeHeader(out, Function::ForwardedAddressResolution, 28, &source))
        return 0;
    putVmac(out, 7, target);
    // The originator's B/IPv6 address fills octets 10 to 27.
    encodeAddress(originator, out.subspan(10).first<kAddressSize>());
    return 28;
}

std::size_t buildAddressResolutionAck(std::span<std::uint8_t> out, const Vmac &source,
                                      const Vmac &destination)
{
    return twoVmacs(out, Function::AddressResolutionAck, source, destination);
}

std::size_t buildVirtualAddressResolution(std::span<std::uint8_t> out, const Vmac &source)
{
    return writeHeader(out, Function::VirtualAddressResolution, 7, &source) ? 7 : 0;
}

std::size_t buildVirtualAddressResolutionAck(std::span<std::uint8_t> out, const Vmac &source,
                                             const Vmac &destination)
{
    return twoVmacs(out, Function::VirtualAddressResolutionAck, source, destination);
}

std::size_t buildForwardedNpdu(std::span<std::uint8_t> out, const Vmac &source,
                               const Address &originator, std::span<const std::uint8_t> npdu)
{
    const std::size_t n = withNpdu(out, Function::ForwardedNpdu, &source, 25, npdu);
    // The originator fills octets 7 to 24, between the source VMAC and the NPDU that withNpdu
    // placed at 25.
    if (n != 0)
        encodeAddress(originator, out.subspan(7).first<kAddressSize>());
    return n;
}

std::size_t buildRegisterForeignDevice(std::span<std::uint8_t> out, const Vmac &source,
                                       std::uint16_t timeToLive)
{
    if (!writeHeader(out, Function::RegisterForeignDevice, 9, &source))
        return 0;
    writeU16(&out[7], timeToLive);
    return 9;
}

std::size_t buildDeleteForeignDeviceTableEntry(std::span<std::uint8_t> out, const Vmac &source,
                                               const Address &entry)
{
    if (!writeHeader(out, Function::DeleteForeignDeviceTableEntry, 25, &source))
        return 0;
    encodeAddress(entry, out.subspan(7).first<kAddressSize>());
    return 25;
}

std::size_t buildSecureBvll(std::span<std::uint8_t> out, std::span<const std::uint8_t> wrapper)
{
    // No source and a fixed part of just the header, so the wrapper starts at octet 4.
    return withNpdu(out, Function::SecureBvll, nullptr, kHeaderSize, wrapper);
}

std::size_t buildDistributeBroadcastToNetwork(std::span<std::uint8_t> out, const Vmac &source,
                                              std::span<const std::uint8_t> npdu)
{
    return withNpdu(out, Function::DistributeBroadcastToNetwork, &source, 7, npdu);
}

// Lines come in a fixed order: name, source, destination, address, result code, time to live,
// payload size; each is passed only as a view of a stack buffer.
void describe(const Message &m, const std::function<void(std::string_view)> &line)
{
    // On the stack: this runs for every datagram monitor and decode show.
    line(functionName(static_cast<std::uint8_t>(m.function)));
    // These carry another station's VMAC, so the source is labelled as the original.
    const bool forwarded = m.function == Function::ForwardedNpdu
            || m.function == Function::ForwardedAddressResolution
            || m.function == Function::DistributeBroadcastToNetwork;
    if (m.function != Function::SecureBvll) {
        LineBuffer l;
        l.text(forwarded ? "original source VMAC " : "source VMAC ");
        for (const std::uint8_t octet : m.source)
            l.hex2(octet);
        line(l.view());
    }
    if (m.destination) {
        const bool target = m.function == Function::AddressResolution
                || m.function == Function::ForwardedAddressResolution;
        LineBuffer l;
        l.text(target ? "target VMAC " : "destination VMAC ");
        for (const std::uint8_t octet : *m.destination)
            l.hex2(octet);
        line(l.view());
    }
    if (m.address) {
        LineBuffer l;
        // "entry" for the FDT entry to delete; "from" for the originator of a forwarded message.
        l.text(m.function == Function::DeleteForeignDeviceTableEntry ? "entry " : "from ")
                .text(addressText(*m.address));
        line(l.view());
    }
    if (m.resultCode) {
        LineBuffer l;
        // A Result of code 0x0030 reads "code 0x0030 Address Resolution Nak".
        l.text("code 0x").hex4(*m.resultCode).put(' ').text(resultName(*m.resultCode));
        line(l.view());
    }
    if (m.timeToLive) {
        LineBuffer l;
        l.text("Time to live = ").decimal(*m.timeToLive);
        line(l.view());
    }
    // These are exactly the functions whose shape is not exact; their size line appears even for
    // an empty payload, "NPDU 0 octets".
    const bool carries = m.function == Function::OriginalUnicastNpdu
            || m.function == Function::OriginalBroadcastNpdu
            || m.function == Function::ForwardedNpdu || m.function == Function::SecureBvll
            || m.function == Function::DistributeBroadcastToNetwork;
    if (carries) {
        LineBuffer l;
        l.text(m.function == Function::SecureBvll ? "wrapper " : "NPDU ")
                .decimal(static_cast<std::uint32_t>(m.npdu.size()))
                .text(m.npdu.size() == 1 ? " octet" : " octets");
        line(l.view());
    }
}

std::vector<std::string> describe(const Message &m)
{
    std::vector<std::string> lines;
    // Each view is copied into a string here, since it is only valid during the callback.
    describe(m, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
}

std::vector<std::string> describe(std::span<const std::uint8_t> datagram)
{
    const Decoded d = decode(datagram);
    if (d.message)
        return describe(*d.message);
    std::vector<std::string> lines;
    // The name is added only when the type and function octets exist: a 3-octet 82 09 00 gives
    // "Register Foreign Device" and then "Malformed: a header of 3 octets (4 needed)".
    if (datagram.size() >= 2 && datagram[0] == kBvlcType)
        lines.emplace_back(functionName(datagram[1]));
    lines.push_back("Malformed: " + d.problem);
    return lines;
}

} // namespace bvll::ipv6
