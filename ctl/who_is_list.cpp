/*
 * Turns I-Am datagrams into a capped list of devices and reports it. whoIsNpdu builds the Who-Is
 * as a global-broadcast NPDU. collectIAms registers a handler for the engine's unmatched arrivals,
 * which passes each I-Am that iAmOf decodes to DeviceList::add. reportDevices prints the list as
 * text lines or streams it as a JSON array, together with counts and warnings for duplicate
 * instances. The list is a std::map ordered by Key, whose first field is the instance, so entries
 * sharing an instance sit next to one another; warnDuplicates and DeviceList::duplicate depend on
 * that. In JSON mode the writer left in ctx.streamed reads the list later, so the list must
 * outlive that writer.
 */
#include "ctl/who_is_list.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bvll/text_format.h"
#include "ctl/output.h"

#include <algorithm>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;

// Only the first macSize octets count. Each becomes two upper-case hex digits, joined by colons:
// the octets 0x12 and 0xAB give "12:AB", and the single octet 0x0A gives "0A".
std::string macText(const DeviceList::Key &k)
{
    std::string out;
    for (const std::uint8_t o : std::span(k.mac).first(k.macSize)) {
        static constexpr char digits[] = "0123456789ABCDEF";
        if (!out.empty())
            out += ':';
        out += digits[o >> 4];
        out += digits[o & 0x0F];
    }
    return out;
}

// "vmac" appears only for IPv6 keys, as null when no VMAC was known. "network" and "mac" appear
// only for routed devices.
json deviceJson(const DeviceList::Key &k, const DeviceList::Heard &h, bool duplicate)
{
    json j = {{"instance", k.instance},
              {"address", peerJson(addressOf(k))},
              {"max_apdu", h.maxApdu},
              {"segmentation", std::string(bacnet::segmentationText(h.segmentation))},
              {"vendor", h.vendor},
              {"answers", h.answers}};
    if (k.ipv6)
        j["vmac"] = h.hasVmac ? json(bvll::ipv6::vmacText(h.vmac)) : json(nullptr);
    if (k.routed) {
        j["network"] = k.network;
        j["mac"] = macText(k);
    }
    if (duplicate)
        j["duplicate_instance"] = true;
    return j;
}

// Holds the same fields as deviceJson as one text line, with "-" standing for an unknown VMAC.
std::string deviceLine(const DeviceList::Key &k, const DeviceList::Heard &h)
{
    std::string line = "device " + std::to_string(k.instance) + ' ' + addressOf(k).text();
    if (k.ipv6)
        line += " VMAC " + (h.hasVmac ? bvll::ipv6::vmacText(h.vmac) : std::string("-"));
    if (k.routed)
        line += " network " + std::to_string(k.network) + " mac " + macText(k);
    line += " max-apdu " + std::to_string(h.maxApdu) + ' '
            + bacnet::segmentationText(h.segmentation) + " vendor " + std::to_string(h.vendor);
    return line;
}

// "warning: device 7 answered from 3 addresses: ..." for each instance heard from
// more than one (a fault on any site: an instance is unique on the internetwork).
void warnDuplicates(Context &ctx, const DeviceList &list)
{
    // Walks runs of entries that share an instance. Because the map is ordered by instance first,
    // each run covers every address for that instance. A run lists at most four addresses and then
    // ", ..."; for example, instance 7 heard from 6 addresses shows four and the ellipsis. Only
    // the first 10 duplicated instances get a warning each, so 12 give 10 warnings and then "2
    // more".
    constexpr std::size_t kMostShown = 10;
    const auto &devices = list.devices();
    std::size_t instances = 0;
    for (auto at = devices.begin(); at != devices.end();) {
        auto end = at;
        std::string where;
        std::size_t n = 0;
        for (; end != devices.end() && end->first.instance == at->first.instance; ++end, ++n)
            if (n < 4)
                where += (n == 0 ? "" : ", ") + addressOf(end->first).text();
        if (n > 1 && ++instances <= kMostShown)
            ctx.note("warning: device " + std::to_string(at->first.instance) + " answered from "
                     + std::to_string(n) + " addresses: " + where + (n > 4 ? ", ..." : "")
                     + " (two devices with one instance: each must be unique on the "
                       "internetwork)");
        // Each run holds at least one entry, so the loop always advances.
        at = end;
    }
    if (instances > kMostShown)
        ctx.note("warning: " + std::to_string(instances - kMostShown)
                 + " more instances answered from several addresses");
    // This counts every duplicated instance, not only the ones warned about.
    ctx.report["duplicate_instances"] = instances;
}

} // namespace

// The APDU is encoded into a 32-octet buffer and the NPDU into a 64-octet buffer. The APDU's
// octets are appended after the NPDU header, and the result is trimmed to the length finish
// reports.
std::vector<std::uint8_t> whoIsNpdu(const std::optional<bacnet::InstanceRange> &range)
{
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
    bacnet::encodeWhoIs(w, {range});
    std::vector<std::uint8_t> out(64);
    bacnet::Writer n(out);
    bacnet::Npdu npdu;
    npdu.dnet = 0xFFFF;
    bacnet::encodeNpdu(n, npdu);
    n.raw(w.written());
    out.resize(n.finish());
    return out;
}

// Refuses datagrams whose BVLL type or length field does not match what arrived. For a
// Forwarded-NPDU, a 4-octet header is followed by the originator's 6-octet B/IP address and then
// the NPDU at offset 10; the size check guarantees that address is present. Original unicast and
// broadcast messages take the sender as the address. Any other function, network-layer message,
// other service or non-device object yields nullopt.
std::optional<Device> iAmOf(const Arrival &a)
{
    const auto header = bvll::readHeader(a.octets);
    if (!header || header->type != bvll::kBvlcType || header->length != a.octets.size())
        return std::nullopt;
    Device d;
    std::span<const std::uint8_t> npdu;
    const auto f = static_cast<Function>(header->function);
    if (f == Function::ForwardedNpdu && a.octets.size() >= 10) {
        const auto origin = bvll::decodeBipAddress(a.octets.subspan(4).first<6>());
        d.address = {origin.address, origin.port};
        npdu = a.octets.subspan(10);
    } else if (f == Function::OriginalUnicastNpdu || f == Function::OriginalBroadcastNpdu) {
        d.address = a.from;
        npdu = a.octets.subspan(4);
    } else {
        return std::nullopt;
    }
    const auto decoded = bacnet::decodeNpdu(npdu);
    if (!decoded || decoded->npdu.networkMessage)
        return std::nullopt;
    const auto apdu = bacnet::decodeApdu(decoded->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kIAm)
        return std::nullopt;
    const auto iam = bacnet::decodeIAm(apdu->body);
    if (!iam || iam->device.type != bacnet::kObjectDevice)
        return std::nullopt;
    d.instance = iam->device.instance;
    d.maxApdu = iam->maxApduLengthAccepted;
    d.segmentation = iam->segmentation;
    d.vendor = iam->vendorId;
    // A source network in the NPDU means a router forwarded the I-Am. Its source address is kept
    // as the device's MAC on that network.
    if (decoded->npdu.snet) {
        d.network = decoded->npdu.snet;
        d.mac = decoded->npdu.sadr;
    }
    return d;
}

// Every I-Am is counted, whether kept or not. A new key is refused once the map holds most_
// entries and goes into notKept_, but a key already in the list still counts another answer. With
// most_ = 2 holding A and B, an I-Am from C raises notKept_ to 1, while A's second I-Am raises A's
// answers to 2.
void DeviceList::add(const Device &d)
{
    ++iAms_;
    Key k;
    k.instance = d.instance;
    k.ipv6 = d.address.ipv6;
    if (k.ipv6) {
        k.address = d.address.address6;
        k.scope = d.address.scope;
    } else {
        // An IPv4 address fills only the front of the 16-octet array, and the rest stays zero.
        std::copy(d.address.address.begin(), d.address.address.end(), k.address.begin());
    }
    k.port = d.address.port;
    k.routed = d.network.has_value();
    k.network = d.network.value_or(0);
    k.macSize = d.mac.size;
    k.mac = d.mac.octets;
    auto found = devices_.find(k);
    if (found == devices_.end()) {
        if (devices_.size() >= most_) {
            ++notKept_;
            return;
        }
        // The first I-Am's values are kept, and later answers only raise the count. answers starts
        // at 0 and is incremented below, so a new device ends with 1.
        Heard h {d.maxApdu, d.segmentation,     0,
                 d.vendor,  d.vmac.has_value(), d.vmac.value_or(bvll::ipv6::Vmac {})};
        found = devices_.emplace(k, h).first;
    }
    ++found->second.answers;
}

// Only the neighbours need checking, because entries with the same instance are adjacent in the
// map.
bool DeviceList::duplicate(std::map<Key, Heard>::const_iterator at) const
{
    const auto next = std::next(at);
    return (next != devices_.end() && next->first.instance == at->first.instance)
            || (at != devices_.begin() && std::prev(at)->first.instance == at->first.instance);
}

// Rebuilds a Peer from the key. IPv4 takes as many leading octets as the Peer's address holds.
Peer addressOf(const DeviceList::Key &k)
{
    if (k.ipv6)
        return Peer::v6(k.address, k.port, k.scope);
    Peer p;
    std::copy_n(k.address.begin(), p.address.size(), p.address.begin());
    p.port = k.port;
    return p;
}

// The handler sees only the arrivals the engine matched to no request, and it captures both engine
// and list by reference. Over IPv6, the VMAC is looked up by the engine from the I-Am's address.
void collectIAms(Engine &engine, DeviceList &list)
{
    engine.onUnmatched([&engine, &list](const Arrival &a) {
        if (auto d = iAmOf(a)) {
            if (d->address.ipv6)
                d->vmac = engine.vmacOf(d->address);
            list.add(*d);
        }
    });
}

void reportDevices(Context &ctx, const DeviceList &list, std::uint64_t drops)
{
    ctx.report["iams"] = list.iAms();
    ctx.report["drops"] = drops;
    ctx.report["max_devices"] = list.most();
    ctx.report["not_kept"] = list.notKept();
    warnDuplicates(ctx, list);
    // Written device by device: a document of them all would be ten times the list.
    const auto &devices = list.devices();
    // In JSON mode the devices are written later by the stored writer, which reads the list at
    // that time. In text mode they are printed now.
    if (ctx.common.json) {
        ctx.streamed = Context::Streamed {
                "devices", [&list](std::ostream &out) {
                    const auto &all = list.devices();
                    // A comma goes before every device except the first, which makes the body of a
                    // JSON array. The replace handler puts replacement characters in place of
                    // invalid UTF-8 rather than throwing.
                    for (auto at = all.begin(); at != all.end(); ++at)
                        out << (at == all.begin() ? "" : ",")
                            << deviceJson(at->first, at->second, list.duplicate(at))
                                        .dump(-1, ' ', false, json::error_handler_t::replace);
                }};
    } else {
        for (const auto &[key, h] : devices)
            ctx.out() << deviceLine(key, h) << '\n';
    }
    // The summary note is written in both modes, even when no device answered.
    ctx.note(bvll::counted(devices.size(), "device", "devices") + " answered ("
             + bvll::counted(list.iAms(), "I-Am", "I-Ams") + ", "
             + bvll::counted(drops, "datagram", "datagrams") + " dropped by the system)");
    if (list.notKept() > 0)
        ctx.note("the list holds the first " + std::to_string(list.most())
                 + " devices (--max-devices): " + bvll::counted(list.notKept(), "I-Am", "I-Ams")
                 + " of others not kept");
}

} // namespace ctl
