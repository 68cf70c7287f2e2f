#include "ctl/engine.h"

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

std::string systemError(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

Engine::Engine(std::optional<Peer> local)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw NetworkError(systemError("socket"));
    // Room for the answers of a whole site arriving at once.
    const int buffer = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    Peer bindTo = local.value_or(Peer {{0, 0, 0, 0}, 0});
    const sockaddr_in a = bindTo.sockaddr();
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        const std::string error = systemError(("bind " + bindTo.text()).c_str());
        ::close(fd_);
        throw NetworkError(error);
    }
}

Engine::~Engine()
{
    ::close(fd_);
}

Peer Engine::local() const
{
    sockaddr_in a {};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
    return Peer::from(a);
}

Peer Engine::localTowards(const Peer &peer) const
{
    Peer result = local();
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return result;
    const sockaddr_in to = peer.sockaddr();
    if (::connect(probe, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        sockaddr_in a {};
        socklen_t length = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr *>(&a), &length);
        result.address = Peer::from(a).address;
    }
    ::close(probe);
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
    waitingToSend_.push_back(id);
    flushSends();
    return id;
}

void Engine::trySend(Id id)
{
    Slot &slot = slots_[id];
    const sockaddr_in to = slot.request.to.sockaddr();
    ssize_t n = 0;
    do {
        n = ::sendto(fd_, slot.request.octets.data(), slot.request.octets.size(), 0,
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
        outcome.error = systemError(("send to " + slot.request.to.text()).c_str());
        finish(id, std::move(outcome));
        return;
    }
    const auto now = Clock::now();
    if (slot.attempts == 0)
        slot.firstSent = now;
    ++slot.attempts;
    deadlines_.push({now + slot.request.timeout, id, slot.attempts});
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
    Done done = std::move(slot.done);
    slot.request.octets = {};
    if (done)
        done(id, std::move(outcome));
}

void Engine::cancel(Id id)
{
    if (id >= slots_.size())
        return;
    slots_[id].done = nullptr;
    finish(id, Outcome {});
}

void Engine::receive()
{
    std::array<std::uint8_t, 2048> buffer {};
    for (int batch = 0; batch < 1024; ++batch) {
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN, or an error an earlier send left behind
        }
        const std::span<const std::uint8_t> octets(buffer.data(), static_cast<std::size_t>(n));
        const Peer peer = Peer::from(from);
        std::optional<Id> matched;
        bvll::Answer kind;
        if (const auto found = byPeer_.find(peer.key()); found != byPeer_.end()) {
            for (const Id id : found->second) {
                if (const auto answer = bvll::answerTo(slots_[id].request.function, octets)) {
                    matched = id;
                    kind = *answer;
                    break;
                }
            }
        }
        if (!matched) {
            if (unmatched_)
                unmatched_({peer, octets});
            continue;
        }
        Outcome outcome;
        outcome.status = Outcome::Status::Answered;
        outcome.answer.assign(octets.begin(), octets.end());
        outcome.kind = kind;
        outcome.attempts = slots_[*matched].attempts;
        finish(*matched, std::move(outcome));
    }
}

void Engine::expire(Clock::time_point now)
{
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
        const Deadline d = deadlines_.top();
        deadlines_.pop();
        Slot &slot = slots_[d.id];
        if (slot.finished || d.attempt != slot.attempts)
            continue;
        if (slot.attempts <= slot.request.retries) {
            waitingToSend_.push_back(d.id);
            continue;
        }
        Outcome outcome;
        outcome.status = Outcome::Status::NoAnswer;
        outcome.attempts = slot.attempts;
        finish(d.id, std::move(outcome));
    }
    flushSends();
}

bool Engine::step(Clock::time_point until, bool untilIdle, int interruptFd)
{
    for (;;) {
        if (untilIdle && outstanding_ == 0)
            return true;
        const auto now = Clock::now();
        if (!untilIdle && now >= until)
            return true;
        auto wakeAt = untilIdle ? now + std::chrono::seconds(60) : until;
        if (!deadlines_.empty())
            wakeAt = std::min(wakeAt, deadlines_.top().at);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        std::array<pollfd, 2> fds = {pollfd {fd_, POLLIN, 0}, pollfd {interruptFd, POLLIN, 0}};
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

Outcome exchange(Engine &engine, Request request, int interruptFd)
{
    Outcome result;
    result.status = Outcome::Status::NoAnswer;
    const Engine::Id id = engine.submit(std::move(request),
                                        [&](Engine::Id, Outcome &&o) { result = std::move(o); });
    // Interrupted: the request must not outlive result, which its done writes to.
    if (!engine.run(interruptFd))
        engine.cancel(id);
    return result;
}

} // namespace ctl
