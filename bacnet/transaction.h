#pragma once

// The client's side of one confirmed request to a device on B/IP: the request as
// a whole BVLL message, and what each datagram from that device is to it. Pure:
// the caller sends, keeps the time and retries. Answers are matched by invoke ID
// and service; a segmented Complex-ACK is reassembled (window as the device
// proposes, capped at ours) and acknowledged segment by segment.

#include "bacnet/apdu.h"
#include "bacnet/segmentation.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

struct RequestOptions
{
    bool acceptSegmented = true; // segmented-response-accepted, with up to 64+ segments
    std::uint8_t maxApdu = kMaxApdu1476; // the code of what we accept
};

// Original-Unicast-NPDU, expecting a reply, carrying the Confirmed-Request.
std::vector<std::uint8_t> confirmedRequestMessage(std::uint8_t invokeId, std::uint8_t service,
                                                  std::span<const std::uint8_t> serviceData,
                                                  const RequestOptions &options = {});

// The same request in segments of at most maxApdu octets of APDU each, numbered
// from 0, proposing window; empty when it needs more than 256.
std::vector<std::vector<std::uint8_t>>
confirmedRequestSegments(std::uint8_t invokeId, std::uint8_t service,
                         std::span<const std::uint8_t> serviceData, std::size_t maxApdu,
                         std::uint8_t window, const RequestOptions &options = {});

// How a confirmed request ended, on the device's word.
struct ConfirmedAnswer
{
    enum class Kind : std::uint8_t { SimpleAck, ComplexAck, Error, Reject, Abort };
    Kind kind = Kind::SimpleAck;
    std::vector<std::uint8_t> data; // ComplexAck: the service data, reassembled
    ErrorInfo error; // Error
    std::uint8_t reason = 0; // Reject, Abort
    bool server = true; // Abort: sent by the device (false: by us, giving up)
};
// "Simple-ACK", "Error: object, unknown-object", "Abort: segmentation-not-supported"
std::string answerText(const ConfirmedAnswer &answer);

class ClientTransaction
{
public:
    ClientTransaction(std::uint8_t invokeId, std::uint8_t service,
                      std::size_t limit = kDefaultReassemblyLimit);

    struct Step
    {
        enum class Kind : std::uint8_t {
            Unrelated, // not an answer to this request
            Progress, // a segment kept: more to come
            Done, // answer() holds the end
            Malformed, // claims to answer it but cannot be read; problem says why
        };
        Kind kind = Kind::Unrelated;
        std::string problem;
        // Whole BVLL messages to send to the device now (Segment-ACK, Abort).
        std::vector<std::vector<std::uint8_t>> replies;
        bool advanced = true; // Progress: something new (not a repeat, not out of order)
    };
    // A request sent in segments: the first is sent by the caller; the others go
    // out as replies to the device's Segment-ACKs, a window at a time.
    void sendInSegments(std::vector<std::vector<std::uint8_t>> segments);

    // One datagram from the device, as received.
    Step feed(std::span<const std::uint8_t> datagram);

    // The Abort (tsm-timeout) that tells the device the request is given up.
    std::vector<std::uint8_t> abandon() const;

    const std::optional<ConfirmedAnswer> &answer() const { return answer_; }
    std::uint8_t invokeId() const { return invokeId_; }

private:
    // The APDU of a datagram that answers this transaction, else nothing.
    std::optional<DecodedApdu> apduOf(std::span<const std::uint8_t> datagram) const;
    Step segmentAck(const ApduHeader &h);
    Step complexAck(const DecodedApdu &apdu);

    std::uint8_t invokeId_;
    std::uint8_t service_;
    Reassembly reassembly_;
    std::optional<ConfirmedAnswer> answer_;
    std::vector<std::vector<std::uint8_t>> segments_;
    std::optional<SegmentSender> sender_;
};

} // namespace bacnet
