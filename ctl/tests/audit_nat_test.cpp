// audit of a site with a BBMD behind NAT, against the real stand-in: the mapping
// from --nat or from the BBMD's own Network Port makes its two addresses one BBMD.

#include "ctl/tests/ctl_fixture.h"

#include "bacnet/names.h"
#include "bvll/text_format.h"
#include "testsupport/wait.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>

#include <set>
#include <thread>

namespace {

using bvll::BipAddress;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testsupport::Behaviour;

// 1 at 127.0.1.1 lists itself and 2 by its public address; 2 at 127.0.2.1 (its
// private one) lists 1 and itself, as vendor manuals ask.
struct NatCase
{
    const char *name;
    std::function<std::vector<std::string>(const BipAddress &publicB, const BipAddress &privateB)>
            args;
    // 2's device and NAT setting; its table lists itself by its public address.
    std::optional<std::uint8_t> revision;
    bool globalAddress = false;
    bool selfByPublic = false;
    int code;
    std::multiset<std::string> findings; // errors and warnings
    bool probe = false; // with --probe, the stand-ins forwarding as the real ones measured
    bool behindNat = true; // 1 reaches 2 at its public address
};

class NatSites : public ctltest::CtlTest, public ::testing::WithParamInterface<NatCase>
{ };

TEST_P(NatSites, Findings)
{
    const NatCase &c = GetParam();
    const std::uint16_t port = ctltest::freePort();
    const BipAddress a {{127, 0, 1, 1}, port};
    const BipAddress privateB {{127, 0, 2, 1}, port};
    const BipAddress publicB {{203, 0, 113, 2}, port}; // the router's: data only
    const bvll::Ipv4 host = bvll::kAllOnesMask;
    site.add(a.address, port, {{a, host}, {publicB, host}});
    testsupport::Bbmd &b = site.add(privateB.address, port,
                                    {{a, host}, {c.selfByPublic ? publicB : privateB, host}});
    if (c.revision) {
        testsupport::DeviceObjects d;
        d.revision = *c.revision;
        b.setDevice(d);
    }
    if (c.globalAddress)
        b.setBehaviour(testsupport::behaving([&](Behaviour &be) {
            be.globalAddress = publicB;
            be.natFault = false;
            be.behindNat = c.behindNat;
        }));

    std::vector<std::string> args = {"audit",     "--json", site[0].hostPort(), b.hostPort(),
                                     "--timeout", "0.3",    "--retries",        "0"};
    for (const std::string &arg : c.args(publicB, privateB))
        args.push_back(arg);
    if (c.probe)
        args.insert(args.end(), {"--probe", "--probe-wait", "0.5"});
    const auto ran = bbmdctl(args);
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    const auto j = nlohmann::json::parse(ran.out);
    std::multiset<std::string> found;
    for (const auto &f : j["findings"])
        if (f["severity"] != "note")
            found.insert(f["kind"].get<std::string>());
    EXPECT_EQ(found, c.findings) << j["findings"].dump(2);
    // The NAT setting is read only from a Network Port: after the revision's read,
    // BACnet_IP_NAT_Traversal, and where it is true three more. No device, no count.
    const int reads = !c.revision ? 0 : *c.revision < 17 ? 1 : c.globalAddress ? 5 : 2;
    EXPECT_EQ(b.confirmedRequests(bacnet::kReadProperty), reads);
}

std::vector<std::string> none(const BipAddress &, const BipAddress &)
{
    return {};
}

std::vector<std::string> mapped(const BipAddress &publicB, const BipAddress &privateB)
{
    return {"--nat", bvll::bipText(publicB) + "=" + bvll::bipText(privateB)};
}

std::vector<std::string> mappedElsewhere(const BipAddress &publicB, const BipAddress &privateB)
{
    BipAddress other = publicB;
    other.address[3] = 9;
    return {"--nat", bvll::bipText(other) + "=" + bvll::bipText(privateB)};
}

const std::multiset<std::string> kUnmapped = {"one-way-link", "tables-differ", "not-read"};

INSTANTIATE_TEST_SUITE_P(
        Audit, NatSites,
        ::testing::Values(
                NatCase {"unmapped", none, std::nullopt, false, false, ctl::kExitAuditErrors,
                         kUnmapped},
                NatCase {"mapped_by_option", mapped, std::nullopt, false, false, ctl::kExitOk, {}},
                NatCase {"mapped_by_its_network_port", none, 28, true, false, ctl::kExitOk, {}},
                // A Network Port without a NAT setting, or no Network Port: no finding of
                // its own, and no mapping.
                NatCase {"network_port_without_nat", none, 28, false, false, ctl::kExitAuditErrors,
                         kUnmapped},
                NatCase {"no_network_port", none, 16, false, false, ctl::kExitAuditErrors,
                         kUnmapped},
                NatCase {"option_and_port_agree", mapped, 28, true, false, ctl::kExitOk, {}},
                // --nat wins where the port says otherwise, and the clash is reported.
                NatCase {"option_contradicts_port",
                         mappedElsewhere,
                         28,
                         true,
                         false,
                         ctl::kExitAuditErrors,
                         {"nat-contradiction", "one-way-link", "tables-differ", "not-read"}},
                // Behind NAT it holds its private address: listing itself by the public
                // one contradicts the mapping.
                NatCase {"lists_itself_by_public",
                         mapped,
                         std::nullopt,
                         false,
                         true,
                         ctl::kExitAuditErrors,
                         {"nat-contradiction"}},
                // The probe through the simulated NAT router: 1's forwards to 2's public
                // address reach 2, which the mapping makes one BBMD; each sends its
                // foreign devices every broadcast twice, as the real ones do.
                NatCase {"probe_through_nat",
                         none,
                         28,
                         true,
                         false,
                         ctl::kExitAuditWarnings,
                         {"foreign-devices-twice", "foreign-devices-twice"},
                         true},
                // No router forwards the public address: 1 -> 2 promised, not delivered.
                NatCase {"probe_without_the_router",
                         none,
                         28,
                         true,
                         false,
                         ctl::kExitAuditErrors,
                         {"not-delivered", "foreign-devices-twice", "foreign-devices-twice"},
                         true,
                         false}),
        [](const auto &row) { return std::string(row.param.name); });

// Ctrl+C while a NAT setting is being read: nothing more is asked.
TEST_F(CtlTest, NatSettingsInterruptedAskNothingMore)
{
    const std::uint16_t port = ctltest::freePort();
    const BipAddress publicB {{203, 0, 113, 2}, port};
    testsupport::Bbmd &b = site.add({127, 0, 2, 1}, port, {});
    b.setDevice(testsupport::DeviceObjects {});
    b.setBehaviour(testsupport::behaving([&](Behaviour &be) {
        be.globalAddress = publicB;
        be.delay = std::chrono::milliseconds(300);
    }));
    std::thread interrupter([&] {
        testsupport::waitFor([&] { return b.confirmedRequests(bacnet::kReadProperty) >= 2; },
                             std::chrono::seconds(10));
        ctl::interrupt();
    });
    const auto ran = bbmdctl({"audit", b.hostPort(), "--timeout", "5", "--retries", "0"});
    interrupter.join();
    EXPECT_EQ(ran.code, ctl::kExitInterrupted) << ran.err;
    EXPECT_THAT(ran.err, ::testing::HasSubstr("interrupted while reading the BBMDs' NAT settings"));
    EXPECT_EQ(b.confirmedRequests(bacnet::kReadProperty), 2); // the revision, NAT traversal
}

} // namespace
