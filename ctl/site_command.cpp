// site: a site file as the one desired state of all its BBMDs. init writes one
// from what the BBMDs hold; plan and check compare; apply writes every BBMD that
// differs and puts them all back when one fails; restore puts back a run's backups.

#include "audit/output.h"
#include "audit/probe.h"
#include "audit/probe_output.h"
#include "bvll/text_format.h"
#include "ctl/command_table.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/metrics_file.h"
#include "ctl/probe.h"
#include "ctl/site_apply.h"
#include "ctl/site_read.h"
#include "site/plan.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <sstream>
#include <unordered_set>

namespace ctl {
namespace {

using Json = nlohmann::ordered_json;

// Help footer shown after the site command's own help (set by sub.footer in siteCommands). The
// exit codes it lists must stay in step with what the commands below return. For example, plan's 8
// and 9 correspond to kExitAuditWarnings and kExitAuditErrors in planCommand.
constexpr const char *kSiteFooter = R"(
The site file (TOML; docs/site.example.toml explains every field):
  name = "plant-7"
  mesh = true                  # every BBMD lists every BBMD of the file, /32, itself first
  extra = ["203.0.113.10"]     # in every table too: a peer site's BBMD, not managed here
  [defaults]
  port = 47808                 # for addresses without one
  mask = "255.255.255.0"       # the BBMDs' subnets: two BBMDs on one subnet are an error
  [[bbmd]]
  address = "192.0.2.1"        # a.b.c.d[:port]
  write = "auto"               # auto | bvll | network-port | a Network Port instance
  public = "203.0.113.1"       # behind NAT: the address the other BBMDs list
  accept_foreign_devices = true
  table = ["192.0.2.1", "198.51.100.1:47809 255.255.255.0"]   # instead of mesh = true
Errors name the file, the line and the field.

  site init ADDR... > site.toml   a site file of what the BBMDs hold now (--discover:
                                  also every BBMD their tables list)
  site plan FILE                  per BBMD the changes (+ added, - removed, ~ mask;
                                  order not counted) and the path it is written by
  site check FILE                 drift and the audit's findings, for a timer
                                  (--metrics FILE for Prometheus)
  site apply FILE                 plan, confirm, back up every BBMD, write those that
                                  differ; on any failure put every written BBMD back
  site restore RUN-FOLDER         put every BBMD back to what a run backed up

Exit codes:
  0    nothing differs (plan, check); every BBMD written and verified (apply, restore)
  1-6  apply, restore: the first failure's code (as write-bdt), everything written
       was rolled back and verified
  8    plan: something differs; check: warnings (a drifted table), no error
  9    plan: the desired tables have errors (a one-way link, two BBMDs on one
       subnet), unless forced; check: at least one error
  4    the site file cannot be read (the message names the line and the field)
  64   bad command line
  130  interrupted
)";

// One options object shared by all five subcommands. Each subcommand binds and reads only its own
// fields, and siteCommands keeps it alive in a shared_ptr for the runner.
struct SiteOptions
{
    std::string file;
    std::vector<std::string> hosts;
    bool discover = false;
    // Caps how many BBMDs initCommand collects, counting the command-line ones. The command line
    // limits it to 1 through 2^20.
    std::size_t max = 1024;
    // Checked in initCommand by parsing a minimal site file that contains it.
    std::string name = "site";
    // Set by plan's --force. It is also bound through addApplyOptions for apply and restore.
    bool force = false;
    std::string metrics;
    // Empty means the metrics use the site file's name as their site label.
    std::string metricsSite;
    bool probe = false;
    // Seconds, turned into whole milliseconds with llround in checkCommand.
    double probeWait = 2;
    ApplySettings apply;
    // The RUN-FOLDER argument of restore.
    std::string run;
};

// Reads at most site::kLargestFile bytes and parses them. A parse failure is thrown as a FileError
// whose message comes from site::errorMessage with the input's display name; no partial SiteFile
// is ever returned.
site::SiteFile readSiteFile(const std::string &path)
{
    const auto text = readInput(path, site::kLargestFile);
    const site::Parsed parsed =
            site::parse({reinterpret_cast<const char *>(text.data()), text.size()});
    if (!parsed.site)
        throw FileError(site::errorMessage(inputName(path), *parsed.error));
    return *parsed.site;
}

// Common top members of every JSON document this file writes. The exit code appears both as a
// number and as its status name.
Json head(const Context &ctx, int code)
{
    return {{"schema", kJsonSchema},
            {"command", ctx.command},
            {"status", statusName(code)},
            {"exit", code}};
}

// Writes the document on one line (indent -1), without escaping non-ASCII. Invalid UTF-8 is
// replaced rather than thrown on. It then records on the context that the report was written.
void writeDocument(Context &ctx, Json document)
{
    ctx.out() << document.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    ctx.reportWritten = true;
}

// Shared exit for init, plan and check when readSite reports an interruption.
int interruptedRead(Context &ctx)
{
    return ctx.finish(kExitInterrupted, "interrupted while reading the BBMDs");
}

// A site file of what the BBMDs hold; --discover follows the tables.
int initCommand(Context &ctx, const SiteOptions &o)
{
    // Also guards the runner being reached with no hosts.
    if (o.hosts.empty())
        throw UsageError("no BBMD: give ADDR[:PORT]...");
    // Validates the name by parsing a tiny site file built around it, so the parser's own rules
    // for name decide. An empty name is rejected before the parse.
    if (o.name.empty()
        || !site::parse("name = \"" + o.name
                        + "\"\nmesh = true\n[[bbmd]]\naddress = \"192.0.2.1\"\n")
                    .site)
        throw UsageError("--name: 1 to 64 letters, digits, '-', '_' or '.'");
    site::SiteFile file;
    file.name = o.name;
    std::unordered_set<audit::AddressKey> seen;
    // Adds a BBMD only if the cap is not yet reached and its address key is new. Duplicates on the
    // command line and BBMDs that list each other are therefore taken once. Offers past the cap
    // are dropped silently.
    const auto offer = [&](const bvll::BipAddress &a) {
        if (seen.size() >= o.max || !seen.insert(audit::addressKey(a)).second)
            return;
        site::Bbmd b;
        b.address = a;
        file.bbmds.push_back(b);
    };
    // Command-line BBMDs go in first, in the order given, so the written file lists them first.
    for (const std::string &text : o.hosts) {
        const Peer p = resolveUnicast(text);
        offer({p.address, p.port});
    }
    Engine engine;
    attachVerbose(ctx, engine);
    std::vector<std::vector<bvll::BdtEntry>> tables;
    std::size_t read = 0;
    // Each pass reads only the BBMDs not read yet; discovery appends new ones to file.bbmds. The
    // loop ends when a pass offers nothing new. Example: two hosts whose tables list one unseen
    // /32 entry means the second pass reads just that one BBMD.
    while (read < file.bbmds.size()) {
        // The batch copies the site but keeps only the unread BBMDs. So readings[i] belongs to
        // batch.bbmds[i], which is file.bbmds[read + i].
        site::SiteFile batch = file;
        batch.bbmds.assign(file.bbmds.begin() + static_cast<std::ptrdiff_t>(read),
                           file.bbmds.end());
        const SiteRead r = readSite(ctx, engine, batch);
        if (r.interrupted)
            return interruptedRead(ctx);
        // Any BBMD that cannot be read ends init with that read's code, and no site file is
        // written.
        for (std::size_t i = 0; i < r.readings.size(); ++i) {
            if (!r.readings[i].table)
                return ctx.finish(r.codes[i],
                                  bvll::bipText(batch.bbmds[i].address)
                                          + " not read: " + r.readings[i].failure);
            // Every reading is either pushed or causes a return, so tables stays parallel to
            // file.bbmds.
            tables.push_back(*r.readings[i].table);
            // Records network-port only when the table was read that way; any other read is
            // recorded as auto.
            file.bbmds[read + i].path = r.readings[i].via == "network-port"
                    ? site::WritePath::NetworkPort
                    : site::WritePath::Auto;
        }
        read += r.readings.size();
        // Only entries with the all-ones mask are followed. Entries with any other mask are never
        // offered. At this point tables.size() equals read, so tables[i] is valid.
        if (o.discover)
            for (std::size_t i = read - r.readings.size(); i < read; ++i)
                for (const bvll::BdtEntry &e : tables[i])
                    if (e.mask == bvll::kAllOnesMask)
                        offer(e.bbmd);
    }
    std::vector<bvll::BipAddress> addresses;
    for (const site::Bbmd &b : file.bbmds)
        addresses.push_back(b.address);
    // Addresses and tables are parallel and in discovery order.
    const std::string text = site::writeSiteFile(o.name, addresses, tables);
    // In text mode, the TOML itself is the output, and the command returns without calling
    // ctx.finish.
    if (!ctx.common.json) {
        ctx.out() << text;
        return kExitOk;
    }
    Json doc = head(ctx, kExitOk);
    // In JSON mode, the TOML text is carried as a string inside the document.
    doc["site"] = {{"name", o.name}, {"site_file", text}};
    writeDocument(ctx, std::move(doc));
    return ctx.finish(kExitOk);
}

int planCommand(Context &ctx, const SiteOptions &o)
{
    const site::SiteFile file = readSiteFile(o.file);
    Engine engine;
    attachVerbose(ctx, engine);
    const SiteRead read = readSite(ctx, engine, file);
    if (read.interrupted)
        return interruptedRead(ctx);
    // readSite returns readings in file order, which makePlan pairs with file.bbmds.
    const site::Plan plan = site::makePlan(file, read.readings);
    // Refused tables without --force give the error code. Otherwise any differing BBMD gives the
    // warning code. Trace: refused, forced and nothing differing yields kExitOk.
    const int code = plan.refused() && !o.force ? kExitAuditErrors
            : plan.differing() > 0              ? kExitAuditWarnings
                                                : kExitOk;
    if (ctx.common.json) {
        Json doc = head(ctx, code);
        doc["file"] = o.file;
        doc["site"] = site::planJson(file, plan);
        writeDocument(ctx, std::move(doc));
    } else {
        // The text form gets force so it can show that refused tables were forced.
        ctx.out() << site::planText(file, plan, o.force);
    }
    return ctx.finish(code);
}

// A table that is not the site file's, as a finding of the audit's shape.
struct Drift
{
    // Position of the BBMD in file.bbmds.
    std::size_t index;
    // The result of bdt::diff from the held table to the desired one.
    std::vector<bdt::Change> changes;
};

// The tables as read, judged as the audit judges them; the BBMDs at the addresses
// their peers list.
struct HeldSite
{
    audit::Site held;
    std::unordered_map<audit::AddressKey, double> readSeconds;
    std::vector<Drift> drifts;
};

// Assumes read.readings, codes and seconds are parallel to file.bbmds. Each BBMD is entered once
// under its listedAs address, in file order.
HeldSite heldSite(const site::SiteFile &file, const SiteRead &read)
{
    HeldSite out;
    for (std::size_t i = 0; i < file.bbmds.size(); ++i) {
        const site::Reading &r = read.readings[i];
        const bvll::BipAddress at = file.bbmds[i].listedAs();
        if (r.table) {
            out.held.add(at, audit::tableOf(*r.table));
            out.readSeconds[audit::addressKey(at)] = read.seconds[i];
            // Drift compares the table as read against site::desiredTable for the same index; an
            // empty diff means no drift.
            auto changes = bdt::diff(*r.table, site::desiredTable(file, i));
            if (!changes.empty())
                out.drifts.push_back({i, std::move(changes)});
        } else if (read.codes[i] == kExitNak) {
            out.held.add(at, audit::Nak {});
        } else {
            out.held.add(at, audit::Silent {});
        }
        // Called for every BBMD, read or not, flagging those read through the Network Port path.
        out.held.describe(at, std::nullopt, r.via == "network-port");
    }
    return out;
}

// False when interrupted before the file was whole: the last file stays.
bool writeCheckMetrics(Context &ctx, Engine &engine, MetricsFile &metricsFile, const SiteOptions &o,
                       const site::SiteFile &file, const SiteRead &read, const HeldSite &h,
                       const std::vector<audit::Finding> &findings, const audit::Probe *probe)
{
    // Foreign Device Tables are read only here, after the BDTs. An interruption during this read
    // returns before anything is written, so the previous metrics file stays.
    const auto fdts = readForeignDeviceTables(ctx, engine, h.held);
    if (interrupted())
        return false;
    // Empty --metrics-site falls back to the site file's name.
    metrics::Run run = metrics::fromAudit({o.metricsSite.empty() ? file.name : o.metricsSite,
                                           &h.held, findings, probe, &h.readSeconds, &fdts});
    // Pairs run.bbmds[i] with file.bbmds[i] by position, bounded by both sizes. Drift is set only
    // for BBMDs whose table was read; the rest keep their default.
    for (std::size_t i = 0; i < run.bbmds.size() && i < file.bbmds.size(); ++i)
        if (read.readings[i].table)
            run.bbmds[i].drift = std::any_of(h.drifts.begin(), h.drifts.end(),
                                             [&](const Drift &d) { return d.index == i; });
    metricsFile.write(std::move(run));
    return true;
}

void writeCheckJson(Context &ctx, const SiteOptions &o, const site::SiteFile &file,
                    const HeldSite &h, const std::vector<audit::Finding> &findings,
                    const audit::Probe *probe, int code)
{
    // Lets the JSON writers cut output short once an interrupt arrives.
    const audit::Stop stop = [] { return interrupted(); };
    Json doc = head(ctx, code);
    doc["file"] = o.file;
    Json drift = Json::array();
    for (const Drift &d : h.drifts) {
        // Drift is reported under the file's address, not the listedAs address used in the held
        // site.
        const bvll::BipAddress &a = file.bbmds[d.index].address;
        drift.push_back({{"address", bvll::ipv4Text(a.address)},
                         {"port", a.port},
                         {"changes", site::changesJson(d.changes)}});
    }
    doc["site"] = {{"name", file.name}, {"drift", std::move(drift)}};
    std::vector<audit::JsonMember> more;
    // The probe member is added only when a probe ran; it is written through a callback while the
    // document is being written.
    if (probe)
        more.push_back({"probe", [&](std::ostream &out) {
                            audit::writeProbeJson(out, *probe, Json::object(), stop);
                        }});
    // audit::writeJson writes the document here rather than writeDocument, so reportWritten is set
    // by hand.
    audit::writeJson(ctx.out(), h.held, findings, doc, stop, more);
    ctx.reportWritten = true;
}

void writeCheckText(Context &ctx, const SiteOptions &o, const site::SiteFile &file,
                    const HeldSite &h, const std::vector<audit::Finding> &findings,
                    const audit::Probe *probe)
{
    // The whole text report is built in memory and written in one piece at the end.
    std::ostringstream text;
    if (!h.drifts.empty()) {
        // Drift warnings come before the audit's own report.
        text << "warning: table drift (" << h.drifts.size() << ")\n";
        for (const Drift &d : h.drifts) {
            text << "  " << bvll::bipText(file.bbmds[d.index].address) << " differs from " << o.file
                 << ":\n";
            for (const bdt::Change &c : d.changes)
                text << "    " << site::changeLine(c) << '\n';
        }
    }
    audit::writeReport(text, h.held, findings, [] { return interrupted(); });
    if (probe)
        audit::writeProbeReport(text, *probe);
    ctx.out() << text.str();
}

int checkCommand(Context &ctx, const SiteOptions &o)
{
    const site::SiteFile file = readSiteFile(o.file);
    // The metrics file is set up before any BBMD is read and is written only after the report's
    // data is complete.
    std::optional<MetricsFile> metricsFile;
    if (!o.metrics.empty())
        metricsFile.emplace(o.metrics, ctx.common.json);
    Engine engine;
    attachVerbose(ctx, engine);
    const SiteRead read = readSite(ctx, engine, file);
    if (read.interrupted)
        return interruptedRead(ctx);
    HeldSite h = heldSite(file, read);
    audit::Options options;
    // The audit is given the site file's prefix.
    options.prefix = file.prefix();
    std::vector<audit::Finding> findings = audit::analyse(h.held, options);

    std::optional<audit::Probe> probe;
    if (o.probe) {
        // The probe runs against the held site, using a fresh nonce.
        probe.emplace(h.held, probeNonce());
        ProbeSettings settings;
        // Example: the default 2 s becomes 2000 ms, and 0.0015 s rounds to 2 ms. checkSeconds
        // bounds the value on the command line.
        settings.wait = std::chrono::milliseconds(std::llround(o.probeWait * 1000));
        const ProbeRun run = runProbe(ctx, engine, *probe, settings);
        // Giving up is reported the same way as an interrupt.
        if (run.interrupted || run.gaveUp)
            return ctx.finish(kExitInterrupted, "interrupted during the probe");
        findings = audit::merged(std::move(findings), probe->findings());
    }
    // Findings set the base code. Any drift raises it to at least the warning code, and an error
    // code is kept.
    int code = audit::exitCode(findings);
    if (!h.drifts.empty())
        code = std::max(code, static_cast<int>(kExitAuditWarnings));
    const audit::Probe *p = probe ? &*probe : nullptr;
    // Metrics are written before the report. An interruption there ends the command with no
    // report.
    if (metricsFile && !writeCheckMetrics(ctx, engine, *metricsFile, o, file, read, h, findings, p))
        return ctx.finish(kExitInterrupted,
                          "interrupted while reading the Foreign Device Tables; "
                          "the metrics file is left as it was");
    if (ctx.common.json)
        writeCheckJson(ctx, o, file, h, findings, p, code);
    else
        writeCheckText(ctx, o, file, h, findings, p);
    return ctx.finish(code);
}

void fileArgument(CLI::App &sub, SiteOptions &o)
{
    // The shared required FILE positional of plan, check and apply.
    sub.add_option("FILE", o.file, "The site file (TOML; - : standard input)")->required();
}

} // namespace

namespace {

CLI::App *addInit(CLI::App &sub, Context &ctx, SiteOptions &o)
{
    CLI::App *init = sub.add_subcommand(
            "init", "Write a site file of what the BBMDs hold now (to standard output)");
    init->add_option("ADDR[:PORT]", o.hosts, "The BBMDs of the site")->required();
    init->add_flag("--discover", o.discover,
                   "Also every BBMD that a table read lists, until no new one appears");
    // Bounded from 1 to 2^20.
    init->add_option("--max", o.max, "With --discover, at most this many BBMDs (1024)")
            ->check(CLI::Range(std::size_t {1}, std::size_t {1} << 20));
    init->add_option("--name", o.name, "The site's name (default \"site\")");
    addCommon(*init, ctx.common, true);
    return init;
}

CLI::App *addPlan(CLI::App &sub, Context &ctx, SiteOptions &o)
{
    CLI::App *plan =
            sub.add_subcommand("plan", "Show per BBMD what writing the site file would change");
    fileArgument(*plan, o);
    plan->add_flag("--force", o.force, "Exit 8, not 9, when the desired tables have errors");
    addCommon(*plan, ctx.common, true);
    return plan;
}

CLI::App *addCheck(CLI::App &sub, Context &ctx, SiteOptions &o)
{
    CLI::App *check = sub.add_subcommand("check",
                                         "Find the BBMDs whose tables drifted from the site "
                                         "file, and the audit's findings");
    fileArgument(*check, o);
    check->add_option("--metrics", o.metrics,
                      "Also write the results as Prometheus metrics to this file, whole or not "
                      "at all (- : standard output)");
    check->add_option("--metrics-site", o.metricsSite,
                      "The metrics' site label (default: the site's name)");
    // Kept so that --probe-wait can require --probe.
    CLI::Option *probe = check->add_flag(
            "--probe", o.probe, "Also measure the broadcast distribution, as audit --probe does");
    check->add_option("--probe-wait", o.probeWait,
                      "With --probe, seconds to wait for the copies (default 2)")
            ->check(CLI::Validator(
                    [](std::string &t) {
                        // Accepts seconds between kShortestWait and kLongestWait.
                        return checkSeconds(t, kShortestWait, kLongestWait, false);
                    },
                    "SECONDS"))
            ->needs(probe);
    addCommon(*check, ctx.common, true);
    return check;
}

CLI::App *addApply(CLI::App &sub, Context &ctx, SiteOptions &o)
{
    CLI::App *apply = sub.add_subcommand("apply",
                                         "Write every BBMD that differs from the site file; on "
                                         "any failure put every BBMD written back");
    fileArgument(*apply, o);
    // Apply and restore bind the same ApplySettings and force through addApplyOptions.
    addApplyOptions(*apply, o.apply, o.force);
    addCommon(*apply, ctx.common, true);
    return apply;
}

void addRestore(CLI::App &sub, Context &ctx, SiteOptions &o)
{
    CLI::App *restore =
            sub.add_subcommand("restore", "Put every BBMD back to the tables a run of apply saved");
    restore->add_option("RUN-FOLDER", o.run, "The run's backup folder")->required();
    addApplyOptions(*restore, o.apply, o.force);
    addCommon(*restore, ctx.common, true);
}

} // namespace

std::vector<Command> siteCommands()
{
    return {{"site", "Keep a site's BBMDs as one desired state: init, plan, check, apply, restore",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 // CLI11 binds references into *o. The shared_ptr keeps it at one address and
                 // alive for as long as the returned runner exists.
                 auto o = std::make_shared<SiteOptions>();
                 // Exactly one subcommand must be given, which the runner relies on.
                 sub.require_subcommand(1, 1);
                 sub.footer(kSiteFooter);
                 CLI::App *init = addInit(sub, ctx, *o);
                 CLI::App *plan = addPlan(sub, ctx, *o);
                 CLI::App *check = addCheck(sub, ctx, *o);
                 CLI::App *apply = addApply(sub, ctx, *o);
                 addRestore(sub, ctx, *o);
                 // Checks the parsed subcommand in order. With exactly one required, restore is
                 // the only case left at the end.
                 return [&ctx, o, init, plan, check, apply]() {
                     if (init->parsed()) {
                         ctx.command = "site init";
                         return initCommand(ctx, *o);
                     }
                     if (plan->parsed()) {
                         ctx.command = "site plan";
                         return planCommand(ctx, *o);
                     }
                     if (check->parsed()) {
                         ctx.command = "site check";
                         return checkCommand(ctx, *o);
                     }
                     if (apply->parsed()) {
                         ctx.command = "site apply";
                         // The site file is read here, so an unreadable file throws before
                         // applyCommand touches any BBMD.
                         return applyCommand(ctx, readSiteFile(o->file), o->file, o->apply,
                                             o->force);
                     }
                     ctx.command = "site restore";
                     return restoreCommand(ctx, o->run, o->apply);
                 };
             }}};
}

} // namespace ctl
