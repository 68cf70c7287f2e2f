#pragma once

// The audit's findings for people (a report), for scripts (JSON) and as a
// picture (a Graphviz graph of the BBMDs and their links).

#include "audit/audit.h"

#include <span>
#include <string>

namespace audit {

// Plain text grouped by finding, errors first; colour is the caller's.
std::string report(const Site &site, std::span<const Finding> findings);

// One JSON object: "bbmds" (each with what it answered), "findings" and "summary".
std::string json(const Site &site, std::span<const Finding> findings, int indent = 2);

// A Graphviz digraph: BBMDs as nodes, links as edges. A link both ways is one
// plain edge; a one-way link a red dashed arrow from the BBMD that lists to the
// one that does not list back; BBMDs without a table are grey, with their links
// to them grey and dotted.
std::string dot(const Site &site, std::span<const Finding> findings);

} // namespace audit
