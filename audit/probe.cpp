/*
 * Measures which BBMD forwards what to this station, using a Who-Has tagged with the run's nonce
 * and the index of the BBMD it was sent through. The constructor turns each table into a promise
 * per (sender, receiver) cell. The setters record registration, sending and the local address
 * during the sending step. arrive decodes each datagram received and counts a copy in the cell of
 * the tagged index and the BBMD it came from. close() stops counting and derives which BBMDs
 * double every broadcast. findings() then turns the cells, states and strangers into findings.
 */
#include "audit/probe.h"

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bvll/bvll.h"
#include "bvll/text_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

namespace audit {
namespace {

using bvll::bipText;
using bvll::counted;
using bvll::toU32;

// A hostile network could name any number of addresses: the list of strangers stays short.
constexpr std::size_t kMaxStrangers = 256;

// The value is always written as 16 lowercase digits with leading zeros, for example 0x1f becomes
// "000000000000001f", which is the fixed width parseProbeName expects.
std::string hex16Digits(std::uint64_t v)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

// Both callers pass only counts above one, so the output is "twice" or, say, "3 times".
std::string times(std::uint32_t n)
{
    return n == 2 ? "twice" : std::to_string(n) + " times";
}

} // namespace

std::string probeName(const ProbeTag &tag)
{
    // The name is the prefix, 16 hex digits of the nonce, a blank, and the entry index in decimal.
    return std::string(kProbeNamePrefix) + hex16Digits(tag.nonce) + ' ' + std::to_string(tag.entry);
}

std::optional<ProbeTag> parseProbeName(std::string_view name)
{
    if (!name.starts_with(kProbeNamePrefix))
        return std::nullopt;
    name.remove_prefix(kProbeNamePrefix.size());
    // After the prefix there must be 16 digits, a blank at offset 16, and at least one index
    // digit, so at least 18 characters.
    if (name.size() < 18 || name[16] != ' ')
        return std::nullopt;
    ProbeTag tag;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        // Only lowercase hex is accepted, as hex16Digits writes it, so "…ABCD…" is rejected. This
        // keeps one text per nonce.
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return std::nullopt;
        tag.nonce = (tag.nonce << 4) | static_cast<std::uint64_t>(v);
    }
    const std::string_view index = name.substr(17);
    // Decimal as to_string writes it: no sign, no leading zero, no blank.
    if (index.empty() || index.size() > 10 || (index.size() > 1 && index[0] == '0'))
        return std::nullopt;
    // from_chars reports an error for a value too large for entry, and anything after the digits
    // fails the end check.
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), tag.entry);
    if (error != std::errc() || end != index.data() + index.size())
        return std::nullopt;
    return tag;
}

std::vector<std::uint8_t> probeMessage(const ProbeTag &tag)
{
    // The Who-Has asks for the single instance kProbeInstance and names the object by the probe's
    // name, which carries the tag.
    std::array<std::uint8_t, 96> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoHas));
    bacnet::encodeWhoHas(w,
                         {bacnet::InstanceRange {kProbeInstance, kProbeInstance}, probeName(tag)});
    // No DNET: a local broadcast on every BBMD's network, which no router passes on.
    const bacnet::Npdu npdu;
    // The buffer is cut down to the length buildMessage returns, inside a
    // Distribute-Broadcast-To-Network BVLL.
    std::vector<std::uint8_t> out(128);
    out.resize(bacnet::buildMessage(
            out, static_cast<std::uint8_t>(bvll::Function::DistributeBroadcastToNetwork), npdu,
            w.written()));
    return out;
}

// Unmeasured falls through to the return after the switch, so any other value also reads as
// "unmeasured".
std::string_view stateKey(LinkState state)
{
    switch (state) {
    case LinkState::Delivered:
        return "delivered";
    case LinkState::Duplicated:
        return "duplicated";
    case LinkState::Missing:
        return "missing";
    case LinkState::Unexpected:
        return "unexpected";
    case LinkState::Quiet:
        return "quiet";
    case LinkState::Unmeasured:
        break;
    }
    return "unmeasured";
}

Probe::Probe(const Site &site, std::uint64_t nonce, NatMap nat)
    : nonce_(nonce), nat_(std::move(nat))
{
    bbmds_.reserve(site.size());
    state_.resize(site.size());
    for (std::size_t i = 0; i < site.size(); ++i) {
        const Bbmd &b = site.bbmds()[i];
        bbmds_.push_back(b.address);
        // index_ is keyed through the NAT map, so a copy arriving from a BBMD's public address
        // finds that BBMD's index.
        index_.emplace(nat_.keyOf(b.address), i);
        state_[i].tableRead = b.table() != nullptr;
        // answered covers both a table and a NAK. Only Silent leaves it false.
        state_[i].answered = !std::holds_alternative<Silent>(b.answer);
    }
    // The receivers of a directed broadcast: the site's BBMDs by port, then address.
    std::vector<std::pair<std::uint64_t, std::size_t>> byPortAddress;
    // The port goes in the high 32 bits and the IPv4 address in the low 32, so after sorting, the
    // BBMDs of one port and subnet form one contiguous run.
    for (std::size_t i = 0; i < bbmds_.size(); ++i)
        byPortAddress.emplace_back(
                (std::uint64_t {bbmds_[i].port} << 32) | toU32(bbmds_[i].address), i);
    std::sort(byPortAddress.begin(), byPortAddress.end());

    for (std::size_t a = 0; a < bbmds_.size(); ++a) {
        // Its own: to its foreign devices but the sender, whatever its table says.
        Link &own = cells_[cellKey(a, a)];
        own.from = own.to = static_cast<std::uint32_t>(a);
        own.promise = Promise::Own;
        own.entries = 1;
        const Table *table = site.bbmds()[a].table();
        // A BBMD without a table adds nothing beyond its own cell.
        if (!table)
            continue;
        for (const BdtEntry &e : *table) {
            // An entry for the BBMD itself is covered by the own cell.
            if (e.bbmd == bbmds_[a])
                continue;
            // An all-ones mask promises a unicast to that one BBMD. An entry naming no site BBMD
            // is ignored. entries counts repeated listings, capped at 0xFFFF, so a table that
            // lists B twice yields 2.
            if (e.mask == bvll::kAllOnesMask) {
                const auto b = indexOf(e.bbmd);
                if (!b)
                    continue;
                Link &l = cells_[cellKey(a, *b)];
                l.from = static_cast<std::uint32_t>(a);
                l.to = static_cast<std::uint32_t>(*b);
                l.promise = Promise::Unicast;
                if (l.entries < 0xFFFF)
                    ++l.entries;
                continue;
            }
            const std::uint32_t mask = toU32(e.mask);
            const std::uint64_t net = toU32(e.bbmd.address) & mask;
            const std::uint64_t port = std::uint64_t {e.bbmd.port} << 32;
            auto it = std::lower_bound(byPortAddress.begin(), byPortAddress.end(),
                                       std::make_pair(port | net, std::size_t {0}));
            for (; it != byPortAddress.end() && it->first <= (port | net | ~mask); ++it) {
                const auto b = it->second;
                // The sender is skipped when its own subnet is the one the entry covers.
                if (b == a || (toU32(bbmds_[b].address) & mask) != net)
                    continue;
                Link &l = cells_[cellKey(a, b)];
                l.from = static_cast<std::uint32_t>(a);
                l.to = static_cast<std::uint32_t>(b);
                // A unicast entry says more than a subnet that also holds B.
                if (l.promise != Promise::Unicast)
                    l.promise = Promise::Directed;
            }
        }
    }
}

std::optional<std::size_t> Probe::indexOf(const BipAddress &a) const
{
    // The lookup goes through the same NAT key as index_, so both addresses of a mapped BBMD give
    // the same index.
    const auto it = index_.find(nat_.keyOf(a));
    if (it == index_.end())
        return std::nullopt;
    return it->second;
}

void Probe::setRegistration(std::size_t i, Registration r, std::uint16_t code)
{
    state_[i].registration = r;
    state_[i].registrationCode = code;
}

void Probe::setSent(std::size_t i, Sending s, std::chrono::microseconds at, std::uint16_t code)
{
    State &st = state_[i];
    // A NAK that comes after the send keeps the time of the send.
    if (s == Sending::Sent || st.sending == Sending::NotSent)
        st.sentAt = at;
    st.sending = s;
    st.sendingCode = code;
}

Arrival Probe::arrive(const BipAddress &from, std::span<const std::uint8_t> octets,
                      std::chrono::microseconds at)
{
    // Every outcome is tallied in counts_ by its enum value before it is returned.
    const auto counted = [&](Arrival a) {
        ++counts_[static_cast<std::size_t>(a)];
        return a;
    };
    BipAddress originator;
    std::span<const std::uint8_t> carried;
    // IPv6 datagrams count only as Forwarded-NPDUs. Any other function is Other.
    if (bvll::ipv6::isIpv6Bvll(octets)) {
        // Annex U's Forwarded-NPDU names its originator by VMAC and B/IPv6 address.
        const bvll::ipv6::Decoded d = bvll::ipv6::decode(octets);
        if (!d.message || d.message->function != bvll::ipv6::Function::ForwardedNpdu)
            return counted(Arrival::Other);
        originator = *d.message->address;
        carried = d.message->npdu;
    } else {
        const auto header = bvll::readHeader(octets);
        // The datagram must be a whole Forwarded-NPDU: the length field equals the datagram's
        // size, and there are at least 10 octets (4 of header and 6 of originator).
        if (!header || header->type != bvll::kBvlcType || header->length != octets.size()
            || header->function != static_cast<std::uint8_t>(bvll::Function::ForwardedNpdu)
            || octets.size() < 10)
            return counted(Arrival::Other);
        // Octets 4 to 9 are the originator's address and port, and the NPDU follows them.
        originator = bvll::decodeBipAddress(octets.subspan(4).first<6>());
        carried = octets.subspan(10);
    }
    const auto npdu = bacnet::decodeNpdu(carried);
    // A network-layer message carries no APDU, so it cannot be a probe.
    if (!npdu || npdu->npdu.networkMessage)
        return counted(Arrival::Other);
    const auto apdu = bacnet::decodeApdu(npdu->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kWhoHas)
        return counted(Arrival::Other);
    const auto whoHas = bacnet::decodeWhoHas(apdu->body);
    // Only a Who-Has that names its object by a string can carry a tag. The identifier form falls
    // through to Other.
    const std::string *name = whoHas ? std::get_if<std::string>(&whoHas->object) : nullptr;
    const auto tag = name ? parseProbeName(*name) : std::nullopt;
    if (!tag)
        return counted(Arrival::Other);
    if (tag->nonce != nonce_)
        return counted(Arrival::OtherRun);
    // Only an index this run sent out: a made-up one fills no cell.
    if (tag->entry >= bbmds_.size() || state_[tag->entry].sending == Sending::NotSent)
        return counted(Arrival::UnknownEntry);
    // Once closed, a copy is counted as Late and touches no cell, so the doubling close() worked
    // out still matches the cells.
    if (closed_)
        return counted(Arrival::Late);
    const std::size_t a = tag->entry;
    const auto b = indexOf(from);
    // A sender that is no site BBMD is recorded per (entry, address) pair. Once 256 pairs are
    // stored, copies of a new pair are counted but not stored.
    if (!b) {
        auto it = std::find_if(strangers_.begin(), strangers_.end(), [&](const StrangerCopies &s) {
            return s.from == a && s.address == from;
        });
        if (it != strangers_.end())
            ++it->copies;
        else if (strangers_.size() < kMaxStrangers)
            strangers_.push_back({static_cast<std::uint32_t>(a), from, 1});
        return counted(Arrival::Stranger);
    }
    State &st = state_[a];
    // The first originator is kept. Any different one sets mixed, which makes seenAs return
    // nothing.
    if (!st.seen)
        st.seen = originator;
    else if (!(*st.seen == originator))
        st.mixed = true;
    Link &l = cells_[cellKey(a, *b)];
    l.from = static_cast<std::uint32_t>(a);
    l.to = static_cast<std::uint32_t>(*b);
    // Times are measured from the send of that entry and clamped at zero. first is set by the
    // first copy only, and last is the latest.
    const auto after = std::max(std::chrono::microseconds(0), at - st.sentAt);
    if (l.copies == 0)
        l.first = after;
    l.last = std::max(l.last, after);
    // copies stops at the 32-bit maximum instead of wrapping.
    if (l.copies < 0xFFFFFFFF)
        ++l.copies;
    return counted(Arrival::Copy);
}

std::optional<BipAddress> Probe::seenAs(std::size_t i) const
{
    if (state_[i].mixed)
        return std::nullopt;
    return state_[i].seen;
}

bool Probe::measured(std::size_t from, std::size_t to) const
{
    // A cell can be judged only if the probe went out through the sender and the receiver took
    // this station's registration, so that it had a reason to forward to it.
    return state_[from].sending == Sending::Sent
            && state_[to].registration == Registration::Registered;
}

void Probe::close()
{
    closed_ = true;
    // Doubling at B: every cell with copies from B holds an even number of them, for
    // probes through B itself and through another, or through two others at least.
    // A path delivered twice at a BBMD that does not double stays odd beside it.
    struct Column
    {
        std::size_t arrived = 0;
        bool even = true;
        bool own = false;
    };
    std::vector<Column> columns(bbmds_.size());
    // Cells are grouped by receiver: how many cells have copies, whether all of them hold even
    // counts, and whether its own cell is among them.
    for (const auto &[key, l] : cells_) {
        if (l.copies == 0)
            continue;
        Column &c = columns[l.to];
        ++c.arrived;
        c.even = c.even && l.copies % 2 == 0;
        c.own = c.own || l.from == l.to;
    }
    doubles_.assign(bbmds_.size(), false);
    for (std::size_t b = 0; b < bbmds_.size(); ++b) {
        const Column &c = columns[b];
        // With copies 2 from A and 2 from B itself, B doubles. With only 2 from A, B does not,
        // because one path delivered twice looks the same.
        doubles_[b] = c.even && c.arrived > 0 && (c.own || c.arrived >= 2);
    }
}

void Probe::setLeftBehind(std::size_t i, const BipAddress &station, std::uint32_t seconds)
{
    left_.push_back({i, station, seconds});
}

std::vector<Link> Probe::links() const
{
    std::vector<Link> out;
    out.reserve(cells_.size());
    for (const auto &[key, l] : cells_)
        out.push_back(l);
    // The cells are sorted by sender, then receiver, so that findings and outputs come in a fixed
    // order.
    std::sort(out.begin(), out.end(), [](const Link &x, const Link &y) {
        return std::tie(x.from, x.to) < std::tie(y.from, y.to);
    });
    return out;
}

Link Probe::link(std::size_t from, std::size_t to) const
{
    const auto it = cells_.find(cellKey(from, to));
    if (it != cells_.end())
        return it->second;
    Link l;
    l.from = static_cast<std::uint32_t>(from);
    l.to = static_cast<std::uint32_t>(to);
    // A cell never filled promises nothing if the sender's table was read, and is Unknown if it
    // was not.
    l.promise = state_[from].tableRead ? Promise::None : Promise::Unknown;
    return l;
}

std::uint32_t Probe::forwards(const Link &l) const
{
    // This is the number of copies divided by copiesEach, rounded up: 3 copies at 2 each make 2
    // forwards.
    const std::uint32_t each = copiesEach(l.to);
    return l.copies / each + (l.copies % each != 0);
}

LinkState Probe::state(const Link &l) const
{
    const std::uint32_t n = forwards(l);
    // More than one forward is Duplicated whatever the cell promised.
    if (n > 1)
        return LinkState::Duplicated;
    const bool promised = l.promise == Promise::Unicast || l.promise == Promise::Own;
    // One forward is expected for a promised cell, or for one whose sender's table is unknown.
    // Otherwise, whether None or Directed, it is Unexpected.
    if (n == 1)
        return promised || l.promise == Promise::Unknown ? LinkState::Delivered
                                                         : LinkState::Unexpected;
    // A copy that the socket dropped is no proof of a path that failed.
    if (!measured(l.from, l.to) || (promised && drops_ > 0))
        return LinkState::Unmeasured;
    // No copy is Missing only where one was promised. A cell that promised nothing is Quiet.
    return promised ? LinkState::Missing : LinkState::Quiet;
}

namespace {

void add(std::vector<Finding> &out, Kind kind, std::string text, std::vector<BipAddress> bbmds)
{
    // Findings from the probe carry only BBMDs, without table entries or a difference.
    out.push_back({kind, severityOf(kind), std::move(text), std::move(bbmds), {}, {}});
}

bool promisedCell(const Link &l)
{
    return l.promise == Promise::Unicast || l.promise == Promise::Own;
}

} // namespace

std::vector<Finding> Probe::findings() const
{
    // The silent columns and the mute senders are worked out before the per-link pass, because
    // that pass leaves out the missing links they already explain.
    std::vector<Finding> out;
    registrationFindings(out);
    const std::vector<Link> all = links();
    const std::vector<bool> deaf = columnsHearingNothing(all);
    const std::vector<bool> mute = silenceFindings(all, deaf, out);
    linkFindings(all, deaf, mute, out);
    addressFindings(out);
    lossFindings(all, out);
    return out;
}

// Refused registrations and probes, and the BBMDs that double every broadcast.
void Probe::registrationFindings(std::vector<Finding> &out) const
{
    // A Silent registration counts as a finding only if the BBMD answered Read-BDT. A BBMD silent
    // throughout already shows as silent in the audit.
    const std::size_t n = bbmds_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const State &st = state_[i];
        const std::string a = bipText(bbmds_[i]);
        if (st.registration == Registration::Refused)
            add(out, Kind::RefusesForeignDevices,
                a + " refused the probe's registration (" + bvll::hex16(st.registrationCode)
                        + "): nothing it forwards to foreign devices can be measured",
                {bbmds_[i]});
        else if (st.registration == Registration::Silent && st.answered)
            add(out, Kind::RefusesForeignDevices,
                a
                        + " answered Read-BDT but not the probe's registration: nothing it "
                          "forwards to foreign devices can be measured",
                {bbmds_[i]});
        if (st.sending == Sending::Refused)
            add(out, Kind::RefusesForeignDevices,
                a + " refused to distribute the probe (" + bvll::hex16(st.sendingCode)
                        + "): a foreign device cannot broadcast through it",
                {bbmds_[i]});
    }
    // A second loop, so that all refusal findings come before the doubling ones.
    for (std::size_t i = 0; i < n; ++i)
        if (doubles(i))
            add(out, Kind::ForeignDevicesTwice,
                bipText(bbmds_[i])
                        + " sends its foreign devices every broadcast twice (it forwards its own "
                          "local broadcast again)",
                {bbmds_[i]});
}

// BBMDs from which nothing came back, and BBMDs whose probe reached none of their
// peers; gives the latter, whose missing links are then not listed one by one.
std::vector<bool> Probe::silenceFindings(const std::vector<Link> &all,
                                         const std::vector<bool> &deaf,
                                         std::vector<Finding> &out) const
{
    const std::size_t n = bbmds_.size();
    for (std::size_t i = 0; i < n; ++i)
        if (deaf[i])
            add(out, Kind::ForwardsNothing,
                bipText(bbmds_[i])
                        + " forwards nothing to foreign devices: no probe came back from it, its "
                          "own included (or nothing reaches it)",
                {bbmds_[i]});
    std::vector<bool> mute(n);
    // Per entry: the BBMDs that do forward to foreign devices, promised and reached.
    std::vector<std::size_t> promised(n), arrived(n);
    // Only links to other BBMDs count here, and only where the link is measured and the receiver
    // is not deaf. Only unicast entries count as promised, not directed ones.
    for (const Link &l : all) {
        if (l.from == l.to || deaf[l.to] || !measured(l.from, l.to))
            continue;
        promised[l.from] += l.promise == Promise::Unicast;
        arrived[l.from] += l.copies > 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // If A lists B and C as unicast, both are measured, and neither got a copy, then one
        // finding for A replaces two missing links. With dropped datagrams, no A is judged.
        if (promised[i] < 2 || arrived[i] > 0 || drops_ > 0)
            continue;
        mute[i] = true;
        add(out, Kind::NotDelivered,
            bipText(bbmds_[i]) + "'s broadcasts never reach the " + std::to_string(promised[i])
                    + " BBMDs its table lists: it forwards nothing to its peers, or a "
                      "firewall stops it",
            {bbmds_[i]});
    }
    return mute;
}

// Each path on its own: missing, delivered more than once, or not promised.
void Probe::linkFindings(const std::vector<Link> &all, const std::vector<bool> &deaf,
                         const std::vector<bool> &mute, std::vector<Finding> &out) const
{
    for (const Link &l : all) {
        const LinkState s = state(l);
        const std::string a = bipText(bbmds_[l.from]);
        const std::string b = bipText(bbmds_[l.to]);
        switch (s) {
        case LinkState::Missing:
            // A missing link is not listed again if the receiver is deaf or the sender is mute,
            // since those were already reported.
            if (deaf[l.to] || mute[l.from] || !promisedCell(l))
                break;
            // The own cell is missing: the BBMD did not pass its own distributed broadcast on to
            // this station, one of its foreign devices.
            if (l.from == l.to)
                add(out, Kind::NotDelivered,
                    a + " distributed the probe to none of its other foreign devices",
                    {bbmds_[l.from]});
            else
                add(out, Kind::NotDelivered,
                    a + "'s broadcasts never reach " + b + ": " + a + " lists " + b
                            + ", but the probe sent through " + a + " never came back from " + b
                            + " (a firewall, NAT or another port between them)",
                    {bbmds_[l.from], bbmds_[l.to]});
            break;
        case LinkState::Duplicated: {
            // k counts forwards after doubling, so a BBMD that doubles is not reported for its
            // doubled copies. A repeated table entry is given as the reason where there is one.
            const std::uint32_t k = forwards(l);
            add(out, Kind::DeliveredTwice,
                "the probe sent through " + a + " came back from " + b + ' ' + times(k)
                        + (doubles(l.to) ? " (counting each of " + b + "'s doubled copies once)"
                                         : std::string())
                        + (l.entries > 1 ? ": " + a + "'s table lists " + b + ' ' + times(l.entries)
                                         : std::string(": a loop, or a BBMD that forwards twice")),
                {bbmds_[l.from], bbmds_[l.to]});
            break;
        }
        case LinkState::Unexpected:
            add(out, Kind::DeliveredUnpromised,
                "the probe sent through " + a + " came back from " + b
                        + (l.promise == Promise::Directed
                                   ? ", through a directed broadcast: the routers on the way "
                                     "pass them, which most block"
                                   : ", which " + a
                                           + "'s table does not list: another path "
                                             "carries it"),
                {bbmds_[l.from], bbmds_[l.to]});
            break;
        default:
            break;
        }
    }
}

// Copies from strangers, and originators other than this station as it sends.
void Probe::addressFindings(std::vector<Finding> &out) const
{
    // One finding for each stored (entry, address) pair of a stranger.
    for (const StrangerCopies &s : strangers_)
        add(out, Kind::DeliveredUnpromised,
            "the probe sent through " + bipText(bbmds_[s.from]) + " came back from "
                    + bipText(s.address) + " (" + counted(s.copies, "copy", "copies")
                    + "), which is no BBMD of the audit: a BBMD the tables do not name, or one "
                      "behind NAT",
            {bbmds_[s.from]});
    for (std::size_t i = 0; i < bbmds_.size(); ++i) {
        const State &st = state_[i];
        // With mixed originators, the single-originator check below is not made.
        if (st.mixed)
            add(out, Kind::AddressRewritten,
                "the copies of the probe sent through " + bipText(bbmds_[i])
                        + " name more than one originator: something on the way rewrites "
                          "addresses",
                {bbmds_[i]});
        // A BBMD behind NAT may name itself, by its public address, as the originator
        // of what it forwards: that is the BBMD, not a rewrite on the way.
        else if (st.seen && !(*st.seen == st.local) && !nat_.publicOf(*st.seen, bbmds_[i]))
            add(out, Kind::AddressRewritten,
                bipText(bbmds_[i]) + " saw the probe come from " + bipText(*st.seen) + ", not "
                        + bipText(st.local)
                        + ": NAT between this station and it; it forwards to foreign devices "
                          "at the address it sees",
                {bbmds_[i]});
    }
}

// What this station lost: copies its socket dropped, registrations left behind.
void Probe::lossFindings(const std::vector<Link> &all, std::vector<Finding> &out) const
{
    // With dropped datagrams, the count is of cells that would otherwise read Missing: promised,
    // measured and without a copy.
    if (drops_ > 0) {
        std::size_t unmeasured = 0;
        for (const Link &l : all)
            unmeasured += promisedCell(l) && l.copies == 0 && measured(l.from, l.to);
        add(out, Kind::CopiesDropped,
            counted(drops_, "datagram", "datagrams")
                    + " dropped at this station's listening socket for want of room: "
                    + counted(unmeasured, "path", "paths")
                    + " without a copy not measured (not judged undelivered)",
            {});
    }
    // One finding for each registration recorded by setLeftBehind.
    for (const LeftBehind &l : left_)
        add(out, Kind::RegistrationLeft,
            bipText(bbmds_[l.bbmd]) + " may still hold this station's registration ("
                    + bipText(l.station) + ") for up to " + std::to_string(l.seconds)
                    + " s: its delete was refused or unanswered",
            {bbmds_[l.bbmd]});
}

std::vector<bool> Probe::columnsHearingNothing(const std::vector<Link> &all) const
{
    // Nothing back from B though it was promised from several BBMDs (its own probe
    // included): B, not each link.
    std::vector<std::size_t> promised(bbmds_.size()), arrived(bbmds_.size());
    // Own cells count as promised here, so a BBMD's own probe and one unicast peer together
    // already make two promises.
    for (const Link &l : all) {
        if (!measured(l.from, l.to))
            continue;
        promised[l.to] += l.promise == Promise::Unicast || l.promise == Promise::Own;
        arrived[l.to] += l.copies > 0;
    }
    std::vector<bool> deaf(bbmds_.size());
    // A column is judged deaf only when no datagram was dropped, since a drop could explain the
    // silence.
    for (std::size_t b = 0; b < bbmds_.size(); ++b)
        deaf[b] = drops_ == 0 && promised[b] >= 2 && arrived[b] == 0;
    return deaf;
}

std::vector<Finding> merged(std::vector<Finding> tables, std::vector<Finding> probe)
{
    // The probe's findings go after the tables' findings. The stable sort then puts higher
    // severity first and lower kind first, so within one severity and kind the tables' findings
    // stay ahead and keep their order.
    tables.insert(tables.end(), std::make_move_iterator(probe.begin()),
                  std::make_move_iterator(probe.end()));
    std::stable_sort(tables.begin(), tables.end(), [](const Finding &a, const Finding &b) {
        if (a.severity != b.severity)
            return a.severity > b.severity;
        return a.kind < b.kind;
    });
    return tables;
}

} // namespace audit
