/*
 * Audits a site's BBMD tables. A Site holds one Bbmd per exact address, with its answer and, when
 * described, its protocol revision; analyse builds an Analysis over it. The constructor indexes
 * everything once: NAT clashes and each read BBMD's key, each listed address with the tables that
 * hold it and the masks used, and each table's sorted keys. run then calls the checks in a fixed
 * order; each adds Findings using these indexes, and the list is sorted by severity, then kind. A
 * long analysis polls the Stop callback and ends with Interrupted; exitCode turns the findings
 * into a process exit code by their worst severity.
 */
#include "audit/audit.h"

#include "bacnet/revision.h"
#include "bdt/bdt_writer.h"
#include "bvll/text_format.h"
#include "bvll/unicast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_set>

namespace audit {
namespace {

using bvll::bipText;
using bvll::fromU32;
using bvll::Ipv4;
using bvll::ipv4Text;
using bvll::toU32;

// A kind's severity, its title for people, and its key for machine-readable output.
struct KindInfo
{
    Kind kind;
    Severity severity;
    std::string_view title;
    std::string_view key;
};

// In the order of Kind.
constexpr std::array<KindInfo, 24> kKinds = {{
        {Kind::Silent, Severity::Error, "silent BBMD", "silent"},
        {Kind::Nak, Severity::Error, "Read-BDT refused", "nak"},
        {Kind::OneWayLink, Severity::Error, "one-way link", "one-way-link"},
        {Kind::DuplicateEntry, Severity::Error, "entry listed twice", "duplicate-entry"},
        {Kind::SharedSubnet, Severity::Error, "BBMDs on one subnet", "shared-subnet"},
        {Kind::NonContiguousMask, Severity::Error, "mask not contiguous", "non-contiguous-mask"},
        {Kind::NetworkOrBroadcastAddress, Severity::Error, "network or broadcast address",
         "network-or-broadcast-address"},
        {Kind::NotUnicast, Severity::Error, "no host's address", "not-unicast"},
        {Kind::NatContradiction, Severity::Error, "NAT mapping contradicts the tables",
         "nat-contradiction"},
        {Kind::NotDelivered, Severity::Error, "promised, not delivered", "not-delivered"},
        {Kind::DeliveredTwice, Severity::Error, "delivered more than once",
         "delivered-more-than-once"},
        {Kind::ForwardsNothing, Severity::Error, "forwards nothing to foreign devices",
         "forwards-nothing"},
        {Kind::TablesDiffer, Severity::Warning, "tables differ", "tables-differ"},
        {Kind::MissingSelf, Severity::Warning, "table without its own BBMD", "missing-self"},
        {Kind::TwoHopMask, Severity::Warning, "two-hop mask", "two-hop-mask"},
        {Kind::NotRead, Severity::Warning, "listed, not read", "not-read"},
        {Kind::DeliveredUnpromised, Severity::Warning, "delivered, not promised",
         "delivered-not-promised"},
        {Kind::RefusesForeignDevices, Severity::Warning, "refuses foreign devices",
         "refuses-foreign-devices"},
        {Kind::AddressRewritten, Severity::Warning, "address rewritten", "address-rewritten"},
        {Kind::ForeignDevicesTwice, Severity::Warning, "every broadcast twice to foreign devices",
         "foreign-devices-twice"},
        {Kind::CopiesDropped, Severity::Warning, "copies dropped here, paths not measured",
         "copies-dropped"},
        {Kind::RegistrationLeft, Severity::Warning, "registration left behind",
         "registration-left"},
        {Kind::OtherPort, Severity::Note, "port other than 47808", "other-port"},
        {Kind::Discovered, Severity::Note, "found by discovery", "discovered"},
}};

const KindInfo &info(Kind kind)
{
    // Indexes kKinds by the enum's value, so the array must follow the order of Kind and hold one
    // entry per kind.
    return kKinds[static_cast<std::size_t>(kind)];
}

std::uint32_t prefixMask(int length)
{
    // The length is clamped to 0..32; 0 is handled apart because a 32-bit value shifted by 32 is
    // undefined. Example: 24 gives 0xFFFFFF00.
    const int n = std::clamp(length, 0, 32);
    return n == 0 ? 0 : ~std::uint32_t {0} << (32 - n);
}

// "192.0.2.0/24", or network and mask where the mask is no prefix.
std::string subnetText(std::uint32_t address, std::uint32_t mask)
{
    const std::string network = ipv4Text(fromU32(address & mask));
    if (bvll::isContiguousMask(fromU32(mask)))
        return network + '/' + std::to_string(std::popcount(mask));
    return network + " mask " + ipv4Text(fromU32(mask));
}

// "A", "A and B", "A, B and C", "A, B, C and 4 more".
std::string listText(std::span<const BipAddress> addresses)
{
    constexpr std::size_t kShown = 3;
    std::string out;
    // At most three are named, but only when there are five or more: four are all named, as "and 1
    // more" would be no shorter. Six give "A, B, C and 3 more".
    const std::size_t shown = addresses.size() > kShown + 1 ? kShown : addresses.size();
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0)
            out += i + 1 == shown && shown == addresses.size() ? " and " : ", ";
        out += bipText(addresses[i]);
    }
    if (shown < addresses.size())
        out += " and " + std::to_string(addresses.size() - shown) + " more";
    return out;
}

std::string times(std::size_t n)
{
    // Its callers pass 2 or more: 2 gives "twice" and 3 gives "3 times".
    return n == 2 ? "twice" : std::to_string(n) + " times";
}

// Every address:port that the site's tables hold, with the tables that hold it.
struct Listed
{
    BipAddress address;
    // Kept unique by comparing with the last holder only, which is enough because each BBMD's
    // entries are all added before the next BBMD's.
    std::vector<BipAddress> holders; // each once, in site order
    std::vector<Ipv4> masks; // each once, in order of appearance
    BdtEntry first; // as first listed
    std::optional<std::string_view> notUnicast; // by the address alone
    bool subnetAddress = false; // the network or broadcast address under one of its masks
    bool notHost() const { return notUnicast || subnetAddress; }
};

// A table with each address once, the first entry for it kept, in the order of addressKey.
using Canonical = std::vector<std::pair<AddressKey, std::uint32_t>>;

std::uint64_t hashOf(const Canonical &c)
{
    // Folds each key's hash and mask into one 64-bit value; equal tables hash equal, and
    // tablesDiffer compares entries to settle collisions.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const auto &[k, m] : c) {
        h = (h ^ std::hash<AddressKey> {}(k)) * 0x100000001b3ULL;
        h = (h ^ m) * 0x100000001b3ULL;
    }
    return h;
}

class Analysis
{
public:
    Analysis(const Site &site, const Options &options, const Stop &stop)
        : site_(site), options_(options), stop_(stop), nat_(options.nat)
    {
        // Clash findings are added first, so after the stable sort they come before the
        // NatContradiction findings of natContradictions.
        collectNat();
        collectListed();
        collectKeys();
    }

    std::vector<Finding> run()
    {
        answers();
        natContradictions();
        oneWayLinks();
        duplicates();
        sharedSubnets();
        masks();
        notUnicast();
        tablesDiffer();
        missingSelf();
        notRead();
        otherPorts();
        discovered();
        // Higher Severity values first, then by Kind; stable_sort keeps the order in which the
        // checks added findings of the same severity and kind.
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding &a, const Finding &b) {
                             if (a.severity != b.severity)
                                 return a.severity > b.severity;
                             return a.kind < b.kind;
                         });
        return std::move(findings_);
    }

private:
    static constexpr std::size_t kPollEvery = 4096;

    // One step of work; now and then asks whether to go on.
    void step()
    {
        // stop_ is asked only every kPollEvery-th step, and only when it holds a callable;
        // Interrupted leaves run without returning any findings.
        if (++steps_ % kPollEvery == 0 && stop_ && stop_())
            throw Interrupted();
    }

    void add(Kind kind, std::string text, std::vector<BipAddress> bbmds,
             std::vector<BdtEntry> entries = {}, std::optional<Difference> difference = {})
    {
        findings_.push_back({kind, info(kind).severity, std::move(text), std::move(bbmds),
                             std::move(entries), std::move(difference)});
    }

    std::size_t indexOf(const Bbmd &bbmd) const
    {
        // Pointer arithmetic, valid only for a Bbmd inside site_.bbmds(), such as one from readAt
        // or from a loop over the site.
        return static_cast<std::size_t>(&bbmd - site_.bbmds().data());
    }

    // Whether the table of the BBMD at site index i lists address.
    bool lists(std::size_t i, const BipAddress &address) const
    {
        const std::vector<AddressKey> &keys = keys_[i];
        // keys_[i] is sorted and unique (collectKeys), so binary_search answers; both sides pass
        // through keyOf and so through the NAT mapping.
        return std::binary_search(keys.begin(), keys.end(), keyOf(address));
    }

    const Listed *listed(const BipAddress &address) const
    {
        const auto it = listedAt_.find(keyOf(address));
        return it == listedAt_.end() ? nullptr : &listed_[it->second];
    }

    // Every lookup of a listed or read address goes through nat_, so the mapping decides which
    // addresses count as one BBMD.
    AddressKey keyOf(const BipAddress &address) const { return nat_.keyOf(address); }

    // The BBMD read at this address, or at the other address of its mapping.
    const Bbmd *readAt(const BipAddress &address) const
    {
        // Without mappings, only the exact address finds a BBMD.
        if (nat_.empty())
            return site_.find(address);
        const auto it = readAt_.find(keyOf(address));
        return it == readAt_.end() ? nullptr : &site_.bbmds()[it->second];
    }

    // The mappings that clash with those before them are findings; the rest join
    // each BBMD's two addresses.
    void collectNat()
    {
        // Clashing mappings become findings even when no mapping is kept.
        for (const NatClash &c : nat_.clashes())
            add(Kind::NatContradiction, c.text, {c.address});
        if (nat_.empty())
            return;
        for (std::size_t i = 0; i < site_.size(); ++i)
            readAt_.emplace(keyOf(site_.bbmds()[i].address), i);
    }

    // Behind NAT a BBMD holds its private address; listing itself by the public one
    // says the mapping (or the table) is wrong.
    void natContradictions()
    {
        for (const NatMapping &mapping : nat_.kept()) {
            const NatMapping *m = &mapping;
            step();
            const Bbmd *b = readAt(m->privateAddress);
            // A mapping whose private side was not read, or gave no table, has nothing to
            // contradict.
            if (!b || !b->table())
                continue;
            const Table &table = *b->table();
            const auto self = std::find_if(table.begin(), table.end(), [&](const BdtEntry &e) {
                // An exact match on the public address, not through keyOf, which would equate it
                // with the private one.
                return e.bbmd == m->publicAddress;
            });
            if (self == table.end())
                continue;
            add(Kind::NatContradiction,
                bipText(b->address) + " lists itself by its public address "
                        + bipText(m->publicAddress) + ", but the NAT mapping says it holds "
                        + bipText(m->privateAddress)
                        + ": either the mapping is wrong or the BBMD is not behind that NAT",
                {b->address}, {*self});
        }
    }

    void collectListed()
    {
        // Each key holds the listed index in its high 32 bits and the mask in its low 32, so each
        // address and mask pair is handled once.
        std::unordered_set<std::uint64_t> masksSeen; // listed index and mask
        for (const Bbmd &bbmd : site_.bbmds()) {
            const Table *table = bbmd.table();
            if (!table)
                continue;
            for (const BdtEntry &entry : *table) {
                step();
                // A new address takes the next index in listed_ and keeps its first entry; repeats
                // reuse the index.
                const auto [it, inserted] = listedAt_.emplace(keyOf(entry.bbmd), listed_.size());
                if (inserted)
                    listed_.push_back(
                            {entry.bbmd, {}, {}, entry, notUnicastHost(entry.bbmd), false});
                Listed &l = listed_[it->second];
                if (l.holders.empty() || !(l.holders.back() == bbmd.address))
                    l.holders.push_back(bbmd.address);
                if (masksSeen.insert((std::uint64_t {it->second} << 32) | toU32(entry.mask))
                            .second) {
                    l.masks.push_back(entry.mask);
                    l.subnetAddress =
                            l.subnetAddress || notUnicastHost(entry.bbmd, entry.mask).has_value();
                }
            }
        }
    }

    // Each table's addresses, sorted, for lookups in O(log n).
    void collectKeys()
    {
        // Sized for every BBMD, so one without a table keeps an empty vector and lists() says no.
        keys_.resize(site_.size());
        for (std::size_t i = 0; i < site_.size(); ++i) {
            const Table *table = site_.bbmds()[i].table();
            if (!table)
                continue;
            std::vector<AddressKey> &keys = keys_[i];
            keys.reserve(table->size());
            for (const BdtEntry &entry : *table)
                keys.push_back(keyOf(entry.bbmd));
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        }
    }

    void answers()
    {
        for (const Bbmd &bbmd : site_.bbmds()) {
            step();
            const std::string a = bipText(bbmd.address);
            // BACnet/IPv6 has no Read-BDT: the table is only its Network Port's.
            if (bbmd.address.ipv6 && std::holds_alternative<Silent>(bbmd.answer)) {
                add(Kind::Silent,
                    a
                            + " did not answer the read of its Network Port's BDT: its table is "
                              "unknown, and broadcasts may not reach its link",
                    {bbmd.address});
            } else if (bbmd.address.ipv6 && std::holds_alternative<Nak>(bbmd.answer)) {
                add(Kind::Nak,
                    a
                            + " answered, but has no BACnet/IPv6 Network Port with a BDT: it "
                              "does not act as a BBMD, so the BBMDs that list it forward in vain",
                    {bbmd.address});
            } else if (std::holds_alternative<Silent>(bbmd.answer)) {
                add(Kind::Silent,
                    a
                            + " did not answer Read-BDT: its table is unknown, and broadcasts may "
                              "not reach its subnet",
                    {bbmd.address});
            } else if (const Nak *refused = std::get_if<Nak>(&bbmd.answer);
                       refused && bbmd.revision && bacnet::hasNetworkPort(*bbmd.revision)) {
                // Its table is its Network Port's, which did not answer in time: refusing
                // Read-BDT is what such a BBMD does, so nothing says it is no BBMD.
                add(Kind::NotRead,
                    a + " refused Read-BDT (" + bvll::hex16(refused->result)
                            + "), as a BBMD of protocol revision " + std::to_string(*bbmd.revision)
                            + " may, and its Network Port's table could not be read: not read, "
                              "its table and links are unchecked",
                    {bbmd.address});
            } else if (const Nak *nak = std::get_if<Nak>(&bbmd.answer)) {
                add(Kind::Nak,
                    a + " refused Read-BDT (" + bvll::hex16(nak->result) + " "
                            + std::string(bvll::resultName(nak->result))
                            + "): it does not act as a BBMD, so the BBMDs that list it forward in"
                              " vain",
                    {bbmd.address});
            }
        }
    }

    void oneWayLinks()
    {
        std::unordered_set<AddressKey> done;
        for (const Bbmd &a : site_.bbmds()) {
            const Table *table = a.table();
            if (!table)
                continue;
            // done is cleared per table, so each listed BBMD is looked at once per table that
            // lists it.
            done.clear();
            for (const BdtEntry &entry : *table) {
                step();
                const BipAddress &b = entry.bbmd;
                // Entries for the table's own BBMD, and repeats of one already looked at, are
                // skipped.
                if (keyOf(b) == keyOf(a.address) || !done.insert(keyOf(b)).second)
                    continue;
                const Bbmd *other = readAt(b);
                // A link counts as one-way only when the other BBMD was read, has a table, and
                // that table lacks a.
                if (!other || !other->table() || lists(indexOf(*other), a.address))
                    continue;
                const std::string as = bipText(a.address);
                const std::string bs = bipText(b);
                add(Kind::OneWayLink,
                    as + " lists " + bs + ", but " + bs + " does not list " + as
                            + ": broadcasts from " + bs + "'s " + (b.ipv6 ? "link" : "subnet")
                            + " never reach " + as + "'s",
                    {a.address, b}, {entry});
            }
        }
    }

    void duplicates()
    {
        // An entry's address and its place in the table; sorted, equal addresses are runs.
        std::vector<std::pair<AddressKey, std::size_t>> order;
        std::vector<std::pair<std::size_t, std::size_t>> runs; // first place, start in order
        for (const Bbmd &a : site_.bbmds()) {
            const Table *table = a.table();
            if (!table)
                continue;
            order.clear();
            runs.clear();
            for (std::size_t k = 0; k < table->size(); ++k) {
                step();
                // addressKey here, not keyOf: only the same exact address counts as a duplicate,
                // and NAT aliases do not.
                order.emplace_back(addressKey((*table)[k].bbmd), k);
            }
            // Pairs sort by key, then by position, so each run of equal keys starts with its
            // earliest entry.
            std::sort(order.begin(), order.end());
            for (std::size_t s = 0; s < order.size();) {
                std::size_t e = s + 1;
                while (e < order.size() && order[e].first == order[s].first)
                    ++e;
                if (e - s > 1)
                    runs.emplace_back(order[s].second, s);
                s = e;
            }
            // In the order the addresses first appear in the table.
            std::sort(runs.begin(), runs.end());
            for (const auto &[first, s] : runs) {
                std::vector<BdtEntry> same;
                for (std::size_t e = s; e < order.size() && order[e].first == order[s].first; ++e)
                    same.push_back((*table)[order[e].second]);
                std::string text = bipText(a.address) + "'s table lists "
                        + bipText(same.front().bbmd) + " " + times(same.size())
                        + ": every broadcast is forwarded to it " + times(same.size());
                add(Kind::DuplicateEntry, std::move(text), {a.address}, std::move(same));
            }
        }
    }

    // A B/IP network is an IP subnet and a UDP port: two BBMDs on both forward
    // each broadcast twice and echo each other's. Each BBMD's subnets are those
    // that its entries' masks name, else the site prefix; a BBMD joins another
    // when its address lies in one of the other's subnets. A mask names at most
    // 32 subnets, so the BBMDs are grouped by mask and masked address, once per
    // mask that occurs: O(n log n).
    void sharedSubnets()
    {
        // Every BBMD known that can be a host: those read, then those only listed.
        std::vector<BipAddress> all;
        // Read BBMDs go in first, so they take the lowest indices and come first in the groups.
        std::unordered_set<AddressKey> known;
        for (const Bbmd &b : site_.bbmds()) {
            step();
            const Listed *l = listed(b.address);
            // Subnets are IPv4's.
            if ((l && l->notHost()) || b.address.ipv6 || notUnicastHost(b.address))
                continue;
            if (known.insert(addressKey(b.address)).second)
                all.push_back(b.address);
        }
        for (const Listed &l : listed_) {
            step();
            if (!l.notHost() && !l.address.ipv6 && known.insert(addressKey(l.address)).second)
                all.push_back(l.address);
        }

        // (mask, node) for each subnet a BBMD claims, and whether it came from the prefix.
        std::vector<std::pair<std::uint32_t, std::size_t>> claims;
        std::vector<bool> fromPrefix(all.size(), false);
        for (std::size_t i = 0; i < all.size(); ++i) {
            step();
            const std::size_t before = claims.size();
            // A node claims the subnet of each contiguous mask, other than all-ones, that the
            // tables list it under.
            if (const Listed *l = listed(all[i]))
                for (const Ipv4 &m : l->masks)
                    if (m != bvll::kAllOnesMask && bvll::isContiguousMask(m))
                        claims.emplace_back(toU32(m), i);
            // Only a node with no such mask falls back to the site prefix, when it is given and
            // below 32.
            if (claims.size() == before && options_.prefix && *options_.prefix < 32) {
                claims.emplace_back(prefixMask(*options_.prefix), i);
                fromPrefix[i] = true;
            }
        }
        // Sorted by mask, so each mask's claims form one run handled in one pass below.
        std::sort(claims.begin(), claims.end());

        // Union-find; a root is the lowest index of its group.
        std::vector<std::size_t> parent(all.size());
        std::iota(parent.begin(), parent.end(), std::size_t {0});
        const auto root = [&](std::size_t i) {
            // Path halving: each step points a node at its grandparent, shortening later walks.
            while (parent[i] != i)
                i = parent[i] = parent[parent[i]];
            return i;
        };
        // Why a group is one subnet: the widest mask that joined it (its subnet holds
        // every member), claimed by the lowest node.
        struct Reason
        {
            std::uint32_t mask = 0;
            std::size_t owner = 0;
            bool set = false;
        };
        // A mask with fewer one bits is a wider subnet and wins; at equal width the lower owner
        // wins.
        const auto better = [](const Reason &a, const Reason &b) {
            if (!a.set)
                return b;
            if (!b.set)
                return a;
            const int wa = std::popcount(a.mask);
            const int wb = std::popcount(b.mask);
            if (wa != wb)
                return wa < wb ? a : b;
            return a.owner <= b.owner ? a : b;
        };
        std::vector<Reason> reason(all.size());
        const auto join = [&](std::size_t i, std::size_t j, const Reason &why) {
            const std::size_t ri = root(i);
            const std::size_t rj = root(j);
            const std::size_t low = std::min(ri, rj);
            const std::size_t high = std::max(ri, rj);
            // The lower root becomes the parent, keeping the rule that a root is its group's
            // lowest index; the reasons of both roots and the new one merge into it.
            parent[high] = low;
            reason[low] = better(better(reason[low], reason[high]), why);
        };

        // Per mask: the claimed subnets (port, network, owner), sorted; every node of
        // that port whose address lies in one joins its first owner.
        struct Subnet
        {
            std::uint16_t port;
            std::uint32_t network;
            std::size_t owner;
            bool operator<(const Subnet &o) const
            {
                return std::tie(port, network, owner) < std::tie(o.port, o.network, o.owner);
            }
        };
        std::vector<Subnet> subnets;
        for (std::size_t s = 0; s < claims.size();) {
            const std::uint32_t mask = claims[s].first;
            subnets.clear();
            for (; s < claims.size() && claims[s].first == mask; ++s) {
                step();
                const BipAddress &a = all[claims[s].second];
                subnets.push_back({a.port, toU32(a.address) & mask, claims[s].second});
            }
            std::sort(subnets.begin(), subnets.end());
            for (std::size_t j = 0; j < all.size(); ++j) {
                step();
                // Owner 0 sorts first, so lower_bound lands on the lowest owner of that port and
                // network.
                const Subnet probe {all[j].port, toU32(all[j].address) & mask, 0};
                const auto it = std::lower_bound(subnets.begin(), subnets.end(), probe);
                // Finding its own claim as the lowest, a node joins nothing here; higher owners of
                // the same subnet reach it when they are probed.
                if (it == subnets.end() || it->port != probe.port || it->network != probe.network
                    || it->owner == j)
                    continue;
                join(j, it->owner, Reason {mask, it->owner, true});
            }
        }

        // The groups, in the order of their first member, members in site order.
        std::vector<std::pair<std::size_t, std::size_t>> members; // root, node
        for (std::size_t i = 0; i < all.size(); ++i) {
            step();
            const std::size_t r = root(i);
            // Only roots that gained a reason are groups: a node never joined stays alone and is
            // not reported.
            if (reason[r].set)
                members.emplace_back(r, i);
        }
        std::sort(members.begin(), members.end());
        for (std::size_t s = 0; s < members.size();) {
            const std::size_t r = members[s].first;
            std::vector<BipAddress> group;
            for (; s < members.size() && members[s].first == r; ++s)
                group.push_back(all[members[s].second]);
            const Reason &why = reason[r];
            // The subnet is the reason's owner's address under its mask; every member shares the
            // first one's port, as joins need equal ports.
            std::string text = listText(group) + " are BBMDs on one IP subnet, "
                    + subnetText(toU32(all[why.owner].address), why.mask) + " (port "
                    + std::to_string(group.front().port) + ", "
                    + (fromPrefix[why.owner] ? "by the site prefix" : "by the masks in the tables")
                    + "): each forwards its broadcasts, so they arrive twice and loop";
            add(Kind::SharedSubnet, std::move(text), std::move(group));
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
        std::map<std::pair<AddressKey, std::uint32_t>, std::size_t> at;
        for (const Bbmd &b : site_.bbmds()) {
            if (!b.table())
                continue;
            for (const BdtEntry &entry : *b.table()) {
                step();
                // All-ones masks are plain one-hop entries and raise none of these findings; every
                // IPv6 entry holds that mask.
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
            step();
            const std::uint32_t address = toU32(s.entry.bbmd.address);
            const std::uint32_t mask = toU32(s.entry.mask);
            const std::uint32_t broadcast = address | ~mask;
            const std::string e = entryText(s.entry) + " (in " + listText(s.holders) + ")";
            // A mask with gaps gets only this finding and is not checked further.
            if (!bvll::isContiguousMask(s.entry.mask)) {
                add(Kind::NonContiguousMask,
                    e + ": a mask with gaps names no IP subnet; broadcasts go to "
                            + ipv4Text(fromU32(broadcast)),
                    s.holders, {s.entry});
                continue;
            }
            const std::string subnet = subnetText(address, mask);
            // Every other contiguous mask below all-ones means two-hop distribution.
            add(Kind::TwoHopMask,
                e + ": two-hop distribution to " + subnet
                        + "; it works only where the routers pass directed broadcasts to "
                        + ipv4Text(fromU32(broadcast)) + ", which most block",
                s.holders, {s.entry});
            // Addresses that are no host whatever the mask are told apart (notUnicast).
            if (bvll::notUnicastHost(s.entry.bbmd.address))
                continue;
            if (bvll::notUnicastHost(s.entry.bbmd.address, s.entry.mask))
                add(Kind::NetworkOrBroadcastAddress,
                    e + ": " + ipv4Text(s.entry.bbmd.address) + " is the "
                            + (address == broadcast ? "broadcast" : "network") + " address of "
                            + subnet + ", which no BBMD can have",
                    s.holders, {s.entry});
        }
    }

    // 0.0.0.0, 255.255.255.255, multicast and class E, listed or read.
    void notUnicast()
    {
        const auto text = [](std::string_view why, bool read) {
            return std::string(why) + ", which no BBMD can have"
                    + (read ? "" : ": it is not read, and the BBMDs that list it forward to it");
        };
        for (const Listed &l : listed_) {
            step();
            if (!l.notUnicast)
                continue;
            // read only changes the wording: an unread address adds that its listers forward to
            // it.
            const bool read = readAt(l.address) != nullptr;
            add(Kind::NotUnicast,
                bipText(l.address) + " (in " + listText(l.holders) + ") is "
                        + text(*l.notUnicast, read),
                l.holders, {l.first});
        }
        for (const Bbmd &b : site_.bbmds()) {
            step();
            // A read BBMD that is also listed was reported by the loop above.
            if (listed(b.address))
                continue;
            if (const auto why = notUnicastHost(b.address))
                add(Kind::NotUnicast, bipText(b.address) + " is " + text(*why, true), {b.address});
        }
    }

    // Every BBMD of a site should hold the same table; the one most of them hold
    // is taken as the site's. Tables are grouped by a hash of their sorted form.
    void tablesDiffer()
    {
        struct Group
        {
            Canonical entries;
            std::vector<BipAddress> members;
        };
        std::vector<Group> groups;
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> byHash;
        std::vector<std::pair<const Bbmd *, std::size_t>> memberOf;
        std::vector<std::pair<AddressKey, std::size_t>> order;
        for (const Bbmd &b : site_.bbmds()) {
            const Table *table = b.table();
            if (!table)
                continue;
            order.clear();
            for (std::size_t k = 0; k < table->size(); ++k) {
                step();
                // keyOf here, unlike duplicates: a NAT alias counts as the same entry.
                order.emplace_back(keyOf((*table)[k].bbmd), k);
            }
            std::sort(order.begin(), order.end());
            Canonical entries;
            // Only the first, earliest entry per key is kept, with its mask.
            for (std::size_t s = 0; s < order.size(); ++s)
                if (s == 0 || order[s].first != order[s - 1].first)
                    entries.emplace_back(order[s].first, toU32((*table)[order[s].second].mask));
            // Tables are bucketed by hash; the comparison below keeps a colliding but different
            // table in its own group.
            std::vector<std::size_t> &candidates = byHash[hashOf(entries)];
            const auto it = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t g) {
                return groups[g].entries == entries;
            });
            std::size_t g = 0;
            if (it == candidates.end()) {
                g = groups.size();
                candidates.push_back(g);
                groups.push_back({std::move(entries), {}});
            } else {
                g = *it;
            }
            groups[g].members.push_back(b.address);
            memberOf.emplace_back(&b, g);
        }
        // With fewer than two groups, every read table is the same, or none was read.
        if (groups.size() < 2)
            return;
        std::size_t usual = 0;
        // The largest group is the usual table; on a tie the one met first in site order stays.
        for (std::size_t g = 1; g < groups.size(); ++g)
            if (groups[g].members.size() > groups[usual].members.size())
                usual = g;
        const Canonical &reference = groups[usual].entries;
        // Shared, so every Difference points to one copy of the usual table's holders.
        const auto heldBy = std::make_shared<const std::vector<BipAddress>>(groups[usual].members);
        const std::size_t n = heldBy->size();
        const std::string usualText = n == 1
                ? "that of " + listText(*heldBy)
                : "the table that " + std::to_string(n) + " BBMDs hold (" + listText(*heldBy) + ")";
        const auto entryOf = [&](const std::pair<AddressKey, std::uint32_t> &e) {
            return BdtEntry {e.first.address(), fromU32(e.second)};
        };
        for (const auto &[bbmd, g] : memberOf) {
            if (g == usual)
                continue;
            Difference d;
            d.usualHeldBy = heldBy;
            // Both sorted by address: one merge.
            const Canonical &here = groups[g].entries;
            std::size_t i = 0;
            std::size_t j = 0;
            // Both are sorted by key: reference-only keys are missing, here-only keys are extra,
            // and a shared key with another mask records here's mask and then the usual one.
            // Example: usual {A, B}, here {B, C} gives A missing and C extra.
            while (i < reference.size() || j < here.size()) {
                step();
                if (j == here.size()
                    || (i < reference.size() && reference[i].first < here[j].first)) {
                    d.missing.push_back(entryOf(reference[i++]));
                } else if (i == reference.size() || here[j].first < reference[i].first) {
                    d.extra.push_back(entryOf(here[j++]));
                } else {
                    if (reference[i].second != here[j].second)
                        d.masks.push_back({here[j].first.address(), fromU32(here[j].second),
                                           fromU32(reference[i].second)});
                    ++i;
                    ++j;
                }
            }
            std::string counts;
            const auto part = [&](std::size_t count, std::string_view what) {
                if (count == 0)
                    return;
                // Builds text such as "1 missing, 2 extra", leaving out zero counts.
                counts += counts.empty() ? "" : ", ";
                counts += std::to_string(count) + " " + std::string(what);
            };
            part(d.missing.size(), "missing");
            part(d.extra.size(), "extra");
            part(d.masks.size(), "under another mask");
            add(Kind::TablesDiffer,
                bipText(bbmd->address) + "'s table differs from " + usualText + ": " + counts,
                {bbmd->address}, {}, std::move(d));
        }
    }

    void missingSelf()
    {
        for (const Bbmd &b : site_.bbmds()) {
            step();
            const Table *table = b.table();
            // Only a read table lacking the BBMD's own key is reported.
            if (!table || lists(indexOf(b), b.address))
                continue;
            std::string text = bipText(b.address) + "'s table does not list " + bipText(b.address)
                    + " itself, as the site's table should";
            const auto other = std::find_if(table->begin(), table->end(), [&](const BdtEntry &e) {
                // Compares only the address field, not the port, to name a listed entry at the
                // same address.
                return e.bbmd.address == b.address.address;
            });
            if (other != table->end())
                text += " (it lists " + bipText(other->bbmd) + ", another port)";
            add(Kind::MissingSelf, std::move(text), {b.address});
        }
    }

    // Addresses that are no host are findings of their own, and are never read.
    void notRead()
    {
        for (const Listed &l : listed_) {
            step();
            // Unread but listed host addresses only; addresses read at the other side of a NAT
            // mapping count as read.
            if (l.notHost() || readAt(l.address))
                continue;
            add(Kind::NotRead,
                bipText(l.address) + " is listed by " + listText(l.holders)
                        + " but was not read: its table and links are unchecked",
                l.holders, {l.first});
        }
    }

    void otherPorts()
    {
        std::unordered_set<AddressKey> done;
        const auto note = [&](const BipAddress &a) {
            step();
            // Each exact address is noted once, whether read, listed or both.
            if (a.port == bvll::kDefaultPort || !done.insert(addressKey(a)).second)
                return;
            add(Kind::OtherPort,
                bipText(a) + " uses UDP port " + std::to_string(a.port)
                        + ", not 47808: its devices and routers must be set to match",
                {a});
        };
        for (const Bbmd &b : site_.bbmds())
            note(b.address);
        for (const Listed &l : listed_)
            if (!l.notHost())
                note(l.address);
    }

    void discovered()
    {
        // Without a given list, no BBMD counts as discovered.
        if (options_.given.empty())
            return;
        std::unordered_set<AddressKey> given;
        for (const BipAddress &a : options_.given)
            given.insert(addressKey(a));
        for (const Bbmd &b : site_.bbmds()) {
            step();
            if (given.contains(addressKey(b.address)))
                continue;
            std::string text = bipText(b.address) + " was not named";
            if (const Listed *l = listed(b.address)) {
                std::vector<BipAddress> others;
                // The BBMD's own table is not named as one that lists it.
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
    const Stop &stop_;
    std::size_t steps_ = 0;
    std::vector<Listed> listed_;
    std::unordered_map<AddressKey, std::size_t> listedAt_;
    std::vector<std::vector<AddressKey>> keys_; // per site index
    NatMap nat_;
    std::unordered_map<AddressKey, std::size_t> readAt_; // keyOf to site index, with NAT
    std::vector<Finding> findings_;
};

} // namespace

bool Site::add(const BipAddress &address, Answer answer)
{
    // A repeated address is refused with false, and the first answer stays.
    if (!index_.emplace(addressKey(address), bbmds_.size()).second)
        return false;
    Bbmd bbmd;
    bbmd.address = address;
    bbmd.answer = std::move(answer);
    bbmds_.push_back(std::move(bbmd));
    return true;
}

void Site::describe(const BipAddress &address, std::optional<std::uint32_t> revision,
                    bool networkPort)
{
    const auto it = index_.find(addressKey(address));
    // An address not added before is ignored.
    if (it == index_.end())
        return;
    bbmds_[it->second].revision = revision;
    bbmds_[it->second].networkPort = networkPort;
}

const Bbmd *Site::find(const BipAddress &address) const
{
    // An exact address lookup, with no NAT mapping.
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
    // Note, and any value outside the three named, gives "note".
    return "note";
}

std::vector<Finding> analyse(const Site &site, const Options &options, const Stop &stop)
{
    return Analysis(site, options, stop).run();
}

int exitCode(std::span<const Finding> findings)
{
    // Errors outrank warnings; no findings at all give kExitClean.
    const auto has = [&](Severity s) {
        return std::any_of(findings.begin(), findings.end(),
                           [&](const Finding &f) { return f.severity == s; });
    };
    if (has(Severity::Error))
        return kExitErrors;
    return has(Severity::Warning) ? kExitWarnings : kExitClean;
}

} // namespace audit
