/*
 * Sends BACnet confirmed requests through an Engine and turns each engine Outcome into a
 * Confirmed. submit takes a per-peer invoke ID, builds the request, segmented when it exceeds the
 * device's APDU size, and gives the engine two hooks sharing one ClientTransaction: judge feeds it
 * every reply, and abandon asks it for what to send when giving up. The completion releases the
 * invoke ID and copies the transaction's answer. readProperty and writeProperty encode service
 * data for submit, and call, read and write run the engine until one such request ends.
 */
#include "ctl/device_client.h"

#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"

#include <memory>

namespace ctl {
namespace {

// Segments of a long request sent before waiting for the device's Segment-ACK.
constexpr std::uint8_t kProposedWindow = 4;

} // namespace

// Only ReadProperty and ReadPropertyMultiple are Read; any other code, unknown ones included, is
// Change.
Request::Kind kindOfService(std::uint8_t service)
{
    switch (service) {
    case bacnet::kReadProperty:
    case bacnet::kReadPropertyMultiple:
        return Request::Kind::Read;
    default:
        return Request::Kind::Change;
    }
}

// Answered without an answer object falls back to "an answer"; NoAnswer prefers the engine's error
// to the attempt count; Interrupted tells by attempts whether anything was sent. The final return
// covers a status outside the enum.
std::string Confirmed::text() const
{
    switch (status) {
    case Outcome::Status::Answered:
        return answer ? bacnet::answerText(*answer) : "an answer";
    case Outcome::Status::NoAnswer:
        return error.empty() ? "no answer in "
                        + bvll::counted(static_cast<std::size_t>(attempts), "attempt", "attempts")
                             : error;
    case Outcome::Status::SendFailed:
        return error;
    case Outcome::Status::Malformed:
        return "only malformed answers: " + error;
    case Outcome::Status::Interrupted:
        return attempts > 0 ? "sent; interrupted before the answer" : "not sent: interrupted";
    case Outcome::Status::Unfinished:
        return error;
    }
    return {};
}

DeviceClient::DeviceClient(Engine &engine, std::chrono::milliseconds timeout, int retries)
    : engine_(engine), timeout_(timeout), retries_(retries)
{ }

// Scans from ids.next, wrapping through all 256 values, for one whose bit is clear; id / 64 picks
// the word and id % 64 the bit, so id 130 is word 2, bit 2. operator[] creates a peer's entry on
// first use, and next starting at 1 gives the first ID 1. When all are busy, the last try takes
// the value before next's starting one anyway, and count then exceeds the number of set bits.
std::uint8_t DeviceClient::invokeIdFor(const Peer &to)
{
    Ids &ids = ids_[to.key()];
    // 256 at once to one device cannot be told apart: the oldest is reused.
    for (int tries = 0; tries < 256; ++tries) {
        const std::uint8_t id = ids.next++;
        if ((ids.busy[id / 64] & (std::uint64_t {1} << (id % 64))) == 0 || tries == 255) {
            ids.busy[id / 64] |= std::uint64_t {1} << (id % 64);
            ++ids.count;
            return id;
        }
    }
    return 0;
}

// An unknown peer is ignored. Once count falls to zero the peer's entry is erased, so its next ID
// restarts at 1.
void DeviceClient::release(const Peer &to, std::uint8_t id)
{
    const auto found = ids_.find(to.key());
    if (found == ids_.end())
        return;
    found->second.busy[id / 64] &= ~(std::uint64_t {1} << (id % 64));
    if (--found->second.count <= 0)
        ids_.erase(found);
}

// A request is segmented only when segmentApdu is set and data plus the 4-octet header exceeds it:
// 500 octets to a device taking 480 gives 504, so segments. If no segments come back, the
// unsegmented message is used. The first segment is the request's octets and the transaction keeps
// them all. The transaction is shared by abandon, judge and the completion, and the completion
// holds this, so the DeviceClient must outlive the request.
Engine::Id DeviceClient::submit(const Peer &to, std::uint8_t service,
                                std::span<const std::uint8_t> data, Done done, bool secret,
                                std::size_t segmentApdu)
{
    const std::uint8_t invokeId = invokeIdFor(to);
    auto transaction = std::make_shared<bacnet::ClientTransaction>(invokeId, service);
    Request r;
    r.to = to;
    r.function = bvll::Function::OriginalUnicastNpdu;
    // The Confirmed-Request header is 4 octets unsegmented.
    if (segmentApdu > 0 && data.size() + 4 > segmentApdu) {
        auto segments = bacnet::confirmedRequestSegments(invokeId, service, data, segmentApdu,
                                                         kProposedWindow, options_);
        if (!segments.empty()) {
            r.octets = segments.front();
            transaction->sendInSegments(std::move(segments));
        }
    }
    if (r.octets.empty())
        r.octets = bacnet::confirmedRequestMessage(invokeId, service, data, options_);
    r.timeout = timeout_;
    r.retries = retries_;
    r.secret = secret;
    r.kind = kindOfService(service);
    r.abandon = [transaction] {
        return std::vector<std::vector<std::uint8_t>> {transaction->abandon()};
    };
    r.judge = [transaction](std::span<const std::uint8_t> octets) {
        bacnet::ClientTransaction::Step step = transaction->feed(octets);
        Verdict v;
        v.advanced = step.advanced;
        v.replies = std::move(step.replies);
        v.problem = std::move(step.problem);
        // Each transaction step maps to one Verdict kind, Done becoming Answer.
        switch (step.kind) {
        case bacnet::ClientTransaction::Step::Kind::Unrelated:
            v.kind = Verdict::Kind::Unrelated;
            break;
        case bacnet::ClientTransaction::Step::Kind::Progress:
            v.kind = Verdict::Kind::Progress;
            break;
        case bacnet::ClientTransaction::Step::Kind::Done:
            v.kind = Verdict::Kind::Answer;
            break;
        case bacnet::ClientTransaction::Step::Kind::Malformed:
            v.kind = Verdict::Kind::Malformed;
            break;
        }
        return v;
    };
    return engine_.submit(
            std::move(r),
            [this, to, invokeId, transaction, done = std::move(done)](Engine::Id, Outcome &&o) {
                // The ID is freed before done runs, so a request submitted from done can reuse it.
                release(to, invokeId);
                Confirmed c;
                c.status = o.status;
                c.attempts = o.attempts;
                c.elapsed = o.elapsed;
                c.error = std::move(o.error);
                if (o.status == Outcome::Status::Answered)
                    c.answer = transaction->answer();
                if (done)
                    done(std::move(c));
            });
}

// Encodes into a 32-octet stack buffer. A ComplexAck counts only if property and array index
// match, and the object too unless the request's instance is kMaxInstance, which takes an ACK for
// any object. A mismatched or unreadable ACK becomes Malformed with no answer; a matching one
// keeps just the value. SimpleAck, Error and no answer pass through unchanged.
Engine::Id DeviceClient::readProperty(const Peer &to, bacnet::ObjectIdentifier object,
                                      std::uint32_t property, Done done,
                                      std::optional<std::uint32_t> arrayIndex)
{
    std::array<std::uint8_t, 32> data {};
    bacnet::Writer w(data);
    bacnet::encodeReadPropertyRequest(w, {object, property, arrayIndex});
    const bacnet::ReadPropertyRequest asked {object, property, arrayIndex};
    return submit(to, bacnet::kReadProperty, w.written(),
                  [asked, done = std::move(done)](Confirmed &&c) {
                      // The value alone, and only from the ACK of what was asked.
                      if (c.answer && c.answer->kind == bacnet::ConfirmedAnswer::Kind::ComplexAck) {
                          const auto ack = bacnet::decodeReadPropertyAck(c.answer->data);
                          const bool same = ack && ack->property == asked.property
                                  && ack->arrayIndex == asked.arrayIndex
                                  && (ack->object == asked.object
                                      || asked.object.instance == bacnet::kMaxInstance);
                          if (!same) {
                              c.status = Outcome::Status::Malformed;
                              c.error = ack ? "a ReadProperty-ACK for another property"
                                            : "a ReadProperty-ACK that cannot be read";
                              c.answer.reset();
                          } else {
                              c.answer->data.assign(ack->value.begin(), ack->value.end());
                          }
                      }
                      if (done)
                          done(std::move(c));
                  });
}

Engine::Id DeviceClient::writeProperty(const Peer &to, bacnet::ObjectIdentifier object,
                                       std::uint32_t property, std::span<const std::uint8_t> value,
                                       Done done, std::size_t segmentApdu)
{
    return submit(to, bacnet::kWriteProperty, writePropertyData(object, property, value),
                  std::move(done), false, segmentApdu);
}

// Room for the value plus 32 octets for object, property and tags, then trimmed to what the writer
// actually wrote.
std::vector<std::uint8_t> writePropertyData(bacnet::ObjectIdentifier object, std::uint32_t property,
                                            std::span<const std::uint8_t> value)
{
    std::vector<std::uint8_t> data(value.size() + 32);
    bacnet::Writer w(data);
    bacnet::encodeWritePropertyRequest(w, {object, property, std::nullopt, value, std::nullopt});
    data.resize(w.finish());
    return data;
}

namespace {

// start submits with a done that stores into result, which is held by reference, so done must run
// before this returns. When run reports the interrupt, interrupt(id) ends the request so that done
// still fires.
Confirmed runToEnd(Engine &engine, int interruptFd,
                   const std::function<Engine::Id(DeviceClient::Done)> &start)
{
    Confirmed result;
    const Engine::Id id = start([&result](Confirmed &&c) { result = std::move(c); });
    if (!engine.run(interruptFd))
        engine.interrupt(id); // its done gives result Interrupted
    return result;
}

} // namespace

// data is held by reference only while submit runs, inside this call.
Confirmed DeviceClient::call(const Peer &to, std::uint8_t service,
                             std::span<const std::uint8_t> data, int interruptFd, bool secret)
{
    return runToEnd(engine_, interruptFd,
                    [&](Done d) { return submit(to, service, data, std::move(d), secret); });
}

Confirmed DeviceClient::read(const Peer &to, bacnet::ObjectIdentifier object,
                             std::uint32_t property, int interruptFd,
                             std::optional<std::uint32_t> arrayIndex)
{
    return runToEnd(engine_, interruptFd, [&](Done d) {
        return readProperty(to, object, property, std::move(d), arrayIndex);
    });
}

Confirmed DeviceClient::write(const Peer &to, bacnet::ObjectIdentifier object,
                              std::uint32_t property, std::span<const std::uint8_t> value,
                              int interruptFd, std::size_t segmentApdu)
{
    return runToEnd(engine_, interruptFd, [&](Done d) {
        return writeProperty(to, object, property, value, std::move(d), segmentApdu);
    });
}

} // namespace ctl
