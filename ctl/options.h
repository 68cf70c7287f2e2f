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

inline constexpr const char *kExitCodes = R"(Exit codes:
  0    success
  1    the BBMD answered with a NAK (BVLC-Result other than 0x0000)
  2    no answer in time (after --retries more attempts of --timeout seconds)
  3    write-bdt: the write was acknowledged but the table read back differs
  4    file error (the BDT file, a backup, a capture file or standard output; the
       message names the path, and for a BDT file the line and field)
  5    network error (a name that does not resolve, a bind or send that fails)
  6    the BBMD answered only with malformed datagrams (the message says how)
  8    audit and check: warnings, and no error
  9    audit and check: at least one error
  64   bad command line
  130  interrupted (Ctrl+C, SIGTERM or SIGHUP) before the answer came
)";

} // namespace help

// --network-port N
void addNetworkPortOption(CLI::App &sub, std::optional<std::uint32_t> &port);

// The BBMD argument every request command takes.
void addHostArgument(CLI::App &sub, std::string &host);
// --help's footer of a request command: its own text, the JSON and the exit codes.
std::string requestFooter(const char *own);

} // namespace ctl
