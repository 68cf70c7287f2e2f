/*
 * Joins audit's single address type to the separate IPv4 and IPv6 helpers of bvll. Each function
 * tests the ipv6 flag and passes the address to the matching formatter or check; v4Entries drops
 * IPv6 entries for callers that handle only IPv4 tables.
 */
#include "audit/address.h"

#include "bdt/bdt_writer.h"
#include "bvll/text_format.h"
#include "bvll/unicast.h"

namespace audit {

Table tableOf(std::span<const bvll::BdtEntry> entries)
{
    // Each element goes through BdtEntry's implicit constructors, which set the ipv6 flag and an
    // all-ones mask for an IPv6 address.
    return {entries.begin(), entries.end()};
}

Table tableOf(std::span<const bvll::ipv6::Address> entries)
{
    return {entries.begin(), entries.end()};
}

std::vector<bvll::BdtEntry> v4Entries(std::span<const BdtEntry> entries)
{
    std::vector<bvll::BdtEntry> out;
    out.reserve(entries.size());
    for (const BdtEntry &e : entries)
        if (!e.bbmd.ipv6)
            out.push_back(e.v4());
    return out;
}

std::string bipText(const BipAddress &a)
{
    return a.ipv6 ? bvll::ipv6::addressText(a.v6()) : bvll::bipText(a.v4());
}

std::string entryText(const BdtEntry &e)
{
    return e.bbmd.ipv6 ? bipText(e.bbmd) : bdt::entryText(e.v4());
}

std::string hostText(const BipAddress &a)
{
    return a.ipv6 ? bvll::ipv6::ipv6Text(a.address6) : bvll::ipv4Text(a.address);
}

std::optional<std::string_view> notUnicastHost(const BipAddress &a, std::optional<bvll::Ipv4> mask)
{
    return a.ipv6 ? bvll::ipv6::notUnicastHost(a.address6) : bvll::notUnicastHost(a.address, mask);
}

} // namespace audit
