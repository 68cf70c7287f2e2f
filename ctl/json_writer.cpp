/*
 * Escapes text for JSON strings and holds the JsonWriter methods that are not inline. comma_
 * records whether the next item needs a separating comma: key clears it, so the value after a key
 * gets none, while values and closing brackets set it. Escaping copies runs of plain characters in
 * one append, escapes quotes, backslashes and control characters, and checks multi-octet UTF-8,
 * putting U+FFFD in place of each broken sequence.
 */
#include "ctl/json_writer.h"

#include <algorithm>
#include <charconv>

namespace ctl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// The UTF-8 sequence at s[i]: how many octets it needs, and how many of them are
// there and well formed (the lead octet included); 0 needed for a bad lead octet.
struct Sequence
{
    std::size_t needed = 0;
    std::size_t valid = 0;
};

Sequence sequenceAt(std::string_view s, std::size_t i)
{
    const auto at = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    Sequence q;
    // The second octet's range follows the UTF-8 rules: E0 needs A0 to BF (no overlong forms), ED
    // needs 80 to 9F (no surrogates), F0 needs 90 to BF, and F4 needs 80 to 8F (nothing above
    // U+10FFFF).
    unsigned char low = 0x80, high = 0xBF; // the second octet's range
    if (c >= 0xC2 && c <= 0xDF) {
        q.needed = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        q.needed = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        q.needed = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Lead octets 80 to C1 and F5 to FF are never valid, so needed stays 0.
        return q;
    }
    q.valid = 1;
    // Stops at the end of the text, so a truncated sequence comes back with valid below needed.
    while (q.valid < q.needed && i + q.valid < s.size()) {
        const unsigned char next = at(i + q.valid);
        if (q.valid == 1 ? next < low || next > high : next < 0x80 || next > 0xBF)
            break;
        ++q.valid;
    }
    return q;
}

} // namespace

void appendJsonEscaped(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plain = 0; // start of the run not yet copied
    std::size_t i = 0;
    // Copies text[plain, i), the run of characters that need no change.
    const auto flush = [&] { out.append(text.data() + plain, i - plain); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const Sequence q = sequenceAt(text, i);
            if (q.needed > 0 && q.valid == q.needed) {
                i += q.needed;
                continue;
            }
            // One replacement for the well-formed start of a sequence, as the library does.
            flush();
            out += kReplacement;
            // For example, E2 82 followed by 'A' gives needed 3 and valid 2: one U+FFFD, two
            // octets skipped, and copying goes on at 'A'. A bad lead octet has valid 0, so it is
            // skipped alone.
            i += std::max<std::size_t>(q.valid, 1);
            plain = i;
            continue;
        }
        flush();
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            break;
        }
        plain = ++i;
    }
    flush();
}

JsonWriter &JsonWriter::key(std::string_view name)
{
    separate();
    out_ += '"';
    appendJsonEscaped(out_, name);
    out_ += "\":";
    comma_ = false;
    return *this;
}

JsonWriter &JsonWriter::value(std::string_view text)
{
    separate();
    out_ += '"';
    appendJsonEscaped(out_, text);
    out_ += '"';
    comma_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(std::uint64_t number)
{
    separate();
    // 20 characters hold the largest uint64_t, 18446744073709551615, so to_chars cannot run out of
    // room.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, static_cast<std::size_t>(end - digits));
    comma_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(bool flag)
{
    separate();
    out_ += flag ? "true" : "false";
    comma_ = true;
    return *this;
}

JsonWriter &JsonWriter::null()
{
    separate();
    out_ += "null";
    comma_ = true;
    return *this;
}

JsonWriter &JsonWriter::raw(std::string_view json)
{
    separate();
    out_ += json;
    comma_ = true;
    return *this;
}

// comma_ is not set here; endString sets it, so nothing may be written between these two calls
// except the string's content.
std::string &JsonWriter::beginString()
{
    separate();
    out_ += '"';
    return out_;
}

JsonWriter &JsonWriter::endString()
{
    out_ += '"';
    comma_ = true;
    return *this;
}

} // namespace ctl
