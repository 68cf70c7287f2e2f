#pragma once

// A file given on the command line read whole ("-" is standard input), with the
// reason in the message when it cannot be: no such file, no permission, not a
// regular file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Throws FileError: "Bad file: PATH (no such file or directory)", or, beyond
// limit octets, "PATH is larger than ... octets".
std::vector<std::uint8_t> readInput(const std::string &path, std::size_t limit);

// One line typed on fd (without its newline; at most 4096 octets kept), or nothing
// when it ends first. Throws Interrupted on Ctrl+C, SIGTERM or SIGHUP while it
// waits: a question on a terminal must not outlast them.
std::optional<std::string> readAnswer(int fd);

// "standard input" for "-", else the path.
std::string inputName(const std::string &path);

} // namespace ctl
