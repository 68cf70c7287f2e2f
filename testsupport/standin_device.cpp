#include "testsupport/standin_device.h"

#include "bacnet/names.h"
#include "bacnet/revision.h"
#include "bacnet/services.h"
#include "bacnet/types.h"
#include "bacnet/values.h"

#include <array>
#include <optional>
#include <variant>

namespace testsupport::detail {
namespace {

using bacnet::ErrorInfo;
using bacnet::ObjectIdentifier;
using Kind = ServiceAnswer::Kind;

constexpr std::uint32_t kNetworkTypeIpv4 = 5;
constexpr bvll::Ipv4 kHostMask = bvll::kAllOnesMask;

// The two objects a request can address; everything else is answered with unknown-object.
enum class Target { Device, NetworkPort };

// Builds an Error answer; every failure below goes through this or reject.
ServiceAnswer error(std::uint32_t errorClass, std::uint32_t code)
{
    ServiceAnswer a;
    a.kind = Kind::Error;
    a.error = {errorClass, code};
    return a;
}

ServiceAnswer reject(std::uint8_t reason)
{
    ServiceAnswer a;
    a.kind = Kind::Reject;
    a.reason = reason;
    return a;
}

// Service data that does not decode: the reject a device gives for the decoder's
// reason (trailing octets: too-many-arguments).
ServiceAnswer malformed(bacnet::DecodeFault fault)
{
    return reject(bacnet::rejectReasonFor(fault));
}

bool hasNetworkPort(const DeviceObjects &d)
{
    return bacnet::hasNetworkPort(d.revision);
}

// A request names an object by its own instance, or by kMaxInstance when wildcard is set. The
// Network Port exists only for revisions that hasNetworkPort accepts, so at revision 16 it yields
// nullopt like any unknown object.
std::optional<Target> targetOf(const DeviceObjects &d, ObjectIdentifier object)
{
    const auto matches = [&d](std::uint32_t instance, std::uint32_t own) {
        return instance == own || (instance == bacnet::kMaxInstance && d.wildcard);
    };
    if (object.type == bacnet::kObjectDevice && matches(object.instance, d.instance))
        return Target::Device;
    if (object.type == bacnet::kObjectNetworkPort && hasNetworkPort(d)
        && matches(object.instance, d.networkPort))
        return Target::NetworkPort;
    return std::nullopt;
}

ObjectIdentifier identifierOf(const DeviceObjects &d, Target target)
{
    return target == Target::Device ? ObjectIdentifier {bacnet::kObjectDevice, d.instance}
                                    : ObjectIdentifier {bacnet::kObjectNetworkPort, d.networkPort};
}

// Holds the Device first and, where the revision has one, the Network Port: one or two
// identifiers.
std::vector<ObjectIdentifier> objectList(const DeviceObjects &d)
{
    std::vector<ObjectIdentifier> list = {identifierOf(d, Target::Device)};
    if (hasNetworkPort(d))
        list.push_back(identifierOf(d, Target::NetworkPort));
    return list;
}

ErrorInfo notAnArray()
{
    return {bacnet::kErrorClassProperty, bacnet::kErrorPropertyIsNotAnArray};
}

ErrorInfo unknownProperty()
{
    return {bacnet::kErrorClassProperty, bacnet::kErrorUnknownProperty};
}

std::optional<ErrorInfo> readDevice(const DeviceContext &c, std::uint32_t property,
                                    std::optional<std::uint32_t> index, bacnet::Writer &w)
{
    const DeviceObjects &d = c.device;
    // Object_List is the only array property here. No index gives every element, index 0 gives the
    // count, and 1 to n give one element counted from 1. With two objects, index 2 gives the
    // Network Port and index 3 gives invalid-array-index.
    if (property == bacnet::kPropObjectList) {
        const auto list = objectList(d);
        if (!index) {
            for (const ObjectIdentifier &id : list)
                w.applicationObjectIdentifier(id);
        } else if (*index == 0) {
            w.applicationUnsigned(static_cast<std::uint32_t>(list.size()));
        } else if (*index <= list.size()) {
            w.applicationObjectIdentifier(list[*index - 1]);
        } else {
            return ErrorInfo {bacnet::kErrorClassProperty, bacnet::kErrorInvalidArrayIndex};
        }
        return std::nullopt;
    }
    bool known = true;
    switch (property) {
    case bacnet::kPropObjectIdentifier:
        w.applicationObjectIdentifier(identifierOf(d, Target::Device));
        break;
    case bacnet::kPropObjectName:
        w.applicationCharacterString(d.name);
        break;
    case bacnet::kPropObjectType:
        w.applicationEnumerated(bacnet::kObjectDevice);
        break;
    case bacnet::kPropProtocolVersion:
        w.applicationUnsigned(1);
        break;
    case bacnet::kPropProtocolRevision:
        w.applicationUnsigned(d.revision);
        break;
    case bacnet::kPropSegmentationSupported:
        w.applicationEnumerated(d.segmentation ? bacnet::kSegmentedBoth : bacnet::kNoSegmentation);
        break;
    case bacnet::kPropMaxApduLengthAccepted:
        w.applicationUnsigned(d.maxApdu);
        break;
    case bacnet::kPropVendorIdentifier:
        w.applicationUnsigned(d.vendor);
        break;
    case bacnet::kPropVendorName:
        w.applicationCharacterString(d.vendorName);
        break;
    case bacnet::kPropSystemStatus:
        w.applicationEnumerated(0); // operational
        break;
    default:
        known = false;
    }
    // Unknown-property is checked before the index, so an unknown property with an index still
    // answers unknown-property. A known scalar with an index answers not-an-array, and the value
    // already written to w goes unused.
    if (!known)
        return unknownProperty();
    if (index)
        return notAnArray();
    return std::nullopt;
}

std::optional<ErrorInfo> readNetworkPort(const DeviceContext &c, std::uint32_t property,
                                         std::optional<std::uint32_t> index, bacnet::Writer &w)
{
    const DeviceObjects &d = c.device;
    // Unlike readDevice, an unknown property returns from inside the switch. Every other property
    // is scalar, so any array index answers not-an-array after the value was written.
    switch (property) {
    case bacnet::kPropObjectIdentifier:
        w.applicationObjectIdentifier(identifierOf(d, Target::NetworkPort));
        break;
    case bacnet::kPropObjectName:
        w.applicationCharacterString("IPv4 port");
        break;
    case bacnet::kPropObjectType:
        w.applicationEnumerated(bacnet::kObjectNetworkPort);
        break;
    case bacnet::kPropNetworkType:
        w.applicationEnumerated(kNetworkTypeIpv4);
        break;
    case bacnet::kPropBacnetIpMode:
        w.applicationEnumerated(d.ipMode);
        break;
    case bacnet::kPropIpAddress:
        w.applicationOctetString(c.self.address);
        break;
    case bacnet::kPropIpSubnetMask:
        // Each stand-in is alone on its subnet: a directed broadcast of its own
        // would reach nobody but itself.
        w.applicationOctetString(kHostMask);
        break;
    case bacnet::kPropBacnetIpUdpPort:
        w.applicationUnsigned(c.self.port);
        break;
    case bacnet::kPropBbmdAcceptFdRegistrations:
        w.applicationBoolean(!c.behaviour.refuseRegistrations);
        break;
    case bacnet::kPropBbmdBroadcastDistributionTable: {
        std::vector<bacnet::BdtEntry> entries;
        entries.reserve(c.bdt.size());
        for (const bvll::BdtEntry &e : c.bdt)
            entries.push_back(bacnet::fromBvll(e));
        bacnet::encodeBdtList(w, entries);
        break;
    }
    case bacnet::kPropBbmdForeignDeviceTable: {
        std::vector<bacnet::FdtEntry> entries;
        entries.reserve(c.fdt.size());
        for (const bvll::FdtEntry &e : c.fdt)
            entries.push_back(bacnet::fromBvll(e));
        bacnet::encodeFdtList(w, entries);
        break;
    }
    case bacnet::kPropChangesPending:
        w.applicationBoolean(c.changesPending);
        break;
    // As a BBMD, not a foreign device, it reports an empty FD_BBMD_Address and an
    // FD_Subscription_Lifetime of 0.
    case bacnet::kPropFdBbmdAddress:
        bacnet::writeHostNPort(w, {});
        break;
    case bacnet::kPropBacnetIpNatTraversal:
        // NAT traversal is true exactly when the Behaviour has a global address, and the global
        // address property then reports it; otherwise it reports an empty HostNPort.
        w.applicationBoolean(c.behaviour.globalAddress.has_value());
        break;
    case bacnet::kPropBacnetIpGlobalAddress:
        bacnet::writeHostNPort(w,
                               c.behaviour.globalAddress
                                       ? bacnet::fromBipAddress(*c.behaviour.globalAddress)
                                       : bacnet::HostNPort {});
        break;
    case bacnet::kPropFdSubscriptionLifetime:
        w.applicationUnsigned(0);
        break;
    default:
        return unknownProperty();
    }
    if (index)
        return notAnArray();
    return std::nullopt;
}

// Room for any value the objects hold: the tables are the large ones.
std::size_t valueCapacity(const DeviceContext &c)
{
    // With 3 BDT and 2 FDT entries this gives 256 + 24 * 5 = 376 octets.
    return 256 + 24 * (c.bdt.size() + c.fdt.size());
}

ServiceAnswer readProperty(DeviceContext &c, std::span<const std::uint8_t> data)
{
    bacnet::DecodeFault fault = bacnet::DecodeFault::None;
    const auto request = bacnet::decodeReadPropertyRequest(data, &fault);
    if (!request)
        return malformed(fault);
    const auto target = targetOf(c.device, request->object);
    if (!target)
        return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
    // The value is encoded into its own buffer first so the ack can embed its octets. The ack
    // buffer gets 32 octets more for its own fields.
    std::vector<std::uint8_t> value(valueCapacity(c));
    bacnet::Writer v(value);
    const auto failed = *target == Target::Device
            ? readDevice(c, request->property, request->arrayIndex, v)
            : readNetworkPort(c, request->property, request->arrayIndex, v);
    if (failed)
        return error(failed->errorClass, failed->errorCode);
    ServiceAnswer a;
    a.kind = Kind::ComplexAck;
    a.data.resize(value.size() + 32);
    bacnet::Writer w(a.data);
    bacnet::encodeReadPropertyAck(
            w,
            {identifierOf(c.device, *target), request->property, request->arrayIndex, v.written()});
    // An overflow of either writer is answered with a resources error, never with a truncated ack;
    // otherwise the ack is trimmed to what was written.
    if (!v.ok() || !w.ok())
        return error(bacnet::kErrorClassResources, bacnet::kErrorOther);
    a.data.resize(w.size());
    return a;
}

// The written table as BVLL entries, or the error a device gives for it.
std::variant<std::vector<bvll::BdtEntry>, ErrorInfo>
writtenTable(std::span<const std::uint8_t> value)
{
    const ErrorInfo invalid {bacnet::kErrorClassProperty, bacnet::kErrorInvalidDataType};
    const auto list = bacnet::decodeBdtList(value);
    if (!list)
        return invalid;
    std::vector<bvll::BdtEntry> table;
    table.reserve(list->size());
    // Each entry must name its peer by a 4-octet IP address, else value-out-of-range. A mask, if
    // present, must be 4 octets, else invalid-data-type.
    for (const bacnet::BdtEntry &e : *list) {
        if (e.bbmd.host != bacnet::HostNPort::Host::IpAddress || e.bbmd.address.size() != 4)
            return ErrorInfo {bacnet::kErrorClassProperty, bacnet::kErrorValueOutOfRange};
        if (e.mask && e.mask->size() != 4)
            return invalid;
        const auto entry = bacnet::toBvll(e);
        if (!entry)
            return invalid;
        table.push_back(*entry);
    }
    // The count limit is checked only after every entry has converted, so kMaxDeviceBdtEntries + 1
    // good entries answer no-space-to-write-property.
    if (table.size() > kMaxDeviceBdtEntries)
        return ErrorInfo {bacnet::kErrorClassResources, bacnet::kErrorNoSpaceToWriteProperty};
    return table;
}

ServiceAnswer writeNetworkPort(DeviceContext &c, const bacnet::WritePropertyRequest &request)
{
    if (request.property == bacnet::kPropBbmdBroadcastDistributionTable) {
        if (request.arrayIndex)
            return error(notAnArray().errorClass, notAnArray().errorCode);
        // The checks run in this order: array index, decoding, refuse, garbageOnWrite,
        // ignoreWrites. A table that does not decode gets its own error even when writes are
        // refused, and garbageOnWrite replaces the live table even with ignoreWrites set.
        auto table = writtenTable(request.value);
        if (const auto *failed = std::get_if<ErrorInfo>(&table))
            return error(failed->errorClass, failed->errorCode);
        if (c.behaviour.writes.refuse)
            return error(bacnet::kErrorClassProperty, bacnet::kErrorWriteAccessDenied);
        if (c.device.garbageOnWrite) {
            c.bdt = misreadTable(request.value);
            return error(bacnet::kErrorClassObject, bacnet::kErrorInvalidDataType);
        }
        // With ignoreWrites the write is acknowledged, but neither the table nor Changes_Pending
        // changes. Otherwise the new table is live at once, and Changes_Pending stays true until
        // ReinitializeDevice ACTIVATE_CHANGES.
        if (!c.behaviour.ignoreWrites) {
            c.bdt = std::move(std::get<std::vector<bvll::BdtEntry>>(table));
            c.changesPending = true;
        }
        // The default ServiceAnswer is what a successful write returns.
        return {};
    }
    if (request.property == bacnet::kPropBbmdAcceptFdRegistrations) {
        if (request.arrayIndex)
            return error(notAnArray().errorClass, notAnArray().errorCode);
        // A value that is not a Boolean answers invalid-data-type. True clears refuseRegistrations
        // and false sets it, which decides how later Register requests are answered.
        const auto accept = bacnet::booleanValue(request.value);
        if (!accept)
            return error(bacnet::kErrorClassProperty, bacnet::kErrorInvalidDataType);
        if (!c.behaviour.ignoreWrites) {
            c.behaviour.refuseRegistrations = !*accept;
            c.changesPending = true;
        }
        return {};
    }
    // Any other property it has is read-only.
    std::vector<std::uint8_t> scratch(valueCapacity(c));
    bacnet::Writer w(scratch);
    if (readNetworkPort(c, request.property, std::nullopt, w))
        return error(bacnet::kErrorClassProperty, bacnet::kErrorUnknownProperty);
    return error(bacnet::kErrorClassProperty, bacnet::kErrorWriteAccessDenied);
}

ServiceAnswer writeProperty(DeviceContext &c, std::span<const std::uint8_t> data)
{
    bacnet::DecodeFault fault = bacnet::DecodeFault::None;
    const auto request = bacnet::decodeWritePropertyRequest(data, &fault);
    if (!request)
        return malformed(fault);
    const auto target = targetOf(c.device, request->object);
    if (!target)
        return error(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
    if (*target == Target::NetworkPort)
        return writeNetworkPort(c, *request);
    // Every Device property is read-only, and the same probe picks the error. readDevice does not
    // check the writer, so a value longer than 256 octets still counts as known.
    std::array<std::uint8_t, 256> scratch {};
    bacnet::Writer w(scratch);
    const auto failed = readDevice(c, request->property, std::nullopt, w);
    if (failed && failed->errorCode == bacnet::kErrorUnknownProperty)
        return error(failed->errorClass, failed->errorCode);
    return error(bacnet::kErrorClassProperty, bacnet::kErrorWriteAccessDenied);
}

ServiceAnswer reinitializeDevice(DeviceContext &c, std::span<const std::uint8_t> data)
{
    bacnet::DecodeFault fault = bacnet::DecodeFault::None;
    const auto request = bacnet::decodeReinitializeDeviceRequest(data, &fault);
    if (!request)
        return malformed(fault);
    // The password is checked before the state, so a wrong password answers password-failure
    // whatever state was asked. An empty password setting accepts any password.
    if (!c.device.password.empty() && request->password != c.device.password)
        return error(bacnet::kErrorClassSecurity, bacnet::kErrorPasswordFailure);
    // It never restarts: only the pending changes can be taken up.
    if (request->state != bacnet::kActivateChanges)
        return error(bacnet::kErrorClassServices, bacnet::kErrorServiceRequestDenied);
    // The table was already changed by the write; activation only clears Changes_Pending and
    // counts itself.
    c.changesPending = false;
    ++c.activations;
    return {};
}

} // namespace

// Any service other than these three is rejected with unrecognized-service without its data being
// looked at.
ServiceAnswer serve(DeviceContext &context, std::uint8_t service,
                    std::span<const std::uint8_t> data)
{
    switch (service) {
    case bacnet::kReadProperty:
        return readProperty(context, data);
    case bacnet::kWriteProperty:
        return writeProperty(context, data);
    case bacnet::kReinitializeDevice:
        return reinitializeDevice(context, data);
    default:
        return reject(bacnet::kRejectUnrecognizedService);
    }
}

// Reads the value's octets from offset 0 in slices of bvll::kEntrySize, ignoring a trailing
// partial slice and stopping at kMaxDeviceBdtEntries. With 10-octet entries, a 25-octet value
// yields two entries from octets 0 to 19 and drops the last 5. An empty value yields an empty
// table.
std::vector<bvll::BdtEntry> misreadTable(std::span<const std::uint8_t> value)
{
    std::vector<bvll::BdtEntry> table;
    for (std::size_t at = 0;
         at + bvll::kEntrySize <= value.size() && table.size() < kMaxDeviceBdtEntries;
         at += bvll::kEntrySize)
        table.push_back(bvll::decodeBdtEntry(value.subspan(at).first<bvll::kEntrySize>()));
    return table;
}

} // namespace testsupport::detail
