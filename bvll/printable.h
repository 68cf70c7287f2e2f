#pragma once

// Text a device sent, made safe to show on a terminal: a name can hold escape
// sequences that set colours or the window's title, a line feed that forges an
// output line, or a bidirectional override that shows text in another order.
// Each of those, and each octet that does not begin well-formed UTF-8, becomes
// one '?'; every other character is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace bvll {

inline constexpr char kUnprintable = '?';

// The character that starts text (not empty): its length in octets, and whether it
// is shown as it is. An octet that begins no well-formed UTF-8 is one character.
struct Character
{
    std::size_t length = 1;
    bool printable = false;
};
Character characterAt(std::string_view text);

// Calls emit(std::string_view) with the printable runs of text, and with "?" in
// place of each character that is not printable.
template<class Emit> void forEachPrintable(std::string_view text, Emit &&emit)
{
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Character c = characterAt(text.substr(i));
        if (c.printable) {
            i += c.length;
            continue;
        }
        if (i > start)
            emit(text.substr(start, i - start));
        emit(std::string_view(&kUnprintable, 1));
        start = i += c.length;
    }
    if (i > start)
        emit(text.substr(start, i - start));
}

void appendPrintable(std::string &out, std::string_view text);
std::string printable(std::string_view text);

} // namespace bvll
