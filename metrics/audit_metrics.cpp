/*
 * Turns one audit into a metrics::Run for rendering. Run-level fields are copied and findings are
 * counted per kind. When the site was read, each BBMD becomes one entry in the site's own order,
 * filled from its answer and from the read-time and Foreign Device maps, which are looked up by
 * its address key. When a probe is present, its positions are matched to those entries by address,
 * and each measured link adds to the counts of the BBMD it entered through, plus a copy cell while
 * the site is within the path-matrix limit.
 */
#include "metrics/audit_metrics.h"

#include "bvll/text_format.h"

namespace metrics {

// counts[k] belongs to the kind whose value is k, taking the kinds to run from 0 up to Discovered.
// A finding is tallied by indexing with its kind, and with no findings every kind still appears
// with count 0.
std::vector<FindingCount> countFindings(std::span<const audit::Finding> findings)
{
    constexpr auto kKinds = static_cast<std::size_t>(audit::Kind::Discovered) + 1;
    std::vector<FindingCount> counts;
    counts.reserve(kKinds);
    for (std::size_t k = 0; k < kKinds; ++k) {
        const auto kind = static_cast<audit::Kind>(k);
        counts.push_back({std::string(audit::key(kind)),
                          std::string(audit::name(audit::severityOf(kind))), 0});
    }
    for (const audit::Finding &f : findings)
        ++counts[static_cast<std::size_t>(f.kind)].count;
    return counts;
}

Run fromAudit(const AuditResult &result)
{
    Run run;
    run.site = result.site;
    run.startedAt = result.startedAt;
    run.durationSeconds = result.durationSeconds;
    run.findings = countFindings(result.findings);
    if (result.bbmds == nullptr)
        return run;
    const auto &bbmds = result.bbmds->bbmds();
    run.bbmds.reserve(bbmds.size());
    for (const audit::Bbmd &a : bbmds) {
        Bbmd b;
        b.name = audit::bipText(a.address);
        // Anything but silence counts as up, a refusal included.
        b.up = !std::holds_alternative<audit::Silent>(a.answer);
        if (result.readSeconds != nullptr) {
            const auto it = result.readSeconds->find(audit::addressKey(a.address));
            // A time is kept only for a BBMD that answered, so a silent one gets no read-duration
            // sample.
            if (it != result.readSeconds->end() && b.up)
                b.readSeconds = it->second;
        }
        if (result.foreignDevices != nullptr) {
            const auto it = result.foreignDevices->find(audit::addressKey(a.address));
            if (it != result.foreignDevices->end()) {
                b.fdtEntries = it->second.entries;
                b.fdtMinRemainingSeconds = it->second.minRemainingSeconds;
            }
        }
        // Left unset when no table came back, for example after a refusal, so no BDT sample is
        // written for it.
        if (const audit::Table *t = a.table())
            b.bdtEntries = t->size();
        b.protocolRevision = a.revision;
        b.path = !b.up ? "none" : a.networkPort ? "network-port" : "bvll";
        run.bbmds.push_back(std::move(b));
    }
    const audit::Probe *probe = result.probe;
    if (probe == nullptr)
        return run;
    // The probe's own order is the site's; each BBMD is found by its address all the same.
    std::vector<std::size_t> place(probe->size(), run.bbmds.size());
    for (std::size_t i = 0; i < probe->size(); ++i) {
        const audit::Bbmd *a = result.bbmds->find(probe->bbmd(i));
        if (a == nullptr)
            continue;
        place[i] = static_cast<std::size_t>(a - bbmds.data());
        Bbmd &b = run.bbmds[place[i]];
        // Only BBMDs the probe sent through get counts. The rest keep none, so their links are
        // skipped and no path samples are written for them.
        if (probe->sending(i) == audit::Sending::Sent)
            b.paths = PathCounts {};
        if (const auto seen = probe->stationAs(i))
            b.seenAs = audit::bipText(*seen);
    }
    const bool matrix = run.bbmds.size() <= kPathMatrixLimit;
    for (const audit::Link &link : probe->links()) {
        if (link.from >= place.size() || link.to >= place.size())
            continue;
        const std::size_t from = place[link.from];
        const std::size_t to = place[link.to];
        if (from >= run.bbmds.size() || to >= run.bbmds.size())
            continue;
        Bbmd &b = run.bbmds[from];
        if (!b.paths)
            continue;
        // Quiet and Unmeasured links add neither a count nor a cell; every other state adds both.
        switch (probe->state(link)) {
        case audit::LinkState::Delivered:
            ++b.paths->delivered;
            break;
        case audit::LinkState::Duplicated:
            ++b.paths->duplicated;
            break;
        case audit::LinkState::Missing:
            ++b.paths->missing;
            break;
        case audit::LinkState::Unexpected:
            ++b.paths->unexpected;
            break;
        case audit::LinkState::Quiet:
        case audit::LinkState::Unmeasured:
            continue;
        }
        if (matrix)
            run.cells.push_back({from, to, link.copies});
    }
    return run;
}

} // namespace metrics
