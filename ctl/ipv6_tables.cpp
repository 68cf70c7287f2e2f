/*
 * info and readTable, which reach an IPv6 BBMD only through BACnet ReadProperty on its Network
 * Port. Both start with findPort on a fresh engine and DeviceClient. info then reports the
 * device's identity and port properties, while readTable goes on to readPortTable for the BDT or
 * FDT property. Results go to the JSON report and, unless JSON output is asked for, as lines of
 * text.
 */
#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/interrupt.h"
#include "ctl/network_port.h"
#include "ctl/output.h"

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

int info(Context &ctx, const Peer &bbmd, std::optional<std::uint32_t> port)
{
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, port, true);
    // Only a failed identity read leaves nothing to show. A device with no IPv6 port still has its
    // identity printed, and fails at the check below.
    if (f.code != kExitOk && f.device == 0)
        return ctx.finish(f.code, f.message);
    json device = {{"instance", f.device}, {"name", f.name}};
    device["protocol_revision"] = f.revision ? json(*f.revision) : json(nullptr);
    device["vendor_id"] = f.vendor ? json(*f.vendor) : json(nullptr);
    ctx.report["device"] = device;
    // The BBMD's VMAC as the engine knows it; null in JSON and "-" in text when it is unknown.
    const auto vmac = engine.vmacOf(bbmd);
    ctx.report["vmac"] = vmac ? json(u::vmacText(*vmac)) : json(nullptr);
    ctx.report["station_vmac"] = u::vmacText(engine.vmac());
    if (!ctx.common.json) {
        ctx.out() << "device " << f.device << " \"" << f.name << "\"";
        if (f.revision)
            ctx.out() << ", protocol revision " << *f.revision;
        ctx.out() << "\nanswered from " << bbmd.text() << ", VMAC "
                  << (vmac ? u::vmacText(*vmac) : std::string("-")) << '\n';
    }
    if (!f.port)
        return ctx.finish(f.code, f.message);
    const Port6 &p = *f.port;
    // Mode values 0 to 2 are named; any other value, or a mode that could not be read, is null in
    // JSON and "-" in text.
    const char *modes[] = {"normal", "foreign", "bbmd"};
    json j = {{"instance", p.instance}, {"network_type", kNetworkTypeIpv6}};
    j["ipv6_mode"] = p.mode && *p.mode < 3 ? json(modes[*p.mode]) : json(nullptr);
    j["ipv6_address"] = p.address ? json(octetAddress(p.address)) : json(nullptr);
    if (p.prefix)
        j["ipv6_prefix_length"] = *p.prefix;
    if (p.udpPort)
        j["udp_port"] = *p.udpPort;
    j["multicast_address"] = p.multicast ? json(octetAddress(p.multicast)) : json(nullptr);
    if (p.acceptFd)
        j["accept_fd_registrations"] = *p.acceptFd;
    if (p.changesPending)
        j["changes_pending"] = *p.changesPending;
    ctx.report["network_port"] = j;
    if (!ctx.common.json) {
        ctx.out() << "network-port " << p.instance << ": IPv6, mode "
                  << (p.mode && *p.mode < 3 ? modes[*p.mode] : "-") << ", address "
                  << octetAddress(p.address) << '/' << (p.prefix ? std::to_string(*p.prefix) : "-")
                  << ", port " << (p.udpPort ? std::to_string(*p.udpPort) : "-") << ", multicast "
                  << octetAddress(p.multicast) << '\n';
    }
    // Measured on a real device: it reads its own address as zeros. The address
    // that counts is the one that answered.
    json notes = json::array();
    // Either property reading as zeros raises the note; properties that could not be read never
    // do.
    if (allZero(p.address) || allZero(p.multicast)) {
        const std::string note = bbmd.addressText()
                + " reads its own IPv6 address or multicast group as all zeros; the address "
                  "shown is the one that answered";
        ctx.note(note);
        notes.push_back(note);
    }
    ctx.report["notes"] = notes;
    return ctx.finish(kExitOk);
}

int readTable(Context &ctx, const Peer &bbmd, const std::string &via,
              std::optional<std::uint32_t> port, bool bdt)
{
    // "auto" is accepted and reported as network-port, the only way Annex U offers.
    if (via != "network-port" && via != "auto")
        throw UsageError("BACnet/IPv6 has no " + std::string(bdt ? "Read-BDT" : "Read-FDT")
                         + ": an IPv6 BBMD's tables are read only through its Network Port "
                           "(--via network-port)");
    ctx.report["via"] = "network-port";
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, port, false);
    // Unlike info, any failure of findPort ends the command, so f.port is set from here on.
    if (f.code != kExitOk)
        return ctx.finish(f.code, f.message);
    ctx.report["network_port"] = {{"instance", f.port->instance}};
    const Table t = readPortTable(client, bbmd, f.port->instance, bdt);
    if (t.code != kExitOk)
        return ctx.finish(t.code, t.message);
    ctx.report["attempts"] = t.attempts;
    ctx.report["elapsed_ms"] = static_cast<double>(t.elapsed.count()) / 1000.0;
    if (bdt) {
        ctx.report["bdt"] = bdtJson6(t.bdt);
        if (!ctx.common.json)
            ctx.out() << "# Broadcast Distribution Table of " << bbmd.text() << '\n'
                      << bdtText(t.bdt);
        return ctx.finish(kExitOk);
    }
    json list = json::array();
    // An entry whose address does not decode is still listed, with a null address in JSON and "?"
    // in text, keeping its TTL and remaining time.
    for (const bacnet::FdtEntry &e : t.fdt) {
        const auto a = fdtAddress(e);
        json j = a ? addressJson(*a) : json({{"address", nullptr}});
        j["ttl"] = e.timeToLive;
        j["remaining"] = e.remaining;
        list.push_back(j);
        if (!ctx.common.json)
            ctx.out() << (a ? u::addressText(*a) : std::string("?")) << ' ' << e.timeToLive << ' '
                      << e.remaining << '\n';
    }
    ctx.report["fdt"] = list;
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
