#include "ctl/site_read.h"

#include "bacnet/names.h"
#include "bacnet/values.h"
#include "bvll/answer.h"
#include "bvll/text_format.h"
#include "ctl/context.h"
#include "ctl/interrupt.h"
#include "ctl/network_port.h"

namespace ctl {
namespace {

// A BBMD that is no BACnet device never answers the revision's read: it is given
// this long after the last table came.
constexpr std::chrono::milliseconds kRevisionGrace {300};

} // namespace

SiteRead readSite(Context &ctx, Engine &engine, const site::SiteFile &file)
{
    const std::size_t n = file.bbmds.size();
    SiteRead out;
    out.readings.resize(n);
    out.seconds.resize(n, 0);
    out.codes.resize(n, kExitOk);
    DeviceClient client(engine, timeoutOf(ctx.common), ctx.common.retries);
    // Each BBMD: its Read-BDT (unless written through its port only) and, with auto,
    // its Protocol_Revision: from 17 an auto write goes to the Network Port, and so
    // its table is read there.
    struct Slot
    {
        bool tableDone = false;
        bool revisionDone = false;
        std::optional<std::uint32_t> revision;
        std::optional<Engine::Id> revisionRead;
        bool finished = false;
    };
    std::vector<Slot> slots(n);
    std::size_t pending = n;
    const auto request = built(bvll::buildReadBroadcastDistributionTable);
    const auto finish = [&](std::size_t i) {
        if (!slots[i].finished) {
            slots[i].finished = true;
            --pending;
        }
    };

    // Through the Network Port: found (unless the file names it), then its property.
    const auto throughPort = [&](std::size_t i, std::string whyNot) {
        const site::Bbmd &b = file.bbmds[i];
        const Peer peer {b.address.address, b.address.port};
        InquiryOptions options;
        options.portInstance = b.portInstance;
        options.portProperties = false;
        inquire(client, peer, options, [&, i, peer, whyNot](Inquiry &&q) {
            site::Reading &r = out.readings[i];
            if (q.code != kExitOk || !q.port) {
                r.table.reset();
                r.failure = q.code != kExitOk ? q.failure : peer.text() + " has no Network Port";
                if (!whyNot.empty())
                    r.failure = whyNot + ", and " + r.failure;
                out.codes[i] = q.code != kExitOk ? q.code : kExitNak;
                return finish(i);
            }
            const std::uint32_t instance = q.port->instance;
            readPortBdt(client, peer, instance, [&, i, instance](PortTable &&t) {
                site::Reading &s = out.readings[i];
                if (t.code == kExitOk) {
                    s.table = std::move(t.bdt);
                    s.via = "network-port";
                    s.portInstance = instance;
                    out.seconds[i] = std::chrono::duration<double>(t.elapsed).count();
                } else {
                    s.table.reset();
                    s.failure = t.message;
                    out.codes[i] = t.code;
                }
                finish(i);
            });
        });
    };
    // Both the table and the revision are in.
    const auto decide = [&](std::size_t i) {
        const Slot &s = slots[i];
        if (s.finished || !s.tableDone || !s.revisionDone)
            return;
        if (out.readings[i].table && s.revision && *s.revision >= 17)
            return throughPort(i, {});
        finish(i);
    };

    for (std::size_t i = 0; i < n; ++i) {
        const site::Bbmd &b = file.bbmds[i];
        const Peer peer {b.address.address, b.address.port};
        if (b.path == site::WritePath::NetworkPort) {
            slots[i].tableDone = true;
            throughPort(i, {});
            continue;
        }
        if (b.path == site::WritePath::Auto) {
            slots[i].revisionRead =
                    client.readProperty(peer, {bacnet::kObjectDevice, bacnet::kMaxInstance},
                                        bacnet::kPropProtocolRevision, [&, i](Confirmed &&c) {
                                            slots[i].revisionDone = true;
                                            if (c.ack())
                                                slots[i].revision =
                                                        bacnet::unsignedValue(c.answer->data);
                                            decide(i);
                                        });
        } else {
            slots[i].revisionDone = true;
        }
        engine.submit(
                makeRequest(ctx, peer, bvll::Function::ReadBroadcastDistributionTable, request),
                [&, i, peer](Engine::Id, Outcome &&o) {
                    site::Reading &r = out.readings[i];
                    slots[i].tableDone = true;
                    std::string message;
                    const int code = judge(ctx, peer, o, message);
                    if (code == kExitOk) {
                        r.table = bvll::bdtEntriesOf(o.answer);
                        r.via = "bvll";
                        out.seconds[i] = std::chrono::duration<double>(o.elapsed).count();
                        return decide(i);
                    }
                    if (slots[i].revisionRead) {
                        engine.cancel(*slots[i].revisionRead);
                        slots[i].revisionDone = true;
                    }
                    if (code == kExitNak && file.bbmds[i].path == site::WritePath::Auto)
                        return throughPort(i, message);
                    r.failure = message;
                    out.codes[i] = code;
                    finish(i);
                });
    }
    const auto tablesIn = [&] {
        return std::all_of(slots.begin(), slots.end(),
                           [](const Slot &s) { return s.tableDone || s.finished; });
    };
    bool going = engine.runUntil(tablesIn, std::chrono::hours(24), interruptFd());
    if (going)
        going = engine.runUntil([&] { return pending == 0; }, kRevisionGrace, interruptFd());
    // Those that never told their revision are what Read-BDT showed.
    for (std::size_t i = 0; i < n && going; ++i) {
        if (!slots[i].finished && !slots[i].revisionDone) {
            engine.cancel(*slots[i].revisionRead);
            slots[i].revisionDone = true;
            finish(i);
        }
    }
    if (going)
        going = engine.runUntil([&] { return pending == 0; }, std::chrono::hours(24),
                                interruptFd());
    out.interrupted = !going;
    for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i].finished || (!out.readings[i].table && out.readings[i].failure.empty())) {
            out.readings[i].table.reset();
            out.readings[i].failure = "interrupted before it answered";
            out.codes[i] = kExitInterrupted;
        }
    }
    return out;
}

} // namespace ctl
