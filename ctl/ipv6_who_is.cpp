/*
 * Sends one Who-Is, as an Original-Broadcast-NPDU, to the FF0X::BAC0 group of the chosen scope on
 * one named interface. It then runs the engine for the wait time, collecting I-Am answers into a
 * device list capped at maxDevices. The devices heard are reported even when the wait is
 * interrupted.
 */
#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "ctl/interrupt.h"
#include "ctl/output.h"
#include "ctl/who_is_list.h"
#include "net/lookup.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace ctl::ipv6 {

namespace u = bvll::ipv6;

int whoIsLocal(Context &ctx, const std::string &interface, std::uint8_t scope,
               const WhoIsRequest &request)
{
    const unsigned index = ::if_nametoindex(interface.c_str());
    // The name is checked before any socket is opened; if_nametoindex gives 0 for an unknown
    // interface.
    if (index == 0)
        throw UsageError("no interface \"" + interface + "\" on this machine (--interface)");
    ctx.report["scope"] = scopeName(scope);
    ctx.report["interface"] = interface;
    Engine engine;
    engine.openIpv6();
    attachVerbose(ctx, engine);
    DeviceList heard(request.maxDevices);
    const ForgetStreamed forget {ctx};
    // The I-Am collection is set up before the Who-Is is sent.
    collectIAms(engine, heard);
    std::optional<bacnet::InstanceRange> range;
    if (request.range)
        range = bacnet::InstanceRange {request.range->first, request.range->second};
    // The Who-Is goes from the engine's socket, so that unicast answers reach it.
    std::vector<std::uint8_t> octets(64);
    octets.resize(u::buildOriginalBroadcastNpdu(octets, engine.vmac(), whoIsNpdu(range)));
    const int fd = engine.ipv6Socket();
    const int ifIndex = static_cast<int>(index);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof ifIndex);
    const sockaddr_in6 to =
            net::socketAddress6(u::multicastGroup(scope), bvll::kDefaultPort, index);
    if (::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to)
        < 0)
        return ctx.finish(kExitNetworkError,
                          "send to " + u::ipv6Text(u::multicastGroup(scope)) + " on "
                                  + interface + ": " + std::strerror(errno));
    // The wait is given in seconds, e.g. 3 becomes 3000 ms. runFor returns false when it is
    // interrupted before the time is up.
    const bool whole = engine.runFor(
            std::chrono::milliseconds(static_cast<long>(request.wait * 1000)), interruptFd());
    ctx.report["station_vmac"] = u::vmacText(engine.vmac());
    reportDevices(ctx, heard, engine.drops());
    ctx.note("asked " + scopeName(scope) + " on " + interface);
    if (!whole)
        return ctx.finish(kExitInterrupted, "interrupted before the wait was over");
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
