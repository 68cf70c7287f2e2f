#include "bvll/printable.h"

namespace bvll {
namespace {

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Format characters that reorder or break a line of text as shown.
bool layoutControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029
            || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

Character characterAt(std::string_view text)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return {1, lead >= 0x20 && lead != 0x7F};
    // Well-formed sequences (the standard's table of them): the second octet's
    // range depends on the first, which rules out overlong forms and surrogates.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {};
    }
    if (text.size() < length || at(1) < low || at(1) > high)
        return {};
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(at(i)))
            return {};
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (at(i) & 0x3F);
    // C1 controls: U+0080 to U+009F.
    return {length, c > 0x9F && !layoutControl(c)};
}

void appendPrintable(std::string &out, std::string_view text)
{
    forEachPrintable(text, [&](std::string_view run) { out += run; });
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendPrintable(out, text);
    return out;
}

} // namespace bvll
