// who-is: join the BBMD's network as a foreign device, ask every device through
// it, and list each device that answers once.

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/command_table.h"
#include "ctl/fd_session.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/options.h"
#include "ctl/output.h"

#include <CLI/CLI.hpp>

#include <map>
#include <memory>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;

struct WhoIsOptions
{
    std::string host;
    std::vector<std::int64_t> range;
    double wait = 3;
    int ttl = 60;
    std::size_t maxDevices = 100000;
    LocalOptions local;
    std::string linkInterface; // --local: BACnet/IPv6 multicast on this link
    std::string scope = "site";
};

// One I-Am as decoded.
struct Device
{
    std::uint32_t instance = 0;
    Peer address; // the B/IP address it answered from
    std::optional<std::uint16_t> network; // a routed device: its network and MAC there
    bacnet::MacAddress mac;
    std::uint32_t maxApdu = 0;
    std::uint32_t segmentation = 0;
    std::uint16_t vendor = 0;
};

// Who-Is as a global broadcast, so that routers pass it to every network.
std::vector<std::uint8_t> whoIsRequest(const std::optional<bacnet::InstanceRange> &range)
{
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
    bacnet::encodeWhoIs(w, {range});
    bacnet::Npdu npdu;
    npdu.dnet = 0xFFFF;
    std::vector<std::uint8_t> out(64);
    out.resize(bacnet::buildMessage(
            out, static_cast<std::uint8_t>(Function::DistributeBroadcastToNetwork), npdu,
            w.written()));
    return out;
}

// The device an I-Am speaks for, with the address it came from: a Forwarded-NPDU
// names its originator, any other message its sender.
std::optional<Device> iAmOf(const Arrival &a)
{
    const auto header = bvll::readHeader(a.octets);
    if (!header || header->type != bvll::kBvlcType || header->length != a.octets.size())
        return std::nullopt;
    Device d;
    std::span<const std::uint8_t> npdu;
    const auto f = static_cast<Function>(header->function);
    if (f == Function::ForwardedNpdu && a.octets.size() >= 10) {
        const auto origin = bvll::decodeBipAddress(a.octets.subspan(4).first<6>());
        d.address = {origin.address, origin.port};
        npdu = a.octets.subspan(10);
    } else if (f == Function::OriginalUnicastNpdu || f == Function::OriginalBroadcastNpdu) {
        d.address = a.from;
        npdu = a.octets.subspan(4);
    } else {
        return std::nullopt;
    }
    const auto decoded = bacnet::decodeNpdu(npdu);
    if (!decoded || decoded->npdu.networkMessage)
        return std::nullopt;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kIAm)
        return std::nullopt;
    const auto iam = bacnet::decodeIAm(apdu->body);
    if (!iam || iam->device.type != bacnet::kObjectDevice)
        return std::nullopt;
    d.instance = iam->device.instance;
    d.maxApdu = iam->maxApduLengthAccepted;
    d.segmentation = iam->segmentation;
    d.vendor = iam->vendorId;
    if (decoded->npdu.snet) {
        d.network = decoded->npdu.snet;
        d.mac = decoded->npdu.sadr;
    }
    return d;
}

std::string macText(const bacnet::MacAddress &mac)
{
    std::string out;
    for (const std::uint8_t o : mac.view()) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty())
            out += ':';
        out += digits[o >> 4];
        out += digits[o & 0x0F];
    }
    return out;
}

// The devices heard, kept compact (some 80 octets each with the map's own): any
// sender on the network can send I-Ams, as many as it likes. A device is its
// instance and where it answered from, so that one instance from two addresses
// stays two lines.
class DeviceList
{
public:
    struct Key
    {
        std::uint32_t instance = 0;
        bvll::Ipv4 address {};
        std::uint16_t port = 0;
        bool routed = false;
        std::uint16_t network = 0;
        std::uint8_t macSize = 0;
        std::array<std::uint8_t, bacnet::kMaxMacSize> mac {};
        auto operator<=>(const Key &) const = default;
    };
    struct Heard
    {
        std::uint32_t maxApdu = 0;
        std::uint32_t segmentation = 0;
        std::uint32_t answers = 0;
        std::uint16_t vendor = 0;
    };

    explicit DeviceList(std::size_t most) : most_(most) { }

    void add(const Device &d)
    {
        ++iAms_;
        Key k;
        k.instance = d.instance;
        k.address = d.address.address;
        k.port = d.address.port;
        k.routed = d.network.has_value();
        k.network = d.network.value_or(0);
        k.macSize = d.mac.size;
        k.mac = d.mac.octets;
        auto found = devices_.find(k);
        if (found == devices_.end()) {
            if (devices_.size() >= most_) {
                ++notKept_;
                return;
            }
            found = devices_.emplace(k, Heard {d.maxApdu, d.segmentation, 0, d.vendor}).first;
        }
        ++found->second.answers;
    }

    const std::map<Key, Heard> &devices() const { return devices_; }
    std::size_t iAms() const { return iAms_; }
    std::size_t notKept() const { return notKept_; }
    std::size_t most() const { return most_; }
    // Whether another device of the list has this one's instance.
    bool duplicate(std::map<Key, Heard>::const_iterator at) const
    {
        const auto next = std::next(at);
        return (next != devices_.end() && next->first.instance == at->first.instance)
                || (at != devices_.begin() && std::prev(at)->first.instance == at->first.instance);
    }

private:
    std::size_t most_;
    std::map<Key, Heard> devices_;
    std::size_t iAms_ = 0;
    std::size_t notKept_ = 0;
};

std::string macText(const DeviceList::Key &k)
{
    bacnet::MacAddress mac;
    mac.octets = k.mac;
    mac.size = k.macSize;
    return macText(mac);
}

Peer addressOf(const DeviceList::Key &k)
{
    return {k.address, k.port};
}

json deviceJson(const DeviceList::Key &k, const DeviceList::Heard &h, bool duplicate)
{
    json j = {{"instance", k.instance},
              {"address", peerJson(addressOf(k))},
              {"max_apdu", h.maxApdu},
              {"segmentation", std::string(bacnet::segmentationText(h.segmentation))},
              {"vendor", h.vendor},
              {"answers", h.answers}};
    if (k.routed) {
        j["network"] = k.network;
        j["mac"] = macText(k);
    }
    if (duplicate)
        j["duplicate_instance"] = true;
    return j;
}

std::string deviceLine(const DeviceList::Key &k, const DeviceList::Heard &h)
{
    std::string line = "device " + std::to_string(k.instance) + ' ' + addressOf(k).text();
    if (k.routed)
        line += " network " + std::to_string(k.network) + " mac " + macText(k);
    line += " max-apdu " + std::to_string(h.maxApdu) + ' '
            + bacnet::segmentationText(h.segmentation) + " vendor " + std::to_string(h.vendor);
    return line;
}

// "warning: device 7 answered from 3 addresses: ..." for each instance heard from
// more than one (a fault on any site: an instance is unique on the internetwork).
void warnDuplicates(Context &ctx, const DeviceList &list)
{
    constexpr std::size_t kMostShown = 10;
    const auto &devices = list.devices();
    std::size_t instances = 0;
    for (auto at = devices.begin(); at != devices.end();) {
        auto end = at;
        std::string where;
        std::size_t n = 0;
        for (; end != devices.end() && end->first.instance == at->first.instance; ++end, ++n)
            if (n < 4)
                where += (n == 0 ? "" : ", ") + addressOf(end->first).text();
        if (n > 1 && ++instances <= kMostShown)
            ctx.note("warning: device " + std::to_string(at->first.instance) + " answered from "
                     + std::to_string(n) + " addresses: " + where + (n > 4 ? ", ..." : "")
                     + " (two devices with one instance: each must be unique on the "
                       "internetwork)");
        at = end;
    }
    if (instances > kMostShown)
        ctx.note("warning: " + std::to_string(instances - kMostShown)
                 + " more instances answered from several addresses");
    ctx.report["duplicate_instances"] = instances;
}

// What became of the registration's entry, for the message a command ends with.
std::string deletedText(const Asked &deleted)
{
    return deleted.code == kExitOk ? "the registration deleted again" : deleted.message;
}

int whoIs(Context &ctx, const WhoIsOptions &options)
{
    std::optional<bacnet::InstanceRange> range;
    if (!options.range.empty()) {
        const auto low = options.range[0];
        const auto high = options.range[1];
        if (low < 0 || high < low || high > bacnet::kMaxInstance)
            throw UsageError("--range " + std::to_string(low) + ' ' + std::to_string(high)
                             + ": LOW and HIGH must be instances with 0 <= LOW <= HIGH <= "
                             + std::to_string(bacnet::kMaxInstance));
        range = bacnet::InstanceRange {static_cast<std::uint32_t>(low),
                                       static_cast<std::uint32_t>(high)};
    }
    ipv6::WhoIsRequest r;
    if (range)
        r.range = std::pair(range->low, range->high);
    r.wait = options.wait;
    r.ttl = static_cast<std::uint16_t>(options.ttl);
    r.maxDevices = options.maxDevices;
    r.local = options.local;
    if (!options.linkInterface.empty()) {
        if (!options.host.empty())
            throw UsageError("--local asks the link, not a BBMD: no HOST with it");
        return ipv6::whoIsLocal(ctx, options.linkInterface, ipv6::multicastScope(options.scope), r);
    }
    if (options.host.empty())
        throw UsageError("HOST[:PORT] is required (or --local IFACE for BACnet/IPv6)");
    const Peer bbmd = resolveUnicast(options.host);
    ctx.report["bbmd"] = peerJson(bbmd);
    if (bbmd.ipv6)
        return ipv6::whoIs(ctx, bbmd, r);
    Engine engine(localPeer(options.local));
    attachVerbose(ctx, engine);

    // Every I-Am that comes while the session lasts; one entry per device.
    DeviceList heard(options.maxDevices);
    struct Forget
    {
        Context &ctx;
        ~Forget() { ctx.streamed = {}; }
    } forget {ctx}; // the list's writer must not outlive the list
    engine.onUnmatched([&](const Arrival &a) {
        if (const auto d = iAmOf(a))
            heard.add(*d);
    });

    ForeignDeviceSession session(ctx, engine, bbmd, static_cast<std::uint16_t>(options.ttl));
    const auto endSession = [&] {
        const Asked deleted = session.end();
        ctx.report["deleted"] = deleted.code == kExitOk;
        return deletedText(deleted);
    };
    const Asked registered = session.start();
    if (registered.code != kExitOk) {
        // Asked and not refused: the entry may be there all the same.
        if (!registered.outcome.sent() || registered.outcome.status == Outcome::Status::Answered)
            return ctx.finish(registered.code, registered.message);
        return ctx.finish(registered.code,
                          registered.message + "; no Who-Is sent; " + endSession());
    }
    if (interrupted())
        return ctx.finish(kExitInterrupted,
                          "interrupted as " + bbmd.text()
                                  + " took the registration: no Who-Is sent; " + endSession());
    const SeenAs seen = session.seenAs();
    tellSeenAs(ctx, seen, false);
    if (seen.interrupted)
        return ctx.finish(kExitInterrupted,
                          "interrupted before " + bbmd.text()
                                  + " answered Read-FDT: no Who-Is sent; " + endSession());

    // The broadcast through the BBMD: a NAK (0x0060) says it was not taken.
    std::optional<Outcome> sent;
    Request request =
            makeRequest(ctx, bbmd, Function::DistributeBroadcastToNetwork, whoIsRequest(range));
    const auto wait = std::chrono::milliseconds(static_cast<long>(options.wait * 1000));
    request.timeout = wait;
    request.retries = 0;
    const Engine::Id id = engine.submit(std::move(request),
                                        [&](Engine::Id, Outcome &&o) { sent = std::move(o); });
    const bool whole = session.runFor(wait);
    // Its wait is the command's: cut short, it must not hold up the delete.
    if (engine.pending(id)) {
        sent.emplace();
        sent->attempts = engine.attempts(id);
        engine.cancel(id);
    }
    const Asked deleted = session.end();

    // The report speaks of the Who-Is, not of the requests around it.
    for (const char *key : {"attempts", "elapsed_ms", "result"})
        ctx.report.erase(key);
    ctx.report["deleted"] = deleted.code == kExitOk;
    ctx.report["iams"] = heard.iAms();
    ctx.report["drops"] = engine.drops();
    ctx.report["max_devices"] = heard.most();
    ctx.report["not_kept"] = heard.notKept();
    warnDuplicates(ctx, heard);
    // Written device by device: a document of them all would be ten times the list.
    const auto &devices = heard.devices();
    if (ctx.common.json) {
        ctx.streamed = Context::Streamed {
                "devices", [&](std::ostream &out) {
                    for (auto at = devices.begin(); at != devices.end(); ++at)
                        out << (at == devices.begin() ? "" : ",")
                            << deviceJson(at->first, at->second, heard.duplicate(at))
                                        .dump(-1, ' ', false, json::error_handler_t::replace);
                }};
    } else {
        for (const auto &[key, h] : devices)
            ctx.out() << deviceLine(key, h) << '\n';
    }
    ctx.note(bvll::counted(devices.size(), "device", "devices") + " answered ("
             + bvll::counted(heard.iAms(), "I-Am", "I-Ams") + ", "
             + bvll::counted(engine.drops(), "datagram", "datagrams") + " dropped by the system)");
    if (heard.notKept() > 0)
        ctx.note("the list holds the first " + std::to_string(heard.most())
                 + " devices (--max-devices): " + bvll::counted(heard.notKept(), "I-Am", "I-Ams")
                 + " of others not kept");
    if (sent && sent->status == Outcome::Status::Answered && sent->kind.isResult
        && sent->kind.resultCode != bvll::kResultSuccess) {
        if (deleted.code != kExitOk)
            ctx.note(deleted.message);
        return ctx.finish(kExitNak,
                          bbmd.text() + " refused to distribute the Who-Is: "
                                  + resultCodeText(sent->kind.resultCode));
    }
    if (!whole)
        return ctx.finish(kExitInterrupted,
                          std::string(sent && sent->sent() ? "interrupted before the wait was over"
                                                           : "interrupted: no Who-Is sent")
                                  + "; " + deletedText(deleted));
    if (deleted.code != kExitOk)
        return ctx.finish(deleted.code, deleted.message);
    return ctx.finish(kExitOk);
}

} // namespace

constexpr const char *kWhoIsFooter = R"(
Joins the BBMD's network from here: registers this command's socket as a foreign
device (--ttl, renewed at half of it), reads the BBMD's Foreign Device Table to see
how the BBMD sees this station, sends one Who-Is through the BBMD as a
Distribute-Broadcast-To-Network (a global broadcast, DNET 65535, so that routers pass
it on), collects the I-Am answers for --wait seconds, deletes its registration and
lists each device once, by instance and the address it answered from:
  device 1001 192.0.2.10:47808 max-apdu 1476 segmented-both vendor 260
  device 2002 192.0.2.11:47808 network 5 mac 0A max-apdu 480 no-segmentation vendor 7
The address is the B/IP address the I-Am came from (a Forwarded-NPDU's originator, or
the sender); "network N mac M" is the routed network and MAC a router gave as its
source. One instance from several addresses is several lines and a warning. At most
--max-devices devices are kept; the I-Ams of others are counted in a note.
"BBMD A:P sees this station as X:Q" (standard error) is the entry the BBMD holds;
where X:Q is not this station's address, a NAT is between them and what the BBMD and
the devices send back goes to X:Q.
A signal before the Who-Is sends none; the registration is deleted however it ends,
and a delete that did not succeed is said ("the entry A:P may remain until its
time-to-live runs out"). A refused registration (0x0030) or Who-Is (0x0060) is a NAK.

JSON: {"command": "who-is", "bbmd": {...}, "local": {"address": "...", "port": N},
       "seen_as": {"address": "...", "port": N} or null, "iams": 12, "drops": 0,
       "max_devices": 100000, "not_kept": 0, "duplicate_instances": 0,
       "devices": [{"instance": 1001, "address": {"address": "...", "port": 47808},
                    "network": 5, "mac": "0A", "max_apdu": 1476,
                    "segmentation": "segmented-both", "vendor": 260, "answers": 1,
                    "duplicate_instance": true (only then)}], ...}
)";

std::vector<Command> whoIsCommands()
{
    return {{"who-is",
             "Join the BBMD's network as a foreign device, send a Who-Is through it and list "
             "the devices that answer",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<WhoIsOptions>();
                 addHostArgument(sub, o->host);
                 sub.get_option("HOST[:PORT]")->required(false);
                 sub.add_option("--local", o->linkInterface,
                                "BACnet/IPv6: a multicast Who-Is to FF0X::BAC0 on this interface "
                                "instead of through a BBMD");
                 sub.add_option("--multicast-scope", o->scope,
                                "The group of --local: link (FF02), site (FF05, default), "
                                "organisation (FF08) or global (FF0E)");
                 sub.add_option("--range", o->range, "Only devices with instances LOW to HIGH")
                         ->expected(2)
                         ->type_name("LOW HIGH");
                 sub.add_option("--wait", o->wait,
                                "Seconds to collect I-Am answers, 0.001 to 86400 (default 3)")
                         ->check(CLI::Validator(
                                 [](std::string &t) {
                                     return checkSeconds(t, kShortestWait, kLongestWait, false);
                                 },
                                 "SECONDS"));
                 sub.add_option("--ttl", o->ttl,
                                "Time-to-live of the registration in seconds, renewed at half "
                                "(default 60)")
                         ->check(CLI::Range(1, 65535));
                 sub.add_option("--max-devices", o->maxDevices,
                                "Devices kept for the list, 1 to 10000000 (default 100000): the "
                                "I-Ams of others are counted, not kept")
                         ->check(CLI::Range(std::size_t {1}, std::size_t {10000000}));
                 addLocalOptions(sub, o->local);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kWhoIsFooter));
                 return [&ctx, o] { return whoIs(ctx, *o); };
             }}};
}

} // namespace ctl
