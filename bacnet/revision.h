#pragma once

// Protocol_Revision thresholds that change how a BBMD is configured.

#include <cstdint>

namespace bacnet {

// The Network Port object came with revision 17; from then on a BBMD's tables are its
// properties, written with WriteProperty, and Write-BDT is refused by design.
inline constexpr std::uint32_t kFirstNetworkPortRevision = 17;

constexpr bool hasNetworkPort(std::uint32_t revision)
{
    return revision >= kFirstNetworkPortRevision;
}

} // namespace bacnet
