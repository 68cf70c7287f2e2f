#pragma once

// Tagged encoding of the application layer (clause 20.2): a writer that builds
// into a span and a reader that walks a span, both strictly bounded.
//
// Tag header: octet 0 = tag number (bits 7-4) | class (bit 3, 1 = context) | L/V/T (bits 2-0)
//   tag number 15: the number (15..254) follows in one octet
//   L/V/T 0-4: content length; 5: the length follows (0-253 in one octet, 254 + two
//   octets, 255 + four octets); context class 6/7: opening/closing tag.
//   An application Boolean carries its value in L/V/T and has no content.
//
// Unsigned and Enumerated values are read as 32 bits: 1 to 4 content octets, longer
// contents are rejected (the properties this tool reads are all 32-bit).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bacnet {

enum class ApplicationTag : std::uint8_t {
    Null = 0,
    Boolean = 1,
    Unsigned = 2,
    Signed = 3,
    Real = 4,
    Double = 5,
    OctetString = 6,
    CharacterString = 7,
    BitString = 8,
    Enumerated = 9,
    Date = 10,
    Time = 11,
    ObjectIdentifier = 12,
};

inline constexpr std::uint8_t kCharsetUtf8 = 0;
inline constexpr std::uint8_t kCharsetUcs4 = 3; // ISO 10646, 4 octets a character
inline constexpr std::uint8_t kCharsetUcs2 = 4; // ISO 10646, 2 octets a character
inline constexpr std::uint8_t kCharsetIso8859_1 = 5;

// Object type (10 bits) and instance (22 bits).
struct ObjectIdentifier
{
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    friend constexpr bool operator==(const ObjectIdentifier &, const ObjectIdentifier &) = default;
};
inline constexpr std::uint16_t kMaxObjectType = 0x3FF;
inline constexpr std::uint32_t kMaxInstance = 0x3FFFFF; // also "any instance" in requests

constexpr std::uint32_t packObjectIdentifier(ObjectIdentifier id)
{
    return (static_cast<std::uint32_t>(id.type) << 22) | (id.instance & kMaxInstance);
}
constexpr ObjectIdentifier unpackObjectIdentifier(std::uint32_t raw)
{
    return {static_cast<std::uint16_t>(raw >> 22), raw & kMaxInstance};
}

// Octets as sent: year - 1900, month, day, weekday (1 = Monday); 255 = any.
struct Date
{
    std::uint8_t year = 255;
    std::uint8_t month = 255;
    std::uint8_t day = 255;
    std::uint8_t weekday = 255;
    friend constexpr bool operator==(const Date &, const Date &) = default;
};

// hour, minute, second, hundredths; 255 = any.
struct Time
{
    std::uint8_t hour = 255;
    std::uint8_t minute = 255;
    std::uint8_t second = 255;
    std::uint8_t hundredths = 255;
    friend constexpr bool operator==(const Time &, const Time &) = default;
};

// Bit 0 is the most significant bit of the first octet; the last octet has
// unusedBits (0-7) unused low bits.
struct BitString
{
    std::uint8_t unusedBits = 0;
    std::vector<std::uint8_t> octets;
    std::size_t size() const { return octets.size() * 8 - (octets.empty() ? 0 : unusedBits); }
    bool bit(std::size_t n) const { return n < size() && (octets[n / 8] & (0x80 >> (n % 8))) != 0; }
    friend bool operator==(const BitString &, const BitString &) = default;
};

struct Enumerated
{
    std::uint32_t value = 0;
    friend constexpr bool operator==(Enumerated, Enumerated) = default;
};

// Any one application-tagged primitive value.
using ApplicationValue = std::variant<std::monostate, // Null
                                      bool, std::uint32_t, std::int32_t, float, double,
                                      std::vector<std::uint8_t>, // Octet String
                                      std::string, // Character String, UTF-8
                                      BitString, Enumerated, Date, Time, ObjectIdentifier>;

enum class TagKind : std::uint8_t { Primitive, Opening, Closing };

struct Tag
{
    std::uint8_t number = 0;
    bool context = false;
    TagKind kind = TagKind::Primitive;
    std::uint32_t length = 0; // content octets; 0 for opening/closing and application Boolean
    std::uint8_t lvt = 0; // the L/V/T bits as sent: the value of an application Boolean
    std::size_t headerSize = 0;

    bool isApplication(ApplicationTag t) const
    {
        return !context && kind == TagKind::Primitive && number == static_cast<std::uint8_t>(t);
    }
    bool isContext(std::uint8_t n) const
    {
        return context && kind == TagKind::Primitive && number == n;
    }
    bool isOpening(std::uint8_t n) const { return kind == TagKind::Opening && number == n; }
    bool isClosing(std::uint8_t n) const { return kind == TagKind::Closing && number == n; }
};

// A tag with its content, which lies wholly within the data read.
struct Element
{
    Tag tag;
    std::span<const std::uint8_t> content;
    std::size_t size() const { return tag.headerSize + content.size(); }
};

// The element at the start of data, if its header and content lie within data.
// Rejects extended tag number 255, an application tag with L/V/T 6 or 7 and an
// application Boolean whose value is not 0 or 1.
std::optional<Element> readElement(std::span<const std::uint8_t> data);

// Content decoders: the content octets of one primitive, tag already read.
std::optional<std::uint32_t> decodeUnsigned(std::span<const std::uint8_t> content);
std::optional<std::int32_t> decodeSigned(std::span<const std::uint8_t> content);
std::optional<float> decodeReal(std::span<const std::uint8_t> content);
std::optional<double> decodeDouble(std::span<const std::uint8_t> content);
// UTF-8 as is; ISO 8859-1, UCS-2 and UCS-4 converted to UTF-8 (a surrogate or a
// character past U+10FFFF becomes U+FFFD); other character sets are not read.
std::optional<std::string> decodeCharacterString(std::span<const std::uint8_t> content);
std::optional<BitString> decodeBitString(std::span<const std::uint8_t> content);
std::optional<Date> decodeDate(std::span<const std::uint8_t> content);
std::optional<Time> decodeTime(std::span<const std::uint8_t> content);
std::optional<ObjectIdentifier> decodeObjectIdentifier(std::span<const std::uint8_t> content);
// One application-tagged primitive; nullopt for a context tag, an opening or
// closing tag, a reserved application tag or content of the wrong size.
std::optional<ApplicationValue> decodeApplicationValue(const Element &element);

// A cursor over data. Each read either consumes exactly the element it returns
// or, when the next element is not what was asked for, consumes nothing.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) { }

    bool atEnd() const { return offset_ == data_.size(); }
    std::size_t offset() const { return offset_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(offset_); }

    std::optional<Element> peek() const { return readElement(rest()); }
    std::optional<Element> next();

    bool nextIsContext(std::uint8_t n) const;
    bool nextIsOpening(std::uint8_t n) const;
    bool nextIsClosing(std::uint8_t n) const;
    bool opening(std::uint8_t n);
    bool closing(std::uint8_t n);
    // The octets between opening tag n and its matching closing tag (both consumed).
    std::optional<std::span<const std::uint8_t>> enclosed(std::uint8_t n);
    // Passes over one element, or one whole opening...closing group.
    bool skip();

    // Content of a primitive of this application tag or context tag number.
    std::optional<std::span<const std::uint8_t>> application(ApplicationTag t);
    std::optional<std::span<const std::uint8_t>> context(std::uint8_t n);

    std::optional<bool> applicationBoolean();
    std::optional<std::uint32_t> applicationUnsigned();
    std::optional<std::uint32_t> applicationEnumerated();
    std::optional<std::vector<std::uint8_t>> applicationOctetString();
    std::optional<std::string> applicationCharacterString();
    std::optional<ObjectIdentifier> applicationObjectIdentifier();
    std::optional<ApplicationValue> applicationValue();

    std::optional<bool> contextBoolean(std::uint8_t n);
    std::optional<std::uint32_t> contextUnsigned(std::uint8_t n);
    std::optional<std::uint32_t> contextEnumerated(std::uint8_t n);
    std::optional<std::vector<std::uint8_t>> contextOctetString(std::uint8_t n);
    std::optional<std::string> contextCharacterString(std::uint8_t n);
    std::optional<ObjectIdentifier> contextObjectIdentifier(std::uint8_t n);

private:
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

// Builds into out. Once something does not fit (or a value cannot be encoded)
// the writer stops and finish() returns 0.
class Writer
{
public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) { }

    bool ok() const { return ok_; }
    std::size_t size() const { return size_; }
    // The octets written, or 0 after a failure.
    std::size_t finish() const { return ok_ ? size_ : 0; }
    std::span<const std::uint8_t> written() const { return out_.first(size_); }
    void fail() { ok_ = false; }

    void raw(std::uint8_t octet);
    void raw(std::span<const std::uint8_t> octets);
    void tag(std::uint8_t number, bool context, std::uint32_t length);
    void opening(std::uint8_t n);
    void closing(std::uint8_t n);

    void applicationNull();
    void applicationBoolean(bool value);
    void applicationUnsigned(std::uint32_t value);
    void applicationSigned(std::int32_t value);
    void applicationReal(float value);
    void applicationDouble(double value);
    void applicationOctetString(std::span<const std::uint8_t> octets);
    void applicationCharacterString(std::string_view utf8);
    void applicationBitString(const BitString &bits);
    void applicationEnumerated(std::uint32_t value);
    void applicationDate(Date date);
    void applicationTime(Time time);
    void applicationObjectIdentifier(ObjectIdentifier id);
    void applicationValue(const ApplicationValue &value);

    void contextNull(std::uint8_t n);
    void contextBoolean(std::uint8_t n, bool value);
    void contextUnsigned(std::uint8_t n, std::uint32_t value);
    void contextSigned(std::uint8_t n, std::int32_t value);
    void contextEnumerated(std::uint8_t n, std::uint32_t value);
    void contextOctetString(std::uint8_t n, std::span<const std::uint8_t> octets);
    void contextCharacterString(std::uint8_t n, std::string_view utf8);
    void contextObjectIdentifier(std::uint8_t n, ObjectIdentifier id);

private:
    void primitive(std::uint8_t number, bool context, std::span<const std::uint8_t> content);
    void unsignedContent(std::uint8_t number, bool context, std::uint32_t value);
    void signedContent(std::uint8_t number, bool context, std::int32_t value);
    void stringContent(std::uint8_t number, bool context, std::string_view utf8);
    void objectIdContent(std::uint8_t number, bool context, ObjectIdentifier id);

    std::span<std::uint8_t> out_;
    std::size_t size_ = 0;
    bool ok_ = true;
};

} // namespace bacnet
