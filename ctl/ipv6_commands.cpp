/*
 * Implements the BACnet/IPv6 (Annex U) BBMD commands. `info`, `readTable` and `writeBdt` work
 * through confirmed reads and writes of the device's IPv6 Network Port object, which `findPort`
 * locates and `readPortTable` reads. `registerFd` and `deleteFdt` send one BVLL request each
 * through `askResult`, which waits for a BVLC-Result. `whoIs` registers as a foreign device, has
 * the BBMD distribute a Who-Is, collects I-Ams for the wait time and then deletes its own
 * registration; `whoIsLocal` multicasts the Who-Is on an interface instead. Each command builds
 * its own Engine, fills `ctx.report` as it goes and ends through `ctx.finish`.
 */
#include "ctl/ipv6_commands.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bacnet/values.h"
#include "bvll/ipv6.h"
#include "bvll/text_format.h"
#include "ctl/device_client.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/network_port.h"
#include "ctl/output.h"
#include "net/lookup.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace ctl::ipv6 {
namespace {

namespace u = bvll::ipv6;
using nlohmann::json;

// Network_Type value that marks a Network Port as IPv6; `findPort` compares against it and `info`
// reports it.
constexpr std::uint32_t kNetworkTypeIpv6 = 9;
constexpr std::uint32_t kPropBacnetIpv6Mode = 435;
constexpr std::uint32_t kPropIpv6Address = 436;
constexpr std::uint32_t kPropIpv6PrefixLength = 437;
constexpr std::uint32_t kPropBacnetIpv6UdpPort = 438;
constexpr std::uint32_t kPropBacnetIpv6MulticastAddress = 440;
// Device identifier with the maximum instance, so `findPort` can read the peer's Object_Identifier
// before it knows the device's own instance.
constexpr bacnet::ObjectIdentifier kAnyDevice {bacnet::kObjectDevice, bacnet::kMaxInstance};

// Hex form of the BVLC-Result code followed by its name, for error messages.
std::string resultText(std::uint16_t code)
{
    return bvll::hex16(code) + ' ' + std::string(u::resultName(code));
}

// Same code and name as `resultText`, kept apart as JSON fields so scripts need not parse text.
json resultJson(std::uint16_t code)
{
    return {{"code", code}, {"text", std::string(u::resultName(code))}};
}

json addressJson(const u::Address &a)
{
    return peerJson(Peer::v6(a.address, a.port));
}

// One Annex U request whose answer is a BVLC-Result from the peer.
Asked askResult(Context &ctx, Engine &engine, const Peer &peer, std::vector<std::uint8_t> octets,
                Request::Kind kind)
{
    Request r;
    r.to = peer;
    r.kind = kind;
    r.octets = std::move(octets);
    r.timeout = timeoutOf(ctx.common);
    r.retries = ctx.common.retries;
    // Only IPv6 BVLL datagrams whose second octet is 0x00 (the BVLC-Result) count; anything else
    // keeps a default-constructed Verdict. A BVLC-Result that decodes to no message is classed
    // Malformed, carrying the decoder's problem text.
    r.judge = [](std::span<const std::uint8_t> o) {
        Verdict v;
        if (!u::isIpv6Bvll(o) || o.size() < 2 || o[1] != 0x00)
            return v;
        const u::Decoded d = u::decode(o);
        v.kind = d.message ? Verdict::Kind::Answer : Verdict::Kind::Malformed;
        v.problem = d.problem;
        return v;
    };
    Asked a;
    // The last argument is true only for Change requests, so CleanUp requests such as the deletion
    // in `whoIs` pass false.
    a.outcome = exchange(engine, std::move(r), interruptFd(), kind == Request::Kind::Change);
    ctx.report["attempts"] = a.outcome.attempts;
    switch (a.outcome.status) {
    case Outcome::Status::Answered: {
        // Answered only follows a Verdict of Answer, which the judge gives only when `decode`
        // yielded a message.
        const std::uint16_t code = *u::decode(a.outcome.answer).message->resultCode;
        ctx.report["result"] = resultJson(code);
        ctx.report["elapsed_ms"] = static_cast<double>(a.outcome.elapsed.count()) / 1000.0;
        // A peer that answers with any code other than success still fills result and elapsed_ms
        // in the report, but the command exits with kExitNak.
        if (code != u::kResultSuccess) {
            a.code = kExitNak;
            a.message = peer.text() + " answered with a NAK: " + resultText(code);
        }
        break;
    }
    // Both outcomes are reported as no answer with the attempt count, for example "no answer from
    // X in 3 attempts".
    case Outcome::Status::NoAnswer:
    case Outcome::Status::Unfinished:
        a.code = kExitNoAnswer;
        a.message = "no answer from " + peer.text() + " in "
                + bvll::counted(static_cast<std::size_t>(a.outcome.attempts), "attempt",
                                "attempts");
        break;
    case Outcome::Status::SendFailed:
        a.code = kExitNetworkError;
        a.message = a.outcome.error;
        break;
    case Outcome::Status::Malformed:
        a.code = kExitMalformed;
        a.message = peer.text() + " answered only with malformed datagrams: " + a.outcome.error;
        break;
    case Outcome::Status::Interrupted:
        a.code = kExitInterrupted;
        // Tells the user whether the request may already have reached the peer, since a Change may
        // have taken effect.
        a.message = a.outcome.sent() ? "interrupted: sent, the answer unknown"
                                     : "interrupted: nothing sent";
        break;
    }
    return a;
}

// Properties of one IPv6 Network Port. Only `instance` is always set; each optional stays empty
// when its read fails or `findPort` was told to skip the properties, and output then shows "-" or
// null.
struct Port6
{
    std::uint32_t instance = 0;
    std::optional<std::uint32_t> mode;
    std::optional<std::vector<std::uint8_t>> address;
    std::optional<std::uint32_t> prefix;
    std::optional<std::uint32_t> udpPort;
    std::optional<std::vector<std::uint8_t>> multicast;
    std::optional<bool> acceptFd;
    std::optional<bool> changesPending;
};

// Result of `findPort`. `device` stays 0 when the Object_Identifier read fails or cannot be
// decoded; `info` uses that to tell a device failure from a missing port.
struct Found
{
    int code = kExitOk;
    std::string message;
    std::uint32_t device = 0;
    std::string name;
    std::optional<std::uint32_t> revision;
    std::optional<std::uint32_t> vendor;
    std::optional<Port6> port;
};

// The device's Network Port of type IPv6: the one asked for, else the first.
Found findPort(DeviceClient &client, const Peer &bbmd, std::optional<std::uint32_t> wanted,
               bool properties)
{
    Found f;
    const int stop = interruptFd();
    // First read, with the wildcard identifier: any failure here ends the search, and
    // `confirmedFailure` fills the message and picks the exit code.
    const Confirmed id = client.read(bbmd, kAnyDevice, bacnet::kPropObjectIdentifier, stop);
    if (!id.answer || id.answer->kind != bacnet::ConfirmedAnswer::Kind::ComplexAck) {
        f.code = confirmedFailure(id, bbmd, "the device's Object_Identifier", f.message);
        return f;
    }
    const auto object = bacnet::objectIdentifierValue(id.answer->data);
    // An answer that is not an object identifier leaves `device` at 0, but the search goes on with
    // instance 0.
    f.device = object ? object->instance : 0;
    const bacnet::ObjectIdentifier device {bacnet::kObjectDevice, f.device};
    // Returns the value only on a ComplexAck. Errors, rejects, aborts and timeouts all become
    // nullopt, so optional properties simply stay absent and never fail the command.
    const auto value = [&](bacnet::ObjectIdentifier o, std::uint32_t property) {
        const Confirmed c = client.read(bbmd, o, property, stop);
        return c.answer && c.answer->kind == bacnet::ConfirmedAnswer::Kind::ComplexAck
                ? std::optional(c.answer->data)
                : std::nullopt;
    };
    if (const auto v = value(device, bacnet::kPropObjectName))
        f.name = bacnet::characterStringValue(*v).value_or("");
    if (const auto v = value(device, bacnet::kPropProtocolRevision))
        f.revision = bacnet::unsignedValue(*v);
    if (const auto v = value(device, bacnet::kPropVendorIdentifier))
        f.vendor = bacnet::unsignedValue(*v);
    std::vector<bacnet::ObjectIdentifier> ports;
    // A requested port skips the Object_List read, but it must still read as Network_Type IPv6.
    if (wanted) {
        ports.push_back({bacnet::kObjectNetworkPort, *wanted});
    } else if (const auto v = value(device, bacnet::kPropObjectList)) {
        for (const auto &o : bacnet::objectIdentifierListValue(*v).value_or(
                     std::vector<bacnet::ObjectIdentifier> {}))
            if (o.type == bacnet::kObjectNetworkPort)
                ports.push_back(o);
    }
    // The first candidate whose Network_Type reads as IPv6 wins; ports whose type read fails are
    // skipped, not reported.
    for (const auto &o : ports) {
        const auto type = value(o, bacnet::kPropNetworkType);
        if (!type || bacnet::enumeratedValue(*type) != kNetworkTypeIpv6)
            continue;
        Port6 p;
        p.instance = o.instance;
        // The table commands pass false, saving seven reads, because they need only the instance.
        if (properties) {
            if (const auto v = value(o, kPropBacnetIpv6Mode))
                p.mode = bacnet::enumeratedValue(*v);
            if (const auto v = value(o, kPropIpv6Address))
                p.address = bacnet::octetStringValue(*v);
            if (const auto v = value(o, kPropIpv6PrefixLength))
                p.prefix = bacnet::unsignedValue(*v);
            if (const auto v = value(o, kPropBacnetIpv6UdpPort))
                p.udpPort = bacnet::unsignedValue(*v);
            if (const auto v = value(o, kPropBacnetIpv6MulticastAddress))
                p.multicast = bacnet::octetStringValue(*v);
            if (const auto v = value(o, bacnet::kPropBbmdAcceptFdRegistrations))
                p.acceptFd = bacnet::booleanValue(*v);
            if (const auto v = value(o, bacnet::kPropChangesPending))
                p.changesPending = bacnet::booleanValue(*v);
        }
        f.port = p;
        break;
    }
    // Sets kExitNak while keeping the device fields, for example "... has no Network Port of type
    // IPv6 (Network_Type 9) at network-port 3".
    if (!f.port) {
        f.code = kExitNak;
        f.message = bbmd.text() + " has no Network Port of type IPv6 (Network_Type 9)"
                + (wanted ? " at network-port " + std::to_string(*wanted) : std::string());
    }
    return f;
}

// Only a 16-octet value is formatted as an IPv6 address; absent values and values of any other
// length give "-".
std::string octetAddress(const std::optional<std::vector<std::uint8_t>> &v)
{
    if (!v || v->size() != 16)
        return "-";
    u::Ipv6 a {};
    std::copy(v->begin(), v->end(), a.begin());
    return u::ipv6Text(a);
}

// False when the value is absent; true for an empty octet string, since `all_of` holds on an empty
// range.
bool allZero(const std::optional<std::vector<std::uint8_t>> &v)
{
    return v && std::all_of(v->begin(), v->end(), [](std::uint8_t o) { return o == 0; });
}

// Decoded table of one Network Port read; on failure `code` and `message` are set and both lists
// stay empty.
struct Table
{
    int code = kExitOk;
    std::string message;
    std::vector<u::Address> bdt;
    std::vector<bacnet::FdtEntry> fdt;
    int attempts = 0;
    std::chrono::microseconds elapsed {0};
};

Table readPortTable(DeviceClient &client, const Peer &bbmd, std::uint32_t port, bool bdt)
{
    Table t;
    const std::uint32_t property =
            bdt ? bacnet::kPropBbmdBroadcastDistributionTable : bacnet::kPropBbmdForeignDeviceTable;
    const Confirmed c =
            client.read(bbmd, {bacnet::kObjectNetworkPort, port}, property, interruptFd());
    // Attempts and elapsed time are copied before the answer is judged, so they are set on failure
    // too.
    t.attempts = c.attempts;
    t.elapsed = c.elapsed;
    if (!c.answer || c.answer->kind != bacnet::ConfirmedAnswer::Kind::ComplexAck) {
        t.code = confirmedFailure(c, bbmd, bdt ? "its BDT" : "its FDT", t.message);
        return t;
    }
    // One BDT entry that is not a 16-octet IP address rejects the whole table and discards the
    // entries already converted.
    if (bdt) {
        const auto list = bacnet::decodeBdtList(c.answer->data);
        if (!list) {
            t.code = kExitMalformed;
            t.message = bbmd.text() + " sent a BDT that cannot be read";
            return t;
        }
        for (const bacnet::BdtEntry &e : *list) {
            if (e.bbmd.host != bacnet::HostNPort::Host::IpAddress || e.bbmd.address.size() != 16) {
                t.code = kExitMalformed;
                t.message = bbmd.text() + " sent a BDT entry that is no IPv6 address";
                return t;
            }
            u::Address a;
            std::copy(e.bbmd.address.begin(), e.bbmd.address.end(), a.address.begin());
            a.port = e.bbmd.port;
            t.bdt.push_back(a);
        }
    } else {
        const auto list = bacnet::decodeFdtList(c.answer->data);
        if (!list) {
            t.code = kExitMalformed;
            t.message = bbmd.text() + " sent an FDT that cannot be read";
            return t;
        }
        // FDT entries are kept raw; their addresses are only checked later by `fdtAddress`.
        t.fdt = *list;
    }
    return t;
}

// One address per line with a trailing newline; an empty table gives an empty string.
std::string bdtText(const std::vector<u::Address> &bdt)
{
    std::string text;
    for (const u::Address &a : bdt)
        text += u::addressText(a) + '\n';
    return text;
}

json bdtJson6(const std::vector<u::Address> &bdt)
{
    json list = json::array();
    for (const u::Address &a : bdt)
        list.push_back(addressJson(a));
    return list;
}

// Only an address of exactly `kAddressSize` octets is decoded; otherwise nullopt, shown as "?" or
// a null address by `readTable`.
std::optional<u::Address> fdtAddress(const bacnet::FdtEntry &e)
{
    if (e.address.size() != u::kAddressSize)
        return std::nullopt;
    return u::decodeAddress(std::span(e.address).first<u::kAddressSize>());
}

// "[2001:db8::10]:47808", "2001:db8::10" or "::1": one entry. Throws UsageError.
u::Address entryOf(const std::string &text)
{
    // Resolving may look names up; a result that is not IPv6 is a usage error naming the input
    // text.
    const Peer p = resolve(parseHostPort(text));
    if (!p.ipv6)
        throw UsageError("\"" + text + "\" is not a B/IPv6 address ([v6]:port)");
    return p.b6();
}

} // namespace

// Accepts the scope by name or by its value; "e" and "E" both give 14, for example "site" gives 5.
// Anything else throws UsageError.
std::uint8_t multicastScope(const std::string &text)
{
    static const std::map<std::string, std::uint8_t> names = {
            {"link", 2},         {"2", 2}, {"site", 5},    {"5", 5},  {"organisation", 8},
            {"organization", 8}, {"8", 8}, {"global", 14}, {"e", 14}, {"E", 14}};
    const auto found = names.find(text);
    if (found == names.end())
        throw UsageError("--multicast-scope \"" + text
                         + "\" is none of link (2), site (5), organisation (8), global (E)");
    return found->second;
}

// Any scope other than 2, 5 or 8 is labelled global. The text adds the multicast group for the
// scope, as "global (…)".
std::string scopeName(std::uint8_t scope)
{
    const char *name = scope == 2 ? "link"
            : scope == 5          ? "site"
            : scope == 8          ? "organisation"
                                  : "global";
    return std::string(name) + " (" + u::ipv6Text(u::multicastGroup(scope)) + ")";
}

// Reports the device and its IPv6 Network Port; one property that fails to read becomes null, not
// an error.
int info(Context &ctx, const Peer &bbmd, std::optional<std::uint32_t> port)
{
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, port, true);
    if (f.code != kExitOk && f.device == 0)
        return ctx.finish(f.code, f.message);
    json device = {{"instance", f.device}, {"name", f.name}};
    device["protocol_revision"] = f.revision ? json(*f.revision) : json(nullptr);
    device["vendor_id"] = f.vendor ? json(*f.vendor) : json(nullptr);
    ctx.report["device"] = device;
    // Null when the engine holds no VMAC for the peer.
    const auto vmac = engine.vmacOf(bbmd);
    ctx.report["vmac"] = vmac ? json(u::vmacText(*vmac)) : json(nullptr);
    ctx.report["station_vmac"] = u::vmacText(engine.vmac());
    if (!ctx.common.json) {
        ctx.out() << "device " << f.device << " \"" << f.name << "\"";
        if (f.revision)
            ctx.out() << ", protocol revision " << *f.revision;
        ctx.out() << "\nanswered from " << bbmd.text() << ", VMAC "
                  << (vmac ? u::vmacText(*vmac) : std::string("-")) << '\n';
    }
    if (!f.port)
        return ctx.finish(f.code, f.message);
    const Port6 &p = *f.port;
    // Indexed by the BACnetIPv6Mode value; a mode of 3 or more shows "-" in text and null in JSON
    // rather than indexing past the array.
    const char *modes[] = {"normal", "foreign", "bbmd"};
    json j = {{"instance", p.instance}, {"network_type", kNetworkTypeIpv6}};
    j["ipv6_mode"] = p.mode && *p.mode < 3 ? json(modes[*p.mode]) : json(nullptr);
    j["ipv6_address"] = p.address ? json(octetAddress(p.address)) : json(nullptr);
    if (p.prefix)
        j["ipv6_prefix_length"] = *p.prefix;
    if (p.udpPort)
        j["udp_port"] = *p.udpPort;
    j["multicast_address"] = p.multicast ? json(octetAddress(p.multicast)) : json(nullptr);
    if (p.acceptFd)
        j["accept_fd_registrations"] = *p.acceptFd;
    if (p.changesPending)
        j["changes_pending"] = *p.changesPending;
    ctx.report["network_port"] = j;
    if (!ctx.common.json) {
        ctx.out() << "network-port " << p.instance << ": IPv6, mode "
                  << (p.mode && *p.mode < 3 ? modes[*p.mode] : "-") << ", address "
                  << octetAddress(p.address) << '/' << (p.prefix ? std::to_string(*p.prefix) : "-")
                  << ", port " << (p.udpPort ? std::to_string(*p.udpPort) : "-") << ", multicast "
                  << octetAddress(p.multicast) << '\n';
    }
    // Measured on a real device: it reads its own address as zeros. The address
    // that counts is the one that answered.
    json notes = json::array();
    // Triggered by either the address or the multicast group reading as zeros; an absent property
    // does not trigger it.
    if (allZero(p.address) || allZero(p.multicast)) {
        const std::string note = bbmd.addressText()
                + " reads its own IPv6 address or multicast group as all zeros; the address "
                  "shown is the one that answered";
        ctx.note(note);
        notes.push_back(note);
    }
    // Always written, as an empty array when there is nothing to note, so the JSON shape does not
    // vary.
    ctx.report["notes"] = notes;
    return ctx.finish(kExitOk);
}

int readTable(Context &ctx, const Peer &bbmd, const std::string &via,
              std::optional<std::uint32_t> port, bool bdt)
{
    // "auto" is accepted and takes the same Network Port path, and the report records
    // "network-port" for both.
    if (via != "network-port" && via != "auto")
        throw UsageError("BACnet/IPv6 has no " + std::string(bdt ? "Read-BDT" : "Read-FDT")
                         + ": an IPv6 BBMD's tables are read only through its Network Port "
                           "(--via network-port)");
    ctx.report["via"] = "network-port";
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    // Properties are skipped; only the port instance is needed. `findPort` sets kExitNak whenever
    // it found no port, so `f.port` is read only after a port was found.
    const Found f = findPort(client, bbmd, port, false);
    if (f.code != kExitOk)
        return ctx.finish(f.code, f.message);
    ctx.report["network_port"] = {{"instance", f.port->instance}};
    const Table t = readPortTable(client, bbmd, f.port->instance, bdt);
    if (t.code != kExitOk)
        return ctx.finish(t.code, t.message);
    ctx.report["attempts"] = t.attempts;
    ctx.report["elapsed_ms"] = static_cast<double>(t.elapsed.count()) / 1000.0;
    if (bdt) {
        ctx.report["bdt"] = bdtJson6(t.bdt);
        if (!ctx.common.json)
            ctx.out() << "# Broadcast Distribution Table of " << bbmd.text() << '\n'
                      << bdtText(t.bdt);
        return ctx.finish(kExitOk);
    }
    json list = json::array();
    for (const bacnet::FdtEntry &e : t.fdt) {
        const auto a = fdtAddress(e);
        // An entry with an unreadable address still appears, with a null address and its ttl and
        // remaining values.
        json j = a ? addressJson(*a) : json({{"address", nullptr}});
        j["ttl"] = e.timeToLive;
        j["remaining"] = e.remaining;
        list.push_back(j);
        if (!ctx.common.json)
            ctx.out() << (a ? u::addressText(*a) : std::string("?")) << ' ' << e.timeToLive << ' '
                      << e.remaining << '\n';
    }
    ctx.report["fdt"] = list;
    return ctx.finish(kExitOk);
}

int writeBdt(Context &ctx, const Peer &bbmd, const WriteRequest &request)
{
    // Reads the input file with 1 << 20 (1,048,576) as the size argument.
    const std::vector<std::uint8_t> text = readInput(request.file, 1 << 20);
    std::vector<u::Address> table;
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    // `number` counts every line, blank and comment lines included, so error positions match the
    // file.
    for (int number = 1; std::getline(lines, line); ++number) {
        // Drops everything from the first '#' or ';', for example "[2001:db8::1]:47808 # hq" keeps
        // "[2001:db8::1]:47808 " before trimming.
        line = line.substr(0, line.find_first_of("#;"));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        try {
            // A bad entry aborts the whole command before any traffic, rethrown as "file:line:
            // reason".
            table.push_back(entryOf(line));
        } catch (const UsageError &e) {
            throw UsageError(request.file + ':' + std::to_string(number) + ": " + e.what());
        }
    }
    // An empty table would clear the BBMD's BDT, so it is refused unless --allow-empty is given.
    if (table.empty() && !request.allowEmpty)
        return ctx.finish(kExitUsage,
                          request.file
                                  + " holds no entry: nothing written (--allow-empty "
                                    "writes an empty table)");
    std::vector<bacnet::BdtEntry> entries;
    for (const u::Address &a : table) {
        bacnet::BdtEntry e;
        e.bbmd.host = bacnet::HostNPort::Host::IpAddress;
        e.bbmd.address.assign(a.address.begin(), a.address.end());
        e.bbmd.port = a.port;
        entries.push_back(std::move(e)); // no mask in Annex U: 25 octets each
    }
    // Room for 16 octets plus 32 per entry, above the 25 each entry needs; for example 3 entries
    // get 112 octets, cut to the encoded length by `finish`.
    std::vector<std::uint8_t> value(16 + entries.size() * 32);
    bacnet::Writer w(value);
    bacnet::encodeBdtValue(w, entries);
    value.resize(w.finish());
    ctx.report["entries"] = bdtJson6(table);
    ctx.report["dry_run"] = request.dryRun;
    ctx.report["backup"] = request.backup.empty() ? json(nullptr) : json(request.backup);
    ctx.report["changes"] = nullptr;
    // A dry run creates no Engine and sends nothing; it reports the encoded value in hex.
    if (request.dryRun) {
        ctx.report["value"] = hexOctets(value);
        if (!ctx.common.json)
            ctx.out() << "would write " << bvll::counted(table.size(), "entry", "entries")
                      << " to the Network Port of " << bbmd.text() << " (" << value.size()
                      << " octets):\n"
                      << bdtText(table);
        return ctx.finish(kExitOk);
    }
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    const Found f = findPort(client, bbmd, request.port, false);
    if (f.code != kExitOk)
        return ctx.finish(f.code, f.message);
    const std::uint32_t port = f.port->instance;
    ctx.report["network_port"] = {{"instance", port}};
    // The current table is read first; if that fails nothing is written and no backup is made.
    const Table before = readPortTable(client, bbmd, port, true);
    if (before.code != kExitOk)
        return ctx.finish(before.code, "nothing written: " + before.message);
    ctx.report["before"] = bdtJson6(before.bdt);
    json changes = json::array();
    const auto change = [&](const char *kind, const u::Address &a) {
        json c = addressJson(a);
        c["change"] = kind;
        changes.push_back(c);
    };
    // Compared as sets: reordering entries or repeating one produces no change records.
    for (const u::Address &a : before.bdt)
        if (std::find(table.begin(), table.end(), a) == table.end())
            change("removed", a);
    for (const u::Address &a : table)
        if (std::find(before.bdt.begin(), before.bdt.end(), a) == before.bdt.end())
            change("added", a);
    ctx.report["changes"] = changes;
    if (!request.backup.empty()) {
        // The backup starts with a '#' header line, which the input parser above strips as a
        // comment.
        std::ofstream out(request.backup, std::ios::trunc);
        out << "# Broadcast Distribution Table of " << bbmd.text() << '\n' << bdtText(before.bdt);
        // A failed flush aborts before the write, so the device is never changed without the
        // backup asked for.
        if (!out.flush())
            return ctx.finish(kExitFileError,
                              "nothing written: cannot write the backup " + request.backup + ": "
                                      + std::strerror(errno));
    }
    // Last check for an interrupt; after this the write is sent.
    if (interrupted())
        return ctx.finish(kExitInterrupted, "interrupted: nothing written");
    const Confirmed c =
            client.write(bbmd, {bacnet::kObjectNetworkPort, port},
                         bacnet::kPropBbmdBroadcastDistributionTable, value, interruptFd());
    // Only a SimpleAck counts as success; any other answer or no answer goes through
    // `confirmedFailure`.
    if (!c.answer || c.answer->kind != bacnet::ConfirmedAnswer::Kind::SimpleAck) {
        std::string message;
        const int code = confirmedFailure(c, bbmd, "the write of its BDT", message);
        return ctx.finish(code, message);
    }
    // Every write read back: a device may acknowledge and keep its old table.
    const Table after = readPortTable(client, bbmd, port, true);
    if (after.code != kExitOk)
        return ctx.finish(after.code, "written, but cannot read it back: " + after.message);
    ctx.report["after"] = bdtJson6(after.bdt);
    // Vector equality is order-sensitive, so a device that stores the same entries in another
    // order also yields kExitVerifyMismatch.
    if (after.bdt != table)
        return ctx.finish(kExitVerifyMismatch,
                          bbmd.text() + " acknowledged the write, but its table reads back as "
                                  + bvll::counted(after.bdt.size(), "entry", "entries")
                                  + ", not the " + std::to_string(table.size()) + " written");
    if (!ctx.common.json)
        ctx.out() << "wrote " << bvll::counted(table.size(), "entry", "entries") << " to "
                  << bbmd.text() << " network-port " << port << "; read back the same\n";
    return ctx.finish(kExitOk);
}

int registerFd(Context &ctx, const Peer &bbmd, std::uint16_t ttl, const LocalOptions &local)
{
    // Binds to a given local address only when the bind text contains ':' or a port is set;
    // otherwise the Engine picks its own.
    Engine engine(local.bind.find(':') != std::string::npos || !local.port.empty()
                          ? std::optional(localPeer(local))
                          : std::nullopt);
    attachVerbose(ctx, engine);
    ctx.report["ttl"] = ttl;
    // The 16-octet buffer is cut to the length the builder reports.
    std::vector<std::uint8_t> octets(16);
    octets.resize(u::buildRegisterForeignDevice(octets, engine.vmac(), ttl));
    const Asked a = askResult(ctx, engine, bbmd, octets, Request::Kind::Change);
    // Recorded even when registration fails, so the report shows which local address was used.
    ctx.report["local"] = peerJson(engine.localTowards(bbmd));
    ctx.report["seen_as"] = nullptr; // Annex U's FDT is the Network Port's: not asked
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "registered with " << bbmd.text() << " for " << ttl << " s\n";
    return ctx.finish(kExitOk);
}

int deleteFdt(Context &ctx, const Peer &bbmd, const std::string &entryText)
{
    // A bad entry throws before any Engine or socket exists.
    const u::Address entry = entryOf(entryText);
    ctx.report["entry"] = addressJson(entry);
    Engine engine;
    attachVerbose(ctx, engine);
    std::vector<std::uint8_t> octets(32);
    octets.resize(u::buildDeleteForeignDeviceTableEntry(octets, engine.vmac(), entry));
    const Asked a = askResult(ctx, engine, bbmd, octets, Request::Kind::Change);
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "deleted " << u::addressText(entry) << " from " << bbmd.text() << '\n';
    return ctx.finish(kExitOk);
}

namespace {

// What is known of one device instance: its first I-Am and sender, the VMAC of the latest sender,
// and how many I-Ams it sent.
struct Heard
{
    bacnet::IAmRequest iAm;
    Peer from;
    std::optional<bvll::ipv6::Vmac> vmac;
    int answers = 0;
};

std::vector<std::uint8_t> whoIsNpdu(const WhoIsRequest &request)
{
    // The Who-Is APDU is built first, then appended after an NPDU header.
    std::array<std::uint8_t, 32> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoIs));
    std::optional<bacnet::InstanceRange> range;
    // Without a range the Who-Is carries no limits and asks every device.
    if (request.range)
        range = bacnet::InstanceRange {request.range->first, request.range->second};
    bacnet::encodeWhoIs(w, {range});
    std::vector<std::uint8_t> out(64);
    bacnet::Writer n(out);
    bacnet::Npdu npdu;
    // DNET 0xFFFF asks for a global broadcast to all networks.
    npdu.dnet = 0xFFFF;
    bacnet::encodeNpdu(n, npdu);
    n.raw(w.written());
    out.resize(n.finish());
    return out;
}

std::optional<bacnet::IAmRequest> iAmOf(std::span<const std::uint8_t> annexJ)
{
    // The NPDU is taken to start after the first four octets; shorter input gives nullopt.
    if (annexJ.size() < 4)
        return std::nullopt;
    const auto n = bacnet::decodeNpdu(annexJ.subspan(4));
    // Network-layer messages and any APDU other than an unconfirmed I-Am are ignored.
    if (!n || n->npdu.networkMessage)
        return std::nullopt;
    const auto apdu = bacnet::decodeApdu(n->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kIAm)
        return std::nullopt;
    return bacnet::decodeIAm(apdu->body);
}

// Every I-Am the engine hears, kept by instance with the VMAC it came from.
void collectIAms(Engine &engine, std::map<std::uint32_t, Heard> &devices, std::size_t &iAms)
{
    // The handler keeps references to `devices` and `iAms`, so both must outlive every run of this
    // engine; `whoIs` and `whoIsLocal` keep them as locals for that reason.
    engine.onUnmatched([&](const Arrival &a) {
        if (const auto iAm = iAmOf(a.octets)) {
            ++iAms;
            // `try_emplace` keeps the first I-Am and sender for an instance; a repeat, even from
            // another address, only raises `answers` and replaces `vmac` with the latest sender's.
            Heard &h = devices.try_emplace(iAm->device.instance, Heard {*iAm, a.from, {}, 0})
                               .first->second;
            h.vmac = engine.vmacOf(a.from);
            ++h.answers;
        }
    });
}

int report(Context &ctx, Engine &engine, const std::map<std::uint32_t, Heard> &devices,
           std::size_t iAms, std::size_t maxDevices)
{
    json list = json::array();
    // The map is keyed by instance, so devices are listed in ascending instance order.
    for (const auto &[instance, d] : devices) {
        json j = {{"instance", instance},
                  {"address", peerJson(d.from)},
                  {"max_apdu", d.iAm.maxApduLengthAccepted},
                  {"segmentation", std::string(bacnet::segmentationText(d.iAm.segmentation))},
                  {"vendor", d.iAm.vendorId},
                  {"answers", d.answers}};
        j["vmac"] = d.vmac ? json(u::vmacText(*d.vmac)) : json(nullptr);
        list.push_back(j);
        if (!ctx.common.json)
            ctx.out() << "device " << instance << " at " << d.from.text() << " VMAC "
                      << (d.vmac ? u::vmacText(*d.vmac) : std::string("-")) << '\n';
    }
    ctx.report["devices"] = list;
    // Counts every I-Am heard, repeats included, so it can exceed the number of devices.
    ctx.report["iams"] = iAms;
    ctx.report["station_vmac"] = u::vmacText(engine.vmac());
    ctx.report["drops"] = engine.drops();
    ctx.report["max_devices"] = maxDevices;
    ctx.report["not_kept"] = 0;
    ctx.report["duplicate_instances"] = 0;
    ctx.note(bvll::counted(devices.size(), "device", "devices") + " answered ("
             + bvll::counted(iAms, "I-Am", "I-Ams") + ")");
    return kExitOk;
}

} // namespace

// Registers, sends the Who-Is, waits, then always tries to delete its own registration, even after
// an interrupt.
int whoIs(Context &ctx, const Peer &bbmd, const WhoIsRequest &request)
{
    Engine engine(request.local.bind.find(':') != std::string::npos || !request.local.port.empty()
                          ? std::optional(localPeer(request.local))
                          : std::nullopt);
    attachVerbose(ctx, engine);
    std::map<std::uint32_t, Heard> devices;
    std::size_t iAms = 0;
    collectIAms(engine, devices, iAms);
    std::vector<std::uint8_t> reg(16);
    reg.resize(u::buildRegisterForeignDevice(reg, engine.vmac(), request.ttl));
    const Asked registered = askResult(ctx, engine, bbmd, reg, Request::Kind::Change);
    ctx.report["local"] = peerJson(engine.localTowards(bbmd));
    // Annex U's FDT is the Network Port's: how the BBMD sees this station is not asked.
    ctx.report["seen_as"] = nullptr;
    // Without a registration the BBMD would not accept the broadcast request, so nothing more is
    // sent.
    if (registered.code != kExitOk)
        return ctx.finish(registered.code, "not registered, no Who-Is sent: " + registered.message);

    std::optional<Outcome> sent;
    Request r;
    r.to = bbmd;
    r.kind = Request::Kind::Change;
    r.octets.resize(64);
    r.octets.resize(
            u::buildDistributeBroadcastToNetwork(r.octets, engine.vmac(), whoIsNpdu(request)));
    // The wait is in seconds, for example 2.5 becomes 2500 ms; with no retries the request is sent
    // once.
    r.timeout = std::chrono::milliseconds(static_cast<long>(request.wait * 1000));
    r.retries = 0;
    r.judge = [](std::span<const std::uint8_t> o) {
        Verdict v;
        // A BVLC-Result to this request is exactly 9 octets long.
        if (u::isIpv6Bvll(o) && o.size() == 9 && o[1] == 0x00)
            v.kind = Verdict::Kind::Answer;
        return v;
    };
    // The callback only records the outcome; I-Ams keep arriving through the unmatched handler
    // during the whole wait.
    engine.submit(std::move(r), [&](Engine::Id, Outcome &&o) { sent = std::move(o); });
    // Runs for the full wait whether or not the BVLC-Result came early; `whole` is false when
    // interrupted.
    const bool whole = engine.runFor(
            std::chrono::milliseconds(static_cast<long>(request.wait * 1000)), interruptFd());
    // Cleared so that the cleanup deletion below can still be sent after an interrupt.
    clearInterrupt();
    // The registration is this command's own: taken off the table at the end.
    const Peer self = engine.localTowards(bbmd);
    std::vector<std::uint8_t> del(32);
    del.resize(u::buildDeleteForeignDeviceTableEntry(del, engine.vmac(), self.b6()));
    // Sent as CleanUp; its failure is reported only after a NAK and an interruption have been
    // checked.
    const Asked deleted = askResult(ctx, engine, bbmd, del, Request::Kind::CleanUp);
    // Drops the fields `askResult` wrote for the deletion, which had overwritten those of the
    // registration.
    for (const char *key : {"attempts", "elapsed_ms", "result"})
        ctx.report.erase(key);
    ctx.report["deleted"] = deleted.code == kExitOk;
    report(ctx, engine, devices, iAms, request.maxDevices);
    // A refused distribution outranks an interrupt and a failed deletion; a missing BVLC-Result is
    // not an error.
    if (sent && sent->status == Outcome::Status::Answered) {
        const auto code = u::decode(sent->answer).message->resultCode.value_or(0);
        if (code != u::kResultSuccess)
            return ctx.finish(kExitNak,
                              bbmd.text()
                                      + " refused to distribute the Who-Is: " + resultText(code));
    }
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
    if (deleted.code != kExitOk)
        return ctx.finish(deleted.code, deleted.message);
    return ctx.finish(kExitOk);
}

int whoIsLocal(Context &ctx, const std::string &interface, std::uint8_t scope,
               const WhoIsRequest &request)
{
    // A zero index means the interface name is unknown here.
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0)
        throw UsageError("no interface \"" + interface + "\" on this machine (--interface)");
    ctx.report["scope"] = scopeName(scope);
    ctx.report["interface"] = interface;
    Engine engine;
    // Opened explicitly because the raw socket is used below before the engine runs.
    engine.openIpv6();
    attachVerbose(ctx, engine);
    std::map<std::uint32_t, Heard> devices;
    std::size_t iAms = 0;
    collectIAms(engine, devices, iAms);
    // The Who-Is goes from the engine's socket, so that unicast answers reach it.
    std::vector<std::uint8_t> octets(64);
    octets.resize(u::buildOriginalBroadcastNpdu(octets, engine.vmac(), whoIsNpdu(request)));
    const int fd = engine.ipv6Socket();
    const int ifIndex = static_cast<int>(index);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof ifIndex);
    // The scope's group on the default BACnet port, with the interface index as scope id.
    const sockaddr_in6 to =
            net::socketAddress6(u::multicastGroup(scope), bvll::kDefaultPort, index);
    if (::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to)
        < 0)
        return ctx.finish(kExitNetworkError,
                          "send to " + u::ipv6Text(u::multicastGroup(scope)) + " on "
                                  + interface + ": " + std::strerror(errno));
    // No registration is made here, so there is nothing to delete after the wait.
    const bool whole = engine.runFor(
            std::chrono::milliseconds(static_cast<long>(request.wait * 1000)), interruptFd());
    report(ctx, engine, devices, iAms, request.maxDevices);
    ctx.note("asked " + scopeName(scope) + " on " + interface);
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
