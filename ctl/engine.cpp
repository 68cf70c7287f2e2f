#include "ctl/engine.h"

#include "bvll/unicast.h"
#include "ctl/interrupt.h"
#include "net/receive_buffer.h"
#include "net/socket_address.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ctl {
namespace {

std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The largest UDP payload: nothing that arrives is ever cut.
constexpr std::size_t kReceiveSize = 65535;

} // namespace

Request::Kind kindOf(bvll::Function function)
{
    switch (function) {
    case bvll::Function::ReadBroadcastDistributionTable:
    case bvll::Function::ReadForeignDeviceTable:
        return Request::Kind::Read;
    default:
        return Request::Kind::Change;
    }
}

Engine::Engine(std::optional<Peer> local) : receiveBuffer_(kReceiveSize)
{
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid())
        throw NetworkError(systemError("socket"));
    // Room for the answers of a whole site arriving at once.
    net::enlargeReceiveBuffer(fd_.get(), 8 << 20);
    const Peer bindTo = local.value_or(Peer {{0, 0, 0, 0}, 0});
    const sockaddr_in a = bindTo.sockaddr();
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        throw NetworkError(systemError("bind " + bindTo.text()));
}

Engine::~Engine() = default;

Peer Engine::local() const
{
    const auto bound = net::localAddress(fd_.get());
    if (!bound)
        throw NetworkError(systemError("getsockname"));
    return {bound->address, bound->port};
}

std::uint64_t Engine::drops() const
{
    std::array<std::uint32_t, SK_MEMINFO_VARS> info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0
        || length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1))
        return 0;
    return info[SK_MEMINFO_DROPS];
}

int Engine::receiveBuffer() const
{
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return -1;
    return granted;
}

Peer Engine::localTowards(const Peer &peer) const
{
    Peer result = local();
    const net::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        return result;
    const sockaddr_in to = peer.sockaddr();
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        if (const auto towards = net::localAddress(probe.get()))
            result.address = towards->address;
    }
    return result;
}

Engine::Id Engine::submit(Request request, Done done)
{
    const Id id = slots_.size();
    byPeer_[request.to.key()].push_back(id);
    Slot slot;
    slot.request = std::move(request);
    slot.done = std::move(done);
    slots_.push_back(std::move(slot));
    ++outstanding_;
    // The last guard of every command: nothing goes to an address that would reach
    // every device of a subnet, or none.
    if (const auto why = bvll::notUnicastHost(slots_[id].request.to.address)) {
        Outcome outcome;
        outcome.status = Outcome::Status::SendFailed;
        outcome.error = "not sent to " + slots_[id].request.to.text() + ": it is "
                + std::string(*why) + ", not a unicast host";
        finish(id, std::move(outcome));
        return id;
    }
    if (refusedAfterSignal(id))
        return id;
    waitingToSend_.push_back(id);
    flushSends();
    return id;
}

bool Engine::signalled()
{
    // Latched: a command that clears the signal to wait for a clean-up answer
    // does not make the engine forget it.
    if (!signalled_)
        signalled_ = ctl::interrupted();
    return signalled_;
}

bool Engine::refusedAfterSignal(Id id)
{
    Slot &slot = slots_[id];
    if (slot.request.kind != Request::Kind::Change || !signalled())
        return false;
    Outcome outcome;
    outcome.status = Outcome::Status::Interrupted;
    outcome.attempts = slot.attempts;
    outcome.error = slot.attempts == 0 ? "not sent: interrupted" : "interrupted";
    finish(id, std::move(outcome));
    return true;
}

void Engine::trySend(Id id)
{
    if (refusedAfterSignal(id))
        return;
    Slot &slot = slots_[id];
    const sockaddr_in to = slot.request.to.sockaddr();
    ssize_t n = 0;
    do {
        n = ::sendto(fd_.get(), slot.request.octets.data(), slot.request.octets.size(), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        waitingToSend_.push_front(id);
        return;
    }
    if (n < 0) {
        Outcome outcome;
        outcome.status = Outcome::Status::SendFailed;
        outcome.attempts = slot.attempts;
        outcome.error = systemError("send to " + slot.request.to.text());
        finish(id, std::move(outcome));
        return;
    }
    const auto now = Clock::now();
    if (slot.attempts == 0) {
        slot.firstSent = now;
        slot.lifeEnd = now + slot.request.timeout * (slot.request.retries + 1);
    }
    ++slot.attempts;
    deadlines_.push({now + slot.request.timeout, id, ++slot.generation});
    if (sent_)
        sent_(id, slot.request, slot.attempts);
}

void Engine::flushSends()
{
    while (!waitingToSend_.empty()) {
        const Id id = waitingToSend_.front();
        waitingToSend_.pop_front();
        if (slots_[id].finished)
            continue;
        const std::size_t before = waitingToSend_.size();
        trySend(id);
        if (waitingToSend_.size() > before)
            return; // the socket is full: wait for POLLOUT
    }
}

void Engine::finish(Id id, Outcome &&outcome)
{
    Slot &slot = slots_[id];
    if (slot.finished)
        return;
    slot.finished = true;
    --outstanding_;
    if (slot.attempts > 0)
        outcome.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now()
                                                                                - slot.firstSent);
    auto &ids = byPeer_[slot.request.to.key()];
    std::erase(ids, id);
    if (ids.empty())
        byPeer_.erase(slot.request.to.key());
    slot.request.octets = {};
    slot.request.judge = nullptr;
    slot.request.abandon = nullptr;
    slot.outcome = std::move(outcome);
    completed_.push_back(id);
}

void Engine::runCompletions()
{
    while (!completed_.empty()) {
        const Id id = completed_.front();
        completed_.pop_front();
        // Moved out first: the completion may submit, which can grow slots_.
        Done done = std::move(slots_[id].done);
        Outcome outcome = std::move(slots_[id].outcome);
        if (done)
            done(id, std::move(outcome));
    }
}

void Engine::cancel(Id id)
{
    if (id >= slots_.size())
        return;
    slots_[id].done = nullptr;
    finish(id, Outcome {});
}

void Engine::interrupt(Id id)
{
    if (!pending(id))
        return;
    Slot &slot = slots_[id];
    sendAbandon(slot);
    Outcome outcome;
    outcome.status = Outcome::Status::Interrupted;
    outcome.attempts = slot.attempts;
    outcome.error = slot.attempts == 0 ? "not sent: interrupted" : "interrupted";
    finish(id, std::move(outcome));
    runCompletions();
}

void Engine::sendAbandon(Slot &slot)
{
    if (slot.progressed && slot.request.abandon)
        sendReplies(slot.request.to, slot.request.abandon());
}

void Engine::sendReplies(const Peer &peer, const std::vector<std::vector<std::uint8_t>> &replies)
{
    const sockaddr_in to = peer.sockaddr();
    for (const auto &octets : replies) {
        ssize_t n = 0;
        do {
            n = ::sendto(fd_.get(), octets.data(), octets.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        // A lost reply is the peer's to repeat for: it resends what was not acknowledged.
    }
}

void Engine::matchArrival(const Peer &peer, std::span<const std::uint8_t> octets)
{
    std::optional<Id> own;
    std::optional<Id> other;
    bvll::Answer ownKind;
    bvll::Answer otherKind;
    bool malformed = false;
    if (const auto found = byPeer_.find(peer.key()); found != byPeer_.end()) {
        for (const Id id : found->second) {
            Slot &slot = slots_[id];
            if (slot.request.judge) {
                Verdict verdict = slot.request.judge(octets);
                // The rest of a segmented write is a change too.
                if (slot.request.kind != Request::Kind::Change || !signalled())
                    sendReplies(peer, verdict.replies);
                if (verdict.kind == Verdict::Kind::Answer) {
                    own = id;
                    break;
                }
                if (verdict.kind == Verdict::Kind::Malformed) {
                    slot.malformed = verdict.problem;
                    malformed = true;
                } else if (verdict.kind == Verdict::Kind::Progress) {
                    // A bounded life: progress buys one more timeout, never past
                    // (retries + 1) timeouts from the first send; a repeat buys none.
                    slot.progressed = true;
                    if (verdict.advanced)
                        deadlines_.push(
                                {std::min(Clock::now() + slot.request.timeout, slot.lifeEnd), id,
                                 ++slot.generation});
                    return;
                }
                continue;
            }
            const bvll::Reply reply = bvll::classify(slot.request.function, octets);
            if (reply.kind == bvll::Reply::Kind::Malformed) {
                slot.malformed = reply.problem;
                malformed = true;
            } else if (reply.kind == bvll::Reply::Kind::Answer) {
                // A NAK that names another request still ends one, the oldest,
                // unless a request it does name is waiting.
                if (!reply.answer.isResult || reply.ownResult) {
                    own = id;
                    ownKind = reply.answer;
                    break;
                }
                if (!other) {
                    other = id;
                    otherKind = reply.answer;
                }
            }
        }
    }
    const std::optional<Id> matched = own ? own : other;
    if (!matched) {
        if (unmatched_ && !malformed)
            unmatched_({peer, octets});
        return;
    }
    Outcome outcome;
    outcome.status = Outcome::Status::Answered;
    outcome.answer.assign(octets.begin(), octets.end());
    outcome.kind = own ? ownKind : otherKind;
    outcome.attempts = slots_[*matched].attempts;
    finish(*matched, std::move(outcome));
}

void Engine::receive()
{
    for (int batch = 0; batch < 1024; ++batch) {
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), receiveBuffer_.data(), receiveBuffer_.size(),
                                     MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN, or an error an earlier send left behind
        }
        // MSG_TRUNC gives the datagram's real size; a cut one is never taken as whole.
        const auto size = std::min(static_cast<std::size_t>(n), receiveBuffer_.size());
        if (static_cast<std::size_t>(n) > receiveBuffer_.size())
            continue;
        matchArrival(Peer::from(from), {receiveBuffer_.data(), size});
    }
}

void Engine::expire(Clock::time_point now)
{
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
        const Deadline d = deadlines_.top();
        deadlines_.pop();
        Slot &slot = slots_[d.id];
        if (slot.finished || d.generation != slot.generation)
            continue;
        if (!slot.progressed && slot.attempts <= slot.request.retries) {
            waitingToSend_.push_back(d.id);
            continue;
        }
        Outcome outcome;
        outcome.status =
                slot.malformed.empty() ? Outcome::Status::NoAnswer : Outcome::Status::Malformed;
        outcome.error = slot.malformed;
        if (slot.progressed) {
            outcome.status = Outcome::Status::Unfinished;
            outcome.error = "the rest of a segmented answer did not come";
            sendAbandon(slot);
        }
        outcome.attempts = slot.attempts;
        finish(d.id, std::move(outcome));
    }
    flushSends();
}

bool Engine::step(Clock::time_point until, bool untilIdle, int interruptFd,
                  const std::function<bool()> *done)
{
    for (;;) {
        runCompletions();
        if (done != nullptr && (*done)())
            return true;
        if (untilIdle && outstanding_ == 0)
            return true;
        const auto now = Clock::now();
        if (!untilIdle && now >= until)
            return true;
        auto wakeAt = untilIdle ? now + std::chrono::seconds(60) : until;
        if (!deadlines_.empty())
            wakeAt = std::min(wakeAt, deadlines_.top().at);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        std::array<pollfd, 2> fds = {pollfd {fd_.get(), POLLIN, 0},
                                     pollfd {interruptFd, POLLIN, 0}};
        if (!waitingToSend_.empty())
            fds[0].events |= POLLOUT;
        const nfds_t count = interruptFd >= 0 ? 2 : 1;
        const int ready = ::poll(fds.data(), count, static_cast<int>(std::max<long>(wait, 0)));
        if (ready < 0 && errno != EINTR)
            throw NetworkError(systemError("poll"));
        if (count == 2 && (fds[1].revents & POLLIN))
            return false;
        if (fds[0].revents & POLLIN)
            receive();
        if (fds[0].revents & POLLOUT)
            flushSends();
        expire(Clock::now());
    }
}

bool Engine::run(int interruptFd)
{
    return step({}, true, interruptFd);
}

bool Engine::runFor(std::chrono::milliseconds duration, int interruptFd)
{
    return step(Clock::now() + duration, false, interruptFd);
}

bool Engine::runUntil(const std::function<bool()> &done, std::chrono::milliseconds longest,
                      int interruptFd)
{
    return step(Clock::now() + longest, false, interruptFd, &done);
}

Outcome exchange(Engine &engine, Request request, int interruptFd, bool settle)
{
    Outcome result;
    result.status = Outcome::Status::NoAnswer;
    const auto timeout = request.timeout;
    const Engine::Id id = engine.submit(std::move(request),
                                        [&](Engine::Id, Outcome &&o) { result = std::move(o); });
    if (!engine.run(interruptFd)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (settle && engine.pending(id) && std::chrono::steady_clock::now() < until)
            engine.runFor(std::chrono::milliseconds(10));
        // The request must not outlive result, which its done writes to.
        engine.interrupt(id);
    }
    return result;
}

} // namespace ctl
