#pragma once

// What a write of a BDT changes, entry by entry. The order of entries carries
// no meaning to a BBMD, so two tables that hold the same entries are equal.

#include "bvll/entry.h"

#include <span>
#include <vector>

namespace bdt {

struct Change
{
    enum class Kind { Added, Removed, MaskChanged };
    Kind kind;
    bvll::BdtEntry before; // Removed, MaskChanged
    bvll::BdtEntry after; // Added, MaskChanged
    friend bool operator==(const Change &, const Change &) = default;
};

// Entries are matched by address and port, an identical entry first; a BBMD that
// stays with another mask is MaskChanged. Listed in the order of wanted, then the
// entries of current that are left over, in their order.
std::vector<Change> diff(std::span<const bvll::BdtEntry> current,
                         std::span<const bvll::BdtEntry> wanted);

// The same entries, each as many times, in any order: every comparison of two
// tables (a read-back, two views of one BBMD) is this one.
bool sameEntries(std::span<const bvll::BdtEntry> a, std::span<const bvll::BdtEntry> b);

} // namespace bdt
