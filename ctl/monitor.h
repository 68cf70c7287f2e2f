#pragma once

// bbmdctl monitor: one socket, datagrams taken in batches, printed through the
// window's display code and optionally written to a capture file.

#include "ctl/peer.h"
#include "ctl/printer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace ctl {

struct MonitorOptions
{
    Peer local {{0, 0, 0, 0}, bvll::kDefaultPort};
    std::string pcap;
    std::size_t count = 0; // 0: no limit
    std::chrono::milliseconds duration {0}; // 0: no limit
    ShowOptions show;
};

struct MonitorCounts
{
    std::size_t received = 0;
    std::size_t shown = 0;
    std::uint64_t dropped = 0; // by the system, for want of room in the socket's queue
};

// Runs until the count or the duration is reached or interruptFd becomes
// readable. Throws NetworkError (bind) and FileError (capture file).
MonitorCounts runMonitor(const MonitorOptions &options, std::ostream &out, int interruptFd);

} // namespace ctl
