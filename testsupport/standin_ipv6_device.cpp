// The IPv6 stand-in's own device: I-Am, and the confirmed requests to its Device
// object (the IPv4 stand-in's) and its Network Port object.

#include "testsupport/standin_ipv6_impl.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bacnet/tags.h"
#include "bacnet/types.h"

#include <algorithm>
#include <array>
#include <string>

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

} // namespace

std::vector<std::uint8_t> Ipv6Bbmd::Impl::npduOf(std::span<const std::uint8_t> apdu)
{
    // Room for the APDU plus 8 octets for the NPDU header encoded from default-constructed
    // options; finish() gives the octets actually written and the vector is cut to that.
    std::vector<std::uint8_t> out(apdu.size() + 8);
    bacnet::Writer w(out);
    bacnet::encodeNpdu(w, {});
    w.raw(apdu);
    out.resize(w.finish());
    return out;
}

std::vector<std::uint8_t> Ipv6Bbmd::Impl::iAmNpdu(std::uint32_t instance)
{
    // 32 octets hold the unconfirmed-request header and the I-Am: the Device object of this
    // instance, a maximum APDU of 1476, no segmentation and vendor 0.
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kIAm));
    bacnet::encodeIAm(w, {{bacnet::kObjectDevice, instance}, 1476, bacnet::kNoSegmentation, 0});
    return npduOf(w.written());
}

void Ipv6Bbmd::Impl::serveUnicast(const u::Address &from, const u::Vmac &source,
                                  std::span<const std::uint8_t> npdu)
{
    // Network-layer messages and NPDUs that name a destination network are dropped, so only APDUs
    // for this device itself are served.
    const auto n = bacnet::decodeNpdu(npdu);
    if (!n || n->npdu.networkMessage || n->npdu.dnet)
        return;
    const auto apdu = bacnet::decodeApdu(n->payload);
    if (!apdu)
        return;
    const bacnet::ApduHeader &h = apdu->header;
    if (h.type == bacnet::PduType::UnconfirmedRequest && h.service == bacnet::kWhoIs) {
        // whoIsRange gives nothing when the NPDU is not a Who-Is, and an empty inner value for a
        // Who-Is without limits. For example, a range of 1000..1002 with instance 1001 is
        // answered, and 2000..3000 is not.
        const auto range = whoIsRange(npdu);
        if (range && (!*range || ((*range)->low <= instance && instance <= (*range)->high)))
            sendBuilt(from, [&](auto out) {
                return u::buildOriginalUnicastNpdu(out, vmac(), source, iAmNpdu(instance));
            });
        return;
    }
    // Segmented confirmed requests and every other PDU type get no answer at all.
    if (h.type != bacnet::PduType::ConfirmedRequest || h.segmented)
        return;
    // Counted before the trap, so a request the trap takes still shows in confirmedRequests.
    ++confirmed[h.service];
    if (trap(h, apdu->body))
        return;
    const detail::ServiceAnswer answer = serve(h.service, apdu->body);
    // The reply buffer has room for the answer's data plus 32 octets for the header.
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
    // A Reject carries its reason in the header alone and has no body.
    case detail::ServiceAnswer::Kind::Reject:
        r.type = bacnet::PduType::Reject;
        r.reason = answer.reason;
        bacnet::encodeApduHeader(w, r);
        break;
    }
    reply.resize(w.finish());
    // The APDU is wrapped in an NPDU and then in an Original-Unicast. The source is its own VMAC
    // and the destination is the asker's VMAC.
    const auto out = npduOf(reply);
    sendBuilt(from, [&](auto buffer) {
        return u::buildOriginalUnicastNpdu(buffer, vmac(), source, out);
    });
}

bool Ipv6Bbmd::Impl::trap(const bacnet::ApduHeader &h, std::span<const std::uint8_t> body)
{
    // The trap springs at most once: once trapSprung is set, every later request is served
    // normally.
    if (!behaviour.trap || trapSprung || h.service != behaviour.trap->service)
        return false;
    const Ipv6Behaviour::Trap &t = *behaviour.trap;
    // With a property given, only requests that decode as a ReadProperty of that property count. A
    // request of the service that fails to decode never matches.
    if (t.property) {
        const auto read = bacnet::decodeReadPropertyRequest(body);
        if (!read || read->property != *t.property)
            return false;
    }
    // Post-increment: with after = 2, the first two matching requests (counts 0 and 1) are
    // answered and the third (count 2) is taken.
    if (trapMatches++ < t.after)
        return false;
    trapSprung = true;
    if (t.then)
        t.then();
    return true;
}

detail::ServiceAnswer Ipv6Bbmd::Impl::error(std::uint32_t errorClass, std::uint32_t code)
{
    detail::ServiceAnswer a;
    a.kind = detail::ServiceAnswer::Kind::Error;
    a.error = {errorClass, code};
    return a;
}

detail::ServiceAnswer Ipv6Bbmd::Impl::serve(std::uint8_t service,
                                            std::span<const std::uint8_t> data)
{
    // Only a ReadProperty or WriteProperty that decodes and names a Network Port object, of any
    // instance, goes to the port. Everything else, including requests that fail to decode, goes to
    // the Device object.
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
    if (toPort && behaviour.noNetworkPort)
        return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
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

bool Ipv6Bbmd::Impl::isPort(bacnet::ObjectIdentifier o) const
{
    // Either instance 1 or kMaxInstance reaches the one port, and a read's ack always names
    // instance 1.
    return o.type == bacnet::kObjectNetworkPort
            && (o.instance == 1 || o.instance == bacnet::kMaxInstance);
}

detail::ServiceAnswer Ipv6Bbmd::Impl::readPort(std::span<const std::uint8_t> data)
{
    // Called only from serve after the same decode succeeded there, so request holds a value.
    const auto request = bacnet::decodeReadPropertyRequest(data);
    if (!isPort(request->object))
        return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
    // 256 octets plus 32 per table entry: 3 BDT and 2 FDT entries give 416.
    std::vector<std::uint8_t> value(256 + 32 * (bdt.size() + fdt.size()));
    bacnet::Writer v(value);
    // With zeroOwnAddress both values read as 16 zero octets. Otherwise they are ::1 and the
    // site-scope group (scope 5).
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
        // A prefix of 128 matches the single host address ::1.
        v.applicationUnsigned(128);
        break;
    case kPropBacnetIpv6UdpPort:
        v.applicationUnsigned(port);
        break;
    case kPropBacnetIpv6MulticastAddress:
        v.applicationOctetString(group);
        break;
    // Each foreign device gives a pair: its VMAC under context tag 0, then its B/IPv6 address as
    // encodeAddress lays it out under tag 1.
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
        // Only what is read is reversed; the stored bdt keeps its order.
        if (behaviour.reverseBdt)
            std::reverse(entries.begin(), entries.end());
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
    // Any property not listed, whatever its object, answers unknown-property.
    default:
        return error(bacnet::kErrorClassProperty, bacnet::kErrorUnknownProperty);
    }
    detail::ServiceAnswer a;
    a.kind = detail::ServiceAnswer::Kind::ComplexAck;
    // 32 octets beyond the value hold the ack's object identifier, property and array index tags.
    a.data.resize(value.size() + 32);
    bacnet::Writer w(a.data);
    bacnet::encodeReadPropertyAck(
            w,
            {{bacnet::kObjectNetworkPort, 1}, request->property, request->arrayIndex, v.written()});
    a.data.resize(w.finish());
    return a;
}

detail::ServiceAnswer Ipv6Bbmd::Impl::writePort(std::span<const std::uint8_t> data)
{
    // As in readPort, serve decoded this request successfully before calling here.
    const auto request = bacnet::decodeWritePropertyRequest(data);
    if (!isPort(request->object))
        return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
    // The BDT is the only writable property; every other one gets write-access-denied.
    if (request->property != bacnet::kPropBbmdBroadcastDistributionTable)
        return error(bacnet::kErrorClassProperty, bacnet::kErrorWriteAccessDenied);
    const auto list = bacnet::decodeBdtList(request->value);
    if (!list)
        return error(bacnet::kErrorClassProperty, bacnet::kErrorInvalidDataType);
    std::vector<u::Address> table;
    for (const bacnet::BdtEntry &e : *list) {
        // Each entry must be an IP-address host of 16 octets with no mask. A single bad entry
        // fails the whole write with value-out-of-range and leaves the table unchanged.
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
        // The accepted write reads back through ChangesPending as true.
        changesPending = true;
    }
    // Returned for every accepted write, whether the table was stored or not.
    return {};
}

} // namespace testsupport
