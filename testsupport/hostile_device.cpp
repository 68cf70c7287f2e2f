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
namespace {

using Clock = std::chrono::steady_clock;

// A bound on every stream a lie sends, so that no test can run for ever.
constexpr int kMostSegments = 100000;
constexpr std::chrono::seconds kLongestResend {30};

Octets unicast(std::span<const std::uint8_t> apdu)
{
    Octets out(apdu.size() + 32);
    out.resize(bacnet::buildMessage(out,
                                    static_cast<std::uint8_t>(bvll::Function::OriginalUnicastNpdu),
                                    bacnet::Npdu {}, apdu));
    return out;
}

Octets apduMessage(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> apdu(body.size() + 16);
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, h);
    w.raw(body);
    apdu.resize(w.finish());
    return unicast(apdu);
}

// The APDU of a BVLL message that carries one, decoded.
struct Seen
{
    bacnet::DecodedApdu apdu;
    std::vector<std::uint8_t> payload; // keeps apdu's body alive
};
std::optional<Seen> apduOf(std::span<const std::uint8_t> message)
{
    const auto npdu = bacnet::npduOf(message);
    const auto decoded = npdu ? bacnet::decodeNpdu(*npdu) : std::nullopt;
    if (!decoded || decoded->npdu.networkMessage)
        return std::nullopt;
    Seen seen;
    seen.payload.assign(decoded->payload.begin(), decoded->payload.end());
    const auto apdu = bacnet::decodeApdu(seen.payload);
    if (!apdu)
        return std::nullopt;
    seen.apdu = *apdu;
    return seen;
}

bacnet::ApduHeader segmentHeader(std::uint8_t invokeId, std::uint8_t sequence, bool more)
{
    bacnet::ApduHeader h;
    h.type = bacnet::PduType::ComplexAck;
    h.invokeId = invokeId;
    h.service = bacnet::kReadProperty;
    h.segmented = true;
    h.moreFollows = more;
    h.sequenceNumber = sequence;
    h.windowSize = 4;
    h.server = true;
    return h;
}

} // namespace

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
        Clock::time_point next; // resend of segment 0
        Clock::time_point until;
    };
    std::optional<Stream> stream;

    void toClient(const Octets &octets) { front.sendTo(clientPort, octets, clientAddress); }

    void sendSegment(std::uint8_t invokeId, std::uint8_t sequence, std::uint8_t octet)
    {
        const std::array<std::uint8_t, 1> body {octet};
        toClient(apduMessage(segmentHeader(invokeId, sequence, true), body));
        ++segmentsSent;
    }

    // Lies that answer a request themselves; true when one did.
    bool takeRequest(std::span<const std::uint8_t> message);
    bool trap(std::span<const std::uint8_t> message, const std::optional<Seen> &seen);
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

bool HostileDevice::Impl::takeRequest(std::span<const std::uint8_t> message)
{
    if (message.size() >= 2)
        ++functions[message[1]];
    const auto seen = apduOf(message);
    if (trap(message, seen))
        return true;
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
        if (stream && stream->invokeId == h.invokeId)
            stream.reset();
        return true;
    }
    if (h.type != bacnet::PduType::ConfirmedRequest)
        return false;
    if (!h.segmented || h.sequenceNumber == 0)
        ++requests[h.service];
    countOutstanding(h);
    errorOfService(h);
    return unfinishedAnswer(h) || endlessSegments(h) || objectListPorts(h, seen->apdu.body)
            || refuseReads(h, seen->apdu.body);
}

bool HostileDevice::Impl::trap(std::span<const std::uint8_t> message,
                               const std::optional<Seen> &seen)
{
    if (!lies.trap || trapSprung || message.size() < 2)
        return false;
    const Lies::Trap &t = *lies.trap;
    bool matches = false;
    if (t.function) {
        matches = message[1] == static_cast<std::uint8_t>(*t.function);
    } else if (seen && seen->apdu.header.type == bacnet::PduType::ConfirmedRequest
               && t.service == seen->apdu.header.service) {
        const auto read = bacnet::decodeReadPropertyRequest(seen->apdu.body);
        matches = !t.property || (read && read->property == *t.property);
    }
    if (!matches || trapMatches++ < t.after)
        return false;
    trapSprung = true;
    if (seen && seen->apdu.header.type == bacnet::PduType::ConfirmedRequest)
        ++requests[seen->apdu.header.service];
    if (t.then)
        t.then();
    return true;
}

bool HostileDevice::Impl::readBdtShows(std::span<const std::uint8_t> message)
{
    if (!lies.readBdtShows || message.size() < 2
        || message[1] != static_cast<std::uint8_t>(bvll::Function::ReadBroadcastDistributionTable))
        return false;
    Octets ack(4 + 10 * lies.readBdtShows->size());
    ack[0] = bvll::kBvlcType;
    ack[1] = static_cast<std::uint8_t>(bvll::Function::ReadBroadcastDistributionTableAck);
    ack[2] = static_cast<std::uint8_t>(ack.size() >> 8);
    ack[3] = static_cast<std::uint8_t>(ack.size());
    std::size_t at = 4;
    for (const bvll::BdtEntry &e : *lies.readBdtShows) {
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
    if (h.segmented && h.sequenceNumber > 0)
        return;
    if (!outstanding.insert(h.invokeId).second)
        ++invokeIdsReused;
    mostOutstanding = std::max(mostOutstanding, static_cast<int>(outstanding.size()));
}

void HostileDevice::Impl::countAnswered(std::span<const std::uint8_t> answer)
{
    const auto seen = apduOf(answer);
    if (!seen || seen->apdu.header.type == bacnet::PduType::ConfirmedRequest
        || seen->apdu.header.type == bacnet::PduType::UnconfirmedRequest
        || (seen->apdu.header.segmented && seen->apdu.header.moreFollows))
        return;
    outstanding.erase(seen->apdu.header.invokeId);
}

bool HostileDevice::Impl::objectListPorts(const bacnet::ApduHeader &h,
                                          std::span<const std::uint8_t> body)
{
    if (lies.objectListPorts == 0 || h.service != bacnet::kReadProperty)
        return false;
    const auto request = bacnet::decodeReadPropertyRequest(body);
    if (!request || request->object.type != bacnet::kObjectDevice
        || request->property != bacnet::kPropObjectList || request->arrayIndex)
        return false;
    std::vector<std::uint8_t> value(5 * (lies.objectListPorts + 1) + 8);
    bacnet::Writer v(value);
    v.applicationObjectIdentifier({bacnet::kObjectDevice, bbmd->device()->instance});
    for (std::uint32_t i = 1; i <= lies.objectListPorts; ++i)
        v.applicationObjectIdentifier({bacnet::kObjectNetworkPort, i});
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
    std::array<std::uint8_t, 8> error {};
    bacnet::Writer w(error);
    bacnet::encodeError(w, {bacnet::kErrorClassSecurity, bacnet::kErrorOther});
    outstanding.erase(h.invokeId);
    toClient(apduMessage(e, w.written()));
    return true;
}

bool HostileDevice::Impl::unheard(std::span<const std::uint8_t> message)
{
    return message.size() >= 2
            && std::any_of(lies.unheard.begin(), lies.unheard.end(), [&](bvll::Function f) {
                   return message[1] == static_cast<std::uint8_t>(f);
               });
}

void HostileDevice::Impl::errorOfService(const bacnet::ApduHeader &h)
{
    if (!lies.errorOfService)
        return;
    bacnet::ApduHeader e;
    e.type = bacnet::PduType::Error;
    e.invokeId = h.invokeId;
    e.service = *lies.errorOfService;
    std::array<std::uint8_t, 8> body {};
    bacnet::Writer w(body);
    bacnet::encodeError(w, {bacnet::kErrorClassObject, 31}); // unknown-object
    toClient(apduMessage(e, w.written()));
}

bool HostileDevice::Impl::unfinishedAnswer(const bacnet::ApduHeader &h)
{
    if (h.service != bacnet::kReadProperty
        || (!lies.unfinishedAnswer && lies.resendFirstSegment.count() == 0))
        return false;
    sendSegment(h.invokeId, 0, 0x0C);
    if (lies.resendFirstSegment.count() > 0) {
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
    for (std::uint8_t i = 1; i <= h.windowSize && stream->sent < kMostSegments; ++i, ++stream->sent)
        sendSegment(h.invokeId, static_cast<std::uint8_t>(h.sequenceNumber + i), 0x00);
}

Octets HostileDevice::Impl::reverseReadBdt(Octets answer) const
{
    constexpr std::size_t kEntry = 10;
    if (!lies.reverseReadBdt || answer.size() < 4
        || answer[1]
                != static_cast<std::uint8_t>(bvll::Function::ReadBroadcastDistributionTableAck))
        return answer;
    const std::size_t n = (answer.size() - 4) / kEntry;
    Octets reversed(answer.begin(), answer.begin() + 4);
    for (std::size_t i = n; i-- > 0;) {
        const auto from = answer.begin() + static_cast<long>(4 + i * kEntry);
        reversed.insert(reversed.end(), from, from + kEntry);
    }
    return reversed;
}

Octets HostileDevice::Impl::changeAnswer(Octets answer)
{
    answer = reverseReadBdt(std::move(answer));
    const auto seen = apduOf(answer);
    if (!seen || seen->apdu.header.type != bacnet::PduType::ComplexAck
        || seen->apdu.header.service != bacnet::kReadProperty || seen->apdu.header.segmented)
        return answer;
    const auto ack = bacnet::decodeReadPropertyAck(seen->apdu.body);
    if (!ack)
        return answer;
    return claimedMaxApdu(std::move(answer), seen->apdu.header, *ack);
}

Octets HostileDevice::Impl::claimedMaxApdu(Octets answer, const bacnet::ApduHeader &h,
                                           const bacnet::ReadPropertyAck &ack)
{
    if (!lies.claimedMaxApdu || ack.object.type != bacnet::kObjectDevice)
        return answer;
    std::array<std::uint8_t, 8> value {};
    bacnet::Writer v(value);
    if (ack.property == bacnet::kPropMaxApduLengthAccepted)
        v.applicationUnsigned(*lies.claimedMaxApdu);
    else if (ack.property == bacnet::kPropSegmentationSupported)
        v.applicationEnumerated(bacnet::kSegmentedBoth);
    else
        return answer;
    std::array<std::uint8_t, 32> body {};
    bacnet::Writer w(body);
    bacnet::ReadPropertyAck changed = ack;
    changed.value = v.written();
    bacnet::encodeReadPropertyAck(w, changed);
    return apduMessage(h, w.written());
}

void HostileDevice::Impl::onFront()
{
    const auto d = front.tryReceive();
    if (!d)
        return;
    std::lock_guard lock(mutex);
    clientAddress = d->fromAddress;
    clientPort = d->fromPort;
    if (!takeRequest(d->octets))
        back.sendTo(bbmd->endpoint().port, d->octets, bvll::toU32(bbmd->endpoint().address));
}

void HostileDevice::Impl::onBack()
{
    const auto d = back.tryReceive();
    if (!d)
        return;
    std::lock_guard lock(mutex);
    countAnswered(d->octets);
    toClient(changeAnswer(d->octets));
}

void HostileDevice::Impl::onTimer()
{
    std::lock_guard lock(mutex);
    if (!stream || stream->endless)
        return;
    const auto now = Clock::now();
    if (now >= stream->until) {
        stream.reset();
        return;
    }
    if (now >= stream->next) {
        sendSegment(stream->invokeId, 0, 0x0C);
        stream->next = now + lies.resendFirstSegment;
    }
}

void HostileDevice::Impl::serve()
{
    for (;;) {
        std::array<pollfd, 3> fds {pollfd {front.fd(), POLLIN, 0}, pollfd {back.fd(), POLLIN, 0},
                                   pollfd {stop[0], POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), 10) < 0)
            continue;
        if (fds[2].revents != 0)
            return;
        if (fds[0].revents & POLLIN)
            onFront();
        if (fds[1].revents & POLLIN)
            onBack();
        onTimer();
    }
}

HostileDevice::HostileDevice(DeviceObjects device, std::vector<bvll::BdtEntry> bdt)
    : impl_(std::make_unique<Impl>())
{
    impl_->bbmd = &impl_->site.add({127, 0, 0, 1}, 0, std::move(bdt));
    impl_->bbmd->setDevice(device);
    if (::pipe(impl_->stop) != 0)
        throw std::runtime_error("pipe");
    impl_->thread = std::thread([this] { impl_->serve(); });
}

HostileDevice::~HostileDevice()
{
    [[maybe_unused]] const auto n = ::write(impl_->stop[1], "x", 1);
    impl_->thread.join();
    ::close(impl_->stop[0]);
    ::close(impl_->stop[1]);
}

std::string HostileDevice::hostPort() const
{
    return "127.0.0.1:" + std::to_string(impl_->front.port());
}

void HostileDevice::setLies(Lies lies)
{
    std::lock_guard lock(impl_->mutex);
    impl_->lies = std::move(lies);
}

Bbmd &HostileDevice::honest()
{
    return *impl_->bbmd;
}

int HostileDevice::segmentAcks() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->segmentAcks;
}

int HostileDevice::aborts() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->aborts;
}

int HostileDevice::requests(std::uint8_t service) const
{
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->requests.find(service);
    return found == impl_->requests.end() ? 0 : found->second;
}

bool HostileDevice::trapSprung() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->trapSprung;
}

int HostileDevice::sent(bvll::Function function) const
{
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->functions.find(static_cast<std::uint8_t>(function));
    return found == impl_->functions.end() ? 0 : found->second;
}

int HostileDevice::mostOutstanding() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->mostOutstanding;
}

int HostileDevice::invokeIdsReused() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->invokeIdsReused;
}

int HostileDevice::segmentsSent() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->segmentsSent;
}

} // namespace testsupport
