// read-bdt, read-fdt and delete-fdt: one request each, the answer printed.

#include "bdt/bdt_diff.h"
#include "bdt/bdt_writer.h"
#include "bvll/answer.h"
#include "ctl/command_table.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/network_port.h"
#include "ctl/options.h"
#include "ctl/output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <tuple>

namespace ctl {
namespace {

using bvll::Function;

enum class Via { Bvll, NetworkPort, Both };

struct ReadOptions
{
    std::string host;
    std::string via = "bvll";
    std::optional<std::uint32_t> port;
};

Via viaOf(const std::string &text)
{
    return text == "network-port" ? Via::NetworkPort : text == "both" ? Via::Both : Via::Bvll;
}

// Addresses and time-to-live, in any order: the time remaining moves on between
// two reads.
bool sameFdt(std::vector<bvll::FdtEntry> a, std::vector<bvll::FdtEntry> b)
{
    const auto key = [](const bvll::FdtEntry &e) {
        return std::tuple(e.device.address, e.device.port, e.timeToLive);
    };
    const auto less = [&](const auto &x, const auto &y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const auto &x, const auto &y) { return key(x) == key(y); });
}

// One read of a table, through BVLL, the Network Port or both.
int readTable(Context &ctx, const ReadOptions &o, bool bdtTable)
{
    const Peer peer = resolveUnicast(o.host);
    ctx.report["bbmd"] = peerJson(peer);
    if (peer.ipv6)
        return ipv6::readTable(ctx, peer, o.via, o.port, bdtTable);
    const Via via = viaOf(o.via);
    ctx.report["via"] = o.via;
    Engine engine;
    attachVerbose(ctx, engine);
    std::vector<bvll::BdtEntry> bdt;
    std::vector<bvll::FdtEntry> fdt;
    if (via != Via::NetworkPort) {
        const Asked a = bdtTable ? ask(ctx, engine, peer, Function::ReadBroadcastDistributionTable,
                                       built(bvll::buildReadBroadcastDistributionTable))
                                 : ask(ctx, engine, peer, Function::ReadForeignDeviceTable,
                                       built(bvll::buildReadForeignDeviceTable));
        if (a.code != kExitOk)
            return ctx.finish(a.code, a.message);
        bdt = bvll::bdtEntriesOf(a.outcome.answer);
        fdt = bvll::fdtEntriesOf(a.outcome.answer);
    }
    if (via != Via::Bvll) {
        DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
        InquiryOptions options;
        options.portInstance = o.port;
        options.portProperties = false;
        const Inquiry inquiry = inquire(client, peer, options, interruptFd());
        if (inquiry.code != kExitOk)
            return ctx.finish(inquiry.code, inquiry.failure);
        for (const std::string &n : inquiry.notes)
            ctx.note(n);
        if (!inquiry.port)
            return ctx.finish(kExitNak,
                              peer.text() + " has no Network Port to read"
                                      + (inquiry.device.revision ? " (protocol revision "
                                                         + std::to_string(*inquiry.device.revision)
                                                         + ")"
                                                                 : std::string())
                                      + "; --via bvll reads its table");
        ctx.report["network_port"] = {{"instance", inquiry.port->instance}};
        const PortTable t = bdtTable
                ? readPortBdt(client, peer, inquiry.port->instance, interruptFd())
                : readPortFdt(client, peer, inquiry.port->instance, interruptFd());
        if (t.code != kExitOk)
            return ctx.finish(t.code, t.message);
        if (via == Via::NetworkPort) {
            ctx.report["attempts"] = t.attempts;
            ctx.report["elapsed_ms"] = static_cast<double>(t.elapsed.count()) / 1000.0;
        }
        if (via == Via::Both) {
            const bool same = bdtTable ? bdt::sameEntries(t.bdt, bdt) : sameFdt(t.fdt, fdt);
            ctx.report["views_agree"] = same;
            if (!same) {
                if (bdtTable) {
                    ctx.report["network_port_bdt"] = bdtJson(t.bdt);
                    ctx.report["bdt"] = bdtJson(bdt);
                    if (!ctx.common.json)
                        for (const bdt::Change &c : bdt::diff(bdt, t.bdt))
                            ctx.out() << (c.kind == bdt::Change::Kind::Removed
                                                  ? "only in Read-BDT:      "
                                                  : "only in network port:  ")
                                      << bdt::entryText(c.kind == bdt::Change::Kind::Removed
                                                                ? c.before
                                                                : c.after)
                                      << '\n';
                } else {
                    ctx.report["network_port_fdt"] = fdtJson(t.fdt);
                    ctx.report["fdt"] = fdtJson(fdt);
                    if (!ctx.common.json) {
                        for (const auto &e : fdt)
                            ctx.out() << "Read-FDT:     " << fdtLine(e) << '\n';
                        for (const auto &e : t.fdt)
                            ctx.out() << "network port: " << fdtLine(e) << '\n';
                    }
                }
                return ctx.finish(kExitVerifyMismatch,
                                  "the table read with BVLL and the Network Port's property "
                                  "differ");
            }
        }
        bdt = t.bdt;
        fdt = t.fdt;
    }
    if (bdtTable) {
        if (ctx.common.json)
            ctx.report["bdt"] = bdtJson(bdt);
        else
            ctx.out() << bdt::writeText(
                    bdt, "Broadcast Distribution Table of " + o.host + " (" + peer.text() + ")");
    } else {
        if (ctx.common.json)
            ctx.report["fdt"] = fdtJson(fdt);
        else
            for (const bvll::FdtEntry &e : fdt)
                ctx.out() << fdtLine(e) << '\n';
    }
    return ctx.finish(kExitOk);
}

void addViaOptions(CLI::App &sub, ReadOptions &o)
{
    sub.add_option("--via", o.via,
                   "How to read it: bvll (Read-BDT/Read-FDT), network-port (ReadProperty of the "
                   "Network Port, protocol revision 17 and later) or both (compared)")
            ->check(CLI::IsMember({"bvll", "network-port", "both"}))
            ->capture_default_str();
    addNetworkPortOption(sub, o.port);
}

int deleteFdt(Context &ctx, const std::string &hostText, const std::string &entryText)
{
    const Peer peer = resolveUnicast(hostText);
    ctx.report["bbmd"] = peerJson(peer);
    if (peer.ipv6)
        return ipv6::deleteFdt(ctx, peer, entryText);
    const bvll::BipAddress entry = entryAddress(entryText);
    ctx.report["entry"] = bipJson(entry);
    Engine engine;
    attachVerbose(ctx, engine);
    const Asked a =
            ask(ctx, engine, peer, Function::DeleteForeignDeviceTableEntry, deleteRequest(entry));
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "deleted " << Peer {entry.address, entry.port}.text() << " from "
                  << peer.text() << '\n';
    return ctx.finish(kExitOk);
}

} // namespace

constexpr const char *kReadBdtFooter = R"(
Prints the table as a BDT file (one "a.b.c.d:port mask" line per entry behind
comment lines), so that 'bbmdctl read-bdt A > site.bdt' and then
'bbmdctl write-bdt B site.bdt' copy a table exactly.

JSON: {"schema": 1, "command": "read-bdt", "bbmd": {"address": "127.0.0.1", "port": 47808},
       "status": "ok", "exit": 0,
       "attempts": 1, "elapsed_ms": 0.4,
       "bdt": [{"address": "192.0.2.10", "port": 47808, "mask": "255.255.255.255"}]}
)";

constexpr const char *kReadFdtFooter = R"(
Prints one line per entry: "a.b.c.d:port time-to-live remaining", both in seconds.

JSON: {"command": "read-fdt", "bbmd": "...", "status": "ok", "exit": 0,
       "fdt": [{"address": "192.0.2.5", "port": 47808, "ttl": 600, "remaining": 623}]}
)";

constexpr const char *kDeleteFdtFooter = R"(
Sends a real Delete-Foreign-Device-Table-Entry for ADDR[:PORT] (port 47808 unless
given).

JSON: {"command": "delete-fdt", "bbmd": "...", "entry": {"address": "192.0.2.5",
       "port": 47808}, "status": "ok", "exit": 0, "result": {"code": 0, "text": "Success"}}
)";

std::vector<Command> tableCommands()
{
    return {
            {"read-bdt", "Read the Broadcast Distribution Table; prints it as a BDT file",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<ReadOptions>();
                 addHostArgument(sub, o->host);
                 addViaOptions(sub, *o);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kReadBdtFooter));
                 return [&ctx, o] { return readTable(ctx, *o, true); };
             }},
            {"read-fdt",
             "Read the Foreign Device Table: address:port, time-to-live and time remaining per "
             "entry",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<ReadOptions>();
                 addHostArgument(sub, o->host);
                 addViaOptions(sub, *o);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kReadFdtFooter));
                 return [&ctx, o] { return readTable(ctx, *o, false); };
             }},
            {"delete-fdt", "Delete an entry of the Foreign Device Table",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto host = std::make_shared<std::string>();
                 auto entry = std::make_shared<std::string>();
                 addHostArgument(sub, *host);
                 sub.add_option("ADDR[:PORT]", *entry,
                                "The entry to delete: an IPv4 address and port, or [IPv6]:port")
                         ->required();
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kDeleteFdtFooter));
                 return [&ctx, host, entry] { return deleteFdt(ctx, *host, *entry); };
             }},
    };
}

} // namespace ctl
