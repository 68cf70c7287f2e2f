#pragma once

// What a site file asks of its BBMDs against what they hold: per BBMD the
// changes (order not counted), and the audit's findings on the desired tables
// themselves, which refuse a site that would be broken once written.

#include "audit/audit.h"
#include "bdt/bdt_diff.h"
#include "site/site_file.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace site {

// What one BBMD holds now, as read.
struct Reading
{
    std::optional<std::vector<bvll::BdtEntry>> table; // none: it could not be read
    std::string via; // "bvll" or "network-port", the view read
    std::string failure; // why there is no table
    std::optional<std::uint32_t> portInstance; // read through this Network Port
};

struct BbmdPlan
{
    std::size_t index = 0; // in the site file
    std::vector<bvll::BdtEntry> desired;
    std::vector<bdt::Change> changes; // against the table read
    bool unread = false; // no table read: its state is unknown
    std::string via; // how it would be written: "bvll", "network-port" or "auto"
    std::string failure;

    bool differs() const { return unread || !changes.empty(); }
};

struct Plan
{
    std::vector<BbmdPlan> bbmds; // in the site file's order
    // The audit's findings on the desired tables (BBMDs at their listed addresses).
    std::vector<audit::Finding> findings;

    std::size_t differing() const;
    std::size_t unread() const;
    // A finding that the site once written would be broken: an error of the audit.
    bool refused() const;
};

// readings: one per BBMD of the file, in its order.
Plan makePlan(const SiteFile &site, std::span<const Reading> readings);

// The desired tables as the audit sees them, and its findings on them.
audit::Site desiredSite(const SiteFile &site);
std::vector<audit::Finding> judgeDesired(const SiteFile &site);

// "+ 192.0.2.3:47808 255.255.255.255", "- ...", "~ 192.0.2.3:47808 255.255.255.0 ->
// 255.255.255.255"
std::string changeLine(const bdt::Change &change);

// The plan for people: per BBMD that differs its changes and the path, then the
// findings on the desired tables, then one line of summary.
std::string planText(const SiteFile &site, const Plan &plan);
// The "site" member of site plan's JSON:
// {"name","bbmds":[{"address","port","differs","unread","via","failure"(unread),
//   "changes":[change],"desired":[entry]}],"findings":[finding],
//  "summary":{"bbmds","differing","unread","refused"}}
nlohmann::ordered_json planJson(const SiteFile &site, const Plan &plan);
// As write-bdt gives them: {"change":"added"|"removed","address","port","mask"},
// {"change":"mask","address","port","from","to"}.
nlohmann::ordered_json changesJson(std::span<const bdt::Change> changes);
nlohmann::ordered_json tableJson(std::span<const bvll::BdtEntry> table);

} // namespace site
