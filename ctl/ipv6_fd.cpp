/*
 * Deletes one entry from an IPv6 BBMD's Foreign Device Table by sending the Annex U
 * Delete-Foreign-Device-Table-Entry message on a fresh engine and judging the Result it answers
 * with.
 */
#include "ctl/ipv6_commands.h"

#include "ctl/ipv6_common.h"

#include "ctl/output.h"

namespace ctl::ipv6 {

namespace u = bvll::ipv6;
using nlohmann::json;

int deleteFdt(Context &ctx, const Peer &bbmd, const std::string &entryText)
{
    const u::Address entry = entryOf(entryText);
    ctx.report["entry"] = addressJson(entry);
    Engine engine;
    attachVerbose(ctx, engine);
    // 32 octets are reserved, then the vector is cut to the length the builder reports.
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
