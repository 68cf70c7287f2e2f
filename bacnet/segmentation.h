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

} // namespace bacnet
