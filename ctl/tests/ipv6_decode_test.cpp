// IPv6 datagrams as monitor and decode show them: the display's lines, the summary
// line and the JSON members all come from the one decoded model.

#include "bacnet/datagram.h"
#include "ctl/output.h"
#include "ctl/peer.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

using nlohmann::json;

// 82 08 00 29 | VMAC 0A1B2C | [2001:db8::10]:47808 | NPDU 01 00 | I-Am device 100
const std::vector<std::uint8_t> kForwardedIAm = {
        0x82, 0x08, 0x00, 0x29, 0x0A, 0x1B, 0x2C, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xBA, 0xC0, 0x01, 0x00, 0x10,
        0x00, 0xC4, 0x02, 0x00, 0x00, 0x64, 0x22, 0x01, 0xE0, 0x91, 0x00, 0x21, 0x0F};

// One case: the datagram's octets, the display lines they must decode to, and the Annex U members
// the JSON document must carry.
struct Ipv6Case
{
    // Used both as the trace label and as the first tab-separated column of the schema check's
    // input file.
    const char *name;
    std::vector<std::uint8_t> octets;
    // The first line doubles as the document's "name", so every case needs at least one line.
    std::vector<std::string> lines;
    json members; // these, and no other Annex U member
};

// Shared by the forwarded and the delete cases, whose address octets are the same 2001:db8::10
// port 47808 as kFrom.
const json kOriginator = {{"address", "2001:db8::10"}, {"family", "ipv6"}, {"port", 47808}};

// Built anew on each call, so each test gets its own copies of the octet vectors.
std::vector<Ipv6Case> cases()
{
    // The first 30 octets: the 25 of the fixed fields (4 header, 3 VMAC, 16 address, 2 port) and 5
    // of the NPDU.
    std::vector<std::uint8_t> cut(kForwardedIAm.begin(), kForwardedIAm.begin() + 30);
    return {
            {"ForwardedIAm",
             kForwardedIAm,
             {"Forwarded NPDU", "original source VMAC 0A1B2C", "from [2001:db8::10]:47808",
              "NPDU 16 octets"},
             {{"source_vmac", "0A1B2C"}, {"originator", kOriginator}}},
            {"Register",
             {0x82, 0x09, 0x00, 0x09, 0x0A, 0x1B, 0x2C, 0x00, 0x3C},
             {"Register Foreign Device", "source VMAC 0A1B2C", "Time to live = 60"},
             {{"source_vmac", "0A1B2C"}, {"ttl", 60}}},
            {"ResultNak",
             {0x82, 0x00, 0x00, 0x09, 0x0A, 0x1B, 0x2C, 0x00, 0x90},
             {"Result", "source VMAC 0A1B2C", "code 0x0090 Register Foreign Device Nak"},
             {{"source_vmac", "0A1B2C"},
              {"result", {{"code", 0x90}, {"text", "Register Foreign Device Nak"}}}}},
            {"UnicastToVmac",
             {0x82, 0x01, 0x00, 0x0C, 0x0A, 0x1B, 0x2C, 0x00, 0x00, 0x07, 0x01, 0x00},
             {"Original Unicast NPDU", "source VMAC 0A1B2C", "destination VMAC 000007",
              "NPDU 2 octets"},
             {{"source_vmac", "0A1B2C"}, {"destination_vmac", "000007"}}},
            {"DeleteEntry",
             {0x82, 0x0A, 0x00, 0x19, 0x0A, 0x1B, 0x2C, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xBA, 0xC0},
             {"Delete Foreign Device Table Entry", "source VMAC 0A1B2C",
              "entry [2001:db8::10]:47808"},
             {{"source_vmac", "0A1B2C"}, {"entry", kOriginator}}},
            // Cut behind the fixed fields: those stand, the NPDU is what came.
            {"ForwardedCut",
             cut,
             {"Forwarded NPDU", "original source VMAC 0A1B2C", "from [2001:db8::10]:47808",
              "NPDU 5 octets"},
             {{"source_vmac", "0A1B2C"}, {"originator", kOriginator}}},
            {"CutInTheFixedFields",
             {0x82, 0x08, 0x00, 0x29, 0x0A, 0x1B},
             {"Forwarded NPDU", "Malformed: BVLC length 41 in 6 octets"},
             {{"malformed", "BVLC length 41 in 6 octets"}}},
            {"RegisterTooLong",
             {0x82, 0x09, 0x00, 0x0A, 0x0A, 0x1B, 0x2C, 0x00, 0x3C, 0x00},
             {"Register Foreign Device",
              "Malformed: a Register Foreign Device of 10 octets (9 expected)"},
             {{"malformed", "a Register Foreign Device of 10 octets (9 expected)"}}},
    };
}

// Every member checked by the loop in the first test; a key not among a case's members must be
// absent from its document.
const char *const kIpv6Members[] = {
        "source_vmac", "destination_vmac", "originator", "entry", "result", "ttl", "malformed"};

// The sender handed to datagramJson; its address does not have to match anything inside the
// octets.
const ctl::Peer kFrom =
        ctl::Peer::v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 47808);

TEST(Ipv6Datagram, LinesAndMembersFromTheOneModel)
{
    // Forty-one octets less the 25 fixed ones gives the 16 NPDU octets expected for ForwardedIAm;
    // the cut copy keeps 5 of them.
    for (const Ipv6Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Exactly the octets on the heap, so the sanitizer catches a read past them.
        auto copy = std::make_unique<std::uint8_t[]>(c.octets.size());
        std::copy(c.octets.begin(), c.octets.end(), copy.get());
        const std::span<const std::uint8_t> m(copy.get(), c.octets.size());
        // The span covers only the heap copy, so a decoder reading past c.octets.size() reads
        // outside the allocation.
        const json doc = ctl::datagramJson(std::chrono::system_clock::now(), kFrom, m);
        EXPECT_EQ(doc.at("lines").get<std::vector<std::string>>(), c.lines);
        // The name member is the display's first line, so the summary and the display cannot
        // disagree on what the datagram is.
        EXPECT_EQ(doc.at("name"), c.lines.front());
        EXPECT_EQ(doc.at("type"), 0x82);
        for (const char *key : kIpv6Members) {
            // value() with a null default makes a missing member a reported mismatch instead of
            // the exception at() would throw.
            if (c.members.contains(key))
                EXPECT_EQ(doc.value(key, json()), c.members.at(key)) << key;
            else
                EXPECT_FALSE(doc.contains(key)) << key << ": " << doc.dump();
        }
    }
}

// The APDU inside a forwarded NPDU goes through the same decoding as one carried over IPv4.
TEST(Ipv6Datagram, TheCarriedApduIsDecodedAsOverIpv4)
{
    // The span parameter accepts the vector directly here, unlike the heap copy the first test
    // makes.
    const json doc = ctl::datagramJson(std::chrono::system_clock::now(), kFrom, kForwardedIAm);
    ASSERT_TRUE(doc.contains("apdu")) << doc.dump();
    // The I-Am's device instance is 100, so it shows up somewhere in the decoded APDU.
    EXPECT_THAT(doc.at("apdu").dump(), ::testing::HasSubstr("100"));
    EXPECT_THAT(ctl::summaryLine(std::chrono::system_clock::now(), kFrom, kForwardedIAm),
                ::testing::HasSubstr("[2001:db8::10]:47808 Forwarded NPDU 41 i-Am"));

    // A cut one is marked cut in its NPDU, as for Annex J.
    const std::vector<std::uint8_t> cut(kForwardedIAm.begin(), kForwardedIAm.begin() + 30);
    // The NPDU is what survived the cut: 30 octets minus 25 fixed octets leaves 5.
    const bacnet::Datagram d = bacnet::decodeDatagram(cut, true);
    EXPECT_TRUE(d.bvll.npduCut);
    ASSERT_TRUE(d.bvll.npdu);
    EXPECT_EQ(d.bvll.npdu->size(), 5u);
}

TEST(Ipv6Datagram, DocumentsFollowTheSchema)
{
    // The process id in the name keeps parallel test runs from writing the same file.
    const auto path = std::filesystem::temp_directory_path()
            / ("ipv6_datagrams_" + std::to_string(::getpid()) + ".txt");
    {
        // Closed at the end of this block, so the file is flushed before the validator reads it.
        std::ofstream out(path);
        for (const Ipv6Case &c : cases())
            out << c.name << '\t'
                << ctl::datagramJson(std::chrono::system_clock::now(), kFrom, c.octets).dump()
                << '\n';
    }
    // BBMD_SOURCE_DIR has to be defined at compile time; 2>&1 sends the validator's errors into
    // the report too.
    const std::string command = std::string("/usr/bin/python3 ") + BBMD_SOURCE_DIR
            + "/ctl/tests/validate_json.py " + BBMD_SOURCE_DIR + "/docs/bbmdctl.schema.json "
            + path.string() + " 2>&1";
    std::string report;
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr)
        report += buffer;
    // pclose returns a wait status, so the exit code is read through WIFEXITED and WEXITSTATUS.
    const int status = ::pclose(p);
    // The file is removed before the check, whether or not validation passed; only a failed popen
    // leaves it behind.
    std::filesystem::remove(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

} // namespace
