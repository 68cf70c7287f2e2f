#pragma once

// The command-line pieces several commands share: the BBMD argument, --network-port
// and the parts of --help that are not generated from the options. The manual page
// is checked against this text.

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace ctl {
namespace help {

// The one list of exit codes: every command's --help, the man page's EXIT STATUS
// and the README's list follow it (ctl/tests/commands_test.cpp holds them to it),
// and ctl::exitCode maps each step's outcome to one of them.
inline constexpr const char *kExitCodes = R"(Exit codes:
  0    success
  1    the device said no: a NAK (BVLC-Result other than 0x0000), or a BACnet
       Error, Reject or Abort
  2    no answer in time (after --retries more attempts of --timeout seconds)
  3    tables that should agree differ: write-bdt's read-back, or the two views
       of read-bdt and read-fdt --via both
  4    file error (the BDT file, a backup, a capture file or standard output; the
       message names the path, and for a BDT file the line and field), or a table
       too large for the device's APDU (write-bdt says how many entries fit)
  5    network error (a name that does not resolve, a bind or send that fails)
  6    answers that cannot be read (the message says how), or a segmented answer
       whose rest did not come
  8    audit and check: warnings, and no error
  9    audit and check: at least one error
  64   bad command line
  130  interrupted (Ctrl+C, SIGTERM or SIGHUP); the message says what was sent
)";

} // namespace help

// --network-port N
void addNetworkPortOption(CLI::App &sub, std::optional<std::uint32_t> &port);

// The BBMD argument every request command takes.
void addHostArgument(CLI::App &sub, std::string &host);
// --help's footer of a request command: its own text, the JSON and the exit codes.
std::string requestFooter(const char *own);

} // namespace ctl
