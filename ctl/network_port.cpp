/*
 * Questions a BBMD as a BACnet device with confirmed reads, and reads, encodes and sizes its
 * tables as Network Port properties. A Run passes through start, then whoIs if needed, readDevice,
 * choosePort, readCandidates or noneMatched, readChosen, pick and end. Each stage queues reads
 * through a window of at most kWindow outstanding requests and moves on once a Batch counts them
 * all ended. Facts and notes gather in one Inquiry, which goes to done at most once. The free
 * functions turn reads into PortTables and failures into exit codes, build BDT values, and render
 * an Inquiry as JSON or text lines.
 */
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

#include <algorithm>
#include <deque>
#include <memory>

namespace ctl {
namespace {

using bacnet::ObjectIdentifier;
using Kind = bacnet::ConfirmedAnswer::Kind;

// Reading Object_Identifier at this wildcard instance lets the device report its own instance
// before that instance is known.
constexpr ObjectIdentifier kAnyDevice {bacnet::kObjectDevice, bacnet::kMaxInstance};

// Returns "?" both for a value that was not read and for one that is not exactly 4 octets, so an
// odd-length octet string is never printed as an address.
std::string ipText(const std::optional<std::vector<std::uint8_t>> &octets)
{
    if (!octets || octets->size() != 4)
        return "?";
    return bvll::ipv4Text({(*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]});
}

// Reads in parallel, then one step once all have ended.
struct Batch
{
    // Counts reads not yet ended, plus one hold the creator keeps while queueing; then runs when
    // the count reaches zero.
    int waiting = 0;
    std::function<void()> then;
    void done()
    {
        // exchange empties then before calling it, so the step runs once and what it captured,
        // such as the Run's shared_ptr, is released when it returns.
        if (--waiting == 0 && then)
            std::exchange(then, nullptr)();
    }
};

using Value = std::span<const std::uint8_t>;

// The properties info reads, a row each: the property and where its value goes.
struct DeviceRow
{
    std::uint32_t property;
    // A plain function pointer: the captureless lambdas in the tables convert to it, so the tables
    // can be constexpr.
    void (*store)(DeviceFacts &, Value);
};
constexpr DeviceRow kDeviceRows[] = {
        {bacnet::kPropProtocolRevision,
         [](DeviceFacts &d, Value v) { d.revision = bacnet::unsignedValue(v); }},
        {bacnet::kPropSegmentationSupported,
         [](DeviceFacts &d, Value v) { d.segmentation = bacnet::enumeratedValue(v); }},
        {bacnet::kPropMaxApduLengthAccepted,
         [](DeviceFacts &d, Value v) { d.maxApdu = bacnet::unsignedValue(v); }},
        {bacnet::kPropVendorIdentifier,
         [](DeviceFacts &d, Value v) { d.vendor = bacnet::unsignedValue(v); }},
        {bacnet::kPropVendorName,
         [](DeviceFacts &d, Value v) {
             // A string that does not decode leaves the name empty, which choosePort counts the
             // same as not read.
             d.vendorName = bacnet::characterStringValue(v).value_or("");
         }},
        {bacnet::kPropObjectName,
         [](DeviceFacts &d, Value v) { d.name = bacnet::characterStringValue(v).value_or(""); }},
};

// The same shape as DeviceRow, storing into a PortFacts.
struct PortRow
{
    std::uint32_t property;
    void (*store)(PortFacts &, Value);
};
// A candidate's address and port: enough to tell which port is the BBMD's.
constexpr PortRow kAddressRows[] = {
        {bacnet::kPropIpAddress,
         [](PortFacts &p, Value v) { p.ipAddress = bacnet::octetStringValue(v); }},
        {bacnet::kPropBacnetIpUdpPort,
         [](PortFacts &p, Value v) { p.udpPort = bacnet::unsignedValue(v); }},
};
// Read only when options.portProperties is set. The address and UDP port appear again here because
// readChosen starts the chosen port from a fresh PortFacts.
constexpr PortRow kPortRows[] = {
        {bacnet::kPropBacnetIpMode,
         [](PortFacts &p, Value v) { p.ipMode = bacnet::enumeratedValue(v); }},
        {bacnet::kPropIpAddress,
         [](PortFacts &p, Value v) { p.ipAddress = bacnet::octetStringValue(v); }},
        {bacnet::kPropIpSubnetMask,
         [](PortFacts &p, Value v) { p.subnetMask = bacnet::octetStringValue(v); }},
        {bacnet::kPropBacnetIpUdpPort,
         [](PortFacts &p, Value v) { p.udpPort = bacnet::unsignedValue(v); }},
        {bacnet::kPropBbmdAcceptFdRegistrations,
         [](PortFacts &p, Value v) { p.acceptFdRegistrations = bacnet::booleanValue(v); }},
        {bacnet::kPropChangesPending,
         [](PortFacts &p, Value v) { p.changesPending = bacnet::booleanValue(v); }},
        {bacnet::kPropFdBbmdAddress,
         [](PortFacts &p, Value v) { p.fdBbmdAddress = bacnet::hostNPortValue(v); }},
        {bacnet::kPropFdSubscriptionLifetime,
         [](PortFacts &p, Value v) { p.fdSubscriptionLifetime = bacnet::unsignedValue(v); }},
};

// Separates "this object does not exist" from other refusals: readCandidates marks such ports
// kNoPort, and pick words its message differently.
bool unknownObject(const Confirmed &c)
{
    return c.errorIs(bacnet::kErrorClassObject, bacnet::kErrorUnknownObject);
}

// Names at most five instances, then a count: seven ports give "network-port 1, 2, 3, 4, 5 and 2
// more".
std::string portsText(const std::vector<ObjectIdentifier> &ports)
{
    std::string text;
    for (std::size_t i = 0; i < ports.size() && i < 5; ++i)
        text += (i == 0 ? "network-port " : ", ") + std::to_string(ports[i].instance);
    if (ports.size() > 5)
        text += " and " + std::to_string(ports.size() - 5) + " more";
    return text;
}

// The state of one inquiry. It stays alive while some issued request's completion holds
// shared_from_this; the lambdas waiting in the queue hold only this.
struct Run : std::enable_shared_from_this<Run>
{
    // Requests outstanding to the device at once: a device with a thousand ports
    // gets them a few at a time, and no invoke ID is used twice at once.
    static constexpr std::size_t kWindow = 8;
    // Candidates whose address and port are read at once (two reads each).
    static constexpr std::size_t kCandidatesAtOnce = kWindow / std::size(kAddressRows);

    DeviceClient &client;
    Peer bbmd;
    InquiryOptions options;
    std::function<void(Inquiry &&)> done;
    Inquiry result;
    // Port instances to try. readChosen shrinks this to the chosen port, and pick reports
    // candidates[0].
    std::vector<PortFacts> candidates;
    // Index just past the last candidate whose reads have been queued; each group of
    // readCandidates starts here.
    std::size_t nextCandidate = 0;
    std::deque<std::function<void()>> waiting; // reads for room in the window
    // Reads submitted and not yet completed. pump keeps it at or below kWindow, and
    // mostOutstanding records its peak for Inquiry::mostOutstanding.
    std::size_t outstanding = 0;
    std::size_t mostOutstanding = 0;
    // Only the first failed Device property read is kept, so choosePort can give an exit code when
    // nothing at all was read.
    std::optional<Confirmed> firstFailure; // of the device's own properties

    Run(DeviceClient &c, Peer p, InquiryOptions o, std::function<void(Inquiry &&)> d)
        : client(c), bbmd(p), options(std::move(o)), done(std::move(d))
    { }

    void fail(const Confirmed &c, const std::string &what)
    {
        // confirmedFailure fills result.failure and returns the exit code; end then hands the
        // result over.
        result.code = confirmedFailure(c, bbmd, what, result.failure);
        end();
    }
    void end()
    {
        result.mostOutstanding = mostOutstanding;
        // done is emptied before it is called, so the result is delivered at most once even if end
        // is reached again.
        if (done)
            std::exchange(done, nullptr)(std::move(result));
    }

    void pump()
    {
        // Called after each read is queued and after each completion frees a slot; it submits
        // queued reads in order until the window is full.
        while (outstanding < kWindow && !waiting.empty()) {
            ++outstanding;
            mostOutstanding = std::max(mostOutstanding, outstanding);
            auto submit = std::move(waiting.front());
            waiting.pop_front();
            submit();
        }
    }

    // store(run, value or empty, the answer) once the read has ended.
    template<class Store>
    void read(const std::shared_ptr<Batch> &batch, ObjectIdentifier object, std::uint32_t property,
              Store store)
    {
        // Counting before the read is queued stops the batch from reaching zero while this read is
        // still pending.
        ++batch->waiting;
        // The queue holds no reference to the run: the engine's requests do.
        waiting.push_back([this, batch, object, property, store] {
            // On completion: free the slot, store the value (an empty span when not an ACK), then
            // end this read in the batch, which may start the next stage, then refill the window.
            client.readProperty(bbmd, object, property,
                                [self = shared_from_this(), batch, store](Confirmed &&c) {
                                    --self->outstanding;
                                    if (c.ack())
                                        store(*self, c.answer->data, c);
                                    else
                                        store(*self, {}, c);
                                    batch->done();
                                    self->pump();
                                });
        });
        // Sends the read at once if the window has room; otherwise it waits for a completion to
        // call pump.
        pump();
    }

    void start()
    {
        client.readProperty(bbmd, kAnyDevice, bacnet::kPropObjectIdentifier,
                            [self = shared_from_this()](Confirmed &&c) {
                                // A device older than the wildcard instance refuses it:
                                // then its I-Am tells.
                                if (!c.ack() && c.status == Outcome::Status::Answered)
                                    return self->whoIs(c);
                                // Any other failure, such as no answer, a failed send, malformed
                                // replies or interruption, ends the inquiry with that failure's
                                // exit code.
                                if (!c.ack())
                                    return self->fail(c, "the device's Object_Identifier");
                                const auto id = bacnet::objectIdentifierValue(c.answer->data);
                                // A value that does not decode as an object identifier, or names a
                                // non-Device object, is reported as malformed, not as a refusal.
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

    // Sends one unicast Who-Is with no range to the BBMD and takes the device instance from an
    // I-Am that judge accepts.
    void whoIs(const Confirmed &refused)
    {
        std::array<std::uint8_t, 8> apdu {};
        bacnet::Writer w(apdu);
        bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
        bacnet::encodeWhoIs(w, {});
        // The buffer starts at 32 octets and is cut to the length buildMessage reports.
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
        // Looks at each datagram. Anything that is not a local, non-network-message I-Am that
        // decodes leaves the verdict at its default; a decoded I-Am is kept in found and marks the
        // answer.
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
        // The note goes in before the request, so a failed Who-Is can take it back out.
        result.notes.push_back("device 4194303 refused (" + refused.text()
                               + "): its instance taken from its I-Am");
        client.engine().submit(
                std::move(r), [self = shared_from_this(), found, refused](Engine::Id, Outcome &&o) {
                    // If no I-Am arrives, the original refusal of the wildcard read is reported,
                    // not the Who-Is outcome.
                    if (o.status != Outcome::Status::Answered || !*found) {
                        self->result.notes.pop_back();
                        return self->fail(refused, "the device's Object_Identifier");
                    }
                    self->result.device.instance = (*found)->device.instance;
                    self->readDevice();
                });
    }

    // Queues the six Device properties and Object_List in one batch; choosePort runs once all
    // seven have ended, in whatever order they complete.
    void readDevice()
    {
        const ObjectIdentifier dev {bacnet::kObjectDevice, result.device.instance};
        auto batch = std::make_shared<Batch>();
        ++batch->waiting; // held until every read below is queued
        batch->then = [self = shared_from_this()] { self->choosePort(); };
        for (const DeviceRow &row : kDeviceRows)
            read(batch, dev, row.property, [row](Run &r, Value v, const Confirmed &c) {
                if (c.ack()) {
                    row.store(r.result.device, v);
                    return;
                }
                // Only the first failure is kept; every failure still adds a note.
                if (!r.firstFailure)
                    r.firstFailure = c;
                r.result.notes.push_back(bacnet::propertyText(row.property)
                                         + " not read: " + c.text());
            });
        // An Object_List failure is noted but not kept in firstFailure, so it does not affect the
        // nothingRead exit code.
        read(batch, dev, bacnet::kPropObjectList, [](Run &r, Value v, const Confirmed &c) {
            if (!c.ack()) {
                r.result.notes.push_back(bacnet::propertyText(bacnet::kPropObjectList)
                                         + " not read: " + c.text());
                return;
            }
            // A list that does not decode counts as empty. Only network-port objects are kept as
            // candidates.
            for (const ObjectIdentifier &o :
                 bacnet::objectIdentifierListValue(v).value_or(std::vector<ObjectIdentifier> {}))
                if (o.type == bacnet::kObjectNetworkPort)
                    r.result.device.ports.push_back(o);
        });
        // Releases the hold. If every read has already ended, choosePort runs from here.
        batch->done();
    }

    void choosePort()
    {
        const DeviceFacts &d = result.device;
        // True when no field of the Device was filled. For example, a device that refused all six
        // reads gets readCode from its first refusal.
        result.nothingRead = !d.revision && !d.segmentation && !d.maxApdu && !d.vendor
                && d.name.empty() && d.vendorName.empty();
        if (result.nothingRead && firstFailure)
            result.readCode = confirmedFailure(
                    *firstFailure, bbmd, "every property of device " + std::to_string(d.instance),
                    result.readFailure);
        std::vector<std::uint32_t> instances;
        // --network-port takes the place of the ports from Object_List.
        if (options.portInstance)
            instances = {*options.portInstance};
        else
            for (const ObjectIdentifier &o : d.ports)
                instances.push_back(o.instance);
        if (instances.empty()) {
            // A revision known to lack Network Port ends here. An unknown revision still tries the
            // wildcard port below.
            if (d.revision && !bacnet::hasNetworkPort(*d.revision)) {
                result.noPort = "no Network Port (protocol revision before 17)";
                return end();
            }
            instances = {bacnet::kMaxInstance}; // the device's own port, where accepted
        }
        candidates.resize(instances.size());
        for (std::size_t i = 0; i < instances.size(); ++i)
            candidates[i].instance = instances[i];
        // A single candidate, whether given by option or listed alone, is read directly without
        // checking its address.
        if (candidates.size() == 1)
            return readChosen(0);
        readCandidates();
    }

    // A few candidates' addresses and ports at a time, until one is the BBMD's.
    void readCandidates()
    {
        // Reached once every group has been read without a match.
        if (nextCandidate == candidates.size())
            return noneMatched();
        auto batch = std::make_shared<Batch>();
        ++batch->waiting;
        const std::size_t first = nextCandidate;
        // With kCandidatesAtOnce of 4 (two reads each in a window of 8), ten candidates are read
        // as 0–3, 4–7 and 8–9.
        nextCandidate = std::min(candidates.size(), first + kCandidatesAtOnce);
        // The first candidate of the group, in index order, whose address and port match the BBMD
        // wins; otherwise the next group is read.
        batch->then = [self = shared_from_this(), first] {
            for (std::size_t i = first; i < self->nextCandidate; ++i)
                if (self->matches(self->candidates[i]))
                    return self->readChosen(i);
            self->readCandidates();
        };
        for (std::size_t i = first; i < nextCandidate; ++i) {
            const ObjectIdentifier port {bacnet::kObjectNetworkPort, candidates[i].instance};
            for (const PortRow &row : kAddressRows)
                read(batch, port, row.property, [row, i](Run &r, Value v, const Confirmed &c) {
                    // A refusal other than "unknown object" leaves the fields empty: the port
                    // cannot match but noneMatched can still choose it.
                    if (c.ack())
                        row.store(r.candidates[i], v);
                    else if (unknownObject(c))
                        r.candidates[i].instance = kNoPort; // listed, not there
                });
        }
        // Releases the hold; the group's check runs when its last read ends.
        batch->done();
    }

    void noneMatched()
    {
        // Falls back to the first candidate not marked kNoPort, and adds a note saying which port
        // was taken.
        const auto found = std::find_if(candidates.begin(), candidates.end(),
                                        [](const PortFacts &p) { return p.instance != kNoPort; });
        if (found == candidates.end()) {
            // Every listed port was an unknown object, so there is no port to read.
            result.noPort = "no Network Port: the " + std::to_string(candidates.size())
                    + " that its Object_List names are unknown objects";
            return end();
        }
        result.notes.push_back("no Network Port has the address " + bbmd.text() + "; network-port "
                               + std::to_string(found->instance)
                               + " taken (--network-port chooses)");
        readChosen(static_cast<std::size_t>(found - candidates.begin()));
    }

    // The port taken: that it is there, and with info its facts.
    void readChosen(std::size_t i)
    {
        PortFacts chosen;
        chosen.instance = candidates[i].instance;
        // Replaces all candidates with a fresh PortFacts holding only the instance, so address
        // facts from the matching reads are dropped and candidates[0] is the port pick reports.
        candidates = {chosen};
        auto batch = std::make_shared<Batch>();
        ++batch->waiting;
        batch->then = [self = shared_from_this()] { self->pick(); };
        const ObjectIdentifier port {bacnet::kObjectNetworkPort, chosen.instance};
        // Reading Object_Identifier checks that the port exists. On an ACK the instance becomes
        // the one the device reports, so the wildcard instance resolves to the port's real one.
        read(batch, port, bacnet::kPropObjectIdentifier, [](Run &r, Value v, const Confirmed &c) {
            if (!c.ack()) {
                // Kept for pick, which turns it into the noPort message.
                r.portRefusal = c;
                return;
            }
            if (const auto id = bacnet::objectIdentifierValue(v))
                r.candidates[0].instance = id->instance;
        });
        if (options.portProperties)
            for (const PortRow &row : kPortRows)
                read(batch, port, row.property, [row](Run &r, Value v, const Confirmed &c) {
                    // A failed port property leaves its field empty, shown as "?" in lines and
                    // null in JSON.
                    if (c.ack())
                        row.store(r.candidates[0], v);
                });
        batch->done();
    }

    bool matches(const PortFacts &p) const
    {
        const bvll::Ipv4 &a = bbmd.address;
        // Needs a 4-octet IP address equal to the BBMD's and a UDP port equal to the BBMD's; a
        // kNoPort candidate never matches.
        return p.instance != kNoPort && p.ipAddress && p.ipAddress->size() == 4
                && std::equal(a.begin(), a.end(), p.ipAddress->begin()) && p.udpPort
                && *p.udpPort == bbmd.port;
    }

    void pick()
    {
        // A refusal gives no port. The message says whether the port was refused, missing while
        // Object_List names others (only with --network-port), or simply an unknown object.
        if (portRefusal) {
            const std::uint32_t asked = candidates[0].instance;
            const std::string name = asked == bacnet::kMaxInstance
                    ? std::string("the device's own Network Port (4194303)")
                    : "network-port " + std::to_string(asked);
            if (!unknownObject(*portRefusal))
                result.noPort =
                        "Network Port not read: " + name + " refused (" + portRefusal->text() + ")";
            else if (options.portInstance && !result.device.ports.empty())
                result.noPort = "no " + name + ": the device's Object_List holds "
                        + portsText(result.device.ports);
            else
                result.noPort = "no Network Port (" + name + " is an unknown object)";
            return end();
        }
        result.port = candidates[0];
        // A mode other than BBMD is only noted; the port is still reported.
        if (result.port->ipMode && *result.port->ipMode != bacnet::kIpModeBbmd)
            result.notes.push_back("its Network Port says BACnet_IP_Mode "
                                   + std::string(bacnet::ipModeName(*result.port->ipMode))
                                   + "; a device that answers Read-BDT is a BBMD whatever it says");
        end();
    }

    // Marks a candidate the device called an unknown object; matches and noneMatched skip it.
    static constexpr std::uint32_t kNoPort = 0xFFFFFFFF;
    std::optional<Confirmed> portRefusal;
};

// FD_BBMD_Address as text: the address, a host name, or "" for none; nothing
// when it was not read.
std::optional<std::string> fdAddressText(const PortFacts &p)
{
    if (!p.fdBbmdAddress)
        return std::nullopt;
    // An address that converts to a BIP address is shown as its text; Host None gives "", which
    // lines print as "none"; otherwise the host name.
    if (const auto bip = bacnet::toBipAddress(*p.fdBbmdAddress))
        return bvll::bipText(*bip);
    if (p.fdBbmdAddress->host == bacnet::HostNPort::Host::None)
        return std::string();
    return p.fdBbmdAddress->name;
}

template<class T> nlohmann::json orNull(const std::optional<T> &v)
{
    // An unread value becomes JSON null, not a zero or an empty string.
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

namespace {

// Builds a PortTable from one read: a failure gives confirmedFailure's code and message; an ACK is
// decoded as a BDT for that property and as an FDT for any other property.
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
        // toBvll may set problem itself. A list that failed to decode with no problem set gets a
        // generic one.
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
    // Any problem means the malformed exit code, with the table left empty.
    if (!problem.empty()) {
        t.code = kExitMalformed;
        t.message = bbmd.text() + " answered the read of " + what + " with " + problem;
    }
    return t;
}

PortTable readPortTable(DeviceClient &client, const Peer &bbmd, std::uint32_t port,
                        std::uint32_t property, int interruptFd)
{
    // Blocks in client.read, which takes interruptFd; attempts and elapsed are copied from its
    // result.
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
    // The same read from the engine's completion. bbmd is captured by value because the completion
    // can run after the caller's reference is gone.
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
    // The buffer starts at 24 octets per entry plus 16 and is cut to the length finish reports.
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

std::vector<std::uint8_t> bdtValue(std::span<const bvll::ipv6::Address> entries)
{
    std::vector<bacnet::BdtEntry> list;
    for (const bvll::ipv6::Address &a : entries) {
        bacnet::BdtEntry e;
        e.bbmd.host = bacnet::HostNPort::Host::IpAddress;
        e.bbmd.address.assign(a.address.begin(), a.address.end());
        e.bbmd.port = a.port;
        list.push_back(std::move(e)); // no mask in Annex U: 25 octets each
    }
    // 32 octets per entry plus 16, then cut to the written length, as for IPv4.
    std::vector<std::uint8_t> value(entries.size() * 32 + 16);
    bacnet::Writer w(value);
    bacnet::encodeBdtValue(w, list);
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

std::size_t entriesThatFit(std::size_t maxApdu, bool ipv6)
{
    // The fixed part of the request, measured with no value at all.
    const std::size_t empty = writePropertySize({});
    // The cost per entry is the size of a whole one-entry value, so any framing the value has is
    // counted with each entry.
    const std::size_t perEntry = ipv6 ? bdtValue(std::vector<bvll::ipv6::Address>(1)).size()
                                      : bdtValue(std::vector<bvll::BdtEntry>(1)).size();
    // Returns 0, not an unsigned wraparound, when maxApdu cannot hold even the empty request.
    return maxApdu < empty ? 0 : (maxApdu - empty) / perEntry;
}

int confirmedFailure(const Confirmed &c, const Peer &peer, const std::string &what,
                     std::string &message)
{
    // Maps the outcome to an exit code and writes the message. Each non-Answered status returns
    // here; Answered falls through to the refusal case.
    switch (c.status) {
    case Outcome::Status::SendFailed:
        message = c.error;
        return kExitNetworkError;
    case Outcome::Status::Malformed:
        message = peer.text() + " answered " + what + " only with malformed datagrams: " + c.error;
        return kExitMalformed;
    case Outcome::Status::Interrupted:
        // attempts tells a request that was sent but not answered apart from one that was never
        // sent.
        message = c.attempts > 0 ? "interrupted before " + peer.text() + " answered " + what
                                 : "interrupted: " + what + " not sent to " + peer.text();
        return kExitInterrupted;
    case Outcome::Status::Unfinished:
        message = peer.text() + " answered " + what + " in part: " + c.error;
        return kExitMalformed;
    case Outcome::Status::NoAnswer:
        // A timeout that ends while the interrupt flag is set counts as an interruption, not as
        // silence.
        if (interrupted()) {
            message = "interrupted before " + peer.text() + " answered";
            return kExitInterrupted;
        }
        message = "no answer from " + peer.text() + " to " + what + " (" + c.text() + ")";
        return kExitNoAnswer;
    case Outcome::Status::Answered:
        break;
    }
    // An answer that is not an ACK, such as an error, reject or abort, is a refusal and gets
    // kExitNak.
    message = peer.text() + " refused " + what + ": " + c.text();
    return kExitNak;
}

void inquire(DeviceClient &client, const Peer &bbmd, const InquiryOptions &options,
             std::function<void(Inquiry &&)> done)
{
    // The Run is kept alive only by its request completions from start on; the caller keeps no
    // handle.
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
    // If the engine stops early or done never ran, any partial facts are discarded and an
    // interruption is reported.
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
    // Unread numbers become null; the name and vendor name stay as empty strings.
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
    nlohmann::json notes = inquiry.notes;
    // JSON has no field for noPort, so it is added as the last note.
    if (!inquiry.noPort.empty())
        notes.push_back(inquiry.noPort);
    return {{"device", device}, {"network_port", port}, {"notes", notes}};
}

std::vector<std::string> inquiryLines(const Inquiry &inquiry)
{
    const DeviceFacts &d = inquiry.device;
    // Unread numbers print as "?".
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
        // "?" means not read and "none" means read with no address; a host name is passed through
        // printable.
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
        // Without a port, noPort explains why; an empty noPort gives the plain fallback text.
        lines.push_back(inquiry.noPort.empty() ? "no Network Port" : inquiry.noPort);
    }
    // Notes come last and appear in the order the stages added them.
    for (const std::string &n : inquiry.notes)
        lines.push_back("note: " + n);
    return lines;
}

} // namespace ctl
