#pragma once

// --metrics FILE: the check's results for Prometheus (node_exporter's textfile
// collector), whole or not at all: the path is checked before anything is sent,
// the file written into a temporary file beside it and renamed into place.

#include "ctl/output_file.h"
#include "metrics/audit_metrics.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

namespace ctl {

struct Context;
class Engine;

class MetricsFile
{
public:
    // Throws FileError when the path is refused; UsageError for "-" with --json.
    MetricsFile(const std::string &path, bool json);

    // Stamps the run with the time this object was made and how long since; writes
    // and commits. Throws FileError.
    void write(metrics::Run run);

private:
    OutputFile file_;
    std::chrono::system_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point started_;
};

// The Foreign Device Table of every BBMD that gave its table, all read at once on
// the engine's socket, for the metrics; a BBMD that refuses or stays silent has
// none. An interrupt ends the reading with what came.
std::unordered_map<audit::AddressKey, metrics::ForeignDevices>
readForeignDeviceTables(Context &ctx, Engine &engine, const audit::Site &site);

// The site label when none is given: the site list's name without its folder and
// extension ("plant-7" for sites/plant-7.txt), else "default".
std::string siteLabel(const std::string &given, const std::string &listPath);

} // namespace ctl
