#include "audit/audit.h"

#include "bdt/bdt_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <map>
#include <numeric>
#include <unordered_set>

namespace audit {
namespace {

using bvll::Ipv4;

struct KindInfo
{
    Kind kind;
    Severity severity;
    std::string_view title;
    std::string_view key;
};

// In the order of Kind.
constexpr std::array<KindInfo, 13> kKinds = {{
        {Kind::Silent, Severity::Error, "silent BBMD", "silent"},
        {Kind::Nak, Severity::Error, "Read-BDT refused", "nak"},
        {Kind::OneWayLink, Severity::Error, "one-way link", "one-way-link"},
        {Kind::DuplicateEntry, Severity::Error, "entry listed twice", "duplicate-entry"},
        {Kind::SharedSubnet, Severity::Error, "BBMDs on one subnet", "shared-subnet"},
        {Kind::NonContiguousMask, Severity::Error, "mask not contiguous", "non-contiguous-mask"},
        {Kind::NetworkOrBroadcastAddress, Severity::Error, "network or broadcast address",
         "network-or-broadcast-address"},
        {Kind::TablesDiffer, Severity::Warning, "tables differ", "tables-differ"},
        {Kind::MissingSelf, Severity::Warning, "table without its own BBMD", "missing-self"},
        {Kind::TwoHopMask, Severity::Warning, "two-hop mask", "two-hop-mask"},
        {Kind::NotRead, Severity::Warning, "listed, not read", "not-read"},
        {Kind::OtherPort, Severity::Note, "port other than 47808", "other-port"},
        {Kind::Discovered, Severity::Note, "found by discovery", "discovered"},
}};

const KindInfo &info(Kind kind)
{
    return kKinds[static_cast<std::size_t>(kind)];
}

std::uint32_t toU32(const Ipv4 &a)
{
    return (std::uint32_t {a[0]} << 24) | (std::uint32_t {a[1]} << 16) | (std::uint32_t {a[2]} << 8)
            | a[3];
}

Ipv4 fromU32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

bool contiguous(std::uint32_t mask)
{
    const std::uint32_t host = ~mask;
    return (host & (host + 1)) == 0;
}

std::uint32_t prefixMask(int length)
{
    const int n = std::clamp(length, 0, 32);
    return n == 0 ? 0 : ~std::uint32_t {0} << (32 - n);
}

// "192.0.2.0/24", or network and mask where the mask is no prefix.
std::string subnetText(std::uint32_t address, std::uint32_t mask)
{
    const std::string network = maskText(fromU32(address & mask));
    if (contiguous(mask))
        return network + '/' + std::to_string(std::popcount(mask));
    return network + " mask " + maskText(fromU32(mask));
}

std::string entryText(const BdtEntry &entry)
{
    return bdt::entryText(entry);
}

// "A", "A and B", "A, B and C", "A, B, C and 4 more".
std::string listText(std::span<const BipAddress> addresses)
{
    constexpr std::size_t kShown = 3;
    std::string out;
    const std::size_t shown = addresses.size() > kShown + 1 ? kShown : addresses.size();
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            out += i + 1 == shown && shown == addresses.size() ? " and " : ", ";
        out += addressText(addresses[i]);
    }
    if (shown < addresses.size())
        out += " and " + std::to_string(addresses.size() - shown) + " more";
    return out;
}

std::string hex16(std::uint16_t v)
{
    std::array<char, 8> buffer {};
    std::snprintf(buffer.data(), buffer.size(), "0x%04X", unsigned {v});
    return buffer.data();
}

std::string times(std::size_t n)
{
    return n == 2 ? "twice" : std::to_string(n) + " times";
}

// Every address:port that the site's tables hold, with the tables that hold it.
struct Listed
{
    BipAddress address;
    std::vector<BipAddress> holders; // each once, in site order
    std::vector<Ipv4> masks; // each once, in order of appearance
    BdtEntry first; // as first listed
};

class Analysis
{
public:
    Analysis(const Site &site, const Options &options) : site_(site), options_(options)
    {
        collectListed();
    }

    std::vector<Finding> run()
    {
        answers();
        oneWayLinks();
        duplicates();
        sharedSubnets();
        masks();
        tablesDiffer();
        missingSelf();
        notRead();
        otherPorts();
        discovered();
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding &a, const Finding &b) {
                             if (a.severity != b.severity)
                                 return a.severity > b.severity;
                             return a.kind < b.kind;
                         });
        return std::move(findings_);
    }

private:
    void add(Kind kind, std::string text, std::vector<BipAddress> bbmds,
             std::vector<BdtEntry> entries = {}, std::optional<Difference> difference = {})
    {
        findings_.push_back({kind, info(kind).severity, std::move(text), std::move(bbmds),
                             std::move(entries), std::move(difference)});
    }

    static bool lists(const Table &table, const BipAddress &address)
    {
        return std::any_of(table.begin(), table.end(),
                           [&](const BdtEntry &e) { return e.bbmd == address; });
    }

    void collectListed()
    {
        std::unordered_map<std::uint64_t, std::size_t> at;
        for (const Bbmd &bbmd : site_.bbmds()) {
            const Table *table = bbmd.table();
            if (!table)
                continue;
            for (const BdtEntry &entry : *table) {
                const auto [it, inserted] = at.emplace(addressKey(entry.bbmd), listed_.size());
                if (inserted)
                    listed_.push_back({entry.bbmd, {}, {}, entry});
                Listed &l = listed_[it->second];
                if (l.holders.empty() || !(l.holders.back() == bbmd.address))
                    l.holders.push_back(bbmd.address);
                if (std::find(l.masks.begin(), l.masks.end(), entry.mask) == l.masks.end())
                    l.masks.push_back(entry.mask);
            }
        }
    }

    void answers()
    {
        for (const Bbmd &bbmd : site_.bbmds()) {
            const std::string a = addressText(bbmd.address);
            if (std::holds_alternative<Silent>(bbmd.answer)) {
                add(Kind::Silent,
                    a
                            + " did not answer Read-BDT: its table is unknown, and broadcasts may "
                              "not"
                              " reach its subnet",
                    {bbmd.address});
            } else if (const Nak *nak = std::get_if<Nak>(&bbmd.answer)) {
                std::string_view text = bvll::resultText(nak->result);
                if (!text.empty() && text.front() == ' ')
                    text.remove_prefix(1);
                add(Kind::Nak,
                    a + " refused Read-BDT (" + hex16(nak->result) + " " + std::string(text)
                            + "): it does not act as a BBMD, so the BBMDs that list it forward in"
                              " vain",
                    {bbmd.address});
            }
        }
    }

    void oneWayLinks()
    {
        for (const Bbmd &a : site_.bbmds()) {
            const Table *table = a.table();
            if (!table)
                continue;
            std::unordered_set<std::uint64_t> done;
            for (const BdtEntry &entry : *table) {
                const BipAddress &b = entry.bbmd;
                if (b == a.address || !done.insert(addressKey(b)).second)
                    continue;
                const Bbmd *other = site_.find(b);
                if (!other || !other->table() || lists(*other->table(), a.address))
                    continue;
                const std::string as = addressText(a.address);
                const std::string bs = addressText(b);
                add(Kind::OneWayLink,
                    as + " lists " + bs + ", but " + bs + " does not list " + as
                            + ": broadcasts from " + bs + "'s subnet never reach " + as + "'s",
                    {a.address, b}, {entry});
            }
        }
    }

    void duplicates()
    {
        for (const Bbmd &a : site_.bbmds()) {
            const Table *table = a.table();
            if (!table)
                continue;
            std::vector<std::uint64_t> order;
            std::unordered_map<std::uint64_t, std::vector<BdtEntry>> byAddress;
            for (const BdtEntry &entry : *table) {
                auto &same = byAddress[addressKey(entry.bbmd)];
                if (same.empty())
                    order.push_back(addressKey(entry.bbmd));
                same.push_back(entry);
            }
            for (const std::uint64_t k : order) {
                const std::vector<BdtEntry> &same = byAddress[k];
                if (same.size() < 2)
                    continue;
                add(Kind::DuplicateEntry,
                    addressText(a.address) + "'s table lists " + addressText(same.front().bbmd)
                            + " " + times(same.size()) + ": every broadcast is forwarded to it "
                            + times(same.size()),
                    {a.address}, same);
            }
        }
    }

    // A B/IP network is an IP subnet and a UDP port: two BBMDs on both forward
    // each broadcast twice and echo each other's.
    void sharedSubnets()
    {
        // Every BBMD known: those read, then those only listed.
        std::vector<BipAddress> all;
        std::unordered_map<std::uint64_t, std::size_t> at;
        for (const Bbmd &b : site_.bbmds())
            if (at.emplace(addressKey(b.address), all.size()).second)
                all.push_back(b.address);
        for (const Listed &l : listed_)
            if (at.emplace(addressKey(l.address), all.size()).second)
                all.push_back(l.address);

        const std::unordered_map<std::uint64_t, std::size_t> listedAt = [&] {
            std::unordered_map<std::uint64_t, std::size_t> m;
            for (std::size_t i = 0; i < listed_.size(); ++i)
                m.emplace(addressKey(listed_[i].address), i);
            return m;
        }();
        // Each BBMD's subnet masks: those its entries carry, else the site prefix.
        struct Masks
        {
            std::vector<std::uint32_t> masks;
            bool fromPrefix = false;
        };
        std::vector<Masks> masks(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (const auto it = listedAt.find(addressKey(all[i])); it != listedAt.end())
                for (const Ipv4 &m : listed_[it->second].masks)
                    if (m != bvll::kAllOnesMask)
                        masks[i].masks.push_back(toU32(m));
            if (masks[i].masks.empty() && options_.prefix && *options_.prefix < 32) {
                masks[i].masks.push_back(prefixMask(*options_.prefix));
                masks[i].fromPrefix = true;
            }
        }

        std::vector<std::size_t> parent(all.size());
        std::iota(parent.begin(), parent.end(), std::size_t {0});
        const auto root = [&](std::size_t i) {
            while (parent[i] != i)
                i = parent[i] = parent[parent[i]];
            return i;
        };
        struct Joined
        {
            std::uint32_t address;
            std::uint32_t mask;
            bool fromPrefix;
        };
        std::map<std::size_t, Joined> why; // by root
        for (std::size_t i = 0; i < all.size(); ++i) {
            for (std::size_t j = i + 1; j < all.size(); ++j) {
                if (all[i].port != all[j].port)
                    continue;
                const std::uint32_t a = toU32(all[i].address);
                const std::uint32_t b = toU32(all[j].address);
                std::optional<Joined> joined;
                for (const std::size_t k : {i, j})
                    for (const std::uint32_t m : masks[k].masks)
                        if (!joined && (a & m) == (b & m))
                            joined = Joined {a, m, masks[k].fromPrefix};
                if (!joined)
                    continue;
                const std::size_t ri = root(i);
                const std::size_t rj = root(j);
                if (ri == rj)
                    continue;
                // The lower index stays the root, so a group's reason is its first.
                const std::size_t low = std::min(ri, rj);
                const std::size_t high = std::max(ri, rj);
                parent[high] = low;
                if (!why.contains(low))
                    why[low] = why.contains(high) ? why[high] : *joined;
                why.erase(high);
            }
        }
        for (const auto &[r, joined] : why) {
            std::vector<BipAddress> group;
            for (std::size_t i = 0; i < all.size(); ++i)
                if (root(i) == r)
                    group.push_back(all[i]);
            add(Kind::SharedSubnet,
                listText(group) + " are BBMDs on one IP subnet, "
                        + subnetText(joined.address, joined.mask) + " (port "
                        + std::to_string(group.front().port) + ", "
                        + (joined.fromPrefix ? "by the site prefix" : "by the masks in the tables")
                        + "): each forwards its broadcasts, so they arrive twice and loop",
                group);
        }
    }

    void masks()
    {
        struct Seen
        {
            BdtEntry entry;
            std::vector<BipAddress> holders;
        };
        std::vector<Seen> seen;
        std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> at;
        for (const Bbmd &b : site_.bbmds()) {
            if (!b.table())
                continue;
            for (const BdtEntry &entry : *b.table()) {
                if (entry.mask == bvll::kAllOnesMask)
                    continue;
                const auto [it, inserted] = at.emplace(
                        std::pair {addressKey(entry.bbmd), toU32(entry.mask)}, seen.size());
                if (inserted)
                    seen.push_back({entry, {}});
                auto &holders = seen[it->second].holders;
                if (holders.empty() || !(holders.back() == b.address))
                    holders.push_back(b.address);
            }
        }
        for (const Seen &s : seen) {
            const std::uint32_t address = toU32(s.entry.bbmd.address);
            const std::uint32_t mask = toU32(s.entry.mask);
            const std::uint32_t broadcast = address | ~mask;
            const std::string e = entryText(s.entry) + " (in " + listText(s.holders) + ")";
            if (!contiguous(mask)) {
                add(Kind::NonContiguousMask,
                    e + ": a mask with gaps names no IP subnet; broadcasts go to "
                            + maskText(fromU32(broadcast)),
                    s.holders, {s.entry});
                continue;
            }
            const std::string subnet = subnetText(address, mask);
            add(Kind::TwoHopMask,
                e + ": two-hop distribution to " + subnet
                        + "; it works only where the routers pass directed broadcasts to "
                        + maskText(fromU32(broadcast)) + ", which most block",
                s.holders, {s.entry});
            // A /31 has neither (two hosts); a /32 is one host.
            if (std::popcount(mask) > 30)
                continue;
            if (address == (address & mask) || address == broadcast)
                add(Kind::NetworkOrBroadcastAddress,
                    e + ": " + maskText(s.entry.bbmd.address) + " is the "
                            + (address == broadcast ? "broadcast" : "network") + " address of "
                            + subnet + ", which no BBMD can have",
                    s.holders, {s.entry});
        }
    }

    // Every BBMD of a site should hold the same table; the one most of them hold
    // is taken as the site's.
    void tablesDiffer()
    {
        struct Group
        {
            std::map<std::uint64_t, BdtEntry> entries; // first entry per address, by address
            std::vector<BipAddress> members;
        };
        std::vector<Group> groups;
        std::vector<std::pair<const Bbmd *, std::size_t>> memberOf;
        for (const Bbmd &b : site_.bbmds()) {
            if (!b.table())
                continue;
            std::map<std::uint64_t, BdtEntry> entries;
            for (const BdtEntry &entry : *b.table())
                entries.emplace(addressKey(entry.bbmd), entry);
            const auto it = std::find_if(groups.begin(), groups.end(),
                                         [&](const Group &g) { return g.entries == entries; });
            std::size_t g = static_cast<std::size_t>(it - groups.begin());
            if (it == groups.end())
                groups.push_back({std::move(entries), {}});
            groups[g].members.push_back(b.address);
            memberOf.emplace_back(&b, g);
        }
        if (groups.size() < 2)
            return;
        std::size_t usual = 0;
        for (std::size_t g = 1; g < groups.size(); ++g)
            if (groups[g].members.size() > groups[usual].members.size())
                usual = g;
        const Group &reference = groups[usual];
        for (const auto &[bbmd, g] : memberOf) {
            if (g == usual)
                continue;
            Difference d;
            d.usualHeldBy = reference.members;
            const auto &here = groups[g].entries;
            for (const auto &[k, entry] : reference.entries) {
                const auto it = here.find(k);
                if (it == here.end())
                    d.missing.push_back(entry);
                else if (it->second.mask != entry.mask)
                    d.masks.push_back({entry.bbmd, it->second.mask, entry.mask});
            }
            for (const auto &[k, entry] : here)
                if (!reference.entries.contains(k))
                    d.extra.push_back(entry);
            std::string counts;
            const auto part = [&](std::size_t n, std::string_view what) {
                if (n == 0)
                    return;
                counts += counts.empty() ? "" : ", ";
                counts += std::to_string(n) + " " + std::string(what);
            };
            part(d.missing.size(), "missing");
            part(d.extra.size(), "extra");
            part(d.masks.size(), "under another mask");
            const std::size_t n = reference.members.size();
            add(Kind::TablesDiffer,
                addressText(bbmd->address) + "'s table differs from "
                        + (n == 1 ? "that of " + listText(reference.members)
                                  : "the table that " + std::to_string(n) + " BBMDs hold ("
                                           + listText(reference.members) + ")")
                        + ": " + counts,
                {bbmd->address}, {}, std::move(d));
        }
    }

    void missingSelf()
    {
        for (const Bbmd &b : site_.bbmds()) {
            const Table *table = b.table();
            if (!table || lists(*table, b.address))
                continue;
            std::string text = addressText(b.address) + "'s table does not list "
                    + addressText(b.address) + " itself, as the site's table should";
            const auto other = std::find_if(table->begin(), table->end(), [&](const BdtEntry &e) {
                return e.bbmd.address == b.address.address;
            });
            if (other != table->end())
                text += " (it lists " + addressText(other->bbmd) + ", another port)";
            add(Kind::MissingSelf, std::move(text), {b.address});
        }
    }

    void notRead()
    {
        for (const Listed &l : listed_) {
            if (site_.find(l.address))
                continue;
            add(Kind::NotRead,
                addressText(l.address) + " is listed by " + listText(l.holders)
                        + " but was not read: its table and links are unchecked",
                l.holders, {l.first});
        }
    }

    void otherPorts()
    {
        std::unordered_set<std::uint64_t> done;
        const auto note = [&](const BipAddress &a) {
            if (a.port == bvll::kDefaultPort || !done.insert(addressKey(a)).second)
                return;
            add(Kind::OtherPort,
                addressText(a) + " uses UDP port " + std::to_string(a.port)
                        + ", not 47808: its devices and routers must be set to match",
                {a});
        };
        for (const Bbmd &b : site_.bbmds())
            note(b.address);
        for (const Listed &l : listed_)
            note(l.address);
    }

    void discovered()
    {
        if (options_.given.empty())
            return;
        std::unordered_set<std::uint64_t> given;
        for (const BipAddress &a : options_.given)
            given.insert(addressKey(a));
        for (const Bbmd &b : site_.bbmds()) {
            if (given.contains(addressKey(b.address)))
                continue;
            std::string text = addressText(b.address) + " was not named";
            const auto l = std::find_if(listed_.begin(), listed_.end(),
                                        [&](const Listed &x) { return x.address == b.address; });
            if (l != listed_.end()) {
                std::vector<BipAddress> others;
                for (const BipAddress &h : l->holders)
                    if (!(h == b.address))
                        others.push_back(h);
                if (!others.empty())
                    text += " but is listed by " + listText(others);
            }
            add(Kind::Discovered, text + ": the site's list lacks it", {b.address});
        }
    }

    const Site &site_;
    const Options &options_;
    std::vector<Listed> listed_;
    std::vector<Finding> findings_;
};

} // namespace

bool Site::add(const BipAddress &address, Answer answer)
{
    if (!index_.emplace(addressKey(address), bbmds_.size()).second)
        return false;
    bbmds_.push_back({address, std::move(answer)});
    return true;
}

const Bbmd *Site::find(const BipAddress &address) const
{
    const auto it = index_.find(addressKey(address));
    return it == index_.end() ? nullptr : &bbmds_[it->second];
}

Severity severityOf(Kind kind)
{
    return info(kind).severity;
}

std::string_view title(Kind kind)
{
    return info(kind).title;
}

std::string_view key(Kind kind)
{
    return info(kind).key;
}

std::string_view name(Severity severity)
{
    switch (severity) {
    case Severity::Error:
        return "error";
    case Severity::Warning:
        return "warning";
    case Severity::Note:
        break;
    }
    return "note";
}

std::vector<Finding> analyse(const Site &site, const Options &options)
{
    return Analysis(site, options).run();
}

int exitCode(std::span<const Finding> findings)
{
    const auto has = [&](Severity s) {
        return std::any_of(findings.begin(), findings.end(),
                           [&](const Finding &f) { return f.severity == s; });
    };
    if (has(Severity::Error))
        return kExitErrors;
    return has(Severity::Warning) ? kExitWarnings : kExitClean;
}

std::string addressText(const BipAddress &address)
{
    const std::string text = bdt::entryText({address, bvll::kAllOnesMask});
    return text.substr(0, text.find(' '));
}

std::string maskText(const bvll::Ipv4 &mask)
{
    const std::string text = bdt::entryText({{}, mask});
    return text.substr(text.find(' ') + 1);
}

} // namespace audit
