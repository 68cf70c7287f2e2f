#pragma once

// The commands against a BACnet/IPv6 (Annex U) BBMD. Annex U has no table
// messages: the BDT and FDT are read and written only as the Network Port's
// properties (BACnet_IPv6 ones beside 413-416), every write read back. Each
// command of the IPv4 path hands its peer here when it is an IPv6 one.

#include "ctl/context.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ctl::ipv6 {

// FF0X::BAC0 for --multicast-scope: "link" (2), "site" (5), "organisation" (8),
// "global" (E), or the digit. Throws UsageError.
std::uint8_t multicastScope(const std::string &text);
std::string scopeName(std::uint8_t scope); // "site (FF05::BAC0)"

int info(Context &ctx, const Peer &bbmd, std::optional<std::uint32_t> port);
// via: "bvll" is refused (64): there is no such message in Annex U.
int readTable(Context &ctx, const Peer &bbmd, const std::string &via,
              std::optional<std::uint32_t> port, bool bdt);

int deleteFdt(Context &ctx, const Peer &bbmd, const std::string &entryText);

struct WhoIsRequest
{
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    double wait = 3;
    std::size_t maxDevices = 100000;
};
// who-is --local: a Who-Is to FF0X::BAC0 on the named interface, answers collected.
int whoIsLocal(Context &ctx, const std::string &interface, std::uint8_t scope,
               const WhoIsRequest &request);

} // namespace ctl::ipv6
