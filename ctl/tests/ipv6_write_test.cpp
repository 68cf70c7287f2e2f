// write-bdt against the BACnet/IPv6 stand-in on [::1]: the same safe write as over
// IPv4 (backup, changes, read-back as a multiset, activation, a signal at each step),
// through the Network Port, the only way Annex U has to a BBMD's table.

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/standin_ipv6.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

namespace u = bvll::ipv6;
using ctltest::bbmdctl;
using ctltest::Ran;
using testing::HasSubstr;
using testing::Not;
using testsupport::Ipv6Bbmd;
using testsupport::Ipv6Behaviour;

// Data, never a destination: the stand-in forwards nothing in these tests.
u::Address peer(std::uint8_t last)
{
    return {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, 47808};
}

const std::vector<u::Address> kBefore = {peer(1), peer(2)};
const std::vector<u::Address> kAfter = {peer(1), peer(2), peer(3)};
const char *const kNewTable = "# three IPv6 BBMDs\n"
                              "[2001:db8::1]:47808\n"
                              "2001:db8::2\n"
                              "[2001:db8::3]:47808 ; the new one\n";

class Ipv6Write : public ctltest::CtlTest
{
protected:
    std::string table() { return file("site6.bdt", kNewTable).string(); }
    std::vector<std::filesystem::path> backups() const
    {
        std::vector<std::filesystem::path> found;
        const auto folder = dir / "state" / "bbmdctl" / "backups";
        if (std::filesystem::exists(folder))
            for (const auto &e : std::filesystem::directory_iterator(folder))
                found.push_back(e.path());
        return found;
    }
};

// The table replaced is kept by default, in a file write-bdt reads back; the
// changes are shown against it; the write is read back and, with --activate,
// activated.
TEST_F(Ipv6Write, BacksUpShowsTheChangesVerifiesAndActivates)
{
    Ipv6Bbmd bbmd;
    bbmd.setBdt(kBefore);
    const Ran ran = bbmdctl({"write-bdt", bbmd.hostPort(), table(), "--activate", "--json"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(bbmd.bdt(), kAfter);
    const auto j = nlohmann::json::parse(ran.out);
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(j["via"], "network-port");
    EXPECT_EQ(j["activated"], true);
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReinitializeDevice), 1);
    ASSERT_EQ(j["changes"].size(), 1u);
    EXPECT_EQ(j["changes"][0]["change"], "added");
    EXPECT_EQ(j["changes"][0]["address"], "2001:db8::3");
    EXPECT_EQ(j["changes"][0]["family"], "ipv6");

    const auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(j["backup"], saved[0].string());
    EXPECT_THAT(saved[0].filename().string(),
                testing::StartsWith("::1_" + std::to_string(bbmd.port()) + '-'));
    const Ran restored = bbmdctl({"write-bdt", bbmd.hostPort(), saved[0].string(), "--no-backup"});
    ASSERT_EQ(restored.code, 0) << restored.err;
    EXPECT_THAT(restored.out, HasSubstr("- [2001:db8::3]:47808\n"));
    EXPECT_EQ(bbmd.bdt(), kBefore);
    EXPECT_EQ(backups().size(), 1u) << "--no-backup writes none";
    EXPECT_THAT(restored.err, HasSubstr("Changes_Pending is true"));
}

// Devices lie about their writes, and list their entries in any order.
TEST_F(Ipv6Write, TheReadBackCatchesAWriteKeptAndIgnoresOrder)
{
    struct Case
    {
        const char *name;
        Ipv6Behaviour behaviour;
        int code;
        std::vector<u::Address> holds;
    };
    // Measured on a real IPv6 device: Simple-ACK, and its table stays empty.
    Ipv6Behaviour plain;
    plain.plainDevice = true;
    Ipv6Behaviour keeps;
    keeps.ignoreWrites = true;
    Ipv6Behaviour reversed;
    reversed.reverseBdt = true;
    for (const Case &c : {Case {"a plain device keeps its table empty", plain, 3, {}},
                          Case {"a BBMD keeps its old table", keeps, 3, kBefore},
                          Case {"a BBMD reads its entries in reverse", reversed, 0, kAfter}}) {
        SCOPED_TRACE(c.name);
        Ipv6Bbmd bbmd;
        bbmd.setBehaviour(c.behaviour);
        if (!c.behaviour.plainDevice)
            bbmd.setBdt(kBefore);
        const Ran ran = bbmdctl({"write-bdt", bbmd.hostPort(), table(), "--json"});
        EXPECT_EQ(ran.code, c.code) << ran.err;
        EXPECT_EQ(bbmd.bdt(), c.holds);
        const auto j = nlohmann::json::parse(ran.out);
        EXPECT_EQ(j["verified"], c.code == 0);
        if (c.code == 0) {
            // Against the reversed table read before, one entry is new, none gone.
            EXPECT_EQ(j["changes"].size(), 1u);
            continue;
        }
        EXPECT_EQ(j["status"], "verify-mismatch");
        EXPECT_THAT(ran.err, HasSubstr("acknowledged the write but holds another table"));
        EXPECT_THAT(ran.err, HasSubstr("the table before the write is in"));
        EXPECT_EQ(j["mismatch_via"], "network port");
        EXPECT_EQ(j["mismatch"].size(), kAfter.size() - c.holds.size());
    }
}

// A signal at any step ends the write with 130 and says what was sent: nothing
// that changes the device after it, never "verified".
TEST_F(Ipv6Write, ASignalAtEachStepSaysWhatWasSent)
{
    struct Case
    {
        const char *name;
        std::uint8_t service;
        std::optional<std::uint32_t> property;
        int after;
        bool activate;
        const char *says;
        bool sent; // the WriteProperty went out
    };
    const auto read = bacnet::kReadProperty;
    const auto bdt = bacnet::kPropBbmdBroadcastDistributionTable;
    for (const Case &c : {
                 Case {"the port search", read, bacnet::kPropObjectIdentifier, 0, false,
                       "nothing written", false},
                 Case {"the current table", read, bdt, 0, false, "nothing written", false},
                 Case {"the write's answer",
                       bacnet::kWriteProperty,
                       {},
                       0,
                       false,
                       "the write was sent to",
                       true},
                 Case {"the read-back", read, bdt, 1, false,
                       "written; interrupted before the check", true},
                 Case {"the Changes_Pending read", read, bacnet::kPropChangesPending, 0, true,
                       "written; interrupted before the check", true},
                 Case {"the activation's answer",
                       bacnet::kReinitializeDevice,
                       {},
                       0,
                       true,
                       "interrupted after the activation was sent, its answer unknown",
                       true},
                 Case {"the read after activation", read, bdt, 2, true,
                       "interrupted before the check after the activation", true},
         }) {
        SCOPED_TRACE(c.name);
        ctl::clearInterrupt();
        Ipv6Bbmd bbmd;
        bbmd.setBdt(kBefore);
        Ipv6Behaviour trapped;
        trapped.trap =
                Ipv6Behaviour::Trap {c.service, c.property, c.after, [] { ctl::interrupt(); }};
        bbmd.setBehaviour(trapped);
        std::vector<std::string> args = {"write-bdt", bbmd.hostPort(), table(),
                                         "--json",    "--timeout",     "5"};
        if (c.activate)
            args.push_back("--activate");
        const Ran ran = bbmdctl(args);
        EXPECT_TRUE(bbmd.trapSprung());
        EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
        EXPECT_THAT(ran.err, HasSubstr(c.says));
        EXPECT_THAT(ran.err, Not(HasSubstr("verified")));
        const auto j = nlohmann::json::parse(ran.out);
        EXPECT_EQ(j.value("verified", false), false);
        // The trapped write is taken unanswered: sent, never applied.
        const bool applied = c.sent && c.service != bacnet::kWriteProperty;
        EXPECT_EQ(bbmd.bdt(), applied ? kAfter : kBefore);
        EXPECT_EQ(bbmd.confirmedRequests(bacnet::kWriteProperty), c.sent ? 1 : 0);
        const bool activationSent = std::string(c.name) == "the activation's answer"
                || std::string(c.name) == "the read after activation";
        EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReinitializeDevice), activationSent ? 1 : 0);
    }
}

// The dry run shows the WriteProperty's octets in text too, and changes nothing,
// on disk either; the BVLL path does not exist over IPv6.
TEST_F(Ipv6Write, DryRunAndTheBvllPath)
{
    Ipv6Bbmd bbmd;
    bbmd.setBdt(kBefore);
    const Ran dry = bbmdctl({"write-bdt", bbmd.hostPort(), table(), "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("+ [2001:db8::3]:47808\n"));
    EXPECT_THAT(dry.out, HasSubstr("WriteProperty network-port 1"));
    // Annex U's framing, not Annex J's: 82 01, the VMACs, then the NPDU.
    EXPECT_THAT(dry.out, HasSubstr("\n  82 01 00 "));
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kWriteProperty), 0);
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(bbmd.bdt(), kBefore);

    const Ran bvllPath = bbmdctl({"write-bdt", bbmd.hostPort(), table(), "--via", "bvll"});
    EXPECT_EQ(bvllPath.code, 64);
    EXPECT_THAT(bvllPath.err, HasSubstr("BACnet/IPv6 has no Write-BDT"));
    const int reads = bbmd.confirmedRequests(bacnet::kReadProperty);
    const Ran badLine = bbmdctl({"write-bdt", bbmd.hostPort(),
                                 file("bad.bdt", "[2001:db8::1]:47808\n192.0.2.1\n").string()});
    EXPECT_EQ(badLine.code, ctl::kExitFileError);
    EXPECT_THAT(badLine.err, HasSubstr("bad.bdt line 2 (IP Address)"));
    EXPECT_EQ(bbmd.confirmedRequests(bacnet::kReadProperty), reads) << "a bad file sends nothing";
}

} // namespace
