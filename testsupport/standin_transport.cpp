// The confirmed-request transport of a stand-in BBMD's device: requests in (also
// segmented), answers out (segmented where they do not fit), Abort and the
// Segment-ACK windowing; what each request means is standin_device.cpp's.

#include "bacnet/names.h"
#include "testsupport/standin_site.h"

#include <algorithm>

namespace testsupport {
namespace {

// Every answer and Abort the device sends is framed as an Original-Unicast-NPDU.
constexpr std::uint8_t kOriginalUnicast =
        static_cast<std::uint8_t>(bvll::Function::OriginalUnicastNpdu);
// Segmented answers: the window it proposes, how long it waits for a Segment-ACK
// and how often it sends a window again before it gives up.
constexpr std::uint8_t kProposedWindow = 4;
constexpr auto kSegmentTimeout = std::chrono::seconds(1);
// With three retries, a window is sent at most four times before the answer is dropped without an
// Abort.
constexpr int kSegmentRetries = 3;
// A segmented request whose next segment is this late is dropped.
constexpr auto kRequestPatience = std::chrono::seconds(4);
// The largest request the reassembly may build; it is handed to bacnet::Reassembly.
constexpr std::size_t kRequestLimit = 64 * 1024;
// Octets of a Complex-ACK header before its service data: three unsegmented, five segmented, the
// extra two being the sequence number and proposed window.
constexpr std::size_t kComplexAckHeader = 3;
constexpr std::size_t kSegmentHeader = 5;

// No range takes every instance. The bounds are inclusive, so 1000..1001 holds the tests' instance
// 1001 and 1002..2000 does not.
bool inRange(const std::optional<bacnet::InstanceRange> &range, std::uint32_t instance)
{
    return !range || (range->low <= instance && instance <= range->high);
}

} // namespace

// A Behaviour delay of 50 ms makes the wait 1.05 s.
Site::Impl::Clock::duration Site::Impl::segmentTimeout(std::size_t at) const
{
    return kSegmentTimeout + states[at].behaviour.delay;
}

// A request to the BBMD's own device: an Original-Unicast-NPDU without DNET.
// False for anything else, which goes its usual way.
bool Site::Impl::deviceTakes(std::size_t at, std::span<const std::uint8_t> npdu,
                             const sockaddr_in &from)
{
    // Reached only when the BBMD has device objects. It returns true for an APDU that cannot be
    // decoded, which is swallowed unanswered, and for every decodable one, so none of these reach
    // devicesSee.
    Bbmd::State &state = states[at];
    const auto decoded = bacnet::decodeNpdu(npdu);
    if (!decoded || decoded->npdu.networkMessage || decoded->npdu.dnet)
        return false;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    if (!apdu)
        return true;
    const bacnet::ApduHeader &h = apdu->header;
    // Counted on an unsegmented request or on segment 0 only, so a request sent in six segments
    // counts once; the count is made before the silent check.
    if (h.type == bacnet::PduType::ConfirmedRequest && (!h.segmented || h.sequenceNumber == 0))
        ++state.confirmed[h.service];
    // Any WriteProperty, of whatever property, counts as a write for the write faults. It is seen
    // before the silent check, so silentFromWrite silences that write too.
    if (h.type == bacnet::PduType::ConfirmedRequest && h.service == bacnet::kWriteProperty
        && (!h.segmented || h.sequenceNumber == 0))
        writeArrives(state.behaviour);
    if (state.behaviour.silent)
        return true;
    // An asker behind a router is answered through it.
    bacnet::Npdu back;
    if (decoded->npdu.snet) {
        back.dnet = decoded->npdu.snet;
        back.dadr = decoded->npdu.sadr;
    }
    // Exchanges are keyed by BBMD, asker and invoke id, so the same invoke id from two askers
    // stays apart.
    const Transaction key {at, site::keyOf(net::fromSocketAddress(from)), h.invokeId};
    switch (h.type) {
    case bacnet::PduType::ConfirmedRequest:
        confirmedRequest(at, from, back, *apdu, decoded->payload.size());
        break;
    case bacnet::PduType::SegmentAck:
        // Only a Segment-ACK from a client, with the server bit clear, moves an answer this device
        // is sending.
        if (!h.server)
            segmentAck(key, h);
        break;
    case bacnet::PduType::Abort:
        // A client's Abort ends both its answer in progress and its half-received request.
        if (!h.server) {
            sending.erase(key);
            receiving.erase(key);
        }
        break;
    case bacnet::PduType::UnconfirmedRequest:
        if (h.service == bacnet::kWhoIs)
            unicastWhoIs(at, from, back, apdu->body);
        break;
    default:
        break;
    }
    return true;
}

// The I-Am goes back to the asker alone, through its router if it came through one. A Who-Is that
// fails to decode or leaves out the device's instance gets nothing, and so does an I-Am too big
// for 32 octets.
void Site::Impl::unicastWhoIs(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                              std::span<const std::uint8_t> body)
{
    const auto whoIs = bacnet::decodeWhoIs(body);
    const DeviceObjects &d = *states[at].device;
    if (!whoIs || !inRange(whoIs->range, d.instance))
        return;
    std::array<std::uint8_t, 32> out {};
    bacnet::Writer w(out);
    bacnet::encodeIAm(w,
                      {{bacnet::kObjectDevice, d.instance},
                       d.maxApdu,
                       d.segmentation ? bacnet::kSegmentedBoth : bacnet::kNoSegmentation,
                       d.vendor});
    if (w.ok())
        sendApdu(at, from, back, bacnet::unconfirmedRequestHeader(bacnet::kIAm), w.written());
}

// An unsegmented request is served at once. A segmented one is gathered under its key until
// complete, then served with its first segment's header.
void Site::Impl::confirmedRequest(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                                  const bacnet::DecodedApdu &apdu, std::size_t apduSize)
{
    const DeviceObjects &d = *states[at].device;
    const bacnet::ApduHeader &h = apdu.header;
    // An unsegmented request over the device's max APDU is aborted: apdu-too-long when the device
    // segments, segmentation-not-supported when it does not.
    if (!h.segmented) {
        if (apduSize > d.maxApdu)
            abort(at, from, back, h.invokeId,
                  d.segmentation ? bacnet::kAbortApduTooLong
                                 : bacnet::kAbortSegmentationNotSupported);
        else
            serve(at, from, back, h, apdu.body);
        return;
    }
    if (!d.segmentation) {
        abort(at, from, back, h.invokeId, bacnet::kAbortSegmentationNotSupported);
        return;
    }
    // The same exchange as a segmented Complex-ACK, with the roles turned round.
    const Transaction key {at, site::keyOf(net::fromSocketAddress(from)), h.invokeId};
    auto found = receiving.find(key);
    // A segment other than 0, for an exchange not under way, is dropped silently.
    if (found == receiving.end()) {
        if (h.sequenceNumber != 0)
            return;
        found = receiving
                        .emplace(key,
                                 Receiving {bacnet::Reassembly(h.invokeId, kRequestLimit), h, {}})
                        .first;
    }
    bacnet::ApduHeader segment = h;
    segment.type = bacnet::PduType::ComplexAck;
    const auto step = found->second.reassembly.add(segment, apdu.body);
    // Every segment moves the deadline 4 s on; transportTimers drops the half request once it
    // passes.
    found->second.due = now() + kRequestPatience;
    if (step.segmentAck) {
        bacnet::ApduHeader ack = *step.segmentAck;
        // This side is the server of the exchange, so its Segment-ACKs carry the server bit.
        ack.server = true;
        sendApdu(at, from, back, ack);
    }
    if (step.outcome == bacnet::Reassembly::Outcome::Abort) {
        abort(at, from, back, h.invokeId, step.abortReason);
        receiving.erase(found);
    } else if (step.outcome == bacnet::Reassembly::Outcome::Complete) {
        // The data and first header are copied out before erase destroys the reassembly. The first
        // header gives the invoke id, service, max APDU and segmented-response flag the answer
        // goes by.
        const std::vector<std::uint8_t> whole(found->second.reassembly.data().begin(),
                                              found->second.reassembly.data().end());
        const bacnet::ApduHeader first = found->second.first;
        receiving.erase(found);
        serve(at, from, back, first, whole);
    }
}

void Site::Impl::serve(std::size_t at, const sockaddr_in &from, const bacnet::Npdu &back,
                       const bacnet::ApduHeader &request, std::span<const std::uint8_t> data)
{
    Bbmd::State &state = states[at];
    detail::DeviceContext context {*state.device,    state.self,      state.bdt,
                                   fdtOf(state),     state.behaviour, state.changesPending,
                                   state.activations};
    answer(at, from, back, request, detail::serve(context, request.service, data));
}

// Simple-ACK, Error and Reject go out in one APDU; only a Complex-ACK may be segmented.
void Site::Impl::answer(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                        const bacnet::ApduHeader &request, detail::ServiceAnswer a)
{
    using Kind = detail::ServiceAnswer::Kind;
    bacnet::ApduHeader h;
    h.invokeId = request.invokeId;
    h.service = request.service;
    if (a.kind == Kind::SimpleAck) {
        h.type = bacnet::PduType::SimpleAck;
        sendApdu(at, to, back, h);
        return;
    }
    if (a.kind == Kind::Error) {
        h.type = bacnet::PduType::Error;
        std::array<std::uint8_t, 16> body {};
        bacnet::Writer w(body);
        bacnet::encodeError(w, a.error);
        sendApdu(at, to, back, h, w.written());
        return;
    }
    if (a.kind == Kind::Reject) {
        h.type = bacnet::PduType::Reject;
        h.reason = a.reason;
        sendApdu(at, to, back, h);
        return;
    }
    complexAck(at, to, back, request, std::move(a.data));
}

void Site::Impl::complexAck(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                            const bacnet::ApduHeader &request, std::vector<std::uint8_t> data)
{
    bacnet::ApduHeader h;
    h.invokeId = request.invokeId;
    h.service = request.service;
    const DeviceObjects &d = *states[at].device;
    // A reserved size code says nothing: the smallest APDU there is.
    const std::uint16_t client = bacnet::maxApduOctets(request.maxApdu);
    // The smaller of the two maxima. Against a client's 480, with 17 octets a row plus 13, 27 rows
    // give 472 octets and fit, while 28 give 489 and do not.
    const std::size_t limit = std::min<std::size_t>(d.maxApdu, client == 0 ? 50 : client);
    h.type = bacnet::PduType::ComplexAck;
    if (kComplexAckHeader + data.size() <= limit) {
        sendApdu(at, to, back, h, data);
        return;
    }
    // Aborted when either side cannot segment.
    if (!d.segmentation || !request.segmentedResponseAccepted) {
        abort(at, to, back, request.invokeId, bacnet::kAbortSegmentationNotSupported);
        return;
    }
    Sending s;
    s.at = at;
    s.to = to;
    s.npdu = back;
    s.invokeId = request.invokeId;
    s.service = request.service;
    // With a limit of 480, segments hold 475 octets, so 2577 octets of service data make six
    // segments.
    s.segmentSize = limit - kSegmentHeader;
    const std::size_t count = (data.size() + s.segmentSize - 1) / s.segmentSize;
    s.data = std::move(data);
    // A client limit counts only from 1 to 64; 0 or a larger figure leaves just the 256 cap.
    const std::uint8_t most = bacnet::maxSegmentsCount(request.maxSegments);
    // Sequence numbers are one octet: a longer answer cannot be told apart.
    if (count > 256 || (most != 0 && most <= 64 && count > most)) {
        abort(at, to, back, request.invokeId, bacnet::kAbortBufferOverflow);
        return;
    }
    s.sender = bacnet::SegmentSender(count, 1); // the first segment goes alone
    const Transaction key {at, site::keyOf(net::fromSocketAddress(to)), request.invokeId};
    // A new answer under the same key replaces one still under way.
    Sending &out = sending.insert_or_assign(key, std::move(s)).first->second;
    sendWindow(out);
}

void Site::Impl::abort(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                       std::uint8_t invokeId, std::uint8_t reason)
{
    bacnet::ApduHeader h;
    h.type = bacnet::PduType::Abort;
    h.server = true;
    h.invokeId = invokeId;
    h.reason = reason;
    sendApdu(at, to, back, h);
}

void Site::Impl::sendApdu(std::size_t at, const sockaddr_in &to, const bacnet::Npdu &back,
                          const bacnet::ApduHeader &header, std::span<const std::uint8_t> body)
{
    // An APDU over 1500 octets, or a message buildMessage cannot build, is dropped without a word.
    std::array<std::uint8_t, 1500> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, header);
    w.raw(body);
    if (!w.ok())
        return;
    bvll::PacketBuffer buffer {};
    // back carries DNET and DADR when the asker came through a router, so the reply is routed
    // back.
    const std::size_t n = bacnet::buildMessage(buffer, kOriginalUnicast, back, w.written());
    if (n > 0)
        reply(at, to, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
}

void Site::Impl::sendWindow(Sending &s)
{
    const bacnet::SegmentSender::Range window = s.sender.window();
    for (std::size_t k = window.first; k < window.end; ++k) {
        bacnet::ApduHeader h;
        h.type = bacnet::PduType::ComplexAck;
        h.segmented = true;
        // More-follows is clear only on the answer's last segment, whatever the window.
        h.moreFollows = k + 1 < s.sender.count();
        h.invokeId = s.invokeId;
        h.sequenceNumber = static_cast<std::uint8_t>(k);
        h.windowSize = kProposedWindow;
        h.service = s.service;
        const std::size_t from = k * s.segmentSize;
        // The last segment takes what is left: of 2577 octets in 475-octet segments, segment 5
        // starts at 2375 and holds 202.
        const std::size_t size = std::min(s.segmentSize, s.data.size() - from);
        sendApdu(s.at, s.to, s.npdu, h, std::span(s.data).subspan(from, size));
    }
    // The timeout restarts with each window sent, first or repeated.
    s.due = now() + segmentTimeout(s.at);
}

void Site::Impl::segmentAck(const Transaction &key, const bacnet::ApduHeader &ack)
{
    const auto found = sending.find(key);
    if (found == sending.end())
        return;
    Sending &s = found->second;
    // An old acknowledgement, or one for a segment not out, is ignored.
    const auto step = s.sender.acknowledge(ack.sequenceNumber, ack.windowSize);
    if (step.outcome != bacnet::SegmentSender::Outcome::Accepted)
        return;
    if (s.sender.complete()) {
        sending.erase(found);
        return;
    }
    // Progress resets the retry count, so the limit applies to each window on its own.
    s.retries = 0;
    sendWindow(s);
}

void Site::Impl::transportTimers(Clock::time_point now)
{
    // A window that falls due is sent again as it stands, since no acknowledgement moved the
    // sender. After kSegmentRetries repeats, the answer is dropped without an Abort.
    for (auto it = sending.begin(); it != sending.end();) {
        Sending &s = it->second;
        if (s.due > now) {
            ++it;
        } else if (++s.retries > kSegmentRetries) {
            it = sending.erase(it);
        } else {
            sendWindow(s);
            ++it;
        }
    }
    // Half-received requests past their deadline are dropped without an Abort.
    std::erase_if(receiving, [&](const auto &r) { return r.second.due <= now; });
}

} // namespace testsupport
