#pragma once

// audit's --nat PUBLIC[:PORT]=PRIVATE[:PORT]: a BBMD behind a NAT router.

#include "audit/audit.h"

#include <string_view>

namespace ctl {

// Dotted IPv4 addresses only (a router's public address needs no lookup); a port as
// parsePort, 47808 when left out. Throws UsageError with the
// text and what is wrong with it; CLI11 names the option.
audit::NatMapping parseNatOption(std::string_view text);

} // namespace ctl
