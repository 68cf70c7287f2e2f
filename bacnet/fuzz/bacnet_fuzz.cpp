// Runs every decoder of the bacnet library on the same input: as an NPDU for the
// display, as a BVLL message, as an APDU, as service data, as a property value and
// as a run of tagged elements. Whatever decodes is encoded again and must decode
// to the same value. Then the input is fed to a reassembly, and to a client's
// transaction, as a run of segments:
//   [length (1) | APDU (length)] ...
#include "bacnet/apdu.h"
#include "bacnet/message.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/segmentation.h"
#include "bacnet/services.h"
#include "bacnet/tags.h"
#include "bacnet/transaction.h"
#include "bacnet/types.h"
#include "bacnet/values.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace bacnet;
using Octets = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// A decoder called with the octets alone, whether or not it also says why it refused.
template<class Decode> auto decodeOnly(Decode decode, std::span<const std::uint8_t> in)
{
    if constexpr (std::is_invocable_v<Decode, std::span<const std::uint8_t>, DecodeFault *>)
        return decode(in, nullptr);
    else
        return decode(in);
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class CheckingSink : public LineSink
{
public:
    void line(std::string_view text) override
    {
        check(!text.empty() && text.size() <= 240);
        for (const char c : text)
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
};

// ISO 8859-1 text comes back as UTF-8, up to twice as long.
template<class Encode> Octets encoded(std::size_t size, Encode encode)
{
    Octets buffer(2 * size + 64);
    Writer w(buffer);
    encode(w);
    check(w.ok());
    return Octets(w.written().begin(), w.written().end());
}

// decode, encode, decode again: the same value.
template<class Decode, class Encode> void roundTrip(Span input, Decode decode, Encode encode)
{
    const auto first = decodeOnly(decode, input);
    if (!first)
        return;
    const Octets again = encoded(input.size(), [&](Writer &w) { encode(w, *first); });
    const auto second = decodeOnly(decode, Span(again));
    check(second && *second == *first);
}

// For values that hold spans of their input: the same octets the second time round.
template<class Decode, class Encode> void octetFixedPoint(Span input, Decode decode, Encode encode)
{
    const auto first = decodeOnly(decode, input);
    if (!first)
        return;
    const Octets once = encoded(input.size(), [&](Writer &w) { encode(w, *first); });
    const auto second = decodeOnly(decode, Span(once));
    check(second.has_value());
    const Octets twice = encoded(once.size(), [&](Writer &w) { encode(w, *second); });
    check(once == twice);
}

void tagsAndValues(Span input)
{
    Reader r(input);
    while (!r.atEnd()) {
        const auto element = r.peek();
        if (!element)
            break;
        check(element->size() <= r.rest().size());
        if (const auto value = decodeApplicationValue(*element)) {
            // floats: NaN is not equal to itself, so compare octets
            const Octets once =
                    encoded(element->size(), [&](Writer &w) { w.applicationValue(*value); });
            const auto again = Reader(once).applicationValue();
            check(again.has_value());
            const Octets twice =
                    encoded(once.size(), [&](Writer &w) { w.applicationValue(*again); });
            check(once == twice);
            (void)valueText(*value);
        }
        if (!r.skip())
            r.next();
    }
    Reader enclosing(input);
    (void)enclosing.enclosed(3);
}

void services(Span input)
{
    roundTrip(input, decodeReadPropertyRequest, encodeReadPropertyRequest);
    roundTrip(input, decodeReinitializeDeviceRequest, encodeReinitializeDeviceRequest);
    roundTrip(input, decodeWhoIs, encodeWhoIs);
    roundTrip(input, decodeIAm, encodeIAm);
    roundTrip(input, decodeWhoHas, encodeWhoHas);
    roundTrip(input, decodeIHave, encodeIHave);
    octetFixedPoint(input, decodeReadPropertyAck, encodeReadPropertyAck);
    octetFixedPoint(input, decodeWritePropertyRequest, encodeWritePropertyRequest);
    roundTrip(input, decodeError, encodeError);

    roundTrip(input, decodeBdtList,
              [](Writer &w, const std::vector<BdtEntry> &entries) { encodeBdtList(w, entries); });
    roundTrip(input, decodeFdtList,
              [](Writer &w, const std::vector<FdtEntry> &entries) { encodeFdtList(w, entries); });
    roundTrip(input, hostNPortValue, writeHostNPort);
    roundTrip(input, objectIdentifierListValue,
              [](Writer &w, const std::vector<ObjectIdentifier> &ids) {
                  for (const ObjectIdentifier &id : ids)
                      w.applicationObjectIdentifier(id);
              });
    (void)unsignedValue(input);
    (void)enumeratedValue(input);
    (void)booleanValue(input);
    (void)octetStringValue(input);
    (void)characterStringValue(input);
    (void)objectIdentifierValue(input);
    (void)applicationValues(input);

    if (const auto bdt = decodeBdtList(input)) {
        std::string problem;
        if (const auto entries = toBvll(*bdt, &problem)) {
            std::vector<BdtEntry> back;
            for (const bvll::BdtEntry &e : *entries)
                back.push_back(fromBvll(e));
            check(toBvll(back) == entries);
        } else {
            check(!problem.empty());
        }
    }
    if (const auto fdt = decodeFdtList(input)) {
        if (const auto entries = toBvll(*fdt)) {
            std::vector<FdtEntry> back;
            for (const bvll::FdtEntry &e : *entries)
                back.push_back(fromBvll(e));
            check(back == *fdt);
        }
    }
}

void headers(Span input)
{
    std::string_view problem;
    if (const auto npdu = decodeNpdu(input, &problem)) {
        const Octets again = encoded(input.size(), [&](Writer &w) {
            encodeNpdu(w, npdu->npdu);
            w.raw(npdu->payload);
        });
        const auto second = decodeNpdu(Span(again));
        check(second && second->npdu == npdu->npdu
              && std::equal(second->payload.begin(), second->payload.end(), npdu->payload.begin(),
                            npdu->payload.end()));
    } else {
        check(!problem.empty());
    }
    problem = {};
    if (const auto apdu = decodeApdu(input, &problem)) {
        const Octets again = encoded(input.size(), [&](Writer &w) {
            encodeApduHeader(w, apdu->header);
            w.raw(apdu->body);
        });
        const auto second = decodeApdu(Span(again));
        check(second && second->header == apdu->header && second->body.size() == apdu->body.size());
    } else {
        check(!problem.empty());
    }
}

void display(Span input)
{
    CheckingSink sink;
    const MessageInfo info = describeNpdu(input);
    check(info.npduDecoded || !info.problem.empty());
    writeLines(info, sink);
    if (const auto npdu = npduOf(input)) {
        check(npdu->data() >= input.data()
              && npdu->data() + npdu->size() <= input.data() + input.size());
        writeLines(describeNpdu(*npdu), sink);
    }
}

void reassembly(Span input)
{
    constexpr std::size_t kLimit = 256;
    Reassembly r(0, kLimit, 4);
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t length = std::min<std::size_t>(input[pos], input.size() - pos - 1);
        const auto apdu = decodeApdu(input.subspan(pos + 1, length));
        pos += 1 + length;
        if (!apdu)
            continue;
        const auto step = r.add(*apdu);
        check(r.data().size() <= kLimit);
        if (step.segmentAck) {
            check(step.segmentAck->type == PduType::SegmentAck);
            check(step.segmentAck->invokeId == 0 && !step.segmentAck->server);
            check(step.segmentAck->windowSize >= 1 && step.segmentAck->windowSize <= 4);
        }
        if (step.outcome == Reassembly::Outcome::Abort)
            check(r.aborted());
    }
}

// Segment-ACKs from a hostile device: the window out never goes back or past the
// last segment, and only an ACK it accepts moves it.
void segmentSender(Span input)
{
    if (input.size() < 2)
        return;
    SegmentSender s(std::size_t {input[0]} + 1, input[1]);
    for (std::size_t pos = 2; pos + 1 < input.size(); pos += 2) {
        const SegmentSender::Range before = s.window();
        const auto step = s.acknowledge(input[pos], input[pos + 1]);
        const SegmentSender::Range after = s.window();
        check(after.first <= after.end && after.end <= s.count());
        check(after.first >= before.first);
        if (step.outcome != SegmentSender::Outcome::Accepted) {
            check(after == before);
            continue;
        }
        check(step.send == after && step.advanced == (after.first > before.first));
    }
}

// The same run as datagrams from a device, each wrapped as an Original-Unicast-NPDU,
// to a client's transaction: it ends at most once, and replies only with whole messages.
void transaction(Span input)
{
    ClientTransaction t(0, kReadProperty, 256);
    std::size_t pos = 0;
    bool done = false;
    while (pos < input.size()) {
        const std::size_t length = std::min<std::size_t>(input[pos], input.size() - pos - 1);
        const Span apdu = input.subspan(pos + 1, length);
        pos += 1 + length;
        Octets datagram(apdu.size() + 64);
        datagram.resize(buildMessage(datagram, 0x0A, Npdu {}, apdu));
        const auto step = t.feed(datagram);
        if (done)
            check(step.kind == ClientTransaction::Step::Kind::Unrelated);
        if (step.kind == ClientTransaction::Step::Kind::Done) {
            check(t.answer().has_value());
            check(t.answer()->data.size() <= 256);
            done = true;
        }
        for (const Octets &reply : step.replies)
            check(reply.size() >= 9 && reply[0] == 0x81
                  && reply[1] == 0x0A); // an Abort is 3 octets
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096)
        return 0;
    // Exactly the input on the heap, so a read past it is caught.
    auto copy = std::make_unique<std::uint8_t[]>(size);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    const Span input(copy.get(), size);

    display(input);
    headers(input);
    services(input);
    tagsAndValues(input);
    reassembly(input);
    segmentSender(input);
    transaction(input);
    return 0;
}
