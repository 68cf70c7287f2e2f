// Drives the packet display with arbitrary datagrams, switch settings and counts.
//
// Input: octet 0 = control
//   bit 0 verbose, bit 1 show header, bits 2-3 entry point (0/1 ShowPacket,
//   2 ShowReceived, 3 ShowSent), bit 4: octets 1-2 follow, a big-endian amount
//   taken off the end of the message (down to nothing).
// The rest is the message.
#include "bvll/display.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace {

// Checks each line as it arrives instead of keeping it.
class CheckingView : public bvll::LogView
{
public:
    void SetLineColor(bvll::TColor) override { }
    void AppendLine(std::string_view text) override
    {
        // 48 for a dump line; an Annex U complaint names its function and both
        // lengths ("Malformed: a Delete Foreign Device Table Entry of 4096 octets ...").
        if (text.size() > 96 || text.find('\0') != std::string_view::npos
            || text.find('\n') != std::string_view::npos)
            std::abort();
        last = text == "----------";
        ++lines;
    }
    void RevealEnd() override
    {
        if (!last) // the end is revealed after the separator
            std::abort();
        ++reveals;
    }
    bool last = false;
    std::size_t lines = 0;
    int reveals = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const std::uint8_t control = data[0];
    std::size_t offset = 1;
    std::int32_t cut = 0;
    if (control & 0x10) {
        if (size < 3)
            return 0;
        cut = static_cast<std::int32_t>((data[1] << 8) | data[2]);
        offset = 3;
    }
    const std::size_t messageSize = size - offset;
    // Exactly the message on the heap, so a read past it is caught.
    auto message = std::make_unique<std::uint8_t[]>(messageSize);
    if (messageSize > 0)
        std::memcpy(message.get(), data + offset, messageSize);
    const std::span<const std::uint8_t> m(
            message.get(), messageSize - std::min(messageSize, static_cast<std::size_t>(cut)));

    const bvll::DisplayOptions options {(control & 0x01) != 0, (control & 0x02) != 0};
    CheckingView view;
    switch ((control >> 2) & 0x03) {
    case 0:
        bvll::ShowPacket(view, options, m, bvll::clBlue);
        break;
    case 1:
        bvll::ShowPacket(view, options, m, bvll::clBlack);
        break;
    case 2:
        bvll::ShowReceived(view, options, m, "192.0.2.10");
        break;
    default:
        bvll::ShowSent(view, options, m);
        break;
    }
    if (view.reveals != 1)
        std::abort();
    return 0;
}
