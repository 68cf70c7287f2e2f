// bbmd-standin: the stand-in BBMD as a program, for trying bbmdctl by hand.
// Serves one BBMD, or --site N of them on consecutive loopback addresses, each
// with --devices N simulated devices that answer Who-Is, and with --revision N a
// BACnet device of its own (Device and, from revision 17, Network Port objects).

#include "bacnet/names.h"
#include "bacnet/tags.h"
#include "bdt/bdt_reader.h"
#include "bvll/answer.h"
#include "testsupport/standin_bbmd.h"
#include "testsupport/standin_ipv6.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Written by the signal handler and polled by the main thread; volatile sig_atomic_t is the type a
// handler may write.
volatile sig_atomic_t stop = 0;

void onSignal(int)
{
    stop = 1;
}

// Serves (the stand-in's threads do the work) until SIGINT or SIGTERM.
void serveUntilSignalled()
{
    // The handlers are installed only here, so a signal that comes before serving starts still has
    // its default action.
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app {"A stand-in BBMD on loopback, for trying bbmdctl", "bbmd-standin"};
    std::string address = "127.0.0.1";
    int port = 0;
    std::string bdtFile;
    int site = 1;
    testsupport::Behaviour behaviour;
    int delayMs = 0;
    std::string garbage = "none";
    std::uint32_t devices = 0;
    std::uint32_t firstInstance = 1;
    bool directed = false;
    int revision = 0;
    testsupport::DeviceObjects device;
    std::string ipMode = "bbmd";
    bool ipv6 = false;
    testsupport::Ipv6Behaviour six;
    bool standardAddress = false;
    app.add_option("--bind", address, "Loopback address (127.0.0.0/8)");
    // With --site, every BBMD binds this same port on its own address; 0 leaves the choice to the
    // system.
    app.add_option("--port", port, "UDP port (0: any)")->check(CLI::Range(0, 65535));
    app.add_option("--bdt", bdtFile, "BDT file with the table it starts with");
    app.add_option("--site", site, "Serve this many BBMDs on consecutive addresses")
            ->check(CLI::Range(1, 65000));
    app.add_flag("--silent", behaviour.silent, "Never answer nor forward");
    app.add_flag("--nak", behaviour.nak, "Answer every request with its NAK");
    app.add_option("--delay,--answer-delay-ms", delayMs, "Answer this many milliseconds late");
    app.add_flag("--twice", behaviour.twice, "Send every answer twice");
    app.add_flag("--other-port", behaviour.fromOtherPort, "Answer from another port");
    app.add_flag("--ignore-writes", behaviour.ignoreWrites, "Acknowledge writes, keep the table");
    app.add_option("--garbage", garbage, "none, before or instead")
            ->check(CLI::IsMember({"none", "before", "instead"}));
    app.add_option("--devices", devices,
                   "Simulated devices per BBMD (addresses 192.0.2.x, data only)")
            ->check(CLI::Range(0, 100000));
    app.add_option("--first-instance", firstInstance, "Instance of the first device")
            ->check(CLI::Range(0U, bacnet::kMaxInstance));
    app.add_flag("--refuse-registrations", behaviour.refuseRegistrations,
                 "Refuse foreign devices (NAK 0x0030)");
    app.add_flag("--no-foreign-forwarding", behaviour.noForeignForwarding,
                 "Forward nothing to foreign devices");
    app.add_flag("--forward-twice", behaviour.forwardTwice, "Send every forward twice");
    bool standard = false;
    app.add_flag("--as-the-standard-reads", standard,
                 "Forward as the standard reads, not as the real BBMDs measured do (back to "
                 "the originating foreign device, once, whatever the NAT setting)");
    // The "!" name gives the flag a negative form that sets it to false, so either spelling on the
    // command line decides.
    app.add_flag("--echo-to-originator,!--no-echo-to-originator", behaviour.echoToOriginator,
                 "Forward a broadcast back to the foreign device that originated it");
    app.add_flag("--self-echo,!--no-self-echo", behaviour.selfEcho,
                 "Forward its own local broadcast to its foreign devices again (default: on)");
    std::string global;
    app.add_option("--global-address", global,
                   "Its NAT setting, ADDRESS:PORT (data only): with it, it forwards nothing")
            ->check([](const std::string &t) {
                in_addr a {};
                const auto colon = t.rfind(':');
                return colon != std::string::npos
                                && ::inet_pton(AF_INET, t.substr(0, colon).c_str(), &a) == 1
                        ? std::string()
                        : std::string("not ADDRESS:PORT");
            });
    app.add_flag("--nat-fault,!--no-nat-fault", behaviour.natFault,
                 "With --global-address, forward nothing to peers or foreign devices (default: "
                 "on)");
    app.add_flag("--behind-nat", behaviour.behindNat,
                 "With --global-address, the site's stand-ins reach it there, as through a NAT "
                 "router");
    app.add_flag("--directed-broadcasts", directed,
                 "Pass directed broadcasts between the BBMDs (BDT masks other than /32)");
    auto *revisionOption =
            app.add_option("--revision", revision,
                           "Give each BBMD a device of this protocol revision (0: none); from 17 "
                           "its table is the Network Port's, written by WriteProperty")
                    ->check(CLI::Range(0, 255));
    // needs() makes parsing fail when this is given without --revision; the same holds for each
    // device option below.
    app.add_option("--device-instance", device.instance,
                   "Instance of the first BBMD's device; each further BBMD's is the next")
            ->check(CLI::Range(0U, bacnet::kMaxInstance - 1))
            ->needs(revisionOption);
    app.add_option("--vendor", device.vendor, "Vendor_Identifier of the devices")
            ->needs(revisionOption);
    app.add_flag("--segmentation", device.segmentation,
                 "Segmented-both: long answers go in segments (else aborted)")
            ->needs(revisionOption);
    app.add_option("--max-apdu", device.maxApdu, "Max_APDU_Length_Accepted")
            ->check(CLI::Range(50, 1476))
            ->needs(revisionOption);
    app.add_option("--network-port", device.networkPort, "Instance of the Network Port")
            ->check(CLI::Range(0U, bacnet::kMaxInstance - 1))
            ->needs(revisionOption);
    app.add_option("--password", device.password, "Password ReinitializeDevice needs")
            ->needs(revisionOption);
    app.add_flag("--garbage-on-write", device.garbageOnWrite,
                 "Answer a write of the table with an error, yet garble the table")
            ->needs(revisionOption);
    app.add_option("--ip-mode", ipMode, "BACnet_IP_Mode the Network Port reports")
            ->check(CLI::IsMember({"normal", "foreign", "bbmd"}))
            ->needs(revisionOption);
    app.add_flag("--ipv6", ipv6,
                 "A BACnet/IPv6 BBMD on [::1] instead (with --port, --devices, "
                 "--first-instance, --device-instance, --silent)");
    app.add_flag("--plain-device", six.plainDevice,
                 "IPv6: a plain device, as measured: NAK 0x0090 to Register, a BDT write "
                 "acknowledged and not kept");
    app.add_flag("--standard-address", standardAddress,
                 "IPv6: read its own address and group as they are (measured: all zeros)");
    CLI11_PARSE(app, argc, argv);
    // This branch returns before any IPv4 site option is applied, so only the options named in the
    // --ipv6 help take effect.
    if (ipv6) {
        six.silent = behaviour.silent;
        // Zeroing its own address is the default; --standard-address turns it off.
        six.zeroOwnAddress = !standardAddress;
        try {
            // The range check on --port keeps the narrowing to 16 bits exact.
            testsupport::Ipv6Bbmd b(static_cast<std::uint16_t>(port), device.instance);
            b.setBehaviour(six);
            if (devices > 0)
                b.setDevices(firstInstance, devices);
            std::cout << "listening on " << b.hostPort() << " as device " << device.instance
                      << " (BACnet/IPv6, VMAC " << bvll::ipv6::vmacText(b.vmac()) << ')';
            if (devices > 0)
                std::cout << " with " << devices << (devices == 1 ? " device" : " devices");
            std::cout << std::endl;
            serveUntilSignalled();
        } catch (const std::exception &e) {
            std::cerr << "bbmd-standin: " << e.what() << '\n';
            return 5;
        }
        return 0;
    }
    // BBMD i gets device instance device.instance + i, so the last one is device.instance + site -
    // 1, and that must stay below kMaxInstance. With --site 3, an instance of kMaxInstance - 3
    // ends at kMaxInstance - 1 and passes, while kMaxInstance - 2 is refused. The sum is taken in
    // 64 bits so it cannot wrap.
    if (revision > 0
        && std::uint64_t {device.instance} + static_cast<std::uint64_t>(site)
                > bacnet::kMaxInstance) {
        std::cerr << "--device-instance plus one device a BBMD passes instance "
                  << bacnet::kMaxInstance - 1 << '\n';
        return 64;
    }
    device.revision = static_cast<std::uint8_t>(revision);
    // IsMember has already limited the text to three values, so anything other than normal or
    // foreign means bbmd.
    device.ipMode = ipMode == "normal" ? bacnet::kIpModeNormal
            : ipMode == "foreign"      ? bacnet::kIpModeForeign
                                       : bacnet::kIpModeBbmd;
    // BBMD i serves instances firstInstance + i*devices up to devices - 1 past that, so the last
    // instance in the site is firstInstance + devices*site - 1. For example, first 1, 10 devices
    // and 3 BBMDs give 1 to 30, a sum of 31. The product can reach 100000 * 65000, hence the
    // 64-bit arithmetic.
    if (std::uint64_t {firstInstance} + std::uint64_t {devices} * static_cast<std::uint64_t>(site)
        > std::uint64_t {bacnet::kMaxInstance} + 1) {
        std::cerr << "--first-instance plus the devices of every BBMD passes instance "
                  << bacnet::kMaxInstance << '\n';
        return 64;
    }
    behaviour.delay = std::chrono::milliseconds(delayMs);
    if (standard)
        behaviour.asTheStandardReads();
    // The option's check has already ensured a colon with valid IPv4 before it, so the inet_pton
    // result is not tested again. The port is whatever strtoul reads after the colon, narrowed to
    // 16 bits.
    if (!global.empty()) {
        const auto colon = global.rfind(':');
        in_addr a {};
        ::inet_pton(AF_INET, global.substr(0, colon).c_str(), &a);
        bvll::BipAddress g;
        // s_addr is in network order, so a byte-for-byte copy gives the address array its usual
        // dotted order.
        std::memcpy(g.address.data(), &a.s_addr, 4);
        g.port = static_cast<std::uint16_t>(std::strtoul(global.c_str() + colon + 1, nullptr, 10));
        behaviour.globalAddress = g;
    }
    behaviour.garbage = garbage == "before" ? testsupport::Behaviour::Garbage::Before
            : garbage == "instead"          ? testsupport::Behaviour::Garbage::Instead
                                            : testsupport::Behaviour::Garbage::None;

    std::vector<bvll::BdtEntry> table;
    if (!bdtFile.empty()) {
        // The file's entries are read into the entry area of a packet buffer and then framed as a
        // Write-Broadcast-Distribution-Table message. n is that whole message's length, and the
        // entries are decoded back out of it.
        bvll::PacketBuffer buffer {};
        const auto result = bdt::readFile(bdtFile, bvll::entryArea(buffer));
        if (!result.ok()) {
            std::cerr << bdt::failureMessage(bdtFile, *result.failure()) << '\n';
            return 4;
        }
        bvll::beginWriteBroadcastDistributionTable(buffer);
        const std::size_t n =
                bvll::completeWriteBroadcastDistributionTable(buffer, result.octets());
        table = bvll::bdtEntriesOf(std::span(buffer.data(), n));
    }

    in_addr first {};
    // Only checks that the text is IPv4.
    if (::inet_pton(AF_INET, address.c_str(), &first) != 1) {
        std::cerr << "bad --bind address\n";
        return 64;
    }
    try {
        testsupport::Site standins;
        standins.setDirectedBroadcasts(directed);
        std::uint32_t host = ntohl(first.s_addr);
        for (int i = 0; i < site; ++i, ++host) {
            const std::uint32_t net = htonl(host);
            bvll::Ipv4 a {};
            std::memcpy(a.data(), &net, 4);
            testsupport::Bbmd &b = standins.add(a, static_cast<std::uint16_t>(port), table);
            b.setBehaviour(behaviour);
            std::cout << "listening on " << b.hostPort();
            if (revision > 0) {
                testsupport::DeviceObjects own = device;
                // For example, an instance of 100 gives the third BBMD (i = 2) instance 102, named
                // "BBMD 102".
                own.instance = device.instance + static_cast<std::uint32_t>(i);
                own.name = "BBMD " + std::to_string(own.instance);
                b.setDevice(own);
                std::cout << " as device " << own.instance << " (revision " << revision << ')';
            }
            if (devices > 0) {
                // Consecutive, non-overlapping blocks: with first instance 1 and 10 devices, BBMD
                // 0 serves 1-10 and BBMD 1 serves 11-20.
                const std::uint32_t low = firstInstance + static_cast<std::uint32_t>(i) * devices;
                b.setDevices(low, devices);
                std::cout << " with " << devices << (devices == 1 ? " device" : " devices")
                          << " (instances " << low << '-' << low + devices - 1 << ')';
            }
            std::cout << '\n';
        }
        // The lines end in '\n', which does not flush, so this flush lets a reader of stdout see
        // every "listening on" line before serving blocks.
        std::cout.flush();
        serveUntilSignalled();
    } catch (const std::exception &e) {
        std::cerr << "bbmd-standin: " << e.what() << '\n';
        return 5;
    }
    return 0;
}
