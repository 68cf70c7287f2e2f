// Bounded benchmark of bbmdctl who-is, loopback only: a site of stand-in BBMDs that
// all list one another, each with its devices, asked through one of them. Prints
// how many I-Ams arrived and were counted, the devices listed, the system's drops,
// the time from the end of the wait to the printed list, and the peak memory.
// Usage: who_is_bench [--bbmds N] [--devices PER-BBMD] [--wait S]

#include "ctl/commands.h"
#include "testsupport/standin_bbmd.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bvll::Ipv4 addressOf(std::size_t i)
{
    const auto n = static_cast<std::uint32_t>(i + 1);
    return {127, 3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

long peakKiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t bbmds = 100;
    std::size_t devices = 100;
    std::string wait = "3";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--bbmds")
            bbmds = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--devices")
            devices = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--wait")
            wait = argv[i + 1];
    }
    bbmds = std::clamp<std::size_t>(bbmds, 1, 151);
    devices = std::clamp<std::size_t>(devices, 0, 1000);

    testsupport::Site site;
    std::vector<bvll::BdtEntry> table;
    for (std::size_t i = 0; i < bbmds; ++i) {
        auto &b = site.add(addressOf(i));
        table.push_back({{b.endpoint().address, b.endpoint().port}, bvll::kAllOnesMask});
    }
    for (std::size_t i = 0; i < bbmds; ++i) {
        site[i].setBdt(table);
        site[i].setDevices(static_cast<std::uint32_t>(1000 + i * devices), devices);
    }
    const long before = peakKiB();

    std::ostringstream out;
    std::ostringstream err;
    const auto start = Clock::now();
    const int code = ctl::run({"who-is", site[0].hostPort(), "--wait", wait, "--json"}, {out, err});
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    // Before the document is parsed here: that is the benchmark's, not the command's.
    const long grown = peakKiB() - before;
    const auto j = nlohmann::json::parse(out.str(), nullptr, false);
    if (code != 0 || j.is_discarded()) {
        std::fprintf(stderr, "who-is failed (%d): %s\n", code, err.str().c_str());
        return 1;
    }
    const double waited = std::strtod(wait.c_str(), nullptr);
    std::printf("who-is of %zu BBMDs with %zu devices each (%zu in all), --wait %s s\n", bbmds,
                devices, bbmds * devices, wait.c_str());
    std::printf("  I-Ams counted:        %zu\n", j["iams"].get<std::size_t>());
    std::printf("  devices listed:       %zu\n", j["devices"].size());
    std::printf("  dropped by the system: %zu\n", j["drops"].get<std::size_t>());
    std::printf("  whole command:        %.3f s (the list %.3f s after the wait)\n", total,
                total - waited);
    const std::size_t listed = j["devices"].size();
    std::printf(
            "  peak memory growth:   %ld KiB (%.0f octets a device, its output included)\n", grown,
            listed > 0 ? static_cast<double>(grown) * 1024.0 / static_cast<double>(listed) : 0.0);
    return 0;
}
