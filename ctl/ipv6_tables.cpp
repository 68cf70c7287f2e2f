#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/network_port.h"
#include "ctl/output.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

int info(Context &ctx, const Peer &bbmd, std::optional<std::uint32_t> port)
{
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, port, true);
    if (f.code != kExitOk && f.device == 0)
        return ctx.finish(f.code, f.message);
    json device = {{"instance", f.device}, {"name", f.name}};
    device["protocol_revision"] = f.revision ? json(*f.revision) : json(nullptr);
    device["vendor_id"] = f.vendor ? json(*f.vendor) : json(nullptr);
    ctx.report["device"] = device;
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
    if (via != "network-port" && via != "auto")
        throw UsageError("BACnet/IPv6 has no " + std::string(bdt ? "Read-BDT" : "Read-FDT")
                         + ": an IPv6 BBMD's tables are read only through its Network Port "
                           "(--via network-port)");
    ctx.report["via"] = "network-port";
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, port, false);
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

int writeBdt(Context &ctx, const Peer &bbmd, const WriteRequest &request)
{
    const std::vector<std::uint8_t> text = readInput(request.file, 1 << 20);
    std::vector<u::Address> table;
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = line.substr(0, line.find_first_of("#;"));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        try {
            table.push_back(entryOf(line));
        } catch (const UsageError &e) {
            throw UsageError(request.file + ':' + std::to_string(number) + ": " + e.what());
        }
    }
    if (table.empty() && !request.allowEmpty)
        return ctx.finish(kExitUsage,
                          request.file
                                  + " holds no entry: nothing written (--allow-empty "
                                    "writes an empty table)");
    std::vector<bacnet::BdtEntry> entries;
    for (const u::Address &a : table) {
        bacnet::BdtEntry e;
        e.bbmd.host = bacnet::HostNPort::Host::IpAddress;
        e.bbmd.address.assign(a.address.begin(), a.address.end());
        e.bbmd.port = a.port;
        entries.push_back(std::move(e)); // no mask in Annex U: 25 octets each
    }
    std::vector<std::uint8_t> value(16 + entries.size() * 32);
    bacnet::Writer w(value);
    bacnet::encodeBdtValue(w, entries);
    value.resize(w.finish());
    ctx.report["entries"] = bdtJson6(table);
    ctx.report["dry_run"] = request.dryRun;
    ctx.report["backup"] = request.backup.empty() ? json(nullptr) : json(request.backup);
    ctx.report["changes"] = nullptr;
    if (request.dryRun) {
        ctx.report["value"] = hexOctets(value);
        if (!ctx.common.json)
            ctx.out() << "would write " << bvll::counted(table.size(), "entry", "entries")
                      << " to the Network Port of " << bbmd.text() << " (" << value.size()
                      << " octets):\n"
                      << bdtText(table);
        return ctx.finish(kExitOk);
    }
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, request.port, false);
    if (f.code != kExitOk)
        return ctx.finish(f.code, f.message);
    const std::uint32_t port = f.port->instance;
    ctx.report["network_port"] = {{"instance", port}};
    const Table before = readPortTable(client, bbmd, port, true);
    if (before.code != kExitOk)
        return ctx.finish(before.code, "nothing written: " + before.message);
    ctx.report["before"] = bdtJson6(before.bdt);
    json changes = json::array();
    const auto change = [&](const char *kind, const u::Address &a) {
        json c = addressJson(a);
        c["change"] = kind;
        changes.push_back(c);
    };
    for (const u::Address &a : before.bdt)
        if (std::find(table.begin(), table.end(), a) == table.end())
            change("removed", a);
    for (const u::Address &a : table)
        if (std::find(before.bdt.begin(), before.bdt.end(), a) == before.bdt.end())
            change("added", a);
    ctx.report["changes"] = changes;
    if (!request.backup.empty()) {
        std::ofstream out(request.backup, std::ios::trunc);
        out << "# Broadcast Distribution Table of " << bbmd.text() << '\n' << bdtText(before.bdt);
        if (!out.flush())
            return ctx.finish(kExitFileError,
                              "nothing written: cannot write the backup " + request.backup + ": "
                                      + std::strerror(errno));
    }
    if (interrupted())
        return ctx.finish(kExitInterrupted, "interrupted: nothing written");
    const Confirmed c =
            client.write(bbmd, {bacnet::kObjectNetworkPort, port},
                         bacnet::kPropBbmdBroadcastDistributionTable, value, interruptFd());
    if (!c.answer || c.answer->kind != bacnet::ConfirmedAnswer::Kind::SimpleAck) {
        std::string message;
        const int code = confirmedFailure(c, bbmd, "the write of its BDT", message);
        return ctx.finish(code, message);
    }
    // Every write read back: a device may acknowledge and keep its old table.
    const Table after = readPortTable(client, bbmd, port, true);
    if (after.code != kExitOk)
        return ctx.finish(after.code, "written, but cannot read it back: " + after.message);
    ctx.report["after"] = bdtJson6(after.bdt);
    if (after.bdt != table)
        return ctx.finish(kExitVerifyMismatch,
                          bbmd.text() + " acknowledged the write, but its table reads back as "
                                  + bvll::counted(after.bdt.size(), "entry", "entries")
                                  + ", not the " + std::to_string(table.size()) + " written");
    if (!ctx.common.json)
        ctx.out() << "wrote " << bvll::counted(table.size(), "entry", "entries") << " to "
                  << bbmd.text() << " network-port " << port << "; read back the same\n";
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
