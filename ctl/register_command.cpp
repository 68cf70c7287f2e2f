// register: this station as a foreign device, once or renewed until Ctrl+C.

#include "ctl/command_table.h"
#include "ctl/fd_session.h"
#include "ctl/interrupt.h"
#include "ctl/options.h"
#include "ctl/output.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace ctl {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Filled by CLI11 through the shared pointer made in registrationCommands, and read once by
// registerFd when the command runs.
struct RegisterOptions
{
    std::string host;
    // Checked to 0..65535 on the command line, so the cast to uint16_t in registerFd keeps the
    // value.
    int ttl = bvll::kRegisterTimeToLive;
    bool keep = false;
    LocalOptions local;
};

// The two fields every registration object carries; registerAndKeep calls it again after emptying
// the report for each renewal.
void startReport(Context &ctx, const Peer &bbmd, std::uint16_t ttl)
{
    ctx.report["bbmd"] = peerJson(bbmd);
    ctx.report["ttl"] = ttl;
}

// One registration and how the BBMD sees this station; the entry stays.
int registerOnce(Context &ctx, ForeignDeviceSession &session, const RegisterOptions &options)
{
    const Peer &bbmd = session.bbmd();
    startReport(ctx, bbmd, session.ttl());
    // start() sends the registration; a code other than OK ends the command with that code and
    // message before any table is read.
    const Asked a = session.start();
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "registered with " << bbmd.text() << " for " << session.ttl() << " s\n";
    const SeenAs seen = session.seenAs();
    tellSeenAs(ctx, seen, true);
    if (seen.interrupted)
        return ctx.finish(kExitInterrupted,
                          "registered with " + bbmd.text() + "; interrupted before it answered "
                                  + fdtReadName(bbmd));
    // The note is added only when no --local-port was given, pointing to --local-port or --keep.
    if (options.local.port.empty())
        ctx.note("the entry " + session.entry().text()
                 + " is this command's own passing port and outlives it: the BBMD forwards "
                   "broadcasts there until the time-to-live runs out (--local-port N "
                   "registers a port of your choosing, --keep renews and deletes it)");
    return ctx.finish(kExitOk);
}

// Renews at half the time-to-live, sooner after a failed renewal; each renewal is
// one line (one JSON object) of its own. On SIGINT, SIGTERM or SIGHUP the entry
// the BBMD holds for this station is deleted.
int registerAndKeep(Context &ctx, Engine &engine, ForeignDeviceSession &session)
{
    const Peer &bbmd = session.bbmd();
    // renewalInterval derives the period from the time-to-live; the --keep help says half of it.
    const auto interval = renewalInterval(session.ttl());
    // Keeps the seen-as report to the first successful registration, so later renewals do not read
    // the table again.
    bool seen = false; // after the first registration that succeeds
    for (int renewal = 1; !interrupted(); ++renewal) {
        // Emptied per renewal so finish() writes one JSON object per renewal rather than one that
        // keeps growing.
        ctx.report = json::object();
        startReport(ctx, bbmd, session.ttl());
        ctx.report["renewal"] = renewal;
        ctx.report["time"] = isoTime(std::chrono::system_clock::now());
        const Asked a = session.start();
        // Checked after start() as well, so a signal that came during the exchange skips the
        // output and goes straight to the delete.
        if (a.code == kExitInterrupted || interrupted())
            break;
        const std::string when = clockText(std::chrono::system_clock::now());
        if (a.code == kExitOk) {
            if (!ctx.common.json)
                ctx.out() << when << " registered with " << bbmd.text() << " for " << session.ttl()
                          << " s\n";
            if (!seen) {
                seen = true;
                tellSeenAs(ctx, session.seenAs(), true);
            }
            // finish() is called here for its output only; its exit code is dropped and the loop
            // goes on.
            ctx.finish(kExitOk);
        } else {
            if (!ctx.common.json)
                ctx.out() << when << ' ' << a.message << '\n';
            ctx.finish(a.code, a.message);
            // A NAK or no answer keeps renewing; a network error returns at once, and then no
            // delete is sent.
            if (a.code == kExitNetworkError)
                return a.code;
        }
        ctx.out().flush();
        // After a failure the next try comes sooner: an interval of 300 s becomes a 5 s wait,
        // while one of 3 s stays 3 s.
        const auto wait = a.code == kExitOk ? interval : std::min(interval, 5000ms);
        // A false return from runFor, which is given the interrupt descriptor to watch, ends the
        // waiting and leads to the delete.
        if (!engine.runFor(wait, interruptFd()))
            break;
    }

    // The interrupt that got here is spent (end() clears it); a second one gives
    // up on the delete.
    const Peer entry = session.entry();
    // The delete gets a report of its own, replacing the last renewal's; the entry was taken from
    // the session before end() runs.
    ctx.report = json::object();
    ctx.report["bbmd"] = peerJson(bbmd);
    ctx.report["event"] = "delete";
    ctx.report["entry"] = peerJson(entry);
    const Asked a = session.end();
    // The command's exit code becomes the delete's, as the footer states; a failed delete reports
    // its own code and message.
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << clockText(std::chrono::system_clock::now()) << " deleted the entry "
                  << entry.text() << " from " << bbmd.text() << '\n';
    return ctx.finish(kExitOk);
}

int registerFd(Context &ctx, const RegisterOptions &options)
{
    const auto ttl = static_cast<std::uint16_t>(options.ttl);
    // The BBMD comes from the host argument, and the engine's local address from the local options
    // together with that peer.
    const Peer peer = resolveUnicast(options.host);
    Engine engine(registrationLocal(options.local, peer));
    attachVerbose(ctx, engine);
    ForeignDeviceSession session(ctx, engine, peer, ttl);
    // --keep picks the renewing loop; without it one registration is made and its entry left in
    // place.
    return options.keep ? registerAndKeep(ctx, engine, session)
                        : registerOnce(ctx, session, options);
}

} // namespace

// Shown below the command's help, passed through requestFooter.
constexpr const char *kRegisterFooter = R"(
Without --keep: one Register-Foreign-Device and its result. Then the BBMD's Foreign
Device Table is read: "BBMD A:P sees this station as X:Q" is the entry it holds; where
X:Q is not this station's address, a NAT is between them, and what the BBMD and the
devices send back goes to X:Q. Over BACnet/IPv6 the table is the Network Port's
BBMD_Foreign_Device_Table (a device without one: "seen_as" null, no failure).
With --keep: a line per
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
                 // Shared with the runner so the options CLI11 fills at parse time stay alive
                 // until the command runs.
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
                 // ctx is captured by reference: the runner has to run while that Context still
                 // exists.
                 return [&ctx, o] { return registerFd(ctx, *o); };
             }}};
}

} // namespace ctl
