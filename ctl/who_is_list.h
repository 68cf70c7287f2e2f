#pragma once

// The devices a Who-Is finds, over BACnet/IP and BACnet/IPv6 alike: the Who-Is
// NPDU, each I-Am decoded, the list of devices heard (compact and capped) and
// its report. who-is through a BBMD and who-is --local share them.

#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "ctl/context.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace ctl {

// A Who-Is as a global broadcast (DNET 65535), so that routers pass it to every
// network: the NPDU.
std::vector<std::uint8_t> whoIsNpdu(const std::optional<bacnet::InstanceRange> &range);

// One I-Am as decoded.
struct Device
{
    std::uint32_t instance = 0;
    Peer address; // the address it answered from
    std::optional<std::uint16_t> network; // a routed device: its network and MAC there
    bacnet::MacAddress mac;
    std::optional<bvll::ipv6::Vmac> vmac; // BACnet/IPv6: the VMAC it came from
    std::uint32_t maxApdu = 0;
    std::uint32_t segmentation = 0;
    std::uint16_t vendor = 0;
};

// The device an I-Am speaks for, with the address it came from: a Forwarded-NPDU
// names its originator, any other message its sender. An arrival of BACnet/IPv6
// comes in its Annex J form with its originator already as from.
std::optional<Device> iAmOf(const Arrival &a);

// The devices heard, kept compact (some 100 octets each with the map's own): any
// sender on the network can send I-Ams, as many as it likes. A device is its
// instance and where it answered from, so that one instance from two addresses
// stays two lines.
class DeviceList
{
public:
    struct Key
    {
        std::uint32_t instance = 0;
        bool ipv6 = false;
        std::array<std::uint8_t, 16> address {}; // IPv4 in the first 4 octets
        std::uint32_t scope = 0; // of a link-local IPv6 address
        std::uint16_t port = 0;
        bool routed = false;
        std::uint16_t network = 0;
        std::uint8_t macSize = 0;
        std::array<std::uint8_t, bacnet::kMaxMacSize> mac {};
        auto operator<=>(const Key &) const = default;
    };
    struct Heard
    {
        std::uint32_t maxApdu = 0;
        std::uint32_t segmentation = 0;
        std::uint32_t answers = 0;
        std::uint16_t vendor = 0;
        bool hasVmac = false;
        bvll::ipv6::Vmac vmac {};
    };

    explicit DeviceList(std::size_t most) : most_(most) { }

    void add(const Device &d);

    const std::map<Key, Heard> &devices() const { return devices_; }
    std::size_t iAms() const { return iAms_; }
    std::size_t notKept() const { return notKept_; }
    std::size_t most() const { return most_; }
    // Whether another device of the list has this one's instance.
    bool duplicate(std::map<Key, Heard>::const_iterator at) const;

private:
    std::size_t most_;
    std::map<Key, Heard> devices_;
    std::size_t iAms_ = 0;
    std::size_t notKept_ = 0;
};

Peer addressOf(const DeviceList::Key &k);

// Every I-Am the engine hears goes to list, with its VMAC over BACnet/IPv6.
void collectIAms(Engine &engine, DeviceList &list);

// The list in the report: devices on standard output (text) or streamed as the
// JSON's "devices", the counts, a warning for each instance heard from several
// addresses, and the note of how many answered. ctx must not outlive list.
void reportDevices(Context &ctx, const DeviceList &list, std::uint64_t drops);

// Forgets the streamed list's writer when it goes, before the list it reads.
struct ForgetStreamed
{
    Context &ctx;
    ~ForgetStreamed() { ctx.streamed = {}; }
};

} // namespace ctl
