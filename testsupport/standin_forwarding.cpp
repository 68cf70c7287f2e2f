// Forwarding, as a BBMD does it (see standin_bbmd.h): to BDT peers, foreign
// devices and its own devices.

#include "testsupport/standin_site.h"

#include <algorithm>

namespace testsupport {

std::optional<std::size_t> Site::Impl::standinAt(const bvll::BipAddress &a) const
{
    const auto found = byEndpoint.find(site::keyOf(a));
    if (found != byEndpoint.end())
        return found->second;
    // A NAT router's port forward to the stand-in behind it.
    const auto natted = behindNat.find(site::keyOf(a));
    if (natted != behindNat.end())
        return natted->second;
    return std::nullopt;
}

// A Forwarded-NPDU, from any sender: a BBMD that checks its BDT first would lose
// the forwards of a peer whose table lists it under another address.
void Site::Impl::forwarded(std::size_t at, std::span<const std::uint8_t> message, int depth)
{
    toForeignDevices(at, message, nullptr);
    devicesSee(at, message.subspan(10), true, depth);
    selfEcho(at, message);
}

// It hears its own local broadcast of a Forwarded-NPDU as one more to forward.
void Site::Impl::selfEcho(std::size_t at, std::span<const std::uint8_t> forwarded)
{
    // With selfEcho set, the same message goes to the foreign devices a second time.
    if (states[at].behaviour.selfEcho)
        toForeignDevices(at, forwarded, nullptr);
}

bool Site::Impl::forwardsNothing(std::size_t at) const
{
    const Behaviour &b = states[at].behaviour;
    return b.natFault && b.globalAddress.has_value();
}

void Site::Impl::distribute(std::size_t at, const bvll::BipAddress &sender,
                            std::span<const std::uint8_t> npdu, int depth)
{
    bvll::PacketBuffer buffer;
    const std::size_t n = bvll::buildForwardedNpdu(buffer, sender, npdu);
    // A zero length means the Forwarded-NPDU could not be built into the buffer, so nothing is
    // sent.
    if (n == 0)
        return;
    const auto forwarded = std::span<const std::uint8_t>(buffer.data(), n);
    toPeers(at, forwarded, depth);
    // The sender is a foreign device and is left out of its own forward.
    toForeignDevices(at, forwarded, &sender);
    devicesSee(at, forwarded.subspan(10), true, depth);
    selfEcho(at, forwarded);
}

// Like distribute, but no foreign device is left out and no self echo follows.
void Site::Impl::localBroadcast(std::size_t at, const bvll::BipAddress &originator,
                                std::span<const std::uint8_t> npdu, int depth)
{
    bvll::PacketBuffer buffer;
    const std::size_t n = bvll::buildForwardedNpdu(buffer, originator, npdu);
    if (n == 0)
        return;
    const auto forwarded = std::span<const std::uint8_t>(buffer.data(), n);
    toPeers(at, forwarded, depth);
    toForeignDevices(at, forwarded, nullptr);
    devicesSee(at, forwarded.subspan(10), true, depth);
}

void Site::Impl::toPeers(std::size_t at, std::span<const std::uint8_t> forwarded, int depth)
{
    const Bbmd::State &state = states[at];
    if (forwardsNothing(at))
        return;
    for (const bvll::BdtEntry &entry : state.bdt) {
        // Its own BDT entry is skipped, peers listed in dropTo get nothing, and each remaining
        // peer gets copies() identical messages.
        if (entry.bbmd == state.self)
            continue;
        const auto &dropTo = state.behaviour.dropTo;
        if (std::find(dropTo.begin(), dropTo.end(), entry.bbmd) != dropTo.end())
            continue;
        for (int copy = 0; copy < state.copies(); ++copy)
            toPeer(at, entry, forwarded, depth);
    }
}

void Site::Impl::toPeer(std::size_t at, const bvll::BdtEntry &entry,
                        std::span<const std::uint8_t> forwarded, int depth)
{
    Bbmd::State &state = states[at];
    if (entry.mask == bvll::kAllOnesMask) {
        if (const auto peer = standinAt(entry.bbmd))
            arrive(*peer, state.self, forwarded, depth + 1, nullptr);
        else if (site::deliverable(entry.bbmd))
            post(at, entry.bbmd, forwarded);
        else
            ++state.undeliverable;
        return;
    }
    // A directed broadcast: handed to every stand-in of that subnet, as a router
    // that passes them would; never sent to the broadcast address itself.
    std::size_t reached = 0;
    const auto listening = byPort.find(entry.bbmd.port);
    if (passDirected && listening != byPort.end()) {
        const std::uint32_t mask = bvll::toU32(entry.mask);
        const std::uint32_t net = bvll::toU32(entry.bbmd.address) & mask;
        const auto &list = listening->second;
        auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(net, std::size_t {0}));
        for (; it != list.end() && it->first <= (net | ~mask); ++it) {
            if (it->second == at || (it->first & mask) != net)
                continue;
            ++reached;
            arrive(it->second, state.self, forwarded, depth + 1, nullptr);
        }
    }
    if (reached == 0 && !site::onLoopback(entry.bbmd.address))
        ++state.undeliverable;
}

void Site::Impl::toForeignDevices(std::size_t at, std::span<const std::uint8_t> forwarded,
                                  const bvll::BipAddress *except)
{
    Bbmd::State &state = states[at];
    if (state.behaviour.noForeignForwarding || forwardsNothing(at))
        return;
    const bool echo = state.behaviour.echoToOriginator;
    // The originator is the 6-octet address right after the 4-octet BVLL header.
    const auto originator = bvll::decodeBipAddress(forwarded.subspan(4).first<6>());
    for (const site::Registration &r : state.fdt) {
        if (r.expired(current) || (except && r.device == *except))
            continue;
        if (!echo && (r.device == originator || r.device == state.self))
            continue;
        for (int copy = 0; copy < state.copies(); ++copy) {
            if (site::deliverable(r.device))
                post(at, r.device, forwarded);
            else
                ++state.undeliverable;
        }
    }
}

} // namespace testsupport
