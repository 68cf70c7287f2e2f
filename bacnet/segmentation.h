#pragma once

// Receiving a segmented Complex-ACK as the client that asked for it. Pure: the
// caller sends what add() asks for and keeps the time (segment timeout, retries).
//
// The first segment (sequence 0) is acknowledged at once and fixes the window:
// the server's proposed window size, capped at the caller's. After that, a
// Segment-ACK goes out for the segment that closes each window (sequence =
// last acknowledged + window) and for the last segment. A segment out of order
// is dropped and answered with a negative Segment-ACK naming the last segment
// kept; the window then starts again from there. A segment already kept is
// ignored, except that a repeat of the last acknowledged segment repeats its
// acknowledgement (the server did not hear it). Between two segments kept, only
// the first repeat or stray segment is answered: a server that keeps sending the
// same segment gets one Segment-ACK, not one each.

#include "bacnet/apdu.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

inline constexpr std::size_t kDefaultReassemblyLimit = 1u << 20; // 1 MiB of service data
inline constexpr std::uint8_t kMaxWindowSize = 127;

class Reassembly
{
public:
    // limit: the most service data kept; a device that sends more is aborted.
    explicit Reassembly(std::uint8_t invokeId, std::size_t limit = kDefaultReassemblyLimit,
                        std::uint8_t maxWindow = kMaxWindowSize);

    enum class Outcome : std::uint8_t {
        NotOurs, // not a Complex-ACK for this invoke id, or arrived after an abort: ignored
        Accepted, // kept; more follow
        Duplicate, // kept before; ignored
        OutOfOrder, // dropped; send the negative Segment-ACK
        Complete, // the whole service data is in data()
        Abort, // send an Abort (client) with abortReason and give up
    };
    struct Step
    {
        Outcome outcome = Outcome::NotOurs;
        std::optional<ApduHeader> segmentAck; // send this Segment-ACK now
        std::uint8_t abortReason = 0; // with Outcome::Abort
    };

    // One Complex-ACK, segmented or not, with its service data.
    Step add(const ApduHeader &header, std::span<const std::uint8_t> body);
    Step add(const DecodedApdu &apdu) { return add(apdu.header, apdu.body); }

    bool complete() const { return state_ == State::Complete; }
    bool aborted() const { return state_ == State::Aborted; }
    std::uint8_t service() const { return service_; }
    std::uint8_t windowSize() const { return window_; }
    // The service data kept so far, in order.
    std::span<const std::uint8_t> data() const { return data_; }

private:
    enum class State : std::uint8_t { Waiting, Receiving, Complete, Aborted };

    Step abort(std::uint8_t reason);
    Step acknowledge(Outcome outcome, std::uint8_t sequence, bool negative);
    bool keep(std::span<const std::uint8_t> body);

    std::uint8_t invokeId_;
    std::size_t limit_;
    std::uint8_t maxWindow_;
    State state_ = State::Waiting;
    std::uint8_t service_ = 0;
    std::uint8_t window_ = 0;
    std::uint8_t last_ = 0; // sequence number of the last segment kept
    std::uint8_t windowStart_ = 0; // the last acknowledged sequence number
    std::optional<ApduHeader> lastAck_; // sent for segment last_, if one was
    bool answeredRepeat_ = false; // since the last segment kept
    std::vector<std::uint8_t> data_;
};

// Sending a message in segments, either side: which segments go out first and
// which on each Segment-ACK. Pure: the caller builds and sends the segments and
// keeps the time (on a timeout it sends window() again).
//
// The window out is [first, end). A Segment-ACK names a segment of it or,
// negative, the one before it (none of the window was kept); the window then
// starts after the segment named, as wide as the ACK says. A repeat of the
// last ACK sends that window again.
class SegmentSender
{
public:
    // count segments (at most 256), the first `initialWindow` of them out first.
    SegmentSender(std::size_t count, std::size_t initialWindow);

    struct Range
    {
        std::size_t first = 0;
        std::size_t end = 0;
        bool operator==(const Range &) const = default;
    };
    enum class Outcome : std::uint8_t {
        Accepted, // send `send` (empty once every segment is acknowledged)
        Stale, // names a segment acknowledged before: ignored
        NeverSent, // names a segment not sent yet: not believed
    };
    struct Step
    {
        Outcome outcome = Outcome::NeverSent;
        Range send;
        bool advanced = false; // Accepted: a segment not acknowledged before
    };

    // The segments to send first.
    Range start() const { return window(); }
    // A Segment-ACK's sequence number and window size (0 is taken as 1).
    Step acknowledge(std::uint8_t sequence, std::uint8_t windowSize);
    // The window out: what a timeout sends again.
    Range window() const;
    bool complete() const { return first_ >= count_; }
    std::size_t count() const { return count_; }

private:
    std::size_t count_;
    std::size_t first_ = 0; // first segment not acknowledged
    std::size_t window_;
};

} // namespace bacnet
