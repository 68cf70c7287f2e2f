#pragma once

// A check's results in the text exposition format that Prometheus scrapes and
// node_exporter's textfile collector reads. Pure: plain values in, text out.
//
// Every name starts with bbmd_ and carries its base unit; every HELP text comes
// from one table, so that files written by different commands never disagree
// (the textfile collector drops a metric whose HELP differs between files). No
// sample has a timestamp (the collector refuses them). Labels are the site, the
// BBMD ("192.0.2.1:47808") and a few values from small fixed sets; nothing grows
// but with the site, and the per-path matrix only up to kPathMatrixLimit BBMDs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Above this many BBMDs the probe's paths are given per entering BBMD only, not
// one series per pair (32 BBMDs: at most 1,024 series).
inline constexpr std::size_t kPathMatrixLimit = 32;

// How the probe's paths that enter through one BBMD fared.
struct PathCounts
{
    std::uint64_t delivered = 0;
    std::uint64_t missing = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t unexpected = 0;
};

struct Bbmd
{
    std::string name; // "192.0.2.1:47808"
    bool up = false; // it answered the table's read (a table or a refusal)
    std::optional<double> readSeconds;
    std::optional<std::uint64_t> bdtEntries;
    std::optional<std::uint64_t> fdtEntries;
    std::optional<double> fdtMinRemainingSeconds;
    std::optional<std::uint32_t> protocolRevision;
    std::string path; // how its table was read: "bvll", "network-port", "none"
    std::string
            ipMode; // its Network Port's BACnet_IP_Mode: "normal", "foreign", "bbmd"; "" unknown
    std::optional<bool> changesPending;
    std::optional<bool> drift; // its table differs from the site file's
    std::optional<std::string> seenAs; // how it saw this station, when the probe told
    std::optional<PathCounts> paths; // the probe through it
};

struct FindingCount
{
    std::string kind; // "one-way-link"
    std::string severity; // "error"
    std::uint64_t count = 0;
};

// One cell of the probe's matrix: entered at bbmds[from], came back from bbmds[to].
struct PathCell
{
    std::size_t from = 0;
    std::size_t to = 0;
    std::uint64_t copies = 0;
};

struct Run
{
    std::string site;
    std::vector<Bbmd> bbmds;
    // Every kind the command can find, with zero counts, so that an alert on a kind clears.
    std::vector<FindingCount> findings;
    // Promised or arrived; rendered only for sites of at most kPathMatrixLimit BBMDs.
    std::vector<PathCell> cells;
    double startedAt = 0; // seconds since 1970 (UTC)
    double durationSeconds = 0;
};

// The whole file: HELP and TYPE before each metric's samples, ends with a newline.
std::string render(const Run &run);

// A label value as the format wants it: backslash, double quote and line feed
// escaped; invalid UTF-8 and other control characters each become U+FFFD.
std::string escapeLabel(std::string_view value);
// A sample's value: shortest round-trip decimal, "NaN", "+Inf", "-Inf".
std::string valueText(double value);

// The fixed HELP and TYPE of each metric, in the order the file gives them.
struct Family
{
    std::string_view name;
    std::string_view type; // "gauge"
    std::string_view help;
};
std::vector<Family> families();

} // namespace metrics
