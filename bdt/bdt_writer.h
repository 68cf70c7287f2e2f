#pragma once

// Writer of BDT files, the inverse of the reader: one entry per line,
//   a.b.c.d:port mask
// behind a header of comment lines. The reader reads the text back to the same
// entries, in the same order.

#include "bvll/entry.h"
#include "bvll/ipv6.h"

#include <span>
#include <string>
#include <string_view>

namespace bdt {

// comment: free text for the header, one "# " line per line of it; characters
// that would end a line or the file early are written as blanks.
std::string writeText(std::span<const bvll::BdtEntry> entries, std::string_view comment = {});
// A BACnet/IPv6 table: "[address]:port" a line, no mask.
std::string writeText(std::span<const bvll::ipv6::Address> entries, std::string_view comment = {});

// "a.b.c.d:port mask", as the writer puts an entry on its line.
std::string entryText(const bvll::BdtEntry &entry);
std::string entryText(const bvll::ipv6::Address &entry);

} // namespace bdt
