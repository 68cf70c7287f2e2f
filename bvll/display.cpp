#include "display.h"

#include "bvll.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string>

namespace bvll {
namespace {

constexpr std::string_view kSeparator = "----------";
constexpr std::string_view kMalformedResult = "Malformed BVLC result.";
constexpr std::string_view kMalformedFunction = "Malformed BVLC function.";

constexpr std::size_t kGroupsPerLine = 16;
constexpr std::size_t kGroupWidth = 3; // "%.2X "
constexpr char kHexDigits[] = "0123456789ABCDEF";

// One decoded line on the stack: this runs for every arriving datagram.
class LineBuffer
{
public:
    static constexpr std::size_t kCapacity = 80;

    LineBuffer &text(std::string_view s)
    {
        for (const char c : s)
            put(c);
        return *this;
    }
    LineBuffer &put(char c)
    {
        if (size_ < buffer_.size())
            buffer_[size_++] = c;
        return *this;
    }
    LineBuffer &decimal(unsigned value)
    {
        const auto result =
                std::to_chars(buffer_.data() + size_, buffer_.data() + buffer_.size(), value);
        if (result.ec == std::errc())
            size_ = static_cast<std::size_t>(result.ptr - buffer_.data());
        return *this;
    }
    LineBuffer &hex4(std::uint16_t value)
    {
        for (int shift = 12; shift >= 0; shift -= 4)
            put(kHexDigits[(value >> shift) & 0xF]);
        return *this;
    }
    // a.b.c.d from four octets
    LineBuffer &ipv4(const std::uint8_t *p)
    {
        decimal(p[0]).put('.').decimal(p[1]).put('.').decimal(p[2]).put('.').decimal(p[3]);
        return *this;
    }
    std::string_view view() const { return {buffer_.data(), size_}; }

private:
    std::array<char, kCapacity> buffer_ {};
    std::size_t size_ = 0;
};

// Address and port of a B/IP address or an entry: a.b.c.d:port
LineBuffer &address(LineBuffer &line, const std::uint8_t *p)
{
    return line.ipv4(p).put(':').decimal(readU16(p + 4));
}

// The octets of a message that may be read: the decode never goes past the count,
// whatever the length field claims.
struct Message
{
    const std::uint8_t *octets;
    std::size_t count;
    std::size_t length; // BVLC length from octets 2-3; 0 when they are past the count

    bool holds(std::size_t octetCount) const { return octetCount <= count; }
};

void showEntries(LogView &view, const Message &m, bool fdt)
{
    for (std::size_t end = kHeaderSize + kEntrySize; end <= m.length && m.holds(end);
         end += kEntrySize) {
        const std::uint8_t *entry = m.octets + end - kEntrySize;
        LineBuffer line;
        address(line, entry).put(' ');
        if (fdt)
            line.decimal(readU16(entry + 6)).put(' ').decimal(readU16(entry + 8));
        else
            line.ipv4(entry + 6);
        view.AppendLine(line.view());
    }
}

// Purple lines behind the name line. A fixed field past the count fails like a
// length test; every field lies past octet 3, so a count below 4 fails them all.
void showPayload(LogView &view, const Message &m)
{
    const auto fixed = [&](bool lengthOk, std::size_t needed) {
        return lengthOk && m.holds(needed);
    };
    switch (static_cast<Function>(m.octets[1])) {
    case Function::Result:
        if (fixed(m.length >= 6, 6)) {
            const std::uint16_t code = readU16(m.octets + 4);
            LineBuffer line;
            line.text("code: 0x").hex4(code).text(resultText(code));
            view.AppendLine(line.view());
        } else {
            view.AppendLine(kMalformedResult);
        }
        break;
    case Function::WriteBroadcastDistributionTable:
    case Function::ReadBroadcastDistributionTableAck:
        showEntries(view, m, false);
        break;
    case Function::ReadForeignDeviceTableAck:
        showEntries(view, m, true);
        break;
    case Function::ForwardedNpdu:
        if (fixed(m.length >= 10, 10)) {
            LineBuffer line;
            line.text("from: ");
            address(line, m.octets + 4);
            view.AppendLine(line.view());
        } else {
            view.AppendLine(kMalformedFunction);
        }
        break;
    case Function::RegisterForeignDevice:
        if (fixed(m.length == 6, 6)) {
            LineBuffer line;
            line.text("Time to live = ").decimal(readU16(m.octets + 4));
            view.AppendLine(line.view());
        } else {
            view.AppendLine(kMalformedFunction);
        }
        break;
    case Function::DeleteForeignDeviceTableEntry:
        if (fixed(m.length == 10, 10)) {
            LineBuffer line;
            address(line, m.octets + 4);
            view.AppendLine(line.view());
        } else {
            view.AppendLine(kMalformedFunction);
        }
        break;
    default:
        break; // the name line says it all
    }
}

void showSummary(LogView &view, const std::uint8_t *octets, std::size_t count)
{
    // Without octet 1 there is no function to name.
    if (count < 2 || octets[0] != kBvlcType)
        return;
    const Message m {octets, count, count >= kHeaderSize ? readU16(octets + 2) : 0u};
    view.SetLineColor(clPurple);
    view.AppendLine(functionName(octets[1]));
    showPayload(view, m);
}

void showDump(LogView &view, const std::uint8_t *octets, std::size_t count, TColor colour)
{
    view.SetLineColor(colour);
    std::array<char, kGroupsPerLine * kGroupWidth> line;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        line[used++] = kHexDigits[octets[i] >> 4];
        line[used++] = kHexDigits[octets[i] & 0xF];
        line[used++] = ' ';
        if (used == line.size()) {
            view.AppendLine({line.data(), used});
            used = 0;
        }
    }
    if (used > 0)
        view.AppendLine({line.data(), used});
}

} // namespace

void ShowPacket(LogView &view, DisplayOptions options, const std::uint8_t *message,
                std::int32_t count, TColor colour)
{
    const std::size_t octets = count > 0 ? static_cast<std::size_t>(count) : 0;
    if (options.verbose)
        showSummary(view, message, octets);

    // Without the header the first four octets are skipped, whatever they are.
    const std::size_t first = options.showHeader ? 0 : std::min(octets, kHeaderSize);
    showDump(view, message + first, octets - first, colour);

    view.SetLineColor(clBlack);
    view.AppendLine(kSeparator);
    view.RevealEnd();
}

void ShowReceived(LogView &view, DisplayOptions options, const std::uint8_t *message,
                  std::int32_t count, std::string_view fromIp)
{
    view.SetLineColor(clGreen);
    // A dotted IPv4 address fits on the stack; anything longer is still shown whole.
    LineBuffer line;
    if (fromIp.size() < LineBuffer::kCapacity) {
        line.text(fromIp).put(':');
        view.AppendLine(line.view());
    } else {
        std::string text(fromIp);
        text += ':';
        view.AppendLine(text);
    }
    ShowPacket(view, options, message, count, clBlue);
}

void ShowSent(LogView &view, DisplayOptions options, const std::uint8_t *message,
              std::int32_t count)
{
    ShowPacket(view, options, message, count, clBlack);
}

} // namespace bvll
