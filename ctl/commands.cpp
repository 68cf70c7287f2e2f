#include "ctl/commands.h"

#include "audit/audit.h"
#include "audit/discovery.h"
#include "audit/output.h"
#include "bdt/bdt_diff.h"
#include "bdt/bdt_reader.h"
#include "bdt/bdt_writer.h"
#include "bvll/answer.h"
#include "bvll/display.h"
#include "bvll/port_text.h"
#include "ctl/capture.h"
#include "ctl/engine.h"
#include "ctl/help.h"
#include "ctl/interrupt.h"
#include "ctl/monitor.h"
#include "ctl/output.h"
#include "ctl/printer.h"
#include "ctl/progress.h"
#include "version.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;
using namespace std::chrono_literals;

struct Common
{
    double timeout = 3.0;
    int retries = 1;
    bool json = false;
    bool verbose = false;
    std::string color = "auto";
};

struct Context
{
    Streams streams;
    Common common;
    std::string command;
    json report;

    std::ostream &out() { return streams.out; }
    std::ostream &err() { return streams.err; }
    bool colourOn(bool terminal) const
    {
        if (common.color == "always")
            return true;
        if (common.color == "never")
            return false;
        const char *term = std::getenv("TERM");
        return terminal && std::getenv("NO_COLOR") == nullptr
                && !(term != nullptr && std::string_view(term) == "dumb");
    }

    void note(const std::string &text) { err() << "bbmdctl: " << command << ": " << text << '\n'; }

    // The one line on standard error, and with --json the report with its status.
    int finish(int code, const std::string &message = {})
    {
        if (!message.empty())
            note(message);
        if (common.json) {
            report["command"] = command;
            report["status"] = statusName(code);
            report["exit"] = code;
            if (!message.empty() && code != kExitOk)
                report["error"] = message;
            out() << report.dump() << '\n';
        }
        return code;
    }

    static const char *statusName(int code)
    {
        switch (code) {
        case kExitOk:
            return "ok";
        case kExitNak:
            return "nak";
        case kExitNoAnswer:
            return "no-answer";
        case kExitVerifyMismatch:
            return "verify-mismatch";
        case kExitFileError:
            return "file-error";
        case kExitNetworkError:
            return "network-error";
        case kExitAuditWarnings:
            return "warnings";
        case kExitAuditErrors:
            return "errors";
        case kExitInterrupted:
            return "interrupted";
        default:
            return "error";
        }
    }
};

std::chrono::milliseconds timeoutOf(const Common &c)
{
    return std::chrono::milliseconds(static_cast<long>(std::llround(c.timeout * 1000.0)));
}

Request makeRequest(const Context &ctx, const Peer &to, Function function,
                    std::span<const std::uint8_t> octets)
{
    Request r;
    r.to = to;
    r.function = function;
    r.octets.assign(octets.begin(), octets.end());
    r.timeout = timeoutOf(ctx.common);
    r.retries = ctx.common.retries;
    return r;
}

// -v: the window's log of this exchange on standard error.
void attachVerbose(Context &ctx, Engine &engine)
{
    if (!ctx.common.verbose)
        return;
    const bool colour = ctx.colourOn(ctx.streams.errIsTerminal);
    engine.onSent([&ctx, colour](Engine::Id, const Request &r, int attempt) {
        std::string text;
        TextLogView view(text, colour);
        view.AppendLine("sent to " + r.to.text() + (attempt > 1 ? " (retry)" : ""));
        bvll::ShowSent(view, {}, r.octets);
        ctx.err() << text;
    });
    engine.onUnmatched([&ctx, colour](const Arrival &a) {
        std::string text;
        TextLogView view(text, colour);
        view.AppendLine("ignored, from " + a.from.text() + ":");
        bvll::ShowReceived(view, {}, a.octets, a.from.addressText());
        ctx.err() << text;
    });
}

void showAnswer(Context &ctx, const Peer &from, const Outcome &o)
{
    if (!ctx.common.verbose || o.status != Outcome::Status::Answered)
        return;
    std::string text;
    TextLogView view(text, ctx.colourOn(ctx.streams.errIsTerminal));
    bvll::ShowReceived(view, {}, o.answer, from.addressText());
    ctx.err() << text;
}

std::string resultCodeText(std::uint16_t code)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", code);
    return std::string(hex) + std::string(bvll::resultText(code));
}

// 0 for an acknowledgement or a Result of success; otherwise the exit code and
// its message. Fills the report's "result" and "attempts".
int judge(Context &ctx, const Peer &peer, const Outcome &o, std::string &message)
{
    showAnswer(ctx, peer, o);
    ctx.report["attempts"] = o.attempts;
    if (o.status == Outcome::Status::SendFailed) {
        message = o.error;
        return kExitNetworkError;
    }
    if (o.status == Outcome::Status::NoAnswer) {
        if (interrupted()) {
            message = "interrupted before " + peer.text() + " answered";
            return kExitInterrupted;
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", ctx.common.timeout);
        message = "no answer from " + peer.text() + " in " + std::to_string(o.attempts)
                + (o.attempts == 1 ? " attempt" : " attempts") + " of " + seconds + " s";
        return kExitNoAnswer;
    }
    ctx.report["elapsed_ms"] = static_cast<double>(o.elapsed.count()) / 1000.0;
    if (!o.kind.isResult)
        return kExitOk;
    ctx.report["result"] = resultJson(o.kind.resultCode);
    if (o.kind.resultCode == bvll::kResultSuccess)
        return kExitOk;
    message = peer.text() + " answered with a NAK: " + resultCodeText(o.kind.resultCode);
    if (o.kind.resultCode == bvll::kWriteBdtNak)
        message += " (BBMDs of protocol revision 17 and later refuse this write by design; "
                   "configure them through their Network Port object)";
    return kExitNak;
}

std::vector<std::uint8_t> built(std::size_t (*build)(std::span<std::uint8_t>))
{
    bvll::PacketBuffer buffer {};
    return {buffer.begin(), buffer.begin() + static_cast<long>(build(buffer))};
}

// Resolves and runs one request; code 0 with the outcome, or the failure's code.
struct Asked
{
    int code = kExitOk;
    std::string message;
    Outcome outcome;
};

Asked ask(Context &ctx, Engine &engine, const Peer &peer, Function function,
          std::span<const std::uint8_t> octets)
{
    Asked a;
    a.outcome = exchange(engine, makeRequest(ctx, peer, function, octets), interruptFd());
    a.code = judge(ctx, peer, a.outcome, a.message);
    return a;
}

// "1 entry", "2 entries"
std::string counted(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// ---- read-bdt ----------------------------------------------------------------

int readBdt(Context &ctx, const std::string &hostText)
{
    const Peer peer = resolve(parseHostPort(hostText));
    ctx.report["bbmd"] = peer.text();
    Engine engine;
    attachVerbose(ctx, engine);
    const Asked a = ask(ctx, engine, peer, Function::ReadBroadcastDistributionTable,
                        built(bvll::buildReadBroadcastDistributionTable));
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    const auto entries = bvll::bdtEntriesOf(a.outcome.answer);
    if (ctx.common.json) {
        ctx.report["bdt"] = bdtJson(entries);
    } else {
        ctx.out() << bdt::writeText(
                entries, "Broadcast Distribution Table of " + hostText + " (" + peer.text() + ")");
    }
    return ctx.finish(kExitOk);
}

// ---- read-fdt ----------------------------------------------------------------

int readFdt(Context &ctx, const std::string &hostText)
{
    const Peer peer = resolve(parseHostPort(hostText));
    ctx.report["bbmd"] = peer.text();
    Engine engine;
    attachVerbose(ctx, engine);
    const Asked a = ask(ctx, engine, peer, Function::ReadForeignDeviceTable,
                        built(bvll::buildReadForeignDeviceTable));
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    const auto entries = bvll::fdtEntriesOf(a.outcome.answer);
    if (ctx.common.json) {
        ctx.report["fdt"] = fdtJson(entries);
    } else {
        for (const bvll::FdtEntry &e : entries)
            ctx.out() << fdtLine(e) << '\n';
    }
    return ctx.finish(kExitOk);
}

// ---- delete-fdt --------------------------------------------------------------

bvll::BipAddress entryAddress(const std::string &text)
{
    const HostPort hp = parseHostPort(text);
    bvll::BipAddress a;
    if (!parseIpv4(hp.host, a.address))
        throw UsageError("the entry \"" + text + "\" is not a.b.c.d[:port]");
    a.port = hp.port;
    return a;
}

std::vector<std::uint8_t> deleteRequest(const bvll::BipAddress &entry)
{
    bvll::PacketBuffer buffer {};
    const std::size_t n = bvll::buildDeleteForeignDeviceTableEntry(buffer, entry);
    return {buffer.begin(), buffer.begin() + static_cast<long>(n)};
}

json entryJson(const bvll::BipAddress &a)
{
    return {{"address", ipv4Text(a.address)}, {"port", a.port}};
}

int deleteFdt(Context &ctx, const std::string &hostText, const std::string &entryText)
{
    const bvll::BipAddress entry = entryAddress(entryText);
    const Peer peer = resolve(parseHostPort(hostText));
    ctx.report["bbmd"] = peer.text();
    ctx.report["entry"] = entryJson(entry);
    Engine engine;
    attachVerbose(ctx, engine);
    const Asked a =
            ask(ctx, engine, peer, Function::DeleteForeignDeviceTableEntry, deleteRequest(entry));
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << "deleted " << Peer {entry.address, entry.port}.text() << " from "
                  << peer.text() << '\n';
    return ctx.finish(kExitOk);
}

// ---- register ----------------------------------------------------------------

struct RegisterOptions
{
    int ttl = bvll::kRegisterTimeToLive;
    bool keep = false;
};

std::vector<std::uint8_t> registerRequest(std::uint16_t ttl)
{
    bvll::PacketBuffer buffer {};
    const std::size_t n = bvll::buildRegisterForeignDevice(buffer, ttl);
    return {buffer.begin(), buffer.begin() + static_cast<long>(n)};
}

int registerFd(Context &ctx, const std::string &hostText, const RegisterOptions &options)
{
    const auto ttl = static_cast<std::uint16_t>(options.ttl);
    const Peer peer = resolve(parseHostPort(hostText));
    Engine engine;
    attachVerbose(ctx, engine);
    const auto request = registerRequest(ttl);

    if (!options.keep) {
        ctx.report["bbmd"] = peer.text();
        ctx.report["ttl"] = ttl;
        const Asked a = ask(ctx, engine, peer, Function::RegisterForeignDevice, request);
        if (a.code != kExitOk)
            return ctx.finish(a.code, a.message);
        if (!ctx.common.json)
            ctx.out() << "registered with " << peer.text() << " for " << ttl << " s\n";
        return ctx.finish(kExitOk);
    }

    // Renews at half the time-to-live, sooner after a failed renewal; each renewal
    // is one line (one JSON object) of its own.
    const auto interval = std::chrono::milliseconds(std::max(1000, options.ttl * 500));
    for (int renewal = 1; !interrupted(); ++renewal) {
        ctx.report = json::object();
        ctx.report["bbmd"] = peer.text();
        ctx.report["ttl"] = ttl;
        ctx.report["renewal"] = renewal;
        ctx.report["time"] = isoTime(std::chrono::system_clock::now());
        const Asked a = ask(ctx, engine, peer, Function::RegisterForeignDevice, request);
        if (a.code == kExitInterrupted)
            break;
        const std::string when = clockText(std::chrono::system_clock::now());
        if (a.code == kExitOk) {
            if (!ctx.common.json)
                ctx.out() << when << " registered with " << peer.text() << " for " << ttl << " s\n";
            ctx.finish(kExitOk);
        } else {
            if (!ctx.common.json)
                ctx.out() << when << ' ' << a.message << '\n';
            ctx.finish(a.code, a.message);
            if (a.code == kExitNetworkError)
                return a.code;
        }
        ctx.out().flush();
        const auto wait = a.code == kExitOk ? interval : std::min(interval, 5000ms);
        if (!engine.runFor(wait, interruptFd()))
            break;
    }

    // Ctrl+C: take the entry the BBMD holds for this station off its table.
    const Peer self = engine.localTowards(peer);
    const bvll::BipAddress entry {self.address, self.port};
    ctx.report = json::object();
    ctx.report["bbmd"] = peer.text();
    ctx.report["event"] = "delete";
    ctx.report["entry"] = entryJson(entry);
    Asked a;
    a.outcome = exchange(
            engine,
            makeRequest(ctx, peer, Function::DeleteForeignDeviceTableEntry, deleteRequest(entry)));
    a.code = judge(ctx, peer, a.outcome, a.message);
    if (a.code != kExitOk)
        return ctx.finish(a.code, a.message);
    if (!ctx.common.json)
        ctx.out() << clockText(std::chrono::system_clock::now()) << " deleted the entry "
                  << self.text() << " from " << peer.text() << '\n';
    return ctx.finish(kExitOk);
}

// ---- write-bdt ---------------------------------------------------------------

struct WriteOptions
{
    std::string backup;
    bool noBackup = false;
    bool dryRun = false;
};

std::filesystem::path defaultBackupPath(const Peer &peer)
{
    std::filesystem::path state;
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        state = xdg;
    else if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
        state = std::filesystem::path(home) / ".local" / "state";
    else
        throw FileError("neither XDG_STATE_HOME nor HOME is set: give --backup FILE");
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm parts {};
    ::localtime_r(&t, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    const std::filesystem::path folder = state / "bbmdctl" / "backups";
    const std::string base = peer.addressText() + '_' + std::to_string(peer.port) + '-' + stamp;
    std::filesystem::path path = folder / (base + ".bdt");
    for (int n = 2; std::filesystem::exists(path); ++n)
        path = folder / (base + '-' + std::to_string(n) + ".bdt");
    return path;
}

void saveText(const std::filesystem::path &path, const std::string &text)
{
    std::error_code error;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file << text;
    file.close();
    if (!file)
        throw FileError("cannot write the backup " + path.string() + ": "
                        + std::strerror(errno ? errno : EIO));
}

json changesJson(const std::vector<bdt::Change> &changes)
{
    json list = json::array();
    for (const bdt::Change &c : changes) {
        using K = bdt::Change::Kind;
        const bvll::BdtEntry &e = c.kind == K::Removed ? c.before : c.after;
        json j = {{"change",
                   c.kind == K::Added             ? "added"
                           : c.kind == K::Removed ? "removed"
                                                  : "mask"},
                  {"address", ipv4Text(e.bbmd.address)},
                  {"port", e.bbmd.port}};
        if (c.kind == K::MaskChanged) {
            j["from"] = ipv4Text(c.before.mask);
            j["to"] = ipv4Text(c.after.mask);
        } else {
            j["mask"] = ipv4Text(e.mask);
        }
        list.push_back(std::move(j));
    }
    return list;
}

std::string changesText(const std::vector<bdt::Change> &changes, const char *prefix = "")
{
    std::string text;
    for (const bdt::Change &c : changes) {
        using K = bdt::Change::Kind;
        text += prefix;
        if (c.kind == K::Added)
            text += "+ " + bdt::entryText(c.after);
        else if (c.kind == K::Removed)
            text += "- " + bdt::entryText(c.before);
        else
            text += "~ " + bdt::entryText(c.before) + " -> " + ipv4Text(c.after.mask);
        text += '\n';
    }
    return text;
}

int writeBdt(Context &ctx, const std::string &hostText, const std::string &path,
             const WriteOptions &options)
{
    // 1. The whole file first: nothing is sent for a bad one.
    ctx.report["file"] = path;
    bvll::PacketBuffer buffer {};
    bvll::beginWriteBroadcastDistributionTable(buffer);
    const bdt::Result read = bdt::readFile(path, bvll::entryArea(buffer));
    if (!read.ok())
        return ctx.finish(kExitFileError, bdt::failureMessage(path, *read.failure()));
    const std::size_t length = bvll::completeWriteBroadcastDistributionTable(buffer, read.octets());
    const std::span<const std::uint8_t> request(buffer.data(), length);
    const std::vector<bvll::BdtEntry> wanted = bvll::bdtEntriesOf(request);

    const Peer peer = resolve(parseHostPort(hostText));
    ctx.report["bbmd"] = peer.text();
    Engine engine;
    attachVerbose(ctx, engine);

    // 2. The table it holds now, kept where it can be written back from.
    const Asked current = ask(ctx, engine, peer, Function::ReadBroadcastDistributionTable,
                              built(bvll::buildReadBroadcastDistributionTable));
    std::optional<std::vector<bvll::BdtEntry>> before;
    ctx.report["backup"] = nullptr;
    if (current.code == kExitOk) {
        before = bvll::bdtEntriesOf(current.outcome.answer);
        if (!options.noBackup) {
            const std::filesystem::path backup = options.backup.empty()
                    ? defaultBackupPath(peer)
                    : std::filesystem::path(options.backup);
            saveText(backup,
                     bdt::writeText(*before,
                                    "Broadcast Distribution Table of " + hostText + " ("
                                            + peer.text() + ") before a write, "
                                            + isoTime(std::chrono::system_clock::now())));
            ctx.report["backup"] = backup.string();
            ctx.note("backup of the current table: " + backup.string());
        }
    } else if (current.code == kExitInterrupted) {
        return ctx.finish(current.code, current.message);
    } else if (!options.noBackup) {
        return ctx.finish(current.code,
                          current.message
                                  + "; nothing written, as the current table could "
                                    "not be saved (--no-backup writes anyway)");
    } else {
        ctx.note(current.message + "; writing without knowing the current table");
    }
    ctx.report.erase("result");

    // 3. What will change.
    if (before) {
        const auto changes = bdt::diff(*before, wanted);
        ctx.report["changes"] = changesJson(changes);
        if (!ctx.common.json)
            ctx.out() << changesText(changes);
        if (changes.empty())
            ctx.note("the table already holds the file's "
                     + counted(wanted.size(), "entry", "entries"));
    } else {
        ctx.report["changes"] = nullptr;
    }
    ctx.report["dry_run"] = options.dryRun;
    if (options.dryRun) {
        ctx.report["octets"] = hexOctets(request);
        if (!ctx.common.json) {
            std::string text;
            TextLogView view(text, ctx.colourOn(ctx.streams.outIsTerminal));
            bvll::ShowSent(view, {}, request);
            ctx.out() << "would send to " << peer.text() << ":\n" << text;
        }
        return ctx.finish(kExitOk);
    }

    // 4. Write, then read it back.
    const Asked written =
            ask(ctx, engine, peer, Function::WriteBroadcastDistributionTable, request);
    if (written.code != kExitOk)
        return ctx.finish(written.code, written.message);
    const json result = ctx.report["result"];
    const Asked back = ask(ctx, engine, peer, Function::ReadBroadcastDistributionTable,
                           built(bvll::buildReadBroadcastDistributionTable));
    ctx.report["result"] = result;
    if (back.code != kExitOk)
        return ctx.finish(back.code, "written, but reading it back failed: " + back.message);
    const auto after = bvll::bdtEntriesOf(back.outcome.answer);
    const auto mismatch = bdt::diff(wanted, after);
    ctx.report["verified"] = mismatch.empty();
    if (!mismatch.empty()) {
        ctx.report["mismatch"] = changesJson(mismatch);
        if (!ctx.common.json)
            ctx.out() << changesText(mismatch, "differs: ");
        return ctx.finish(kExitVerifyMismatch,
                          peer.text() + " acknowledged the write but holds another table ("
                                  + counted(mismatch.size(), "difference", "differences") + ")");
    }
    ctx.note("written and verified: " + counted(after.size(), "entry", "entries"));
    return ctx.finish(kExitOk);
}

// ---- audit ---------------------------------------------------------------------

static_assert(kExitOk == audit::kExitClean && kExitAuditWarnings == audit::kExitWarnings
              && kExitAuditErrors == audit::kExitErrors);

struct AuditOptions
{
    std::vector<std::string> hosts;
    std::string from;
    bool discover = false;
    std::size_t max = audit::kDefaultMax;
    int prefix = -1; // none given
    std::string dot;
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

int auditCommand(Context &ctx, const AuditOptions &options)
{
    if (options.hosts.empty() && options.from.empty())
        throw UsageError("no BBMD to audit: give HOST[:PORT]... or --from FILE");
    std::vector<bvll::BipAddress> given;
    if (!options.from.empty()) {
        ctx.report["file"] = options.from;
        audit::List list = audit::readList(options.from);
        if (list.failure)
            return ctx.finish(kExitFileError, bdt::failureMessage(options.from, *list.failure));
        if (list.bbmds.empty() && options.hosts.empty())
            return ctx.finish(kExitFileError, options.from + " lists no BBMD");
        given = std::move(list.bbmds);
    }
    for (const std::string &text : options.hosts) {
        const Peer peer = resolve(parseHostPort(text));
        given.push_back({peer.address, peer.port});
    }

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

    // Every BBMD handed out is asked at once; with --discover, each table that
    // arrives hands out the BBMDs it lists that are new, while the rest are still
    // being read.
    std::function<void()> askNext = [&] {
        for (const bvll::BipAddress &bbmd : discovery.next()) {
            const Peer peer {bbmd.address, bbmd.port};
            engine.submit(makeRequest(ctx, peer, Function::ReadBroadcastDistributionTable, request),
                          [&, bbmd, peer](Engine::Id, Outcome &&o) {
                              showAnswer(ctx, peer, o);
                              if (o.status == Outcome::Status::SendFailed && sendFailures++ == 0)
                                  sendError = o.error;
                              if (o.status == Outcome::Status::Answered)
                                  ++answered;
                              else
                                  ++silent;
                              discovery.record(bbmd, answerOf(o));
                              askNext();
                              progress.update(answered, silent, discovery.outstanding());
                          });
        }
    };
    askNext();
    progress.update(answered, silent, discovery.outstanding(), true);
    const bool finished = engine.run(interruptFd());
    progress.update(answered, silent, discovery.outstanding(), true);
    progress.clear();
    if (!finished)
        return ctx.finish(kExitInterrupted,
                          "interrupted with " + std::to_string(discovery.outstanding())
                                  + " BBMDs still to answer");

    const audit::Site &site = discovery.site();
    const auto findings = audit::analyse(
            site,
            discovery.options(options.prefix < 0 ? std::nullopt
                                                 : std::optional<int>(options.prefix)));
    const int code = audit::exitCode(findings);
    if (!options.dot.empty()) {
        std::ofstream file(options.dot, std::ios::binary | std::ios::trunc);
        if (file)
            file << audit::dot(site, findings);
        file.close();
        if (!file)
            return ctx.finish(kExitFileError,
                              "cannot write the graph " + options.dot + ": "
                                      + std::strerror(errno ? errno : EIO));
    }
    if (discovery.skipped() > 0)
        ctx.note("--max " + std::to_string(options.max) + " reached: "
                 + std::to_string(discovery.skipped()) + " BBMDs listed in tables were not read");
    if (ctx.common.json) {
        ctx.report.update(json::parse(audit::json(site, findings)));
        ctx.report["summary"]["skipped"] = discovery.skipped();
    } else {
        const std::string text = audit::report(site, findings);
        ctx.out() << (ctx.colourOn(ctx.streams.outIsTerminal) ? colouredReport(text) : text);
    }
    if (sendFailures > 0)
        return ctx.finish(kExitNetworkError,
                          sendError
                                  + (sendFailures > 1 ? " (and " + std::to_string(sendFailures - 1)
                                                     + " more sends failed)"
                                                      : std::string()));
    return ctx.finish(code);
}

// ---- monitor and decode --------------------------------------------------------

struct FilterOptions
{
    bool noBroadcasts = false;
    bool noHeader = false;
    bool noDecode = false;
    bool summary = false;
    bool time = false;
    std::vector<std::string> from;
    std::vector<std::string> functions;
};

ShowOptions showOptions(const Context &ctx, const FilterOptions &f)
{
    ShowOptions s;
    s.broadcasts = !f.noBroadcasts;
    s.header = !f.noHeader;
    s.decode = !f.noDecode;
    s.summary = f.summary;
    s.time = f.time;
    s.json = ctx.common.json;
    s.colour = ctx.colourOn(ctx.streams.outIsTerminal);
    for (const std::string &text : f.from) {
        bvll::Ipv4 a;
        if (!parseIpv4(text, a))
            throw UsageError("--from \"" + text + "\" is not an IPv4 address");
        s.from.push_back(a);
    }
    for (const std::string &text : f.functions) {
        char *end = nullptr;
        errno = 0;
        const unsigned long code = std::strtoul(text.c_str(), &end, 0);
        if (text.empty() || *end != '\0' || errno != 0 || code > 0xFF)
            throw UsageError("--function \"" + text + "\" is not a code from 0 to 0xFF");
        s.functions.push_back(static_cast<std::uint8_t>(code));
    }
    return s;
}

int monitorCommand(Context &ctx, const FilterOptions &filters, MonitorOptions options)
{
    options.show = showOptions(ctx, filters);
    const MonitorCounts counts = runMonitor(options, ctx.out(), interruptFd());
    ctx.note(std::to_string(counts.shown) + " datagrams shown, " + std::to_string(counts.dropped)
             + " dropped by the system");
    return kExitOk;
}

int decodeCommand(Context &ctx, const std::string &path, const FilterOptions &filters,
                  const std::vector<int> &ports, std::size_t count)
{
    Printer printer(showOptions(ctx, filters));
    std::vector<std::uint16_t> extra;
    for (const int p : ports)
        extra.push_back(static_cast<std::uint16_t>(p));
    CaptureCounts counts;
    try {
        counts = readCapture(path, extra, [&](const CaptureDatagram &d) {
            if (count != 0 && printer.shown() >= count)
                return;
            printer.show(d.time, d.from, d.payload);
            if (printer.buffer().size() > (1 << 16)) {
                ctx.out().write(printer.buffer().data(),
                                static_cast<std::streamsize>(printer.buffer().size()));
                printer.buffer().clear();
            }
        });
    } catch (const FileError &e) {
        ctx.out().write(printer.buffer().data(),
                        static_cast<std::streamsize>(printer.buffer().size()));
        ctx.note(path + ": " + e.what());
        return kExitFileError;
    }
    ctx.out().write(printer.buffer().data(), static_cast<std::streamsize>(printer.buffer().size()));
    ctx.note(std::to_string(printer.shown()) + " datagrams shown of "
             + std::to_string(counts.datagrams) + " BVLL datagrams in "
             + std::to_string(counts.packets) + " packets");
    return kExitOk;
}

// ---- the command line ----------------------------------------------------------

void addCommon(CLI::App *sub, Common &c, bool requests)
{
    if (requests) {
        sub->add_option("--timeout", c.timeout, "Seconds to wait for each answer (default 3)")
                ->check(CLI::PositiveNumber);
        sub->add_option("--retries", c.retries,
                        "Requests sent again after a timeout before giving up (default 1)")
                ->check(CLI::Range(0, 100));
        sub->add_flag("-v,--verbose", c.verbose,
                      "Show the requests sent, the answer and ignored datagrams on standard error");
    }
    sub->add_flag("--json", c.json, "Machine-readable output (see JSON below)");
    sub->add_option("--color", c.color, "Colour the log lines: auto (on a terminal), always, never")
            ->check(CLI::IsMember({"auto", "always", "never"}));
}

void addFilters(CLI::App *sub, FilterOptions &f)
{
    sub->add_flag("--no-broadcasts", f.noBroadcasts,
                  "Show only Original-Unicast-NPDU (bbmdtool's \"Show Broadcasts\" off)");
    sub->add_flag("--no-header", f.noHeader,
                  "Leave the four BVLL header octets out of the dump (\"Show BVLL Header\" off)");
    sub->add_flag("--no-decode", f.noDecode,
                  "No decoded summary, only the dump (\"Verbose Mode\" off)");
    sub->add_option("--from", f.from, "Only datagrams from this IPv4 address (repeatable)");
    sub->add_option("--function", f.functions,
                    "Only this BVLC function code, e.g. 0x0A or 10 (repeatable)");
    sub->add_flag("--summary", f.summary, "One line per datagram: time, sender, function, length");
    sub->add_flag("--time", f.time, "A timestamp line before each message");
}

std::string requestFooter(const char *own)
{
    return std::string(own) + '\n' + help::kJsonCommon + '\n' + help::kExitCodes;
}

std::string datagramFooter(const char *own)
{
    return std::string(own) + '\n' + help::kDatagramJson + '\n' + help::kExitCodes;
}

} // namespace

int run(int argc, const char *const *argv, Streams streams)
{
    Context ctx {streams, {}, {}, json::object()};
    CLI::App app {"bbmdctl: read, write and watch BACnet Broadcast Management Devices over "
                  "BACnet/IP (BVLL on UDP)",
                  "bbmdctl"};
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", std::string(bbmd::kVersion));
    app.footer(help::kMainFooter);

    std::string host;
    std::string file;
    std::string entry;
    RegisterOptions reg;
    WriteOptions write;
    FilterOptions filters;
    MonitorOptions monitor;
    std::string monitorPort = "47808";
    std::string bindText = "0.0.0.0";
    double duration = 0;
    std::vector<int> decodePorts;
    std::size_t decodeCount = 0;

    const auto hostArg = [&](CLI::App *sub) {
        sub->add_option("HOST[:PORT]", host,
                        "The BBMD: a name or an IPv4 address; the port (default 47808) takes the "
                        "forms 47808, 0xBAC0, $BAC0, xBAC0")
                ->required();
    };

    CLI::App *readBdtCmd = app.add_subcommand("read-bdt",
                                              "Read the Broadcast Distribution Table; "
                                              "prints it as a BDT file");
    hostArg(readBdtCmd);
    addCommon(readBdtCmd, ctx.common, true);
    readBdtCmd->footer(requestFooter(help::kReadBdtFooter));

    CLI::App *writeBdtCmd = app.add_subcommand(
            "write-bdt",
            "Write a BDT file to the BBMD: check, back up, show the changes, write, "
            "verify");
    hostArg(writeBdtCmd);
    writeBdtCmd->add_option("FILE", file, "The BDT file to write")->required();
    writeBdtCmd->add_option("--backup", write.backup,
                            "Save the current table here (default: a time-stamped file under "
                            "$XDG_STATE_HOME/bbmdctl/backups)");
    writeBdtCmd->add_flag("--no-backup", write.noBackup,
                          "Save no backup, and write even when the current table cannot be read");
    writeBdtCmd->add_flag("--dry-run", write.dryRun,
                          "Stop after showing the changes and the octets that would be sent");
    addCommon(writeBdtCmd, ctx.common, true);
    writeBdtCmd->footer(requestFooter(help::kWriteBdtFooter));

    CLI::App *readFdtCmd =
            app.add_subcommand("read-fdt",
                               "Read the Foreign Device Table: address:port, time-to-live and time "
                               "remaining per entry");
    hostArg(readFdtCmd);
    addCommon(readFdtCmd, ctx.common, true);
    readFdtCmd->footer(requestFooter(help::kReadFdtFooter));

    CLI::App *registerCmd =
            app.add_subcommand("register", "Register this station as a foreign device");
    hostArg(registerCmd);
    registerCmd->add_option("--ttl", reg.ttl, "Time-to-live in seconds (default 600)")
            ->check(CLI::Range(0, 65535));
    registerCmd->add_flag("--keep", reg.keep,
                          "Renew at half the time-to-live until Ctrl+C, then delete the entry");
    addCommon(registerCmd, ctx.common, true);
    registerCmd->footer(requestFooter(help::kRegisterFooter));

    CLI::App *deleteCmd =
            app.add_subcommand("delete-fdt", "Delete an entry of the Foreign Device Table");
    hostArg(deleteCmd);
    deleteCmd->add_option("ADDR[:PORT]", entry, "The entry to delete: an IPv4 address and port")
            ->required();
    addCommon(deleteCmd, ctx.common, true);
    deleteCmd->footer(requestFooter(help::kDeleteFdtFooter));

    CLI::App *monitorCmd = app.add_subcommand(
            "monitor", "Print every BVLL datagram that arrives, as bbmdtool logs it in its window");
    monitorCmd->add_option("--port", monitorPort, "UDP port to listen on (default 47808)");
    monitorCmd->add_option("--bind", bindText, "Local IPv4 address to listen on (default 0.0.0.0)");
    monitorCmd->add_option("--pcap", monitor.pcap,
                           "Also write every datagram to this capture file (pcap, IPv4 link type)");
    monitorCmd->add_option("--count", monitor.count,
                           "Stop after showing this many datagrams (0: no limit)");
    monitorCmd->add_option("--duration", duration, "Stop after this many seconds (0: no limit)")
            ->check(CLI::NonNegativeNumber);
    addFilters(monitorCmd, filters);
    addCommon(monitorCmd, ctx.common, false);
    monitorCmd->footer(datagramFooter(help::kMonitorFooter));

    CLI::App *decodeCmd = app.add_subcommand(
            "decode", "Print every BVLL datagram of a pcap or pcapng capture file");
    decodeCmd->add_option("FILE", file, "The capture file")->required();
    decodeCmd
            ->add_option("--port", decodePorts,
                         "Also take UDP datagrams of this port as BVLL (repeatable)")
            ->check(CLI::Range(0, 65535));
    decodeCmd->add_option("--count", decodeCount,
                          "Stop after showing this many datagrams (0: no limit)");
    addFilters(decodeCmd, filters);
    addCommon(decodeCmd, ctx.common, false);
    decodeCmd->footer(datagramFooter(help::kDecodeFooter));

    AuditOptions auditOptions;
    CLI::App *auditCmd = app.add_subcommand(
            "audit", "Read every BBMD's table of a site at once and check them together");
    auditCmd->add_option("HOST[:PORT]", auditOptions.hosts,
                         "The BBMDs to read (any number; with or instead of --from)");
    auditCmd->add_option("--from", auditOptions.from,
                         "Read the BBMDs listed in this BDT file (a site's own BDT file will do)");
    auditCmd->add_flag("--discover", auditOptions.discover,
                       "Also read every BBMD that a table read lists, until no new one appears");
    auditCmd->add_option("--max", auditOptions.max,
                         "With --discover, read at most this many BBMDs in all (default 1024; "
                         "the BBMDs given are always read)")
            ->check(CLI::Range(std::size_t {1}, std::size_t {1} << 20));
    auditCmd->add_option("--prefix", auditOptions.prefix,
                         "The site's prefix length (0-32), to tell BBMDs on one subnet apart "
                         "when every mask is 255.255.255.255")
            ->check(CLI::Range(0, 32));
    auditCmd->add_option("--dot", auditOptions.dot,
                         "Also write the BBMDs and their links as a Graphviz graph to this file");
    addCommon(auditCmd, ctx.common, true);
    auditCmd->footer(std::string(help::kAuditFooter) + '\n' + help::kAuditExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        streams.out << (app.get_subcommands().empty()
                                ? app.help()
                                : app.get_subcommands().front()->help("bbmdctl"));
        return kExitOk;
    } catch (const CLI::CallForAllHelp &) {
        streams.out << app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::CallForVersion &) {
        streams.out << "bbmdctl " << bbmd::kVersion << '\n';
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        if (what.empty())
            what = "bad command line";
        streams.err << "bbmdctl: " << what << " (bbmdctl --help)\n";
        return kExitUsage;
    }

    CLI::App *chosen = app.get_subcommands().front();
    ctx.command = chosen->get_name();
    try {
        if (chosen == readBdtCmd)
            return readBdt(ctx, host);
        if (chosen == readFdtCmd)
            return readFdt(ctx, host);
        if (chosen == deleteCmd)
            return deleteFdt(ctx, host, entry);
        if (chosen == registerCmd)
            return registerFd(ctx, host, reg);
        if (chosen == writeBdtCmd)
            return writeBdt(ctx, host, file, write);
        if (chosen == auditCmd)
            return auditCommand(ctx, auditOptions);
        if (chosen == decodeCmd)
            return decodeCommand(ctx, file, filters, decodePorts, decodeCount);
        const auto port = bvll::parsePortText(monitorPort);
        if (!port)
            throw UsageError("--port \"" + monitorPort + "\" is not a port");
        monitor.local.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*port) & 0xFFFF);
        if (!parseIpv4(bindText, monitor.local.address))
            throw UsageError("--bind \"" + bindText + "\" is not an IPv4 address");
        monitor.duration = std::chrono::milliseconds(std::llround(duration * 1000.0));
        return monitorCommand(ctx, filters, monitor);
    } catch (const UsageError &e) {
        streams.err << "bbmdctl: " << ctx.command << ": " << e.what() << " (bbmdctl " << ctx.command
                    << " --help)\n";
        return kExitUsage;
    } catch (const NetworkError &e) {
        return ctx.finish(kExitNetworkError, e.what());
    } catch (const FileError &e) {
        return ctx.finish(kExitFileError, e.what());
    }
}

int run(const std::vector<std::string> &args, Streams streams)
{
    std::vector<const char *> argv {"bbmdctl"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return run(static_cast<int>(argv.size()), argv.data(), streams);
}

} // namespace ctl
