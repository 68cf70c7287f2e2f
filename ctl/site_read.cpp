/*
 * Reads the Broadcast Distribution Table of every BBMD in a site file at once on one engine,
 * writing one reading, time and exit code per BBMD in the file's order. run() starts each BBMD's
 * requests, wait() drives the engine until every BBMD is finished, and markUnanswered() labels
 * whatever never ended. Each BBMD's Slot records whether its Read-BDT answer and, on the auto
 * path, its Protocol_Revision answer have come; decide() acts only once both are in, and may send
 * the BBMD on to its Network Port. pending_ counts unfinished BBMDs, and finish() is the only
 * place it drops.
 */
#include "ctl/site_read.h"

#include "bacnet/names.h"
#include "bacnet/revision.h"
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

// Each BBMD: its Read-BDT (unless written through its port only) and, with auto,
// its Protocol_Revision: from 17 an auto write goes to the Network Port, and so
// its table is read there.
class SiteReader
{
public:
    // client_ takes its timeout and retry count from the common options; pending_ starts at the
    // BBMD count and reaches zero once each BBMD has been finished.
    SiteReader(Context &ctx, Engine &engine, const site::SiteFile &file)
        : ctx_(ctx), engine_(engine), file_(file),
          client_(engine, timeoutOf(ctx.common), ctx.common.retries), slots_(file.bbmds.size()),
          pending_(file.bbmds.size())
    {
        // The output vectors are sized up front so every callback can write at its own index;
        // seconds stays 0 and codes kExitOk unless a read sets them.
        const std::size_t n = file.bbmds.size();
        out_.readings.resize(n);
        out_.seconds.resize(n, 0);
        out_.codes.resize(n, kExitOk);
    }

    SiteRead run()
    {
        for (std::size_t i = 0; i < file_.bbmds.size(); ++i)
            start(i);
        // markUnanswered runs whether or not wait() was interrupted, so a BBMD left half done is
        // still given a failure text and code.
        out_.interrupted = !wait();
        markUnanswered();
        return std::move(out_);
    }

private:
    // tableDone and revisionDone gate decide(); revisionRead keeps the id of the Protocol_Revision
    // read so it can be cancelled; finished keeps pending_ from dropping twice for one BBMD.
    struct Slot
    {
        bool tableDone = false;
        bool revisionDone = false;
        std::optional<std::uint32_t> revision;
        std::optional<Engine::Id> revisionRead;
        bool finished = false;
    };

    Peer peerOf(std::size_t i) const
    {
        const site::Bbmd &b = file_.bbmds[i];
        return {b.address.address, b.address.port};
    }

    // A BBMD can reach here from tableCame, decide, the port callbacks and wait's cleanup, but
    // pending_ drops only on the first call.
    void finish(std::size_t i)
    {
        if (!slots_[i].finished) {
            slots_[i].finished = true;
            --pending_;
        }
    }

    void start(std::size_t i)
    {
        const site::WritePath path = file_.bbmds[i].path;
        // Written only through its port: no Read-BDT is sent, and tableDone is set so wait's first
        // phase does not wait for a table that will never come.
        if (path == site::WritePath::NetworkPort) {
            slots_[i].tableDone = true;
            return throughPort(i, {});
        }
        // Only auto needs the revision to choose a view; other paths mark it in at once, so
        // decide() waits for the table alone.
        if (path == site::WritePath::Auto)
            readRevision(i);
        else
            slots_[i].revisionDone = true;
        readBdt(i);
    }

    void readRevision(std::size_t i)
    {
        slots_[i].revisionRead =
                client_.readProperty(peerOf(i), {bacnet::kObjectDevice, bacnet::kMaxInstance},
                                     bacnet::kPropProtocolRevision, [this, i](Confirmed &&c) {
                                         // A refused or unanswered read still counts as in,
                                         // leaving revision empty, so decide() keeps the Read-BDT
                                         // table.
                                         slots_[i].revisionDone = true;
                                         if (c.ack())
                                             slots_[i].revision =
                                                     bacnet::unsignedValue(c.answer->data);
                                         decide(i);
                                     });
    }

    void readBdt(std::size_t i)
    {
        const Peer peer = peerOf(i);
        engine_.submit(
                makeRequest(ctx_, peer, bvll::Function::ReadBroadcastDistributionTable, request_),
                [this, i, peer](Engine::Id, Outcome &&o) { tableCame(i, peer, o); });
    }

    // On success the BVLL table is stored and decide() waits for the revision if it is still out.
    // On failure the revision read is cancelled, since its answer can no longer change the result,
    // and on the auto path a NAK falls back to the Network Port, carrying the NAK text so that a
    // second failure reports both.
    void tableCame(std::size_t i, const Peer &peer, const Outcome &o)
    {
        site::Reading &r = out_.readings[i];
        slots_[i].tableDone = true;
        std::string message;
        const int code = judge(ctx_, peer, o, message);
        if (code == kExitOk) {
            r.table = bvll::bdtEntriesOf(o.answer);
            r.via = "bvll";
            out_.seconds[i] = std::chrono::duration<double>(o.elapsed).count();
            return decide(i);
        }
        if (slots_[i].revisionRead) {
            engine_.cancel(*slots_[i].revisionRead);
            slots_[i].revisionDone = true;
        }
        if (code == kExitNak && file_.bbmds[i].path == site::WritePath::Auto)
            return throughPort(i, message);
        r.failure = message;
        out_.codes[i] = code;
        finish(i);
    }

    // Both the table and the revision are in.
    void decide(std::size_t i)
    {
        // Example: an auto BBMD whose Read-BDT came and whose revision read answered 19 is read
        // again through its port when bacnet::hasNetworkPort(19) holds; had the revision read
        // failed, revision stays empty and the Read-BDT table stands.
        const Slot &s = slots_[i];
        if (s.finished || !s.tableDone || !s.revisionDone)
            return;
        if (out_.readings[i].table && s.revision && bacnet::hasNetworkPort(*s.revision))
            return throughPort(i, {});
        finish(i);
    }

    // Through the Network Port: found (unless the file names it), then its property.
    void throughPort(std::size_t i, std::string whyNot)
    {
        const Peer peer = peerOf(i);
        InquiryOptions options;
        options.portInstance = file_.bbmds[i].portInstance;
        options.portProperties = false;
        // portProperties is off so the inquiry only locates the port. When it fails or finds none,
        // any Read-BDT table is cleared, the reason is prefixed with whyNot, and the code is the
        // inquiry's or kExitNak.
        inquire(client_, peer, options, [this, i, peer, whyNot](Inquiry &&q) {
            if (q.code != kExitOk || !q.port) {
                site::Reading &r = out_.readings[i];
                r.table.reset();
                r.failure = q.code != kExitOk ? q.failure : peer.text() + " has no Network Port";
                if (!whyNot.empty())
                    r.failure = whyNot + ", and " + r.failure;
                out_.codes[i] = q.code != kExitOk ? q.code : kExitNak;
                return finish(i);
            }
            const std::uint32_t instance = q.port->instance;
            readPortBdt(client_, peer, instance,
                        [this, i, instance](PortTable &&t) { portTableCame(i, instance, t); });
        });
    }

    // The port's table replaces the reading, or the reading is cleared on failure; either way the
    // BBMD ends here.
    void portTableCame(std::size_t i, std::uint32_t instance, PortTable &t)
    {
        site::Reading &s = out_.readings[i];
        if (t.code == kExitOk) {
            s.table = std::move(t.bdt);
            s.via = "network-port";
            s.portInstance = instance;
            out_.seconds[i] = std::chrono::duration<double>(t.elapsed).count();
        } else {
            s.table.reset();
            s.failure = t.message;
            out_.codes[i] = t.code;
        }
        finish(i);
    }

    // False when interrupted.
    bool wait()
    {
        // Three phases: up to 24 hours until every table is in, then at most kRevisionGrace for
        // the rest, then the BBMDs still waiting only on their revision are finished and the
        // engine runs until the port reads already started end.
        const auto tablesIn = [&] {
            return std::all_of(slots_.begin(), slots_.end(),
                               [](const Slot &s) { return s.tableDone || s.finished; });
        };
        const auto allIn = [&] { return pending_ == 0; };
        // Each runUntil returns false when the interrupt descriptor fires, and wait passes that
        // on.
        if (!engine_.runUntil(tablesIn, std::chrono::hours(24), interruptFd()))
            return false;
        if (!engine_.runUntil(allIn, kRevisionGrace, interruptFd()))
            return false;
        // Those that never told their revision are what Read-BDT showed.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].finished && !slots_[i].revisionDone) {
                engine_.cancel(*slots_[i].revisionRead);
                slots_[i].revisionDone = true;
                // Finished without decide(), so such a BBMD keeps its Read-BDT table and is not
                // read through its port.
                finish(i);
            }
        }
        return engine_.runUntil(allIn, std::chrono::hours(24), interruptFd());
    }

    void markUnanswered()
    {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            site::Reading &r = out_.readings[i];
            // Unfinished, or finished with neither a table nor a failure text: both are reported
            // as interrupted with kExitInterrupted.
            if (!slots_[i].finished || (!r.table && r.failure.empty())) {
                r.table.reset();
                r.failure = "interrupted before it answered";
                out_.codes[i] = kExitInterrupted;
            }
        }
    }

    Context &ctx_;
    Engine &engine_;
    const site::SiteFile &file_;
    DeviceClient client_;
    std::vector<Slot> slots_;
    std::size_t pending_;
    SiteRead out_;
    // Built once and sent unchanged to every BBMD.
    const std::vector<std::uint8_t> request_ = built(bvll::buildReadBroadcastDistributionTable);
};

} // namespace

SiteRead readSite(Context &ctx, Engine &engine, const site::SiteFile &file)
{
    return SiteReader(ctx, engine, file).run();
}

} // namespace ctl
