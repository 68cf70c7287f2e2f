#pragma once

// The socket side of audit --probe: two sockets registered as foreign devices
// with every BBMD, the engine's to listen and one of its own to send from (real
// BBMDs send no copy back to the foreign device that sent it); one probe sent
// through each BBMD, every copy that comes back handed to the pure audit::Probe,
// and every registration of both deleted at the end, after Ctrl+C, SIGTERM and
// SIGHUP too (a second one gives up on the deletes).

#include "audit/probe.h"
#include "ctl/context.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

struct ProbeSettings
{
    std::chrono::milliseconds wait {2000};
    std::uint16_t ttl = 30;
};

struct ProbeRun
{
    bool interrupted = false; // the registrations or the wait were cut short
    bool gaveUp = false; // a second interrupt ended the deletes
    std::size_t registrations = 0; // entries made (or perhaps made, when interrupted)
    std::size_t deleted = 0;
    std::vector<Peer> notDeleted; // the BBMDs that may still hold this station's entry
    std::size_t renewals = 0; // sent
    std::size_t renewalsFailed = 0;
    std::uint64_t datagramsSent = 0; // attempts of every request, retries included
    // The listening socket's receive buffer for the copies: asked for, and granted
    // (as asked, without the doubling Linux reports).
    std::size_t bufferAsked = 0;
    std::size_t bufferGranted = 0;
};

// What the probe will send, in one line for people.
std::string probePlan(const audit::Probe &probe, const ProbeSettings &settings);

// engine: the listening socket, which already read the tables.
ProbeRun runProbe(Context &ctx, Engine &engine, audit::Probe &probe, const ProbeSettings &settings);

// A nonce for one run, from the system's random source.
std::uint64_t probeNonce();

} // namespace ctl
