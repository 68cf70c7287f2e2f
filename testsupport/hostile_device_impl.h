#pragma once

// Inside the hostile device: the relay's state, shared by its parts
// (hostile_device.cpp the relay and its counts, hostile_requests.cpp the lies that
// take a request, hostile_segments.cpp those that answer in endless or unfinished
// segments, hostile_answers.cpp those that change the stand-in's answer). Every
// member function runs under mutex.

#include "testsupport/hostile_device.h"

#include "bacnet/apdu.h"
#include "bacnet/message.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bacnet/tags.h"
#include "bvll/bvll.h"
#include "net/unique_fd.h"
#include "testsupport/loopback_peer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace testsupport {
namespace hostile {

using Clock = std::chrono::steady_clock;

// A bound on every stream a lie sends, so that no test can run for ever.
inline constexpr int kMostSegments = 100000;
inline constexpr std::chrono::seconds kLongestResend {30};

Octets unicast(std::span<const std::uint8_t> apdu);
Octets apduMessage(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body);

// The APDU of a BVLL message that carries one, decoded.
struct Seen
{
    bacnet::DecodedApdu apdu;
    std::vector<std::uint8_t> payload; // keeps apdu's body alive
};
std::optional<Seen> apduOf(std::span<const std::uint8_t> message);

bacnet::ApduHeader segmentHeader(std::uint8_t invokeId, std::uint8_t sequence, bool more);

} // namespace hostile

struct HostileDevice::Impl
{
    Site site;
    Bbmd *bbmd = nullptr;
    LoopbackPeer front; // the client's side
    LoopbackPeer back; // towards the stand-in
    int stop[2] = {-1, -1};
    std::thread thread;

    mutable std::mutex mutex;
    Lies lies;
    std::uint32_t clientAddress = 0;
    std::uint16_t clientPort = 0;
    int segmentAcks = 0;
    int aborts = 0;
    int segmentsSent = 0;
    int trapMatches = 0;
    bool trapSprung = false;
    std::map<std::uint8_t, int> requests;
    std::map<std::uint8_t, int> functions; // BVLL messages from the client
    std::set<std::uint8_t> outstanding; // invoke IDs of confirmed requests
    int mostOutstanding = 0;
    int invokeIdsReused = 0;

    // A stream a lie keeps up: the request's invoke ID, until an Abort.
    struct Stream
    {
        std::uint8_t invokeId = 0;
        bool endless = false;
        int sent = 0;
        hostile::Clock::time_point next; // resend of segment 0
        hostile::Clock::time_point until;
    };
    std::optional<Stream> stream;

    void toClient(const Octets &octets) { front.sendTo(clientPort, octets, clientAddress); }

    void sendSegment(std::uint8_t invokeId, std::uint8_t sequence, std::uint8_t octet)
    {
        const std::array<std::uint8_t, 1> body {octet};
        toClient(hostile::apduMessage(hostile::segmentHeader(invokeId, sequence, true), body));
        ++segmentsSent;
    }

    // Lies that answer a request themselves; true when one did.
    bool takeRequest(std::span<const std::uint8_t> message);
    bool trap(std::span<const std::uint8_t> message, const std::optional<hostile::Seen> &seen);
    bool unfinishedAnswer(const bacnet::ApduHeader &h);
    bool endlessSegments(const bacnet::ApduHeader &h);
    bool readBdtShows(std::span<const std::uint8_t> message);
    bool unheard(std::span<const std::uint8_t> message);
    void countOutstanding(const bacnet::ApduHeader &h);
    void countAnswered(std::span<const std::uint8_t> answer);
    bool objectListPorts(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body);
    bool refuseReads(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body);
    void errorOfService(const bacnet::ApduHeader &h);
    void clientSegmentAck(const bacnet::ApduHeader &h);

    // Lies about what the stand-in answered.
    Octets changeAnswer(Octets answer);
    Octets reverseReadBdt(Octets answer) const;
    Octets claimedMaxApdu(Octets answer, const bacnet::ApduHeader &h,
                          const bacnet::ReadPropertyAck &ack);

    void serve();
    void onFront();
    void onBack();
    void onTimer();
};

} // namespace testsupport
