/*
 * Renders a datagram into a LogView as coloured lines. ShowReceived puts a green sender line first
 * and dumps in blue, while ShowSent dumps in black. Both go through ShowPacket, which in verbose
 * mode decodes once and prints the purple summary, then the hex dump, then a black separator. Each
 * run of lines is preceded by the SetLineColor call that colours it.
 */
#include "display.h"

#include "bvll/decoded.h"
#include "bvll/line_buffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace bvll {
namespace {

constexpr std::string_view kSeparator = "----------";

// Sixteen octets per row at three characters each: a 48-character row.
constexpr std::size_t kGroupsPerLine = 16;
constexpr std::size_t kGroupWidth = 3; // "%.2X "
constexpr char kHexDigits[] = "0123456789ABCDEF";

// One line per whole entry: device, time to live and remaining for an FDT, address and mask
// otherwise; no entries, no lines.
void showEntries(LogView &view, const Ipv4Bvll &b)
{
    for (std::size_t k = 0; k < b.entryCount(); ++k) {
        LineBuffer line;
        if (b.list == Ipv4Bvll::List::Fdt) {
            const FdtEntry e = b.fdtEntry(k);
            line.bip(e.device).put(' ').decimal(e.timeToLive).put(' ').decimal(e.remaining);
        } else {
            const BdtEntry e = b.bdtEntry(k);
            line.bip(e.bbmd).put(' ').ipv4(e.mask);
        }
        view.AppendLine(line.view());
    }
}

// The purple lines behind the name line: the fixed fields, or what is wrong with
// them, or the entries.
void showIpv4(LogView &view, const Ipv4Bvll &b)
{
    view.SetLineColor(clPurple);
    view.AppendLine(b.name);
    LineBuffer line;
    // Only one of these is set for a given function, so the chain picks it; a function with none
    // falls through to the entries, which are empty unless a list was read.
    if (!b.malformed.empty())
        line.text(b.malformed);
    else if (b.resultCode)
        line.text("code: 0x").hex4(*b.resultCode).put(' ').text(b.resultName);
    else if (b.originator)
        line.text("from: ").bip(*b.originator);
    else if (b.timeToLive)
        line.text("Time to live = ").decimal(*b.timeToLive);
    else if (b.deleteEntry)
        line.bip(*b.deleteEntry);
    else
        return showEntries(view, b);
    view.AppendLine(line.view());
}

// The codec's own lines, or the name and why the codec refused the datagram.
void showIpv6(LogView &view, const Ipv6Bvll &b, std::span<const std::uint8_t> npdu)
{
    view.SetLineColor(clPurple);
    if (!b.whole()) {
        view.AppendLine(b.name);
        std::string line = "Malformed: ";
        line += b.malformed;
        view.AppendLine(line);
        return;
    }
    ipv6::describe(b.message(npdu), [&view](std::string_view line) { view.AppendLine(line); });
}

} // namespace

void ShowSummary(LogView &view, const DecodedBvll &decoded)
{
    // A datagram of unknown BVLL prints no summary.
    if (const Ipv4Bvll *b = decoded.ipv4())
        showIpv4(view, *b);
    else if (const Ipv6Bvll *b6 = decoded.ipv6())
        showIpv6(view, *b6, decoded.npdu.value_or(std::span<const std::uint8_t> {}));
}

void ShowDump(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
              TColor colour)
{
    // Without the header the first four octets are skipped, whatever they are.
    const std::size_t first = options.showHeader ? 0 : std::min(message.size(), kHeaderSize);
    view.SetLineColor(colour);
    std::array<char, kGroupsPerLine * kGroupWidth> line;
    std::size_t used = 0;
    for (const std::uint8_t octet : message.subspan(first)) {
        // High nibble then low, so 0xBA becomes "BA ".
        line[used++] = kHexDigits[octet >> 4];
        line[used++] = kHexDigits[octet & 0xF];
        line[used++] = ' ';
        // A full row is flushed at 48 characters: 600 octets make 37 rows and a last one of 8
        // octets.
        if (used == line.size()) {
            view.AppendLine({line.data(), used});
            used = 0;
        }
    }
    if (used > 0)
        view.AppendLine({line.data(), used});
}

void ShowSender(LogView &view, std::string_view fromIp)
{
    view.SetLineColor(clGreen);
    // A dotted IPv4 address fits on the stack; anything longer is still shown whole.
    LineBuffer line;
    // Strictly less leaves room for the colon.
    if (fromIp.size() < LineBuffer::kCapacity) {
        line.text(fromIp).put(':');
        view.AppendLine(line.view());
    } else {
        std::string text(fromIp);
        text += ':';
        view.AppendLine(text);
    }
}

void ShowSeparator(LogView &view)
{
    view.SetLineColor(clBlack);
    view.AppendLine(kSeparator);
    // Called once per packet, after its last line.
    view.RevealEnd();
}

void ShowPacket(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
                TColor colour)
{
    // The decode runs only when verbose; the dump reads the raw octets.
    if (options.verbose)
        ShowSummary(view, decodeBvll(message));
    ShowDump(view, options, message, colour);
    ShowSeparator(view);
}

void ShowReceived(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
                  std::string_view fromIp)
{
    ShowSender(view, fromIp);
    ShowPacket(view, options, message, clBlue);
}

void ShowSent(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message)
{
    ShowPacket(view, options, message, clBlack);
}

} // namespace bvll
