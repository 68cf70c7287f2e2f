#pragma once

// What a write of a BDT changes, entry by entry. The order of entries carries
// no meaning to a BBMD, so two tables that hold the same entries are equal.
// Over IPv4 an entry is a B/IP address and a mask; over IPv6 (Annex U) a B/IPv6
// address alone, so no IPv6 change is ever MaskChanged.

#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <span>
#include <vector>

namespace bdt {

enum class ChangeKind { Added, Removed, MaskChanged };

template<class Entry> struct ChangeOf
{
    using Kind = ChangeKind;
    Kind kind;
    Entry before; // Removed, MaskChanged
    Entry after; // Added, MaskChanged
    friend bool operator==(const ChangeOf &, const ChangeOf &) = default;
};

using Change = ChangeOf<bvll::BdtEntry>;
using Change6 = ChangeOf<bvll::ipv6::Address>;

// Entries are matched by address and port, an identical entry first; a BBMD that
// stays with another mask is MaskChanged. Listed in the order of wanted, then the
// entries of current that are left over, in their order.
std::vector<Change> diff(std::span<const bvll::BdtEntry> current,
                         std::span<const bvll::BdtEntry> wanted);
std::vector<Change6> diff(std::span<const bvll::ipv6::Address> current,
                          std::span<const bvll::ipv6::Address> wanted);

// The same entries, each as many times, in any order: every comparison of two
// tables (a read-back, two views of one BBMD) is this one.
bool sameEntries(std::span<const bvll::BdtEntry> a, std::span<const bvll::BdtEntry> b);
bool sameEntries(std::span<const bvll::ipv6::Address> a, std::span<const bvll::ipv6::Address> b);

} // namespace bdt
