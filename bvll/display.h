#pragma once

// Writes BVLL messages to the log: a decoded summary (verbose mode), a hex dump
// in the caller's colour and a separator. Pure: the window supplies the view. The
// summary is a rendering of the decoded model (bvll/decoded.h), never a decoder.

#include <cstdint>
#include <span>
#include <string_view>

namespace bvll {

struct TColor
{
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    friend constexpr bool operator==(TColor, TColor) = default;
};

inline constexpr TColor clGreen {0, 128, 0};
inline constexpr TColor clPurple {128, 0, 128};
inline constexpr TColor clBlue {0, 0, 255};
inline constexpr TColor clBlack {0, 0, 0};

// The three operations the display needs of the log view.
class LogView
{
public:
    virtual ~LogView() = default;
    // Lines appended from now on take this colour; earlier lines keep theirs.
    virtual void SetLineColor(TColor colour) = 0;
    // Adds text as a new last line.
    virtual void AppendLine(std::string_view text) = 0;
    // Keeps the newest line in sight from now on, whatever has the focus.
    virtual void RevealEnd() = 0;
};

// The two check boxes, read by the caller once per message.
struct DisplayOptions
{
    bool verbose = true; // "Verbose Mode"
    bool showHeader = true; // "Show BVLL Header"
};

struct DecodedBvll;

// The parts of ShowPacket, for a front end that shows more of a datagram before its
// separator. The summary lines are purple; nothing for a datagram of no known BVLL.
void ShowSummary(LogView &view, const DecodedBvll &decoded);
// The hex dump, 16 octets a line, without the header when options say so.
void ShowDump(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
              TColor colour);
// Green "<fromIp>:".
void ShowSender(LogView &view, std::string_view fromIp);
// The black separator; the end is revealed.
void ShowSeparator(LogView &view);

// message is the datagram as received or the request as built; no octet past its
// end is ever read, whatever its BVLC length claims.
void ShowPacket(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
                TColor colour);
// Green sender line "<fromIp>:", then the message with a blue dump.
void ShowReceived(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message,
                  std::string_view fromIp);
// The message with a black dump.
void ShowSent(LogView &view, DisplayOptions options, std::span<const std::uint8_t> message);

} // namespace bvll
