#include "ctl/metrics_file.h"

#include "ctl/errors.h"

namespace ctl {

MetricsFile::MetricsFile(const std::string &path, bool json)
    : file_(path, "the metrics"), startedAt_(std::chrono::system_clock::now()),
      started_(std::chrono::steady_clock::now())
{
    if (json && file_.isStandardOutput())
        throw UsageError("--metrics - and --json would both be standard output");
}

void MetricsFile::write(metrics::Run run)
{
    using Seconds = std::chrono::duration<double>;
    run.startedAt = Seconds(startedAt_.time_since_epoch()).count();
    run.durationSeconds = Seconds(std::chrono::steady_clock::now() - started_).count();
    file_.write(metrics::render(run));
    file_.commit();
}

std::string siteLabel(const std::string &given, const std::string &listPath)
{
    if (!given.empty())
        return given;
    if (listPath.empty() || listPath == "-")
        return "default";
    std::string name = listPath.substr(listPath.rfind('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name.empty() ? "default" : name;
}

} // namespace ctl
