#include "display.h"

#include "bvll.h"

#include <string>

namespace bvll {

void ShowPacket(LogView &view, DisplayOptions, const std::uint8_t *, std::int32_t, TColor)
{
    // TODO: decode and dump
    view.SetLineColor(clBlack);
    view.AppendLine("----------");
    view.RevealEnd();
}

void ShowReceived(LogView &view, DisplayOptions options, const std::uint8_t *message,
                  std::int32_t count, std::string_view fromIp)
{
    view.SetLineColor(clGreen);
    std::string line(fromIp);
    line += ':';
    view.AppendLine(line);
    ShowPacket(view, options, message, count, clBlue);
}

void ShowSent(LogView &view, DisplayOptions options, const std::uint8_t *message,
              std::int32_t count)
{
    ShowPacket(view, options, message, count, clBlack);
}

} // namespace bvll
