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

// --network-port N
void addNetworkPortOption(CLI::App &sub, std::optional<std::uint32_t> &port);

// The BBMD argument every request command takes.
void addHostArgument(CLI::App &sub, std::string &host);
// --help's footer of a request command: its own text, the JSON and the exit codes.
std::string requestFooter(const char *own);

} // namespace ctl
