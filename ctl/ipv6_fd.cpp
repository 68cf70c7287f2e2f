#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "ctl/output.h"

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

int registerFd(Context &ctx, const Peer &bbmd, std::uint16_t ttl, const LocalOptions &local)
{
    Engine engine(local.bind.find(':') != std::string::npos || !local.port.empty()
                          ? std::optional(localPeer(local))
                          : std::nullopt);
    attachVerbose(ctx, engine);
    ctx.report["ttl"] = ttl;
    std::vector<std::uint8_t> octets(16);
    octets.resize(u::buildRegisterForeignDevice(octets, engine.vmac(), ttl));
    const Asked a = askResult(ctx, engine, bbmd, octets, Request::Kind::Change);
    ctx.report["local"] = peerJson(engine.localTowards(bbmd));
    ctx.report["seen_as"] = nullptr; // Annex U's FDT is the Network Port's: not asked
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "registered with " << bbmd.text() << " for " << ttl << " s\n";
    return ctx.finish(kExitOk);
}

int deleteFdt(Context &ctx, const Peer &bbmd, const std::string &entryText)
{
    const u::Address entry = entryOf(entryText);
    ctx.report["entry"] = addressJson(entry);
    Engine engine;
    attachVerbose(ctx, engine);
    std::vector<std::uint8_t> octets(32);
    octets.resize(u::buildDeleteForeignDeviceTableEntry(octets, engine.vmac(), entry));
    const Asked a = askResult(ctx, engine, bbmd, octets, Request::Kind::Change);
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "deleted " << u::addressText(entry) << " from " << bbmd.text() << '\n';
    return ctx.finish(kExitOk);
}

} // namespace ctl::ipv6
