#pragma once

// The audit's and the probe's results as metrics.

#include "audit/audit.h"
#include "audit/probe.h"
#include "metrics/metrics.h"

#include <span>
#include <string>
#include <unordered_map>

namespace metrics {

// What one BBMD's Foreign Device Table held.
struct ForeignDevices
{
    std::uint64_t entries = 0;
    std::optional<double> minRemainingSeconds; // none when the table is empty
};

struct AuditResult
{
    std::string site; // the label
    const audit::Site *bbmds = nullptr;
    std::span<const audit::Finding> findings;
    const audit::Probe *probe = nullptr; // with --probe
    // Each BBMD's read, by audit::addressKey, for those that answered.
    const std::unordered_map<audit::AddressKey, double> *readSeconds = nullptr;
    // Each BBMD's Foreign Device Table, by audit::addressKey, for those read.
    const std::unordered_map<audit::AddressKey, ForeignDevices> *foreignDevices = nullptr;
    double startedAt = 0;
    double durationSeconds = 0;
};

Run fromAudit(const AuditResult &result);

// Every kind of finding the audit knows, each counted (zero included).
std::vector<FindingCount> countFindings(std::span<const audit::Finding> findings);

} // namespace metrics
