/*
 * Starts segmented ReadProperty answers that never complete. unfinishedAnswer sends segment 0 with
 * more-follows and, when a resend interval is set, keeps a Stream that onTimer uses to send
 * segment 0 again until kLongestResend passes; endlessSegments sends segment 0 and keeps a Stream
 * that clientSegmentAck extends by one window per Segment-ACK. There is one stream slot, so a new
 * stream replaces the old; takeRequest drops it on an Abort with its invoke ID.
 */
#include "testsupport/hostile_device_impl.h"

namespace testsupport {

using hostile::Clock;
using hostile::kLongestResend;
using hostile::kMostSegments;

// Lies in segments: an answer that never ends, or never finishes.

bool HostileDevice::Impl::unfinishedAnswer(const bacnet::ApduHeader &h)
{
    if (h.service != bacnet::kReadProperty
        || (!lies.unfinishedAnswer && lies.resendFirstSegment.count() == 0))
        return false;
    sendSegment(h.invokeId, 0, 0x0C);
    if (lies.resendFirstSegment.count() > 0) {
        // sent starts at 1 for segment 0; next is the first resend, until the end of the whole
        // stream.
        stream = Stream {h.invokeId, false, 1, Clock::now() + lies.resendFirstSegment,
                         Clock::now() + kLongestResend};
    }
    return true;
}

bool HostileDevice::Impl::endlessSegments(const bacnet::ApduHeader &h)
{
    if (h.service != bacnet::kReadProperty || !lies.endlessSegments)
        return false;
    stream = Stream {h.invokeId, true, 1, {}, Clock::now() + kLongestResend};
    sendSegment(h.invokeId, 0, 0x0C);
    return true;
}

void HostileDevice::Impl::clientSegmentAck(const bacnet::ApduHeader &h)
{
    if (!stream || !stream->endless || stream->invokeId != h.invokeId)
        return;
    // Each Segment-ACK gets windowSize more segments after the acked one (ack of 3 with window 4
    // sends 4 to 7); sequence numbers wrap at 256 through the cast, and sent stops the stream at
    // kMostSegments.
    for (std::uint8_t i = 1; i <= h.windowSize && stream->sent < kMostSegments; ++i, ++stream->sent)
        sendSegment(h.invokeId, static_cast<std::uint8_t>(h.sequenceNumber + i), 0x00);
}

void HostileDevice::Impl::onTimer()
{
    std::lock_guard lock(mutex);
    // Endless streams move on Segment-ACKs, not on the clock.
    if (!stream || stream->endless)
        return;
    const auto now = Clock::now();
    if (now >= stream->until) {
        stream.reset();
        return;
    }
    if (now >= stream->next) {
        sendSegment(stream->invokeId, 0, 0x0C);
        // Resends keep their interval from the moment of sending, so a late timer call shifts
        // every later resend.
        stream->next = now + lies.resendFirstSegment;
    }
}

} // namespace testsupport
