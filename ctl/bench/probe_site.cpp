// A site of eight stand-in BBMDs on loopback with one fault of each kind that
// audit --probe finds, served until Ctrl+C: the README's probe example runs
// against it. Every BBMD is on 127.0.2N.1 (N = 1..8), all on one port, and
// forwards as the real ones measured do (every broadcast twice to its foreign
// devices, none back to the one that sent it).
//   1  lists 3 twice (every broadcast reaches 3 twice)
//   2  a firewall: forwards nothing to 3
//   4  forwards nothing to foreign devices
//   5  refuses foreign devices
//   6  lists 7 under 255.255.255.0, and the routers pass directed broadcasts
//   8  has a global address set (its NAT setting): it forwards nothing at all
// Usage: probe_site [--port N] (default 47809)

#include "testsupport/standin_bbmd.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

volatile std::sig_atomic_t stop = 0;

void onSignal(int)
{
    stop = 1;
}

bvll::Ipv4 addressOf(int n)
{
    return {127, 0, static_cast<std::uint8_t>(20 + n), 1};
}

} // namespace

int main(int argc, char **argv)
{
    long port = 47809;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0)
        port = std::strtol(argv[2], nullptr, 10);
    else if (argc != 1)
        port = 0;
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: probe_site [--port 1..65535]\n");
        return 64;
    }
    const auto p = static_cast<std::uint16_t>(port);
    const auto at = [&](int n) { return bvll::BipAddress {addressOf(n), p}; };
    using testsupport::behaving;
    using testsupport::Behaviour;
    try {
        testsupport::Site site;
        site.setDirectedBroadcasts(true);
        for (int n = 1; n <= 8; ++n) {
            std::vector<bvll::BdtEntry> table;
            for (int m = 1; m <= 8; ++m)
                table.push_back(
                        {at(m),
                         n == 6 && m == 7 ? bvll::Ipv4 {255, 255, 255, 0} : bvll::kAllOnesMask});
            if (n == 1)
                table.push_back({at(3), bvll::kAllOnesMask});
            testsupport::Bbmd &b = site.add(addressOf(n), p, table);
            if (n == 2)
                b.setBehaviour(behaving([&](Behaviour &x) { x.dropTo = {at(3)}; }));
            if (n == 4)
                b.setBehaviour(behaving([](Behaviour &x) { x.noForeignForwarding = true; }));
            if (n == 5)
                b.setBehaviour(behaving([](Behaviour &x) { x.refuseRegistrations = true; }));
            if (n == 8)
                b.setBehaviour(behaving([](Behaviour &x) {
                    x.globalAddress = bvll::BipAddress {{203, 0, 113, 8}, 47808};
                }));
            std::printf("listening on %s\n", b.hostPort().c_str());
        }
        std::fflush(stdout);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "probe_site: %s\n", e.what());
        return 5;
    }
    return 0;
}
