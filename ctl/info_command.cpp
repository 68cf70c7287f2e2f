// info: the BBMD as a BACnet device, and its Network Port.

#include "ctl/command_table.h"
#include "ctl/help.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/network_port.h"
#include "ctl/output.h"

#include <CLI/CLI.hpp>

#include <memory>

namespace ctl {
namespace {

struct InfoOptions
{
    std::string host;
    std::optional<std::uint32_t> port;
};

int info(Context &ctx, const InfoOptions &o)
{
    const Peer peer = resolveUnicast(o.host);
    ctx.report["bbmd"] = peerJson(peer);
    if (peer.ipv6)
        return ipv6::info(ctx, peer, o.port);
    Engine engine;
    attachVerbose(ctx, engine);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    InquiryOptions options;
    options.portInstance = o.port;
    const Inquiry inquiry = inquire(client, peer, options, interruptFd());
    if (inquiry.code != kExitOk)
        return ctx.finish(inquiry.code, inquiry.failure);
    if (ctx.common.json) {
        ctx.report.update(inquiryJson(inquiry));
    } else {
        for (const std::string &line : inquiryLines(inquiry))
            ctx.out() << line << '\n';
    }
    return ctx.finish(kExitOk);
}

} // namespace

void addNetworkPortOption(CLI::App &sub, std::optional<std::uint32_t> &port)
{
    sub.add_option("--network-port", port,
                   "The Network Port object that is the BBMD (default: the one whose address "
                   "and UDP port are the BBMD's)")
            ->check(CLI::Range(0U, 4194303U));
}

std::vector<Command> infoCommands()
{
    return {
            {"info",
             "Show the BBMD as a BACnet device: revision, segmentation, Max_APDU and its Network "
             "Port",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<InfoOptions>();
                 addHostArgument(sub, o->host);
                 addNetworkPortOption(sub, o->port);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(help::kInfoFooter));
                 return [&ctx, o] { return info(ctx, *o); };
             }},
    };
}

} // namespace ctl
