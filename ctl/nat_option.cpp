/*
 * Turns the --nat value PUBLIC[:PORT]=PRIVATE[:PORT] into an audit::NatMapping. parseNatOption
 * splits the text at its one '=' and gives each half to side. side reads a dotted IPv4 address and
 * an optional port, using bvll::kDefaultPort when no port is given. Every problem is thrown as
 * UsageError, quoting the whole text and naming the side that is wrong.
 */
#include "ctl/nat_option.h"

#include "ctl/errors.h"
#include "ctl/peer.h"

#include <string>

namespace ctl {
namespace {

bvll::BipAddress side(std::string_view text, std::string_view whole, std::string_view which)
{
    const auto fail = [&](const std::string &why) {
        throw UsageError(std::string(whole) + ": the " + std::string(which) + " address " + why
                         + " (PUBLIC[:PORT]=PRIVATE[:PORT])");
    };
    if (text.empty())
        fail("is missing");
    // With no ':' the colon is npos, so substr(0, npos) takes the whole text as the address and
    // the port keeps its default.
    const std::size_t colon = text.find(':');
    bvll::BipAddress out {{}, bvll::kDefaultPort};
    if (!parseIpv4(text.substr(0, colon), out.address))
        fail("'" + std::string(text.substr(0, colon)) + "' is no dotted IPv4 address");
    if (colon != std::string_view::npos) {
        const std::optional<std::uint16_t> port = portOf(text.substr(colon + 1));
        if (!port)
            fail("has no port from 1 to 65535 after ':'");
        out.port = *port;
    }
    return out;
}

} // namespace

audit::NatMapping parseNatOption(std::string_view text)
{
    const std::size_t equals = text.find('=');
    // Rejects a missing '=' and also a second one, so "a=b=c" fails here and is not reported as a
    // bad address.
    if (equals == std::string_view::npos || text.find('=', equals + 1) != std::string_view::npos)
        throw UsageError(
                "--nat " + std::string(text)
                + ": give one public and one private address, PUBLIC[:PORT]=PRIVATE[:PORT]");
    return {side(text.substr(0, equals), text, "public"),
            side(text.substr(equals + 1), text, "private")};
}

} // namespace ctl
