#pragma once

// Text into UTF-8, the one encoding the tools print: Latin-1 (the window's log
// lines, BACnet character set 5) and the code points of UCS-2 and UCS-4.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bvll {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// A surrogate or a value past U+10FFFF becomes U+FFFD.
inline void appendUtf8(std::string &out, char32_t c)
{
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = kReplacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Each octet is the code point of the same number.
inline void appendLatin1AsUtf8(std::string &out, std::string_view latin1)
{
    for (const char c : latin1)
        appendUtf8(out, static_cast<unsigned char>(c));
}

} // namespace bvll
