#include "ctl/network_port.h"

#include "bacnet/message.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/revision.h"
#include "bacnet/services.h"
#include "bacnet/values.h"
#include "bvll/printable.h"
#include "bvll/text_format.h"
#include "ctl/commands.h"
#include "ctl/interrupt.h"

#include <memory>

namespace ctl {
namespace {

using bacnet::ObjectIdentifier;
using Kind = bacnet::ConfirmedAnswer::Kind;

constexpr ObjectIdentifier kAnyDevice {bacnet::kObjectDevice, bacnet::kMaxInstance};

std::string ipText(const std::optional<std::vector<std::uint8_t>> &octets)
{
    if (!octets || octets->size() != 4)
        return "?";
    return bvll::ipv4Text({(*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]});
}

// Reads in parallel, then one step once all have ended.
struct Batch
{
    int waiting = 0;
    std::function<void()> then;
    void done()
    {
        if (--waiting == 0 && then)
            std::exchange(then, nullptr)();
    }
};

struct Run : std::enable_shared_from_this<Run>
{
    DeviceClient &client;
    Peer bbmd;
    InquiryOptions options;
    std::function<void(Inquiry &&)> done;
    Inquiry result;
    std::vector<PortFacts> candidates;

    Run(DeviceClient &c, Peer p, InquiryOptions o, std::function<void(Inquiry &&)> d)
        : client(c), bbmd(p), options(std::move(o)), done(std::move(d))
    { }

    void fail(const Confirmed &c, const std::string &what)
    {
        result.code = confirmedFailure(c, bbmd, what, result.failure);
        end();
    }
    void end()
    {
        if (done)
            std::exchange(done, nullptr)(std::move(result));
    }

    template<class Store>
    void read(const std::shared_ptr<Batch> &batch, ObjectIdentifier object, std::uint32_t property,
              Store store)
    {
        ++batch->waiting;
        client.readProperty(bbmd, object, property,
                            [self = shared_from_this(), batch, store](Confirmed &&c) {
                                if (c.ack())
                                    store(*self, c.answer->data, c);
                                else
                                    store(*self, {}, c);
                                batch->done();
                            });
    }

    void start()
    {
        client.readProperty(bbmd, kAnyDevice, bacnet::kPropObjectIdentifier,
                            [self = shared_from_this()](Confirmed &&c) {
                                // A device older than the wildcard instance refuses it:
                                // then its I-Am tells.
                                if (!c.ack() && c.status == Outcome::Status::Answered)
                                    return self->whoIs(c);
                                if (!c.ack())
                                    return self->fail(c, "the device's Object_Identifier");
                                const auto id = bacnet::objectIdentifierValue(c.answer->data);
                                if (!id || id->type != bacnet::kObjectDevice) {
                                    self->result.code = kExitMalformed;
                                    self->result.failure = self->bbmd.text()
                                            + " named no device as its Object_Identifier";
                                    return self->end();
                                }
                                self->result.device.instance = id->instance;
                                self->readDevice();
                            });
    }

    void whoIs(const Confirmed &refused)
    {
        std::array<std::uint8_t, 8> apdu {};
        bacnet::Writer w(apdu);
        bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
        bacnet::encodeWhoIs(w, {});
        std::vector<std::uint8_t> message(32);
        message.resize(bacnet::buildMessage(
                message, static_cast<std::uint8_t>(bvll::Function::OriginalUnicastNpdu),
                bacnet::Npdu {}, w.written()));
        Request r;
        r.to = bbmd;
        r.function = bvll::Function::OriginalUnicastNpdu;
        r.octets = std::move(message);
        r.timeout = client.timeout();
        r.retries = client.retries();
        auto found = std::make_shared<std::optional<bacnet::IAmRequest>>();
        r.judge = [found](std::span<const std::uint8_t> octets) {
            Verdict v;
            const auto npdu = bacnet::npduOf(octets);
            const auto decoded = npdu ? bacnet::decodeNpdu(*npdu) : std::nullopt;
            if (!decoded || decoded->npdu.networkMessage || decoded->npdu.snet)
                return v;
            const auto iAm = bacnet::decodeApdu(decoded->payload);
            if (!iAm || iAm->header.type != bacnet::PduType::UnconfirmedRequest
                || iAm->header.service != bacnet::kIAm)
                return v;
            *found = bacnet::decodeIAm(iAm->body);
            if (*found)
                v.kind = Verdict::Kind::Answer;
            return v;
        };
        result.notes.push_back("device 4194303 refused (" + refused.text()
                               + "): its instance taken from its I-Am");
        client.engine().submit(
                std::move(r), [self = shared_from_this(), found, refused](Engine::Id, Outcome &&o) {
                    if (o.status != Outcome::Status::Answered || !*found) {
                        self->result.notes.pop_back();
                        return self->fail(refused, "the device's Object_Identifier");
                    }
                    self->result.device.instance = (*found)->device.instance;
                    self->readDevice();
                });
    }

    void readDevice()
    {
        const ObjectIdentifier dev {bacnet::kObjectDevice, result.device.instance};
        auto batch = std::make_shared<Batch>();
        batch->then = [self = shared_from_this()] { self->choosePort(); };
        using Value = std::span<const std::uint8_t>;
        read(batch, dev, bacnet::kPropProtocolRevision, [](Run &r, Value v, const Confirmed &) {
            r.result.device.revision = bacnet::unsignedValue(v);
        });
        read(batch, dev, bacnet::kPropSegmentationSupported,
             [](Run &r, Value v, const Confirmed &) {
                 r.result.device.segmentation = bacnet::enumeratedValue(v);
             });
        read(batch, dev, bacnet::kPropMaxApduLengthAccepted,
             [](Run &r, Value v, const Confirmed &) {
                 r.result.device.maxApdu = bacnet::unsignedValue(v);
             });
        read(batch, dev, bacnet::kPropVendorIdentifier, [](Run &r, Value v, const Confirmed &) {
            r.result.device.vendor = bacnet::unsignedValue(v);
        });
        read(batch, dev, bacnet::kPropVendorName, [](Run &r, Value v, const Confirmed &) {
            r.result.device.vendorName = bacnet::characterStringValue(v).value_or("");
        });
        read(batch, dev, bacnet::kPropObjectName, [](Run &r, Value v, const Confirmed &) {
            r.result.device.name = bacnet::characterStringValue(v).value_or("");
        });
        read(batch, dev, bacnet::kPropObjectList, [](Run &r, Value v, const Confirmed &c) {
            if (!c.ack()) {
                r.result.notes.push_back("Object_List not read: " + c.text());
                return;
            }
            for (const ObjectIdentifier &o :
                 bacnet::objectIdentifierListValue(v).value_or(std::vector<ObjectIdentifier> {}))
                if (o.type == bacnet::kObjectNetworkPort)
                    r.result.device.ports.push_back(o);
        });
    }

    void choosePort()
    {
        if (!result.device.revision)
            result.notes.push_back("Protocol_Revision not read");
        std::vector<std::uint32_t> instances;
        if (options.portInstance)
            instances = {*options.portInstance};
        else
            for (const ObjectIdentifier &o : result.device.ports)
                instances.push_back(o.instance);
        if (instances.empty()) {
            if (result.device.revision && !bacnet::hasNetworkPort(*result.device.revision))
                return end(); // no Network Port before revision 17
            instances = {bacnet::kMaxInstance}; // the device's own port, where accepted
        }
        // With one candidate and no need of its facts, reading it is the caller's job.
        auto batch = std::make_shared<Batch>();
        batch->then = [self = shared_from_this()] { self->pick(); };
        candidates.resize(instances.size());
        for (std::size_t i = 0; i < instances.size(); ++i) {
            candidates[i].instance = instances[i];
            readPort(batch, i, options.portProperties || instances.size() > 1);
        }
    }

    void readPort(const std::shared_ptr<Batch> &batch, std::size_t i, bool everything)
    {
        using Value = std::span<const std::uint8_t>;
        const ObjectIdentifier port {bacnet::kObjectNetworkPort, candidates[i].instance};
        ++batch->waiting; // held until every read below is submitted
        read(batch, port, bacnet::kPropObjectIdentifier, [i](Run &r, Value v, const Confirmed &c) {
            if (!c.ack()) {
                r.candidates[i].instance = kNoPort;
                r.portRefusal = c;
                return;
            }
            if (const auto id = bacnet::objectIdentifierValue(v))
                r.candidates[i].instance = id->instance;
        });
        if (everything) {
            read(batch, port, bacnet::kPropBacnetIpMode, [i](Run &r, Value v, const Confirmed &) {
                r.candidates[i].ipMode = bacnet::enumeratedValue(v);
            });
            read(batch, port, bacnet::kPropIpAddress, [i](Run &r, Value v, const Confirmed &) {
                r.candidates[i].ipAddress = bacnet::octetStringValue(v);
            });
            read(batch, port, bacnet::kPropIpSubnetMask, [i](Run &r, Value v, const Confirmed &) {
                r.candidates[i].subnetMask = bacnet::octetStringValue(v);
            });
            read(batch, port, bacnet::kPropBacnetIpUdpPort,
                 [i](Run &r, Value v, const Confirmed &) {
                     r.candidates[i].udpPort = bacnet::unsignedValue(v);
                 });
            read(batch, port, bacnet::kPropBbmdAcceptFdRegistrations,
                 [i](Run &r, Value v, const Confirmed &) {
                     r.candidates[i].acceptFdRegistrations = bacnet::booleanValue(v);
                 });
            read(batch, port, bacnet::kPropChangesPending, [i](Run &r, Value v, const Confirmed &) {
                r.candidates[i].changesPending = bacnet::booleanValue(v);
            });
            read(batch, port, bacnet::kPropFdBbmdAddress, [i](Run &r, Value v, const Confirmed &) {
                r.candidates[i].fdBbmdAddress = bacnet::hostNPortValue(v);
            });
            read(batch, port, bacnet::kPropFdSubscriptionLifetime,
                 [i](Run &r, Value v, const Confirmed &) {
                     r.candidates[i].fdSubscriptionLifetime = bacnet::unsignedValue(v);
                 });
        }
        batch->done();
    }

    bool matches(const PortFacts &p) const
    {
        const bvll::Ipv4 &a = bbmd.address;
        return p.ipAddress && p.ipAddress->size() == 4
                && std::equal(a.begin(), a.end(), p.ipAddress->begin()) && p.udpPort
                && *p.udpPort == bbmd.port;
    }

    void pick()
    {
        std::erase_if(candidates, [](const PortFacts &p) { return p.instance == kNoPort; });
        if (candidates.empty()) {
            if (portRefusal)
                result.notes.push_back("no Network Port read: " + portRefusal->text());
            return end();
        }
        std::size_t chosen = 0;
        if (candidates.size() > 1) {
            std::size_t i = 0;
            while (i < candidates.size() && !matches(candidates[i]))
                ++i;
            if (i == candidates.size())
                result.notes.push_back("no Network Port has the address " + bbmd.text()
                                       + "; network-port " + std::to_string(candidates[0].instance)
                                       + " taken (--network-port chooses)");
            else
                chosen = i;
        }
        result.port = candidates[chosen];
        if (result.port->ipMode && *result.port->ipMode != bacnet::kIpModeBbmd)
            result.notes.push_back("its Network Port says BACnet_IP_Mode "
                                   + std::string(bacnet::ipModeName(*result.port->ipMode))
                                   + "; a device that answers Read-BDT is a BBMD whatever it says");
        end();
    }

    static constexpr std::uint32_t kNoPort = 0xFFFFFFFF;
    std::optional<Confirmed> portRefusal;
};

// FD_BBMD_Address as text: the address, a host name, or "" for none; nothing
// when it was not read.
std::optional<std::string> fdAddressText(const PortFacts &p)
{
    if (!p.fdBbmdAddress)
        return std::nullopt;
    if (const auto bip = bacnet::toBipAddress(*p.fdBbmdAddress))
        return bvll::bipText(*bip);
    if (p.fdBbmdAddress->host == bacnet::HostNPort::Host::None)
        return std::string();
    return p.fdBbmdAddress->name;
}

template<class T> nlohmann::json orNull(const std::optional<T> &v)
{
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

namespace {

PortTable portTable(const Confirmed &c, const Peer &bbmd, std::uint32_t property)
{
    PortTable t;
    const std::string what = bacnet::propertyText(property);
    t.attempts = c.attempts;
    t.elapsed = c.elapsed;
    if (!c.ack()) {
        t.code = confirmedFailure(c, bbmd, "the read of " + what, t.message);
        return t;
    }
    std::string problem;
    if (property == bacnet::kPropBbmdBroadcastDistributionTable) {
        const auto list = bacnet::decodeBdtList(c.answer->data);
        const auto entries = list ? bacnet::toBvll(*list, &problem) : std::nullopt;
        if (entries)
            t.bdt = *entries;
        else if (problem.empty())
            problem = "a value that is no list of BDT entries";
    } else {
        const auto list = bacnet::decodeFdtList(c.answer->data);
        const auto entries = list ? bacnet::toBvll(*list, &problem) : std::nullopt;
        if (entries)
            t.fdt = *entries;
        else if (problem.empty())
            problem = "a value that is no list of FDT entries";
    }
    if (!problem.empty()) {
        t.code = kExitMalformed;
        t.message = bbmd.text() + " answered the read of " + what + " with " + problem;
    }
    return t;
}

PortTable readPortTable(DeviceClient &client, const Peer &bbmd, std::uint32_t port,
                        std::uint32_t property, int interruptFd)
{
    return portTable(client.read(bbmd, {bacnet::kObjectNetworkPort, port}, property, interruptFd),
                     bbmd, property);
}

} // namespace

PortTable readPortBdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port, int interruptFd)
{
    return readPortTable(client, bbmd, port, bacnet::kPropBbmdBroadcastDistributionTable,
                         interruptFd);
}

void readPortBdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port,
                 std::function<void(PortTable &&)> done)
{
    client.readProperty(bbmd, {bacnet::kObjectNetworkPort, port},
                        bacnet::kPropBbmdBroadcastDistributionTable,
                        [bbmd, done = std::move(done)](Confirmed &&c) {
                            done(portTable(c, bbmd, bacnet::kPropBbmdBroadcastDistributionTable));
                        });
}

PortTable readPortFdt(DeviceClient &client, const Peer &bbmd, std::uint32_t port, int interruptFd)
{
    return readPortTable(client, bbmd, port, bacnet::kPropBbmdForeignDeviceTable, interruptFd);
}

std::vector<std::uint8_t> bdtValue(std::span<const bvll::BdtEntry> entries)
{
    std::vector<std::uint8_t> value(entries.size() * 24 + 16);
    bacnet::Writer w(value);
    bacnet::encodeBdtValue(w, [&] {
        std::vector<bacnet::BdtEntry> list;
        for (const bvll::BdtEntry &e : entries)
            list.push_back(bacnet::fromBvll(e));
        return list;
    }());
    value.resize(w.finish());
    return value;
}

std::size_t writePropertySize(std::span<const std::uint8_t> value)
{
    // The unsegmented Confirmed-Request header is 4 octets; the instance does not
    // change the length of an object identifier.
    return 4
            + writePropertyData({bacnet::kObjectNetworkPort, 0},
                                bacnet::kPropBbmdBroadcastDistributionTable, value)
                      .size();
}

std::size_t entriesThatFit(std::size_t maxApdu)
{
    const std::size_t empty = writePropertySize({});
    const std::size_t perEntry = bdtValue(std::vector<bvll::BdtEntry>(1)).size();
    return maxApdu < empty ? 0 : (maxApdu - empty) / perEntry;
}

int confirmedFailure(const Confirmed &c, const Peer &peer, const std::string &what,
                     std::string &message)
{
    switch (c.status) {
    case Outcome::Status::SendFailed:
        message = c.error;
        return kExitNetworkError;
    case Outcome::Status::Malformed:
        message = peer.text() + " answered " + what + " only with malformed datagrams: " + c.error;
        return kExitMalformed;
    case Outcome::Status::Interrupted:
        message = c.attempts > 0 ? "interrupted before " + peer.text() + " answered " + what
                                 : "interrupted: " + what + " not sent to " + peer.text();
        return kExitInterrupted;
    case Outcome::Status::Unfinished:
        message = peer.text() + " answered " + what + " in part: " + c.error;
        return kExitMalformed;
    case Outcome::Status::NoAnswer:
        if (interrupted()) {
            message = "interrupted before " + peer.text() + " answered";
            return kExitInterrupted;
        }
        message = "no answer from " + peer.text() + " to " + what + " (" + c.text() + ")";
        return kExitNoAnswer;
    case Outcome::Status::Answered:
        break;
    }
    message = peer.text() + " refused " + what + ": " + c.text();
    return kExitNak;
}

void inquire(DeviceClient &client, const Peer &bbmd, const InquiryOptions &options,
             std::function<void(Inquiry &&)> done)
{
    auto run = std::make_shared<Run>(client, bbmd, options, std::move(done));
    run->start();
}

Inquiry inquire(DeviceClient &client, const Peer &bbmd, const InquiryOptions &options,
                int interruptFd)
{
    Inquiry result;
    bool ended = false;
    inquire(client, bbmd, options, [&](Inquiry &&i) {
        result = std::move(i);
        ended = true;
    });
    if (!client.engine().run(interruptFd) || !ended) {
        result = Inquiry {};
        result.code = kExitInterrupted;
        result.failure = "interrupted before " + bbmd.text() + " answered";
    }
    return result;
}

nlohmann::json inquiryJson(const Inquiry &inquiry)
{
    const DeviceFacts &d = inquiry.device;
    nlohmann::json device = {
            {"instance", d.instance},
            {"name", d.name},
            {"vendor_id", orNull(d.vendor)},
            {"vendor_name", d.vendorName},
            {"protocol_revision", orNull(d.revision)},
            {"segmentation",
             d.segmentation ? nlohmann::json(bacnet::segmentationText(*d.segmentation))
                            : nlohmann::json(nullptr)},
            {"max_apdu", orNull(d.maxApdu)},
    };
    nlohmann::json port = nullptr;
    if (const auto &p = inquiry.port) {
        const nlohmann::json fd = orNull(fdAddressText(*p));
        port = {
                {"instance", p->instance},
                {"ip_mode",
                 p->ipMode ? nlohmann::json(std::string(bacnet::ipModeName(*p->ipMode)))
                           : nlohmann::json(nullptr)},
                {"ip_address", p->ipAddress ? nlohmann::json(ipText(p->ipAddress)) : nullptr},
                {"subnet_mask", p->subnetMask ? nlohmann::json(ipText(p->subnetMask)) : nullptr},
                {"udp_port", orNull(p->udpPort)},
                {"accept_fd_registrations", orNull(p->acceptFdRegistrations)},
                {"changes_pending", orNull(p->changesPending)},
                {"fd_bbmd_address", fd},
                {"fd_subscription_lifetime", orNull(p->fdSubscriptionLifetime)},
        };
    }
    return {{"device", device}, {"network_port", port}, {"notes", inquiry.notes}};
}

std::vector<std::string> inquiryLines(const Inquiry &inquiry)
{
    const DeviceFacts &d = inquiry.device;
    auto num = [](const auto &v) { return v ? std::to_string(*v) : std::string("?"); };
    std::vector<std::string> lines;
    lines.push_back("device " + std::to_string(d.instance)
                    + (d.name.empty() ? "" : " \"" + bvll::printable(d.name) + "\""));
    lines.push_back("  vendor             " + num(d.vendor)
                    + (d.vendorName.empty() ? "" : " (" + bvll::printable(d.vendorName) + ")"));
    lines.push_back("  protocol revision  " + num(d.revision));
    lines.push_back("  segmentation       "
                    + (d.segmentation ? bacnet::segmentationText(*d.segmentation) : "?"));
    lines.push_back("  max APDU           " + num(d.maxApdu));
    if (const auto &p = inquiry.port) {
        auto yesNo = [](const std::optional<bool> &b) {
            return b ? std::string(*b ? "true" : "false") : std::string("?");
        };
        const auto address = fdAddressText(*p);
        const std::string fd = !address ? "?"
                : address->empty()      ? "none"
                                        : bvll::printable(*address);
        lines.push_back("network-port " + std::to_string(p->instance));
        lines.push_back("  BACnet/IP mode     "
                        + (p->ipMode ? std::string(bacnet::ipModeName(*p->ipMode)) : "?"));
        lines.push_back("  IP address         " + ipText(p->ipAddress) + " mask "
                        + ipText(p->subnetMask) + " UDP port " + num(p->udpPort));
        lines.push_back("  accepts foreign devices " + yesNo(p->acceptFdRegistrations));
        lines.push_back("  changes pending    " + yesNo(p->changesPending));
        lines.push_back("  FD BBMD address    " + fd + ", lifetime "
                        + num(p->fdSubscriptionLifetime));
    } else {
        lines.push_back("no Network Port"
                        + std::string(d.revision && !bacnet::hasNetworkPort(*d.revision)
                                              ? " (protocol revision before 17)"
                                              : ""));
    }
    for (const std::string &n : inquiry.notes)
        lines.push_back("note: " + n);
    return lines;
}

} // namespace ctl
