// register: this station as a foreign device, once or renewed until Ctrl+C.

#include "ctl/command_table.h"
#include "ctl/fd_session.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/options.h"
#include "ctl/output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;
using namespace std::chrono_literals;

struct RegisterOptions
{
    std::string host;
    int ttl = bvll::kRegisterTimeToLive;
    bool keep = false;
    LocalOptions local;
};

int registerFd(Context &ctx, const RegisterOptions &options)
{
    const auto ttl = static_cast<std::uint16_t>(options.ttl);
    const Peer peer = resolveUnicast(options.host);
    if (peer.ipv6 && !options.keep) {
        ctx.report["bbmd"] = peerJson(peer);
        return ipv6::registerFd(ctx, peer, ttl, options.local);
    }
    if (peer.ipv6)
        throw UsageError("register --keep is not yet spoken over BACnet/IPv6");
    Engine engine(localPeer(options.local));
    attachVerbose(ctx, engine);
    const auto request = registerRequest(ttl);

    if (!options.keep) {
        ctx.report["bbmd"] = peerJson(peer);
        ctx.report["ttl"] = ttl;
        const Asked a = ask(ctx, engine, peer, Function::RegisterForeignDevice, request);
        if (a.code != kExitOk)
            return ctx.finish(a.code, a.message);
        if (!ctx.common.json)
            ctx.out() << "registered with " << peer.text() << " for " << ttl << " s\n";
        const SeenAs seen = readSeenAs(ctx, engine, peer, engine.localTowards(peer), ttl);
        tellSeenAs(ctx, seen, true);
        if (seen.interrupted)
            return ctx.finish(kExitInterrupted,
                              "registered with " + peer.text()
                                      + "; interrupted before it answered "
                                        "Read-FDT");
        if (options.local.port.empty())
            ctx.note("the entry " + (seen.known() ? seen.entry : seen.local).text()
                     + " is this command's own passing port and outlives it: the BBMD forwards "
                       "broadcasts there until the time-to-live runs out (--local-port N "
                       "registers a port of your choosing, --keep renews and deletes it)");
        return ctx.finish(kExitOk);
    }

    // Renews at half the time-to-live, sooner after a failed renewal; each renewal
    // is one line (one JSON object) of its own.
    const auto interval = renewalInterval(ttl);
    std::optional<SeenAs> seen; // after the first registration that succeeds
    for (int renewal = 1; !interrupted(); ++renewal) {
        ctx.report = json::object();
        ctx.report["bbmd"] = peerJson(peer);
        ctx.report["ttl"] = ttl;
        ctx.report["renewal"] = renewal;
        ctx.report["time"] = isoTime(std::chrono::system_clock::now());
        Asked a;
        a.outcome =
                exchange(engine, makeRequest(ctx, peer, Function::RegisterForeignDevice, request),
                         interruptFd(), true);
        a.code = judge(ctx, peer, a.outcome, a.message);
        if (a.code == kExitInterrupted || interrupted())
            break;
        const std::string when = clockText(std::chrono::system_clock::now());
        if (a.code == kExitOk) {
            if (!ctx.common.json)
                ctx.out() << when << " registered with " << peer.text() << " for " << ttl << " s\n";
            if (!seen) {
                seen = readSeenAs(ctx, engine, peer, engine.localTowards(peer), ttl);
                tellSeenAs(ctx, *seen, true);
            }
            ctx.finish(kExitOk);
        } else {
            if (!ctx.common.json)
                ctx.out() << when << ' ' << a.message << '\n';
            ctx.finish(a.code, a.message);
            if (a.code == kExitNetworkError)
                return a.code;
        }
        ctx.out().flush();
        const auto wait = a.code == kExitOk ? interval : std::min(interval, 5000ms);
        if (!engine.runFor(wait, interruptFd()))
            break;
    }

    // Ctrl+C: take the entry the BBMD holds for this station off its table. The
    // interrupt that got here is spent; a second one gives up on the delete.
    clearInterrupt();
    const Peer self = seen && seen->known() ? seen->entry : engine.localTowards(peer);
    const bvll::BipAddress entry {self.address, self.port};
    ctx.report = json::object();
    ctx.report["bbmd"] = peerJson(peer);
    ctx.report["event"] = "delete";
    ctx.report["entry"] = bipJson(entry);
    const Asked a = ask(ctx, engine, peer, Function::DeleteForeignDeviceTableEntry,
                        deleteRequest(entry), Request::Kind::CleanUp);
    if (a.code != kExitOk)
        return ctx.finish(a.code,
                          a.message + "; the entry " + self.text()
                                  + " may remain until its time-to-live runs out");
    if (!ctx.common.json)
        ctx.out() << clockText(std::chrono::system_clock::now()) << " deleted the entry "
                  << self.text() << " from " << peer.text() << '\n';
    return ctx.finish(kExitOk);
}

} // namespace

constexpr const char *kRegisterFooter = R"(
Without --keep: one Register-Foreign-Device and its result. Then the BBMD's Foreign
Device Table is read: "BBMD A:P sees this station as X:Q" is the entry it holds; where
X:Q is not this station's address, a NAT is between them, and what the BBMD and the
devices send back goes to X:Q. With --keep: a line per
renewal (time and result; renewals continue after a NAK or no answer, a network
error ends the command with 5), and on Ctrl+C a
Delete-Foreign-Device-Table-Entry for the entry the BBMD holds for this station;
the exit code is then that of the delete.

JSON: {"command": "register", "bbmd": "...", "ttl": 600, "status": "ok", "exit": 0,
       "result": {"code": 0, "text": "Success"}, "local": {"address", "port"},
       "seen_as": {"address", "port"} or null}
With --keep one such object per renewal, with "renewal": N and "time", and last
{"command": "register", "event": "delete", "entry": {"address": "...", "port": N}, ...}.
)";

std::vector<Command> registrationCommands()
{
    return {{"register", "Register this station as a foreign device",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<RegisterOptions>();
                 addHostArgument(sub, o->host);
                 sub.add_option("--ttl", o->ttl, "Time-to-live in seconds (default 600)")
                         ->check(CLI::Range(0, 65535));
                 sub.add_flag("--keep", o->keep,
                              "Renew at half the time-to-live until Ctrl+C, SIGTERM or SIGHUP, "
                              "then delete the entry");
                 addLocalOptions(sub, o->local);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kRegisterFooter));
                 return [&ctx, o] { return registerFd(ctx, *o); };
             }}};
}

} // namespace ctl
