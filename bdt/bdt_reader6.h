#pragma once

// Reader of BACnet/IPv6 BDT files: one B/IPv6 address a line,
//   [2001:db8::10]:47808   # comment
//   2001:db8::11           ; port 47808
// The IPv4 reader's line machine is bound to its 10-octet entries and 79
// columns; this one shares its failures and their messages (bdt_reader.h).

#include "bdt/bdt_reader.h"
#include "bvll/ipv6.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bdt {

struct Result6
{
    std::vector<bvll::ipv6::Address> entries;
    std::optional<Failure> failure; // Address or Port, with its line
    bool ok() const { return !failure; }
};

// Pure: no name is looked up, and an address with a zone (%eth0) is refused, as a
// BDT entry names a BBMD to every peer, where the zone means nothing.
Result6 parseIpv6(std::span<const std::uint8_t> text);

} // namespace bdt
