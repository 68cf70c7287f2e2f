// The device inside a stand-in BBMD, asked over loopback as a client would: the
// exchanges a real revision-28 BBMD gave, revision 16 against 28, writes of the
// table and their activation, the garbling fault, APDU sizes and segmentation.

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/segmentation.h"
#include "bacnet/services.h"
#include "bacnet/types.h"
#include "bacnet/values.h"
#include "bvll/answer.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/standin_bbmd.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testsupport::Bbmd;
using testsupport::Datagram;
using testsupport::DeviceObjects;
using testsupport::LoopbackPeer;
using testsupport::Octets;
using testsupport::Site;

// How long each receive waits for a datagram before the test treats it as no answer.
constexpr auto kWait = std::chrono::seconds(5);
// The Network Port object that table reads and writes address by default.
constexpr bacnet::ObjectIdentifier kPort {bacnet::kObjectNetworkPort, 1};

// Reads whitespace-separated hex octets. The first token that is not hex ends the parse, and each
// value keeps only its low eight bits.
Octets hex(std::string_view text)
{
    Octets out;
    std::istringstream in {std::string(text)};
    unsigned octet = 0;
    while (in >> std::hex >> octet)
        out.push_back(static_cast<std::uint8_t>(octet));
    return out;
}

// Upper-case digits with single spaces, the form the expected strings are written in, so answers
// compare as text and a failure prints readably.
std::string hexText(const Octets &octets)
{
    std::string text;
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (const std::uint8_t o : octets) {
        if (!text.empty())
            text += ' ';
        text += kDigits[o >> 4];
        text += kDigits[o & 0xF];
    }
    return text;
}

// 81 0A LL LL 01 04 | apdu: to the BBMD itself, expecting a reply.
Octets unicast(const Octets &apdu)
{
    // The length placeholder is patched once the APDU is appended: an 11-octet APDU gives 17
    // octets, written 00 11.
    Octets out = {0x81, 0x0A, 0, 0, 0x01, 0x04};
    out.insert(out.end(), apdu.begin(), apdu.end());
    bvll::writeU16(&out[2], static_cast<std::uint16_t>(out.size()));
    return out;
}

// The APDU of an answer, which must come as 81 0A LL LL 01 00 | apdu.
std::optional<Octets> apduOf(const std::optional<Datagram> &d)
{
    // No datagram is not a failure here; callers assert on the empty result.
    if (!d)
        return std::nullopt;
    const Octets &o = d->octets;
    EXPECT_GE(o.size(), 6u);
    if (o.size() < 6)
        return std::nullopt;
    EXPECT_EQ(hexText({o.begin(), o.begin() + 2}), "81 0A");
    // The BVLL length field must equal the octets actually received.
    EXPECT_EQ(bvll::readU16(&o[2]), o.size());
    // The answer carries no routing information, as the asker reached the BBMD directly.
    EXPECT_EQ(hexText({o.begin() + 4, o.begin() + 6}), "01 00");
    return Octets(o.begin() + 6, o.end());
}

Octets apduWith(const bacnet::ApduHeader &header, std::span<const std::uint8_t> body = {})
{
    // Room for the oversized unsegmented requests some tests send; the vector is cut to what was
    // written.
    std::vector<std::uint8_t> out(header.segmented ? 1600 : 3000);
    bacnet::Writer w(out);
    bacnet::encodeApduHeader(w, header);
    w.raw(body);
    EXPECT_TRUE(w.ok());
    out.resize(w.size());
    return out;
}

// By default the asker takes 1476-octet APDUs and no segmented answers.
bacnet::ApduHeader request(std::uint8_t invokeId, std::uint8_t service,
                           std::uint8_t maxApdu = bacnet::kMaxApdu1476, bool segmentedOk = false)
{
    bacnet::ApduHeader h = bacnet::confirmedRequestHeader(invokeId, service);
    h.maxApdu = maxApdu;
    h.segmentedResponseAccepted = segmentedOk;
    return h;
}

// A ReadProperty without array index, of the Network Port unless told otherwise.
Octets readRequest(std::uint8_t invokeId, std::uint32_t property,
                   bacnet::ObjectIdentifier object = kPort, std::uint8_t maxApdu = 5,
                   bool segmentedOk = false)
{
    std::array<std::uint8_t, 32> body {};
    bacnet::Writer w(body);
    bacnet::encodeReadPropertyRequest(w, {object, property, std::nullopt});
    return apduWith(request(invokeId, bacnet::kReadProperty, maxApdu, segmentedOk), w.written());
}

// The service data of a WriteProperty of the port's table.
Octets tableWrite(const std::vector<bvll::BdtEntry> &table)
{
    std::vector<bacnet::BdtEntry> entries;
    for (const auto &e : table)
        entries.push_back(bacnet::fromBvll(e));
    // Room for 32 octets plus 20 a row, more than the 17 each entry encodes to.
    std::vector<std::uint8_t> value(32 + 20 * table.size());
    bacnet::Writer v(value);
    bacnet::encodeBdtValue(v, entries);
    std::vector<std::uint8_t> out(value.size() + 32);
    bacnet::Writer w(out);
    bacnet::encodeWritePropertyRequest(
            w, {kPort, bacnet::kPropBbmdBroadcastDistributionTable, std::nullopt, v.written(), {}});
    EXPECT_TRUE(v.ok() && w.ok());
    out.resize(w.size());
    return out;
}

// n BDT entries of 17 octets each in a ReadProperty-ACK (data only, never a destination).
std::vector<bvll::BdtEntry> peers(std::size_t n)
{
    std::vector<bvll::BdtEntry> table;
    for (std::size_t k = 0; k < n; ++k)
        table.push_back({{{198, 51, 100, static_cast<std::uint8_t>(k % 200 + 1)},
                          static_cast<std::uint16_t>(47808 + k)},
                         bvll::kAllOnesMask});
    return table;
}

// The two peers of the real BBMD's table.
const std::vector<bvll::BdtEntry> kTwoPeers = {{{{198, 51, 100, 10}, 47808}, bvll::kAllOnesMask},
                                               {{{203, 0, 113, 10}, 47808}, bvll::kAllOnesMask}};

// One BBMD with default device objects in its own site, asked by one loopback peer.
class Device : public ::testing::Test
{
protected:
    // site must be declared before bbmd, which is initialised from site.add().
    Site site;
    Bbmd &bbmd = site.add();
    LoopbackPeer peer;

    Device() { bbmd.setDevice(DeviceObjects {}); }

    bool send(const Octets &message) const { return peer.sendTo(bbmd.endpoint().port, message); }
    // Sends the APDU as an expecting-reply unicast and returns the APDU of the first datagram back
    // within kWait.
    std::optional<Octets> ask(const Octets &apdu) const
    {
        EXPECT_TRUE(send(unicast(apdu)));
        return apduOf(peer.receive(kWait));
    }
    std::string askText(const Octets &apdu) const
    {
        // "no answer" makes a missing reply show in the compared text rather than as an empty
        // string.
        const auto answer = ask(apdu);
        return answer ? hexText(*answer) : "no answer";
    }
    // Nothing more comes once the site has done all it had to.
    bool nothingMore() { return site.settle() && !peer.tryReceive(); }
};

// setUp may change the device objects and the BBMD before the request. request and answer are hex
// APDUs without BVLL or NPDU.
struct ExchangeCase
{
    const char *name;
    std::function<void(DeviceObjects &, Bbmd &)> setUp;
    const char *request; // APDU
    const char *answer; // APDU
};

void noSetUp(DeviceObjects &, Bbmd &) { }

// Each request goes out in one unicast and must be answered by exactly its answer APDU, with
// nothing after it.
const ExchangeCase kExchanges[] = {
        // The exchanges a real revision-28 BBMD gave.
        {"TableOfTwoPeers", [](DeviceObjects &, Bbmd &b) { b.setBdt(kTwoPeers); },
         "00 05 02 0C 0C 0E 00 00 01 1A 01 9E",
         "30 02 0C 0C 0E 00 00 01 1A 01 9E 3E 0E 0E 1C C6 33 64 0A 0F 1A BA C0 0F 1C FF FF FF FF "
         "0E 0E 1C CB 00 71 0A 0F 1A BA C0 0F 1C FF FF FF FF 3F"},
        {"ProtocolRevision", noSetUp, "00 05 01 0C 0C 02 00 03 E9 19 8B",
         "30 01 0C 0C 02 00 03 E9 19 8B 3E 21 1C 3F"},
        {"EmptyForeignDeviceTable", noSetUp, "00 05 07 0C 0C 0E 00 00 01 1A 01 9F",
         "30 07 0C 0C 0E 00 00 01 1A 01 9F 3E 3F"},
        {"ActivationWithoutPassword", [](DeviceObjects &d, Bbmd &) { d.password = "secret"; },
         "00 05 0F 14 09 07", "50 0F 14 91 04 91 1A"},
        {"NetworkPortAtRevision16", [](DeviceObjects &d, Bbmd &) { d.revision = 16; },
         "00 05 05 0C 0C 0E 00 00 01 19 4B", "50 05 0C 91 01 91 1F"},
        // Objects and properties.
        {"AnyDeviceIsThisOne", noSetUp, "00 05 03 0C 0C 02 3F FF FF 19 8B",
         "30 03 0C 0C 02 00 03 E9 19 8B 3E 21 1C 3F"},
        {"AnyNetworkPortIsItsOwn", noSetUp, "00 05 06 0C 0C 0E 3F FF FF 19 4B",
         "30 06 0C 0C 0E 00 00 01 19 4B 3E C4 0E 00 00 01 3F"},
        {"ObjectListCount", noSetUp, "00 05 08 0C 0C 02 00 03 E9 19 4C 29 00",
         "30 08 0C 0C 02 00 03 E9 19 4C 29 00 3E 21 02 3F"},
        {"ObjectListSecond", noSetUp, "00 05 09 0C 0C 02 00 03 E9 19 4C 29 02",
         "30 09 0C 0C 02 00 03 E9 19 4C 29 02 3E C4 0E 00 00 01 3F"},
        {"ObjectListPastItsEnd", noSetUp, "00 05 0A 0C 0C 02 00 03 E9 19 4C 29 03",
         "50 0A 0C 91 02 91 2A"},
        {"ObjectListAtRevision16", [](DeviceObjects &d, Bbmd &) { d.revision = 16; },
         "00 05 0B 0C 0C 02 00 03 E9 19 4C", "30 0B 0C 0C 02 00 03 E9 19 4C 3E C4 02 00 03 E9 3F"},
        {"IpModeAsReported", [](DeviceObjects &d, Bbmd &) { d.ipMode = bacnet::kIpModeNormal; },
         "00 05 0C 0C 0C 0E 00 00 01 1A 01 98", "30 0C 0C 0C 0E 00 00 01 1A 01 98 3E 91 00 3F"},
        {"FdBbmdAddressNone", noSetUp, "00 05 0D 0C 0C 0E 00 00 01 1A 01 A2",
         "30 0D 0C 0C 0E 00 00 01 1A 01 A2 3E 0E 08 0F 19 00 3F"},
        {"UnknownProperty", noSetUp, "00 05 10 0C 0C 02 00 03 E9 19 1C", "50 10 0C 91 02 91 20"},
        {"IndexOfNoArray", noSetUp, "00 05 11 0C 0C 02 00 03 E9 19 8B 29 01",
         "50 11 0C 91 02 91 32"},
        {"UnknownObject", noSetUp, "00 05 12 0C 0C 00 80 00 01 19 55", "50 12 0C 91 01 91 1F"},
        {"OtherDevice", noSetUp, "00 05 13 0C 0C 02 00 03 EA 19 4B", "50 13 0C 91 01 91 1F"},
        // Writes that fail.
        {"WriteReadOnly", noSetUp, "00 05 20 0F 0C 02 00 03 E9 19 4D 3E 73 00 41 42 3F",
         "50 20 0F 91 02 91 28"},
        {"WriteTableOfNoList", noSetUp, "00 05 21 0F 0C 0E 00 00 01 1A 01 9E 3E 21 01 3F",
         "50 21 0F 91 02 91 09"},
        {"WriteTableWithHostName", noSetUp,
         "00 05 22 0F 0C 0E 00 00 01 1A 01 9E 3E 0E 0E 2B 00 61 62 0F 1A BA C0 0F 1C FF FF FF FF "
         "3F",
         "50 22 0F 91 02 91 25"},
        {"WriteAcceptOfNoBoolean", noSetUp, "00 05 23 0F 0C 0E 00 00 01 1A 01 9D 3E 21 01 3F",
         "50 23 0F 91 02 91 09"},
        // Reinitialization.
        {"ActivationWithWrongPassword", [](DeviceObjects &d, Bbmd &) { d.password = "secret"; },
         "00 05 30 14 09 07 1C 00 62 61 64", "50 30 14 91 04 91 1A"},
        {"ActivationWithPassword", [](DeviceObjects &d, Bbmd &) { d.password = "secret"; },
         "00 05 31 14 09 07 1D 07 00 73 65 63 72 65 74", "20 31 14"},
        {"NoRestart", noSetUp, "00 05 32 14 09 00", "50 32 14 91 05 91 1D"},
        // What it cannot take.
        {"RejectNoServiceData", noSetUp, "00 05 40 0C", "60 40 05"},
        {"RejectCutTag", noSetUp, "00 05 41 0C 0C 02 00", "60 41 04"},
        {"RejectTrailingOctets", noSetUp, "00 05 47 0C 0C 02 00 03 E9 19 4B 19 4B", "60 47 07"},
        {"RejectPriorityOutOfRange", noSetUp, "00 05 46 0F 0C 02 00 03 E9 19 55 3E 21 01 3F 49 11",
         "60 46 06"},
        {"RejectUnknownService", noSetUp, "00 05 42 3F 0C 02 00 03 E9", "60 42 09"},
        {"RejectReadPropertyMultiple", noSetUp, "00 05 43 0E 0C 02 00 03 E9 1E 09 4B 1F",
         "60 43 09"},
        {"AbortSegmentedRequest", noSetUp, "0E 05 44 00 04 0C 0C 02 00 03 E9", "71 44 04"},
        {"AbortRequestOverItsMaxApdu", [](DeviceObjects &d, Bbmd &) { d.maxApdu = 50; },
         "00 05 45 0F 0C 0E 00 00 01 1A 01 9E 3E "
         "0E 0E 1C C6 33 64 0A 0F 1A BA C0 0F 1C FF FF FF FF "
         "0E 0E 1C CB 00 71 0A 0F 1A BA C0 0F 1C FF FF FF FF "
         "0E 0E 1C CB 00 71 0B 0F 1A BA C0 0F 1C FF FF FF FF 3F",
         "71 45 04"},
};

class Exchange : public Device, public ::testing::WithParamInterface<ExchangeCase>
{ };

TEST_P(Exchange, AnswersAsARealDeviceDoes)
{
    // A fresh DeviceObjects, so each case starts from defaults and setUp alters only what it
    // names.
    DeviceObjects d;
    GetParam().setUp(d, bbmd);
    bbmd.setDevice(d);
    // Both sides go through hex and hexText, so spacing and case in the table do not matter.
    EXPECT_EQ(askText(hex(GetParam().request)), hexText(hex(GetParam().answer)));
    // A second reply, such as a duplicate, would fail here.
    EXPECT_TRUE(nothingMore());
}

INSTANTIATE_TEST_SUITE_P(Device, Exchange, ::testing::ValuesIn(kExchanges),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Device, RefusingRegistrationsIsAPendingChange)
{
    // A WriteProperty sent as a raw datagram; its 21 octets match the 00 15 length field.
    ASSERT_TRUE(send(hex("81 0A 00 15 01 04 00 05 0D 0F 0C 0E 00 00 01 1A 01 9D 3E 10 3F")));
    const auto ack = peer.receive(kWait);
    ASSERT_TRUE(ack);
    EXPECT_EQ(hexText(ack->octets), "81 0A 00 09 01 00 20 0D 0F");
    // The answer must come from the port the request went to.
    EXPECT_EQ(ack->fromPort, bbmd.endpoint().port);
    EXPECT_TRUE(bbmd.changesPending());
    EXPECT_EQ(askText(readRequest(1, bacnet::kPropChangesPending)),
              "30 01 0C 0C 0E 00 00 01 1A 01 A0 3E 11 3F");
    EXPECT_EQ(askText(readRequest(2, bacnet::kPropBbmdAcceptFdRegistrations)),
              "30 02 0C 0C 0E 00 00 01 1A 01 9D 3E 10 3F");

    // Six octets: the header and a 60 s time-to-live.
    Octets registration(6);
    registration.resize(bvll::buildRegisterForeignDevice(registration, 60));
    ASSERT_TRUE(send(registration));
    const auto nak = peer.receive(kWait);
    ASSERT_TRUE(nak);
    // With registrations refused, the Register gets a NAK Result.
    EXPECT_EQ(hexText(nak->octets), "81 00 00 06 00 30");
    // The BVLL Register is not a confirmed request, so the counts are the one write and the two
    // reads.
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kWriteProperty), 1);
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReadProperty), 2);
}

TEST_F(Device, ForeignDeviceTableCountsDownFromTtlPlusGrace)
{
    Octets registration(6);
    registration.resize(bvll::buildRegisterForeignDevice(registration, 60));
    ASSERT_TRUE(send(registration));
    ASSERT_TRUE(peer.receive(kWait));
    // The site's clock moves one second on, so remaining is 60 + 30 - 1 = 89, less any real time
    // that passed.
    site.advance(std::chrono::seconds(1));
    const auto answer = ask(readRequest(3, bacnet::kPropBbmdForeignDeviceTable));
    ASSERT_TRUE(answer);
    // 0D 06 address | 19 3C time-to-live 60 | 29 remaining: 89, or less on a slow machine.
    const Octets address = {127,
                            0,
                            0,
                            1,
                            static_cast<std::uint8_t>(peer.port() >> 8),
                            static_cast<std::uint8_t>(peer.port())};
    // 25 octets: 11 of header and object reference, the opening tag, 0D 06 and six address octets,
    // 19 3C, then 29 and the remaining count at index 23, and the closing tag.
    ASSERT_EQ(answer->size(), 25u);
    EXPECT_EQ(hexText({answer->begin(), answer->begin() + 11}), "30 03 0C 0C 0E 00 00 01 1A 01 9F");
    EXPECT_EQ(hexText({answer->begin() + 11, answer->end() - 2}),
              "3E 0D 06 " + hexText(address) + " 19 3C 29");
    // Four seconds of slack for a slow machine.
    EXPECT_GE((*answer)[23], 85);
    EXPECT_LE((*answer)[23], 89);
    EXPECT_EQ(answer->back(), 0x3F);
}

TEST_F(Device, NetworkPortTellsItsOwnAddress)
{
    // Compared against the address and port the BBMD actually bound.
    const testsupport::Endpoint self = bbmd.endpoint();
    const Octets ip(self.address.begin(), self.address.end());
    const auto port = self.port;
    const auto value = [&](std::uint32_t property) {
        // Invoke id 4 serves every read, as each waits for its answer before the next is sent.
        const Octets answer = ask(readRequest(4, property)).value_or(Octets {});
        const auto decoded = bacnet::decodeApdu(answer);
        EXPECT_TRUE(decoded && decoded->header.type == bacnet::PduType::ComplexAck);
        const auto ack = decoded ? bacnet::decodeReadPropertyAck(decoded->body) : std::nullopt;
        EXPECT_TRUE(ack);
        return ack ? Octets(ack->value.begin(), ack->value.end()) : Octets {};
    };
    EXPECT_EQ(bacnet::octetStringValue(value(bacnet::kPropIpAddress)), ip);
    EXPECT_EQ(bacnet::octetStringValue(value(bacnet::kPropIpSubnetMask)),
              Octets({255, 255, 255, 255}));
    EXPECT_EQ(bacnet::unsignedValue(value(bacnet::kPropBacnetIpUdpPort)), port);
    EXPECT_EQ(bacnet::enumeratedValue(value(bacnet::kPropBacnetIpMode)), bacnet::kIpModeBbmd);
    EXPECT_EQ(bacnet::enumeratedValue(value(bacnet::kPropNetworkType)), 5u);
    EXPECT_EQ(bacnet::booleanValue(value(bacnet::kPropBbmdAcceptFdRegistrations)), true);
}

struct RevisionCase
{
    std::uint8_t revision;
    std::uint16_t writeBdtResult;
    bool writeBdtTakesEffect;
};

class Revision : public Device, public ::testing::WithParamInterface<RevisionCase>
{ };

// At revision 16 the BVLL Write-BDT rewrites the table and the Network Port write fails; from 17
// on it is the other way round.
TEST_P(Revision, DecidesWhichWriteTakesTheTable)
{
    DeviceObjects d;
    d.revision = GetParam().revision;
    bbmd.setDevice(d);
    bbmd.setBdt(kTwoPeers);

    Octets writeBdt = {0x81, 0x01, 0x00, 0x0E, 198, 51, 100, 10, 0xBA, 0xC0, 255, 255, 255, 255};
    ASSERT_TRUE(send(writeBdt));
    const auto result = peer.receive(kWait);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->octets.size(), 6u);
    // The result code sits in the last two of the six octets.
    EXPECT_EQ(bvll::readU16(&result->octets[4]), GetParam().writeBdtResult);
    EXPECT_EQ(bbmd.bdt().size(), GetParam().writeBdtTakesEffect ? 1u : 2u);

    const auto answer = ask(apduWith(request(5, bacnet::kWriteProperty), tableWrite(peers(3))));
    ASSERT_TRUE(answer);
    // At 16 the answer is the same Error the NetworkPortAtRevision16 exchange gets.
    if (GetParam().writeBdtTakesEffect)
        EXPECT_EQ(hexText(*answer), "50 05 0F 91 01 91 1F");
    else
        EXPECT_EQ(hexText(*answer), "20 05 0F");
    // At 16 the one row written by Write-BDT stays; from 17 on, the three rows replace the two.
    EXPECT_EQ(bbmd.bdt().size(), GetParam().writeBdtTakesEffect ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Device, Revision,
                         ::testing::Values(RevisionCase {16, bvll::kResultSuccess, true},
                                           RevisionCase {17, bvll::kWriteBdtNak, false},
                                           RevisionCase {28, bvll::kWriteBdtNak, false}),
                         [](const auto &p) {
                             return "Revision" + std::to_string(p.param.revision);
                         });

TEST_F(Device, WrittenTableIsLiveAndPendingUntilActivated)
{
    DeviceObjects d;
    // With a password set, the write still needs none; only activation does.
    d.password = "secret";
    bbmd.setDevice(d);
    EXPECT_EQ(askText(apduWith(request(6, bacnet::kWriteProperty), tableWrite(kTwoPeers))),
              "20 06 0F");
    EXPECT_EQ(bbmd.bdt(), kTwoPeers);
    EXPECT_TRUE(bbmd.changesPending());

    // Read-BDT shows it at once.
    ASSERT_TRUE(send({0x81, 0x02, 0x00, 0x04}));
    const auto readBdt = peer.receive(kWait);
    ASSERT_TRUE(readBdt);
    EXPECT_EQ(bvll::bdtEntriesOf(readBdt->octets), kTwoPeers);

    // The body is appended after the header by hand. Its answer matches
    // ActivationWithWrongPassword, and the change stays pending.
    Octets wrong = apduWith(request(7, bacnet::kReinitializeDevice));
    const Octets wrongBody = hex("09 07 1C 00 62 61 64");
    wrong.insert(wrong.end(), wrongBody.begin(), wrongBody.end());
    EXPECT_EQ(askText(wrong), "50 07 14 91 04 91 1A");
    EXPECT_TRUE(bbmd.changesPending());
    EXPECT_EQ(bbmd.activations(), 0);

    std::array<std::uint8_t, 32> body {};
    bacnet::Writer w(body);
    // Activate-changes with the right password ends the pending state, counts one activation and
    // leaves the written table as it is.
    bacnet::encodeReinitializeDeviceRequest(w, {bacnet::kActivateChanges, "secret"});
    EXPECT_EQ(askText(apduWith(request(8, bacnet::kReinitializeDevice), w.written())), "20 08 14");
    EXPECT_FALSE(bbmd.changesPending());
    EXPECT_EQ(bbmd.activations(), 1);
    EXPECT_EQ(bbmd.bdt(), kTwoPeers);
}

TEST_F(Device, LyingDeviceAcknowledgesButKeepsItsTable)
{
    // With ignoreWrites there is a Simple-ACK, yet the fixture's empty table stays empty.
    bbmd.setBehaviour(
            testsupport::behaving([](testsupport::Behaviour &b) { b.ignoreWrites = true; }));
    EXPECT_EQ(askText(apduWith(request(9, bacnet::kWriteProperty), tableWrite(kTwoPeers))),
              "20 09 0F");
    EXPECT_TRUE(bbmd.bdt().empty());
}

TEST_F(Device, TableOverTheLimitHasNoSpace)
{
    // The device must segment, as the request arrives in segments.
    DeviceObjects d;
    d.segmentation = true;
    bbmd.setDevice(d);
    // Too long for one APDU: sent in segments, one a window.
    for (const std::size_t n : {std::size_t {151}, std::size_t {152}}) {
        // The invoke id is n, so 151 and 152 show as 97 and 98 in the expected answers.
        const std::uint8_t invokeId = static_cast<std::uint8_t>(n);
        const Octets data = tableWrite(peers(n));
        constexpr std::size_t kChunk = 400;
        // 400-octet segments. Window 1 makes the device send a Segment-ACK after each one, with
        // the server bit set and that segment's sequence number.
        const std::size_t count = (data.size() + kChunk - 1) / kChunk;
        std::optional<Octets> last;
        for (std::size_t k = 0; k < count; ++k) {
            bacnet::ApduHeader h = request(invokeId, bacnet::kWriteProperty);
            h.segmented = true;
            h.moreFollows = k + 1 < count;
            h.sequenceNumber = static_cast<std::uint8_t>(k);
            h.windowSize = 1;
            const std::size_t size = std::min(kChunk, data.size() - k * kChunk);
            ASSERT_TRUE(send(unicast(apduWith(h, std::span(data).subspan(k * kChunk, size)))));
            const auto ack = apduOf(peer.receive(kWait));
            ASSERT_TRUE(ack);
            const auto decoded = bacnet::decodeApdu(*ack);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->header.type, bacnet::PduType::SegmentAck);
            EXPECT_TRUE(decoded->header.server);
            EXPECT_EQ(decoded->header.sequenceNumber, k);
        }
        const auto answer = apduOf(peer.receive(kWait));
        ASSERT_TRUE(answer);
        // 151 rows are taken; 152 get an Error and leave the 151 from the first write in place.
        if (n == 151)
            EXPECT_EQ(hexText(*answer), "20 97 0F");
        else
            EXPECT_EQ(hexText(*answer), "50 98 0F 91 03 91 14");
        EXPECT_EQ(bbmd.bdt().size(), 151u);
    }
    // Each segmented write counts once, however many segments it took.
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kWriteProperty), 2);
}

TEST_F(Device, GarblingDeviceErrsYetRewritesItsTable)
{
    DeviceObjects d;
    d.garbageOnWrite = true;
    bbmd.setDevice(d);
    // The write is answered with an Error, yet the table is rewritten with three rows of garbage
    // and no change is left pending.
    EXPECT_EQ(askText(apduWith(request(0x0A, bacnet::kWriteProperty), tableWrite(kTwoPeers))),
              "50 0A 0F 91 01 91 09");
    const auto garbage = bbmd.bdt();
    ASSERT_EQ(garbage.size(), 3u);
    EXPECT_EQ(garbage[0].bbmd, (bvll::BipAddress {{14, 14, 28, 198}, 13156}));
    EXPECT_FALSE(bbmd.changesPending());

    // A broadcast from its subnet goes to none of them.
    ASSERT_TRUE(send({0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}));
    ASSERT_TRUE(site.settle());
    // Each of the three garbled rows counts as undeliverable.
    EXPECT_EQ(bbmd.undeliverable(), 3);
}

TEST(Forwarding, NeverToABroadcastAddressWhateverTheTable)
{
    Site site;
    Bbmd &bbmd = site.add();
    LoopbackPeer peer;
    // Four rows cannot take a datagram: the limited broadcast, the loopback broadcast, a multicast
    // address and port 0. Only the last row, the peer, gets the forward.
    bbmd.setBdt({{{{255, 255, 255, 255}, 47808}, bvll::kAllOnesMask},
                 {{{127, 255, 255, 255}, 47808}, bvll::kAllOnesMask},
                 {{{224, 0, 0, 1}, 47808}, bvll::kAllOnesMask},
                 {{{127, 0, 0, 1}, 0}, bvll::kAllOnesMask},
                 {{{127, 0, 0, 1}, peer.port()}, bvll::kAllOnesMask}});
    // A separate sender, so peer sees only what the BBMD forwards.
    LoopbackPeer sender;
    ASSERT_TRUE(
            sender.sendTo(bbmd.endpoint().port, {0x81, 0x0B, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}));
    EXPECT_TRUE(peer.receive(kWait));
    // settle lets the BBMD finish before the count is read.
    ASSERT_TRUE(site.settle());
    EXPECT_EQ(bbmd.undeliverable(), 4);
}

struct SizeCase
{
    const char *name;
    std::size_t entries;
    bool segmentation;
    std::uint8_t clientMaxApdu; // code
    bool clientSegments;
    std::size_t ackSize; // 0: Abort segmentation-not-supported
};

// A table answer is 13 octets plus 17 a row. 86 rows give 1475 octets and fit 1476, while 87 do
// not. Against a client's 480, 27 rows give 472 and fit, while 28 do not. ClientTakesNoSegments
// aborts even though the device segments.
const SizeCase kSizes[] = {
        {"EightySixFit", 86, false, bacnet::kMaxApdu1476, true, 1475},
        {"EightySevenDoNot", 87, false, bacnet::kMaxApdu1476, true, 0},
        {"ClientsMaxCounts", 28, false, bacnet::kMaxApdu480, true, 0},
        {"UnderClientsMax", 27, false, bacnet::kMaxApdu480, true, 472},
        {"ClientTakesNoSegments", 87, true, bacnet::kMaxApdu1476, false, 0},
};

class Size : public Device, public ::testing::WithParamInterface<SizeCase>
{ };

TEST_P(Size, AnswerFitsTheSmallerMaxApduOrIsAborted)
{
    const SizeCase &c = GetParam();
    DeviceObjects d;
    d.segmentation = c.segmentation;
    bbmd.setDevice(d);
    bbmd.setBdt(peers(c.entries));
    const auto answer = ask(readRequest(0x21, bacnet::kPropBbmdBroadcastDistributionTable, kPort,
                                        c.clientMaxApdu, c.clientSegments));
    ASSERT_TRUE(answer);
    if (c.ackSize == 0) {
        // Every case that does not fit expects the same Abort.
        EXPECT_EQ(hexText(*answer), "71 21 04");
    } else {
        EXPECT_EQ(answer->size(), c.ackSize);
        EXPECT_EQ((*answer)[0], 0x30);
    }
}

INSTANTIATE_TEST_SUITE_P(Device, Size, ::testing::ValuesIn(kSizes),
                         [](const auto &p) { return std::string(p.param.name); });

class Segmented : public Device
{
protected:
    static constexpr std::uint8_t kInvokeId = 0x33;

    // Each test starts with a ReadProperty of a 151-row table already sent, with answers up to 480
    // octets and segments accepted, so the answer must be segmented.
    Segmented()
    {
        DeviceObjects d;
        d.segmentation = true;
        bbmd.setDevice(d);
        bbmd.setBdt(peers(151));
        EXPECT_TRUE(send(unicast(readRequest(kInvokeId, bacnet::kPropBbmdBroadcastDistributionTable,
                                             kPort, bacnet::kMaxApdu480, true))));
    }

    // keep owns the octets the decoded APDU is read from, so it must outlive the result.
    std::optional<bacnet::DecodedApdu> segment(Octets &keep) const
    {
        auto apdu = apduOf(peer.receive(kWait));
        if (!apdu)
            return std::nullopt;
        keep = std::move(*apdu);
        return bacnet::decodeApdu(keep);
    }
    // The sequence numbers of the segments waiting now.
    std::vector<int> waiting()
    {
        // settle comes first, so every segment due is out before the queue is drained.
        EXPECT_TRUE(site.settle());
        std::vector<int> got;
        while (const auto d = peer.tryReceive()) {
            const auto apdu = apduOf(d);
            const auto decoded = apdu ? bacnet::decodeApdu(*apdu) : std::nullopt;
            // -1 marks a datagram whose APDU could not be decoded.
            got.push_back(decoded ? decoded->header.sequenceNumber : -1);
        }
        return got;
    }
    // A client's Segment-ACK, or a negative one, for the fixture's exchange.
    void acknowledge(std::uint8_t sequence, std::uint8_t window, bool negative = false) const
    {
        bacnet::ApduHeader ack;
        ack.type = bacnet::PduType::SegmentAck;
        ack.invokeId = kInvokeId;
        ack.sequenceNumber = sequence;
        ack.windowSize = window;
        ack.negativeAck = negative;
        EXPECT_TRUE(send(unicast(apduWith(ack))));
    }
};

TEST_F(Segmented, ReassemblesToTheWholeTableInTheClientsWindow)
{
    // A client reassembly taking window 2, against the 4 the device proposes.
    bacnet::Reassembly reassembly(kInvokeId, bacnet::kDefaultReassemblyLimit, 2);
    int segments = 0;
    // Forty segments bound the loop should the answer never complete.
    while (!reassembly.complete() && !reassembly.aborted() && segments < 40) {
        Octets octets;
        const auto apdu = segment(octets);
        ASSERT_TRUE(apdu);
        ++segments;
        EXPECT_LE(octets.size(), 480u);
        if (apdu->header.sequenceNumber == 0) {
            EXPECT_EQ(apdu->header.windowSize, 4);
        }
        const auto step = reassembly.add(*apdu);
        ASSERT_NE(step.outcome, bacnet::Reassembly::Outcome::Abort);
        if (step.segmentAck) {
            // Until it hears the acknowledgement, nothing more than the window comes.
            if (!reassembly.complete()) {
                EXPECT_TRUE(nothingMore());
            }
            EXPECT_TRUE(send(unicast(apduWith(*step.segmentAck))));
        }
    }
    ASSERT_TRUE(reassembly.complete());
    const auto ack = bacnet::decodeReadPropertyAck(reassembly.data());
    ASSERT_TRUE(ack);
    const auto table = bacnet::decodeBdtList(ack->value);
    ASSERT_TRUE(table);
    EXPECT_EQ(bacnet::toBvll(*table), peers(151));
    EXPECT_EQ(segments, 6); // 2577 octets of service data, 475 a segment
    EXPECT_TRUE(nothingMore());
}

TEST_F(Segmented, NegativeAcknowledgementAndSilenceBringSegmentsAgain)
{
    Octets first;
    // Segment 0 comes alone, until it is acknowledged.
    const auto zero = segment(first);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->header.sequenceNumber, 0);
    EXPECT_TRUE(nothingMore());

    // Acknowledging 0 with window 3 brings segments 1 to 3.
    acknowledge(0, 3);
    EXPECT_EQ(waiting(), (std::vector<int> {1, 2, 3}));
    // Kept up to 1: the window starts again behind it.
    acknowledge(1, 2, true);
    EXPECT_EQ(waiting(), (std::vector<int> {2, 3}));
    // No answer: the same window again once the segment timeout has passed.
    Octets again;
    const auto repeated = segment(again);
    ASSERT_TRUE(repeated);
    // The repeat starts at 2, where the negative acknowledgement set the window.
    EXPECT_EQ(repeated->header.sequenceNumber, 2);
    // An Abort from the client ends it.
    bacnet::ApduHeader abort;
    abort.type = bacnet::PduType::Abort;
    abort.invokeId = kInvokeId;
    ASSERT_TRUE(send(unicast(apduWith(abort))));
    // Sent after the Abort, this acknowledgement finds no exchange and moves nothing.
    acknowledge(3, 2);
    EXPECT_EQ(waiting().size(), 1u); // the rest of the repeated window, and no more
}

TEST_F(Device, UnicastWhoIsInRangeGetsAnIAm)
{
    const auto whoIs = [](std::optional<bacnet::InstanceRange> range) {
        std::array<std::uint8_t, 16> body {};
        bacnet::Writer w(body);
        bacnet::encodeWhoIs(w, {range});
        return apduWith(bacnet::unconfirmedRequestHeader(bacnet::kWhoIs), w.written());
    };
    // The device is instance 1001, so the range 1002..2000 gets nothing and 1000..1001 gets the
    // same I-Am as an unbounded Who-Is.
    EXPECT_EQ(askText(whoIs(std::nullopt)), "10 00 C4 02 00 03 E9 22 05 C4 91 03 21 00");
    EXPECT_TRUE(send(unicast(whoIs(bacnet::InstanceRange {1002, 2000}))));
    EXPECT_TRUE(nothingMore());
    EXPECT_EQ(askText(whoIs(bacnet::InstanceRange {1000, 1001})),
              "10 00 C4 02 00 03 E9 22 05 C4 91 03 21 00");
    EXPECT_EQ(bbmd.deviceMessages(), 0);
}

struct BehaviourCase
{
    const char *name;
    std::function<void(testsupport::Behaviour &)> change;
    int answers;
    bool fromItsPort;
};

// answers is how many replies arrive, and fromItsPort is whether they come from the BBMD's own
// port.
const BehaviourCase kBehaviours[] = {
        {"Silent", [](testsupport::Behaviour &b) { b.silent = true; }, 0, true},
        {"Twice", [](testsupport::Behaviour &b) { b.twice = true; }, 2, true},
        {"Late", [](testsupport::Behaviour &b) { b.delay = std::chrono::milliseconds(50); }, 1,
         true},
        {"FromOtherPort", [](testsupport::Behaviour &b) { b.fromOtherPort = true; }, 1, false},
};

class Behaving : public Device, public ::testing::WithParamInterface<BehaviourCase>
{ };

TEST_P(Behaving, ConfirmedRequestsToo)
{
    bbmd.setBehaviour(testsupport::behaving(GetParam().change));
    ASSERT_TRUE(send(unicast(hex("00 05 01 0C 0C 02 00 03 E9 19 8B"))));
    for (int k = 0; k < GetParam().answers; ++k) {
        const auto d = peer.receive(kWait);
        ASSERT_TRUE(d);
        // Each reply, first or repeated, carries the same ReadProperty-ACK.
        EXPECT_EQ(hexText(*apduOf(d)), "30 01 0C 0C 02 00 03 E9 19 8B 3E 21 1C 3F");
        EXPECT_EQ(d->fromPort == bbmd.endpoint().port, GetParam().fromItsPort);
    }
    EXPECT_TRUE(nothingMore());
    // Counted once, even when silent or answering twice.
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReadProperty), 1);
}

INSTANTIATE_TEST_SUITE_P(Device, Behaving, ::testing::ValuesIn(kBehaviours),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(Device, WithoutDeviceObjectsIsABbmdAsBefore)
{
    // Without device objects the ReadProperty is not taken, answered or counted, yet the table
    // service still answers.
    bbmd.setDevice(std::nullopt);
    ASSERT_TRUE(send(unicast(hex("00 05 01 0C 0C 02 00 03 E9 19 8B"))));
    EXPECT_TRUE(nothingMore());
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReadProperty), 0);
    ASSERT_TRUE(send({0x81, 0x01, 0x00, 0x04}));
    const auto result = peer.receive(kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(hexText(result->octets), "81 00 00 06 00 00");
}

// Cut and mangled requests: answered or not, it stays up and never reads past them.
TEST_F(Device, SurvivesMangledRequests)
{
    DeviceObjects d;
    d.segmentation = true;
    bbmd.setDevice(d);
    bbmd.setBdt(kTwoPeers);
    std::vector<Octets> seeds;
    for (const ExchangeCase &c : kExchanges)
        seeds.push_back(hex(c.request));
    seeds.push_back(tableWrite(kTwoPeers));
    // A fixed seed, so every run mangles the same way.
    std::mt19937 random(20240601);
    int sent = 0;
    for (const Octets &seed : seeds) {
        // Every prefix, from no octets to the whole seed.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut, ++sent)
            send(unicast(Octets(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut))));
        for (int k = 0; k < 40; ++k, ++sent) {
            Octets mangled = seed;
            // One bit flipped at one random position.
            mangled[random() % mangled.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            send(unicast(mangled));
        }
        ASSERT_TRUE(site.settle());
        // Replies are drained so none is mistaken for the final answer.
        while (peer.tryReceive()) { }
    }
    EXPECT_GT(sent, 1000);
    // After all that, the device still answers a plain read as before.
    EXPECT_EQ(askText(hex("00 05 01 0C 0C 02 00 03 E9 19 8B")),
              "30 01 0C 0C 02 00 03 E9 19 8B 3E 21 1C 3F");
}

} // namespace
