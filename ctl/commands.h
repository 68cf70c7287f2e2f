#pragma once

// The bbmdctl program without its main: tests run commands in-process.

#include <ostream>

namespace ctl {

// Kept stable: scripts tell the outcomes apart by them.
enum Exit : int {
    kExitOk = 0,
    kExitNak = 1,
    kExitNoAnswer = 2,
    kExitVerifyMismatch = 3,
    kExitFileError = 4,
    kExitNetworkError = 5,
    kExitAuditWarnings = 8, // audit: warnings, no error
    kExitAuditErrors = 9, // audit: at least one error
    kExitUsage = 64,
    kExitInterrupted = 130,
};

struct Streams
{
    std::ostream &out;
    std::ostream &err;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
};

int run(int argc, const char *const *argv, Streams streams);

} // namespace ctl
