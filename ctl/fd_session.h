#pragma once

// This station as a foreign device of one BBMD, on an engine's own socket: so
// that what the BBMD forwards reaches the socket that asks. Registers, renews at
// half the time-to-live while the engine runs, and deletes its entry at the end.

#include "ctl/context.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ctl {

// How often a registration of this time-to-live is renewed: at half of it, once a
// second at most.
std::chrono::milliseconds renewalInterval(std::uint16_t ttl);

class ForeignDeviceSession
{
public:
    ForeignDeviceSession(Context &ctx, Engine &engine, const Peer &bbmd, std::uint16_t ttl);

    // Registers; the exit code and its message (a refusal is a NAK, 0x0030).
    Asked start();
    // Serves the engine for duration, renewing when due; false when interrupted.
    // A renewal that is refused or unanswered is told on standard error.
    bool runFor(std::chrono::milliseconds duration);
    // The entry the BBMD's table holds for this station's port, if it says.
    std::optional<Peer> seenAs();
    // The address this station sends from towards the BBMD.
    Peer local() const { return engine_.localTowards(bbmd_); }
    // Deletes the entry (the one seenAs() found, else this station's); after an interrupt the first
    // one is spent, a second gives up on the delete.
    Asked end();

    const Peer &bbmd() const { return bbmd_; }
    int renewalsFailed() const { return renewalsFailed_; }

private:
    using Clock = std::chrono::steady_clock;

    Context &ctx_;
    Engine &engine_;
    Peer bbmd_;
    std::uint16_t ttl_;
    Clock::time_point renewAt_;
    bool renewing_ = false;
    int renewalsFailed_ = 0;
    std::optional<Peer> seen_;
};

} // namespace ctl
