#pragma once

// bbmdctl monitor: one socket, datagrams taken in batches, printed through the
// window's display code and optionally written to a capture file.

#include "ctl/fd_session.h"
#include "ctl/peer.h"
#include "ctl/printer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ctl {

struct MonitorOptions
{
    Peer local {{0, 0, 0, 0}, bvll::kDefaultPort};
    std::string pcap; // empty: none; "-": standard output
    std::size_t count = 0; // 0: no limit
    std::chrono::milliseconds duration {0}; // 0: no limit
    ShowOptions show;
    // Asked of the system: room for a flood (tests ask for little, to see drops).
    int socketBuffer = 8 << 20;
    // Room for one datagram: any UDP datagram over IPv4 fits whole.
    std::size_t datagramRoom = 65535;
    // --register: the socket listened on becomes a foreign device of this BBMD.
    std::optional<Peer> bbmd;
    std::uint16_t ttl = 60;
    std::chrono::milliseconds answerWait {3000}; // for a Result before sending again
    std::chrono::milliseconds deleteWait {2000}; // for the Result of the delete at the end
    // An IPv6 local ([::] by default when asked): the group FF0X::BAC0 of this scope
    // joined on this interface (index), when both are given.
    std::uint8_t multicastScope = 0;
    std::uint32_t interface = 0;
    // Said on standard error: a refusal, a renewal unanswered, an entry left behind.
    std::function<void(const std::string &)> note;
};

struct MonitorCounts
{
    std::size_t received = 0;
    std::size_t shown = 0;
    std::uint64_t dropped = 0; // by the system, for want of room in the socket's queue
    std::string failure; // set when the text could not be written: monitor stopped there
    std::string refusal; // the first registration was refused: monitor stopped there
    std::optional<SeenAs> seenAs; // --register: how the BBMD sees the socket, once read
};

// Runs until the count or the duration is reached, interruptFd becomes
// readable, or a write of the text fails; the capture file is put in place in
// every one of these cases. With a BBMD, registers first, renews at half the
// time-to-live and deletes the entry at the end; a refusal of the first
// registration ends it at once. Throws NetworkError (bind) and FileError (capture file).
MonitorCounts runMonitor(const MonitorOptions &options, TextOut &out, int interruptFd);

} // namespace ctl
