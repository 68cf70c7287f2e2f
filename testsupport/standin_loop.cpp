// The stand-in site's poll loop: one thread reads every stand-in's socket, runs
// the timers on the site's one clock and sends what is paced out.

#include "bvll/text_format.h"
#include "net/receive_buffer.h"
#include "testsupport/standin_site.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace site {

net::UniqueFd boundSocket(const bvll::Ipv4 &address, std::uint16_t port, std::uint16_t &boundPort)
{
    if (address[0] != 127)
        throw std::runtime_error("the stand-in binds loopback addresses only");
    net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    net::enlargeReceiveBuffer(fd.get(), 1 << 20);
    const sockaddr_in a = net::socketAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    // The port is read back from the socket, so a request for port 0 yields the system's choice.
    // It stays 0 if the local address cannot be read.
    boundPort = net::localAddress(fd.get()).value_or(bvll::BipAddress {}).port;
    return fd;
}

int SiteClock::pollTimeout(Clock::time_point due) const
{
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now());
    // The added 1 ms makes up for duration_cast truncating, so the poll does not wake just before
    // the due time. For example, 2.4 ms becomes 3, a past time becomes 0, and 5 s is capped at
    // 1000.
    return static_cast<int>(std::clamp<long>(wait.count() + 1, 0, 1000));
}

} // namespace site

std::string Endpoint::text() const
{
    return bvll::bipText({address, port});
}

void Site::Impl::poke() const
{
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes the wake descriptor readable, which returns the loop's
    // epoll_wait.
    [[maybe_unused]] const auto n = ::write(wake.get(), &one, sizeof one);
}

std::optional<Site::Impl::Clock::time_point> Site::Impl::nextTimer() const
{
    // Empty when nothing is scheduled, sending or receiving, and the loop then waits its full
    // second. value_or lets the first entry compare with itself.
    std::optional<Clock::time_point> next;
    if (!scheduled.empty())
        next = scheduled.top().due;
    for (const auto &[key, s] : sending)
        next = std::min(next.value_or(s.due), s.due);
    for (const auto &[key, r] : receiving)
        next = std::min(next.value_or(r.due), r.due);
    return next;
}

void Site::Impl::dueTimers()
{
    // Scheduled sends run first, then the transport timers at the current site time.
    sendScheduled();
    transportTimers(now());
}

bool Site::Impl::quiet(int epoll)
{
    if (outboxWaiting || changed)
        return false;
    // A wake-up not yet read counts too: the next turn reads it and asks again.
    epoll_event ready {};
    // A zero timeout only asks whether any socket or the wake descriptor is readable right now.
    return ::epoll_wait(epoll, &ready, 1, 0) == 0;
}

// Up to 64 datagrams from one socket, so that one busy stand-in cannot starve
// the others.
void Site::Impl::receiveReady(std::size_t at, std::span<std::uint8_t> buffer)
{
    for (int batch = 0; batch < 64; ++batch) {
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(states[at].fd.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &length);
        // A non-blocking socket fails with nothing left to read, which ends the batch.
        if (n < 0)
            break;
        receive(at, from, buffer.first(static_cast<std::size_t>(n)));
        // Each datagram's output is flushed before the next is read, and outboxWaiting records
        // whether anything stayed behind.
        outboxWaiting = flush();
    }
}

void Site::Impl::run()
{
    // epoll, not poll: a site of 10,000 stand-ins would have every socket scanned
    // for each datagram that arrives.
    const net::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid())
        throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    constexpr std::uint64_t kWake = ~std::uint64_t {0};
    const auto watch = [&](int fd, std::uint64_t tag) {
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &e);
    };
    watch(wake.get(), kWake);
    std::size_t watched = 0; // stand-ins only join the site, never leave it
    std::array<epoll_event, 256> ready {};
    std::array<std::uint8_t, 2048> buffer {};
    changed = true;
    while (!stop) {
        if (changed.exchange(false)) {
            std::lock_guard lock(mutex);
            for (; watched < states.size(); ++watched)
                watch(states[watched].fd.get(), watched);
        }
        int timeout = 1000;
        {
            std::lock_guard lock(mutex);
            if (const auto next = nextTimer())
                timeout = clock.pollTimeout(*next);
            // Pending output or an unanswered settle keeps the wait to 1 ms, so the loop keeps
            // turning.
            if (outboxWaiting || settleAsked > settleDone)
                timeout = std::min(timeout, 1);
        }
        const int n =
                ::epoll_wait(epoll.get(), ready.data(), static_cast<int>(ready.size()), timeout);
        std::lock_guard lock(mutex);
        // Timers run on every turn, whether epoll_wait timed out or returned events, and under the
        // same lock as the handling.
        dueTimers();
        for (int k = 0; k < n; ++k) {
            if (ready[static_cast<std::size_t>(k)].data.u64 == kWake) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter, so level-triggered epoll stops reporting it.
                [[maybe_unused]] const auto r = ::read(wake.get(), &count, sizeof count);
            } else {
                receiveReady(static_cast<std::size_t>(ready[static_cast<std::size_t>(k)].data.u64),
                             buffer);
            }
        }
        outboxWaiting = flush();
        if (settleAsked > settleDone && quiet(epoll.get())) {
            // One quiet turn answers every settle asked so far, not only the oldest.
            settleDone = settleAsked;
            settled.notify_all();
        }
    }
}

Site::Site() : impl_(std::make_unique<Impl>())
{
    // The wake descriptor must exist before the thread starts, because run watches it first.
    impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!impl_->wake.valid())
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    impl_->thread = std::thread([this] { impl_->run(); });
}

Site::~Site()
{
    impl_->stop = true;
    // The poke returns epoll_wait at once rather than after up to a second.
    impl_->poke();
    impl_->thread.join();
}

Bbmd &Site::add(bvll::Ipv4 address, std::uint16_t port, std::vector<bvll::BdtEntry> bdt)
{
    std::uint16_t bound = 0;
    // The socket is bound before the lock is taken, and any throw leaves the site unchanged.
    net::UniqueFd fd = site::boundSocket(address, port, bound);
    std::lock_guard lock(impl_->mutex);
    const std::size_t index = impl_->states.size();
    Bbmd::State &state = impl_->states.emplace_back();
    state.fd = std::move(fd);
    state.self = {address, bound};
    state.bdt = std::move(bdt);
    impl_->byEndpoint[site::keyOf(state.self)] = index;
    auto &listening = impl_->byPort[bound];
    const auto entry = std::make_pair(bvll::toU32(address), index);
    // byPort stays sorted by address; upper_bound places an equal address after the existing ones.
    listening.insert(std::upper_bound(listening.begin(), listening.end(), entry), entry);
    impl_->bbmds.push_back(
            std::unique_ptr<Bbmd>(new Bbmd(*this, Endpoint {address, bound}, index)));
    // changed tells the loop to watch the new socket, and the poke makes it do so now.
    impl_->changed = true;
    impl_->poke();
    return *impl_->bbmds.back();
}

std::size_t Site::size() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->bbmds.size();
}

Bbmd &Site::operator[](std::size_t i)
{
    std::lock_guard lock(impl_->mutex);
    // at() throws std::out_of_range for an index past the end.
    return *impl_->bbmds.at(i);
}

void Site::setDirectedBroadcasts(bool pass)
{
    std::lock_guard lock(impl_->mutex);
    impl_->passDirected = pass;
}

void Site::advance(std::chrono::seconds by)
{
    std::lock_guard lock(impl_->mutex);
    impl_->clock.advance(by);
    // The poke makes the loop recompute its timeout against the advanced clock.
    impl_->poke();
}

bool Site::settle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl_->mutex);
    // Each call takes its own ticket. It is released by the first quiet turn after the ticket was
    // taken, and wait_for returns false on timeout.
    const std::uint64_t asked = ++impl_->settleAsked;
    impl_->poke();
    return impl_->settled.wait_for(lock, timeout, [&] { return impl_->settleDone >= asked; });
}

} // namespace testsupport
