// Bounded benchmark of --metrics, loopback only: a site of stand-in BBMDs in this
// process, each on its own loopback address and listing its two neighbours, audited
// with the probe in-process. Prints for each size the wall time of the whole check,
// the time to render the metrics alone and the file's size and series; the per-path
// matrix must appear at kPathMatrixLimit BBMDs and never above.
// Usage: metrics_bench [--bbmds N] [--probe-wait S]

#include "ctl/commands.h"
#include "metrics/metrics.h"
#include "testsupport/standin_bbmd.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bvll::Ipv4 addressOf(std::size_t i)
{
    const auto n = static_cast<std::uint32_t>(i + 1);
    return {127, 2, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

struct Result
{
    int code = 0;
    double seconds = 0;
    std::string text;
};

Result check(std::size_t count, const std::string &probeWait, const std::string &file)
{
    testsupport::Site site;
    std::uint16_t port = 47808;
    try {
        site.add(addressOf(0), port);
    } catch (const std::runtime_error &) {
        port = site.add(addressOf(0), 0).endpoint().port;
    }
    for (std::size_t i = 1; i < count; ++i)
        site.add(addressOf(i), port);
    std::vector<std::string> args = {"audit",     "--probe", "--probe-wait",   probeWait,
                                     "--metrics", file,      "--metrics-site", "bench"};
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = [&](std::size_t k) {
            return bvll::BdtEntry {{addressOf(k % count), port}, bvll::kAllOnesMask};
        };
        // Each BBMD lists itself and its two ring neighbours, taken modulo count: with count 3,
        // BBMD 0 lists 0, 2 and 1.
        site[i].setBdt({at(i), at(i + count - 1), at(i + 1)});
        args.push_back(site[i].hostPort());
    }
    std::ostringstream out;
    std::ostringstream err;
    Result r;
    const auto t0 = Clock::now();
    // The timing covers the whole command, probe wait included.
    r.code = ctl::run(args, {out, err});
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    r.text = text.str();
    return r;
}

// Counts every occurrence, overlapping ones too, because each search resumes one character past
// the last hit.
std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t bbmds = 1000;
    std::string probeWait = "1";
    // Arguments are read in pairs: an unknown flag is skipped together with its value, and a
    // trailing lone argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--bbmds")
            bbmds = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--probe-wait")
            probeWait = argv[i + 1];
    }
    // A value strtoul cannot read gives 0 and is refused here. At least three BBMDs keeps each
    // one's two neighbours distinct from it and from each other.
    if (bbmds < 3 || bbmds > 60000) {
        std::fprintf(stderr, "usage: metrics_bench [--bbmds 3..60000] [--probe-wait S]\n");
        return 64;
    }
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char folder[] = "/tmp/metrics_bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string file = std::string(folder) + "/bbmd-bench.prom";
    int status = 0;
    // The limit and one above it test the matrix switch from both sides, and the requested size
    // measures scale. All three runs use the same file path.
    for (const std::size_t n : {metrics::kPathMatrixLimit, metrics::kPathMatrixLimit + 1, bbmds}) {
        const Result r = check(n, probeWait, file);
        const std::size_t series = count(r.text, "\nbbmd_");
        const std::size_t matrix = count(r.text, "\nbbmd_probe_path_copies{");
        std::printf("audit --probe --metrics of %zu BBMDs (wait %s s): %.3f s wall, exit %d; "
                    "file %zu octets, %zu series, %zu of them the per-path matrix\n",
                    n, probeWait.c_str(), r.seconds, r.code, r.text.size(), series, matrix);
        const bool wanted = n <= metrics::kPathMatrixLimit;
        if ((matrix > 0) != wanted) {
            std::printf("  FAIL: the matrix is %s at %zu BBMDs (limit %zu)\n",
                        matrix > 0 ? "there" : "missing", n, metrics::kPathMatrixLimit);
            status = 1;
        }
    }
    // The rendering alone, of a site of that size with every path counted.
    metrics::Run run;
    run.site = "bench";
    // A synthetic Run with every BBMD up and path counts set but no cells, so the matrix is never
    // rendered here.
    for (std::size_t i = 0; i < bbmds; ++i) {
        metrics::Bbmd b;
        b.name = "192.0.2." + std::to_string(i) + ":47808";
        b.up = true;
        b.readSeconds = 0.001;
        b.bdtEntries = 3;
        b.path = "bvll";
        b.paths = metrics::PathCounts {2, 0, 0, 0};
        b.seenAs = "198.51.100.1:47808";
        run.bbmds.push_back(std::move(b));
    }
    const auto t0 = Clock::now();
    std::size_t size = 0;
    // The time is averaged over 20 renders. Each render of the same Run has the same size, so size
    // divided by kRounds is one file's size.
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i)
        size += metrics::render(run).size();
    const double each = std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
    std::printf("render of %zu BBMDs alone: %.2f ms, %zu octets\n", bbmds, each * 1000,
                size / kRounds);
    ::unlink(file.c_str());
    ::rmdir(folder);
    return status;
}
