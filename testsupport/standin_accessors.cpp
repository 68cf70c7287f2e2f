// What a test sets and reads on one stand-in BBMD, each under the site's lock.

#include "testsupport/standin_site.h"

#include <algorithm>

namespace testsupport {

Bbmd::Bbmd(Site &site, Endpoint endpoint, std::size_t index)
    : site_(site), endpoint_(endpoint), index_(index)
{ }

template<class Use> auto Bbmd::locked(Use use) const
{
    std::lock_guard lock(site_.impl_->mutex);
    return use(*site_.impl_, site_.impl_->states[index_]);
}

void Bbmd::setBehaviour(const Behaviour &behaviour)
{
    locked([&](Site::Impl &impl, State &s) {
        std::erase_if(impl.behindNat, [&](const auto &e) { return e.second == index_; });
        if (behaviour.behindNat && behaviour.globalAddress)
            impl.behindNat[site::keyOf(*behaviour.globalAddress)] = index_;
        s.behaviour = behaviour;
    });
}

void Bbmd::setBdt(std::vector<bvll::BdtEntry> bdt)
{
    locked([&](Site::Impl &, State &s) { s.bdt = std::move(bdt); });
}

std::vector<bvll::BdtEntry> Bbmd::bdt() const
{
    return locked([](Site::Impl &, State &s) { return s.bdt; });
}

std::vector<bvll::FdtEntry> Bbmd::fdt() const
{
    return locked([](Site::Impl &site, State &s) {
        // Expired registrations are dropped before the table is read, by the site's clock, which
        // advance moves on.
        Site::Impl::purge(s, site.now());
        return site.fdtOf(s);
    });
}

int Bbmd::received(bvll::Function function) const
{
    return locked([&](Site::Impl &, State &s) {
        // Indexed by the function's octet: 256 slots hold every value.
        return s.received[static_cast<std::uint8_t>(function)];
    });
}

std::vector<std::vector<std::uint8_t>> Bbmd::datagrams() const
{
    return locked([](Site::Impl &, State &s) { return s.datagrams; });
}

void Bbmd::setDevices(std::uint32_t firstInstance, std::size_t count)
{
    std::vector<SimulatedDevice> devices;
    devices.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        devices.push_back(simulatedDevice(firstInstance + static_cast<std::uint32_t>(i)));
    setDevices(std::move(devices));
}

void Bbmd::setDevices(std::vector<SimulatedDevice> devices)
{
    locked([&](Site::Impl &, State &s) {
        s.devices = std::move(devices);
        // Rebuilt from scratch: anyLocalDevice is set by any device without a network, and
        // routedNetworks gets one entry per routed device, sorted for the binary search that
        // devicesSee makes.
        s.anyLocalDevice = false;
        s.routedNetworks.clear();
        for (const SimulatedDevice &d : s.devices) {
            if (d.network)
                s.routedNetworks.push_back(*d.network);
            else
                s.anyLocalDevice = true;
        }
        std::sort(s.routedNetworks.begin(), s.routedNetworks.end());
    });
}

int Bbmd::deviceMessages() const
{
    return locked([](Site::Impl &, State &s) { return s.deviceMessages; });
}

int Bbmd::deviceMessages(std::uint8_t unconfirmedService) const
{
    return locked([&](Site::Impl &, State &s) { return s.deviceServices[unconfirmedService]; });
}

int Bbmd::undeliverable() const
{
    return locked([](Site::Impl &, State &s) { return s.undeliverable; });
}

void Bbmd::setDevice(std::optional<DeviceObjects> device)
{
    // maxApdu is held to 50..1476: 2000 becomes 1476 and 0 becomes 50.
    if (device)
        device->maxApdu = std::clamp<std::uint16_t>(device->maxApdu, 50, 1476);
    locked([&](Site::Impl &, State &s) {
        s.device = std::move(device);
        // A new device, or none, leaves no changes pending.
        s.changesPending = false;
    });
}

std::optional<DeviceObjects> Bbmd::device() const
{
    return locked([](Site::Impl &, State &s) { return s.device; });
}

bool Bbmd::changesPending() const
{
    return locked([](Site::Impl &, State &s) { return s.changesPending; });
}

int Bbmd::activations() const
{
    return locked([](Site::Impl &, State &s) { return s.activations; });
}

int Bbmd::confirmedRequests(std::uint8_t service) const
{
    return locked([&](Site::Impl &, State &s) { return s.confirmed[service]; });
}

} // namespace testsupport
