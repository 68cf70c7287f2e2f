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
    LocalOptions local;
};

struct Device
{
    std::uint32_t instance = 0;
    Peer address; // the B/IP address it answered from
    std::optional<std::uint16_t> network; // a routed device: its network and MAC there
    bacnet::MacAddress mac;
    std::uint32_t maxApdu = 0;
    std::uint32_t segmentation = 0;
    std::uint16_t vendor = 0;
    int answers = 0;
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

json deviceJson(const Device &d)
{
    json j = {{"instance", d.instance},
              {"address", peerJson(d.address)},
              {"max_apdu", d.maxApdu},
              {"segmentation", std::string(bacnet::segmentationText(d.segmentation))},
              {"vendor", d.vendor},
              {"answers", d.answers}};
    if (d.network) {
        j["network"] = *d.network;
        j["mac"] = macText(d.mac);
    }
    return j;
}

std::string deviceLine(const Device &d)
{
    std::string line = "device " + std::to_string(d.instance) + ' ' + d.address.text();
    if (d.network)
        line += " network " + std::to_string(*d.network) + " mac " + macText(d.mac);
    line += " max-apdu " + std::to_string(d.maxApdu) + ' '
            + bacnet::segmentationText(d.segmentation) + " vendor " + std::to_string(d.vendor);
    return line;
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
    const Peer bbmd = resolveUnicast(options.host);
    ctx.report["bbmd"] = peerJson(bbmd);
    if (bbmd.ipv6) {
        ipv6::WhoIsRequest r;
        if (range)
            r.range = std::pair(range->low, range->high);
        r.wait = options.wait;
        r.ttl = static_cast<std::uint16_t>(options.ttl);
        r.local = options.local;
        return ipv6::whoIs(ctx, bbmd, r);
    }
    Engine engine(localPeer(options.local));
    attachVerbose(ctx, engine);

    // Every I-Am that comes while the session lasts; one entry per device.
    std::map<std::uint32_t, Device> devices;
    std::size_t iAms = 0;
    engine.onUnmatched([&](const Arrival &a) {
        if (auto d = iAmOf(a)) {
            ++iAms;
            Device &known = devices.try_emplace(d->instance, *d).first->second;
            ++known.answers;
        }
    });

    ForeignDeviceSession session(ctx, engine, bbmd, static_cast<std::uint16_t>(options.ttl));
    const Asked registered = session.start();
    if (registered.code != kExitOk)
        return ctx.finish(registered.code, registered.message);
    const Peer local = session.local();
    const auto seen = session.seenAs();
    ctx.report["local"] = peerJson(local);
    ctx.report["seen_as"] = seen ? peerJson(*seen) : json(nullptr);
    if (!seen)
        ctx.note("cannot tell how " + bbmd.text()
                 + " sees this station: its Foreign Device Table did not say");
    else if (!(*seen == local))
        ctx.note("warning: " + bbmd.text() + " sees this station as " + seen->text() + ", not "
                 + local.text()
                 + ": it is behind NAT, and a BBMD that does not know its public address "
                   "forwards to the wrong place");

    // The broadcast through the BBMD: a NAK (0x0060) says it was not taken.
    std::optional<Outcome> sent;
    Request request =
            makeRequest(ctx, bbmd, Function::DistributeBroadcastToNetwork, whoIsRequest(range));
    const auto wait = std::chrono::milliseconds(static_cast<long>(options.wait * 1000));
    request.timeout = wait;
    request.retries = 0;
    engine.submit(std::move(request), [&](Engine::Id, Outcome &&o) { sent = std::move(o); });
    const bool whole = session.runFor(wait);
    const Asked deleted = session.end();

    // The report speaks of the Who-Is, not of the requests around it.
    for (const char *key : {"attempts", "elapsed_ms", "result"})
        ctx.report.erase(key);
    ctx.report["deleted"] = deleted.code == kExitOk;
    ctx.report["iams"] = iAms;
    ctx.report["drops"] = engine.drops();
    json list = json::array();
    for (const auto &[instance, d] : devices) {
        list.push_back(deviceJson(d));
        if (!ctx.common.json)
            ctx.out() << deviceLine(d) << '\n';
    }
    ctx.report["devices"] = std::move(list);
    ctx.note(bvll::counted(devices.size(), "device", "devices") + " answered ("
             + bvll::counted(iAms, "I-Am", "I-Ams") + ", " + std::to_string(engine.drops())
             + " datagrams dropped by the system)");
    if (sent && sent->status == Outcome::Status::Answered && sent->kind.isResult
        && sent->kind.resultCode != bvll::kResultSuccess)
        return ctx.finish(kExitNak,
                          bbmd.text() + " refused to distribute the Who-Is: "
                                  + resultCodeText(sent->kind.resultCode));
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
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
lists each device once, by instance:
  device 1001 192.0.2.10:47808 max-apdu 1476 segmented-both vendor 260
  device 2002 192.0.2.11:47808 network 5 mac 0A max-apdu 480 no-segmentation vendor 7
The address is the B/IP address the I-Am came from (a Forwarded-NPDU's originator, or
the sender); "network N mac M" is the routed network and MAC a router gave as its
source. When the BBMD sees this station at another address than its own, a warning
says that it is behind NAT: a BBMD that does not know the public address forwards to
the wrong place. A refused registration (0x0030) or Who-Is (0x0060) is a NAK.

JSON: {"command": "who-is", "bbmd": {...}, "local": {"address": "...", "port": N},
       "seen_as": {"address": "...", "port": N} or null, "iams": 12, "drops": 0,
       "devices": [{"instance": 1001, "address": {"address": "...", "port": 47808},
                    "network": 5, "mac": "0A", "max_apdu": 1476,
                    "segmentation": "segmented-both", "vendor": 260, "answers": 1}], ...}
)";

std::vector<Command> whoIsCommands()
{
    return {{"who-is",
             "Join the BBMD's network as a foreign device, send a Who-Is through it and list "
             "the devices that answer",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<WhoIsOptions>();
                 addHostArgument(sub, o->host);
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
                 addLocalOptions(sub, o->local);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kWhoIsFooter));
                 return [&ctx, o] { return whoIs(ctx, *o); };
             }}};
}

} // namespace ctl
