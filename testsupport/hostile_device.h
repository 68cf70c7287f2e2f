#pragma once

// A lying BACnet device for tests: an honest stand-in BBMD (with device objects)
// behind a relay on loopback. Requests pass to the stand-in and its answers back,
// unless a lie takes the request or changes the answer on its way.
//
// A new lie is one switch in Lies and one function, called from takeRequest in
// hostile_requests.cpp (a lie that answers instead of the stand-in; one in
// segments in hostile_segments.cpp) or from changeAnswer in hostile_answers.cpp
// (a lie about what the stand-in said). It serves one client at a
// time: the last that sent it something.

#include "bvll/bvll.h"
#include "bvll/entry.h"
#include "testsupport/standin_bbmd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Lies
{
    // A ReadProperty answered with segment 0 of a segmented ACK; the rest never comes.
    bool unfinishedAnswer = false;
    // The same, and segment 0 sent again this often (until an Abort comes).
    std::chrono::milliseconds resendFirstSegment {0};
    // A ReadProperty answered with segments of 1 octet, more-follows for ever: each
    // Segment-ACK gets the next window (until an Abort comes).
    bool endlessSegments = false;
    // Before the stand-in's answer, an Error naming this other service.
    std::optional<std::uint8_t> errorOfService;
    // Max_APDU_Length_Accepted read as this, Segmentation_Supported as segmented-both.
    std::optional<std::uint32_t> claimedMaxApdu;
    // Read-BDT shows this table, whatever the Network Port holds (a BBMD whose
    // changes wait for activation shows two tables).
    std::optional<std::vector<bvll::BdtEntry>> readBdtShows;
    // Read-BDT shows the table it holds with its entries in the reverse order.
    bool reverseReadBdt = false;
    // A request taken unanswered, and then() called from the relay's thread (a test
    // sends the signal from it): the first that matches once `after` matching
    // requests have passed. Matches a BVLL function, or a confirmed service (and a
    // ReadProperty's property, when given).
    struct Trap
    {
        std::optional<bvll::Function> function;
        std::optional<std::uint8_t> service;
        std::optional<std::uint32_t> property;
        int after = 0;
        std::function<void()> then;
    };
    std::optional<Trap> trap;
    // BVLL messages of these functions lost on the way to the device (a delete
    // that is never answered).
    std::vector<bvll::Function> unheard;
    // The Device's Object_List names network-port 1 to this many, one datagram
    // whatever its size (the stand-in knows only its own port).
    std::uint32_t objectListPorts = 0;
    // Every ReadProperty but that of the Device's Object_Identifier answered with
    // Error (security, other): a device that lets nothing be read.
    bool refuseReads = false;
};

class HostileDevice
{
public:
    explicit HostileDevice(DeviceObjects device = {}, std::vector<bvll::BdtEntry> bdt = {});
    ~HostileDevice();
    HostileDevice(const HostileDevice &) = delete;
    HostileDevice &operator=(const HostileDevice &) = delete;

    std::string hostPort() const; // "127.0.0.1:54321"
    void setLies(Lies lies);
    // The stand-in behind the relay: its tables, behaviour and counts.
    Bbmd &honest();

    // What the client sent: Segment-ACKs, Aborts, and confirmed requests of a
    // service (whether the stand-in saw them or a lie took them).
    int segmentAcks() const;
    int aborts() const;
    int requests(std::uint8_t service) const;
    // BVLL messages of this function the client sent (heard by the device or not).
    int sent(bvll::Function function) const;
    // Confirmed requests outstanding at once (sent, not yet answered), at most; and
    // those sent with an invoke ID still outstanding.
    int mostOutstanding() const;
    int invokeIdsReused() const;
    // Segments the lies sent.
    int segmentsSent() const;
    // Whether the trap took its request.
    bool trapSprung() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testsupport
