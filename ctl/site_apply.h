#pragma once

// site apply and site restore: every BBMD of a site that differs written with the
// safe write of write-bdt, a few at a time, after every BBMD's table is backed up
// in one folder for the run. Any failure, a read-back that differs or a signal:
// no further BBMD is written, and every BBMD written is put back from the run's
// backups, verified.

#include "site/site_file.h"

#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace ctl {

struct Context;

struct ApplySettings
{
    bool yes = false; // no question on a terminal
    bool noRollback = false;
    bool activate = false;
    std::size_t parallel = 4;
    std::string backupDir; // the folder of the runs' folders; empty: the state folder
};

void addApplyOptions(CLI::App &sub, ApplySettings &settings, bool &force);

int applyCommand(Context &ctx, const site::SiteFile &file, const std::string &path,
                 const ApplySettings &settings, bool force);
// The run's backups as a site (each BBMD its own table), applied as above.
int restoreCommand(Context &ctx, const std::string &runFolder, const ApplySettings &settings);

// The file of a run folder that lists what it holds.
inline constexpr const char *kManifest = "manifest.json";

} // namespace ctl
