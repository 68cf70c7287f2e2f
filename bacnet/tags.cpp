/*
 * Reads and writes BACnet tagged elements. readElement splits one tag header from its content, and
 * the decode functions turn that content into values. Reader walks a span from an offset: it peeks
 * at the next element and moves past it only when the whole read succeeds, so a failed typed read
 * leaves the position where it was. Writer fills a fixed output buffer through raw(), and its ok_
 * flag stays false after the first overflow or invalid argument, so a whole sequence of writes can
 * be checked once at the end.
 */
#include "tags.h"

#include "bvll/utf8.h"

#include <bit>
#include <limits>

namespace bacnet {
namespace {

constexpr std::uint8_t kContextBit = 0x08;
// Length/value/type field values: 5 means the length follows in the next octets, and 6 and 7 mark
// opening and closing tags.
constexpr std::uint8_t kLvtExtended = 5;
constexpr std::uint8_t kLvtOpening = 6;
constexpr std::uint8_t kLvtClosing = 7;
// A tag number of 15 in the high nibble means the real number follows in its own octet.
constexpr std::uint8_t kExtendedTagNumber = 15;
// After lvt 5, these octets announce a 2-octet or 4-octet length; any other octet is itself the
// length.
constexpr std::uint8_t kExtendedLength16 = 254;
constexpr std::uint8_t kExtendedLength32 = 255;
// Deepest nesting of opening tags walked over; far beyond any value this tool reads.
constexpr std::size_t kMaxNesting = 32;

// Callers pass at most 4 octets, so nothing is shifted out; for example {0x01, 0x2C} gives 300.
std::uint32_t bigEndian(std::span<const std::uint8_t> octets)
{
    std::uint32_t value = 0;
    for (const std::uint8_t octet : octets)
        value = (value << 8) | octet;
    return value;
}

// Octets of the shortest big-endian form of value, 1 to 4.
std::size_t unsignedOctets(std::uint32_t value)
{
    std::size_t n = 1;
    // For 0x1234: 0x1234 >> 8 is 0x12, so n becomes 2; 0x1234 >> 16 is 0, so 2 octets.
    while (n < 4 && (value >> (8 * n)) != 0)
        ++n;
    return n;
}

// Octets of the shortest two's complement form of value, 1 to 4.
std::size_t signedOctets(std::int32_t value)
{
    // For -129: it is outside -128..127 but inside -32768..32767, so 2 octets.
    if (value >= -128 && value <= 127)
        return 1;
    if (value >= -32768 && value <= 32767)
        return 2;
    if (value >= -8388608 && value <= 8388607)
        return 3;
    return 4;
}

// UCS-2 and UCS-4: code points of width octets each, big-endian; nullopt when the
// octets are not a whole number of them.
std::optional<std::string> ucsToUtf8(std::span<const std::uint8_t> octets, std::size_t width)
{
    // For example, 5 octets of UCS-2 are refused rather than dropping the odd octet.
    if (octets.size() % width != 0)
        return std::nullopt;
    std::string text;
    text.reserve(octets.size());
    for (std::size_t i = 0; i < octets.size(); i += width) {
        char32_t c = 0;
        // Builds the code point big-endian from width octets, then appends its UTF-8 form.
        for (std::size_t k = 0; k < width; ++k)
            c = (c << 8) | octets[i + k];
        bvll::appendUtf8(text, c);
    }
    return text;
}

} // namespace

// For 0x21 0x05: the number is 2, the context bit is clear and lvt is 1, so the content is {0x05}
// and headerSize is 1. Returns nullopt whenever the header or the announced length runs past the
// end of data.
std::optional<Element> readElement(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return std::nullopt;
    const std::uint8_t first = data[0];
    Tag tag;
    tag.number = static_cast<std::uint8_t>(first >> 4);
    tag.context = (first & kContextBit) != 0;
    tag.lvt = static_cast<std::uint8_t>(first & 0x07);
    std::size_t pos = 1;
    if (tag.number == kExtendedTagNumber) {
        // 0xFF is refused as an extended tag number; Writer refuses to write it for the same
        // reason.
        if (data.size() < 2 || data[1] == 0xFF)
            return std::nullopt;
        tag.number = data[1];
        pos = 2;
    }
    // Opening and closing tags carry no length and no content; they are valid only with the
    // context bit set.
    if (tag.lvt == kLvtOpening || tag.lvt == kLvtClosing) {
        if (!tag.context)
            return std::nullopt;
        tag.kind = tag.lvt == kLvtOpening ? TagKind::Opening : TagKind::Closing;
        tag.headerSize = pos;
        return Element {tag, data.subspan(pos, 0)};
    }
    std::uint32_t length = tag.lvt;
    // An application Boolean keeps its value in lvt (0 or 1) and has no content octets; a
    // context-tagged Boolean goes through the normal length path instead.
    if (!tag.context && tag.number == static_cast<std::uint8_t>(ApplicationTag::Boolean)) {
        if (tag.lvt > 1)
            return std::nullopt;
        length = 0;
    } else if (tag.lvt == kLvtExtended) {
        if (pos >= data.size())
            return std::nullopt;
        const std::uint8_t extended = data[pos++];
        std::size_t octets = 0;
        // For 0x65 0xFE 0x01 0x00: the number is 6, lvt is 5, then 254 selects 2 length octets,
        // giving 256, with headerSize 4.
        if (extended == kExtendedLength16)
            octets = 2;
        else if (extended == kExtendedLength32)
            octets = 4;
        if (octets == 0) {
            length = extended;
        } else {
            if (data.size() - pos < octets)
                return std::nullopt;
            length = bigEndian(data.subspan(pos, octets));
            pos += octets;
        }
    }
    // The check is written as a subtraction from the remaining size so it cannot overflow; pos
    // never exceeds data.size() at this point.
    if (length > data.size() - pos)
        return std::nullopt;
    tag.length = length;
    tag.headerSize = pos;
    return Element {tag, data.subspan(pos, length)};
}

std::optional<std::uint32_t> decodeUnsigned(std::span<const std::uint8_t> content)
{
    // Content of 0 or more than 4 octets cannot be a 32-bit value and is refused.
    if (content.empty() || content.size() > 4)
        return std::nullopt;
    return bigEndian(content);
}

std::optional<std::int32_t> decodeSigned(std::span<const std::uint8_t> content)
{
    if (content.empty() || content.size() > 4)
        return std::nullopt;
    // Starts from all ones when the top bit is set, so shifting in the octets sign-extends: {0xFF,
    // 0x7F} gives 0xFFFFFF7F, which is -129.
    std::uint32_t value = (content[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (const std::uint8_t octet : content)
        value = (value << 8) | octet;
    return static_cast<std::int32_t>(value);
}

std::optional<float> decodeReal(std::span<const std::uint8_t> content)
{
    if (content.size() != 4)
        return std::nullopt;
    return std::bit_cast<float>(bigEndian(content));
}

std::optional<double> decodeDouble(std::span<const std::uint8_t> content)
{
    if (content.size() != 8)
        return std::nullopt;
    // Joins the two 32-bit halves into the 64-bit IEEE pattern.
    const std::uint64_t high = bigEndian(content.first(4));
    const std::uint64_t low = bigEndian(content.subspan(4));
    return std::bit_cast<double>((high << 32) | low);
}

std::optional<std::string> decodeCharacterString(std::span<const std::uint8_t> content)
{
    if (content.empty())
        return std::nullopt;
    // The first content octet names the character set, and the rest is the text; an unknown set
    // gives nullopt.
    const auto text = content.subspan(1);
    // UTF-8 text is copied as it is.
    if (content[0] == kCharsetUtf8)
        return std::string(text.begin(), text.end());
    if (content[0] == kCharsetIso8859_1) {
        std::string utf8;
        utf8.reserve(text.size());
        bvll::appendLatin1AsUtf8(utf8, {reinterpret_cast<const char *>(text.data()), text.size()});
        return utf8;
    }
    if (content[0] == kCharsetUcs2)
        return ucsToUtf8(text, 2);
    if (content[0] == kCharsetUcs4)
        return ucsToUtf8(text, 4);
    return std::nullopt;
}

std::optional<BitString> decodeBitString(std::span<const std::uint8_t> content)
{
    // The first octet counts the unused bits of the last octet (0..7); with no data octets it must
    // be 0.
    if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0))
        return std::nullopt;
    return BitString {content[0], {content.begin() + 1, content.end()}};
}

std::optional<Date> decodeDate(std::span<const std::uint8_t> content)
{
    if (content.size() != 4)
        return std::nullopt;
    return Date {content[0], content[1], content[2], content[3]};
}

std::optional<Time> decodeTime(std::span<const std::uint8_t> content)
{
    if (content.size() != 4)
        return std::nullopt;
    return Time {content[0], content[1], content[2], content[3]};
}

std::optional<ObjectIdentifier> decodeObjectIdentifier(std::span<const std::uint8_t> content)
{
    if (content.size() != 4)
        return std::nullopt;
    return unpackObjectIdentifier(bigEndian(content));
}

std::optional<ApplicationValue> decodeApplicationValue(const Element &element)
{
    const Tag &tag = element.tag;
    // Only application-tagged primitives are decoded here; context tags and opening or closing
    // tags give nullopt.
    if (tag.context || tag.kind != TagKind::Primitive)
        return std::nullopt;
    const auto c = element.content;
    // Each decoder gives an optional of its own type; this lifts it into the variant.
    const auto lift = [](const auto &decoded) -> std::optional<ApplicationValue> {
        if (!decoded)
            return std::nullopt;
        return ApplicationValue {*decoded};
    };
    switch (static_cast<ApplicationTag>(tag.number)) {
    case ApplicationTag::Null:
        return c.empty() ? std::optional<ApplicationValue> {std::monostate {}} : std::nullopt;
    case ApplicationTag::Boolean:
        // The Boolean value comes from lvt, because readElement gives it no content.
        return ApplicationValue {tag.lvt == 1};
    case ApplicationTag::Unsigned:
        return lift(decodeUnsigned(c));
    case ApplicationTag::Signed:
        return lift(decodeSigned(c));
    case ApplicationTag::Real:
        return lift(decodeReal(c));
    case ApplicationTag::Double:
        return lift(decodeDouble(c));
    case ApplicationTag::OctetString:
        return ApplicationValue {std::vector<std::uint8_t>(c.begin(), c.end())};
    case ApplicationTag::CharacterString:
        return lift(decodeCharacterString(c));
    case ApplicationTag::BitString:
        return lift(decodeBitString(c));
    // Enumerated is wrapped in its own type so that the variant keeps it apart from Unsigned,
    // which also holds a uint32_t.
    case ApplicationTag::Enumerated: {
        const auto value = decodeUnsigned(c);
        return value ? std::optional<ApplicationValue> {Enumerated {*value}} : std::nullopt;
    }
    case ApplicationTag::Date:
        return lift(decodeDate(c));
    case ApplicationTag::Time:
        return lift(decodeTime(c));
    case ApplicationTag::ObjectIdentifier:
        return lift(decodeObjectIdentifier(c));
    }
    return std::nullopt; // reserved tags 13 and up
}

// Reader

std::optional<Element> Reader::next()
{
    // Like peek(), but advances past the element when one was read.
    auto element = peek();
    if (element)
        offset_ += element->size();
    return element;
}

bool Reader::nextIsContext(std::uint8_t n) const
{
    const auto e = peek();
    return e && e->tag.isContext(n);
}

bool Reader::nextIsOpening(std::uint8_t n) const
{
    const auto e = peek();
    return e && e->tag.isOpening(n);
}

bool Reader::nextIsClosing(std::uint8_t n) const
{
    const auto e = peek();
    return e && e->tag.isClosing(n);
}

bool Reader::opening(std::uint8_t n)
{
    if (!nextIsOpening(n))
        return false;
    next();
    return true;
}

bool Reader::closing(std::uint8_t n)
{
    if (!nextIsClosing(n))
        return false;
    next();
    return true;
}

// Returns the octets between opening tag n and its matching closing tag n, and moves past the
// closing tag. For 0x3E 0x21 0x05 0x3F with n 3, it returns {0x21, 0x05}. The offset changes only
// on success.
std::optional<std::span<const std::uint8_t>> Reader::enclosed(std::uint8_t n)
{
    const auto open = peek();
    if (!open || !open->tag.isOpening(n))
        return std::nullopt;
    const std::size_t start = offset_ + open->size();
    // Holds the tag numbers of nested opening tags; each closing tag must match the innermost open
    // one.
    std::array<std::uint8_t, kMaxNesting> stack {};
    std::size_t depth = 0;
    std::size_t pos = start;
    while (pos < data_.size()) {
        const auto e = readElement(data_.subspan(pos));
        if (!e)
            return std::nullopt;
        if (e->tag.kind == TagKind::Opening) {
            // Nesting deeper than kMaxNesting is refused instead of overflowing the stack.
            if (depth == stack.size())
                return std::nullopt;
            stack[depth++] = e->tag.number;
        } else if (e->tag.kind == TagKind::Closing) {
            // A closing tag at depth 0 ends the value, but only if it closes n itself.
            if (depth == 0) {
                if (e->tag.number != n)
                    return std::nullopt;
                offset_ = pos + e->size();
                return data_.subspan(start, pos - start);
            }
            if (stack[--depth] != e->tag.number)
                return std::nullopt;
        }
        pos += e->size();
    }
    // The data ended before the closing tag n.
    return std::nullopt;
}

bool Reader::skip()
{
    const auto e = peek();
    // Refuses a closing tag, so a loop that skips elements stops at the end of the enclosing
    // constructed value; an opening tag skips the whole value through enclosed.
    if (!e || e->tag.kind == TagKind::Closing)
        return false;
    if (e->tag.kind == TagKind::Opening)
        return enclosed(e->tag.number).has_value();
    offset_ += e->size();
    return true;
}

// Consumes one element with application tag t and returns its raw content without decoding it.
std::optional<std::span<const std::uint8_t>> Reader::application(ApplicationTag t)
{
    const auto e = peek();
    if (!e || !e->tag.isApplication(t))
        return std::nullopt;
    offset_ += e->size();
    return e->content;
}

// Same as application(), for context tag n.
std::optional<std::span<const std::uint8_t>> Reader::context(std::uint8_t n)
{
    const auto e = peek();
    if (!e || !e->tag.isContext(n))
        return std::nullopt;
    offset_ += e->size();
    return e->content;
}

namespace {

// Reads one primitive with get and decodes it; consumes it only when both succeed.
template<class Get, class Decode>
auto readDecoded(Reader &reader, Get get, Decode decode) -> decltype(decode({}))
{
    Reader trial = reader;
    const auto content = get(trial);
    if (!content)
        return std::nullopt;
    auto value = decode(*content);
    if (value)
        reader = trial;
    return value;
}

auto appGet(ApplicationTag t)
{
    return [t](Reader &r) { return r.application(t); };
}

auto ctxGet(std::uint8_t n)
{
    return [n](Reader &r) { return r.context(n); };
}

// Wraps the content in an optional so it fits the decoder shape that readDecoded expects.
std::optional<std::vector<std::uint8_t>> octets(std::span<const std::uint8_t> content)
{
    return std::vector<std::uint8_t>(content.begin(), content.end());
}

// A context Boolean carries its value in one content octet, 0 or 1, unlike the application form.
std::optional<bool> contextBooleanContent(std::span<const std::uint8_t> content)
{
    if (content.size() != 1 || content[0] > 1)
        return std::nullopt;
    return content[0] == 1;
}

} // namespace

// Takes the value from lvt, matching readElement, which gives an application Boolean no content.
std::optional<bool> Reader::applicationBoolean()
{
    const auto e = peek();
    if (!e || !e->tag.isApplication(ApplicationTag::Boolean))
        return std::nullopt;
    offset_ += e->size();
    return e->tag.lvt == 1;
}

std::optional<std::uint32_t> Reader::applicationUnsigned()
{
    return readDecoded(*this, appGet(ApplicationTag::Unsigned), decodeUnsigned);
}

std::optional<std::uint32_t> Reader::applicationEnumerated()
{
    return readDecoded(*this, appGet(ApplicationTag::Enumerated), decodeUnsigned);
}

std::optional<std::vector<std::uint8_t>> Reader::applicationOctetString()
{
    return readDecoded(*this, appGet(ApplicationTag::OctetString), octets);
}

std::optional<std::string> Reader::applicationCharacterString()
{
    return readDecoded(*this, appGet(ApplicationTag::CharacterString), decodeCharacterString);
}

std::optional<ObjectIdentifier> Reader::applicationObjectIdentifier()
{
    return readDecoded(*this, appGet(ApplicationTag::ObjectIdentifier), decodeObjectIdentifier);
}

std::optional<ApplicationValue> Reader::applicationValue()
{
    const auto e = peek();
    if (!e)
        return std::nullopt;
    auto value = decodeApplicationValue(*e);
    if (value)
        offset_ += e->size();
    return value;
}

std::optional<bool> Reader::contextBoolean(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), contextBooleanContent);
}

std::optional<std::uint32_t> Reader::contextUnsigned(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), decodeUnsigned);
}

// Reads the same octets as contextUnsigned; only the meaning given by the caller differs.
std::optional<std::uint32_t> Reader::contextEnumerated(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), decodeUnsigned);
}

std::optional<std::vector<std::uint8_t>> Reader::contextOctetString(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), octets);
}

std::optional<std::string> Reader::contextCharacterString(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), decodeCharacterString);
}

std::optional<ObjectIdentifier> Reader::contextObjectIdentifier(std::uint8_t n)
{
    return readDecoded(*this, ctxGet(n), decodeObjectIdentifier);
}

// Writer

void Writer::raw(std::uint8_t octet)
{
    // Once ok_ is false, every later write is dropped, so a partial encoding is never mistaken for
    // a good one.
    if (!ok_ || size_ >= out_.size()) {
        ok_ = false;
        return;
    }
    out_[size_++] = octet;
}

void Writer::raw(std::span<const std::uint8_t> octets)
{
    // Writes all the octets or none; out_.size() - size_ cannot wrap, because size_ never passes
    // out_.size().
    if (!ok_ || octets.size() > out_.size() - size_) {
        ok_ = false;
        return;
    }
    for (const std::uint8_t octet : octets)
        out_[size_++] = octet;
}

namespace {

// Octet 0 of a tag, and whether the number needs its own octet.
std::uint8_t firstOctet(std::uint8_t number, bool context, std::uint8_t lvt)
{
    // For number 20, context, lvt 6: this gives 0xF0 | 0x08 | 6 = 0xFE, and the caller then writes
    // 20 as its own octet.
    const auto high = static_cast<std::uint8_t>(number < kExtendedTagNumber ? number << 4 : 0xF0);
    return static_cast<std::uint8_t>(high | (context ? kContextBit : 0) | lvt);
}

} // namespace

void Writer::tag(std::uint8_t number, bool context, std::uint32_t length)
{
    // 0xFF is refused, because readElement rejects it as an extended tag number.
    if (number == 0xFF) {
        ok_ = false;
        return;
    }
    // Lengths 0..4 fit in lvt; anything longer sets lvt to 5 and writes the length after the
    // header.
    raw(firstOctet(number, context,
                   length <= 4 ? static_cast<std::uint8_t>(length) : kLvtExtended));
    if (number >= kExtendedTagNumber)
        raw(number);
    if (length <= 4)
        return;
    // Length 300 gives lvt 5, then 0xFE 0x01 0x2C; a length from 5 to 253 takes a single octet,
    // and one above 65535 takes 0xFF and 4 octets.
    if (length < kExtendedLength16) {
        raw(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        raw(kExtendedLength16);
        raw(static_cast<std::uint8_t>(length >> 8));
        raw(static_cast<std::uint8_t>(length));
    } else {
        raw(kExtendedLength32);
        for (int shift = 24; shift >= 0; shift -= 8)
            raw(static_cast<std::uint8_t>(length >> shift));
    }
}

void Writer::opening(std::uint8_t n)
{
    if (n == 0xFF) {
        ok_ = false;
        return;
    }
    raw(firstOctet(n, true, kLvtOpening));
    if (n >= kExtendedTagNumber)
        raw(n);
}

void Writer::closing(std::uint8_t n)
{
    if (n == 0xFF) {
        ok_ = false;
        return;
    }
    raw(firstOctet(n, true, kLvtClosing));
    if (n >= kExtendedTagNumber)
        raw(n);
}

void Writer::primitive(std::uint8_t number, bool context, std::span<const std::uint8_t> content)
{
    // The tag length field is 32 bits, so content beyond that cannot be described.
    if (content.size() > std::numeric_limits<std::uint32_t>::max()) {
        ok_ = false;
        return;
    }
    tag(number, context, static_cast<std::uint32_t>(content.size()));
    raw(content);
}

void Writer::unsignedContent(std::uint8_t number, bool context, std::uint32_t value)
{
    // For 0x1234 this writes the two octets {0x12, 0x34}, using the shortest form.
    const std::size_t n = unsignedOctets(value);
    std::array<std::uint8_t, 4> octets {};
    for (std::size_t i = 0; i < n; ++i)
        octets[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
    primitive(number, context, std::span(octets).first(n));
}

void Writer::signedContent(std::uint8_t number, bool context, std::int32_t value)
{
    const std::size_t n = signedOctets(value);
    // For -129: n is 2, the bits are 0xFFFFFF7F, and the content is {0xFF, 0x7F}.
    const auto bits = static_cast<std::uint32_t>(value);
    std::array<std::uint8_t, 4> octets {};
    for (std::size_t i = 0; i < n; ++i)
        octets[i] = static_cast<std::uint8_t>(bits >> (8 * (n - 1 - i)));
    primitive(number, context, std::span(octets).first(n));
}

void Writer::stringContent(std::uint8_t number, bool context, std::string_view utf8)
{
    // Uses >= because the charset octet adds one to the length.
    if (utf8.size() >= std::numeric_limits<std::uint32_t>::max()) {
        ok_ = false;
        return;
    }
    tag(number, context, static_cast<std::uint32_t>(utf8.size() + 1));
    // Always writes the UTF-8 charset octet, so the text goes out as it is.
    raw(kCharsetUtf8);
    for (const char c : utf8)
        raw(static_cast<std::uint8_t>(c));
}

void Writer::objectIdContent(std::uint8_t number, bool context, ObjectIdentifier id)
{
    // Checks the type and instance against their ranges before packing, so no field is cut short.
    if (id.type > kMaxObjectType || id.instance > kMaxInstance) {
        ok_ = false;
        return;
    }
    const std::uint32_t raw32 = packObjectIdentifier(id);
    const std::array<std::uint8_t, 4> octets = {
            static_cast<std::uint8_t>(raw32 >> 24), static_cast<std::uint8_t>(raw32 >> 16),
            static_cast<std::uint8_t>(raw32 >> 8), static_cast<std::uint8_t>(raw32)};
    primitive(number, context, octets);
}

namespace {

constexpr auto tagNumber(ApplicationTag t)
{
    return static_cast<std::uint8_t>(t);
}

} // namespace

void Writer::applicationNull()
{
    tag(tagNumber(ApplicationTag::Null), false, 0);
}

void Writer::applicationBoolean(bool value)
{
    // The value goes in lvt with no content octets, matching readElement.
    raw(firstOctet(tagNumber(ApplicationTag::Boolean), false, value ? 1 : 0));
}

void Writer::applicationUnsigned(std::uint32_t value)
{
    unsignedContent(tagNumber(ApplicationTag::Unsigned), false, value);
}

void Writer::applicationSigned(std::int32_t value)
{
    signedContent(tagNumber(ApplicationTag::Signed), false, value);
}

void Writer::applicationReal(float value)
{
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::array<std::uint8_t, 4> octets = {
            static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    primitive(tagNumber(ApplicationTag::Real), false, octets);
}

void Writer::applicationDouble(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    std::array<std::uint8_t, 8> octets {};
    for (std::size_t i = 0; i < octets.size(); ++i)
        octets[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
    primitive(tagNumber(ApplicationTag::Double), false, octets);
}

void Writer::applicationOctetString(std::span<const std::uint8_t> octets)
{
    primitive(tagNumber(ApplicationTag::OctetString), false, octets);
}

void Writer::applicationCharacterString(std::string_view utf8)
{
    stringContent(tagNumber(ApplicationTag::CharacterString), false, utf8);
}

void Writer::applicationBitString(const BitString &bits)
{
    // Keeps the rules of decodeBitString, so every bit string written can be read back.
    if (bits.unusedBits > 7 || (bits.octets.empty() && bits.unusedBits != 0)
        || bits.octets.size() >= std::numeric_limits<std::uint32_t>::max()) {
        ok_ = false;
        return;
    }
    tag(tagNumber(ApplicationTag::BitString), false,
        static_cast<std::uint32_t>(bits.octets.size() + 1));
    raw(bits.unusedBits);
    raw(bits.octets);
}

void Writer::applicationEnumerated(std::uint32_t value)
{
    unsignedContent(tagNumber(ApplicationTag::Enumerated), false, value);
}

void Writer::applicationDate(Date date)
{
    const std::array<std::uint8_t, 4> octets = {date.year, date.month, date.day, date.weekday};
    primitive(tagNumber(ApplicationTag::Date), false, octets);
}

void Writer::applicationTime(Time time)
{
    const std::array<std::uint8_t, 4> octets = {time.hour, time.minute, time.second,
                                                time.hundredths};
    primitive(tagNumber(ApplicationTag::Time), false, octets);
}

void Writer::applicationObjectIdentifier(ObjectIdentifier id)
{
    objectIdContent(tagNumber(ApplicationTag::ObjectIdentifier), false, id);
}

void Writer::applicationValue(const ApplicationValue &value)
{
    // Dispatches on the variant alternative; Enumerated and uint32_t map to different tags.
    struct Visitor
    {
        Writer &w;
        void operator()(std::monostate) const { w.applicationNull(); }
        void operator()(bool v) const { w.applicationBoolean(v); }
        void operator()(std::uint32_t v) const { w.applicationUnsigned(v); }
        void operator()(std::int32_t v) const { w.applicationSigned(v); }
        void operator()(float v) const { w.applicationReal(v); }
        void operator()(double v) const { w.applicationDouble(v); }
        void operator()(const std::vector<std::uint8_t> &v) const { w.applicationOctetString(v); }
        void operator()(const std::string &v) const { w.applicationCharacterString(v); }
        void operator()(const BitString &v) const { w.applicationBitString(v); }
        void operator()(Enumerated v) const { w.applicationEnumerated(v.value); }
        void operator()(Date v) const { w.applicationDate(v); }
        void operator()(Time v) const { w.applicationTime(v); }
        void operator()(ObjectIdentifier v) const { w.applicationObjectIdentifier(v); }
    };
    std::visit(Visitor {*this}, value);
}

void Writer::contextNull(std::uint8_t n)
{
    tag(n, true, 0);
}

void Writer::contextBoolean(std::uint8_t n, bool value)
{
    // One content octet, matching contextBooleanContent on the reading side.
    const std::uint8_t octet = value ? 1 : 0;
    primitive(n, true, std::span(&octet, 1));
}

void Writer::contextUnsigned(std::uint8_t n, std::uint32_t value)
{
    unsignedContent(n, true, value);
}

void Writer::contextSigned(std::uint8_t n, std::int32_t value)
{
    signedContent(n, true, value);
}

void Writer::contextEnumerated(std::uint8_t n, std::uint32_t value)
{
    unsignedContent(n, true, value);
}

void Writer::contextOctetString(std::uint8_t n, std::span<const std::uint8_t> octets)
{
    primitive(n, true, octets);
}

void Writer::contextCharacterString(std::uint8_t n, std::string_view utf8)
{
    stringContent(n, true, utf8);
}

void Writer::contextObjectIdentifier(std::uint8_t n, ObjectIdentifier id)
{
    objectIdContent(n, true, id);
}

} // namespace bacnet
