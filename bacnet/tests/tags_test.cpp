/*
 * Checks that Writer turns each application value, context tag, opening/closing pair and extended
 * tag number or length into fixed octets, and that Reader or readElement reads those octets back
 * to the same value. Other tests feed malformed octets and expect each read to fail, with a failed
 * typed read leaving the reader's offset at 0. Character strings in several character sets are
 * read into UTF-8. enclosed() returns the octets between a matching opening and closing tag, up to
 * a bounded nesting depth. Writer stops when its span is full or when a value cannot be encoded.
 */
#include "bacnet/tags.h"
#include "octets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace bacnet {
namespace {

using test::HeapCopy;
using test::hex;

// One row of the round-trip table: a value and the octets it must encode to, written as hex text;
// name also becomes the test's name.
struct ValueCase
{
    const char *name;
    ApplicationValue value;
    const char *octets;
};

// Lets gtest print a failing row by its name instead of by its raw bytes.
std::ostream &operator<<(std::ostream &out, const ValueCase &c)
{
    return out << c.name;
}

// Integers use the fewest octets that hold them. 256 needs two, so the header becomes 22 and the
// content is 01 00. A signed 128 needs 00 80, because 80 alone reads as negative. The ten-octet
// "BBMD north" content (11 with its character-set octet) is over 4, so the length moves to its own
// octet 0B after header 75.
const ValueCase kValues[] = {
        {"Null", std::monostate {}, "00"},
        {"True", true, "11"},
        {"False", false, "10"},
        {"UnsignedZero", std::uint32_t {0}, "21 00"},
        {"Unsigned255", std::uint32_t {255}, "21 FF"},
        {"Unsigned256", std::uint32_t {256}, "22 01 00"},
        {"Unsigned24Bit", std::uint32_t {0x123456}, "23 12 34 56"},
        {"UnsignedMax", std::uint32_t {0xFFFFFFFF}, "24 FF FF FF FF"},
        {"SignedMinusOne", std::int32_t {-1}, "31 FF"},
        {"Signed127", std::int32_t {127}, "31 7F"},
        {"Signed128", std::int32_t {128}, "32 00 80"},
        {"SignedMinus129", std::int32_t {-129}, "32 FF 7F"},
        {"Signed24Bit", std::int32_t {-8388608}, "33 80 00 00"},
        {"SignedMin", std::numeric_limits<std::int32_t>::min(), "34 80 00 00 00"},
        {"Real", 72.0f, "44 42 90 00 00"},
        {"Double", 1.0, "55 08 3F F0 00 00 00 00 00 00"},
        {"OctetString", std::vector<std::uint8_t> {0xC0, 0xA8, 0x01, 0x0A}, "64 C0 A8 01 0A"},
        {"EmptyOctetString", std::vector<std::uint8_t> {}, "60"},
        {"CharacterString", std::string("abc"), "74 00 61 62 63"},
        {"LongCharacterString", std::string("BBMD north"),
         "75 0B 00 42 42 4D 44 20 6E 6F 72 74 68"},
        {"BitString", BitString {3, {0xA0}}, "82 03 A0"},
        {"EmptyBitString", BitString {0, {}}, "81 00"},
        {"Enumerated", Enumerated {3}, "91 03"},
        {"Date", Date {126, 12, 16, 3}, "A4 7E 0C 10 03"},
        {"Time", Time {13, 45, 0, 0}, "B4 0D 2D 00 00"},
        {"ObjectIdentifier", ObjectIdentifier {8, 1001}, "C4 02 00 03 E9"},
};

// Empty fixture that only fixes the parameter type for TEST_P.
class ApplicationValues : public ::testing::TestWithParam<ValueCase>
{ };

// Writes one value, compares the octets, then reads them back and requires the same value with
// nothing left over.
TEST_P(ApplicationValues, EncodeToTheseOctetsAndBack)
{
    const ValueCase &c = GetParam();
    // 64 octets is more than the longest row needs, which is 13 octets.
    std::array<std::uint8_t, 64> buffer {};
    Writer w(buffer);
    w.applicationValue(c.value);
    // ASSERT rather than EXPECT, so a failed write does not go on to compare partial output.
    ASSERT_TRUE(w.ok());
    const std::vector<std::uint8_t> written(w.written().begin(), w.written().end());
    EXPECT_EQ(written, hex(c.octets));

    const HeapCopy copy(written);
    Reader r(copy.span());
    EXPECT_EQ(r.applicationValue(), c.value);
    // Fails if the reader took fewer octets than were written, even when the value matched.
    EXPECT_TRUE(r.atEnd());
}

// gtest builds test names from this, so every row name must be unique and usable as an identifier.
std::string valueName(const ::testing::TestParamInfo<ValueCase> &row)
{
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tags, ApplicationValues, ::testing::ValuesIn(kValues), valueName);

// Context tags set the class bit: contextUnsigned(0, 5) gives 09 05. 414 is 0x019E, so tag 1 gives
// 1A 01 9E. A context boolean carries a content octet (29 01), unlike the application form 11.
// opening(3) and closing(3) give 3E and 3F, and opening(20) gives FE 14.
TEST(ContextTags, PrimitivesOpeningAndClosing)
{
    std::array<std::uint8_t, 64> buffer {};
    Writer w(buffer);
    w.contextUnsigned(0, 5);
    w.contextEnumerated(1, 414);
    w.contextBoolean(2, true);
    w.contextNull(0);
    w.contextSigned(3, -2);
    w.contextObjectIdentifier(0, {56, 1});
    w.contextCharacterString(1, "x");
    w.opening(3);
    w.closing(3);
    // tag numbers of 15 and up take an octet of their own
    w.contextUnsigned(15, 1);
    w.contextUnsigned(254, 1);
    w.opening(20);
    w.closing(20);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(w.written().begin(), w.written().end()),
              hex("09 05 1A 01 9E 29 01 08 39 FE 0C 0E 00 00 01 1A 00 78 3E 3F"
                  " F9 0F 01 F9 FE 01 FE 14 FF 14"));

    const HeapCopy copy(w.written());
    Reader r(copy.span());
    EXPECT_EQ(r.contextUnsigned(0), 5u);
    EXPECT_EQ(r.contextEnumerated(1), 414u);
    EXPECT_EQ(r.contextBoolean(2), true);
    // Null has no typed context read here, so only the element's presence is checked.
    ASSERT_TRUE(r.context(0));
    // The signed value is read as a raw context element and decoded separately with decodeSigned.
    const auto minusTwo = r.context(3);
    ASSERT_TRUE(minusTwo);
    EXPECT_EQ(decodeSigned(*minusTwo), -2);
    EXPECT_EQ(r.contextObjectIdentifier(0), (ObjectIdentifier {56, 1}));
    EXPECT_EQ(r.contextCharacterString(1), "x");
    EXPECT_TRUE(r.opening(3));
    EXPECT_TRUE(r.closing(3));
    EXPECT_EQ(r.contextUnsigned(15), 1u);
    EXPECT_EQ(r.contextUnsigned(254), 1u);
    EXPECT_TRUE(r.opening(20));
    EXPECT_TRUE(r.closing(20));
    EXPECT_TRUE(r.atEnd());
}

// A content length paired with the full header octets expected for an application octet string of
// that length.
struct LengthCase
{
    std::size_t length;
    const char *header;
};

// Lengths up to 4 sit in the tag octet, and lengths 5 to 253 take one more octet. At 254 the
// marker FE is followed by two octets, and from 65536 the marker FF is followed by four.
TEST(ExtendedLengths, EachFormRoundTrips)
{
    const LengthCase cases[] = {
            {4, "64"},
            {5, "65 05"},
            {253, "65 FD"},
            {254, "65 FE 00 FE"},
            {65535, "65 FE FF FF"},
            {65536, "65 FF 00 01 00 00"},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.length);
        // The content value does not matter; only its size picks the length form.
        const std::vector<std::uint8_t> content(c.length, 0x5A);
        // 8 spare octets cover the longest header here, which is 6.
        std::vector<std::uint8_t> buffer(c.length + 8);
        Writer w(buffer);
        w.applicationOctetString(content);
        ASSERT_TRUE(w.ok());
        const auto header = hex(c.header);
        ASSERT_EQ(w.size(), header.size() + c.length);
        // Only the header prefix is compared, since the rest is the known fill.
        EXPECT_TRUE(std::equal(header.begin(), header.end(), buffer.begin()));

        const HeapCopy copy(w.written());
        // readElement must report the header size of each form, not just the content length.
        const auto e = readElement(copy.span());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->tag.headerSize, header.size());
        EXPECT_EQ(e->content.size(), c.length);
    }
}

// Every input is either cut short or holds a value that is not allowed, so readElement returns
// nothing for each.
TEST(ReadElement, RejectsWhatCannotBeRead)
{
    const char *cases[] = {
            "", // nothing
            "F9", // extended tag number missing
            "F9 FF 01", // tag number 255 is reserved
            "06", // application tag with L/V/T 6
            "07", // application tag with L/V/T 7
            "12", // Boolean of value 2
            "22 01", // content past the end
            "65", // extended length missing
            "65 FE 00", // two-octet length cut short
            "65 FF 00 00 00", // four-octet length cut short
            "65 FE 00 05 01 02" // content past the end after a long length
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        const auto octets = hex(c);
        const HeapCopy copy(octets);
        EXPECT_FALSE(readElement(copy.span()));
    }
}

// A length of 3 written in the two-octet form is still read, rather than being refused for not
// using the shortest form.
TEST(ReadElement, AcceptsALongerLengthFormThanNeeded)
{
    const auto octets = hex("65 FE 00 03 01 02 03");
    const auto e = readElement(octets);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->content.size(), 3u);
}

// Each of these fails as the type named, and the reader stays where it was.
TEST(Reader, RejectsBadContentWithoutMoving)
{
    // read is a captureless lambda, so it converts to this plain function pointer.
    struct Case
    {
        const char *octets;
        bool (*read)(Reader &);
    };
    // The rows fail for these reasons: a five-octet or empty unsigned, an unread character set
    // (01), a string with no character-set octet, a three-octet object identifier, a context
    // boolean of 2, an application tag where context tag 2 is expected and the reverse, an empty
    // signed, a three-octet real, 8 unused bits, 3 unused bits with no octets, null with content,
    // and tag number 13, which no kValues row uses.
    const Case cases[] = {
            {"25 00 00 00 00 01", [](Reader &r) { return r.applicationUnsigned().has_value(); }},
            {"20", [](Reader &r) { return r.applicationUnsigned().has_value(); }},
            {"95 00 00 00 00 01", [](Reader &r) { return r.applicationEnumerated().has_value(); }},
            {"72 01 41", [](Reader &r) { return r.applicationCharacterString().has_value(); }},
            {"70", [](Reader &r) { return r.applicationCharacterString().has_value(); }},
            {"C3 02 00 03", [](Reader &r) { return r.applicationObjectIdentifier().has_value(); }},
            {"29 02", [](Reader &r) { return r.contextBoolean(2).has_value(); }},
            {"21 05", [](Reader &r) { return r.contextUnsigned(2).has_value(); }},
            {"09 05", [](Reader &r) { return r.applicationUnsigned().has_value(); }},
            {"30", [](Reader &r) { return r.applicationValue().has_value(); }},
            {"43 00 00 00", [](Reader &r) { return r.applicationValue().has_value(); }},
            {"82 08 00", [](Reader &r) { return r.applicationValue().has_value(); }},
            {"81 03", [](Reader &r) { return r.applicationValue().has_value(); }},
            {"01 00", [](Reader &r) { return r.applicationValue().has_value(); }},
            {"D1 00", [](Reader &r) { return r.applicationValue().has_value(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        const auto octets = hex(c.octets);
        const HeapCopy copy(octets);
        Reader r(copy.span());
        EXPECT_FALSE(c.read(r));
        // Offset 0 shows that a failed read consumes nothing, so the caller can try another type
        // at the same place.
        EXPECT_EQ(r.offset(), 0u);
    }
}

// Latin-1 E9 becomes two UTF-8 octets, C3 A9. An odd UCS-2 length or a cut UCS-4 character fails
// the whole read, but an unencodable code point becomes the three-octet replacement character
// instead.
TEST(CharacterString, EveryReadCharacterSetBecomesUtf8)
{
    struct Case
    {
        const char *name;
        const char *octets;
        std::optional<std::string> text;
    };
    const Case cases[] = {
            {"Latin1", "75 05 05 63 61 66 E9", "caf\xC3\xA9"},
            {"Ucs2", "75 0B 04 00 41 00 48 00 55 00 2D 00 31", "AHU-1"},
            {"Ucs2PastLatin1", "75 05 04 00 E9 20 AC", "\xC3\xA9\xE2\x82\xAC"},
            {"Ucs2OddLength", "75 04 04 00 41 00", std::nullopt},
            {"Ucs2LoneSurrogate", "75 03 04 D8 00", "\xEF\xBF\xBD"},
            {"Ucs4", "75 09 03 00 00 00 41 00 01 F6 00", "A\xF0\x9F\x98\x80"},
            {"Ucs4PastUnicode", "75 05 03 00 11 00 00", "\xEF\xBF\xBD"},
            {"Ucs4CutCharacter", "75 04 03 00 00 41", std::nullopt},
            {"DoubleByteNotRead", "75 03 01 41 42", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto octets = hex(c.octets);
        // Reads straight from the hex vector.
        Reader r(octets);
        EXPECT_EQ(r.applicationCharacterString(), c.text) << c.name;
    }
}

// enclosed(3) needs opening tag 3 first and returns the octets up to the matching closing 3,
// passing whole groups with other numbers. Every failure leaves the offset at 0.
TEST(Enclosed, GivesTheOctetsBetweenMatchingTags)
{
    struct Case
    {
        const char *octets;
        const char *inside; // nullptr: fails
    };
    // In the row "3E 22 1C 3F", the element 22 claims two content octets, which swallows 3F, so no
    // closing tag is found.
    const Case cases[] = {
            {"3E 21 1C 3F", "21 1C"},
            {"3E 3F", ""},
            {"3E 0E 08 0F 1E 2E 2F 1F 3F", "0E 08 0F 1E 2E 2F 1F"},
            {"3E 0E 08 3F 0F", nullptr}, // closes 3 while 0 is open
            {"3E 21 1C", nullptr}, // never closed
            {"3E 21 1C 2F", nullptr}, // closed by another number
            {"3E 22 1C 3F", nullptr}, // an element runs over the closing tag
            {"2E 3F", nullptr}, // not opening tag 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.octets);
        const auto octets = hex(c.octets);
        const HeapCopy copy(octets);
        Reader r(copy.span());
        const auto inside = r.enclosed(3);
        if (!c.inside) {
            EXPECT_FALSE(inside);
            EXPECT_EQ(r.offset(), 0u);
            continue;
        }
        ASSERT_TRUE(inside);
        EXPECT_EQ(std::vector<std::uint8_t>(inside->begin(), inside->end()), hex(c.inside));
        EXPECT_TRUE(r.atEnd());
    }
}

TEST(Enclosed, NestingIsBounded)
{
    // Builds opening 3, then depth opening tags 0, the same number of closing tags 0, then closing
    // 3.
    const auto nested = [](std::size_t depth) {
        std::vector<std::uint8_t> octets {0x3E};
        octets.insert(octets.end(), depth, 0x0E);
        octets.insert(octets.end(), depth, 0x0F);
        octets.push_back(0x3F);
        return octets;
    };
    const auto deep = nested(32);
    // 32 inner levels are accepted, and one more is refused.
    EXPECT_TRUE(Reader(deep).enclosed(3));
    const auto deeper = nested(33);
    EXPECT_FALSE(Reader(deeper).enclosed(3));
}

TEST(Reader, SkipPassesOverPrimitivesAndGroupsButNotAClosingTag)
{
    // 21 05 is one two-octet primitive, 3E…3F is a four-octet group, and 4F is closing tag 4.
    const auto octets = hex("21 05 3E 21 1C 3F 4F");
    Reader r(octets);
    EXPECT_TRUE(r.skip());
    EXPECT_EQ(r.offset(), 2u);
    EXPECT_TRUE(r.skip());
    EXPECT_EQ(r.offset(), 6u);
    // skip refuses a closing tag, so the offset stays at 6.
    EXPECT_FALSE(r.skip());
    EXPECT_EQ(r.offset(), 6u);
}

// 256 encodes as 22 01 00, which fits a 3-octet span exactly but not a 2-octet one. A failed
// writer's finish() returns 0.
TEST(Writer, StopsAtTheEndOfItsSpanAndAtValuesItCannotEncode)
{
    std::array<std::uint8_t, 3> three {};
    Writer fits(three);
    fits.applicationUnsigned(256);
    EXPECT_EQ(fits.finish(), 3u);

    std::array<std::uint8_t, 2> two {};
    Writer cut(two);
    cut.applicationUnsigned(256);
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.finish(), 0u);

    std::array<std::uint8_t, 16> buffer {};
    // Each call reuses the same buffer, and finish() returning 0 marks the write as refused.
    const auto fails = [&buffer](auto write) {
        Writer w(buffer);
        write(w);
        return w.finish() == 0;
    };
    // An object type of 1024 or an instance of 0x400000 does not fit the identifier's bit fields.
    // Tag number 255 is refused too, as is a bit string with 8 unused bits or one with unused bits
    // but no octets.
    EXPECT_TRUE(fails([](Writer &w) { w.applicationObjectIdentifier({1024, 0}); }));
    EXPECT_TRUE(fails([](Writer &w) { w.applicationObjectIdentifier({8, 0x400000}); }));
    EXPECT_TRUE(fails([](Writer &w) { w.contextUnsigned(255, 0); }));
    EXPECT_TRUE(fails([](Writer &w) { w.opening(255); }));
    EXPECT_TRUE(fails([](Writer &w) { w.applicationBitString({8, {0}}); }));
    EXPECT_TRUE(fails([](Writer &w) { w.applicationBitString({1, {}}); }));
}

TEST(BitString, BitsCountFromTheFirstOctetsHighBit)
{
    // 0xA0 is 1010 0000. Eight bits minus 3 unused gives 5, and bit 0 is the high bit.
    const BitString bits {3, {0xA0}};
    EXPECT_EQ(bits.size(), 5u);
    EXPECT_TRUE(bits.bit(0));
    EXPECT_FALSE(bits.bit(1));
    EXPECT_TRUE(bits.bit(2));
    EXPECT_FALSE(bits.bit(5)); // past the used bits
}

} // namespace
} // namespace bacnet
