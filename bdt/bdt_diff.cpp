#include "bdt/bdt_diff.h"

#include <algorithm>
#include <optional>

namespace bdt {

std::vector<Change> diff(std::span<const bvll::BdtEntry> current,
                         std::span<const bvll::BdtEntry> wanted)
{
    std::vector<bool> used(current.size(), false);
    const auto take = [&](auto &&matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (!used[i] && matches(current[i])) {
                used[i] = true;
                return i;
            }
        }
        return std::nullopt;
    };

    // Identical entries first, so that a duplicate with another mask is the one reported.
    std::vector<std::optional<std::size_t>> same(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w)
        same[w] = take([&](const bvll::BdtEntry &e) { return e == wanted[w]; });

    std::vector<Change> changes;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        if (same[w])
            continue;
        const auto other = take([&](const bvll::BdtEntry &e) { return e.bbmd == wanted[w].bbmd; });
        if (other)
            changes.push_back({Change::Kind::MaskChanged, current[*other], wanted[w]});
        else
            changes.push_back({Change::Kind::Added, {}, wanted[w]});
    }
    for (std::size_t i = 0; i < current.size(); ++i) {
        if (!used[i])
            changes.push_back({Change::Kind::Removed, current[i], {}});
    }
    return changes;
}

} // namespace bdt
