// who-is: join the BBMD's network as a foreign device, ask every device through
// it, and list each device that answers once.

#include "bacnet/apdu.h"
#include "bacnet/names.h"
#include "bacnet/npdu.h"
#include "bacnet/services.h"
#include "bvll/text_format.h"
#include "ctl/command_table.h"
#include "ctl/fd_session.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/ipv6_common.h"
#include "ctl/options.h"
#include "ctl/output.h"
#include "ctl/who_is_list.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;

// Filled in by the option parser in whoIsCommands and held in a shared_ptr that the runner
// captures, so the reference WhoIsThroughBbmd keeps as options_ stays valid while the command
// runs.
struct WhoIsOptions
{
    std::string host;
    // Either empty or, because --range expects exactly two values, LOW then HIGH; rangeOf checks
    // them.
    std::vector<std::int64_t> range;
    // Seconds. sendWhoIsAndWait turns this into milliseconds, so 3 becomes 3000 ms.
    double wait = 3;
    // The CLI check of 1 to 65535 keeps this within the uint16_t it is cast to for the session.
    int ttl = 60;
    // The cap handed to DeviceList. I-Ams from devices beyond it are counted but not kept.
    std::size_t maxDevices = 100000;
    LocalOptions local;
    std::string linkInterface; // --local: BACnet/IPv6 multicast on this link
    // Read only on the --local path, through ipv6::multicastScope.
    std::string scope = "site";
};

// Who-Is through the BBMD as a Distribute-Broadcast-To-Network (the engine frames
// it in Annex U for an IPv6 BBMD).
std::vector<std::uint8_t> whoIsRequest(const std::optional<bacnet::InstanceRange> &range)
{
    // The message is a BVLL header of kHeaderSize octets followed by the NPDU. Its length field
    // counts the whole message, so an NPDU of N octets gives a length of N + kHeaderSize.
    const std::vector<std::uint8_t> npdu = whoIsNpdu(range);
    std::vector<std::uint8_t> out(npdu.size() + bvll::kHeaderSize);
    out[0] = bvll::kBvlcType;
    out[1] = static_cast<std::uint8_t>(Function::DistributeBroadcastToNetwork);
    bvll::writeU16(&out[2], static_cast<std::uint16_t>(out.size()));
    std::copy(npdu.begin(), npdu.end(), out.begin() + bvll::kHeaderSize);
    return out;
}

// What became of the registration's entry, for the message a command ends with.
std::string deletedText(const Asked &deleted)
{
    // A successful delete gives a fixed phrase. Otherwise the session's own message explains what
    // became of the entry.
    return deleted.code == kExitOk ? "the registration deleted again" : deleted.message;
}

// An empty range means a Who-Is without limits. The values are checked as int64 before they are
// narrowed to uint32, so negatives and oversized values are refused rather than wrapped. For
// example, --range 5 3 throws because HIGH is below LOW.
std::optional<bacnet::InstanceRange> rangeOf(const WhoIsOptions &options)
{
    if (options.range.empty())
        return std::nullopt;
    const auto low = options.range[0];
    const auto high = options.range[1];
    if (low < 0 || high < low || high > bacnet::kMaxInstance)
        throw UsageError("--range " + std::to_string(low) + ' ' + std::to_string(high)
                         + ": LOW and HIGH must be instances with 0 <= LOW <= HIGH <= "
                         + std::to_string(bacnet::kMaxInstance));
    return bacnet::InstanceRange {static_cast<std::uint32_t>(low),
                                  static_cast<std::uint32_t>(high)};
}

// who-is through one BBMD of either family, in steps: register, read how the BBMD
// sees this station, send the Who-Is and collect for the wait, delete the
// registration, report. A step that ends the command gives its exit code.
class WhoIsThroughBbmd
{
public:
    // Members are built in declaration order. engine_ exists before session_ takes it by
    // reference, and heard_ exists before collectIAms hands it to the engine. The TTL cast to
    // uint16_t is exact because the option is limited to 65535.
    WhoIsThroughBbmd(Context &ctx, const WhoIsOptions &options, const Peer &bbmd)
        : ctx_(ctx), options_(options), bbmd_(bbmd),
          engine_(registrationLocal(options.local, bbmd)), heard_(options.maxDevices),
          session_(ctx, engine_, bbmd, static_cast<std::uint16_t>(options.ttl))
    {
        attachVerbose(ctx_, engine_);
        // Every I-Am that comes while the session lasts; one entry per device.
        collectIAms(engine_, heard_);
    }

    // Each step that ends the command returns its exit code at once. Steps that may have left an
    // entry delete it through endSession first. Once the Who-Is has been attempted, the delete
    // always runs before the report, whether or not the wait was whole.
    int run(const std::optional<bacnet::InstanceRange> &range)
    {
        if (const auto ended = registerStation())
            return *ended;
        if (const auto ended = tellSeenAs())
            return *ended;
        const bool whole = sendWhoIsAndWait(range);
        // The session is ended before the report so that report can state whether the entry was
        // deleted.
        const Asked deleted = session_.end();
        return report(whole, deleted);
    }

private:
    // The end of a step after which the entry may be there: deleted, and said.
    std::string endSession()
    {
        // Records in the report whether the delete succeeded, for the paths that finish before
        // report runs.
        const Asked deleted = session_.end();
        ctx_.report["deleted"] = deleted.code == kExitOk;
        return deletedText(deleted);
    }

    std::optional<int> registerStation()
    {
        const Asked registered = session_.start();
        // Three outcomes end the command here. A request never sent, or one the BBMD answered with
        // a refusal, finishes without a delete. A request sent but not answered, such as one that
        // timed out, is followed by a delete.
        if (registered.code != kExitOk) {
            // Asked and not refused: the entry may be there all the same.
            if (!registered.outcome.sent()
                || registered.outcome.status == Outcome::Status::Answered)
                return ctx_.finish(registered.code, registered.message);
            return ctx_.finish(registered.code,
                               registered.message + "; no Who-Is sent; " + endSession());
        }
        // The registration succeeded, so the entry exists. A signal that came during it still gets
        // a delete before the command finishes.
        if (interrupted())
            return ctx_.finish(kExitInterrupted,
                               "interrupted as " + bbmd_.text()
                                       + " took the registration: no Who-Is sent; " + endSession());
        return std::nullopt;
    }

    std::optional<int> tellSeenAs()
    {
        // Reads the BBMD's table to find the entry this station holds there, and prints it.
        const SeenAs seen = session_.seenAs();
        ctl::tellSeenAs(ctx_, seen, false);
        // A signal during the read stops the command before the Who-Is is sent, and the entry is
        // deleted first.
        if (seen.interrupted)
            return ctx_.finish(kExitInterrupted,
                               "interrupted before " + bbmd_.text() + " answered "
                                       + fdtReadName(bbmd_) + ": no Who-Is sent; " + endSession());
        return std::nullopt;
    }

    // The broadcast through the BBMD: a NAK (0x0060; 0x00C0 over IPv6) says it
    // was not taken. False when a signal cut the wait short.
    bool sendWhoIsAndWait(const std::optional<bacnet::InstanceRange> &range)
    {
        // Both families carry the same whoIsRequest octets. Over IPv6 the request waits for a
        // Result and treats the IPv6 distribute-broadcast NAK code as a refusal.
        Request request = bbmd_.ipv6
                ? ipv6::resultRequest(ctx_, bbmd_, whoIsRequest(range), Request::Kind::Change,
                                      {bvll::ipv6::kDistributeBroadcastNak})
                : makeRequest(ctx_, bbmd_, Function::DistributeBroadcastToNetwork,
                              whoIsRequest(range));
        // The conversion truncates toward zero, so a wait of 0.0015 seconds becomes 1 ms.
        const auto wait = std::chrono::milliseconds(static_cast<long>(options_.wait * 1000));
        request.timeout = wait;
        // The request's timeout is the collection window and it has no retries, so the Who-Is goes
        // out once. Its wait and the wait for I-Ams end together.
        request.retries = 0;
        // The callback stores the outcome in sent_, which refusal and report read after the wait.
        const Engine::Id id = engine_.submit(
                std::move(request), [this](Engine::Id, Outcome &&o) { sent_ = std::move(o); });
        // The engine runs for the wait. Meanwhile the handler set up by collectIAms fills heard_.
        // The result is false when a signal cut the wait short.
        const bool whole = session_.runFor(wait);
        // Its wait is the command's: cut short, it must not hold up the delete.
        if (engine_.pending(id)) {
            // A request still pending when the wait ends gets an outcome holding only its attempts
            // so far. report then reads sent() from that outcome to tell an interrupted wait from
            // a Who-Is never sent.
            sent_.emplace();
            sent_->attempts = engine_.attempts(id);
            engine_.cancel(id);
        }
        return whole;
    }

    // The code of the BBMD's refusal of the Who-Is, if it refused.
    std::optional<std::string> refusal() const
    {
        // Only an answered request can carry a refusal. A timeout, a cancellation or no outcome at
        // all gives nullopt.
        if (!sent_ || sent_->status != Outcome::Status::Answered)
            return std::nullopt;
        if (bbmd_.ipv6) {
            // Over IPv6 the code comes from the Result message. A missing code, or the success
            // code, means there was no refusal.
            const auto code = ipv6::resultCodeOf(*sent_);
            if (!code || *code == bvll::ipv6::kResultSuccess)
                return std::nullopt;
            return ipv6::resultText(*code);
        }
        // Over IPv4, an answer that is not a BVLC-Result, or a Result of success, is not a
        // refusal.
        if (!sent_->kind.isResult || sent_->kind.resultCode == bvll::kResultSuccess)
            return std::nullopt;
        return resultCodeText(sent_->kind.resultCode);
    }

    int report(bool whole, const Asked &deleted)
    {
        // The report speaks of the Who-Is, not of the requests around it.
        for (const char *key : {"attempts", "elapsed_ms", "result"})
            ctx_.report.erase(key);
        // Set here again because the endSession path, which also sets it, was not taken.
        ctx_.report["deleted"] = deleted.code == kExitOk;
        if (bbmd_.ipv6)
            ctx_.report["station_vmac"] = bvll::ipv6::vmacText(engine_.vmac());
        // In JSON mode this leaves a writer in ctx.streamed that reads heard_. forget_ clears it
        // when this object goes.
        reportDevices(ctx_, heard_, engine_.drops());
        // A refusal outranks both an interruption and a failed delete. A failed delete then
        // appears only as a note beside the NAK exit.
        if (const auto refused = refusal()) {
            if (deleted.code != kExitOk)
                ctx_.note(deleted.message);
            return ctx_.finish(kExitNak,
                               bbmd_.text() + " refused to distribute the Who-Is: " + *refused);
        }
        // The interruption message depends on whether the Who-Is went out before the signal.
        if (!whole)
            return ctx_.finish(kExitInterrupted,
                               std::string(sent_ && sent_->sent()
                                                   ? "interrupted before the wait was over"
                                                   : "interrupted: no Who-Is sent")
                                       + "; " + deletedText(deleted));
        // A whole wait with a failed delete ends with the delete's own code and message.
        if (deleted.code != kExitOk)
            return ctx_.finish(deleted.code, deleted.message);
        return ctx_.finish(kExitOk);
    }

    Context &ctx_;
    // This refers to the options owned by the runner's shared_ptr, which outlives this object.
    const WhoIsOptions &options_;
    Peer bbmd_;
    // Declared before session_ so that it is built first, since the session works through it.
    Engine engine_;
    DeviceList heard_;
    // Declared after heard_, so it is destroyed before the list and clears the writer first.
    ForgetStreamed forget_ {ctx_}; // the list's writer must not outlive the list
    ForeignDeviceSession session_;
    // Empty until the request's callback or the cancellation in sendWhoIsAndWait fills it.
    std::optional<Outcome> sent_;
};

// rangeOf runs first, so a bad --range is refused on both paths. --local sends an IPv6 multicast
// on the link with no BBMD and no registration, and forbids HOST. Every other use needs HOST.
int whoIs(Context &ctx, const WhoIsOptions &options)
{
    const auto range = rangeOf(options);
    if (!options.linkInterface.empty()) {
        if (!options.host.empty())
            throw UsageError("--local asks the link, not a BBMD: no HOST with it");
        ipv6::WhoIsRequest r;
        // The link path takes the range as a plain low and high pair.
        if (range)
            r.range = std::pair(range->low, range->high);
        r.wait = options.wait;
        r.maxDevices = options.maxDevices;
        return ipv6::whoIsLocal(ctx, options.linkInterface, ipv6::multicastScope(options.scope), r);
    }
    if (options.host.empty())
        throw UsageError("HOST[:PORT] is required (or --local IFACE for BACnet/IPv6)");
    const Peer bbmd = resolveUnicast(options.host);
    // The BBMD is recorded before the session starts, so the report has it however the command
    // ends.
    ctx.report["bbmd"] = peerJson(bbmd);
    WhoIsThroughBbmd run(ctx, options, bbmd);
    return run.run(range);
}

} // namespace

constexpr const char *kWhoIsFooter = R"(
Joins the BBMD's network from here: registers this command's socket as a foreign
device (--ttl, renewed at half of it), reads the BBMD's Foreign Device Table to see
how the BBMD sees this station, sends one Who-Is through the BBMD as a
Distribute-Broadcast-To-Network (a global broadcast, DNET 65535, so that routers pass
it on), collects the I-Am answers for --wait seconds, deletes its registration and
lists each device once, by instance and the address it answered from:
  device 1001 192.0.2.10:47808 max-apdu 1476 segmented-both vendor 260
  device 2002 192.0.2.11:47808 network 5 mac 0A max-apdu 480 no-segmentation vendor 7
The address is the B/IP address the I-Am came from (a Forwarded-NPDU's originator, or
the sender); "network N mac M" is the routed network and MAC a router gave as its
source. One instance from several addresses is several lines and a warning. At most
--max-devices devices are kept; the I-Ams of others are counted in a note.
"BBMD A:P sees this station as X:Q" (standard error) is the entry the BBMD holds;
where X:Q is not this station's address, a NAT is between them and what the BBMD and
the devices send back goes to X:Q.
A signal before the Who-Is sends none; the registration is deleted however it ends,
and a delete that did not succeed is said ("the entry A:P may remain until its
time-to-live runs out"). A refused registration (0x0030) or Who-Is (0x0060) is a NAK.
Over BACnet/IPv6 the same, in Annex U's messages (NAKs 0x0090 and 0x00C0); the
table is the Network Port's BBMD_Foreign_Device_Table, and each line shows the
device's VMAC:
  device 2001 [2001:db8::7d1]:47808 VMAC 0007D1 max-apdu 1476 no-segmentation vendor 0

JSON: {"command": "who-is", "bbmd": {...}, "local": {"address": "...", "port": N},
       "seen_as": {"address": "...", "port": N} or null, "iams": 12, "drops": 0,
       "max_devices": 100000, "not_kept": 0, "duplicate_instances": 0,
       "devices": [{"instance": 1001, "address": {"address": "...", "port": 47808},
                    "network": 5, "mac": "0A", "max_apdu": 1476,
                    "segmentation": "segmented-both", "vendor": 260, "answers": 1,
                    "duplicate_instance": true (only then),
                    "vmac": "0007D1" (BACnet/IPv6)}], ...}
)";

// Each call to the lambda builds the who-is subcommand's options into a fresh WhoIsOptions and
// returns a Runner that calls whoIs with it.
std::vector<Command> whoIsCommands()
{
    return {{"who-is",
             "Join the BBMD's network as a foreign device, send a Who-Is through it and list "
             "the devices that answer",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<WhoIsOptions>();
                 addHostArgument(sub, o->host);
                 // HOST is made optional because --local runs without it. whoIs enforces that
                 // exactly one of HOST and --local is given.
                 sub.get_option("HOST[:PORT]")->required(false);
                 sub.add_option("--local", o->linkInterface,
                                "BACnet/IPv6: a multicast Who-Is to FF0X::BAC0 on this interface "
                                "instead of through a BBMD");
                 sub.add_option("--multicast-scope", o->scope,
                                "The group of --local: link (FF02), site (FF05, default), "
                                "organisation (FF08) or global (FF0E)");
                 // expected(2) means the vector holds exactly two values whenever it is not empty,
                 // which rangeOf relies on when it reads indices 0 and 1.
                 sub.add_option("--range", o->range, "Only devices with instances LOW to HIGH")
                         ->expected(2)
                         ->type_name("LOW HIGH");
                 sub.add_option("--wait", o->wait,
                                "Seconds to collect I-Am answers, 0.001 to 86400 (default 3)")
                         ->check(CLI::Validator(
                                 [](std::string &t) {
                                     // The wait text is checked against kShortestWait and
                                     // kLongestWait before it is stored.
                                     return checkSeconds(t, kShortestWait, kLongestWait, false);
                                 },
                                 "SECONDS"));
                 sub.add_option("--ttl", o->ttl,
                                "Time-to-live of the registration in seconds, renewed at half "
                                "(default 60)")
                         ->check(CLI::Range(1, 65535));
                 sub.add_option("--max-devices", o->maxDevices,
                                "Devices kept for the list, 1 to 10000000 (default 100000): the "
                                "I-Ams of others are counted, not kept")
                         ->check(CLI::Range(std::size_t {1}, std::size_t {10000000}));
                 addLocalOptions(sub, o->local);
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kWhoIsFooter));
                 // ctx is captured by reference and the options by shared pointer, so the parsed
                 // values survive until the runner is called.
                 return [&ctx, o] { return whoIs(ctx, *o); };
             }}};
}

} // namespace ctl
