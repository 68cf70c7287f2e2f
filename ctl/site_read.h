#pragma once

// Every BBMD of a site file read at once on one engine, each through the view it
// is written by: Read-BDT, or its Network Port's property (auto: Read-BDT, and the
// Network Port when Read-BDT is refused).

#include "site/plan.h"

#include <chrono>
#include <unordered_map>
#include <vector>

namespace ctl {

struct Context;
class Engine;

struct SiteRead
{
    std::vector<site::Reading> readings; // one per BBMD of the file, in its order
    std::vector<double> seconds; // each read's time, 0 when none came
    std::vector<int> codes; // the exit code of each read that failed, else 0
    bool interrupted = false;
};

SiteRead readSite(Context &ctx, Engine &engine, const site::SiteFile &file);

} // namespace ctl
