/*
 * Tests describeNpdu, which decodes one NPDU into a MessageInfo of fields and names, and
 * messageLines, which turns that into display lines. It also tests npduOf, which finds the NPDU
 * inside a BACnet/IP BVLC message. Each kMessages row gives hex octets and the exact lines
 * expected: an NPDU line, usually a line for the APDU or network message, and a "Cannot decode"
 * line when decoding stops partway. The same rows are cut at every length to check that the lines
 * stay present, short and single-line. Other tests read MessageInfo fields directly and check the
 * list and name limits.
 */
#include "bacnet/message.h"
#include "bacnet/names.h"
#include "octets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet {
namespace {

using test::HeapCopy;
using test::hex;

// One row: a test name, the NPDU as space-separated hex, and the lines messageLines must return,
// in order.
struct MessageCase
{
    const char *name;
    std::string npdu;
    std::vector<std::string> lines;
};

std::ostream &operator<<(std::ostream &out, const MessageCase &c)
{
    return out << c.name;
}

// A Complex-ACK of readProperty: 01 00 is the NPDU, 30 02 0C is the ACK header, then come the
// object and property tags. The value lies between opening tag 3 (3E) and closing tag 3 (3F).
const std::string kBdtAck = "01 00 30 02 0C 0C 0E 00 00 01 1A 01 9E 3E"
                            " 0E 0E 1C C6 33 64 0A 0F 1A BA C0 0F 1C FF FF FF FF"
                            " 0E 0E 1C CB 00 71 0A 0F 1A BA C0 0F 1C FF FF FF FF 3F";

// The first octet must be 1; the second is the control octet. 0x04 means expecting reply, 0x20
// adds DNET/DLEN/hop count, 0x08 adds SNET/SLEN/SADR, and 0x80 marks a network-layer message. In
// RoutedBothWays, 0x2D also sets priority 1 (urgent), and the fields run DNET 7, DLEN 6 with its
// address, SNET 5, SLEN 1 with 0A, then hop count FE = 254. UnknownErrorCode uses a two-octet
// Enumerated, 04 D2 = 1234.
const MessageCase kMessages[] = {
        {"ReadBdt",
         "01 04 00 05 02 0C 0C 0E 00 00 01 1A 01 9E",
         {"NPDU: control 0x04, expecting reply",
          "Confirmed-Request readProperty network-port 1 bbmd-broadcast-distribution-table, "
          "invoke 2, max APDU 1476"}},
        {"ReadBdtAck",
         kBdtAck,
         {"NPDU: control 0x00",
          "Complex-ACK readProperty network-port 1 bbmd-broadcast-distribution-table, invoke 2"}},
        {"ReadObjectListItem",
         "01 04 00 05 03 0C 0C 02 00 03 E9 19 4C 29 00",
         {"NPDU: control 0x04, expecting reply",
          "Confirmed-Request readProperty device 1001 object-list[0], invoke 3, max APDU 1476"}},
        {"WriteAcceptFd",
         "01 04 00 05 0D 0F 0C 0E 00 00 01 1A 01 9D 3E 10 3F",
         {"NPDU: control 0x04, expecting reply",
          "Confirmed-Request writeProperty network-port 1 bbmd-accept-fd-registrations, "
          "invoke 13, max APDU 1476"}},
        {"ReadMultipleSegmentedResponseAccepted",
         "01 04 02 45 04 0E 0C 02 00 03 E9 1E 09 4D 1F",
         {"NPDU: control 0x04, expecting reply",
          "Confirmed-Request readPropertyMultiple, invoke 4, max APDU 1476, segmented response "
          "accepted, max segments 16"}},
        {"SimpleAck",
         "01 00 20 0D 0F",
         {"NPDU: control 0x00", "Simple-ACK writeProperty, invoke 13"}},
        {"PasswordFailure",
         "01 00 50 0F 14 91 04 91 1A",
         {"NPDU: control 0x00", "Error reinitializeDevice, invoke 15: security password-failure"}},
        {"UnknownObject",
         "01 00 50 05 0C 91 01 91 1F",
         {"NPDU: control 0x00", "Error readProperty, invoke 5: object unknown-object"}},
        {"UnknownErrorCode",
         "01 00 50 05 0C 91 01 92 04 D2",
         {"NPDU: control 0x00", "Error readProperty, invoke 5: object error code 1234"}},
        {"AbortSegmentationNotSupported",
         "01 00 71 01 04",
         {"NPDU: control 0x00", "Abort from server, invoke 1: segmentation-not-supported"}},
        {"Reject",
         "01 00 60 03 09",
         {"NPDU: control 0x00", "Reject, invoke 3: unrecognized-service"}},
        {"SegmentAck",
         "01 00 42 09 06 04",
         {"NPDU: control 0x00", "Segment-ACK, invoke 9, sequence 6, window 4, negative"}},
        {"SegmentedComplexAck",
         "01 00 3C 02 00 04 0C 0C 0E",
         {"NPDU: control 0x00",
          "Complex-ACK readProperty, invoke 2, segment 0, window 4, more follows"}},
        {"GlobalWhoIsRange",
         "01 20 FF FF 00 FF 10 08 09 64 1A 00 C8",
         {"NPDU: control 0x20, DNET 65535, hop count 255", "Unconfirmed-Request who-Is 100-200"}},
        {"LocalWhoIs", "01 00 10 08", {"NPDU: control 0x00", "Unconfirmed-Request who-Is"}},
        {"RoutedIAm",
         "01 08 00 05 01 0A 10 00 C4 02 00 03 E9 22 05 C4 91 03 22 01 04",
         {"NPDU: control 0x08, SNET 5, SADR 0A",
          "Unconfirmed-Request i-Am device 1001, max APDU 1476, no-segmentation, vendor 260"}},
        {"RoutedBothWays",
         "01 2D 00 07 06 C0 A8 01 0A BA C0 00 05 01 0A FE 10 08",
         {"NPDU: control 0x2D, expecting reply, priority urgent, DNET 7, DADR C0:A8:01:0A:BA:C0,"
          " SNET 5, SADR 0A, hop count 254",
          "Unconfirmed-Request who-Is"}},
        {"WhoHasName",
         "01 00 10 07 3D 06 00 41 48 55 2D 31",
         {"NPDU: control 0x00", "Unconfirmed-Request who-Has \"AHU-1\""}},
        {"WhoHasIdInRange",
         "01 00 10 07 09 01 19 64 2C 00 00 00 03",
         {"NPDU: control 0x00", "Unconfirmed-Request who-Has 1-100 analog-input 3"}},
        {"IHave",
         "01 00 10 01 C4 02 00 03 E9 C4 00 00 00 03 75 06 00 41 48 55 0A 31",
         {"NPDU: control 0x00",
          "Unconfirmed-Request i-Have device 1001, analog-input 3 \"AHU?1\""}},
        {"UnknownUnconfirmedService",
         "01 00 10 20",
         {"NPDU: control 0x00", "Unconfirmed-Request unconfirmed service 32"}},
        {"IAmRouter",
         "01 80 01 00 05 00 07",
         {"NPDU: control 0x80", "Network message: I-Am-Router-To-Network 5, 7"}},
        {"WhoIsRouterGlobal",
         "01 A0 FF FF 00 FF 00",
         {"NPDU: control 0xA0, DNET 65535, hop count 255",
          "Network message: Who-Is-Router-To-Network"}},
        {"WhoIsRouterForOne",
         "01 80 00 00 09",
         {"NPDU: control 0x80", "Network message: Who-Is-Router-To-Network 9"}},
        {"RejectMessage",
         "01 80 03 01 00 09",
         {"NPDU: control 0x80",
          "Network message: Reject-Message-To-Network unknown-network, "
          "DNET 9"}},
        {"ICouldBeRouter",
         "01 80 02 00 09 0A",
         {"NPDU: control 0x80",
          "Network message: I-Could-Be-Router-To-Network DNET 9, performance index 10"}},
        {"NetworkNumberIs",
         "01 80 13 00 05 01",
         {"NPDU: control 0x80", "Network message: Network-Number-Is 5, configured"}},
        {"WhatIsNetworkNumber",
         "01 80 12",
         {"NPDU: control 0x80", "Network message: What-Is-Network-Number"}},
        {"Proprietary",
         "01 80 85 01 04 AA",
         {"NPDU: control 0x80", "Network message: proprietary message 0x85, vendor 260"}},
        {"ReservedMessage",
         "01 80 25",
         {"NPDU: control 0x80", "Network message: network message 0x25"}},
        {"TruncatedRouterList",
         "01 80 01 00 05 00",
         {"NPDU: control 0x80", "Network message: I-Am-Router-To-Network 5",
          "Cannot decode: truncated network list"}},
        {"UnknownApduType",
         "01 00 90 00",
         {"NPDU: control 0x00", "Cannot decode: unknown APDU type 9"}},
        {"TruncatedApdu",
         "01 04 00 05",
         {"NPDU: control 0x04, expecting reply", "Cannot decode: truncated APDU"}},
        {"MalformedIAm",
         "01 00 10 00 C4 02",
         {"NPDU: control 0x00", "Unconfirmed-Request i-Am",
          "Cannot decode: malformed i-Am (bad tag)"}},
        {"DlenPastTheData", "01 20 FF FF 05 01", {"NPDU: DLEN runs past the data"}},
        {"NotVersionOne", "02 00 10 08", {"NPDU: NPDU version not 1"}},
};

class Messages : public ::testing::TestWithParam<MessageCase>
{ };

TEST_P(Messages, DescribeInTheseLines)
{
    const MessageCase &c = GetParam();
    const auto octets = hex(c.npdu);
    const HeapCopy copy(octets);
    // The whole line list must match, including its order and count.
    EXPECT_EQ(messageLines(describeNpdu(copy.span())), c.lines);
}

// Every cut of every message is described without reading past it, in lines
// fit for a terminal.
TEST_P(Messages, EveryCutIsDescribedSafely)
{
    const MessageCase &c = GetParam();
    const auto octets = hex(c.npdu);
    // n runs from 0 to one octet short, so the empty input and cuts inside the NPDU header, the
    // APDU header and the service data are all described.
    for (std::size_t n = 0; n < octets.size(); ++n) {
        SCOPED_TRACE(n);
        const HeapCopy copy {std::span(octets).first(n)};
        const MessageInfo info = describeNpdu(copy.span());
        // An NPDU that did not decode must come with a problem text, so there is always something
        // to show.
        if (!info.npduDecoded) {
            EXPECT_FALSE(info.problem.empty());
        }
        const auto lines = messageLines(info);
        ASSERT_FALSE(lines.empty());
        for (const std::string &line : lines) {
            // 240 is the same cap ALongNameEndsInDots reaches. The IHave row shows a 0A octet
            // inside a name printed as '?', keeping control characters out of lines.
            EXPECT_LE(line.size(), 240u);
            EXPECT_EQ(line.find_first_of("\n\r\t"), std::string::npos);
        }
    }
}

std::string messageName(const ::testing::TestParamInfo<MessageCase> &row)
{
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Display, Messages, ::testing::ValuesIn(kMessages), messageName);

TEST(DescribeNpdu, GivesTheFieldsAsData)
{
    // After 10 00 (Unconfirmed-Request i-Am) come application-tagged values: the identifier 02 00
    // 03 E9 (device 1001), max APDU 05 C4 = 1476, segmentation 03 and vendor 01 04 = 260.
    const auto octets = hex("01 08 00 05 01 0A 10 00 C4 02 00 03 E9 22 05 C4 91 03 22 01 04");
    const MessageInfo info = describeNpdu(octets);
    EXPECT_TRUE(info.npduDecoded);
    EXPECT_EQ(info.npdu.snet, 5);
    EXPECT_EQ(info.npdu.sadr, MacAddress::of(hex("0A")));
    ASSERT_TRUE(info.apdu);
    EXPECT_EQ(info.apdu->type, PduType::UnconfirmedRequest);
    EXPECT_EQ(info.pduType, "Unconfirmed-Request");
    EXPECT_EQ(info.service, "i-Am");
    EXPECT_EQ(info.iAm, (IAmRequest {{kObjectDevice, 1001}, 1476, kNoSegmentation, 260}));
    EXPECT_TRUE(info.problem.empty());

    const auto error = hex("01 00 50 0F 14 91 04 91 1A");
    const MessageInfo e = describeNpdu(error);
    EXPECT_EQ(e.error, (ErrorInfo {kErrorClassSecurity, kErrorPasswordFailure}));
    EXPECT_EQ(e.errorClass, "security");
    EXPECT_EQ(e.errorCode, "password-failure");

    const auto bdt = hex(kBdtAck);
    const MessageInfo ack = describeNpdu(bdt);
    EXPECT_EQ(ack.property,
              (ReadPropertyRequest {
                      {kObjectNetworkPort, 1}, kPropBbmdBroadcastDistributionTable, {}}));
    // The 2 NPDU octets (01 00) and the 3 Complex-ACK header octets (30 02 0C) are not service
    // data, hence size minus 5. The property's third member is empty because no context tag 2 (29,
    // the array index in ReadObjectListItem) follows.
    EXPECT_EQ(ack.serviceDataSize, bdt.size() - 5);
}

TEST(DescribeNpdu, ARouterListLongerThanKeptIsCounted)
{
    // Appends ten two-octet network numbers, 00 01 through 00 0A. The character table maps i to
    // its hex digit, so 10 becomes A.
    std::string npdu = "01 80 01";
    for (int i = 1; i <= 10; ++i)
        npdu += " 00 0" + std::string(1, "0123456789A"[i]);
    const MessageInfo info = describeNpdu(hex(npdu));
    ASSERT_TRUE(info.networkMessage);
    EXPECT_EQ(info.networkMessage->networkCount, 10u);
    // Only the first 8 networks are listed, then "..." and the full count from networkCount.
    EXPECT_EQ(messageLines(info).back(),
              "Network message: I-Am-Router-To-Network 1, 2, 3, 4, 5, 6, 7, 8, ... (10 networks)");
}

TEST(DescribeNpdu, ALongNameEndsInDots)
{
    // 3D is context tag 3 with an extended length. FE says a two-octet length follows, and 00 FF =
    // 255 is one charset octet 00 (UTF-8) plus the 254 octets of 41 appended below.
    std::string npdu = "01 00 10 07 3D FE 00 FF 00";
    for (int i = 0; i < 254; ++i)
        npdu += " 41";
    const auto lines = messageLines(describeNpdu(hex(npdu)));
    ASSERT_EQ(lines.size(), 2u);
    // The cut line is exactly 240 octets including its three trailing dots.
    EXPECT_EQ(lines[1].size(), 240u);
    EXPECT_EQ(lines[1].substr(237), "...");
}

TEST(NpduOf, TheNpduOfTheFunctionsThatCarryOne)
{
    struct Case
    {
        const char *message;
        const char *npdu; // nullptr: none
    };
    // Each message starts with a 4-octet BVLC header: 81, a function octet and a two-octet length.
    // Function 0x04 puts a 6-octet address before its NPDU, so "00 12" = 18 = 4 + 6 + 8. 0x0B,
    // 0x0A and 0x09 carry the NPDU right after the header. 0x02 carries none, a first octet of 82
    // is refused, and 3 octets are no full header.
    const Case cases[] = {
            {"81 04 00 12 C6 33 64 0A BA C0 01 20 FF FF 00 FF 10 08", "01 20 FF FF 00 FF 10 08"},
            {"81 0B 00 08 01 00 10 08", "01 00 10 08"},
            {"81 0A 00 08 01 00 10 08", "01 00 10 08"},
            {"81 09 00 08 01 00 10 08", "01 00 10 08"},
            {"81 0A 00 08 01 00 10 08 FF FF", "01 00 10 08"}, // octets past the BVLC length
            {"81 0A 00 20 01 00 10 08", "01 00 10 08"}, // a length past the octets
            {"81 04 00 08 C6 33 64 0A", nullptr}, // forwarded without its address
            {"81 02 00 04", nullptr},
            {"82 0A 00 08 01 00 10 08", nullptr},
            {"81 0A 00", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const auto octets = hex(c.message);
        const HeapCopy copy(octets);
        const auto npdu = npduOf(copy.span());
        // A null npdu in the case means npduOf must find none.
        if (!c.npdu) {
            EXPECT_FALSE(npdu);
            continue;
        }
        ASSERT_TRUE(npdu);
        EXPECT_EQ(std::vector<std::uint8_t>(npdu->begin(), npdu->end()), hex(c.npdu));
    }
}

} // namespace
} // namespace bacnet
