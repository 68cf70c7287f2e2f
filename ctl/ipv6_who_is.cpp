#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/interrupt.h"
#include "ctl/output.h"
#include "net/lookup.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

namespace {

struct Heard
{
    bacnet::IAmRequest iAm;
    Peer from;
    std::optional<bvll::ipv6::Vmac> vmac;
    int answers = 0;
};

std::vector<std::uint8_t> whoIsNpdu(const WhoIsRequest &request)
{
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
    std::optional<bacnet::InstanceRange> range;
    if (request.range)
        range = bacnet::InstanceRange {request.range->first, request.range->second};
    bacnet::encodeWhoIs(w, {range});
    std::vector<std::uint8_t> out(64);
    bacnet::Writer n(out);
    bacnet::Npdu npdu;
    npdu.dnet = 0xFFFF;
    bacnet::encodeNpdu(n, npdu);
    n.raw(w.written());
    out.resize(n.finish());
    return out;
}

std::optional<bacnet::IAmRequest> iAmOf(std::span<const std::uint8_t> annexJ)
{
    if (annexJ.size() < 4)
        return std::nullopt;
    const auto n = bacnet::decodeNpdu(annexJ.subspan(4));
    if (!n || n->npdu.networkMessage)
        return std::nullopt;
    const auto apdu = bacnet::decodeApdu(n->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kIAm)
        return std::nullopt;
    return bacnet::decodeIAm(apdu->body);
}

// Every I-Am the engine hears, kept by instance with the VMAC it came from.
void collectIAms(Engine &engine, std::map<std::uint32_t, Heard> &devices, std::size_t &iAms)
{
    engine.onUnmatched([&](const Arrival &a) {
        if (const auto iAm = iAmOf(a.octets)) {
            ++iAms;
            Heard &h = devices.try_emplace(iAm->device.instance, Heard {*iAm, a.from, {}, 0})
                               .first->second;
            h.vmac = engine.vmacOf(a.from);
            ++h.answers;
        }
    });
}

int report(Context &ctx, Engine &engine, const std::map<std::uint32_t, Heard> &devices,
           std::size_t iAms, std::size_t maxDevices)
{
    json list = json::array();
    for (const auto &[instance, d] : devices) {
        json j = {{"instance", instance},
                  {"address", peerJson(d.from)},
                  {"max_apdu", d.iAm.maxApduLengthAccepted},
                  {"segmentation", std::string(bacnet::segmentationText(d.iAm.segmentation))},
                  {"vendor", d.iAm.vendorId},
                  {"answers", d.answers}};
        j["vmac"] = d.vmac ? json(u::vmacText(*d.vmac)) : json(nullptr);
        list.push_back(j);
        if (!ctx.common.json)
            ctx.out() << "device " << instance << " at " << d.from.text() << " VMAC "
                      << (d.vmac ? u::vmacText(*d.vmac) : std::string("-")) << '\n';
    }
    ctx.report["devices"] = list;
    ctx.report["iams"] = iAms;
    ctx.report["station_vmac"] = u::vmacText(engine.vmac());
    ctx.report["drops"] = engine.drops();
    ctx.report["max_devices"] = maxDevices;
    ctx.report["not_kept"] = 0;
    ctx.report["duplicate_instances"] = 0;
    ctx.note(bvll::counted(devices.size(), "device", "devices") + " answered ("
             + bvll::counted(iAms, "I-Am", "I-Ams") + ")");
    return kExitOk;
}

} // namespace

int whoIs(Context &ctx, const Peer &bbmd, const WhoIsRequest &request)
{
    Engine engine(request.local.bind.find(':') != std::string::npos || !request.local.port.empty()
                          ? std::optional(localPeer(request.local))
                          : std::nullopt);
    attachVerbose(ctx, engine);
    std::map<std::uint32_t, Heard> devices;
    std::size_t iAms = 0;
    collectIAms(engine, devices, iAms);
    std::vector<std::uint8_t> reg(16);
    reg.resize(u::buildRegisterForeignDevice(reg, engine.vmac(), request.ttl));
    const Asked registered = askResult(ctx, engine, bbmd, reg, Request::Kind::Change);
    ctx.report["local"] = peerJson(engine.localTowards(bbmd));
    // Annex U's FDT is the Network Port's: how the BBMD sees this station is not asked.
    ctx.report["seen_as"] = nullptr;
    if (registered.code != kExitOk)
        return ctx.finish(registered.code, "not registered, no Who-Is sent: " + registered.message);

    std::optional<Outcome> sent;
    Request r;
    r.to = bbmd;
    r.kind = Request::Kind::Change;
    r.octets.resize(64);
    r.octets.resize(
            u::buildDistributeBroadcastToNetwork(r.octets, engine.vmac(), whoIsNpdu(request)));
    r.timeout = std::chrono::milliseconds(static_cast<long>(request.wait * 1000));
    r.retries = 0;
    r.judge = [](std::span<const std::uint8_t> o) {
        Verdict v;
        if (u::isIpv6Bvll(o) && o.size() == 9 && o[1] == 0x00)
            v.kind = Verdict::Kind::Answer;
        return v;
    };
    engine.submit(std::move(r), [&](Engine::Id, Outcome &&o) { sent = std::move(o); });
    const bool whole = engine.runFor(
            std::chrono::milliseconds(static_cast<long>(request.wait * 1000)), interruptFd());
    clearInterrupt();
    // The registration is this command's own: taken off the table at the end.
    const Peer self = engine.localTowards(bbmd);
    std::vector<std::uint8_t> del(32);
    del.resize(u::buildDeleteForeignDeviceTableEntry(del, engine.vmac(), self.b6()));
    const Asked deleted = askResult(ctx, engine, bbmd, del, Request::Kind::CleanUp);
    for (const char *key : {"attempts", "elapsed_ms", "result"})
        ctx.report.erase(key);
    ctx.report["deleted"] = deleted.code == kExitOk;
    report(ctx, engine, devices, iAms, request.maxDevices);
    if (sent && sent->status == Outcome::Status::Answered) {
        const auto code = u::decode(sent->answer).message->resultCode.value_or(0);
        if (code != u::kResultSuccess)
            return ctx.finish(kExitNak,
                              bbmd.text()
                                      + " refused to distribute the Who-Is: " + resultText(code));
    }
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
    if (deleted.code != kExitOk)
        return ctx.finish(deleted.code, deleted.message);
    return ctx.finish(kExitOk);
}

int whoIsLocal(Context &ctx, const std::string &interface, std::uint8_t scope,
               const WhoIsRequest &request)
{
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0)
        throw UsageError("no interface \"" + interface + "\" on this machine (--interface)");
    ctx.report["scope"] = scopeName(scope);
    ctx.report["interface"] = interface;
    Engine engine;
    engine.openIpv6();
    attachVerbose(ctx, engine);
    std::map<std::uint32_t, Heard> devices;
    std::size_t iAms = 0;
    collectIAms(engine, devices, iAms);
    // The Who-Is goes from the engine's socket, so that unicast answers reach it.
    std::vector<std::uint8_t> octets(64);
    octets.resize(u::buildOriginalBroadcastNpdu(octets, engine.vmac(), whoIsNpdu(request)));
    const int fd = engine.ipv6Socket();
    const int ifIndex = static_cast<int>(index);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof ifIndex);
    const sockaddr_in6 to =
            net::socketAddress6(u::multicastGroup(scope), bvll::kDefaultPort, index);
    if (::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to)
        < 0)
        return ctx.finish(kExitNetworkError,
                          "send to " + u::ipv6Text(u::multicastGroup(scope)) + " on "
                                  + interface + ": " + std::strerror(errno));
    const bool whole = engine.runFor(
            std::chrono::milliseconds(static_cast<long>(request.wait * 1000)), interruptFd());
    report(ctx, engine, devices, iAms, request.maxDevices);
    ctx.note("asked " + scopeName(scope) + " on " + interface);
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
