#include "testsupport/hostile_device_impl.h"

namespace testsupport {

using hostile::apduMessage;
using hostile::apduOf;
using hostile::Seen;
using hostile::unicast;

// Lies that take a request: answered by the lie, or never, instead of the stand-in.

bool HostileDevice::Impl::takeRequest(std::span<const std::uint8_t> message)
{
    // Counted before any lie runs, so functions holds every BVLL message the client sent,
    // including those a lie takes or drops; message[1] is the BVLL function octet.
    if (message.size() >= 2)
        ++functions[message[1]];
    // Decoded once for all lies; nullopt for a message without an APDU, which only the
    // function-based lies below can take.
    const auto seen = apduOf(message);
    // The trap gets the first look, so it can catch a message that another lie would otherwise
    // take.
    if (trap(message, seen))
        return true;
    // Both act on the BVLL function alone, so they run before a message without an APDU is handed
    // on.
    if (unheard(message) || readBdtShows(message))
        return true;
    if (!seen)
        return false;
    const bacnet::ApduHeader &h = seen->apdu.header;
    if (h.type == bacnet::PduType::SegmentAck) {
        ++segmentAcks;
        clientSegmentAck(h);
        return true;
    }
    if (h.type == bacnet::PduType::Abort) {
        ++aborts;
        // Only the stream of this invoke ID ends; an Abort for any other request is counted and
        // dropped.
        if (stream && stream->invokeId == h.invokeId)
            stream.reset();
        return true;
    }
    if (h.type != bacnet::PduType::ConfirmedRequest)
        return false;
    // A segmented request counts once, at its first segment: segments 0, 1 and 2 of one request
    // add 1.
    if (!h.segmented || h.sequenceNumber == 0)
        ++requests[h.service];
    countOutstanding(h);
    errorOfService(h);
    // The first lie that answers wins: a ReadProperty with both unfinishedAnswer and
    // endlessSegments set only ever gets the unfinished answer.
    return unfinishedAnswer(h) || endlessSegments(h) || objectListPorts(h, seen->apdu.body)
            || refuseReads(h, seen->apdu.body);
}

bool HostileDevice::Impl::trap(std::span<const std::uint8_t> message,
                               const std::optional<Seen> &seen)
{
    // A trap springs once per device at most; a message shorter than 2 octets has no function
    // octet to match.
    if (!lies.trap || trapSprung || message.size() < 2)
        return false;
    const Lies::Trap &t = *lies.trap;
    bool matches = false;
    // A trap on a BVLL function matches that function whatever the message carries; otherwise it
    // needs a confirmed request of the trap's service.
    if (t.function) {
        matches = message[1] == static_cast<std::uint8_t>(*t.function);
    } else if (seen && seen->apdu.header.type == bacnet::PduType::ConfirmedRequest
               && t.service == seen->apdu.header.service) {
        const auto read = bacnet::decodeReadPropertyRequest(seen->apdu.body);
        // Without a property in the trap any request of that service matches; with one, the body
        // must decode as a ReadProperty request for that property, so an undecodable body never
        // matches.
        matches = !t.property || (read && read->property == *t.property);
    }
    // trapMatches counts every match, also those let through: with after = 2 the first two matches
    // are relayed and the third springs the trap.
    if (!matches || trapMatches++ < t.after)
        return false;
    trapSprung = true;
    // Counted here because takeRequest returns before it would count the request itself.
    if (seen && seen->apdu.header.type == bacnet::PduType::ConfirmedRequest)
        ++requests[seen->apdu.header.service];
    // The callback runs while the caller holds mutex, so it must not lock it again.
    if (t.then)
        t.then();
    // The message is dropped: neither relayed nor answered, unless the callback sends something.
    return true;
}

bool HostileDevice::Impl::readBdtShows(std::span<const std::uint8_t> message)
{
    // Only Read-BDT messages, and only when the lie holds a table; an empty table still gets a
    // 4-octet ack.
    if (!lies.readBdtShows || message.size() < 2
        || message[1] != static_cast<std::uint8_t>(bvll::Function::ReadBroadcastDistributionTable))
        return false;
    // 4 header octets and 10 per entry (4 address, 2 port, 4 mask): two entries make 24.
    Octets ack(4 + 10 * lies.readBdtShows->size());
    ack[0] = bvll::kBvlcType;
    ack[1] = static_cast<std::uint8_t>(bvll::Function::ReadBroadcastDistributionTableAck);
    // The length goes big-endian into octets 2 and 3: 24 gives 0x00 0x18.
    ack[2] = static_cast<std::uint8_t>(ack.size() >> 8);
    ack[3] = static_cast<std::uint8_t>(ack.size());
    std::size_t at = 4;
    for (const bvll::BdtEntry &e : *lies.readBdtShows) {
        // The address octets are copied in the order the entry holds them, then the port
        // big-endian, then the mask.
        std::copy(e.bbmd.address.begin(), e.bbmd.address.end(),
                  ack.begin() + static_cast<long>(at));
        ack[at + 4] = static_cast<std::uint8_t>(e.bbmd.port >> 8);
        ack[at + 5] = static_cast<std::uint8_t>(e.bbmd.port);
        std::copy(e.mask.begin(), e.mask.end(), ack.begin() + static_cast<long>(at + 6));
        at += 10;
    }
    toClient(ack);
    return true;
}

void HostileDevice::Impl::countOutstanding(const bacnet::ApduHeader &h)
{
    // Only the first segment of a segmented request opens a transaction; later segments belong to
    // it.
    if (h.segmented && h.sequenceNumber > 0)
        return;
    // An invoke ID still outstanding when a new request uses it counts as reused; the set still
    // holds it once.
    if (!outstanding.insert(h.invokeId).second)
        ++invokeIdsReused;
    // A high-water mark: it never goes down when answers close transactions.
    mostOutstanding = std::max(mostOutstanding, static_cast<int>(outstanding.size()));
}

void HostileDevice::Impl::countAnswered(std::span<const std::uint8_t> answer)
{
    const auto seen = apduOf(answer);
    // Requests and segments with more to follow leave the transaction open; any other APDU closes
    // its invoke ID.
    if (!seen || seen->apdu.header.type == bacnet::PduType::ConfirmedRequest
        || seen->apdu.header.type == bacnet::PduType::UnconfirmedRequest
        || (seen->apdu.header.segmented && seen->apdu.header.moreFollows))
        return;
    // Erasing an ID that is not outstanding does nothing, so a duplicate answer is harmless to the
    // count.
    outstanding.erase(seen->apdu.header.invokeId);
}

bool HostileDevice::Impl::objectListPorts(const bacnet::ApduHeader &h,
                                          std::span<const std::uint8_t> body)
{
    // objectListPorts is how many Network Port objects to claim; 0 turns the lie off.
    if (lies.objectListPorts == 0 || h.service != bacnet::kReadProperty)
        return false;
    const auto request = bacnet::decodeReadPropertyRequest(body);
    if (!request || request->object.type != bacnet::kObjectDevice
        || request->property != bacnet::kPropObjectList || request->arrayIndex)
        return false;
    // One identifier per object, the Device and N ports, at 5 octets each, plus 8 to spare: N = 3
    // gives 28.
    std::vector<std::uint8_t> value(5 * (lies.objectListPorts + 1) + 8);
    bacnet::Writer v(value);
    v.applicationObjectIdentifier({bacnet::kObjectDevice, bbmd->device()->instance});
    for (std::uint32_t i = 1; i <= lies.objectListPorts; ++i)
        v.applicationObjectIdentifier({bacnet::kObjectNetworkPort, i});
    // 32 octets beyond the value for the ack's object identifier, property and tags.
    std::vector<std::uint8_t> ack(value.size() + 32);
    bacnet::Writer w(ack);
    bacnet::encodeReadPropertyAck(w,
                                  {{bacnet::kObjectDevice, bbmd->device()->instance},
                                   bacnet::kPropObjectList,
                                   std::nullopt,
                                   v.written()});
    bacnet::ApduHeader a;
    a.type = bacnet::PduType::ComplexAck;
    a.invokeId = h.invokeId;
    a.service = bacnet::kReadProperty;
    outstanding.erase(h.invokeId);
    toClient(apduMessage(a, w.written()));
    return true;
}

bool HostileDevice::Impl::refuseReads(const bacnet::ApduHeader &h,
                                      std::span<const std::uint8_t> body)
{
    if (!lies.refuseReads || h.service != bacnet::kReadProperty)
        return false;
    const auto request = bacnet::decodeReadPropertyRequest(body);
    if (request && request->object.type == bacnet::kObjectDevice
        && request->property == bacnet::kPropObjectIdentifier)
        return false;
    bacnet::ApduHeader e;
    e.type = bacnet::PduType::Error;
    e.invokeId = h.invokeId;
    e.service = h.service;
    // 8 octets hold the two enumerated values of the Error.
    std::array<std::uint8_t, 8> error {};
    bacnet::Writer w(error);
    bacnet::encodeError(w, {bacnet::kErrorClassSecurity, bacnet::kErrorOther});
    outstanding.erase(h.invokeId);
    toClient(apduMessage(e, w.written()));
    return true;
}

bool HostileDevice::Impl::unheard(std::span<const std::uint8_t> message)
{
    // A listed BVLL function is swallowed: takeRequest returns true, so the message is neither
    // relayed nor answered.
    return message.size() >= 2
            && std::any_of(lies.unheard.begin(), lies.unheard.end(), [&](bvll::Function f) {
                   return message[1] == static_cast<std::uint8_t>(f);
               });
}

void HostileDevice::Impl::errorOfService(const bacnet::ApduHeader &h)
{
    // Unset leaves the request untouched; set, the client gets an Error before the request goes
    // on.
    if (!lies.errorOfService)
        return;
    bacnet::ApduHeader e;
    e.type = bacnet::PduType::Error;
    e.invokeId = h.invokeId;
    // The Error names the lie's service, not the request's, while keeping the request's invoke ID.
    e.service = *lies.errorOfService;
    std::array<std::uint8_t, 8> body {};
    bacnet::Writer w(body);
    bacnet::encodeError(w, {bacnet::kErrorClassObject, 31}); // unknown-object
    toClient(apduMessage(e, w.written()));
}

} // namespace testsupport
