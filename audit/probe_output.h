#pragma once

// The probe's measured matrix for people (a grid), for scripts (JSON) and as a
// picture (the audit's graph with the measured links in place of the tables').

#include "audit/output.h"
#include "audit/probe.h"

#include <nlohmann/json_fwd.hpp>

#include <ostream>
#include <span>
#include <string>

namespace audit {

// A summary line, then for up to kGridLimit BBMDs the grid (rows: the BBMD the
// probe entered through; columns: the one it came back from) with its legend.
inline constexpr std::size_t kGridLimit = 40;
void writeProbeReport(std::ostream &out, const Probe &probe);

// The value of "probe": the members of head, then
//   "nonce", "registered", "refused", "silent", "sent", "copies",
//   "ignored": {"late","other_run","unknown_entry","stranger","other"},
//   "bbmds": [{"address","port","registration","probe","seen_as", "result"?}],
//   "links": [{"from":{address,port},"to":{...},"promise","entries","copies",
//              "first_ms","last_ms","state"}]
// links written one by one; stop is asked between them.
void writeProbeJson(std::ostream &out, const Probe &probe, const nlohmann::ordered_json &head,
                    const Stop &stop = {});

// The audit's graph with the measured links: delivered solid (both ways one line),
// duplicated orange with the number of copies, not promised blue, promised and
// missing red dashed; a BBMD that refuses foreign devices outlined orange, one that
// forwards nothing to them red (without its missing links).
std::string probeDot(const Site &site, std::span<const Finding> findings, const Probe &probe);

} // namespace audit
