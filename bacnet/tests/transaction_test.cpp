/*
 * Checks the client side of a confirmed request: the request datagram it produces, and how
 * ClientTransaction sorts each fed datagram. feed() returns a Step whose kind is Done, Progress,
 * Unrelated or Malformed, with replies to send and a problem text. answer() gives the result once
 * the kind is Done. Segmented answers are acknowledged and joined, an answer over the size limit
 * is aborted by the client, and a segmented request goes out as the device's Segment-ACKs allow.
 */
#include "bacnet/transaction.h"

#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bacnet/tests/octets.h"

#include <gtest/gtest.h>

#include <array>

namespace bacnet {
namespace {

using test::hex;
using Kind = ClientTransaction::Step::Kind;

// Encodes a ReadProperty request with no array index into a 32-octet buffer, then wraps it with
// the invoke ID and options.
std::vector<std::uint8_t> readRequest(std::uint8_t invokeId, ObjectIdentifier object,
                                      std::uint32_t property, const RequestOptions &options)
{
    std::array<std::uint8_t, 32> data {};
    Writer w(data);
    encodeReadPropertyRequest(w, {object, property, std::nullopt});
    return confirmedRequestMessage(invokeId, kReadProperty, w.written(), options);
}

TEST(ClientTransaction, RequestsAreTheOctetsARealDeviceAnswered)
{
    const RequestOptions plain {false, kMaxApdu1476};
    // Octets 2–3 carry the datagram length: 0x12 is 18 and 0x11 is 17, the counts of these two
    // expected datagrams.
    EXPECT_EQ(readRequest(2, {kObjectNetworkPort, 1}, kPropBbmdBroadcastDistributionTable, plain),
              hex("81 0A 00 12 01 04 00 05 02 0C 0C 0E 00 00 01 1A 01 9E"));
    EXPECT_EQ(readRequest(1, {kObjectDevice, 1001}, kPropProtocolRevision, plain),
              hex("81 0A 00 11 01 04 00 05 01 0C 0C 02 00 03 E9 19 8B"));
    // Accepting segmented answers sets SA and the most segments.
    const auto segmented = readRequest(1, {kObjectDevice, 1001}, kPropProtocolRevision, {});
    // Octets 6 and 7 are the APDU octets that follow the 4-octet BVLC and 2-octet NPDU headers;
    // the plain options give 00 05 there.
    EXPECT_EQ(segmented[6], 0x02);
    EXPECT_EQ(segmented[7], 0x75);
}

// One golden datagram, the service the transaction waits for, and the kind and text it must yield.
struct Answered
{
    const char *name;
    std::uint8_t service;
    const char *datagram;
    Kind kind;
    const char *text; // answerText once done, or the problem
};

class Answers : public testing::TestWithParam<Answered>
{ };

// Every row is fed once to a transaction with invoke ID 0x0F. The text is compared with answerText
// when Done and with the problem when Malformed; any other kind must leave no answer.
TEST_P(Answers, AreMatchedByInvokeIdAndService)
{
    const Answered &c = GetParam();
    ClientTransaction t(0x0F, c.service);
    const auto step = t.feed(hex(c.datagram));
    EXPECT_EQ(step.kind, c.kind);
    if (c.kind == Kind::Done) {
        ASSERT_TRUE(t.answer());
        EXPECT_EQ(answerText(*t.answer()), c.text);
    } else if (c.kind == Kind::Malformed) {
        EXPECT_EQ(step.problem, c.text);
    } else {
        EXPECT_FALSE(t.answer());
    }
}

// In "20 0F 0F" the octets after the PDU type are the invoke ID and the service. A last octet of
// 0C instead of 0F therefore makes OtherService Malformed, while a changed invoke ID (0E) makes
// the datagram Unrelated.
INSTANTIATE_TEST_SUITE_P(
        Golden, Answers,
        testing::Values(
                Answered {"SimpleAck", kWriteProperty, "81 0A 00 09 01 00 20 0F 0F", Kind::Done,
                          "Simple-ACK"},
                Answered {"PasswordFailure", kReinitializeDevice,
                          "81 0A 00 0D 01 00 50 0F 14 91 04 91 1A", Kind::Done,
                          "Error: security, password-failure"},
                Answered {"UnknownObject", kReadProperty, "81 0A 00 0D 01 00 50 0F 0C 91 01 91 1F",
                          Kind::Done, "Error: object, unknown-object"},
                Answered {"Abort", kWriteProperty, "81 0A 00 09 01 00 71 0F 04", Kind::Done,
                          "Abort: segmentation-not-supported"},
                Answered {"Reject", kWriteProperty, "81 0A 00 09 01 00 60 0F 09", Kind::Done,
                          "Reject: unrecognized-service"},
                Answered {"ComplexAck", kReadProperty,
                          "81 0A 00 12 01 00 30 0F 0C 0C 02 00 03 E9 19 8B 3E 21 1C 3F", Kind::Done,
                          "Complex-ACK"},
                // Not ours: another invoke ID, a broadcast, a client's abort, a request.
                Answered {"OtherInvokeId", kWriteProperty, "81 0A 00 09 01 00 20 0E 0F",
                          Kind::Unrelated, ""},
                Answered {"Broadcast", kWriteProperty, "81 0B 00 09 01 00 20 0F 0F",
                          Kind::Unrelated, ""},
                Answered {"ClientAbort", kWriteProperty, "81 0A 00 09 01 00 70 0F 04",
                          Kind::Unrelated, ""},
                Answered {"Truncated", kWriteProperty, "81 0A 00 07 01 00 20", Kind::Unrelated, ""},
                // Ours by invoke ID, yet for another service, or unreadable.
                Answered {"OtherService", kWriteProperty, "81 0A 00 09 01 00 20 0F 0C",
                          Kind::Malformed, "a Simple-ACK for readProperty"},
                Answered {"BadError", kWriteProperty, "81 0A 00 09 01 00 50 0F 0F", Kind::Malformed,
                          "an Error that cannot be read"}),
        [](const auto &i) { return std::string(i.param.name); });

// Each segment repeats the service octet 0C, and only what follows it is joined: 0C 02 00 from the
// first and 03 E9 19 8B 3E from the last.
TEST(ClientTransaction, ASegmentedAnswerIsAcknowledgedAndReassembled)
{
    ClientTransaction t(7, kReadProperty);
    // Two segments, window 2: the first is acknowledged at once, the last on arrival.
    auto first = t.feed(hex("81 0A 00 0E 01 00 3C 07 00 02 0C 0C 02 00"));
    EXPECT_EQ(first.kind, Kind::Progress);
    ASSERT_EQ(first.replies.size(), 1U);
    EXPECT_EQ(first.replies[0], hex("81 0A 00 0A 01 00 40 07 00 02"));
    auto last = t.feed(hex("81 0A 00 10 01 00 38 07 01 02 0C 03 E9 19 8B 3E"));
    EXPECT_EQ(last.kind, Kind::Done);
    ASSERT_EQ(last.replies.size(), 1U);
    EXPECT_EQ(last.replies[0], hex("81 0A 00 0A 01 00 40 07 01 02"));
    ASSERT_TRUE(t.answer());
    EXPECT_EQ(t.answer()->data, hex("0C 02 00 03 E9 19 8B 3E"));
    // Once done, nothing more is taken.
    EXPECT_EQ(t.feed(hex("81 0A 00 09 01 00 20 07 0C")).kind, Kind::Unrelated);
}

TEST(ClientTransaction, ADeviceThatSendsTooMuchIsAbortedByUs)
{
    // The third argument, 4, caps the answer, and the first segment alone carries more than 4
    // octets after its service octet.
    ClientTransaction t(7, kReadProperty, 4);
    const auto step = t.feed(hex("81 0A 00 10 01 00 3C 07 00 02 0C 0C 02 00 03 E9"));
    EXPECT_EQ(step.kind, Kind::Done);
    ASSERT_EQ(step.replies.size(), 1U);
    EXPECT_EQ(step.replies[0][6], 0x70); // our Abort
    EXPECT_EQ(answerText(*t.answer()), "Abort (ours): buffer-overflow");
}

} // namespace
} // namespace bacnet

namespace bacnet {
namespace {

TEST(ClientTransaction, ALongRequestGoesAWindowAtATimeAsTheDeviceAcknowledges)
{
    // 20 octets of data at 8 a segment split as 8, 8 and 4.
    const std::vector<std::uint8_t> data(20, 0xAB);
    // 6 octets of header and 8 of data a segment: 3 segments.
    auto segments = confirmedRequestSegments(9, kWriteProperty, data, 14, 2, {false, 5});
    ASSERT_EQ(segments.size(), 3U);
    EXPECT_EQ(std::vector<std::uint8_t>(segments[0].begin() + 6, segments[0].begin() + 12),
              test::hex("0C 05 09 00 02 0F")); // SEG MOR, seq 0, window 2
    EXPECT_EQ(segments[2][6], 0x08); // the last: SEG without MOR
    ClientTransaction t(9, kWriteProperty);
    t.sendInSegments(segments);
    // The device's Segment-ACK of segment 0 with window 1: segment 1 goes.
    auto step = t.feed(test::hex("81 0A 00 0A 01 00 41 09 00 01"));
    EXPECT_EQ(step.kind, Kind::Progress);
    ASSERT_EQ(step.replies.size(), 1U);
    EXPECT_EQ(step.replies[0], segments[1]);
    // A negative one naming segment 0 again: segment 1 again.
    step = t.feed(test::hex("81 0A 00 0A 01 00 43 09 00 01"));
    ASSERT_EQ(step.replies.size(), 1U);
    EXPECT_EQ(step.replies[0], segments[1]);
    step = t.feed(test::hex("81 0A 00 0A 01 00 41 09 01 01"));
    ASSERT_EQ(step.replies.size(), 1U);
    EXPECT_EQ(step.replies[0], segments[2]);
    // One for a segment never sent is not believed.
    EXPECT_EQ(t.feed(test::hex("81 0A 00 0A 01 00 41 09 07 01")).kind, Kind::Malformed);
    // With every segment sent, the Simple-ACK for service 0F ends the transaction.
    EXPECT_EQ(t.feed(test::hex("81 0A 00 09 01 00 20 09 0F")).kind, Kind::Done);
}

} // namespace
} // namespace bacnet
