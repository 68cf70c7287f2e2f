// audit: every BBMD of a site read at once through one engine, the tables judged
// together by the audit core.

#include "audit/audit.h"
#include "audit/discovery.h"
#include "audit/file_check.h"
#include "audit/output.h"
#include "audit/probe.h"
#include "audit/probe_output.h"
#include "bacnet/names.h"
#include "bacnet/revision.h"
#include "bacnet/values.h"
#include "bdt/bdt_reader.h"
#include "bvll/answer.h"
#include "bvll/text_format.h"
#include "ctl/command_table.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/metrics_file.h"
#include "ctl/nat_option.h"
#include "ctl/network_port.h"
#include "ctl/output.h"
#include "ctl/output_file.h"
#include "ctl/probe.h"
#include "ctl/progress.h"
#include "metrics/audit_metrics.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;

// A site list of thousands of lines is a few hundred kilobytes.
constexpr std::size_t kListLimit = 64 << 20;

static_assert(kExitOk == audit::kExitClean && kExitAuditWarnings == audit::kExitWarnings
              && kExitAuditErrors == audit::kExitErrors);

struct AuditOptions
{
    std::vector<std::string> hosts;
    std::string from;
    bool discover = false;
    std::size_t max = audit::kDefaultMax;
    int prefix = -1; // none given
    std::vector<std::string> nat; // PUBLIC[:PORT]=PRIVATE[:PORT], checked while parsing
    std::string dot;
    bool probe = false;
    double probeWait = 2;
    int probeTtl = 30;
    bool dryRun = false;
    std::string metrics;
    std::string metricsSite;
};

audit::Answer answerOf(const Outcome &o)
{
    if (o.status != Outcome::Status::Answered)
        return audit::Silent {};
    if (o.kind.isResult)
        return audit::Nak {o.kind.resultCode};
    return bvll::bdtEntriesOf(o.answer);
}

// The report's headings ("error: one-way link (2)") in the colour of their weight.
std::string colouredReport(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        const char *sgr = line.starts_with("error: ") ? "\033[1;31m"
                : line.starts_with("warning: ")       ? "\033[1;33m"
                : line.starts_with("note: ")          ? "\033[1;36m"
                                                      : nullptr;
        if (sgr != nullptr && line.ends_with('\n'))
            out += sgr + std::string(line.substr(0, line.size() - 1)) + "\033[0m\n";
        else
            out += line;
        start = end;
    }
    return out;
}

// The list's own warnings and errors, as the check of a BDT file gives them.
void reportListProblems(Context &ctx, const std::string &path, const audit::List &list)
{
    for (const audit::FileProblem &p : list.problems)
        ctx.err() << "bbmdctl: audit: " << inputName(path) << ':' << p.line << ": "
                  << audit::name(p.severity) << ": " << p.text << '\n';
}

int auditCommand(Context &ctx, const AuditOptions &options)
{
    if (options.hosts.empty() && options.from.empty())
        throw UsageError("no BBMD to audit: give HOST[:PORT]... or --from FILE");
    std::vector<bvll::BipAddress> given;
    if (!options.from.empty()) {
        ctx.report["file"] = options.from;
        const audit::List list = audit::parseList(readInput(options.from, kListLimit));
        if (list.failure)
            return ctx.finish(kExitFileError,
                              bdt::failureMessage(inputName(options.from), *list.failure));
        reportListProblems(ctx, options.from, list);
        if (list.bbmds.empty() && options.hosts.empty())
            return ctx.finish(kExitFileError, inputName(options.from) + " lists no BBMD");
        given = list.bbmds;
    }
    for (const std::string &text : options.hosts) {
        const Peer peer = resolveUnicast(text);
        given.push_back({peer.address, peer.port});
    }
    // The graph's place is checked before anything is sent.
    std::optional<OutputFile> dot;
    if (!options.dot.empty())
        dot.emplace(options.dot, "the graph");
    // '--dot -' makes standard output the graph alone, for a pipe into dot.
    const bool graphOnStandardOutput = dot && dot->isStandardOutput();
    if (graphOnStandardOutput && ctx.common.json)
        throw UsageError("--dot - and --json would both be standard output");
    std::optional<MetricsFile> metricsFile;
    std::unordered_map<std::uint64_t, double> readSeconds;
    if (!options.metrics.empty())
        metricsFile.emplace(options.metrics, ctx.common.json);

    audit::Discovery discovery(std::move(given), options.discover, options.max);
    Engine engine;
    attachVerbose(ctx, engine);
    // -v writes whole lines to standard error; a bar redrawn between them would only garble them.
    Progress progress(ctx.err(), ctx.streams.errIsTerminal && !ctx.common.verbose);
    const auto request = built(bvll::buildReadBroadcastDistributionTable);
    std::size_t answered = 0;
    std::size_t silent = 0;
    std::size_t sendFailures = 0;
    std::string sendError;

    // Beside each table, its device's Protocol_Revision (device 4194303): asked once,
    // and given no longer than the tables took and a little more, so that a BBMD
    // that is no BACnet device costs the audit no timeout. A BBMD that refuses
    // Read-BDT and is of revision 17 or later is read through its Network Port.
    DeviceClient client(engine, timeoutOf(ctx.common), 0);
    struct Device
    {
        bvll::BipAddress address;
        bool answered = false; // to the revision's read
        std::optional<std::uint32_t> revision;
        std::optional<audit::Answer> nak; // its NAK, kept while its port may still tell
        bool trying = false; // its port is being read
        bool throughPort = false;
    };
    std::unordered_map<std::uint64_t, Device> devices;
    std::vector<Engine::Id> revisionReads;
    std::size_t revisionsPending = 0;
    std::size_t naks = 0; // NAKs not recorded yet
    bool closed = false; // what comes after the wait is too late

    std::function<void()> askNext;
    auto recorded = [&](const bvll::BipAddress &bbmd, audit::Answer answer) {
        discovery.record(bbmd, std::move(answer));
        askNext();
        progress.update(answered, silent, discovery.outstanding());
    };
    auto keepNak = [&](Device &d) {
        if (closed || !d.nak)
            return;
        audit::Answer nak = std::move(*d.nak);
        d.nak.reset();
        --naks;
        recorded(d.address, std::move(nak));
    };
    // Once both its NAK and its revision are in: its port's table, or the NAK.
    auto tryPort = [&](Device &d) {
        if (!d.nak || !d.answered || d.trying)
            return;
        if (!d.revision || !bacnet::hasNetworkPort(*d.revision))
            return keepNak(d);
        d.trying = true;
        const Peer peer {d.address.address, d.address.port};
        InquiryOptions asking;
        asking.portProperties = false;
        inquire(client, peer, asking, [&, peer](Inquiry &&q) {
            Device &dev = devices[peer.key()];
            if (!q.port)
                return keepNak(dev);
            readPortBdt(client, peer, q.port->instance, [&, peer](PortTable &&t) {
                Device &e = devices[peer.key()];
                if (closed || !e.nak)
                    return;
                if (t.code != kExitOk)
                    return keepNak(e);
                e.nak.reset();
                --naks;
                e.throughPort = true;
                recorded(e.address, std::move(t.bdt));
            });
        });
    };

    // Every BBMD handed out is asked at once; with --discover, each table that
    // arrives hands out the BBMDs it lists that are new, while the rest are still
    // being read.
    askNext = [&] {
        for (const bvll::BipAddress &bbmd : discovery.next()) {
            const Peer peer {bbmd.address, bbmd.port};
            devices[peer.key()].address = bbmd;
            ++revisionsPending;
            revisionReads.push_back(
                    client.readProperty(peer, {bacnet::kObjectDevice, bacnet::kMaxInstance},
                                        bacnet::kPropProtocolRevision, [&, peer](Confirmed &&c) {
                                            --revisionsPending;
                                            Device &d = devices[peer.key()];
                                            d.answered = true;
                                            if (c.ack())
                                                d.revision = bacnet::unsignedValue(c.answer->data);
                                            tryPort(d);
                                        }));
            engine.submit(makeRequest(ctx, peer, Function::ReadBroadcastDistributionTable, request),
                          [&, bbmd, peer](Engine::Id, Outcome &&o) {
                              showAnswer(ctx, peer, o);
                              readSeconds[audit::addressKey(bbmd)] =
                                      std::chrono::duration<double>(o.elapsed).count();
                              if (o.status == Outcome::Status::SendFailed && sendFailures++ == 0)
                                  sendError = o.error;
                              if (o.status == Outcome::Status::Answered)
                                  ++answered;
                              else
                                  ++silent;
                              audit::Answer answer = answerOf(o);
                              if (!std::holds_alternative<audit::Nak>(answer))
                                  return recorded(bbmd, std::move(answer));
                              Device &d = devices[peer.key()];
                              d.nak = std::move(answer);
                              ++naks;
                              tryPort(d);
                          });
        }
    };
    askNext();
    progress.update(answered, silent, discovery.outstanding(), true);
    bool finished = engine.runUntil([&] { return discovery.outstanding() == naks; },
                                    std::chrono::hours(24 * 365), interruptFd());
    if (finished && (revisionsPending > 0 || naks > 0))
        finished = engine.runUntil([&] { return revisionsPending == 0 && naks == 0; },
                                   std::chrono::milliseconds(300), interruptFd());
    // A BBMD that refused Read-BDT is read through its Network Port (about four round
    // trips), each read with the normal timeout and retries: over a slow link too.
    if (finished && naks > 0)
        finished = engine.runUntil([&] { return naks == 0; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                           timeoutOf(ctx.common) * (ctx.common.retries + 1) * 6)
                                           + std::chrono::seconds(1),
                                   interruptFd());
    for (const Engine::Id id : revisionReads)
        engine.cancel(id);
    closed = true;
    for (auto &[key, d] : devices)
        if (d.nak)
            discovery.record(d.address, std::move(*std::exchange(d.nak, std::nullopt)));
    for (auto &[key, d] : devices)
        discovery.describe(d.address, d.revision, d.throughPort);
    progress.update(answered, silent, discovery.outstanding(), true);
    progress.clear();
    if (!finished)
        return ctx.finish(kExitInterrupted,
                          "interrupted with " + std::to_string(discovery.outstanding())
                                  + " BBMDs still to answer");

    // Ctrl+C is heard in the analysis and while writing, however large the site.
    const audit::Stop stop = [] { return interrupted(); };
    const audit::Site &site = discovery.site();
    std::vector<audit::Finding> findings;
    try {
        audit::Options judging = discovery.options(
                options.prefix < 0 ? std::nullopt : std::optional<int>(options.prefix));
        for (const std::string &text : options.nat)
            judging.nat.push_back(parseNatOption(text));
        findings = audit::analyse(site, judging, stop);
    } catch (const audit::Interrupted &) {
        return ctx.finish(kExitInterrupted, "interrupted while judging the tables");
    }

    // The probe: measured on the same socket, judged beside the tables.
    std::optional<audit::Probe> probe;
    ProbeRun probed;
    ProbeSettings settings;
    settings.wait = std::chrono::milliseconds(std::llround(options.probeWait * 1000));
    settings.ttl = static_cast<std::uint16_t>(options.probeTtl);
    if (options.probe) {
        probe.emplace(site, probeNonce());
        const std::string plan = probePlan(*probe, settings);
        if (options.dryRun) {
            const auto example = audit::probeMessage({probe->nonce(), 0});
            if (ctx.common.json) {
                ctx.report["dry_run"] = true;
                ctx.report["plan"] = plan;
                ctx.report["octets"] = hexOctets(example);
            } else {
                ctx.out() << "would be " << plan << "\nthe probe through the first BBMD:\n"
                          << hexOctets(example) << '\n';
            }
            return ctx.finish(kExitOk);
        }
        if (ctx.streams.errIsTerminal)
            ctx.note(plan);
        probed = runProbe(ctx, engine, *probe, settings);
        // Otherwise a finding of the report.
        if (!probed.notDeleted.empty() && (probed.interrupted || probed.gaveUp))
            ctx.note("warning: " + bvll::counted(probed.notDeleted.size(), "BBMD", "BBMDs")
                     + " may still hold this station's entry (" + probed.notDeleted[0].text()
                     + (probed.notDeleted.size() > 1 ? ", ..." : "")
                     + ") until its time-to-live of " + std::to_string(settings.ttl)
                     + " s and the 30 s of grace run out");
        if (probed.interrupted || probed.gaveUp)
            return ctx.finish(kExitInterrupted,
                              std::string(probed.gaveUp ? "gave up on the deletes"
                                                        : "interrupted during the probe")
                                      + ": " + std::to_string(probed.deleted) + " of "
                                      + std::to_string(probed.registrations)
                                      + " registrations deleted");
        findings = audit::merged(std::move(findings), probe->findings());
    }
    int code = audit::exitCode(findings);
    // A send the system refused makes that BBMD silent; only when every send failed is
    // the audit itself a network error.
    std::string sendNote;
    if (sendFailures > 0) {
        sendNote = sendError
                + (sendFailures > 1
                           ? " (and " + std::to_string(sendFailures - 1) + " more sends failed)"
                           : std::string());
        if (answered == 0)
            code = kExitNetworkError;
        else
            ctx.note(sendNote + "; those BBMDs count as silent");
    }
    if (discovery.skipped() > 0)
        ctx.note("--max " + std::to_string(options.max) + " reached: "
                 + std::to_string(discovery.skipped()) + " BBMDs listed in tables were not read");
    if (discovery.notAsked() > 0)
        ctx.note(bvll::counted(discovery.notAsked(), "address", "addresses")
                 + " listed in tables cannot be a BBMD (broadcast, multicast, network address) "
                   "and were not asked");
    try {
        if (dot) {
            dot->write(probe ? audit::probeDot(site, findings, *probe)
                             : audit::dot(site, findings));
            dot->commit();
        }
        if (metricsFile) {
            const auto fdts = readForeignDeviceTables(ctx, engine, site);
            metricsFile->write(
                    metrics::fromAudit({siteLabel(options.metricsSite, options.from), &site,
                                        findings, probe ? &*probe : nullptr, &readSeconds, &fdts}));
        }
        if (ctx.common.json) {
            nlohmann::ordered_json head;
            head["schema"] = kJsonSchema;
            head["command"] = ctx.command;
            head["status"] = statusName(code);
            head["exit"] = code;
            if (code == kExitNetworkError)
                head["error"] = sendNote;
            if (!options.from.empty())
                head["file"] = options.from;
            head["skipped"] = discovery.skipped();
            head["not_asked"] = discovery.notAsked();
            std::vector<audit::JsonMember> more;
            if (probe) {
                nlohmann::ordered_json probeHead;
                probeHead["ttl"] = settings.ttl;
                probeHead["wait_ms"] = settings.wait.count();
                probeHead["deleted"] = probed.deleted;
                probeHead["not_deleted"] = nlohmann::ordered_json::array();
                for (const Peer &p : probed.notDeleted)
                    probeHead["not_deleted"].push_back(
                            {{"address", p.addressText()}, {"port", p.port}});
                probeHead["renewals"] = probed.renewals;
                probeHead["datagrams_sent"] = probed.datagramsSent;
                more.push_back({"probe", [&, probeHead](std::ostream &o) {
                                    audit::writeProbeJson(o, *probe, probeHead, stop);
                                }});
            }
            audit::writeJson(ctx.out(), site, findings, head, stop, more);
            ctx.reportWritten = true;
        } else {
            std::ostringstream text;
            audit::writeReport(text, site, findings, stop);
            if (probe)
                audit::writeProbeReport(text, *probe);
            std::ostream &to = graphOnStandardOutput ? ctx.err() : ctx.out();
            const bool terminal =
                    graphOnStandardOutput ? ctx.streams.errIsTerminal : ctx.streams.outIsTerminal;
            to << (ctx.colourOn(terminal) ? colouredReport(text.str()) : text.str());
        }
    } catch (const audit::Interrupted &) {
        return ctx.finish(kExitInterrupted, "interrupted while writing the report");
    }
    return ctx.finish(code, code == kExitNetworkError ? sendNote : std::string());
}

} // namespace

constexpr const char *kAuditFooter = R"(
Reads the Broadcast Distribution Table of every BBMD given (HOST[:PORT] arguments
and the entries of a --from file; masks in that file are ignored), all at once on
one socket: each request has its own --timeout and --retries, and a BBMD that
stays silent delays the audit by one timeout and its retries, not more. With
--discover every BBMD that a table lists is read as well, as soon as the table
arrives, until no new one appears or --max BBMDs have been read. On a terminal,
standard error shows a progress bar (answered, silent, left); nothing of it when
standard error is not a terminal, or with -v.

Then the tables are judged together; each finding is an error, a warning or a note:
  error    a BBMD that did not answer, or refused Read-BDT with a NAK
  error    a one-way link: A's table lists B, B's table does not list A
  error    one entry listed twice in one table (every broadcast forwarded twice)
  error    two BBMDs on one IP subnet, judged from the masks the tables hold, or
           from --prefix where every mask is 255.255.255.255 (a broadcast storm)
  error    a mask that is not contiguous; an entry whose address is its subnet's
           network or broadcast address under its own mask
  warning  a table unlike the one most BBMDs hold (with the difference)
  warning  a table that does not list its own BBMD
  warning  a mask other than 255.255.255.255 (two-hop distribution: it works only
           where routers pass directed broadcasts)
  warning  a BBMD listed in a table but not read (--max reached, or --discover off)
  note     a port other than 47808; a BBMD found by discovery that was not given
The report groups the findings by kind, errors first. --dot FILE writes a Graphviz
graph of the BBMDs and their links: a link both ways is a plain line, a one-way
link a red dashed arrow from the BBMD that lists to the one that does not, BBMDs
on one subnet are boxed in red, and silent, refusing and unread BBMDs are grey
(render it with 'dot -Tsvg FILE > site.svg').

--probe measures what the tables only promise. After the tables are read, the
socket registers as a foreign device with every BBMD that answered (time-to-live
--probe-ttl, default 30 s, renewed at half while the probe runs), sends one probe
through each BBMD A as a Distribute-Broadcast-To-Network, waits --probe-wait
seconds (default 2) and deletes every registration, also after Ctrl+C, SIGTERM or
SIGHUP (a second one gives up on the deletes). Each BBMD B that forwards A's probe
to this station's registration at B shows a working path A -> B; the copies are
counted and timed. A does not send its own probe back to its sender: A -> A is not
measured. Nothing else is sent. On a terminal, standard error first says what will
be sent to how many BBMDs; --dry-run says only that (after reading the tables).
The probe is a Who-Has for the object name "bbmdctl-probe NONCE N" (NONCE new on
each run, N the BBMD it entered through) limited to device instance 4194303,
which no device may have, without DNET: no device holds such an object, so none
answers, and none changes state. Beside the tables' findings:
  error    promised, not delivered: A lists B (255.255.255.255), the probe through
           A never came back from B (a firewall, NAT, another port); or nothing
           through A came back at all
  error    delivered more than once (a duplicate entry, a loop)
  error    forwards nothing to foreign devices: nothing came back from B though
           several BBMDs list it
  warning  delivered, not promised (through a directed broadcast that the routers
           pass, another path, a BBMD not in the audit)
  warning  refuses foreign devices: the registration or the probe was refused
  warning  address rewritten: a BBMD saw this station at another address (NAT)
The report adds the matrix (rows: the BBMD the probe entered; columns: the one it
came back from; o delivered, 2-9 + copies, x missing, ! not promised, . neither,
? not measured), --dot draws the measured links (solid; missing: red dashed), and
--json adds "probe".

JSON (--json): one object on standard output, also when the command fails:
  {"schema": 1, "command": "audit", "status": S, "exit": N, "file": "site.txt",
   "skipped": 0, "not_asked": 0,
   "bbmds": [{"address": "192.0.2.1", "port": 47808, "answer": "table",
              "bdt": [{"address": "192.0.2.2", "port": 47808,
                       "mask": "255.255.255.255"}]},
             {"address": "192.0.2.3", "port": 47808, "answer": "nak",
              "result": {"code": 32, "text": "Read Broadcast Distribution Table Nak"}},
             {"address": "192.0.2.4", "port": 47808, "answer": "silent"}],
   "findings": [{"kind": "one-way-link", "severity": "error", "text": "...",
                 "bbmds": [{"address": "...", "port": 47808}],
                 "entries": [{"address": "...", "port": 47808, "mask": "..."}],
                 "difference": {"usual_held_by": [...], "missing": [...],
                                "extra": [...], "masks": [{"address": "...",
                                "port": 47808, "here": "...", "usual": "..."}]}}],
   "summary": {"bbmds": 4, "errors": 2, "warnings": 0, "notes": 0}}
  status is "ok", "warnings" or "errors" (exit 0, 8, 9), or as for the other
  commands on failure, with "error" holding the message. "kind" is one of
  "silent", "nak", "one-way-link", "duplicate-entry", "shared-subnet",
  "non-contiguous-mask", "network-or-broadcast-address", "tables-differ",
  "missing-self", "two-hop-mask", "not-read", "other-port", "discovered",
  "not-unicast", with --nat "nat-contradiction", and with --probe "not-delivered",
  "delivered-more-than-once", "forwards-nothing", "delivered-not-promised",
  "refuses-foreign-devices", "address-rewritten"; "difference" only for "tables-differ". "skipped" counts the BBMDs
  that tables list and --max kept from being read, "not_asked" the addresses listed
  that cannot be a BBMD (broadcast, multicast, network addresses), never asked.
  The document is written as it is made, however large the site.
  With --probe, "probe": {"ttl": 30, "wait_ms": 2000, "deleted": 3,
   "not_deleted": [{"address", "port"}], "renewals": 0, "datagrams_sent": 9,
   "nonce": "16 hex digits", "registered": 3, "refused": 0, "silent": 0, "sent": 3,
   "copies": 6, "ignored": {"late", "other_run", "unknown_entry", "stranger", "other"},
   "bbmds": [{"address", "port", "registration": "registered", "probe": "sent",
              "seen_as": {"address", "port"} or null, "result": {...} if refused}],
   "links": [{"from": {...}, "to": {...}, "promise": "unicast", "entries": 1,
              "copies": 1, "first_ms": 0.2, "last_ms": 0.2, "state": "delivered"}]}
  "promise" is "unicast", "directed", "none" or "unknown" (no table); "state" is
  "delivered", "duplicated", "missing", "unexpected", "quiet" or "unmeasured".
  With --dry-run: {"dry_run": true, "plan": "...", "octets": "81 09 ..."}.
)";

constexpr const char *kAuditExitCodes = R"(Exit codes:
  0    no errors or warnings (notes alone are clean)
  8    warnings, and no error
  9    at least one error (a silent or refusing BBMD is one); with --probe also
       a promised link not delivered, a copy delivered twice, a BBMD that
       forwards nothing to foreign devices
  4    file error (the --from file, with the line and field; the --dot file)
  5    network error (a name that does not resolve, a bind or send that fails)
  64   bad command line
  130  interrupted (Ctrl+C) before every BBMD answered, or during the probe
       (its registrations are deleted first)
)";

std::vector<Command> auditCommands()
{
    return {{"audit", "Read every BBMD's table of a site at once and check them together",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<AuditOptions>();
                 sub.add_option("HOST[:PORT]", o->hosts,
                                "The BBMDs to read (any number; with or instead of --from)");
                 sub.add_option("--from", o->from,
                                "Read the BBMDs listed in this file: one BBMD a line, of any "
                                "length (a site's own BDT file will do; - : standard input)");
                 sub.add_flag("--discover", o->discover,
                              "Also read every BBMD that a table read lists, until no new one "
                              "appears");
                 sub.add_option("--max", o->max,
                                "With --discover, read at most this many BBMDs in all (default "
                                "1024; the BBMDs given are always read)")
                         ->check(CLI::Range(std::size_t {1}, std::size_t {1} << 20));
                 sub.add_option("--prefix", o->prefix,
                                "The site's prefix length (0-32), to tell BBMDs on one subnet "
                                "apart when every mask is 255.255.255.255")
                         ->check(CLI::Range(0, 32));
                 sub.add_option("--nat", o->nat,
                                "A BBMD behind NAT, reached at PUBLIC and holding PRIVATE "
                                "(repeatable): its two addresses count as one BBMD")
                         ->type_name("PUBLIC[:PORT]=PRIVATE[:PORT]")
                         ->check(CLI::Validator(
                                 [](std::string &t) {
                                     try {
                                         parseNatOption(t);
                                     } catch (const UsageError &e) {
                                         return std::string(e.what());
                                     }
                                     return std::string();
                                 },
                                 ""));
                 sub.add_option("--dot", o->dot,
                                "Also write the BBMDs and their links as a Graphviz graph to this "
                                "file (- : standard output)");
                 CLI::Option *probe = sub.add_flag(
                         "--probe", o->probe,
                         "Also measure the broadcast distribution: register with every "
                         "BBMD, send one harmless probe through each and see where it "
                         "comes back from");
                 sub.add_option("--probe-wait", o->probeWait,
                                "With --probe, seconds to wait for the copies, 0.001 to 86400 "
                                "(default 2)")
                         ->check(CLI::Validator(
                                 [](std::string &t) {
                                     return checkSeconds(t, kShortestWait, kLongestWait, false);
                                 },
                                 "SECONDS"))
                         ->needs(probe);
                 sub.add_option("--probe-ttl", o->probeTtl,
                                "With --probe, the registrations' time-to-live in seconds, "
                                "renewed at half (default 30)")
                         ->check(CLI::Range(1, 65535))
                         ->needs(probe);
                 sub.add_flag("--dry-run", o->dryRun,
                              "With --probe, read the tables and say what the probe would "
                              "send, without sending it")
                         ->needs(probe);
                 sub.add_option("--metrics", o->metrics,
                                "Also write the results as Prometheus metrics to this file, "
                                "whole or not at all (- : standard output)");
                 sub.add_option("--metrics-site", o->metricsSite,
                                "The metrics' site label (default: the name of the --from list "
                                "without its folder and extension, else \"default\")");
                 addCommon(sub, ctx.common, true);
                 sub.footer(std::string(kAuditFooter) + '\n' + kAuditExitCodes);
                 return [&ctx, o] { return auditCommand(ctx, *o); };
             }}};
}

} // namespace ctl
