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

std::string hex16Digits(std::uint64_t v)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        out[static_cast<std::size_t>(i)] = digits[v & 0xF];
    return out;
}

std::string times(std::uint32_t n)
{
    return n == 2 ? "twice" : std::to_string(n) + " times";
}

} // namespace

std::string probeName(const ProbeTag &tag)
{
    return std::string(kProbeNamePrefix) + hex16Digits(tag.nonce) + ' ' + std::to_string(tag.entry);
}

std::optional<ProbeTag> parseProbeName(std::string_view name)
{
    if (!name.starts_with(kProbeNamePrefix))
        return std::nullopt;
    name.remove_prefix(kProbeNamePrefix.size());
    if (name.size() < 18 || name[16] != ' ')
        return std::nullopt;
    ProbeTag tag;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return std::nullopt;
        tag.nonce = (tag.nonce << 4) | static_cast<std::uint64_t>(v);
    }
    const std::string_view index = name.substr(17);
    // Decimal as to_string writes it: no sign, no leading zero, no blank.
    if (index.empty() || index.size() > 10 || (index.size() > 1 && index[0] == '0'))
        return std::nullopt;
    const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), tag.entry);
    if (error != std::errc() || end != index.data() + index.size())
        return std::nullopt;
    return tag;
}

std::vector<std::uint8_t> probeMessage(const ProbeTag &tag)
{
    std::array<std::uint8_t, 96> apdu {};
    bacnet::Writer w(apdu);
    bacnet::encodeApduHeader(w, bacnet::unconfirmedRequestHeader(bacnet::kWhoHas));
    bacnet::encodeWhoHas(w,
                         {bacnet::InstanceRange {kProbeInstance, kProbeInstance}, probeName(tag)});
    // No DNET: a local broadcast on every BBMD's network, which no router passes on.
    const bacnet::Npdu npdu;
    std::vector<std::uint8_t> out(128);
    out.resize(bacnet::buildMessage(
            out, static_cast<std::uint8_t>(bvll::Function::DistributeBroadcastToNetwork), npdu,
            w.written()));
    return out;
}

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

Probe::Probe(const Site &site, std::uint64_t nonce) : nonce_(nonce)
{
    bbmds_.reserve(site.size());
    state_.resize(site.size());
    for (std::size_t i = 0; i < site.size(); ++i) {
        const Bbmd &b = site.bbmds()[i];
        bbmds_.push_back(b.address);
        index_.emplace(addressKey(b.address), i);
        state_[i].tableRead = b.table() != nullptr;
        state_[i].answered = !std::holds_alternative<Silent>(b.answer);
    }
    // The receivers of a directed broadcast: the site's BBMDs by port, then address.
    std::vector<std::pair<std::uint64_t, std::size_t>> byPortAddress;
    for (std::size_t i = 0; i < bbmds_.size(); ++i)
        byPortAddress.emplace_back(
                (std::uint64_t {bbmds_[i].port} << 32) | toU32(bbmds_[i].address), i);
    std::sort(byPortAddress.begin(), byPortAddress.end());

    for (std::size_t a = 0; a < bbmds_.size(); ++a) {
        const Table *table = site.bbmds()[a].table();
        if (!table)
            continue;
        for (const BdtEntry &e : *table) {
            if (e.bbmd == bbmds_[a])
                continue;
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
    const auto it = index_.find(addressKey(a));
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
    const auto counted = [&](Arrival a) {
        ++counts_[static_cast<std::size_t>(a)];
        return a;
    };
    const auto header = bvll::readHeader(octets);
    if (!header || header->type != bvll::kBvlcType || header->length != octets.size()
        || header->function != static_cast<std::uint8_t>(bvll::Function::ForwardedNpdu)
        || octets.size() < 10)
        return counted(Arrival::Other);
    const BipAddress originator = bvll::decodeBipAddress(octets.subspan(4).first<6>());
    const auto npdu = bacnet::decodeNpdu(octets.subspan(10));
    if (!npdu || npdu->npdu.networkMessage)
        return counted(Arrival::Other);
    const auto apdu = bacnet::decodeApdu(npdu->payload);
    if (!apdu || apdu->header.type != bacnet::PduType::UnconfirmedRequest
        || apdu->header.service != bacnet::kWhoHas)
        return counted(Arrival::Other);
    const auto whoHas = bacnet::decodeWhoHas(apdu->body);
    const std::string *name = whoHas ? std::get_if<std::string>(&whoHas->object) : nullptr;
    const auto tag = name ? parseProbeName(*name) : std::nullopt;
    if (!tag)
        return counted(Arrival::Other);
    if (tag->nonce != nonce_)
        return counted(Arrival::OtherRun);
    // Only an index this run sent out: a made-up one fills no cell.
    if (tag->entry >= bbmds_.size() || state_[tag->entry].sending == Sending::NotSent)
        return counted(Arrival::UnknownEntry);
    if (closed_)
        return counted(Arrival::Late);
    const std::size_t a = tag->entry;
    const auto b = indexOf(from);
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
    if (!st.seen)
        st.seen = originator;
    else if (!(*st.seen == originator))
        st.mixed = true;
    Link &l = cells_[cellKey(a, *b)];
    l.from = static_cast<std::uint32_t>(a);
    l.to = static_cast<std::uint32_t>(*b);
    const auto after = std::max(std::chrono::microseconds(0), at - st.sentAt);
    if (l.copies == 0)
        l.first = after;
    l.last = std::max(l.last, after);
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
    // The BBMD a probe enters through does not send it back to its sender.
    return from != to && state_[from].sending == Sending::Sent
            && state_[to].registration == Registration::Registered;
}

std::vector<Link> Probe::links() const
{
    std::vector<Link> out;
    out.reserve(cells_.size());
    for (const auto &[key, l] : cells_)
        out.push_back(l);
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
    l.promise = state_[from].tableRead ? Promise::None : Promise::Unknown;
    return l;
}

LinkState Probe::state(const Link &l) const
{
    if (l.copies > 1)
        return LinkState::Duplicated;
    const bool promised = l.promise == Promise::Unicast;
    if (l.copies == 1)
        return promised || l.promise == Promise::Unknown ? LinkState::Delivered
                                                         : LinkState::Unexpected;
    if (!measured(l.from, l.to))
        return LinkState::Unmeasured;
    return promised ? LinkState::Missing : LinkState::Quiet;
}

std::vector<Finding> Probe::findings() const
{
    std::vector<Finding> out;
    const auto add = [&](Kind kind, std::string text, std::vector<BipAddress> bbmds) {
        out.push_back({kind, severityOf(kind), std::move(text), std::move(bbmds), {}, {}});
    };
    const std::size_t n = bbmds_.size();
    const auto text = [&](std::size_t i) { return bipText(bbmds_[i]); };

    for (std::size_t i = 0; i < n; ++i) {
        const State &st = state_[i];
        if (st.registration == Registration::Refused)
            add(Kind::RefusesForeignDevices,
                text(i) + " refused the probe's registration (" + bvll::hex16(st.registrationCode)
                        + "): nothing it forwards to foreign devices can be measured",
                {bbmds_[i]});
        else if (st.registration == Registration::Silent && st.answered)
            add(Kind::RefusesForeignDevices,
                text(i)
                        + " answered Read-BDT but not the probe's registration: nothing it "
                          "forwards to foreign devices can be measured",
                {bbmds_[i]});
        if (st.sending == Sending::Refused)
            add(Kind::RefusesForeignDevices,
                text(i) + " refused to distribute the probe (" + bvll::hex16(st.sendingCode)
                        + "): a foreign device cannot broadcast through it",
                {bbmds_[i]});
    }

    // Per BBMD: promised links measured, and what came of them, as sender and receiver.
    struct Tally
    {
        std::size_t promised = 0;
        std::size_t arrived = 0; // cells with a copy
    };
    std::vector<Tally> rows(n);
    std::vector<Tally> columns(n);
    const std::vector<Link> all = links();
    for (const Link &l : all) {
        if (!measured(l.from, l.to) && l.copies == 0)
            continue;
        if (l.promise == Promise::Unicast) {
            ++rows[l.from].promised;
            ++columns[l.to].promised;
        }
        if (l.copies > 0) {
            ++rows[l.from].arrived;
            ++columns[l.to].arrived;
        }
    }
    // Nothing back from B though it was promised from several BBMDs: B, not each link.
    std::vector<bool> deafColumn(n);
    std::vector<bool> muteRow(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (columns[i].promised >= 2 && columns[i].arrived == 0) {
            deafColumn[i] = true;
            add(Kind::ForwardsNothing,
                "nothing came back from " + text(i) + " though "
                        + std::to_string(columns[i].promised)
                        + " BBMDs list it: it forwards nothing to foreign devices (or nothing "
                          "reaches it)",
                {bbmds_[i]});
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i].promised >= 2 && rows[i].arrived == 0 && !deafColumn[i]) {
            muteRow[i] = true;
            add(Kind::NotDelivered,
                "the probe sent through " + text(i) + " reached none of the "
                        + std::to_string(rows[i].promised)
                        + " BBMDs its table lists: it forwards nothing to its peers, or a "
                          "firewall stops it",
                {bbmds_[i]});
        }
    }
    for (const Link &l : all) {
        const LinkState s = state(l);
        const std::string a = text(l.from);
        const std::string b = text(l.to);
        switch (s) {
        case LinkState::Missing:
            if (deafColumn[l.to] || muteRow[l.from])
                break;
            add(Kind::NotDelivered,
                a + " lists " + b + ", but the probe sent through " + a + " never came back from "
                        + b + ": a firewall, NAT or another port between them",
                {bbmds_[l.from], bbmds_[l.to]});
            break;
        case LinkState::Duplicated:
            add(Kind::DeliveredTwice,
                "the probe sent through " + a + " came back from " + b + ' ' + times(l.copies)
                        + (l.entries > 1 ? ": " + a + "'s table lists " + b + ' ' + times(l.entries)
                                         : std::string(": a loop, or a BBMD that forwards twice")),
                {bbmds_[l.from], bbmds_[l.to]});
            break;
        case LinkState::Unexpected:
            add(Kind::DeliveredUnpromised,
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
    for (const StrangerCopies &s : strangers_)
        add(Kind::DeliveredUnpromised,
            "the probe sent through " + text(s.from) + " came back from " + bipText(s.address)
                    + " (" + counted(s.copies, "copy", "copies")
                    + "), which is no BBMD of the audit: a BBMD the tables do not name, or one "
                      "behind NAT",
            {bbmds_[s.from]});
    for (std::size_t i = 0; i < n; ++i) {
        const State &st = state_[i];
        if (st.mixed)
            add(Kind::AddressRewritten,
                "the copies of the probe sent through " + text(i)
                        + " name more than one originator: something on the way rewrites "
                          "addresses",
                {bbmds_[i]});
        else if (st.seen && !(*st.seen == st.local))
            add(Kind::AddressRewritten,
                text(i) + " saw the probe come from " + bipText(*st.seen) + ", not "
                        + bipText(st.local)
                        + ": NAT between this station and it; it forwards to foreign devices "
                          "at the address it sees",
                {bbmds_[i]});
    }
    return out;
}

std::vector<Finding> merged(std::vector<Finding> tables, std::vector<Finding> probe)
{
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
