#include "ctl/fd_session.h"

#include "ctl/interrupt.h"

#include <algorithm>

namespace ctl {
namespace {

using bvll::Function;

} // namespace

std::chrono::milliseconds renewalInterval(std::uint16_t ttl)
{
    return std::chrono::milliseconds(std::max(1000, int {ttl} * 500));
}

ForeignDeviceSession::ForeignDeviceSession(Context &ctx, Engine &engine, const Peer &bbmd,
                                           std::uint16_t ttl)
    : ctx_(ctx), engine_(engine), bbmd_(bbmd), ttl_(ttl)
{ }

Asked ForeignDeviceSession::start()
{
    Asked a = ask(ctx_, engine_, bbmd_, Function::RegisterForeignDevice, registerRequest(ttl_));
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

std::optional<Peer> ForeignDeviceSession::seenAs()
{
    const Asked a = ask(ctx_, engine_, bbmd_, Function::ReadForeignDeviceTable,
                        built(bvll::buildReadForeignDeviceTable));
    ctx_.report.erase("result");
    if (a.code != kExitOk)
        return std::nullopt;
    const std::uint16_t port = engine_.local().port;
    const auto entries = bvll::fdtEntriesOf(a.outcome.answer);
    const Peer self = local();
    std::optional<Peer> found;
    for (const bvll::FdtEntry &e : entries) {
        const Peer p {e.device.address, e.device.port};
        if (p == self)
            return seen_ = p;
        // Behind NAT the port may be kept and the address changed, or both.
        if (e.device.port == port && !found)
            found = p;
    }
    if (found)
        seen_ = found;
    return found;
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
