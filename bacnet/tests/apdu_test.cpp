/*
 * Tests the APDU layer: fixed-header encoding and decoding for every PDU type against exact
 * octets, the max-APDU and max-segments code tables, the Error body decoder, and the
 * number-to-name lookups. Builder functions each return one ApduHeader, and kHeaders pairs each
 * header with its expected octets. The parameterised Headers suite encodes a header with a Writer,
 * decodes the octets back with decodeApdu, then decodes every shorter prefix and checks the
 * problem text reported. Golden octets from real exchanges are checked field by field, and Error
 * PDUs must re-encode to the same octets.
 */
#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "octets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace bacnet {
namespace {

using test::HeapCopy;
using test::hex;

// A header with only the PDU type set; the other builders start from it.
ApduHeader header(PduType type)
{
    ApduHeader h;
    h.type = type;
    return h;
}

// Expected as "0E 43 51 03 08 0F". 0E is type 0 with the segmented (0x08), more-follows (0x04) and
// segmented-response-accepted (0x02) bits. 43 packs max-segments code 4 above max-APDU code 3,
// which the Codes test maps to 16 segments and 480 octets. Invoke id, sequence number, window size
// and service follow.
ApduHeader segmentedConfirmedRequest()
{
    ApduHeader h = confirmedRequestHeader(0x51, kWriteProperty);
    h.segmented = true;
    h.moreFollows = true;
    h.segmentedResponseAccepted = true;
    h.maxSegments = 4; // 16 segments
    h.maxApdu = kMaxApdu480;
    h.sequenceNumber = 3;
    h.windowSize = 8;
    return h;
}

ApduHeader simpleAck()
{
    ApduHeader h = header(PduType::SimpleAck);
    h.invokeId = 13;
    h.service = kWriteProperty;
    return h;
}

ApduHeader complexAck()
{
    ApduHeader h = header(PduType::ComplexAck);
    h.invokeId = 2;
    h.service = kReadProperty;
    return h;
}

// Expected as "3C 02 00 04 0C": type 3 with the segmented and more-follows bits, then invoke id,
// sequence number 0, window 4 and service. That is two octets more than the plain "30 02 0C".
ApduHeader segmentedComplexAck()
{
    ApduHeader h = complexAck();
    h.segmented = true;
    h.moreFollows = true;
    h.sequenceNumber = 0;
    h.windowSize = 4;
    return h;
}

// Expected as "43 09 06 04": negative-ack is 0x02 and server is 0x01 in the first octet. A
// Segment-ACK has no service octet.
ApduHeader segmentAck()
{
    ApduHeader h = header(PduType::SegmentAck);
    h.negativeAck = true;
    h.server = true;
    h.invokeId = 9;
    h.sequenceNumber = 6;
    h.windowSize = 4;
    return h;
}

ApduHeader error()
{
    ApduHeader h = header(PduType::Error);
    h.invokeId = 15;
    h.service = kReinitializeDevice;
    return h;
}

ApduHeader reject()
{
    ApduHeader h = header(PduType::Reject);
    h.invokeId = 3;
    h.reason = kRejectUnrecognizedService;
    return h;
}

// Expected as "71 01 04": the server bit is bit 0 of the first octet, followed by the invoke id
// and the abort reason.
ApduHeader abortFromServer()
{
    ApduHeader h = header(PduType::Abort);
    h.server = true;
    h.invokeId = 1;
    h.reason = kAbortSegmentationNotSupported;
    return h;
}

// octets is space-separated hex, turned into bytes by test::hex.
struct HeaderCase
{
    const char *name;
    ApduHeader header;
    const char *octets;
};

std::ostream &operator<<(std::ostream &out, const HeaderCase &c)
{
    return out << c.name;
}

const HeaderCase kHeaders[] = {
        // max-segments not given, 1476 octets, invoke id 2, readProperty
        {"ConfirmedRequest", confirmedRequestHeader(2, kReadProperty), "00 05 02 0C"},
        {"SegmentedConfirmedRequest", segmentedConfirmedRequest(), "0E 43 51 03 08 0F"},
        {"UnconfirmedRequest", unconfirmedRequestHeader(kWhoIs), "10 08"},
        {"SimpleAck", simpleAck(), "20 0D 0F"},
        {"ComplexAck", complexAck(), "30 02 0C"},
        {"SegmentedComplexAck", segmentedComplexAck(), "3C 02 00 04 0C"},
        {"SegmentAck", segmentAck(), "43 09 06 04"},
        {"Error", error(), "50 0F 14"},
        {"Reject", reject(), "60 03 09"},
        {"Abort", abortFromServer(), "71 01 04"},
};

class Headers : public ::testing::TestWithParam<HeaderCase>
{ };

TEST_P(Headers, EncodeToTheseOctetsAndBack)
{
    const HeaderCase &c = GetParam();
    // 16 octets exceeds the longest expected header, which is 6 octets, so a false ok() here means
    // a refused value rather than a full buffer.
    std::array<std::uint8_t, 16> buffer {};
    Writer w(buffer);
    encodeApduHeader(w, c.header);
    ASSERT_TRUE(w.ok());
    const auto octets = hex(c.octets);
    EXPECT_EQ(std::vector<std::uint8_t>(w.written().begin(), w.written().end()), octets);

    const HeapCopy copy(octets);
    const auto decoded = decodeApdu(copy.span());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, c.header);
    EXPECT_TRUE(decoded->body.empty());

    // Every proper prefix, from empty up to one octet short, must be refused. The empty one is
    // reported as "no APDU" and every other as "truncated APDU", so no field may be read past the
    // end of the data.
    for (std::size_t n = 0; n < octets.size(); ++n) {
        SCOPED_TRACE(n);
        const HeapCopy cut {std::span(octets).first(n)};
        std::string_view problem;
        EXPECT_FALSE(decodeApdu(cut.span(), &problem));
        EXPECT_EQ(problem, n == 0 ? "no APDU" : "truncated APDU");
    }
}

std::string headerName(const ::testing::TestParamInfo<HeaderCase> &row)
{
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Apdu, Headers, ::testing::ValuesIn(kHeaders), headerName);

TEST(DecodeApdu, ReadsTheGoldenRequestFieldByField)
{
    // ReadProperty of the BBMD's table, as a revision-28 BBMD received it
    const auto apdu = hex("00 05 02 0C 0C 0E 00 00 01 1A 01 9E");
    // Header 00 05 02 0C is followed by 8 body octets. 0C and 1A are context tags 0 and 1 with
    // content lengths 4 and 2, giving 1+4+1+2 = 8.
    const auto d = decodeApdu(apdu);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.type, PduType::ConfirmedRequest);
    EXPECT_FALSE(d->header.segmented);
    EXPECT_FALSE(d->header.moreFollows);
    EXPECT_FALSE(d->header.segmentedResponseAccepted);
    EXPECT_EQ(maxSegmentsCount(d->header.maxSegments), 0); // not given
    EXPECT_EQ(maxApduOctets(d->header.maxApdu), 1476);
    EXPECT_EQ(d->header.invokeId, 2);
    EXPECT_EQ(d->header.service, kReadProperty);
    EXPECT_EQ(d->body.size(), 8u);
}

TEST(DecodeApdu, NamesAnUnknownType)
{
    // The type is the high nibble of the first octet. Types 8 to 15 lie past Abort (7), and each
    // must be named by its number in the problem text.
    for (std::uint8_t type = 8; type < 16; ++type) {
        const std::array<std::uint8_t, 3> apdu = {static_cast<std::uint8_t>(type << 4), 1, 2};
        std::string_view problem;
        EXPECT_FALSE(decodeApdu(apdu, &problem));
        EXPECT_EQ(problem, "unknown APDU type " + std::to_string(type));
    }
}

TEST(EncodeApduHeader, RefusesCodesThatDoNotFitTheirBits)
{
    // Max-segments is a 3-bit field (codes 0-7) and max-APDU a 4-bit field (0-15), so 8 and 16 are
    // the smallest overflowing values. The writer must fail instead of masking them, and finish()
    // then returns 0.
    std::array<std::uint8_t, 8> buffer {};
    ApduHeader segments = confirmedRequestHeader(1, kReadProperty);
    segments.maxSegments = 8;
    Writer w1(buffer);
    encodeApduHeader(w1, segments);
    EXPECT_EQ(w1.finish(), 0u);

    ApduHeader apdu = confirmedRequestHeader(1, kReadProperty);
    apdu.maxApdu = 16;
    Writer w2(buffer);
    encodeApduHeader(w2, apdu);
    EXPECT_EQ(w2.finish(), 0u);
}

TEST(Codes, MaxApduAndMaxSegments)
{
    // Max-APDU code 6 has no octet count and maps to 0. Max-segments code 7 maps to 65, one more
    // than code 6's 64.
    const std::uint16_t octets[] = {50, 128, 206, 480, 1024, 1476, 0};
    for (std::uint8_t code = 0; code < 7; ++code)
        EXPECT_EQ(maxApduOctets(code), octets[code]);
    const std::uint8_t segments[] = {0, 2, 4, 8, 16, 32, 64, 65};
    for (std::uint8_t code = 0; code < 8; ++code)
        EXPECT_EQ(maxSegmentsCount(code), segments[code]);
}

TEST(Error, GoldenErrorsDecodeAndReencode)
{
    struct Case
    {
        const char *apdu;
        std::uint8_t service;
        ErrorInfo error;
    };
    // In "50 0F 14 91 04 91 1A" the body is two application Enumerated values (91 = tag 9, length
    // 1). The class is 4, "security" in the class list below, and the code is 0x1A = 26,
    // password-failure. The second case has class 1 and code 0x1F = 31.
    const Case cases[] = {
            // ReinitializeDevice activate-changes without password
            {"50 0F 14 91 04 91 1A",
             kReinitializeDevice,
             {kErrorClassSecurity, kErrorPasswordFailure}},
            // ReadProperty of an object the device lacks
            {"50 05 0C 91 01 91 1F", kReadProperty, {kErrorClassObject, kErrorUnknownObject}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.apdu);
        const auto octets = hex(c.apdu);
        const auto d = decodeApdu(octets);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->header.type, PduType::Error);
        EXPECT_EQ(d->header.service, c.service);
        EXPECT_EQ(decodeError(d->body), c.error);

        // Header plus ErrorInfo must give back exactly the captured octets, so the encoder has to
        // choose the same one-octet Enumerated contents.
        std::array<std::uint8_t, 16> buffer {};
        Writer w(buffer);
        encodeApduHeader(w, d->header);
        encodeError(w, c.error);
        EXPECT_EQ(std::vector<std::uint8_t>(w.written().begin(), w.written().end()), octets);
    }
}

TEST(Error, ReadsTheErrorInsideTagZeroAndRejectsBrokenOnes)
{
    // as in the error of WritePropertyMultiple: [0] error, [1] first failed write
    const auto wrapped = hex("0E 91 02 91 20 0F 1E 09 01 0F");
    // 0E opens context tag 0 and 0F closes it, and the class and code inside are read as in a
    // plain Error. Decoding succeeds even though the octets of the [1] part follow.
    EXPECT_EQ(decodeError(wrapped), (ErrorInfo {kErrorClassProperty, kErrorUnknownProperty}));
    // The broken bodies are: empty; a class with no code; a code sent as application Unsigned (21)
    // instead of Enumerated; an opening tag 0 that is never closed; and a closing tag straight
    // after the class.
    for (const char *broken : {"", "91 04", "91 04 21 1A", "0E 91 02 91 20", "0E 91 02 0F"}) {
        SCOPED_TRACE(broken);
        const auto octets = hex(broken);
        const HeapCopy copy(octets);
        EXPECT_FALSE(decodeError(copy.span()));
    }
}

// Numbers that are easy to get wrong, each with its name.
TEST(Names, NumbersAndNames)
{
    EXPECT_EQ(confirmedServiceName(kSubscribeCov), "subscribeCOV");
    EXPECT_EQ(confirmedServiceName(kReadProperty), "readProperty");
    EXPECT_EQ(confirmedServiceName(kReadPropertyMultiple), "readPropertyMultiple");
    EXPECT_EQ(confirmedServiceName(kWriteProperty), "writeProperty");
    EXPECT_EQ(confirmedServiceName(kReinitializeDevice), "reinitializeDevice");
    // These services are given as plain numbers, so the name table must reach at least 31.
    EXPECT_EQ(confirmedServiceName(26), "readRange");
    EXPECT_EQ(confirmedServiceName(31), "confirmedCOVNotificationMultiple");
    EXPECT_EQ(unconfirmedServiceName(kIAm), "i-Am");
    EXPECT_EQ(unconfirmedServiceName(kIHave), "i-Have");
    EXPECT_EQ(unconfirmedServiceName(kUnconfirmedCovNotification), "unconfirmedCOVNotification");
    EXPECT_EQ(unconfirmedServiceName(kTimeSynchronization), "timeSynchronization");
    EXPECT_EQ(unconfirmedServiceName(kWhoHas), "who-Has");
    EXPECT_EQ(unconfirmedServiceName(kWhoIs), "who-Is");
    EXPECT_EQ(unconfirmedServiceName(kUtcTimeSynchronization), "utcTimeSynchronization");
    EXPECT_EQ(unconfirmedServiceName(10), "writeGroup");
    EXPECT_EQ(unconfirmedServiceName(11), "unconfirmedCOVNotificationMultiple");

    // Classes 0 to 7 are checked by index, so the class name table must stay in numeric order with
    // no gaps.
    const std::string_view classes[] = {"device",   "object",   "property", "resources",
                                        "security", "services", "vt",       "communication"};
    for (std::uint32_t c = 0; c < 8; ++c)
        EXPECT_EQ(errorClassName(c), classes[c]);

    EXPECT_EQ(errorCodeName(kErrorOther), "other");
    EXPECT_EQ(errorCodeName(kErrorInvalidDataType), "invalid-data-type");
    EXPECT_EQ(errorCodeName(kErrorPasswordFailure), "password-failure");
    EXPECT_EQ(errorCodeName(kErrorUnknownObject), "unknown-object");
    EXPECT_EQ(errorCodeName(kErrorUnknownProperty), "unknown-property");
    EXPECT_EQ(errorCodeName(kErrorValueOutOfRange), "value-out-of-range");
    EXPECT_EQ(errorCodeName(kErrorWriteAccessDenied), "write-access-denied");
    EXPECT_EQ(errorCodeName(kErrorInvalidArrayIndex), "invalid-array-index");
    EXPECT_EQ(errorCodeName(kErrorPropertyIsNotAnArray), "property-is-not-an-array");
    EXPECT_EQ(errorCodeName(116), "write-bdt-failed");

    EXPECT_EQ(rejectReasonName(kRejectInvalidTag), "invalid-tag");
    EXPECT_EQ(rejectReasonName(kRejectUnrecognizedService), "unrecognized-service");
    EXPECT_EQ(abortReasonName(kAbortSegmentationNotSupported), "segmentation-not-supported");
    EXPECT_EQ(abortReasonName(kAbortWindowSizeOutOfRange), "window-size-out-of-range");
    EXPECT_EQ(abortReasonName(kAbortApduTooLong), "apdu-too-long");

    EXPECT_EQ(objectTypeName(kObjectDevice), "device");
    EXPECT_EQ(objectTypeName(kObjectNetworkPort), "network-port");
    EXPECT_EQ(propertyName(kPropObjectIdentifier), "object-identifier");
    EXPECT_EQ(propertyName(kPropObjectList), "object-list");
    EXPECT_EQ(propertyName(kPropProtocolRevision), "protocol-revision");
    EXPECT_EQ(propertyName(kPropMaxApduLengthAccepted), "max-apdu-length-accepted");
    EXPECT_EQ(propertyName(kPropSegmentationSupported), "segmentation-supported");
    EXPECT_EQ(propertyName(kPropBacnetIpMode), "bacnet-ip-mode");
    EXPECT_EQ(propertyName(kPropBacnetIpUdpPort), "bacnet-ip-udp-port");
    EXPECT_EQ(propertyName(kPropBbmdBroadcastDistributionTable),
              "bbmd-broadcast-distribution-table");
    EXPECT_EQ(propertyName(kPropBbmdForeignDeviceTable), "bbmd-foreign-device-table");
    EXPECT_EQ(propertyName(kPropFdBbmdAddress), "fd-bbmd-address");
    EXPECT_EQ(propertyName(kPropNetworkType), "network-type");

    EXPECT_EQ(segmentationName(kNoSegmentation), "no-segmentation");
    EXPECT_EQ(reinitializedStateName(kActivateChanges), "activate-changes");
    EXPECT_EQ(reinitializedStateName(kStartBackup), "start-backup");
    EXPECT_EQ(ipModeName(kIpModeBbmd), "bbmd");
    EXPECT_EQ(networkMessageName(0x01), "I-Am-Router-To-Network");
    EXPECT_EQ(networkMessageName(0x13), "Network-Number-Is");
    EXPECT_EQ(pduTypeName(PduType::SegmentAck), "Segment-ACK");
}

TEST(Names, UnknownNumbersGetATextWithTheNumber)
{
    // A number without a name gives an empty Name but a Text naming the kind and the number. A
    // known number gives its name, as errorCodeText(26) shows.
    EXPECT_EQ(errorCodeName(1234), "");
    EXPECT_EQ(errorCodeText(1234), "error code 1234");
    EXPECT_EQ(errorCodeText(26), "password-failure");
    EXPECT_EQ(errorClassText(12), "error class 12");
    EXPECT_EQ(confirmedServiceText(45), "confirmed service 45");
    EXPECT_EQ(unconfirmedServiceText(20), "unconfirmed service 20");
    EXPECT_EQ(rejectReasonText(77), "reject reason 77");
    EXPECT_EQ(abortReasonText(77), "abort reason 77");
    EXPECT_EQ(objectTypeText(700), "object type 700");
    EXPECT_EQ(propertyText(9999), "property 9999");
    // Deleted from the standard: no name; 117 and the others around it have theirs.
    EXPECT_EQ(propertyText(18), "property 18");
    EXPECT_EQ(propertyText(117), "units");
    EXPECT_EQ(propertyText(0), "acked-transitions");
    EXPECT_EQ(propertyText(235), "secured-status");
    EXPECT_EQ(segmentationText(9), "segmentation 9");
    EXPECT_EQ(reinitializedStateText(9), "reinitialized state 9");
    // Network message numbers are shown in hex with 0x, unlike the decimal numbers above.
    EXPECT_EQ(networkMessageText(0x25), "network message 0x25");
}

} // namespace
} // namespace bacnet
