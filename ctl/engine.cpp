/*
 * Runs any number of BVLL requests at once over non-blocking UDP sockets: one IPv4 socket, and one
 * IPv6 socket opened when first needed. submit stores a Slot whose Id is its index in slots_ and
 * queues it in waitingToSend_. flushSends and trySend send it and push a deadline. step polls and
 * hands arrivals to matchArrival, and expire resends or ends requests whose deadline passed.
 * finish only records an outcome and queues the id; runCompletions calls the done callbacks later,
 * at the top of step's loop, so a callback may submit or cancel. IPv6 requests pass through link_,
 * which claims this run's VMAC, learns peers' VMACs and frames each message.
 */
#include "ctl/engine.h"

#include "bvll/unicast.h"
#include "ctl/interrupt.h"
#include "net/receive_buffer.h"
#include "net/socket_address.h"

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

// Reads errno, so it must be called before any other system call can overwrite it.
std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The largest UDP payload: nothing that arrives is ever cut.
constexpr std::size_t kReceiveSize = 65535;

// Non-blocking, so a full send buffer shows as EAGAIN and step waits for POLLOUT instead of
// blocking. IPV6_V6ONLY keeps IPv4 traffic off the IPv6 socket, leaving it to fd_.
net::UniqueFd openSocket(int family)
{
    net::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw NetworkError(systemError(family == AF_INET6 ? "socket (IPv6)" : "socket"));
    // Room for the answers of a whole site arriving at once.
    net::enlargeReceiveBuffer(fd.get(), 8 << 20);
    if (family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    return fd;
}

void bindTo(int fd, const Peer &local)
{
    const net::SocketAddress a = local.socketAddress();
    if (::bind(fd, a.get(), a.length) != 0)
        throw NetworkError(systemError("bind " + local.text()));
}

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

Engine::Engine(std::optional<Peer> local)
{
    fd_ = openSocket(AF_INET);
    localIsIpv6_ = local && local->ipv6;
    bindTo(fd_.get(),
           localIsIpv6_ ? Peer {{0, 0, 0, 0}, 0} : local.value_or(Peer {{0, 0, 0, 0}, 0}));
    if (localIsIpv6_) {
        fd6_ = openSocket(AF_INET6);
        bindTo(fd6_.get(), *local);
    }
}

Engine::~Engine() = default;

void Engine::openIpv6()
{
    // Returns early so that repeated calls keep the port that was first bound.
    if (fd6_.valid())
        return;
    net::UniqueFd fd = openSocket(AF_INET6);
    bindTo(fd.get(), Peer::v6({}, 0));
    // Moved in only after bind succeeded, so a failed bind leaves fd6_ closed and a later call
    // tries again.
    fd6_ = std::move(fd);
}

int Engine::socketFor(const Peer &peer) const
{
    // fd6_ is -1 until opened; submit opens it before it queues any IPv6 request.
    return peer.ipv6 ? fd6_.get() : fd_.get();
}

Peer Engine::local() const
{
    if (localIsIpv6_) {
        auto a = net::SocketAddress::room();
        if (::getsockname(fd6_.get(), a.get(), &a.length) != 0)
            throw NetworkError(systemError("getsockname"));
        return Peer::from(a);
    }
    const auto bound = net::localAddress(fd_.get());
    if (!bound)
        throw NetworkError(systemError("getsockname"));
    return {bound->address, bound->port};
}

// attempts is reset because the Virtual-Address-Resolution sends did not carry the request. The
// generation bump makes the resolution's pending deadline stale. push_front puts these ahead of
// requests already queued; they go out at the next flushSends.
void Engine::release(const Peer &peer)
{
    // Each with its attempts anew.
    const auto waiting = byPeer_.find(peer.key());
    if (waiting == byPeer_.end())
        return;
    for (const Id id : waiting->second) {
        Slot &slot = slots_[id];
        if (slot.finished || !slot.resolving)
            continue;
        slot.resolving = false;
        slot.attempts = 0;
        ++slot.generation;
        waitingToSend_.push_front(id);
    }
}

std::uint64_t Engine::drops() const
{
    std::uint64_t total = 0;
    // A closed socket (-1) is skipped, and a socket whose drop count the system cannot give adds
    // 0.
    for (const int fd : {fd_.get(), fd6_.get()})
        if (fd >= 0)
            total += net::receiveDrops(fd).value_or(0);
    return total;
}

int Engine::enlargeReceiveBuffer(const Peer &towards, int bytes)
{
    if (towards.ipv6)
        openIpv6();
    return net::enlargeReceiveBuffer(socketFor(towards), bytes);
}

int Engine::receiveBuffer(const Peer &towards) const
{
    int granted = 0;
    socklen_t length = sizeof granted;
    const int fd = socketFor(towards);
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0)
        return -1;
    return granted;
}

// connect on a throwaway UDP socket sends nothing, but it makes the system choose the source
// address for that route. Only that address is taken; the port stays the one the engine's own
// socket is bound to. Without an open IPv6 socket the answer is [::]:0.
Peer Engine::localTowards(const Peer &peer) const
{
    if (peer.ipv6) {
        auto bound = net::SocketAddress::room();
        if (!fd6_.valid() || ::getsockname(fd6_.get(), bound.get(), &bound.length) != 0)
            return Peer::v6({}, 0);
        Peer result = Peer::from(bound);
        const net::UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const net::SocketAddress to = peer.socketAddress();
        auto towards = net::SocketAddress::room();
        if (probe.valid() && ::connect(probe.get(), to.get(), to.length) == 0
            && ::getsockname(probe.get(), towards.get(), &towards.length) == 0) {
            const Peer t = Peer::from(towards);
            result.address6 = t.address6;
            result.scope = t.scope;
        }
        return result;
    }
    Peer result = localIsIpv6_ ? Peer {} : local();
    if (localIsIpv6_) {
        if (const auto bound = net::localAddress(fd_.get()))
            result = {bound->address, bound->port};
    }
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
    // Ids are never reused: slots_ only grows, and a finished slot stays in place. The id is added
    // to byPeer_ first so that finish, even on the refusals below, finds it there to remove.
    const Id id = slots_.size();
    byPeer_[request.to.key()].push_back(id);
    Slot slot;
    slot.request = std::move(request);
    slot.done = std::move(done);
    slots_.push_back(std::move(slot));
    ++outstanding_;
    // The last guard of every command: nothing goes to an address that would reach
    // every device of a subnet, or none.
    const Peer &to = slots_[id].request.to;
    if (const auto why = to.ipv6 ? bvll::ipv6::notUnicastHost(to.address6)
                                 : bvll::notUnicastHost(to.address)) {
        Outcome outcome;
        outcome.status = Outcome::Status::SendFailed;
        outcome.error = "not sent to " + slots_[id].request.to.text() + ": it is "
                + std::string(*why) + ", not a unicast host";
        // finish only queues the outcome, so done is never called from inside submit; it runs at
        // the next runCompletions.
        finish(id, std::move(outcome));
        return id;
    }
    // A Change submitted after a signal ends here as Interrupted, with 0 attempts.
    if (refusedAfterSignal(id))
        return id;
    if (to.ipv6) {
        try {
            openIpv6();
        } catch (const NetworkError &e) {
            Outcome outcome;
            outcome.status = Outcome::Status::SendFailed;
            outcome.error = e.what();
            finish(id, std::move(outcome));
            return id;
        }
    }
    waitingToSend_.push_back(id);
    // May send at once; anything the socket cannot take now waits for POLLOUT in step.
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

// Read and CleanUp requests pass. A Change is refused again at every trySend, so its retries stop
// once a signal is seen.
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

ssize_t Engine::sendTo(const Peer &peer, std::span<const std::uint8_t> octets)
{
    const net::SocketAddress to = peer.socketAddress();
    ssize_t n = 0;
    // Only EINTR is retried; any other failure is left in errno for trySend to judge.
    do {
        n = ::sendto(socketFor(peer), octets.data(), octets.size(), 0, to.get(), to.length);
    } while (n < 0 && errno == EINTR);
    return n;
}

// For IPv6, the VMAC claim must be held before anything is framed. NeedsVmac sends the resolution
// question in place of the request; it gets attempts and a deadline like the request itself, but
// sent_ is not told of it.
void Engine::trySend(Id id)
{
    if (refusedAfterSignal(id))
        return;
    Slot &slot = slots_[id];
    std::span<const std::uint8_t> octets = slot.request.octets;
    if (slot.request.to.ipv6) {
        if (!claimed(id))
            return;
        std::string error;
        const auto framing = link_.frame(slot.request.to, octets, error);
        if (framing == AnnexULink::Framing::Refused) {
            Outcome outcome;
            outcome.status = Outcome::Status::SendFailed;
            outcome.attempts = slot.attempts;
            outcome.error = error;
            finish(id, std::move(outcome));
            return;
        }
        slot.resolving = framing == AnnexULink::Framing::NeedsVmac;
        octets = slot.resolving ? link_.resolution() : link_.outgoing();
    }
    const ssize_t n = sendTo(slot.request.to, octets);
    // The id goes back to the front, so order is kept. flushSends sees the queue grow and stops,
    // and step then waits for POLLOUT.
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
    // With timeout 3000 ms and retries 1, lifeEnd is the first send plus 6000 ms, whatever
    // progress comes later.
    if (slot.attempts == 0) {
        slot.firstSent = now;
        slot.lifeEnd = now + slot.request.timeout * (slot.request.retries + 1);
    }
    ++slot.attempts;
    // The new generation makes every earlier deadline of this slot stale, so expire skips those.
    deadlines_.push({now + slot.request.timeout, id, ++slot.generation});
    if (sent_ && !slot.resolving)
        sent_(id, slot.request, slot.attempts);
}

// Unasked sends the question and waits at most the smaller of kClaimWait and the request's
// timeout. Both Unasked and Asking park the id until settleClaim returns it to waitingToSend_.
bool Engine::claimed(Id id)
{
    using Claim = AnnexULink::Claim;
    switch (link_.claim()) {
    case Claim::Held:
        return true;
    case Claim::Failed: {
        Outcome outcome;
        outcome.status = Outcome::Status::SendFailed;
        outcome.attempts = slots_[id].attempts;
        outcome.error = "not sent to " + slots_[id].request.to.text() + ": " + link_.claimFailure();
        finish(id, std::move(outcome));
        return false;
    }
    case Claim::Unasked:
        waitingForClaim_.push_back(id);
        askClaim(link_.claimRequest(slots_[id].request.to,
                                    std::min(kClaimWait, slots_[id].request.timeout)));
        return false;
    case Claim::Asking:
        waitingForClaim_.push_back(id);
        return false;
    }
    // Reached only for a value outside the listed cases.
    return false;
}

void Engine::askClaim(std::span<const std::uint8_t> question)
{
    // Not asked is not known to be held: the requests go out with it.
    if (sendTo(link_.claimPeer(), question) < 0) {
        // A question that could not be sent counts as unanswered; settleClaim then asks again, or
        // gives up if the link allows no more.
        link_.claimUnanswered();
        settleClaim();
    }
}

void Engine::settleClaim()
{
    if (link_.claimAgain()) {
        askClaim(link_.claimRequest());
        return;
    }
    // Failed: each fails in trySend, with the reason.
    while (!waitingForClaim_.empty()) {
        // Each id goes back through trySend, where claimed now answers Held or Failed.
        waitingToSend_.push_back(waitingForClaim_.front());
        waitingForClaim_.pop_front();
    }
}

void Engine::flushSends()
{
    while (!waitingToSend_.empty()) {
        const Id id = waitingToSend_.front();
        waitingToSend_.pop_front();
        // A request cancelled or interrupted while it was queued is dropped here.
        if (slots_[id].finished)
            continue;
        const std::size_t before = waitingToSend_.size();
        trySend(id);
        if (waitingToSend_.size() > before)
            return; // the socket is full: wait for POLLOUT
    }
}

// A second finish for the same id does nothing, so a late answer cannot overwrite an outcome.
// elapsed is set only when something was sent. Clearing octets, judge and abandon releases what
// those functions captured, while the slot itself stays for its id. The outcome waits in the slot
// until runCompletions.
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
    // Ids are completed in the order they finished. One that finishes inside a callback is
    // appended to completed_ and run by this same loop.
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

// done is cleared before finish, so runCompletions finds nothing to call. An id out of range is
// ignored, and one already finished keeps its outcome.
void Engine::cancel(Id id)
{
    if (id >= slots_.size())
        return;
    slots_[id].done = nullptr;
    finish(id, Outcome {});
}

// Runs completions at once, so done has been called before interrupt returns; exchange depends on
// this.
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
    // An Abort is only owed when part of the answer came; otherwise the peer holds nothing to
    // abandon.
    if (slot.progressed && slot.request.abandon)
        sendReplies(slot.request.to, slot.request.abandon());
}

void Engine::sendReplies(const Peer &peer, const std::vector<std::vector<std::uint8_t>> &replies)
{
    for (const auto &octets : replies) {
        std::span<const std::uint8_t> out = octets;
        if (peer.ipv6) {
            std::string error;
            // A reply that cannot be framed for Annex U is skipped.
            if (link_.frame(peer, octets, error) != AnnexULink::Framing::Ready)
                continue;
            out = link_.outgoing();
        }
        // A lost reply is the peer's to repeat for: it resends what was not acknowledged.
        sendTo(peer, out);
    }
}

// Requests to this peer are tried in submission order. A judge decides with its verdict; any other
// request uses bvll::classify on its function. own is the first answer that is surely this
// request's. other is the first Result naming some other request, so the oldest waiting request
// gets it. A malformed datagram is noted in each slot for expire's status and never passed to the
// unmatched handler.
void Engine::matchArrival(const Peer &peer, std::span<const std::uint8_t> octets,
                          std::span<const std::uint8_t> wire, const std::optional<Peer> &via)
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
                    // With timeout 3 s, retries 1 and a first send at 0 s, progress at 5 s sets
                    // the deadline to min(8 s, 6 s) = 6 s.
                    if (verdict.advanced)
                        deadlines_.push(
                                {std::min(Clock::now() + slot.request.timeout, slot.lifeEnd), id,
                                 ++slot.generation});
                    // Progress ends the search: no other request sees the segment and the
                    // unmatched handler does not either.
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
    // An answer that is surely a request's own wins over a Result naming another request.
    const std::optional<Id> matched = own ? own : other;
    if (!matched) {
        if (unmatched_ && !malformed)
            unmatched_({peer, octets, wire, via});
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
    receiveFrom(fd_.get());
    if (fd6_.valid())
        receiveFrom(fd6_.get());
}

// The buffer, 16 × 65535 octets, is allocated once and reused. The spans given to matchArrival and
// the unmatched handler point into it, so they hold only during that call; the next round
// overwrites them.
void Engine::receiveFrom(int fd)
{
    // recvmmsg: a batch of datagrams a system call, for a site's answers (or a
    // probe's copies) arriving at once; up to 1024 before the rest is looked at.
    constexpr std::size_t kBatch = 16;
    if (receiveBuffer_.size() < kBatch * kReceiveSize)
        receiveBuffer_.resize(kBatch * kReceiveSize);
    std::array<mmsghdr, kBatch> headers {};
    std::array<iovec, kBatch> parts {};
    std::array<net::SocketAddress, kBatch> from {};
    for (int round = 0; round < 64; ++round) {
        for (std::size_t k = 0; k < kBatch; ++k) {
            parts[k] = {receiveBuffer_.data() + k * kReceiveSize, kReceiveSize};
            from[k] = net::SocketAddress::room();
            // Reset every round, because recvmmsg writes msg_namelen, msg_flags and msg_len into
            // these headers.
            headers[k] = {};
            headers[k].msg_hdr.msg_name = from[k].get();
            headers[k].msg_hdr.msg_namelen = from[k].length;
            headers[k].msg_hdr.msg_iov = &parts[k];
            headers[k].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // An interrupted call still uses up one of the 64 rounds.
            if (errno == EINTR)
                continue;
            return; // EAGAIN, or an error an earlier send left behind
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
            // A cut datagram is never taken as whole.
            if ((headers[k].msg_hdr.msg_flags & MSG_TRUNC) != 0)
                continue;
            from[k].length = headers[k].msg_hdr.msg_namelen;
            const std::span<const std::uint8_t> octets(receiveBuffer_.data() + k * kReceiveSize,
                                                       headers[k].msg_len);
            const Peer peer = Peer::from(from[k]);
            if (peer.ipv6)
                receiveIpv6(peer, octets);
            else
                matchArrival(peer, octets, octets, std::nullopt);
        }
        // Fewer than a full batch means the socket is drained for now.
        if (static_cast<std::size_t>(n) < kBatch)
            return;
    }
}

// A settled claim is handled first, so its waiting requests go out before this datagram is
// matched. Requests released by a learned VMAC are only queued here; expire's flushSends at the
// end of the round sends them. The link's own reply goes out unframed, as the link built it.
void Engine::receiveIpv6(const Peer &from, std::span<const std::uint8_t> octets)
{
    const AnnexULink::Inbound in = link_.receive(from, octets);
    if (in.claimAnswered) {
        settleClaim();
        flushSends();
    }
    if (in.learned)
        release(*in.learned);
    if (!in.reply.empty())
        sendTo(from, in.reply);
    if (in.deliver)
        matchArrival(in.from, in.octets, octets, in.via);
}

// A claim that timed out is settled first, so the requests it held are back in the queue before
// the final flushSends.
void Engine::expire(Clock::time_point now)
{
    if (link_.claimExpired(now))
        settleClaim();
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
        const Deadline d = deadlines_.top();
        deadlines_.pop();
        Slot &slot = slots_[d.id];
        if (slot.finished || d.generation != slot.generation)
            continue;
        // With retries 1: at the first deadline attempts is 1 ≤ 1, so the request is sent again;
        // at the second, attempts is 2, and it ends.
        if (!slot.progressed && slot.attempts <= slot.request.retries) {
            waitingToSend_.push_back(d.id);
            continue;
        }
        Outcome outcome;
        outcome.status =
                slot.malformed.empty() ? Outcome::Status::NoAnswer : Outcome::Status::Malformed;
        outcome.error = slot.malformed;
        // A request that had partial progress is never resent. It ends as Unfinished even if
        // malformed datagrams came as well, and the peer is told it was abandoned.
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

// Each round runs completions first, so done() and outstanding_ see their effects. It then sleeps
// until the nearest of the end time (or 60 s when running until idle), the earliest deadline and
// the claim's limit. The wait is rounded up to whole milliseconds, so poll does not wake just
// before a deadline and spin. POLLOUT is asked only while sends are queued. interruptFd is not
// read here; its readiness only ends the loop with false.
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
        if (link_.claim() == AnnexULink::Claim::Asking)
            wakeAt = std::min(wakeAt, link_.claimUntil());
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        // A descriptor of -1 is passed over by poll.
        std::array<pollfd, 3> fds = {pollfd {fd_.get(), POLLIN, 0}, pollfd {fd6_.get(), POLLIN, 0},
                                     pollfd {interruptFd, POLLIN, 0}};
        if (!waitingToSend_.empty()) {
            fds[0].events |= POLLOUT;
            fds[1].events |= POLLOUT;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0)));
        if (ready < 0 && errno != EINTR)
            throw NetworkError(systemError("poll"));
        if (interruptFd >= 0 && (fds[2].revents & POLLIN))
            return false;
        if ((fds[0].revents | fds[1].revents) & POLLIN)
            receive();
        if ((fds[0].revents | fds[1].revents) & POLLOUT)
            flushSends();
        expire(Clock::now());
    }
}

bool Engine::run(int interruptFd)
{
    // until is not used when untilIdle is set.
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

// result is captured by reference and starts as NoAnswer. When run returns true, done has already
// written it. When it is interrupted, settle polls in 10 ms steps for up to one timeout. interrupt
// then ends the request as Interrupted if it is still pending, or does nothing if the answer came,
// which leaves that answer in result.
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
