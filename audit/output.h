#pragma once

// The audit's findings for people (a report), for scripts (JSON) and as a
// picture (a Graphviz graph of the BBMDs and their links). Each is written as it
// goes, so that a site of any size needs no more memory than its findings.

#include "audit/audit.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <ostream>
#include <span>
#include <string>

namespace audit {

// Plain text grouped by finding, errors first; colour is the caller's.
void writeReport(std::ostream &out, const Site &site, std::span<const Finding> findings,
                 const Stop &stop = {});
std::string report(const Site &site, std::span<const Finding> findings);

// One JSON document on one line, then "\n": the members of head (an object, or null
// for none), then "bbmds", "findings" and "summary", each BBMD and finding written as
// it comes. The text is that of nlohmann's compact dump of the same document: a
// member of head named like one of the three takes its place there.
//   BBMD    {"address":"192.0.2.1","port":47808,"answer":"table"|"nak"|"silent",
//            "bdt":[entry...] (table), "result":{"code":32,"text":"..."} (nak)}
//   entry   {"address","port","mask"}
//   finding {"kind","severity","text","bbmds":[{"address","port"}...],"entries":[entry...],
//            "difference":{"usual_held_by","missing","extra","masks"} (tables-differ)}
//   summary {"bbmds","errors","warnings","notes"}
// stop is asked between items; true throws Interrupted.
void writeJson(std::ostream &out, const Site &site, std::span<const Finding> findings,
               const nlohmann::ordered_json &head, const Stop &stop = {});
// The same, with more members written after head's (a member named like one of
// head's would appear twice: the caller keeps them apart).
struct JsonMember
{
    std::string name;
    std::function<void(std::ostream &)> write;
};
void writeJson(std::ostream &out, const Site &site, std::span<const Finding> findings,
               const nlohmann::ordered_json &head, const Stop &stop,
               std::span<const JsonMember> more);
// The same without head, as a string.
std::string json(const Site &site, std::span<const Finding> findings);

// A Graphviz digraph: BBMDs as nodes, links as edges. A link both ways is one
// plain edge; a one-way link a red dashed arrow from the BBMD that lists to the
// one that does not list back; BBMDs without a table are grey, with their links
// to them grey and dotted.
std::string dot(const Site &site, std::span<const Finding> findings);
// Its opening, the nodes and the subnets' boxes, without the links and the closing brace.
std::string dotNodes(const Site &site, std::span<const Finding> findings);

} // namespace audit
