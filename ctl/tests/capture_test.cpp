/*
 * Tests the capture and decode path from both ends: hand-built UDP packets and pcapng files go
 * into the capture reader and the decode command, and live datagrams go into monitor, whose pcap
 * is decoded again. The text window, --summary and --json forms of each datagram are compared,
 * down to the NPDU and APDU layers under the BVLL. Tests either run bbmdctl through the CtlTest
 * fixture, which gives a scratch directory, or call the printer, capture reader and JSON writer
 * directly. Helpers build every packet octet by octet, so each expectation rests on known input.
 */
#include "ctl/capture.h"
#include "ctl/json_writer.h"
#include "ctl/printer.h"
#include "ctl/tests/ctl_fixture.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

namespace {

using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;

TEST(Capture, Ipv4UdpHeadersGolden)
{
    // Four octets, BVLC length 4, so the packet is 20 + 8 + 4 = 32 octets, the length the golden
    // header carries.
    const std::vector<std::uint8_t> payload = {0x81, 0x02, 0x00, 0x04};
    // The expected vector is the whole IPv4 packet, header and checksum included, so any change to
    // a header field, the checksum or byte order breaks this equality.
    EXPECT_EQ(ctl::ipv4UdpPacket({{192, 0, 2, 10}, 47808}, {{192, 0, 2, 20}, 47809}, payload),
              (std::vector<std::uint8_t> {0x45, 0x00, 0x00, 0x20, 0x00, 0x00, 0x40, 0x00,
                                          0x40, 0x11, 0xB6, 0xAE, 0xC0, 0x00, 0x02, 0x0A,
                                          0xC0, 0x00, 0x02, 0x14, 0xBA, 0xC0, 0xBA, 0xC1,
                                          0x00, 0x0C, 0x00, 0x00, 0x81, 0x02, 0x00, 0x04}));
}

// Over IPv6 the UDP checksum is required; an odd payload is summed with a pad octet.
TEST(Capture, Ipv6UdpHeadersGolden)
{
    // Builds a 2001:db8:: address that differs only in its last octet, so source and destination
    // differ by one octet.
    const auto a = [](std::uint8_t last) {
        bvll::ipv6::Ipv6 v {0x20, 0x01, 0x0D, 0xB8};
        v[15] = last;
        return v;
    };
    const ctl::Peer from = ctl::Peer::v6(a(0x10), 47808);
    const ctl::Peer to = ctl::Peer::v6(a(0x20), 47809);
    // Nine octets, an odd count, so the checksum must be summed with a pad octet.
    const std::vector<std::uint8_t> payload = {0x82, 0x09, 0x00, 0x09, 0x01,
                                               0x02, 0x03, 0x00, 0x3C};
    const std::vector<std::uint8_t> header = {
            0x60, 0x00, 0x00, 0x00, 0x00, 0x11, 0x11, 0x40, // payload length 17, UDP, hop limit 64
            0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x10, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x20, 0xBA, 0xC0, 0xBA, 0xC1, 0x00, 0x11, 0x6C, 0x93};
    // The header followed by the payload is the full 57-octet packet that ipv6UdpPacket must
    // return.
    auto whole = header;
    whole.insert(whole.end(), payload.begin(), payload.end());
    EXPECT_EQ(ctl::ipv6UdpPacket(from, to, payload), whole);
    // Cut: the lengths of the whole datagram, no checksum (it cannot be summed).
    const auto cut = ctl::ipv6UdpPacket(from, to, std::span(payload).first(4), 9);
    // 40 octets of IPv6 header, 8 of UDP header, 4 of payload: 52.
    ASSERT_EQ(cut.size(), 52u);
    // The payload length is still 8 + 9 = 17, the whole datagram's length, not the cut one.
    EXPECT_EQ(cut[5], 0x11);
    // The UDP checksum stays zero, since the missing octets cannot be summed.
    EXPECT_EQ(cut[46], 0x00);
    EXPECT_EQ(cut[47], 0x00);
}

// A Read-BDT-Ack whose BVLC length 0x0E matches its 14 octets; one entry follows the header.
const std::vector<std::uint8_t> kAck = {0x81, 0x03, 0x00, 0x0E, 192,  0,    2,
                                        1,    0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF};
// An Original-Broadcast-NPDU carrying only a two-octet NPDU; the window reports its DNET running
// past the data.
const std::vector<std::uint8_t> kBroadcast = {0x81, 0x0B, 0x00, 0x06, 0x01, 0x20};
// Too short for a BVLL header and not starting with 0x81, so it is shown only when decode is given
// the port.
const std::vector<std::uint8_t> kGarbage = {0x01, 0x02, 0x03};

// The window's lines, and the layers above the BVLL before a separator.
constexpr const char *kWindowLines = "127.0.0.1:\n"
                                     "Read Broadcast Distribution Table Ack\n"
                                     "192.0.2.1:47808 255.255.255.255\n"
                                     "81 03 00 0E C0 00 02 01 BA C0 FF FF FF FF \n"
                                     "----------\n"
                                     "127.0.0.1:\n"
                                     "Original Broadcast NPDU\n"
                                     "81 0B 00 06 01 20 \n"
                                     "NPDU: DNET runs past the data\n"
                                     "----------\n"
                                     "127.0.0.1:\n"
                                     "01 02 03 \n"
                                     "----------\n";

// What monitor prints is the window's log; what it captures, decode prints alike.
TEST_F(CtlTest, MonitorThenDecodeGiveTheWindowsLines)
{
    // Monitor runs on another thread and blocks until three datagrams arrive or 10 seconds pass.
    const std::uint16_t port = ctltest::freePort();
    const auto pcap = dir / "weekend.pcap";
    ctltest::Ran monitor;
    std::thread t([&] {
        monitor = bbmdctl({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                           "--count", "3", "--duration", "10", "--pcap", pcap.string()});
    });
    // Sending before the socket is bound would lose datagrams and leave monitor waiting for its
    // count.
    ASSERT_TRUE(ctltest::waitUntilBound(port));
    for (const auto &d : {kAck, kBroadcast, kGarbage})
        ctltest::sendTo(port, d);
    // Joining before reading monitor's result keeps the thread's write to it ordered before the
    // checks.
    t.join();
    ASSERT_EQ(monitor.code, 0) << monitor.err;
    EXPECT_EQ(monitor.out, kWindowLines);
    EXPECT_EQ(monitor.err, "bbmdctl: monitor: 3 datagrams shown, 0 dropped by the system\n");

    // With --port, every UDP packet to that port is taken as BVLL, the garbage one included, so
    // the output matches the live window line for line.
    const auto decoded = bbmdctl({"decode", pcap.string(), "--port", std::to_string(port)});
    ASSERT_EQ(decoded.code, 0) << decoded.err;
    EXPECT_EQ(decoded.out, kWindowLines);

    // Without the port, only what looks like BVLL by its header.
    const auto json = bbmdctl({"decode", pcap.string(), "--json"});
    // Each datagram is one JSON object per line, so the output is split by lines and parsed one at
    // a time.
    ASSERT_EQ(json.code, 0);
    std::istringstream lines(json.out);
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    // Two, not three: without --port the garbage datagram fails the header check and is left out.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["from"]["address"], "127.0.0.1");
    EXPECT_EQ(objects[0]["schema"], 1);
    EXPECT_EQ(objects[0]["function"], 3);
    EXPECT_EQ(objects[0]["bdt"][0]["address"], "192.0.2.1");
    EXPECT_EQ(
            objects[0]["lines"],
            nlohmann::json::parse(
                    R"(["Read Broadcast Distribution Table Ack", "192.0.2.1:47808 255.255.255.255"])"));
    EXPECT_EQ(objects[1]["name"], "Original Broadcast NPDU");
    EXPECT_EQ(objects[1]["octets"], "81 0B 00 06 01 20");

    // --function 0x0B keeps only the broadcast; --no-header drops its four BVLL octets and
    // --no-decode its decoded lines, leaving "01 20".
    const auto options = bbmdctl({"decode", pcap.string(), "--port", std::to_string(port),
                                  "--no-header", "--no-decode", "--function", "0x0B"});
    EXPECT_EQ(options.out, "127.0.0.1:\n01 20 \n----------\n");
    const auto unicastOnly =
            bbmdctl({"decode", pcap.string(), "--port", std::to_string(port), "--no-broadcasts"});
    // None of the three captured datagrams passes --no-broadcasts, so stdout is empty and only the
    // count on stderr remains.
    EXPECT_EQ(unicastOnly.out, "");
    EXPECT_THAT(unicastOnly.err, HasSubstr("0 datagrams shown of 3 BVLL datagrams in 3 packets"));
}

TEST_F(CtlTest, MonitorFiltersSummaryAndColour)
{
    const std::uint16_t port = ctltest::freePort();
    ctltest::Ran monitor;
    std::thread t([&] {
        monitor = bbmdctl({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                           "--count", "1", "--duration", "10", "--summary", "--from", "127.0.0.1"});
    });
    ASSERT_TRUE(ctltest::waitUntilBound(port));
    ctltest::sendTo(port, kAck);
    t.join();
    // The summary line is the receive time to the microsecond, the sender with its port, the
    // function's name and the datagram's length, 14 here.
    EXPECT_THAT(monitor.out,
                testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]{6} 127\\.0\\.0\\.1:"
                                      "[0-9]+ Read Broadcast Distribution Table Ack 14\n"));

    // The same port is reused; waitUntilBound below makes sure this second monitor has bound it
    // before sending.
    std::thread coloured([&] {
        monitor = bbmdctl({"monitor", "--bind", "127.0.0.1", "--port", std::to_string(port),
                           "--count", "1", "--duration", "10", "--color=always"});
    });
    ASSERT_TRUE(ctltest::waitUntilBound(port));
    ctltest::sendTo(port, kBroadcast);
    coloured.join();
    // With --color=always each part of the window carries its own escape sequence, while the
    // separator stays plain.
    EXPECT_EQ(monitor.out,
              "\x1b[32m127.0.0.1:\x1b[0m\n"
              "\x1b[35mOriginal Broadcast NPDU\x1b[0m\n"
              "\x1b[34m81 0B 00 06 01 20 \x1b[0m\n"
              "\x1b[35mNPDU: DNET runs past the data\x1b[0m\n"
              "----------\n");
}

// pcapng, little-endian, one Ethernet frame.
std::vector<std::uint8_t> pcapngWithOneFrame(const std::vector<std::uint8_t> &ipPacket,
                                             std::uint16_t ethertype = 0x0800)
{
    // Every number is written little-endian, since the section header's byte-order magic is
    // written with this same order.
    std::vector<std::uint8_t> out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // The section header block is 28 octets: type, length, byte-order magic, major and minor
    // version, a 64-bit section length of all ones, and the length again.
    u32(0x0A0D0D0A); // section header
    u32(28);
    u32(0x1A2B3C4D);
    u16(1);
    u16(0);
    u32(0xFFFFFFFF);
    u32(0xFFFFFFFF);
    u32(28);
    // The interface description block is 20 octets: type, length, link type Ethernet, a reserved
    // field, snap length 65535, and the length again.
    u32(1); // interface description: Ethernet
    u32(20);
    u16(1);
    u16(0);
    u32(65535);
    u32(20);
    // Twelve octets stand for the destination and source MAC addresses, which the reader does not
    // check; the ethertype follows, 0x0800 for IPv4 or 0x86DD for IPv6.
    std::vector<std::uint8_t> frame(12, 0x02);
    frame.push_back(static_cast<std::uint8_t>(ethertype >> 8));
    frame.push_back(static_cast<std::uint8_t>(ethertype));
    frame.insert(frame.end(), ipPacket.begin(), ipPacket.end());
    // Packet data is padded to a 4-octet boundary; a 32-octet IPv4 packet gives a 46-octet frame,
    // padded to 48.
    const std::size_t padded = (frame.size() + 3) / 4 * 4;
    u32(6); // enhanced packet
    // 28 octets of fixed fields plus the trailing length is 32, so the 48-octet frame above gives
    // an 80-octet block.
    u32(static_cast<std::uint32_t>(32 + padded));
    u32(0);
    // The timestamp's high 32 bits are zero and its low ones 1000002 microseconds, which decode
    // shows as 1970-01-01T00:00:01.000002Z.
    u32(0); // time 1.000002 s in microseconds
    u32(1000002);
    // Captured and original lengths are equal, so the frame is not truncated.
    u32(static_cast<std::uint32_t>(frame.size()));
    u32(static_cast<std::uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
    out.resize(out.size() + padded - frame.size(), 0);
    u32(static_cast<std::uint32_t>(32 + padded));
    return out;
}

TEST_F(CtlTest, DecodeReadsPcapng)
{
    const std::vector<std::uint8_t> payload = {0x81, 0x02, 0x00, 0x04};
    const auto bytes = pcapngWithOneFrame(
            ctl::ipv4UdpPacket({{192, 0, 2, 10}, 47808}, {{192, 0, 2, 20}, 47808}, payload));
    // The fixture's file helper writes the bytes into the test's directory and returns the path.
    const auto path = file("site.pcapng", std::string(bytes.begin(), bytes.end()));
    const auto ran = bbmdctl({"decode", path.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "192.0.2.10:\nRead Broadcast Distribution Table\n81 02 00 04 \n----------\n");
    const auto json = nlohmann::json::parse(bbmdctl({"decode", path.string(), "--json"}).out);
    EXPECT_EQ(json["time"], "1970-01-01T00:00:01.000002Z");
    EXPECT_EQ(json["from"], nlohmann::json::parse(R"({"address": "192.0.2.10", "port": 47808})"));
    // The destination port is reported inside from and to, never as a top-level field.
    EXPECT_FALSE(json.contains("port"));

    const auto notACapture = file("notes.txt", "not a capture\n");
    const auto bad = bbmdctl({"decode", notACapture.string()});
    // Text that is neither pcap nor pcapng ends with the file-error code, the file's name heading
    // the message.
    EXPECT_EQ(bad.code, ctl::kExitFileError);
    EXPECT_THAT(bad.err, HasSubstr("notes.txt: "));
    const auto report =
            nlohmann::json::parse(bbmdctl({"decode", notACapture.string(), "--json"}).out);
    // With --json the failure is still a JSON report with schema and status, not just text on
    // stderr.
    EXPECT_EQ(report["schema"], 1);
    EXPECT_EQ(report["status"], "file-error");
}

// UDP over IPv6 from [2001:db8::10]:47808 to [2001:db8::20]:47808.
std::vector<std::uint8_t> ipv6UdpPacket(const std::vector<std::uint8_t> &payload)
{
    // A 40-octet IPv6 header and an 8-octet UDP header, all zero until set; the UDP checksum is
    // left zero.
    std::vector<std::uint8_t> p(48, 0);
    p[0] = 0x60;
    // The IPv6 payload length counts the UDP header too: 8 + 9 = 17 for the registration below.
    bvll::writeU16(&p[4], static_cast<std::uint16_t>(8 + payload.size()));
    p[6] = 17; // UDP
    p[7] = 64;
    // Both source (offset 8) and destination (offset 24) start with 2001:db8; only their last
    // octets differ.
    for (const std::size_t at : {std::size_t {8}, std::size_t {24}}) {
        p[at] = 0x20;
        p[at + 1] = 0x01;
        p[at + 2] = 0x0D;
        p[at + 3] = 0xB8;
    }
    p[23] = 0x10;
    p[39] = 0x20;
    bvll::writeU16(&p[40], 47808);
    bvll::writeU16(&p[42], 47808);
    bvll::writeU16(&p[44], static_cast<std::uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST_F(CtlTest, DecodeReadsUdpOverIpv6)
{
    // A BVLL/IPv6 Register-Foreign-Device: a three-octet source VMAC and a time to live of 0x003C
    // = 60 seconds.
    const std::vector<std::uint8_t> reg = {0x82, 0x09, 0x00, 0x09, 0x0A, 0x1B, 0x2C, 0x00, 0x3C};
    const auto bytes = pcapngWithOneFrame(ipv6UdpPacket(reg), 0x86DD);
    const auto path = file("site6.pcapng", std::string(bytes.begin(), bytes.end()));
    const auto ran = bbmdctl({"decode", path.string()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "2001:db8::10:\nRegister Foreign Device\nsource VMAC 0A1B2C\nTime to live = 60\n"
              "82 09 00 09 0A 1B 2C 00 3C \n----------\n");
    const auto json = nlohmann::json::parse(bbmdctl({"decode", path.string(), "--json"}).out);
    // IPv6 sources are marked with a family field; the IPv4 case above has none.
    EXPECT_EQ(json["from"],
              nlohmann::json::parse(
                      R"({"address": "2001:db8::10", "family": "ipv6", "port": 47808})"));
    EXPECT_EQ(json["ttl"], 60);
    // In summary lines an IPv6 address is bracketed before its port, unlike the window's first
    // line.
    EXPECT_THAT(bbmdctl({"decode", path.string(), "--summary"}).out,
                HasSubstr(" [2001:db8::10]:47808 Register Foreign Device 9"));
}

// The first IPv4 fragment is a datagram of the whole length, marked; later ones have
// no UDP header and are passed over.
TEST(Capture, FirstFragmentIsMarkedLaterOnesPassedOver)
{
    // A Register-Foreign-Device-style BVLL header claiming 0x40 = 64 octets, of which only 10 are
    // present.
    const std::vector<std::uint8_t> part = {0x81, 0x01, 0x00, 0x40, 192, 0, 2, 1, 0xBA, 0xC0};
    const ctl::Peer from {{192, 0, 2, 10}, 47808};
    const ctl::Peer to {{192, 0, 2, 20}, 47808};
    // In the IPv4 flags and offset field, 0x2000 sets more-fragments at offset 0, the first
    // fragment; 0x2001 adds an offset, so that fragment has no UDP header.
    for (const auto &[field, shown] : {std::pair {0x2000, true}, std::pair {0x2001, false}}) {
        // The 64 passed in becomes the UDP length, the size of the whole datagram before
        // fragmenting.
        auto ip = ctl::ipv4UdpPacket(from, to, part, 64);
        bvll::writeU16(&ip[6], static_cast<std::uint16_t>(field));
        auto bytes = pcapngWithOneFrame(ip);
        // fmemopen lets readCapture read the built bytes as a file without touching the disk.
        std::FILE *file = ::fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(file, nullptr);
        std::vector<ctl::CaptureDatagram> got;
        // The callback returns true to keep reading; each accepted datagram is copied out.
        ctl::readCapture(file, {}, [&](const ctl::CaptureDatagram &d) {
            got.push_back(d);
            return true;
        });
        ASSERT_EQ(got.size(), shown ? 1u : 0u) << field;
        if (shown) {
            EXPECT_TRUE(got[0].fragment);
            // The reported length is the whole datagram's 64, while the payload holds just the 10
            // octets present.
            EXPECT_EQ(got[0].length, 64u);
            EXPECT_EQ(got[0].payload.size(), part.size());
        }
    }
}

// ---- the network and application layers -------------------------------------------------

std::vector<std::uint8_t> octetsOf(const std::string &hex)
{
    // Turns space-separated hex octets into bytes; std::stoul throws on a token that is not hex.
    std::vector<std::uint8_t> out;
    std::istringstream in(hex);
    for (std::string byte; in >> byte;)
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> bvllOf(std::uint8_t function, const std::string &npduHex)
{
    // The BVLC length is left zero here and filled in once the whole datagram is built.
    std::vector<std::uint8_t> d = {0x81, function, 0, 0};
    if (function == 0x04) // Forwarded-NPDU: from 192.0.2.7:47808
        d.insert(d.end(), {192, 0, 2, 7, 0xBA, 0xC0});
    const auto npdu = octetsOf(npduHex);
    d.insert(d.end(), npdu.begin(), npdu.end());
    // For ForwardedIAm: 4 header octets, 6 originator octets and 17 NPDU octets give 27.
    bvll::writeU16(&d[2], static_cast<std::uint16_t>(d.size()));
    return d;
}

struct LayerCase
{
    const char *name;
    std::uint8_t function;
    std::string npdu;
    // These lines follow the window's own lines and come before the separator.
    std::vector<std::string> lines; // below the window's, before the separator
    std::string summary; // what --summary adds after the length
    // Each pair is a JSON pointer into datagramJson's output and the value it must hold.
    std::vector<std::pair<const char *, nlohmann::json>> fields; // JSON pointer, value
    // JSON pointers that must not appear in the output at all.
    std::vector<const char *> absent;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &out, const LayerCase &c)
{
    return out << c.name;
}

class Layers : public testing::TestWithParam<LayerCase>
{ };

// Shared by Layers and Printer tests as the datagram's sender.
const ctl::Peer kSender {{192, 0, 2, 10}, 47808};

TEST_P(Layers, BelowTheWindowsLinesAndInJson)
{
    const LayerCase &c = GetParam();
    const auto datagram = bvllOf(c.function, c.npdu);
    // The epoch time suffices here: only the lines after the timestamp are compared.
    const auto time = std::chrono::system_clock::time_point {};

    std::string window;
    ctl::TextLogView view(window, false);
    bvll::ShowReceived(view, {true, true}, datagram, kSender.addressText());
    // The window ends with "----------\n", 10 dashes and a newline, the 11 characters cut off
    // below.
    ASSERT_TRUE(window.ends_with("----------\n"));
    // The window's lines without the separator; the case's NPDU and APDU lines are added after
    // them.
    std::string expected = window.substr(0, window.size() - 11);
    for (const std::string &line : c.lines)
        expected += line + '\n';
    expected += "----------\n";
    ctl::Printer text({});
    ASSERT_TRUE(text.show(time, kSender, datagram));
    EXPECT_EQ(text.buffer(), expected);

    ctl::ShowOptions noDecode;
    noDecode.decode = false;
    ctl::Printer dumpOnly(noDecode);
    dumpOnly.show(time, kSender, datagram);
    // window = {} empties the string before the plain view writes into it again.
    ctl::TextLogView plain(window = {}, false);
    // The dump-only printer's output must equal the window built with its first flag off.
    bvll::ShowReceived(plain, {false, true}, datagram, kSender.addressText());
    EXPECT_EQ(dumpOnly.buffer(), window);

    // The summary ends with the length, then the case's summary text if it has one.
    EXPECT_THAT(ctl::summaryLine(time, kSender, datagram),
                testing::EndsWith(' ' + std::to_string(datagram.size())
                                  + (c.summary.empty() ? "" : ' ' + c.summary)));

    const nlohmann::json j = ctl::datagramJson(time, kSender, datagram);
    for (const auto &[pointer, value] : c.fields)
        EXPECT_EQ(j.value(nlohmann::json::json_pointer(pointer), nlohmann::json()), value)
                << pointer;
    for (const char *pointer : c.absent)
        EXPECT_FALSE(j.contains(nlohmann::json::json_pointer(pointer))) << pointer;
}

// Each row holds the function, the NPDU's octets, and the text, summary and JSON they must
// produce.
const LayerCase kLayerCases[] = {
        {"GlobalWhoIsWithRange",
         0x0B,
         "01 20 FF FF 00 FF 10 08 09 64 1A 00 C8",
         {"NPDU: control 0x20, DNET 65535, hop count 255", "Unconfirmed-Request who-Is 100-200"},
         "who-Is 100-200",
         {{"/npdu/control", 0x20},
          {"/npdu/dnet", 65535},
          {"/npdu/dadr", ""},
          {"/npdu/hop_count", 255},
          {"/npdu/priority", "normal"},
          {"/npdu/expecting_reply", false},
          {"/apdu/type", "Unconfirmed-Request"},
          {"/apdu/service", "who-Is"},
          {"/apdu/who_is/low", 100},
          {"/apdu/who_is/high", 200}},
         {"/apdu/invoke_id", "/npdu/snet", "/originator", "/apdu/problem"}},
        {"ForwardedIAm",
         0x04,
         "01 00 10 00 C4 02 00 03 E9 22 05 C4 91 03 22 01 04",
         {"NPDU: control 0x00",
          "Unconfirmed-Request i-Am device 1001, max APDU 1476, no-segmentation, vendor 260"},
         "i-Am device 1001, max APDU 1476, no-segmentation, vendor 260",
         {{"/originator/address", "192.0.2.7"},
          {"/originator/port", 47808},
          {"/apdu/i_am/device/type", "device"},
          {"/apdu/i_am/device/instance", 1001},
          {"/apdu/i_am/max_apdu", 1476},
          {"/apdu/i_am/segmentation", "no-segmentation"},
          {"/apdu/i_am/vendor_id", 260}},
         {"/npdu/dnet"}},
        {"RoutedIAm",
         0x0A,
         "01 08 00 05 01 0A 10 00 C4 02 00 03 E9 22 05 C4 91 03 22 01 04",
         {"NPDU: control 0x08, SNET 5, SADR 0A",
          "Unconfirmed-Request i-Am device 1001, max APDU 1476, no-segmentation, vendor 260"},
         "i-Am device 1001, max APDU 1476, no-segmentation, vendor 260",
         {{"/npdu/snet", 5}, {"/npdu/sadr", "0A"}, {"/apdu/service", "i-Am"}},
         {"/npdu/dnet", "/npdu/hop_count"}},
        {"WhoHasByName",
         0x0B,
         "01 00 10 07 3D 06 00 41 48 55 2D 31",
         {"NPDU: control 0x00", "Unconfirmed-Request who-Has \"AHU-1\""},
         "who-Has \"AHU-1\"",
         {{"/apdu/who_has/object_name", "AHU-1"}},
         {"/apdu/who_has/low", "/apdu/who_has/object"}},
        {"IHave",
         0x0B,
         "01 00 10 01 C4 02 00 03 E9 C4 00 00 00 03 75 06 00 41 48 55 0A 31",
         {"NPDU: control 0x00", "Unconfirmed-Request i-Have device 1001, analog-input 3 \"AHU?1\""},
         "i-Have device 1001, analog-input 3 \"AHU?1\"",
         {{"/apdu/i_have/device/instance", 1001},
          {"/apdu/i_have/object/type", "analog-input"},
          {"/apdu/i_have/object/instance", 3},
          {"/apdu/i_have/object_name", "AHU\n1"}},
         {}},
        {"NetworkMessageToRemoteNetworks",
         0x09,
         "01 80 01 00 05 00 07",
         {"NPDU: control 0x80", "Network message: I-Am-Router-To-Network 5, 7"},
         "Network message: I-Am-Router-To-Network 5, 7",
         {{"/npdu/network_message/type", 1},
          {"/npdu/network_message/name", "I-Am-Router-To-Network"},
          {"/npdu/network_message/networks", nlohmann::json::array({5, 7})}},
         {"/apdu"}},
        {"Error",
         0x0A,
         "01 00 50 05 0C 91 01 91 1F",
         {"NPDU: control 0x00", "Error readProperty, invoke 5: object unknown-object"},
         "readProperty, invoke 5: object unknown-object",
         {{"/apdu/type", "Error"},
          {"/apdu/service", "readProperty"},
          {"/apdu/invoke_id", 5},
          {"/apdu/error/class", "object"},
          {"/apdu/error/code", "unknown-object"},
          {"/apdu/error/code_code", 31}},
         {"/apdu/problem"}},
        {"ConfirmedRequestExpectingReply",
         0x0A,
         "01 04 02 45 04 0E 0C 02 00 03 E9 1E 09 4D 1F",
         {"NPDU: control 0x04, expecting reply",
          "Confirmed-Request readPropertyMultiple, invoke 4, max APDU 1476, segmented response "
          "accepted, max segments 16"},
         "readPropertyMultiple, invoke 4, max APDU 1476, segmented response accepted, max "
         "segments 16",
         {{"/npdu/expecting_reply", true},
          {"/apdu/invoke_id", 4},
          {"/apdu/max_apdu", 1476},
          {"/apdu/segmented_response_accepted", true},
          {"/apdu/max_segments", 16},
          {"/apdu/segmented", false}},
         {}},
        {"GarbageAfterTheHeader",
         0x0A,
         "02 FF FF",
         {"NPDU: NPDU version not 1"},
         "",
         {{"/npdu/problem", "NPDU version not 1"}},
         {"/apdu", "/npdu/control"}},
        {"ApduCutShort",
         0x0A,
         "01 04",
         {"NPDU: control 0x04, expecting reply", "Cannot decode: no APDU"},
         "",
         {{"/npdu/control", 4}, {"/apdu/problem", "no APDU"}},
         {"/apdu/type"}},
};
// Each case is named after its name field, so failures read as
// Decoder/Layers.BelowTheWindowsLinesAndInJson/IHave.
INSTANTIATE_TEST_SUITE_P(Decoder, Layers, testing::ValuesIn(kLayerCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace

// The streaming writer's strings are those the JSON library dumps, invalid UTF-8
// included, so that --json did not change with the writer.
TEST(JsonWriter, StringsAsTheLibraryDumpsThem)
{
    // Escapes, an embedded NUL and valid multibyte text, then malformed UTF-8: stray
    // continuations, cut sequences, overlong forms, surrogates and code points past U+10FFFF.
    const std::string cases[] = {
            "plain",
            "quote \" backslash \\ slash /",
            std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
            std::string("nul \0 inside", 12),
            "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
            "lone \x80 continuation",
            "cut \xE2\x82",
            "overlong \xC0\x80",
            "surrogate \xED\xA0\x80",
            "past U+10FFFF \xF4\x90\x80\x80 and \xF5",
            "\xFF\xFE",
    };
    for (const std::string &text : cases) {
        std::string streamed;
        // The writer appends into the string given to it.
        ctl::JsonWriter(streamed).value(text);
        // The reference is a compact dump, ensure_ascii off, with invalid UTF-8 replaced by
        // U+FFFD, the form the writer must match.
        EXPECT_EQ(
                streamed,
                nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                << text;
    }
}

// What a datagram lacks is said in every form: a capture's snap length, the first
// IPv4 fragment, a BVLC length past the octets.
TEST(Printer, SaysWhatIsMissing)
{
    // Original-Broadcast-NPDU of a global Who-Is, its BVLC length 0x40.
    const std::vector<std::uint8_t> whoIs = {0x81, 0x0B, 0x00, 0x40, 0x01, 0x20,
                                             0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    // Each case's reported length and fragment flag, the last text line it produces, and how the
    // summary ends.
    struct Case
    {
        const char *name;
        std::size_t length;
        bool fragment;
        const char *line; // before the separator
        const char *summaryEnd;
    };
    // 12 equal to the octets present names only the BVLC clash; 64 adds a truncation or
    // first-fragment line.
    const Case cases[] = {
            {"LengthPastTheOctets", 12, false, "the datagram 12 octets\n", " 12 who-Is"},
            {"SnapLength", 64, false, "Truncated: 12 of 64 octets shown\n",
             " 12 who-Is of 64 (truncated)"},
            {"FirstFragment", 64, true, "First IP fragment: 12 of 64 octets shown\n",
             " 12 who-Is of 64 (first IP fragment)"},
    };
    const auto time = std::chrono::system_clock::time_point {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctl::Printer text({});
        // The fourth and fifth arguments are the datagram's whole length and whether it is a first
        // IP fragment.
        text.show(time, kSender, whoIs, c.length, c.fragment);
        // Every case first reports that the BVLC claims 64 octets while only 12 are present.
        EXPECT_THAT(text.buffer(),
                    testing::HasSubstr("NPDU: control 0x20, DNET 65535, hop count 255\n"
                                       "Unconfirmed-Request who-Is\n"
                                       "NPDU cut short: the BVLC length is 64, the datagram 12 "
                                       "octets\n"));
        EXPECT_THAT(text.buffer(), testing::EndsWith(std::string(c.line) + "----------\n"));

        ctl::ShowOptions summary;
        summary.summary = true;
        ctl::Printer one(summary);
        one.show(time, kSender, whoIs, c.length, c.fragment);
        EXPECT_THAT(one.buffer(), testing::EndsWith(std::string(c.summaryEnd) + '\n'));

        ctl::ShowOptions json;
        json.json = true;
        ctl::Printer doc(json);
        doc.show(time, kSender, whoIs, c.length, c.fragment);
        const nlohmann::json j = nlohmann::json::parse(doc.buffer());
        EXPECT_EQ(j["length"], c.length);
        // Both 64-octet cases, the fragment included, carry a truncated field; only the 12-octet
        // case lacks it.
        EXPECT_EQ(j.contains("truncated"), c.length > whoIs.size());
        EXPECT_EQ(j.contains("fragment"), c.fragment);
    }
}
