#include "ctl/fd_session.h"

#include "bvll/text_format.h"
#include "ctl/interrupt.h"
#include "ctl/output.h"

#include <algorithm>

namespace ctl {
namespace {

using bvll::Function;

} // namespace

std::chrono::milliseconds renewalInterval(std::uint16_t ttl)
{
    return std::chrono::milliseconds(std::max(1000, int {ttl} * 500));
}

namespace {

// An entry made moments ago: a BBMD counts its time remaining from the
// time-to-live (plus 30 s of grace, by the standard).
bool justMade(const bvll::FdtEntry &e, std::uint16_t ttl)
{
    constexpr int kSlack = 5; // s: the registration's round trip and the read's
    return e.timeToLive == ttl && int {e.remaining} + kSlack >= int {ttl}
    && int {e.remaining} <= int {ttl} + 30;
}

} // namespace

SeenAs seenAsIn(const Peer &bbmd, const Peer &local, std::uint16_t ttl,
                std::span<const bvll::FdtEntry> entries)
{
    SeenAs seen;
    seen.bbmd = bbmd;
    seen.local = local;
    seen.ttl = ttl;
    std::optional<Peer> byPort;
    std::optional<Peer> fresh;
    int ports = 0;
    int freshOnes = 0;
    for (const bvll::FdtEntry &e : entries) {
        const Peer p {e.device.address, e.device.port};
        if (p == local) {
            seen.found = SeenAs::Found::Exact;
            seen.entry = p;
            return seen;
        }
        if (e.device.port == local.port) {
            ++ports;
            byPort = p;
        }
        if (justMade(e, ttl)) {
            ++freshOnes;
            fresh = p;
        }
    }
    if (ports == 1) {
        seen.found = SeenAs::Found::Port;
        seen.entry = *byPort;
    } else if (ports == 0 && freshOnes == 1) {
        seen.found = SeenAs::Found::Fresh;
        seen.entry = *fresh;
    } else if (entries.empty()) {
        seen.why = "its Foreign Device Table is empty";
    } else if (ports > 1 || freshOnes > 1) {
        seen.why = "its Foreign Device Table holds " + std::to_string(std::max(ports, freshOnes))
                + " entries that could be this station's";
    } else {
        seen.why = "its Foreign Device Table (" + bvll::counted(entries.size(), "entry", "entries")
                + ") holds none of this station's address, port or time-to-live";
    }
    return seen;
}

SeenAs seenAsOf(const Peer &bbmd, const Peer &local, std::uint16_t ttl, const Outcome &o)
{
    if (o.status == Outcome::Status::Answered && !o.kind.isResult)
        return seenAsIn(bbmd, local, ttl, bvll::fdtEntriesOf(o.answer));
    SeenAs seen;
    seen.bbmd = bbmd;
    seen.local = local;
    seen.ttl = ttl;
    switch (o.status) {
    case Outcome::Status::Answered:
        seen.why = "it refused Read-FDT (" + resultCodeText(o.kind.resultCode) + ")";
        break;
    case Outcome::Status::Interrupted:
        seen.interrupted = true;
        seen.why = "interrupted before it answered Read-FDT";
        break;
    case Outcome::Status::SendFailed:
        seen.why = "Read-FDT not sent: " + o.error;
        break;
    case Outcome::Status::Malformed:
    case Outcome::Status::Unfinished:
        seen.why = "it answered Read-FDT only with malformed datagrams: " + o.error;
        break;
    case Outcome::Status::NoAnswer:
        seen.interrupted = interrupted();
        seen.why = seen.interrupted ? "interrupted before it answered Read-FDT"
                                    : "it did not answer Read-FDT";
        break;
    }
    return seen;
}

Engine::Id readSeenAs(Context &ctx, Engine &engine, const Peer &bbmd, const Peer &local,
                      std::uint16_t ttl, std::function<void(SeenAs &&)> done)
{
    return engine.submit(makeRequest(ctx, bbmd, Function::ReadForeignDeviceTable,
                                     built(bvll::buildReadForeignDeviceTable)),
                         [&ctx, bbmd, local, ttl, done = std::move(done)](Engine::Id, Outcome &&o) {
                             showAnswer(ctx, bbmd, o);
                             done(seenAsOf(bbmd, local, ttl, o));
                         });
}

SeenAs readSeenAs(Context &ctx, Engine &engine, const Peer &bbmd, const Peer &local,
                  std::uint16_t ttl)
{
    const Outcome o = exchange(engine,
                               makeRequest(ctx, bbmd, Function::ReadForeignDeviceTable,
                                           built(bvll::buildReadForeignDeviceTable)),
                               interruptFd());
    showAnswer(ctx, bbmd, o);
    return seenAsOf(bbmd, local, ttl, o);
}

std::string seenAsText(const SeenAs &seen)
{
    const std::string who = "BBMD " + seen.bbmd.text();
    if (!seen.known())
        return "cannot tell how " + who + " sees this station: " + seen.why;
    std::string text = who + " sees this station as " + seen.entry.text();
    if (seen.found == SeenAs::Found::Port)
        text += " (the only entry of its port " + std::to_string(seen.local.port) + ")";
    else if (seen.found == SeenAs::Found::Fresh)
        text += " (the only entry just made for " + std::to_string(seen.ttl) + " s)";
    if (!seen.behindNat())
        return text;
    const std::string outside = seen.entry.text();
    return text + ", not " + seen.local.text()
            + ": a NAT is between them. The BBMD sends its answers and the broadcasts it "
              "forwards to "
            + outside
            + ", which reach this station only while the NAT keeps that mapping (renewals keep "
              "it open); a device that answers this station directly sends to "
            + outside + " too, and a NAT that lets in only the BBMD drops those replies";
}

nlohmann::json seenAsJson(const SeenAs &seen)
{
    return seen.known() ? peerJson(seen.entry) : nlohmann::json(nullptr);
}

void tellSeenAs(Context &ctx, const SeenAs &seen, bool toOut)
{
    ctx.report["local"] = peerJson(seen.local);
    ctx.report["seen_as"] = seenAsJson(seen);
    if (toOut && !ctx.common.json)
        ctx.out() << seenAsText(seen) << '\n';
    else
        ctx.note(seenAsText(seen));
}

ForeignDeviceSession::ForeignDeviceSession(Context &ctx, Engine &engine, const Peer &bbmd,
                                           std::uint16_t ttl)
    : ctx_(ctx), engine_(engine), bbmd_(bbmd), ttl_(ttl)
{ }

Asked ForeignDeviceSession::start()
{
    // Settled after a signal: the late Result would pass for the delete's.
    Asked a;
    a.outcome = exchange(
            engine_,
            makeRequest(ctx_, bbmd_, Function::RegisterForeignDevice, registerRequest(ttl_)),
            interruptFd(), true);
    a.code = judge(ctx_, bbmd_, a.outcome, a.message);
    if (a.code == kExitNak && a.outcome.kind.resultCode == bvll::kRegisterForeignDeviceNak)
        a.message = bbmd_.text()
                + " refused the registration (0x0030): it does not accept "
                  "foreign devices, or its table is full";
    renewAt_ = Clock::now() + renewalInterval(ttl_);
    return a;
}

bool ForeignDeviceSession::runFor(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end)
            return true;
        if (now >= renewAt_ && !renewing_) {
            renewing_ = true;
            renewAt_ = now + renewalInterval(ttl_);
            engine_.submit(makeRequest(ctx_, bbmd_, Function::RegisterForeignDevice,
                                       registerRequest(ttl_)),
                           [this](Engine::Id, Outcome &&o) {
                               renewing_ = false;
                               if (o.status == Outcome::Status::Answered && o.kind.isResult
                                   && o.kind.resultCode == bvll::kResultSuccess)
                                   return;
                               ++renewalsFailed_;
                               ctx_.note(o.status == Outcome::Status::Answered
                                                 ? "the renewal was refused: "
                                                         + resultCodeText(o.kind.resultCode)
                                                 : "the renewal went unanswered; the "
                                                   "registration may run out");
                               // Sooner again after a failure.
                               renewAt_ =
                                       std::min(renewAt_, Clock::now() + renewalInterval(ttl_ / 4));
                           });
        }
        const auto until = std::min(end, renewAt_);
        if (!engine_.runFor(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                            interruptFd()))
            return false;
    }
}

SeenAs ForeignDeviceSession::seenAs()
{
    SeenAs seen = readSeenAs(ctx_, engine_, bbmd_, local(), ttl_);
    if (seen.known())
        seen_ = seen.entry;
    return seen;
}

Asked ForeignDeviceSession::end()
{
    clearInterrupt();
    // A renewal still on its way: its Result would pass for the delete's.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (renewing_ && Clock::now() < until)
        engine_.runFor(std::chrono::milliseconds(10), interruptFd());
    const Peer self = seen_.value_or(local());
    Asked a = ask(ctx_, engine_, bbmd_, Function::DeleteForeignDeviceTableEntry,
                  deleteRequest({self.address, self.port}), Request::Kind::CleanUp);
    if (a.code != kExitOk)
        a.message += "; the entry " + self.text() + " may remain until its time-to-live runs out";
    return a;
}

} // namespace ctl
