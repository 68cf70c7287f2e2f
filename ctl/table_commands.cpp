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

// What --via asks for: one of the two views, or both to compare.
enum class Via { Bvll, NetworkPort, Both };

// host is the BBMD as typed; port is the Network Port instance passed to the inquiry as
// portInstance, empty when none was given.
struct ReadOptions
{
    std::string host;
    std::string via = "bvll";
    std::optional<std::uint32_t> port;
};

// Any text other than the two names gives Bvll; the --via check admits only bvll, network-port and
// both.
Via viaOf(const std::string &text)
{
    return text == "network-port" ? Via::NetworkPort : text == "both" ? Via::Both : Via::Bvll;
}

// Addresses and time-to-live, in any order: the time remaining moves on between
// two reads.
bool sameFdt(std::vector<bvll::FdtEntry> a, std::vector<bvll::FdtEntry> b)
{
    // Both copies are sorted by one key so entry order does not matter; they are taken by value,
    // so the callers' tables stay as read. Remaining time is left out of the key. Example: {A ttl
    // 600, B ttl 60} and {B ttl 60, A ttl 600} compare equal, and tables of different lengths fail
    // in std::equal's four-iterator form.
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
class TableRead
{
public:
    // The host is resolved once here and the peer is used by every read that follows.
    TableRead(Context &ctx, const ReadOptions &o, bool bdtTable)
        : ctx_(ctx), o_(o), bdtTable_(bdtTable), peer_(resolveUnicast(o.host))
    { }

    int run()
    {
        ctx_.report["bbmd"] = peerJson(peer_);
        // IPv6 peers go to the ipv6 module with the same options; engine_ is emplaced only on the
        // IPv4 path below.
        if (peer_.ipv6)
            return ipv6::readTable(ctx_, peer_, o_.via, o_.port, bdtTable_);
        const Via via = viaOf(o_.via);
        ctx_.report["via"] = o_.via;
        attachVerbose(ctx_, engine_.emplace());
        // BVLL is read first so that, with both, readPort can compare against bdt_ and fdt_; any
        // failure ends the command with its code before anything is printed.
        if (via != Via::NetworkPort)
            if (const int code = readBvll(); code != kExitOk)
                return code;
        if (via != Via::Bvll)
            if (const int code = readPort(via); code != kExitOk)
                return code;
        print();
        return ctx_.finish(kExitOk);
    }

private:
    int readBvll()
    {
        // Both parsers run on the answer; print() and the comparison use only the table that
        // bdtTable_ picks.
        const Asked a = bdtTable_
                ? ask(ctx_, *engine_, peer_, Function::ReadBroadcastDistributionTable,
                      built(bvll::buildReadBroadcastDistributionTable))
                : ask(ctx_, *engine_, peer_, Function::ReadForeignDeviceTable,
                      built(bvll::buildReadForeignDeviceTable));
        if (a.code != kExitOk)
            return ctx_.finish(a.code, a.message);
        bdt_ = bvll::bdtEntriesOf(a.outcome.answer);
        fdt_ = bvll::fdtEntriesOf(a.outcome.answer);
        return kExitOk;
    }

    // Locates the Network Port, then reads its BDT or FDT property. With both, the port's table is
    // compared with the BVLL one and a difference ends in disagree(); otherwise the port's table
    // replaces whatever BVLL gave, so print() shows the port's view.
    int readPort(Via via)
    {
        DeviceClient client(*engine_, timeoutOf(ctx_.common), ctx_.common.retries);
        InquiryOptions options;
        options.portInstance = o_.port;
        options.portProperties = false;
        const Inquiry inquiry = inquire(client, peer_, options, interruptFd());
        if (inquiry.code != kExitOk)
            return ctx_.finish(inquiry.code, inquiry.failure);
        // The inquiry's notes are passed to the context before any check, so they are kept even
        // when no port is found.
        for (const std::string &n : inquiry.notes)
            ctx_.note(n);
        // A device that answers but has no port is a refusal, kExitNak, with a message pointing to
        // --via bvll.
        if (!inquiry.port)
            return ctx_.finish(kExitNak, noPortMessage(inquiry));
        ctx_.report["network_port"] = {{"instance", inquiry.port->instance}};
        const PortTable t = bdtTable_
                ? readPortBdt(client, peer_, inquiry.port->instance, interruptFd())
                : readPortFdt(client, peer_, inquiry.port->instance, interruptFd());
        if (t.code != kExitOk)
            return ctx_.finish(t.code, t.message);
        // attempts and elapsed_ms are reported only when the port is the one view read.
        if (via == Via::NetworkPort) {
            ctx_.report["attempts"] = t.attempts;
            ctx_.report["elapsed_ms"] = static_cast<double>(t.elapsed.count()) / 1000.0;
        }
        if (via == Via::Both) {
            const bool same = bdtTable_ ? bdt::sameEntries(t.bdt, bdt_) : sameFdt(t.fdt, fdt_);
            ctx_.report["views_agree"] = same;
            if (!same)
                return disagree(t);
        }
        // With both, this is reached only when the two views agree.
        bdt_ = t.bdt;
        fdt_ = t.fdt;
        return kExitOk;
    }

    // Example: with protocol revision 14 known, the text reads "... has no Network Port to read
    // (protocol revision 14); --via bvll reads its table"; without a revision the parenthesis is
    // left out.
    std::string noPortMessage(const Inquiry &inquiry) const
    {
        std::string text = peer_.text() + " has no Network Port to read";
        if (inquiry.device.revision)
            text += " (protocol revision " + std::to_string(*inquiry.device.revision) + ")";
        return text + "; --via bvll reads its table";
    }

    // --via both, and the two views differ: both shown.
    int disagree(const PortTable &t)
    {
        // Both tables go into the JSON report. Text output lists the BDT difference entry by
        // entry, a Removed change being in Read-BDT only and any other kind shown from its after
        // side as the port's, while the two FDTs are listed whole, one after the other. The
        // command ends with kExitVerifyMismatch.
        if (bdtTable_) {
            ctx_.report["network_port_bdt"] = bdtJson(t.bdt);
            ctx_.report["bdt"] = bdtJson(bdt_);
            if (!ctx_.common.json)
                for (const bdt::Change &c : bdt::diff(bdt_, t.bdt)) {
                    const bool removed = c.kind == bdt::Change::Kind::Removed;
                    ctx_.out() << (removed ? "only in Read-BDT:      " : "only in network port:  ")
                               << bdt::entryText(removed ? c.before : c.after) << '\n';
                }
        } else {
            ctx_.report["network_port_fdt"] = fdtJson(t.fdt);
            ctx_.report["fdt"] = fdtJson(fdt_);
            if (!ctx_.common.json) {
                for (const auto &e : fdt_)
                    ctx_.out() << "Read-FDT:     " << fdtLine(e) << '\n';
                for (const auto &e : t.fdt)
                    ctx_.out() << "network port: " << fdtLine(e) << '\n';
            }
        }
        return ctx_.finish(kExitVerifyMismatch,
                           "the table read with BVLL and the Network Port's property differ");
    }

    // The BDT text is a BDT file headed by the host as typed and as resolved, so it can be given
    // back to write-bdt.
    void print()
    {
        if (bdtTable_) {
            if (ctx_.common.json)
                ctx_.report["bdt"] = bdtJson(bdt_);
            else
                ctx_.out() << bdt::writeText(bdt_,
                                             "Broadcast Distribution Table of " + o_.host + " ("
                                                     + peer_.text() + ")");
        } else {
            if (ctx_.common.json)
                ctx_.report["fdt"] = fdtJson(fdt_);
            else
                for (const bvll::FdtEntry &e : fdt_)
                    ctx_.out() << fdtLine(e) << '\n';
        }
    }

    Context &ctx_;
    const ReadOptions &o_;
    bool bdtTable_;
    Peer peer_;
    // Empty until run() takes the IPv4 path.
    std::optional<Engine> engine_; // IPv4 only
    std::vector<bvll::BdtEntry> bdt_;
    std::vector<bvll::FdtEntry> fdt_;
};

int readTable(Context &ctx, const ReadOptions &o, bool bdtTable)
{
    return TableRead(ctx, o, bdtTable).run();
}

void addViaOptions(CLI::App &sub, ReadOptions &o)
{
    // CLI11's IsMember rejects any other --via value while parsing, before run() starts;
    // capture_default_str shows bvll in the help.
    sub.add_option("--via", o.via,
                   "How to read it: bvll (Read-BDT/Read-FDT), network-port (ReadProperty of the "
                   "Network Port, protocol revision 17 and later) or both (compared)")
            ->check(CLI::IsMember({"bvll", "network-port", "both"}))
            ->capture_default_str();
    addNetworkPortOption(sub, o.port);
}

// IPv6 BBMDs go to the ipv6 module; otherwise one Delete-Foreign-Device-Table-Entry is sent, and
// text output names the entry and the BBMD only after it succeeded.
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

// Help text set as the read-bdt footer through requestFooter; the JSON sample shows the shape of
// the --json report.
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

// Each setup lambda binds CLI11 options to objects held by shared_ptr, since the returned runner
// reads them after setup has returned; ctx is captured by reference and must outlive the runner.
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
                 // Host and entry get their own shared strings so the runner still holds them
                 // after parsing.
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
