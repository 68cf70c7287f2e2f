#pragma once

// The command line as a table: each command adds its own arguments and options to
// its subcommand and hands back what runs it once the line is parsed.

#include "ctl/context.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ctl {

using Runner = std::function<int()>;

struct Command
{
    const char *name;
    const char *summary;
    std::function<Runner(CLI::App &sub, Context &ctx)> define;
};

// Each family's commands, in the order --help lists them.
std::vector<Command> tableCommands(); // read-bdt, read-fdt, delete-fdt
std::vector<Command> writeCommands(); // write-bdt, check
std::vector<Command> registrationCommands(); // register
std::vector<Command> datagramCommands(); // monitor, decode
std::vector<Command> auditCommands(); // audit
std::vector<Command> whoIsCommands(); // who-is
std::vector<Command> infoCommands(); // info
std::vector<Command> siteCommands(); // site init|plan|check|apply|restore

} // namespace ctl
