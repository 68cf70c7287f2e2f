#include "testsupport/standin_ipv6_impl.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "net/socket_address.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

namespace u = bvll::ipv6;

// Builds a simulated device's address from the low 24 bits of its instance, placed in the last
// three octets: instance 0x012345 ends in 01 23 45, octets 4 to 12 are zero, and the port keeps
// the Address default.
u::Address deviceAddress(std::uint32_t instance)
{
    u::Address a;
    a.address = {0x20, 0x01, 0x0D, 0xB8};
    a.address[13] = static_cast<std::uint8_t>(instance >> 16);
    a.address[14] = static_cast<std::uint8_t>(instance >> 8);
    a.address[15] = static_cast<std::uint8_t>(instance);
    return a;
}

} // namespace

void Ipv6Bbmd::Impl::send(const u::Address &to, std::span<const std::uint8_t> octets)
{
    // Loopback only, whatever its tables say.
    if (to.address != kLoopback || octets.empty())
        return;
    const sockaddr_in6 a = net::socketAddress6(to.address, to.port);
    ::sendto(fd.get(), octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&a),
             sizeof a);
}

void Ipv6Bbmd::Impl::result(const u::Address &to, std::uint16_t code)
{
    sendBuilt(to, [&](auto out) { return u::buildResult(out, vmac(), code); });
}

const Ipv6FdtEntry *Ipv6Bbmd::Impl::foreignDevice(const u::Address &a) const
{
    for (const Ipv6FdtEntry &e : fdt)
        if (e.address == a)
            return &e;
    return nullptr;
}

void Ipv6Bbmd::Impl::broadcastOnLink(const u::Vmac &source, const u::Address &originator,
                                     std::span<const std::uint8_t> npdu, bool toPeers,
                                     const std::optional<u::Address> &skip)
{
    // With forwardsNothing set, neither the forwards nor the Who-Is answers happen.
    if (behaviour.forwardsNothing)
        return;
    // Every registered foreign device gets a copy except skip, which keeps the sender of a
    // Distribute-Broadcast out of its own forward.
    for (const Ipv6FdtEntry &e : fdt)
        if (!skip || e.address != *skip)
            sendBuilt(e.address, [&](auto out) {
                return u::buildForwardedNpdu(out, source, originator, npdu);
            });
    if (toPeers)
        for (const u::Address &peer : bdt)
            if (peer != self())
                sendBuilt(peer, [&](auto out) {
                    return u::buildForwardedNpdu(out, source, originator, npdu);
                });
    answerWhoIs(npdu);
}

void Ipv6Bbmd::Impl::answerWhoIs(std::span<const std::uint8_t> npdu)
{
    // An outer nullopt means the NPDU is not a Who-Is; an inner nullopt means a Who-Is without
    // limits, which every instance answers.
    const auto range = whoIsRange(npdu);
    if (!range)
        return;
    std::vector<std::uint32_t> answering = devices;
    answering.push_back(instance);
    for (const std::uint32_t d : answering) {
        if (*range && (d < (*range)->low || d > (*range)->high))
            continue;
        const std::vector<std::uint8_t> iAm = iAmNpdu(d);
        const u::Address from = d == instance ? self() : deviceAddress(d);
        for (const Ipv6FdtEntry &e : fdt)
            sendBuilt(e.address, [&](auto out) {
                // The I-Ams go only to registered foreign devices, as Forwarded-NPDUs whose source
                // VMAC is built from the low 22 bits of the instance.
                return u::buildForwardedNpdu(out, u::vmacOf(d & 0x3FFFFF), from, iAm);
            });
    }
}

std::optional<std::optional<bacnet::InstanceRange>>
Ipv6Bbmd::Impl::whoIsRange(std::span<const std::uint8_t> npdu)
{
    const auto n = bacnet::decodeNpdu(npdu);
    if (!n || n->npdu.networkMessage)
        return std::nullopt;
    const auto apdu = bacnet::decodeApdu(n->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kWhoIs)
        return std::nullopt;
    const auto request = bacnet::decodeWhoIs(apdu->body);
    if (!request)
        return std::nullopt;
    return request->range;
}

void Ipv6Bbmd::Impl::handle(const u::Address &from, std::span<const std::uint8_t> octets)
{
    const u::Decoded d = u::decode(octets);
    if (!d.message)
        return;
    const u::Message &m = *d.message;
    if (behaviour.silent)
        return;
    switch (m.function) {
    case u::Function::VirtualAddressResolution:
        sendBuilt(from, [&](auto out) {
            return u::buildVirtualAddressResolutionAck(out, vmac(), m.source);
        });
        break;
    case u::Function::AddressResolution:
        if (m.destination == vmac()) {
            sendBuilt(from, [&](auto out) {
                return u::buildAddressResolutionAck(out, vmac(), m.source);
            });
            break;
        }
        if (!m.destination)
            break;
        // Every other VMAC asked for is recorded, and only the first heldVmacs asks, counted
        // across all VMACs, are acknowledged as if held here: with heldVmacs 2 the third ask gets
        // no ack; a negative value counts as 0.
        resolutionsAsked.push_back(*m.destination);
        if (resolutionsAsked.size() <= static_cast<std::size_t>(std::max(behaviour.heldVmacs, 0)))
            sendBuilt(from, [&](auto out) {
                return u::buildAddressResolutionAck(out, *m.destination, m.source);
            });
        break;
    case u::Function::RegisterForeignDevice: {
        if (behaviour.plainDevice) {
            result(from, u::kRegisterForeignDeviceNak);
            break;
        }
        // A new registration from the same address replaces the old one. The last field is the
        // time to live plus 30, capped at 0xFFFF: ttl 60 gives 90, ttl 65530 gives 65535.
        std::erase_if(fdt, [&](const Ipv6FdtEntry &e) { return e.address == from; });
        const auto ttl = *m.timeToLive;
        fdt.push_back(
                {from, m.source, ttl, static_cast<std::uint16_t>(std::min(ttl + 30, 0xFFFF))});
        result(from, u::kResultSuccess);
        break;
    }
    case u::Function::DeleteForeignDeviceTableEntry: {
        // Success only when an entry was removed; a plain device removes none, so it always
        // answers with the NAK, as does a delete of an unknown address.
        const auto before = fdt.size();
        if (!behaviour.plainDevice)
            std::erase_if(fdt, [&](const Ipv6FdtEntry &e) { return e.address == *m.address; });
        result(from,
               fdt.size() < before ? u::kResultSuccess : u::kDeleteForeignDeviceTableEntryNak);
        break;
    }
    case u::Function::DistributeBroadcastToNetwork:
        // Only a registered foreign device may ask for a distribution; it reaches peers and the
        // other foreign devices but not the sender.
        if (behaviour.plainDevice || foreignDevice(from) == nullptr) {
            result(from, u::kDistributeBroadcastNak);
            break;
        }
        broadcastOnLink(m.source, from, m.npdu, true, from);
        break;
    case u::Function::ForwardedNpdu:
        // A Forwarded-NPDU goes on to foreign devices only, never back to peers, and keeps its
        // original originator.
        broadcastOnLink(m.source, *m.address, m.npdu, false, std::nullopt);
        break;
    case u::Function::OriginalBroadcastNpdu:
        // Original broadcasts from registered foreign devices are ignored; from anyone else they
        // go to foreign devices and, unless plainDevice, to peers.
        if (foreignDevice(from) == nullptr)
            broadcastOnLink(m.source, from, m.npdu, !behaviour.plainDevice, std::nullopt);
        break;
    case u::Function::OriginalUnicastNpdu:
        if (m.destination == vmac())
            serveUnicast(from, m.source, m.npdu);
        break;
    default:
        break;
    }
}

void Ipv6Bbmd::Impl::loop()
{
    // Large enough for any UDP payload.
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
        std::array<pollfd, 2> fds = {pollfd {fd.get(), POLLIN, 0}, pollfd {stop.get(), POLLIN, 0}};
        // Waits without a timeout; an interrupted poll loops again, any other failure ends the
        // thread.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // A readable stop descriptor ends the loop, even with datagrams still queued.
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        ++busy;
        // Up to 64 datagrams per wakeup, read without blocking until the queue is empty.
        for (int batch = 0; batch < 64; ++batch) {
            sockaddr_in6 from {};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                break;
            u::Address sender;
            std::memcpy(sender.address.data(), &from.sin6_addr, 16);
            sender.port = ntohs(from.sin6_port);
            const std::span<const std::uint8_t> octets(buffer.data(), static_cast<std::size_t>(n));
            std::unique_lock lock(mutex);
            // Counted as it comes; with a delay, handled later.
            if (const u::Decoded d = u::decode(octets); d.message)
                ++received[static_cast<std::uint8_t>(d.message->function)];
            // The lock is released during the delay so the public methods are not held up; the
            // datagram is then handled under the lock.
            if (const auto delay = behaviour.delay; delay.count() > 0) {
                lock.unlock();
                std::this_thread::sleep_for(delay);
                lock.lock();
            }
            handle(sender, octets);
        }
        --busy;
    }
}

Ipv6Bbmd::Ipv6Bbmd(std::uint16_t port, std::uint32_t instance) : impl_(std::make_unique<Impl>())
{
    impl_->instance = instance;
    impl_->fd.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!impl_->fd.valid() || !impl_->stop.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(impl_->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a = net::socketAddress6(Impl::kLoopback, port);
    if (::bind(impl_->fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind [::1]: ") + std::strerror(errno));
    socklen_t length = sizeof a;
    ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr *>(&a), &length);
    impl_->port = ntohs(a.sin6_port);
    // The thread starts only once the socket is bound and the port known.
    impl_->thread = std::thread([this] { impl_->loop(); });
}

Ipv6Bbmd::~Ipv6Bbmd()
{
    const std::uint64_t one = 1;
    // Writing to the stop descriptor wakes poll in loop, which returns; join then waits for the
    // thread to finish.
    [[maybe_unused]] const auto n = ::write(impl_->stop.get(), &one, sizeof one);
    impl_->thread.join();
}

std::uint16_t Ipv6Bbmd::port() const
{
    return impl_->port;
}

std::string Ipv6Bbmd::hostPort() const
{
    return "[::1]:" + std::to_string(impl_->port);
}

bvll::ipv6::Vmac Ipv6Bbmd::vmac() const
{
    return impl_->vmac();
}

void Ipv6Bbmd::setBehaviour(const Ipv6Behaviour &behaviour)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->behaviour = behaviour;
    // A new behaviour also resets the trap state.
    impl_->trapMatches = 0;
    impl_->trapSprung = false;
}

bool Ipv6Bbmd::trapSprung() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->trapSprung;
}

void Ipv6Bbmd::setBdt(std::vector<bvll::ipv6::Address> bdt)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->bdt = std::move(bdt);
}

std::vector<bvll::ipv6::Address> Ipv6Bbmd::bdt() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->bdt;
}

std::vector<Ipv6FdtEntry> Ipv6Bbmd::fdt() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->fdt;
}

void Ipv6Bbmd::setDevices(std::uint32_t first, std::size_t count)
{
    const std::lock_guard lock(impl_->mutex);
    // Replaces the simulated instances with first to first+count-1: first 100 and count 3 give
    // 100, 101, 102.
    impl_->devices.clear();
    for (std::size_t k = 0; k < count; ++k)
        impl_->devices.push_back(first + static_cast<std::uint32_t>(k));
}

int Ipv6Bbmd::received(bvll::ipv6::Function function) const
{
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->received.find(static_cast<std::uint8_t>(function));
    // A function never received counts 0.
    return found == impl_->received.end() ? 0 : found->second;
}

std::vector<bvll::ipv6::Vmac> Ipv6Bbmd::addressResolutionsAsked() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->resolutionsAsked;
}

int Ipv6Bbmd::confirmedRequests(std::uint8_t service) const
{
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->confirmed.find(service);
    return found == impl_->confirmed.end() ? 0 : found->second;
}

bool Ipv6Bbmd::multicastWhoIs(std::uint8_t scope, std::uint16_t fromPort,
                              const std::vector<std::uint8_t> &datagram)
{
    const std::lock_guard lock(impl_->mutex);
    const auto &scopes = impl_->behaviour.whoIsScopes;
    if (impl_->behaviour.silent || std::find(scopes.begin(), scopes.end(), scope) == scopes.end())
        return false;
    const u::Decoded d = u::decode(datagram);
    if (!d.message || d.message->function != u::Function::OriginalBroadcastNpdu)
        return false;
    const auto range = Impl::whoIsRange(d.message->npdu);
    if (!range)
        return false;
    const std::uint32_t instance = impl_->instance;
    if (*range && (instance < (*range)->low || instance > (*range)->high))
        return false;
    // The I-Am goes as an Original-Unicast to [::1] at fromPort, addressed to the asker's VMAC;
    // simulated devices do not answer here, and true reports that an answer was sent.
    impl_->sendBuilt({Impl::kLoopback, fromPort}, [&](auto out) {
        return u::buildOriginalUnicastNpdu(out, impl_->vmac(), d.message->source,
                                           Impl::iAmNpdu(instance));
    });
    return true;
}

// Checks every millisecond: true once no octets wait on the socket (SIOCINQ) and no batch is in
// hand, false when timeoutMs runs out.
bool Ipv6Bbmd::settle(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        int waiting = 0;
        ::ioctl(impl_->fd.get(), SIOCINQ, &waiting);
        if (waiting == 0 && impl_->busy == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace testsupport
