// Bounded benchmark of bbmdctl site, loopback only: a site of stand-in BBMDs in
// this process, each on its own loopback address, run in-process. Prints:
//   1. site plan of N BBMDs, half of them drifted (goal: under 2 s for 1,000);
//   2. site apply of M BBMDs that all differ, revisions 16 and 28 in turn, every
//      write verified (goal: under 5 s for 100);
// and the peak memory after each (it grows with the site, not faster).
// Usage: site_apply_bench [--plan N] [--apply M] [--parallel P]

#include "bdt/bdt_diff.h"
#include "bvll/text_format.h"
#include "ctl/commands.h"
#include "testsupport/standin_bbmd.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bvll::Ipv4 addressOf(std::size_t base, std::size_t i)
{
    const auto n = static_cast<std::uint32_t>(i + 1);
    return {127, static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n & 0xFF)};
}

long peakKilobytes()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A ring: each BBMD lists itself and its two neighbours (a mesh of 1,000 would not
// fit a BDT). The site file says so; drifted BBMDs hold only themselves.
struct Ring
{
    testsupport::Site site;
    std::vector<bvll::BipAddress> at;
    std::string file;

    Ring(std::size_t base, std::size_t count, bool devices, std::size_t driftEvery,
         const std::filesystem::path &path)
    {
        const std::uint16_t port = site.add(addressOf(base, 0), 0).endpoint().port;
        for (std::size_t i = 1; i < count; ++i)
            site.add(addressOf(base, i), port);
        for (std::size_t i = 0; i < count; ++i)
            at.push_back({addressOf(base, i), port});
        std::string text = "name = \"bench\"\n[defaults]\nport = " + std::to_string(port) + "\n";
        for (std::size_t i = 0; i < count; ++i) {
            const auto &self = at[i];
            const auto &previous = at[(i + count - 1) % count];
            const auto &next = at[(i + 1) % count];
            text += "[[bbmd]]\naddress = \"" + bvll::ipv4Text(self.address) + "\"\ntable = [\""
                    + bvll::bipText(self) + "\", \"" + bvll::bipText(previous) + "\", \""
                    + bvll::bipText(next) + "\"]\n";
            const bool drifted = driftEvery > 0 && i % driftEvery == 0;
            if (drifted)
                site[i].setBdt({{self, bvll::kAllOnesMask}});
            else
                site[i].setBdt({{self, bvll::kAllOnesMask},
                                {previous, bvll::kAllOnesMask},
                                {next, bvll::kAllOnesMask}});
            if (devices) {
                testsupport::DeviceObjects d;
                d.instance = static_cast<std::uint32_t>(i);
                d.revision = i % 2 == 0 ? 16 : 28;
                site[i].setDevice(d);
            }
        }
        file = path.string();
        std::ofstream(file) << text;
    }
};

struct Ran
{
    double seconds = 0;
    int code = 0;
    std::string err;
};

Ran run(const std::vector<std::string> &args)
{
    std::ostringstream out;
    std::ostringstream err;
    const auto start = Clock::now();
    Ran r;
    r.code = ctl::run(args, {out, err, false, false});
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.err = err.str();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t planned = 1000;
    std::size_t applied = 100;
    std::string parallel = "8";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--plan")
            planned = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--apply")
            applied = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--parallel")
            parallel = argv[i + 1];
    }
    planned = std::clamp<std::size_t>(planned, 3, 60000);
    applied = std::clamp<std::size_t>(applied, 3, 60000);
    const auto folder =
            std::filesystem::temp_directory_path() / ("site-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int failed = 0;
    try {
        {
            Ring ring(2, planned, false, 2, folder / "plan.toml");
            const Ran r = run({"site", "plan", ring.file, "--timeout", "2"});
            std::printf("site plan of %zu BBMDs (%zu drifted): %.3f s (goal < 2 s), exit %d, "
                        "peak memory %ld KiB\n",
                        planned, (planned + 1) / 2, r.seconds, r.code, peakKilobytes());
            failed += r.code == 8 ? 0 : 1;
            // The collector's run on a timer: the drift and the site as metrics.
            const auto metrics = folder / "site.prom";
            const Ran c = run(
                    {"site", "check", ring.file, "--timeout", "2", "--metrics", metrics.string()});
            const auto size =
                    std::filesystem::exists(metrics) ? std::filesystem::file_size(metrics) : 0;
            std::printf("site check --metrics of %zu BBMDs: %.3f s, exit %d, metrics file %ju "
                        "octets, peak memory %ld KiB\n",
                        planned, c.seconds, c.code, static_cast<std::uintmax_t>(size),
                        peakKilobytes());
            // Half the tables drifted: one-way links, so errors (9) as well as drift.
            failed += (c.code == 8 || c.code == 9) && size > 0 ? 0 : 1;
        }
        {
            Ring ring(3, applied, true, 1, folder / "apply.toml");
            const Ran r = run({"site", "apply", ring.file, "--yes", "--parallel", parallel,
                               "--timeout", "2", "--backup-dir", (folder / "runs").string()});
            std::size_t held = 0;
            for (std::size_t i = 0; i < applied; ++i)
                held += ring.site[i].bdt().size() == 3 ? 1U : 0U;
            std::printf("site apply of %zu differing BBMDs (revisions 16 and 28, --parallel %s): "
                        "%.3f s (goal < 5 s), exit %d, %zu written, peak memory %ld KiB\n",
                        applied, parallel.c_str(), r.seconds, r.code, held, peakKilobytes());
            if (r.code != 0)
                std::fputs(r.err.c_str(), stderr);
            failed += r.code == 0 && held == applied ? 0 : 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "site_apply_bench: %s\n", e.what());
        failed = 1;
    }
    std::filesystem::remove_all(folder);
    return failed == 0 ? 0 : 1;
}
