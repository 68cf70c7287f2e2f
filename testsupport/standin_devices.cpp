// The simulated devices on a stand-in's subnet: they see broadcasts and routed
// messages and answer Who-Is and Who-Has as broadcasts of their own.

#include "bacnet/names.h"
#include "testsupport/standin_site.h"

#include <algorithm>

namespace testsupport {
namespace {

// Every object a simulated device holds is an Analog Value: the kth entry of objectNames is
// instance k+1, so names {"a","b"} are AV 1 and AV 2.
constexpr std::uint16_t kObjectAnalogValue = 2;

// An absent range, as in a Who-Is or Who-Has without limits, matches every instance; bounds are
// inclusive, so 10..20 takes both 10 and 20.
bool inRange(const std::optional<bacnet::InstanceRange> &range, std::uint32_t instance)
{
    return !range || (range->low <= instance && instance <= range->high);
}

} // namespace

SimulatedDevice simulatedDevice(std::uint32_t instance)
{
    // Only instance and address are set here; every other field keeps the value SimulatedDevice
    // gives it.
    SimulatedDevice d;
    d.instance = instance;
    // The last octet cycles through 1 to 254 and the port steps up every 254 instances: instance
    // 300 gets last octet 300 % 254 + 1 = 47 and port kDefaultPort + 1.
    d.address = {{192, 0, 2, static_cast<std::uint8_t>(instance % 254 + 1)},
                 static_cast<std::uint16_t>(bvll::kDefaultPort + instance / 254)};
    return d;
}

void Site::Impl::devicesSee(std::size_t at, std::span<const std::uint8_t> npdu, bool broadcast,
                            int depth)
{
    Bbmd::State &state = states[at];
    if (state.devices.empty())
        return;
    const auto decoded = bacnet::decodeNpdu(npdu);
    // Network-layer messages are never for devices, and NPDUs that fail to decode are dropped.
    if (!decoded || decoded->npdu.networkMessage)
        return;
    const bacnet::Npdu &n = decoded->npdu;
    // Without DNET a message stays on the subnet; routers pass DNET 65535 everywhere
    // and any other DNET to that network only.
    const auto reaches = [&](const SimulatedDevice &d) {
        if (!n.dnet)
            return broadcast && !d.network;
        if (*n.dnet == bacnet::kGlobalNetwork)
            return broadcast || d.network.has_value();
        return d.network == n.dnet && (n.dadr.empty() || std::ranges::equal(n.dadr.view(), d.mac));
    };
    // Most messages are answers nobody takes up: tell cheaply whether any device sees it.
    bool any = false;
    if (!n.dnet)
        any = broadcast && state.anyLocalDevice;
    else if (*n.dnet == bacnet::kGlobalNetwork)
        any = broadcast || !state.routedNetworks.empty();
    else
        any = std::binary_search(state.routedNetworks.begin(), state.routedNetworks.end(), *n.dnet)
                && std::any_of(state.devices.begin(), state.devices.end(), reaches);
    if (!any)
        return;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    if (!apdu)
        return;
    // deviceMessages counts every APDU some device sees, of any type; deviceServices counts only
    // unconfirmed requests, by service choice.
    ++state.deviceMessages;
    if (apdu->header.type != bacnet::PduType::UnconfirmedRequest)
        return;
    ++state.deviceServices[apdu->header.service];
    if (apdu->header.service == bacnet::kWhoIs) {
        const auto whoIs = bacnet::decodeWhoIs(apdu->body);
        if (!whoIs)
            return;
        // Each reached device inside the range answers on its own, so one global Who-Is can bring
        // back several I-Ams.
        for (const SimulatedDevice &d : state.devices)
            if (reaches(d) && inRange(whoIs->range, d.instance))
                answerIAm(at, d, depth);
    } else if (apdu->header.service == bacnet::kWhoHas) {
        const auto whoHas = bacnet::decodeWhoHas(apdu->body);
        if (!whoHas)
            return;
        // The Who-Has names its object by name or by identifier, and a device answers once for
        // every object that matches.
        const auto *name = std::get_if<std::string>(&whoHas->object);
        const auto *id = std::get_if<bacnet::ObjectIdentifier>(&whoHas->object);
        for (const SimulatedDevice &d : state.devices) {
            if (!reaches(d) || !inRange(whoHas->range, d.instance))
                continue;
            for (std::size_t k = 0; k < d.objectNames.size(); ++k) {
                const bacnet::ObjectIdentifier held {kObjectAnalogValue,
                                                     static_cast<std::uint32_t>(k + 1)};
                if ((name && *name == d.objectNames[k]) || (id && *id == held))
                    answerIHave(at, d, k, depth);
            }
        }
    }
}

void Site::Impl::answerIAm(std::size_t at, const SimulatedDevice &device, int depth)
{
    // 32 octets hold the I-Am header and body; if the writer runs out of room, deviceBroadcast
    // sends nothing.
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIAm));
    bacnet::encodeIAm(w,
                      {{bacnet::kObjectDevice, device.instance},
                       device.maxApdu,
                       device.segmentation,
                       device.vendor});
    deviceBroadcast(at, device, w, depth);
}

void Site::Impl::answerIHave(std::size_t at, const SimulatedDevice &device, std::size_t object,
                             int depth)
{
    // The larger buffer leaves room for the object name.
    std::array<std::uint8_t, 1400> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIHave));
    bacnet::encodeIHave(w,
                        {{bacnet::kObjectDevice, device.instance},
                         {kObjectAnalogValue, static_cast<std::uint32_t>(object + 1)},
                         device.objectNames[object]});
    deviceBroadcast(at, device, w, depth);
}

// The answer as a broadcast on the device's subnet: its BBMD forwards it.
void Site::Impl::deviceBroadcast(std::size_t at, const SimulatedDevice &device,
                                 const bacnet::Writer &apdu, int depth)
{
    if (!apdu.ok())
        return;
    bacnet::Npdu n;
    // A device behind a router names its network and MAC as SNET/SADR so the answer tells where it
    // came from; a local device sends a bare NPDU.
    if (device.network) {
        n.snet = device.network;
        n.sadr = bacnet::MacAddress::of(device.mac);
    }
    bvll::PacketBuffer buffer;
    bacnet::Writer w(buffer);
    bacnet::encodeNpdu(w, n);
    w.raw(apdu.written());
    if (!w.ok())
        return;
    // Sent as a local broadcast originated at the device's address, one level deeper; devicesSee
    // meets it again, but an I-Am or I-Have is not a request the devices answer, so it stops
    // there.
    localBroadcast(at, device.address, w.written(), depth + 1);
}

} // namespace testsupport
