/*
 * Shared helpers for the BACnet/IPv6 commands: they build and judge Annex U requests answered by a
 * BVLC-Result, find the device's IPv6 Network Port by ReadProperty, and read the BDT or FDT from
 * that port's properties. resultRequest and judgeResult are the two halves that askResult joins
 * through exchange. findPort reads the device's identity first and then walks its Network Port
 * objects; readPortTable then reads one table property of the port found, on the same
 * DeviceClient. The remaining functions turn addresses, tables and multicast scopes into report
 * text and JSON.
 */
#include "ctl/ipv6_common.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/interrupt.h"
#include "ctl/network_port.h"
#include "ctl/output.h"
#include "net/lookup.h"

#include <algorithm>
#include <map>

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

namespace {
// Device with the maximum instance, which BACnet treats as the wildcard device, so the first read
// can ask a device for its own Object_Identifier before its instance is known.
constexpr bacnet::ObjectIdentifier kAnyDevice {bacnet::kObjectDevice, bacnet::kMaxInstance};
} // namespace

std::string resultText(std::uint16_t code)
{
    return bvll::hex16(code) + ' ' + std::string(u::resultName(code));
}

nlohmann::json resultJson(std::uint16_t code)
{
    return {{"code", code}, {"text", std::string(u::resultName(code))}};
}

nlohmann::json addressJson(const u::Address &a)
{
    return peerJson(Peer::v6(a.address, a.port));
}

// Timeout and retries come from the common options; the judge below decides which datagrams from
// the peer count as this request's answer.
Request resultRequest(const Context &ctx, const Peer &peer, std::vector<std::uint8_t> octets,
                      Request::Kind kind, std::vector<std::uint16_t> answers)
{
    Request r;
    r.to = peer;
    r.kind = kind;
    r.octets = std::move(octets);
    r.timeout = timeoutOf(ctx.common);
    r.retries = ctx.common.retries;
    r.judge = [answers = std::move(answers)](std::span<const std::uint8_t> o) {
        Verdict v;
        // Only an IPv6 BVLL datagram whose function octet o[1] is 0x00 can answer; anything else
        // gets a default-constructed Verdict.
        if (!u::isIpv6Bvll(o) || o.size() < 2 || o[1] != 0x00)
            return v;
        const u::Decoded d = u::decode(o);
        // A Result with no code is compared as code 0. A datagram that does not decode skips this
        // filter and becomes Malformed below.
        if (d.message && !answers.empty()
            && std::find(answers.begin(), answers.end(), d.message->resultCode.value_or(0))
                    == answers.end())
            return v;
        // The decoder's problem text is carried either way, so a Malformed verdict says why.
        v.kind = d.message ? Verdict::Kind::Answer : Verdict::Kind::Malformed;
        v.problem = d.problem;
        return v;
    };
    return r;
}

// Decodes the answer octets again rather than keeping the decoded message; anything but an
// Answered outcome, or an answer that no longer decodes, gives nothing.
std::optional<std::uint16_t> resultCodeOf(const Outcome &o)
{
    if (o.status != Outcome::Status::Answered)
        return std::nullopt;
    const u::Decoded d = u::decode(o.answer);
    if (!d.message)
        return std::nullopt;
    return d.message->resultCode;
}

// Maps each Outcome status to an exit code and message. Attempts are always reported, but result
// and elapsed time only for an answer.
Asked judgeResult(Context &ctx, const Peer &peer, Outcome outcome)
{
    Asked a;
    a.outcome = std::move(outcome);
    ctx.report["attempts"] = a.outcome.attempts;
    switch (a.outcome.status) {
    case Outcome::Status::Answered: {
        // An answer whose code cannot be read is judged as code 0, against kResultSuccess like any
        // other code.
        const std::uint16_t code = resultCodeOf(a.outcome).value_or(0);
        ctx.report["result"] = resultJson(code);
        ctx.report["elapsed_ms"] = static_cast<double>(a.outcome.elapsed.count()) / 1000.0;
        if (code != u::kResultSuccess) {
            a.code = kExitNak;
            a.message = peer.text() + " answered with a NAK: " + resultText(code);
        }
        break;
    }
    case Outcome::Status::NoAnswer:
    // An exchange left unfinished is reported exactly as one that timed out.
    case Outcome::Status::Unfinished:
        a.code = kExitNoAnswer;
        a.message = "no answer from " + peer.text() + " in "
                + bvll::counted(static_cast<std::size_t>(a.outcome.attempts), "attempt",
                                "attempts");
        break;
    case Outcome::Status::SendFailed:
        a.code = kExitNetworkError;
        a.message = a.outcome.error;
        break;
    case Outcome::Status::Malformed:
        a.code = kExitMalformed;
        a.message = peer.text() + " answered only with malformed datagrams: " + a.outcome.error;
        break;
    case Outcome::Status::Interrupted:
        a.code = kExitInterrupted;
        // sent() tells the user whether the BBMD may already have acted on a Change.
        a.message = a.outcome.sent() ? "interrupted: sent, the answer unknown"
                                     : "interrupted: nothing sent";
        break;
    }
    return a;
}

Asked askResult(Context &ctx, Engine &engine, const Peer &peer, std::vector<std::uint8_t> octets,
                Request::Kind kind)
{
    // No answer filter is passed, so any Result ends the exchange. Whether the request is a Change
    // is passed on to exchange.
    return judgeResult(ctx, peer,
                       exchange(engine, resultRequest(ctx, peer, std::move(octets), kind),
                                interruptFd(), kind == Request::Kind::Change));
}

// Reads one property per request, in order: the device's identity, five optional device
// properties, then the Network Port objects. A failed optional read only leaves its field unset.
// When properties is false the seven port reads are skipped, and only the instance is found.
Found findPort(DeviceClient &client, const Peer &bbmd, std::optional<std::uint32_t> wanted,
               bool properties)
{
    Found f;
    const int stop = interruptFd();
    const Confirmed id = client.read(bbmd, kAnyDevice, bacnet::kPropObjectIdentifier, stop);
    if (!id.answer || id.answer->kind != bacnet::ConfirmedAnswer::Kind::ComplexAck) {
        // Only a failure of this first read is fatal; confirmedFailure supplies the code and fills
        // the message.
        f.code = confirmedFailure(id, bbmd, "the device's Object_Identifier", f.message);
        return f;
    }
    const auto object = bacnet::objectIdentifierValue(id.answer->data);
    // 0 when the identifier cannot be decoded. info treats device 0 together with a failure code
    // as "no identity read", unlike a device found with no IPv6 port.
    f.device = object ? object->instance : 0;
    const bacnet::ObjectIdentifier device {bacnet::kObjectDevice, f.device};
    const auto value = [&](bacnet::ObjectIdentifier o, std::uint32_t property) {
        const Confirmed c = client.read(bbmd, o, property, stop);
        return c.answer && c.answer->kind == bacnet::ConfirmedAnswer::Kind::ComplexAck
                ? std::optional(c.answer->data)
                : std::nullopt;
    };
    if (const auto v = value(device, bacnet::kPropObjectName))
        f.name = bacnet::characterStringValue(*v).value_or("");
    if (const auto v = value(device, bacnet::kPropProtocolRevision))
        f.revision = bacnet::unsignedValue(*v);
    if (const auto v = value(device, bacnet::kPropVendorIdentifier))
        f.vendor = bacnet::unsignedValue(*v);
    if (const auto v = value(device, bacnet::kPropMaxApduLengthAccepted))
        f.maxApdu = bacnet::unsignedValue(*v);
    if (const auto v = value(device, bacnet::kPropSegmentationSupported))
        f.segmentation = bacnet::enumeratedValue(*v);
    std::vector<bacnet::ObjectIdentifier> ports;
    // A wanted instance is the only port tried. Otherwise every Network Port in Object_List is
    // tried in list order; if Object_List cannot be read, none is.
    if (wanted) {
        ports.push_back({bacnet::kObjectNetworkPort, *wanted});
    } else if (const auto v = value(device, bacnet::kPropObjectList)) {
        for (const auto &o : bacnet::objectIdentifierListValue(*v).value_or(
                     std::vector<bacnet::ObjectIdentifier> {}))
            if (o.type == bacnet::kObjectNetworkPort)
                ports.push_back(o);
    }
    for (const auto &o : ports) {
        const auto type = value(o, bacnet::kPropNetworkType);
        // A port whose Network_Type read fails or is not 9 is skipped; the first IPv6 one ends the
        // search.
        if (!type || bacnet::enumeratedValue(*type) != kNetworkTypeIpv6)
            continue;
        Port6 p;
        p.instance = o.instance;
        if (properties) {
            if (const auto v = value(o, kPropBacnetIpv6Mode))
                p.mode = bacnet::enumeratedValue(*v);
            if (const auto v = value(o, kPropIpv6Address))
                p.address = bacnet::octetStringValue(*v);
            if (const auto v = value(o, kPropIpv6PrefixLength))
                p.prefix = bacnet::unsignedValue(*v);
            if (const auto v = value(o, kPropBacnetIpv6UdpPort))
                p.udpPort = bacnet::unsignedValue(*v);
            if (const auto v = value(o, kPropBacnetIpv6MulticastAddress))
                p.multicast = bacnet::octetStringValue(*v);
            if (const auto v = value(o, bacnet::kPropBbmdAcceptFdRegistrations))
                p.acceptFd = bacnet::booleanValue(*v);
            if (const auto v = value(o, bacnet::kPropChangesPending))
                p.changesPending = bacnet::booleanValue(*v);
        }
        f.port = p;
        break;
    }
    // The identity fields stay filled here, so info can still print the device before failing with
    // kExitNak.
    if (!f.port) {
        f.code = kExitNak;
        f.message = bbmd.text() + " has no Network Port of type IPv6 (Network_Type 9)"
                + (wanted ? " at network-port " + std::to_string(*wanted) : std::string());
    }
    return f;
}

std::string octetAddress(const std::optional<std::vector<std::uint8_t>> &v)
{
    // "-" for an absent value or any length other than 16 octets.
    if (!v || v->size() != 16)
        return "-";
    u::Ipv6 a {};
    std::copy(v->begin(), v->end(), a.begin());
    return u::ipv6Text(a);
}

bool allZero(const std::optional<std::vector<std::uint8_t>> &v)
{
    // False when absent; a present but empty value counts as all zero.
    return v && std::all_of(v->begin(), v->end(), [](std::uint8_t o) { return o == 0; });
}

std::optional<std::vector<u::Address>> bdtOf(std::span<const std::uint8_t> value,
                                             std::string &problem)
{
    const auto list = bacnet::decodeBdtList(value);
    if (!list) {
        problem = "a BDT that cannot be read";
        return std::nullopt;
    }
    std::vector<u::Address> out;
    // One entry that is not a 16-octet IP address rejects the whole table, not just that entry.
    for (const bacnet::BdtEntry &e : *list) {
        if (e.bbmd.host != bacnet::HostNPort::Host::IpAddress || e.bbmd.address.size() != 16) {
            problem = "a BDT entry that is no IPv6 address";
            return std::nullopt;
        }
        u::Address a;
        std::copy(e.bbmd.address.begin(), e.bbmd.address.end(), a.address.begin());
        a.port = e.bbmd.port;
        out.push_back(a);
    }
    return out;
}

Table readPortTable(DeviceClient &client, const Peer &bbmd, std::uint32_t port, bool bdt)
{
    Table t;
    const std::uint32_t property =
            bdt ? bacnet::kPropBbmdBroadcastDistributionTable : bacnet::kPropBbmdForeignDeviceTable;
    const Confirmed c =
            client.read(bbmd, {bacnet::kObjectNetworkPort, port}, property, interruptFd());
    // Attempts and time are recorded whatever the outcome; readTable reports them only on success.
    t.attempts = c.attempts;
    t.elapsed = c.elapsed;
    if (!c.answer || c.answer->kind != bacnet::ConfirmedAnswer::Kind::ComplexAck) {
        t.code = confirmedFailure(c, bbmd, bdt ? "its BDT" : "its FDT", t.message);
        return t;
    }
    if (bdt) {
        std::string problem;
        if (auto list = bdtOf(c.answer->data, problem)) {
            t.bdt = std::move(*list);
        } else {
            t.code = kExitMalformed;
            t.message = bbmd.text() + " sent " + problem;
            return t;
        }
    } else {
        const auto list = bacnet::decodeFdtList(c.answer->data);
        if (!list) {
            t.code = kExitMalformed;
            t.message = bbmd.text() + " sent an FDT that cannot be read";
            return t;
        }
        // FDT entries are kept raw; fdtAddress decodes each address later, so one odd entry does
        // not fail the read.
        t.fdt = *list;
    }
    return t;
}

std::string bdtText(const std::vector<u::Address> &bdt)
{
    std::string text;
    for (const u::Address &a : bdt)
        text += u::addressText(a) + '\n';
    return text;
}

nlohmann::json bdtJson6(const std::vector<u::Address> &bdt)
{
    json list = json::array();
    for (const u::Address &a : bdt)
        list.push_back(addressJson(a));
    return list;
}

std::optional<u::Address> fdtAddress(const bacnet::FdtEntry &e)
{
    // Anything but exactly kAddressSize octets gives nothing, and the caller shows that entry
    // without an address.
    if (e.address.size() != u::kAddressSize)
        return std::nullopt;
    return u::decodeAddress(std::span(e.address).first<u::kAddressSize>());
}

u::Address entryOf(const std::string &text)
{
    const Peer p = resolve(parseHostPort(text));
    // A host that resolves to anything but IPv6 is a usage error.
    if (!p.ipv6)
        throw UsageError("\"" + text + "\" is not a B/IPv6 address ([v6]:port)");
    return p.b6();
}

std::uint8_t multicastScope(const std::string &text)
{
    // Lookup is exact and case-sensitive: both spellings of organisation are accepted, and "E" or
    // "e" for global, but "Site" is refused.
    static const std::map<std::string, std::uint8_t> names = {
            {"link", 2},         {"2", 2}, {"site", 5},    {"5", 5},  {"organisation", 8},
            {"organization", 8}, {"8", 8}, {"global", 14}, {"e", 14}, {"E", 14}};
    const auto found = names.find(text);
    if (found == names.end())
        throw UsageError("--multicast-scope \"" + text
                         + "\" is none of link (2), site (5), organisation (8), global (E)");
    return found->second;
}

std::string scopeName(std::uint8_t scope)
{
    // Any scope other than 2, 5 or 8 is named "global"; multicastScope only ever returns these
    // four values.
    const char *name = scope == 2 ? "link"
            : scope == 5          ? "site"
            : scope == 8          ? "organisation"
                                  : "global";
    return std::string(name) + " (" + u::ipv6Text(u::multicastGroup(scope)) + ")";
}

} // namespace ctl::ipv6
