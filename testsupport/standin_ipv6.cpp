#include "testsupport/standin_ipv6.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bacnet/tags.h"
#include "bacnet/types.h"
#include "net/socket_address.h"
#include "net/unique_fd.h"
#include "testsupport/standin_device.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace u = bvll::ipv6;

constexpr std::uint32_t kNetworkTypeIpv6 = 9;
constexpr std::uint32_t kPropVirtualMacAddressTable = 429;
constexpr std::uint32_t kPropBacnetIpv6Mode = 435;
constexpr std::uint32_t kPropIpv6Address = 436;
constexpr std::uint32_t kPropIpv6PrefixLength = 437;
constexpr std::uint32_t kPropBacnetIpv6UdpPort = 438;
constexpr std::uint32_t kPropBacnetIpv6MulticastAddress = 440;
constexpr u::Ipv6 kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

u::Address deviceAddress(std::uint32_t instance)
{
    u::Address a;
    a.address = {0x20, 0x01, 0x0D, 0xB8};
    a.address[13] = static_cast<std::uint8_t>(instance >> 16);
    a.address[14] = static_cast<std::uint8_t>(instance >> 8);
    a.address[15] = static_cast<std::uint8_t>(instance);
    return a;
}

std::vector<std::uint8_t> npduOf(std::span<const std::uint8_t> apdu)
{
    std::vector<std::uint8_t> out(apdu.size() + 8);
    bacnet::Writer w(out);
    bacnet::encodeNpdu(w, {});
    w.raw(apdu);
    out.resize(w.finish());
    return out;
}

std::vector<std::uint8_t> iAmNpdu(std::uint32_t instance)
{
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIAm));
    bacnet::encodeIAm(w, {{bacnet::kObjectDevice, instance}, 1476, bacnet::kNoSegmentation, 0});
    return npduOf(w.written());
}

} // namespace

struct Ipv6Bbmd::Impl
{
    net::UniqueFd fd;
    net::UniqueFd stop {::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::uint16_t port = 0;
    std::uint32_t instance = 1001;
    std::thread thread;

    mutable std::mutex mutex;
    Ipv6Behaviour behaviour;
    std::vector<u::Address> bdt;
    std::vector<Ipv6FdtEntry> fdt;
    std::vector<std::uint32_t> devices;
    std::map<std::uint8_t, int> received;
    std::map<std::uint8_t, int> confirmed;
    bool changesPending = false;
    int activations = 0;
    std::atomic<int> busy {0};

    u::Vmac vmac() const { return u::vmacOf(instance & 0x3FFFFF); }
    u::Address self() const { return {kLoopback, port}; }

    void send(const u::Address &to, std::span<const std::uint8_t> octets)
    {
        // Loopback only, whatever its tables say.
        if (to.address != kLoopback || octets.empty())
            return;
        const sockaddr_in6 a = net::socketAddress6(to.address, to.port);
        ::sendto(fd.get(), octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&a),
                 sizeof a);
    }

    template<class Build> void sendBuilt(const u::Address &to, Build build)
    {
        std::vector<std::uint8_t> out(bvll::kPacketBufferSize);
        out.resize(build(std::span(out)));
        send(to, out);
    }

    void result(const u::Address &to, std::uint16_t code)
    {
        sendBuilt(to, [&](auto out) { return u::buildResult(out, vmac(), code); });
    }

    const Ipv6FdtEntry *foreignDevice(const u::Address &a) const
    {
        for (const Ipv6FdtEntry &e : fdt)
            if (e.address == a)
                return &e;
        return nullptr;
    }

    // An NPDU broadcast on its link by originator: what the link's devices answer,
    // and the forwards to foreign devices (but skip) and, when toPeers, BDT peers.
    void broadcastOnLink(const u::Vmac &source, const u::Address &originator,
                         std::span<const std::uint8_t> npdu, bool toPeers,
                         const std::optional<u::Address> &skip)
    {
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

    // Its devices and its own answer a Who-Is heard on the link with I-Am broadcasts,
    // which reach its foreign devices as Forwarded-NPDUs.
    void answerWhoIs(std::span<const std::uint8_t> npdu)
    {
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
                    return u::buildForwardedNpdu(out, u::vmacOf(d & 0x3FFFFF), from, iAm);
                });
        }
    }

    // A Who-Is in npdu: its range (nullopt inside for all), or nothing.
    static std::optional<std::optional<bacnet::InstanceRange>>
    whoIsRange(std::span<const std::uint8_t> npdu)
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

    void handle(const u::Address &from, std::span<const std::uint8_t> octets)
    {
        const u::Decoded d = u::decode(octets);
        if (!d.message)
            return;
        const u::Message &m = *d.message;
        ++received[static_cast<std::uint8_t>(m.function)];
        if (behaviour.silent)
            return;
        switch (m.function) {
        case u::Function::VirtualAddressResolution:
            sendBuilt(from, [&](auto out) {
                return u::buildVirtualAddressResolutionAck(out, vmac(), m.source);
            });
            break;
        case u::Function::AddressResolution:
            if (m.destination == vmac())
                sendBuilt(from, [&](auto out) {
                    return u::buildAddressResolutionAck(out, vmac(), m.source);
                });
            break;
        case u::Function::RegisterForeignDevice: {
            if (behaviour.plainDevice) {
                result(from, u::kRegisterForeignDeviceNak);
                break;
            }
            std::erase_if(fdt, [&](const Ipv6FdtEntry &e) { return e.address == from; });
            const auto ttl = *m.timeToLive;
            fdt.push_back(
                    {from, m.source, ttl, static_cast<std::uint16_t>(std::min(ttl + 30, 0xFFFF))});
            result(from, u::kResultSuccess);
            break;
        }
        case u::Function::DeleteForeignDeviceTableEntry: {
            const auto before = fdt.size();
            if (!behaviour.plainDevice)
                std::erase_if(fdt, [&](const Ipv6FdtEntry &e) { return e.address == *m.address; });
            result(from,
                   fdt.size() < before ? u::kResultSuccess : u::kDeleteForeignDeviceTableEntryNak);
            break;
        }
        case u::Function::DistributeBroadcastToNetwork:
            if (behaviour.plainDevice || foreignDevice(from) == nullptr) {
                result(from, u::kDistributeBroadcastNak);
                break;
            }
            broadcastOnLink(m.source, from, m.npdu, true, from);
            break;
        case u::Function::ForwardedNpdu:
            broadcastOnLink(m.source, *m.address, m.npdu, false, std::nullopt);
            break;
        case u::Function::OriginalBroadcastNpdu:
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

    void serveUnicast(const u::Address &from, const u::Vmac &source,
                      std::span<const std::uint8_t> npdu)
    {
        const auto n = bacnet::decodeNpdu(npdu);
        if (!n || n->npdu.networkMessage || n->npdu.dnet)
            return;
        const auto apdu = bacnet::decodeApdu(n->payload);
        if (!apdu)
            return;
        const bacnet::ApduHeader &h = apdu->header;
        if (h.type == bacnet::PduType::UnconfirmedRequest && h.service == bacnet::kWhoIs) {
            const auto range = whoIsRange(npdu);
            if (range && (!*range || ((*range)->low <= instance && instance <= (*range)->high)))
                sendBuilt(from, [&](auto out) {
                    return u::buildOriginalUnicastNpdu(out, vmac(), source, iAmNpdu(instance));
                });
            return;
        }
        if (h.type != bacnet::PduType::ConfirmedRequest || h.segmented)
            return;
        ++confirmed[h.service];
        const detail::ServiceAnswer answer = serve(h.service, apdu->body);
        std::vector<std::uint8_t> reply(answer.data.size() + 32);
        bacnet::Writer w(reply);
        bacnet::ApduHeader r;
        r.invokeId = h.invokeId;
        r.service = h.service;
        switch (answer.kind) {
        case detail::ServiceAnswer::Kind::SimpleAck:
            r.type = bacnet::PduType::SimpleAck;
            bacnet::encodeApduHeader(w, r);
            break;
        case detail::ServiceAnswer::Kind::ComplexAck:
            r.type = bacnet::PduType::ComplexAck;
            bacnet::encodeApduHeader(w, r);
            w.raw(answer.data);
            break;
        case detail::ServiceAnswer::Kind::Error:
            r.type = bacnet::PduType::Error;
            bacnet::encodeApduHeader(w, r);
            bacnet::encodeError(w, answer.error);
            break;
        case detail::ServiceAnswer::Kind::Reject:
            r.type = bacnet::PduType::Reject;
            r.reason = answer.reason;
            bacnet::encodeApduHeader(w, r);
            break;
        }
        reply.resize(w.finish());
        const auto out = npduOf(reply);
        sendBuilt(from, [&](auto buffer) {
            return u::buildOriginalUnicastNpdu(buffer, vmac(), source, out);
        });
    }

    detail::ServiceAnswer error(std::uint32_t errorClass, std::uint32_t code)
    {
        detail::ServiceAnswer a;
        a.kind = detail::ServiceAnswer::Kind::Error;
        a.error = {errorClass, code};
        return a;
    }

    detail::ServiceAnswer serve(std::uint8_t service, std::span<const std::uint8_t> data)
    {
        const bool toPort = [&] {
            if (service == bacnet::kReadProperty) {
                const auto r = bacnet::decodeReadPropertyRequest(data);
                return r && r->object.type == bacnet::kObjectNetworkPort;
            }
            if (service == bacnet::kWriteProperty) {
                const auto r = bacnet::decodeWritePropertyRequest(data);
                return r && r->object.type == bacnet::kObjectNetworkPort;
            }
            return false;
        }();
        if (toPort)
            return service == bacnet::kReadProperty ? readPort(data) : writePort(data);
        // The Device object is the IPv4 stand-in's; its IPv4 tables are unused here.
        DeviceObjects objects;
        objects.instance = instance;
        objects.name = "BBMD " + std::to_string(instance);
        std::vector<bvll::BdtEntry> unused;
        Behaviour b;
        detail::DeviceContext c {objects, {}, unused, {}, b, changesPending, activations};
        return detail::serve(c, service, data);
    }

    bool isPort(bacnet::ObjectIdentifier o) const
    {
        return o.type == bacnet::kObjectNetworkPort
                && (o.instance == 1 || o.instance == bacnet::kMaxInstance);
    }

    detail::ServiceAnswer readPort(std::span<const std::uint8_t> data)
    {
        const auto request = bacnet::decodeReadPropertyRequest(data);
        if (!isPort(request->object))
            return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
        std::vector<std::uint8_t> value(256 + 32 * (bdt.size() + fdt.size()));
        bacnet::Writer v(value);
        const u::Ipv6 own = behaviour.zeroOwnAddress ? u::Ipv6 {} : kLoopback;
        const u::Ipv6 group = behaviour.zeroOwnAddress ? u::Ipv6 {} : u::multicastGroup(5);
        switch (request->property) {
        case bacnet::kPropObjectIdentifier:
            v.applicationObjectIdentifier({bacnet::kObjectNetworkPort, 1});
            break;
        case bacnet::kPropObjectName:
            v.applicationCharacterString("IPv6 port");
            break;
        case bacnet::kPropObjectType:
            v.applicationEnumerated(bacnet::kObjectNetworkPort);
            break;
        case bacnet::kPropNetworkType:
            v.applicationEnumerated(kNetworkTypeIpv6);
            break;
        case kPropBacnetIpv6Mode:
            v.applicationEnumerated(behaviour.plainDevice ? bacnet::kIpModeNormal
                                                          : bacnet::kIpModeBbmd);
            break;
        case kPropIpv6Address:
            v.applicationOctetString(own);
            break;
        case kPropIpv6PrefixLength:
            v.applicationUnsigned(128);
            break;
        case kPropBacnetIpv6UdpPort:
            v.applicationUnsigned(port);
            break;
        case kPropBacnetIpv6MulticastAddress:
            v.applicationOctetString(group);
            break;
        case kPropVirtualMacAddressTable:
            for (const Ipv6FdtEntry &e : fdt) {
                std::array<std::uint8_t, u::kAddressSize> native {};
                u::encodeAddress(e.address, native);
                v.contextOctetString(0, e.vmac);
                v.contextOctetString(1, native);
            }
            break;
        case bacnet::kPropBbmdAcceptFdRegistrations:
            v.applicationBoolean(!behaviour.plainDevice);
            break;
        case bacnet::kPropBbmdBroadcastDistributionTable: {
            std::vector<bacnet::BdtEntry> entries;
            for (const u::Address &a : bdt) {
                bacnet::BdtEntry e;
                e.bbmd.host = bacnet::HostNPort::Host::IpAddress;
                e.bbmd.address.assign(a.address.begin(), a.address.end());
                e.bbmd.port = a.port;
                entries.push_back(std::move(e));
            }
            bacnet::encodeBdtList(v, entries);
            break;
        }
        case bacnet::kPropBbmdForeignDeviceTable: {
            std::vector<bacnet::FdtEntry> entries;
            for (const Ipv6FdtEntry &f : fdt) {
                bacnet::FdtEntry e;
                e.address.resize(u::kAddressSize);
                u::encodeAddress(f.address, std::span(e.address).first<u::kAddressSize>());
                e.timeToLive = f.timeToLive;
                e.remaining = f.remaining;
                entries.push_back(std::move(e));
            }
            bacnet::encodeFdtList(v, entries);
            break;
        }
        case bacnet::kPropChangesPending:
            v.applicationBoolean(changesPending);
            break;
        default:
            return error(bacnet::kErrorClassProperty, bacnet::kErrorUnknownProperty);
        }
        detail::ServiceAnswer a;
        a.kind = detail::ServiceAnswer::Kind::ComplexAck;
        a.data.resize(value.size() + 32);
        bacnet::Writer w(a.data);
        bacnet::encodeReadPropertyAck(w,
                                      {{bacnet::kObjectNetworkPort, 1},
                                       request->property,
                                       request->arrayIndex,
                                       v.written()});
        a.data.resize(w.finish());
        return a;
    }

    detail::ServiceAnswer writePort(std::span<const std::uint8_t> data)
    {
        const auto request = bacnet::decodeWritePropertyRequest(data);
        if (!isPort(request->object))
            return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
        if (request->property != bacnet::kPropBbmdBroadcastDistributionTable)
            return error(bacnet::kErrorClassProperty, bacnet::kErrorWriteAccessDenied);
        const auto list = bacnet::decodeBdtList(request->value);
        if (!list)
            return error(bacnet::kErrorClassProperty, bacnet::kErrorInvalidDataType);
        std::vector<u::Address> table;
        for (const bacnet::BdtEntry &e : *list) {
            if (e.bbmd.host != bacnet::HostNPort::Host::IpAddress || e.bbmd.address.size() != 16
                || e.mask)
                return error(bacnet::kErrorClassProperty, bacnet::kErrorValueOutOfRange);
            u::Address a;
            std::copy(e.bbmd.address.begin(), e.bbmd.address.end(), a.address.begin());
            a.port = e.bbmd.port;
            table.push_back(a);
        }
        // Measured: a plain device acknowledges the write and keeps its table empty.
        if (!behaviour.plainDevice && !behaviour.ignoreWrites) {
            bdt = std::move(table);
            changesPending = true;
        }
        return {};
    }

    void loop()
    {
        std::vector<std::uint8_t> buffer(65535);
        for (;;) {
            std::array<pollfd, 2> fds = {pollfd {fd.get(), POLLIN, 0},
                                         pollfd {stop.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            ++busy;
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
                const std::lock_guard lock(mutex);
                handle(sender, {buffer.data(), static_cast<std::size_t>(n)});
            }
            --busy;
        }
    }
};

Ipv6Bbmd::Ipv6Bbmd(std::uint16_t port, std::uint32_t instance) : impl_(std::make_unique<Impl>())
{
    impl_->instance = instance;
    impl_->fd.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!impl_->fd.valid() || !impl_->stop.valid())
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(impl_->fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a = net::socketAddress6(kLoopback, port);
    if (::bind(impl_->fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("bind [::1]: ") + std::strerror(errno));
    socklen_t length = sizeof a;
    ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr *>(&a), &length);
    impl_->port = ntohs(a.sin6_port);
    impl_->thread = std::thread([this] { impl_->loop(); });
}

Ipv6Bbmd::~Ipv6Bbmd()
{
    const std::uint64_t one = 1;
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
    impl_->devices.clear();
    for (std::size_t k = 0; k < count; ++k)
        impl_->devices.push_back(first + static_cast<std::uint32_t>(k));
}

int Ipv6Bbmd::received(bvll::ipv6::Function function) const
{
    const std::lock_guard lock(impl_->mutex);
    const auto found = impl_->received.find(static_cast<std::uint8_t>(function));
    return found == impl_->received.end() ? 0 : found->second;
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
    impl_->sendBuilt({kLoopback, fromPort}, [&](auto out) {
        return u::buildOriginalUnicastNpdu(out, impl_->vmac(), d.message->source,
                                           iAmNpdu(instance));
    });
    return true;
}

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
