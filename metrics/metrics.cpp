/*
 * Renders a Run as Prometheus text exposition. Samples are written one family at a time, in a
 * fixed order, and a Writer puts the family's HELP and TYPE lines before its first sample only, so
 * a family with no samples gets no header. Families are looked up by the Name enum in kFamilies,
 * so the enum's order must match the table's. Label values pass through escapeLabel, which keeps
 * the text valid UTF-8 with one sample per line whatever a device reported.
 */
#include "metrics/metrics.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace metrics {
namespace {

// Each value indexes kFamilies, so a new name needs an entry at the same position and a larger
// table size.
enum class Name : std::uint8_t {
    Up,
    ReadDuration,
    BdtEntries,
    FdtEntries,
    FdtMinRemaining,
    Info,
    ChangesPending,
    Drift,
    SeenAs,
    Findings,
    ProbePaths,
    ProbePathCopies,
    Bbmds,
    LastRun,
    RunDuration,
};

// The one table of names and HELP texts. A text once published never changes:
// node_exporter drops a metric whose HELP differs between two files.
constexpr std::array<Family, 15> kFamilies {{
        {"bbmd_up", "gauge",
         "1 when the BBMD answered the read of its table (a table or a refusal), 0 when silent."},
        {"bbmd_read_duration_seconds", "gauge",
         "Time from the first request for the BBMD's table to its answer, retries included."},
        {"bbmd_bdt_entries", "gauge", "Entries in the BBMD's Broadcast Distribution Table."},
        {"bbmd_fdt_entries", "gauge", "Entries in the BBMD's Foreign Device Table."},
        {"bbmd_fdt_min_remaining_seconds", "gauge",
         "Least time left of any entry of the BBMD's Foreign Device Table."},
        {"bbmd_info", "gauge",
         "Always 1: the BBMD's protocol revision, the path its table was read by and its IP "
         "mode."},
        {"bbmd_changes_pending", "gauge",
         "1 when the BBMD's Network Port holds changes not yet activated."},
        {"bbmd_drift", "gauge",
         "1 when the BBMD's table differs from the one the site file wants."},
        {"bbmd_fd_seen_as_info", "gauge",
         "Always 1: the address the BBMD saw the checking station at, as a foreign device."},
        {"bbmd_audit_findings", "gauge", "Findings of the site's check, by kind and severity."},
        {"bbmd_probe_paths", "gauge",
         "Paths of the broadcast probe that entered through the BBMD, by state."},
        {"bbmd_probe_path_copies", "gauge",
         "Copies of the probe that entered through the BBMD and came back from the BBMD of the "
         "label to."},
        {"bbmd_site_bbmds", "gauge", "BBMDs the site's check read."},
        {"bbmd_last_run_timestamp_seconds", "gauge",
         "When the site's check that wrote these metrics began, in seconds since 1970."},
        {"bbmd_run_duration_seconds", "gauge", "How long the site's check took."},
}};

const Family &family(Name n)
{
    return kFamilies[static_cast<std::size_t>(n)];
}

using Label = std::pair<std::string_view, std::string_view>;

// The samples of one family, with its HELP and TYPE before the first.
class Writer
{
public:
    explicit Writer(std::string &out) : out_(out) { }

    // Writes lines such as bbmd_up{site="a",bbmd="b"} 1, with labels in the order given. Values
    // are escaped here, so callers pass raw text.
    void sample(Name n, std::initializer_list<Label> labels, double value)
    {
        if (!started_[static_cast<std::size_t>(n)]) {
            started_[static_cast<std::size_t>(n)] = true;
            const Family &f = family(n);
            out_.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
            out_.append("# TYPE ").append(f.name).append(" ").append(f.type).append("\n");
        }
        out_.append(family(n).name);
        char sep = '{';
        for (const auto &[key, text] : labels) {
            out_ += sep;
            out_.append(key).append("=\"").append(escapeLabel(text)).append("\"");
            sep = ',';
        }
        // sep is still '{' only when no label was written; the name then stands bare, with no
        // braces.
        if (sep == ',')
            out_ += '}';
        out_.append(" ").append(valueText(value)).append("\n");
    }

private:
    std::string &out_;
    // One flag per family, so each header is written once per Writer, which is once per rendered
    // file.
    std::array<bool, kFamilies.size()> started_ {};
};

double flag(bool b)
{
    return b ? 1 : 0;
}

// The length of the UTF-8 sequence at s[i], 0 when it is not a valid one.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    // A lead byte from 0x80 to 0xC1 or above 0xF4 is rejected at once. Continuation bytes cannot
    // start a sequence, and C0 or C1 could only start overlong two-byte forms.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string is invalid.
    if (s.size() - i < n)
        return 0;
    // Example: F4 90 80 80 decodes to 0x110000 and is rejected as beyond U+10FFFF; ED A0 80
    // decodes to 0xD800, a surrogate.
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms, surrogates and beyond U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::vector<Family> families()
{
    return {kFamilies.begin(), kFamilies.end()};
}

// Backslash, quote and newline become the format's three escapes. Any other control byte, DEL, and
// each byte that does not start a valid UTF-8 sequence becomes U+FFFD, one replacement per bad
// byte, and scanning resumes at the next byte. Example: the bytes a, quote, tab come out as a,
// backslash, quote, U+FFFD.
std::string escapeLabel(std::string_view value)
{
    // U+FFFD encoded in UTF-8.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            ++i;
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            ++i;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += kReplacement;
            ++i;
            continue;
        }
        const std::size_t n = utf8Length(value, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(value.substr(i, n));
        i += n;
    }
    return out;
}

// NaN and the infinities take the spellings the text format uses. Other values go through to_chars
// without a format, which gives the shortest text that reads back as the same double: 0.001 stays
// 0.001 and 3.0 becomes 3.
std::string valueText(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    std::array<char, 32> buffer {};
    const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), r.ptr};
}

// Each loop covers one family for all BBMDs, which keeps a family's samples together after its
// header. Every optional field of a Bbmd writes its sample only when it holds a value.
std::string render(const Run &run)
{
    std::string out;
    // A size guess of about 600 characters per BBMD to limit regrowth; the output does not depend
    // on it.
    out.reserve(256 + run.bbmds.size() * 600);
    Writer w(out);
    const std::string_view site = run.site;
    for (const Bbmd &b : run.bbmds)
        w.sample(Name::Up, {{"site", site}, {"bbmd", b.name}}, flag(b.up));
    for (const Bbmd &b : run.bbmds)
        if (b.readSeconds)
            w.sample(Name::ReadDuration, {{"site", site}, {"bbmd", b.name}}, *b.readSeconds);
    for (const Bbmd &b : run.bbmds)
        if (b.bdtEntries)
            w.sample(Name::BdtEntries, {{"site", site}, {"bbmd", b.name}},
                     static_cast<double>(*b.bdtEntries));
    for (const Bbmd &b : run.bbmds)
        if (b.fdtEntries)
            w.sample(Name::FdtEntries, {{"site", site}, {"bbmd", b.name}},
                     static_cast<double>(*b.fdtEntries));
    for (const Bbmd &b : run.bbmds)
        if (b.fdtMinRemainingSeconds)
            w.sample(Name::FdtMinRemaining, {{"site", site}, {"bbmd", b.name}},
                     *b.fdtMinRemainingSeconds);
    for (const Bbmd &b : run.bbmds) {
        // An unknown revision gives the label an empty value rather than dropping it, so every
        // info sample has the same five labels.
        const std::string revision =
                b.protocolRevision ? std::to_string(*b.protocolRevision) : std::string();
        w.sample(Name::Info,
                 {{"site", site},
                  {"bbmd", b.name},
                  {"protocol_revision", revision},
                  {"path", b.path},
                  {"ip_mode", b.ipMode}},
                 1);
    }
    for (const Bbmd &b : run.bbmds)
        if (b.changesPending)
            w.sample(Name::ChangesPending, {{"site", site}, {"bbmd", b.name}},
                     flag(*b.changesPending));
    for (const Bbmd &b : run.bbmds)
        if (b.drift)
            w.sample(Name::Drift, {{"site", site}, {"bbmd", b.name}}, flag(*b.drift));
    for (const Bbmd &b : run.bbmds)
        if (b.seenAs)
            w.sample(Name::SeenAs, {{"site", site}, {"bbmd", b.name}, {"address", *b.seenAs}}, 1);
    for (const FindingCount &f : run.findings)
        w.sample(Name::Findings, {{"site", site}, {"kind", f.kind}, {"severity", f.severity}},
                 static_cast<double>(f.count));
    for (const Bbmd &b : run.bbmds) {
        if (!b.paths)
            continue;
        // All four states are written even at zero, in this fixed order, so each BBMD with counts
        // has four series.
        const std::pair<std::string_view, std::uint64_t> states[] = {
                {"delivered", b.paths->delivered},
                {"missing", b.paths->missing},
                {"duplicated", b.paths->duplicated},
                {"unexpected", b.paths->unexpected},
        };
        for (const auto &[state, count] : states)
            w.sample(Name::ProbePaths, {{"site", site}, {"bbmd", b.name}, {"state", state}},
                     static_cast<double>(count));
    }
    // Checked again here, so a Run built by other code also stays within the limit. Cells naming
    // an index outside run.bbmds are dropped.
    if (run.bbmds.size() <= kPathMatrixLimit)
        for (const PathCell &c : run.cells)
            if (c.from < run.bbmds.size() && c.to < run.bbmds.size())
                w.sample(Name::ProbePathCopies,
                         {{"site", site},
                          {"bbmd", run.bbmds[c.from].name},
                          {"to", run.bbmds[c.to].name}},
                         static_cast<double>(c.copies));
    // These three site-level samples are always written, so even a Run with no BBMDs gives text
    // ending in a newline.
    w.sample(Name::Bbmds, {{"site", site}}, static_cast<double>(run.bbmds.size()));
    w.sample(Name::LastRun, {{"site", site}}, run.startedAt);
    w.sample(Name::RunDuration, {{"site", site}}, run.durationSeconds);
    return out;
}

} // namespace metrics
