#pragma once

// How a step of a command ended, and the one mapping from that to the exit code.
// Every step (a read, a backup, a write, a check) returns one; a command ends with
// the first that is not Done.

#include <string>

namespace ctl {

struct StepOutcome
{
    enum class Kind : unsigned char {
        Done,
        Refused, // the device said no: a NAK, a BACnet Error, Reject or Abort (1)
        NoAnswer, // nothing in time, after the retries (2)
        Mismatch, // what was read back, or the two views, differ (3)
        FileFailed, // a file, a backup or a table too large for the device (4)
        NetworkFailed, // a send or a bind the system refused (5)
        Malformed, // answers that cannot be read, or a segmented answer left unfinished (6)
        Interrupted, // a signal was seen: the message says what was sent (130)
        Usage, // a command line that is not one (64)
    };
    Kind kind = Kind::Done;
    std::string message; // one sentence: what happened, what was sent, what is unknown

    bool done() const { return kind == Kind::Done; }
    static StepOutcome ok() { return {}; }
    static StepOutcome of(Kind kind, std::string message) { return {kind, std::move(message)}; }
};

// The exit code of each kind (the list in --help, the man page and the README).
int exitCode(StepOutcome::Kind kind);
// The kind an exit code stands for (Done for 0; Refused for codes it does not know).
StepOutcome::Kind kindOfExit(int code);

} // namespace ctl
