// write-bdt: the safe write of a BDT file to a BBMD: check, back up, show the
// changes, write, read back.

#include "audit/audit.h"
#include "audit/file_check.h"
#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bacnet/values.h"
#include "bdt/bdt_diff.h"
#include "bdt/bdt_reader.h"
#include "bdt/bdt_reader6.h"
#include "bdt/bdt_writer.h"
#include "bvll/answer.h"
#include "bvll/display.h"
#include "bvll/text_format.h"
#include "ctl/bdt_write.h"
#include "ctl/command_table.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_commands.h"
#include "ctl/ipv6_common.h"
#include "ctl/network_port.h"
#include "ctl/options.h"
#include "ctl/output.h"
#include "ctl/output_file.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

namespace ctl {
namespace {

using bvll::Function;
using nlohmann::json;

// Filled in by the option parser. via is limited to auto, bvll and network-port, and port, when
// given, is the Network Port instance.
struct WriteOptions
{
    std::string host;
    std::string file;
    std::string backup;
    bool noBackup = false;
    bool dryRun = false;
    bool allowEmpty = false;
    bool force = false;
    std::string via = "auto";
    std::optional<std::uint32_t> port;
    bool activate = false;
    std::string passwordFile;
};

// A BDT file is small; anything far larger is not one.
constexpr std::size_t kInputLimit = 16 << 20;

// A removed entry is described by its state before the change, and any other by its state after. A
// mask change reports the old and new masks, and any other change reports the entry's mask.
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

json changesJson(const std::vector<bdt::Change6> &changes)
{
    json list = json::array();
    for (const bdt::Change6 &c : changes) {
        // IPv6 changes are only removals or additions, so anything not removed is reported as
        // added.
        const bool removed = c.kind == bdt::ChangeKind::Removed;
        json j = ipv6::addressJson(removed ? c.before : c.after);
        j["change"] = removed ? "removed" : "added";
        list.push_back(std::move(j));
    }
    return list;
}

// The ReinitializeDevice password: from a file or the environment, never the
// command line, where every user's ps would show it. Checked with the command line.
std::optional<std::string> password(const WriteOptions &o)
{
    // A password file takes precedence over BBMDCTL_PASSWORD, and an empty variable counts as
    // unset. The file is read up to 4096 octets, and one trailing CRLF or LF is removed. For
    // example, "secret\r\n" becomes "secret", while "secret\n\n" keeps one newline.
    std::optional<std::string> p;
    if (!o.passwordFile.empty()) {
        const std::vector<std::uint8_t> text = readInput(o.passwordFile, 4096);
        p.emplace(text.begin(), text.end());
        if (p->ends_with("\r\n"))
            p->resize(p->size() - 2);
        else if (p->ends_with('\n'))
            p->pop_back();
    } else if (const char *env = std::getenv("BBMDCTL_PASSWORD"); env != nullptr && *env != '\0') {
        p.emplace(env);
    }
    // A password found without --activate is dropped unchecked. checkCommandLine has already
    // refused --password-file without --activate, so only the environment variable can reach this
    // case.
    if (!p || !o.activate)
        return std::nullopt;
    // checkPassword returns the reason when the password is refused, and the error names the
    // source it came from.
    if (const auto why = checkPassword(*p))
        throw UsageError(
                (o.passwordFile.empty() ? std::string("BBMDCTL_PASSWORD") : "--password-file")
                + ": " + *why);
    return p;
}

// The CLI check limits via to three values, so Auto here stands for "auto".
WritePath pathOf(const std::string &via)
{
    return via == "bvll"            ? WritePath::Bvll
            : via == "network-port" ? WritePath::NetworkPort
                                    : WritePath::Auto;
}

// Everything that can be judged before a datagram is sent.
void checkCommandLine(const WriteOptions &o)
{
    // The backup path is compared both by text and by sameFile, which also catches two different
    // paths naming one file.
    if (!o.backup.empty() && (o.backup == o.file || sameFile(o.backup, o.file)))
        throw UsageError("--backup " + o.backup
                         + " is the file to write: the backup would replace it");
    if (o.backup == "-")
        throw UsageError("--backup - : a backup must be a file");
    if (o.activate && o.via == "bvll")
        throw UsageError("--activate: a BVLL write needs no activation");
    if (!o.passwordFile.empty() && !o.activate)
        throw UsageError("--password-file is for --activate");
    // Both would read standard input, and the first read would consume what the second needs.
    if (o.passwordFile == "-" && o.file == "-")
        throw UsageError("--password-file - and FILE - cannot both be standard input");
}

// An empty table written would forward no broadcast: only on request.
int refuseEmpty(Context &ctx, const WriteOptions &o, bool empty)
{
    // Returning kExitOk lets the caller go on to the write.
    if (empty && !o.allowEmpty)
        return ctx.finish(kExitFileError,
                          inputName(o.file)
                                  + " holds no entry: writing it would empty the BBMD's table, "
                                    "and it would forward no broadcast (--allow-empty writes it)");
    return kExitOk;
}

// The file read and checked whole: nothing is sent for a bad one. The exit code
// when it stops the write.
int readTable(Context &ctx, const WriteOptions &o, std::vector<bvll::BdtEntry> &wanted)
{
    // The file is parsed straight into the entry area of a Write-BDT message, and the entries are
    // then decoded back from that message. wanted therefore holds exactly what the message would
    // carry. File remarks can stop the write unless --force is given, and the empty check comes
    // last.
    ctx.report["file"] = o.file;
    const std::vector<std::uint8_t> text = readInput(o.file, kInputLimit);
    bvll::PacketBuffer buffer {};
    bvll::beginWriteBroadcastDistributionTable(buffer);
    const bdt::Result read = bdt::parse(text, bvll::entryArea(buffer));
    if (!read.ok())
        return ctx.finish(kExitFileError, bdt::failureMessage(inputName(o.file), *read.failure()));
    const std::size_t length = bvll::completeWriteBroadcastDistributionTable(buffer, read.octets());
    wanted = bvll::bdtEntriesOf(std::span<const std::uint8_t>(buffer.data(), length));
    if (const int code = reportFileRemarks(ctx, o.file, text, o.force); code != kExitOk)
        return code;
    return refuseEmpty(ctx, o, wanted.empty());
}

// The same for BACnet/IPv6, one B/IPv6 address a line.
int readTable(Context &ctx, const WriteOptions &o, std::vector<bvll::ipv6::Address> &wanted)
{
    // The IPv6 form has no remark report: a parse failure is the only file error before the empty
    // check.
    ctx.report["file"] = o.file;
    const bdt::Result6 read = bdt::parseIpv6(readInput(o.file, kInputLimit));
    if (!read.ok())
        return ctx.finish(kExitFileError, bdt::failureMessage(inputName(o.file), *read.failure));
    wanted = read.entries;
    return refuseEmpty(ctx, o, wanted.empty());
}

// Both overloads let reportState write read_bdt_before for either family.
json tableJson(std::span<const bvll::BdtEntry> table)
{
    return bdtJson(table);
}

json tableJson(std::span<const bvll::ipv6::Address> table)
{
    return ipv6::bdtJson6({table.begin(), table.end()});
}

// The report of the write, from its state alone.
template<class Entry> void reportState(Context &ctx, const BdtWriteStateOf<Entry> &s, bool dryRun)
{
    // Most keys appear only when the state has them. Some are written as explicit nulls when they
    // apply but are unknown: protocol_revision once a revision or port is known, changes_pending
    // on the network-port path, and backup and changes always.
    json &r = ctx.report;
    if (!s.via.empty())
        r["via"] = s.via;
    if (s.portInstance)
        r["network_port"] = {{"instance", *s.portInstance}};
    if (s.protocolRevision || s.portInstance)
        r["protocol_revision"] = s.protocolRevision ? json(*s.protocolRevision) : json(nullptr);
    if (s.entriesThatFit)
        r["entries_that_fit"] = *s.entriesThatFit;
    r["backup"] = s.backup ? json(*s.backup) : json(nullptr);
    r["changes"] = s.changes ? changesJson(*s.changes) : json(nullptr);
    r["dry_run"] = dryRun;
    if (s.viewsDiffered) {
        r["views_differed"] = true;
        r["read_bdt_before"] = tableJson(*s.otherView);
    }
    if (!s.dryRunOctets.empty())
        r["octets"] = hexOctets(s.dryRunOctets);
    if (s.result)
        r["result"] = resultJson(*s.result);
    if (!s.answer.empty())
        r["answer"] = s.answer;
    // "written" is left out only for a dry run that sent nothing, and "verified" appears only once
    // something was sent.
    if (s.sent || !dryRun)
        r["written"] = s.written;
    if (s.changesPending || s.via == "network-port")
        r["changes_pending"] = s.changesPending ? json(*s.changesPending) : json(nullptr);
    if (s.activated)
        r["activated"] = *s.activated;
    if (s.sent)
        r["verified"] = s.verified;
    if (!s.mismatchVia.empty()) {
        r["mismatch"] = changesJson(s.mismatch);
        r["mismatch_via"] = s.mismatchVia;
    }
}

// --dry-run: the request that would be sent, decoded and in hexadecimal.
template<class Entry>
void showDryRun(Context &ctx, const Peer &peer, const BdtWriteStateOf<Entry> &s)
{
    // JSON mode already holds the octets in the report, and a state without dry-run octets has
    // nothing to show.
    if (ctx.common.json || s.dryRunOctets.empty())
        return;
    if (!s.dryRunText.empty()) {
        ctx.out() << "would send to " << peer.text() << ": " << s.dryRunText << '\n';
        const std::string hex = hexOctets(s.dryRunOctets);
        // hexOctets spends three characters per octet, so each line covers 16 octets and the
        // substring drops the trailing space. For 20 octets (60 characters), line one is
        // characters 0 to 46 and line two starts at 48.
        for (std::size_t at = 0; at < hex.size(); at += 16 * 3)
            ctx.out() << "  " << hex.substr(at, 16 * 3 - 1) << '\n';
        return;
    }
    std::string shown;
    TextLogView view(shown, ctx.colourOn(ctx.streams.outIsTerminal));
    // Without ready-made text, the octets are decoded by the same display used for sent datagrams.
    bvll::ShowSent(view, {}, s.dryRunOctets);
    ctx.out() << "would send to " << peer.text() << ":\n" << shown;
}

// The steps, the report and the exit code: the same for both families.
template<class Entry>
int runWrite(Context &ctx, const WriteOptions &options, BdtWriteInputOf<Entry> &input)
{
    // Copies the command line into the input of the write. The steps themselves happen in
    // writeBdtTable.
    input.targetName = options.host;
    input.portInstance = options.port;
    input.backupPath = options.backup;
    input.noBackup = options.noBackup;
    input.activate = options.activate;
    input.force = options.force;
    input.dryRun = options.dryRun;
    input.timeout = timeoutOf(ctx.common);
    input.retries = ctx.common.retries;

    Engine engine;
    attachVerbose(ctx, engine);
    BdtWriteReporter reporter;
    reporter.note = [&ctx](const std::string &text) { ctx.note(text); };
    // Changes are printed only as text. In JSON mode they reach the report through reportState
    // instead.
    reporter.show = [&ctx](const std::string &text) {
        if (!ctx.common.json)
            ctx.out() << text;
    };
    reporter.answered = [&ctx](const Peer &from, const Outcome &o) { showAnswer(ctx, from, o); };
    const auto result = writeBdtTable(engine, input, reporter);
    reportState(ctx, result.state, options.dryRun);
    // The dry-run request is printed only when the outcome is done, after the state has gone into
    // the report.
    if (result.outcome.done())
        showDryRun(ctx, input.target, result.state);
    return ctx.finish(exitCode(result.outcome.kind), result.outcome.message);
}

// The command line and the password are checked before any file is read or datagram sent. A host
// part containing ':' selects BACnet/IPv6, which writes only through the Network Port. The IPv6
// path resolves HOST before reading the file, while the IPv4 path reads and checks the file first.
int writeBdt(Context &ctx, const WriteOptions &options)
{
    checkCommandLine(options);
    const std::optional<std::string> checkedPassword = password(options);
    if (parseHostPort(options.host).host.find(':') != std::string::npos) {
        if (options.via == "bvll")
            throw UsageError("BACnet/IPv6 has no Write-BDT: an IPv6 BBMD's table is written "
                             "only through its Network Port (--via network-port)");
        BdtWriteInput6 input;
        input.password = checkedPassword;
        input.target = resolveUnicast(options.host);
        ctx.report["bbmd"] = peerJson(input.target);
        if (const int code = readTable(ctx, options, input.desired); code != kExitOk)
            return code;
        input.path = WritePath::NetworkPort;
        return runWrite(ctx, options, input);
    }
    BdtWriteInput input;
    input.password = checkedPassword;
    if (const int code = readTable(ctx, options, input.desired); code != kExitOk)
        return code;
    input.target = resolveUnicast(options.host);
    ctx.report["bbmd"] = peerJson(input.target);
    input.path = pathOf(options.via);
    return runWrite(ctx, options, input);
}

// A bad command line still gives its JSON document with --json.
int writeBdtCommand(Context &ctx, const WriteOptions &options)
{
    // Usage errors become kExitUsage with a help hint through ctx.finish, so a JSON document is
    // still produced.
    try {
        return writeBdt(ctx, options);
    } catch (const UsageError &e) {
        return ctx.finish(kExitUsage,
                          std::string(e.what()) + " (bbmdctl " + ctx.command + " --help)");
    }
}

struct CheckOptions
{
    std::string file;
};

// A BDT file as write-bdt would read it: every place where text is dropped or read
// unexpectedly, and every entry the audit calls an error, with its line.
int checkCommand(Context &ctx, const CheckOptions &options)
{
    // Problems are printed as lines only in text mode, while the report's remarks carry them in
    // both modes. Warnings are all problems that are not errors, so 5 problems with 2 errors give
    // "2 errors, 3 warnings". A refused file is mentioned in place of an empty one.
    ctx.report["file"] = options.file;
    const std::vector<std::uint8_t> text = readInput(options.file, kInputLimit);
    const audit::FileCheck check = audit::checkFile(text);
    ctx.report["remarks"] = remarksJson(check);
    std::vector<bvll::BdtEntry> entries;
    for (const audit::FileEntry &e : check.entries)
        entries.push_back(e.entry);
    ctx.report["bdt"] = bdtJson(entries);
    if (!ctx.common.json)
        for (const audit::FileProblem &p : check.problems)
            ctx.out() << problemLine(options.file, p) << '\n';
    std::size_t errors = 0;
    for (const audit::FileProblem &p : check.problems)
        errors += p.severity == audit::Severity::Error;
    std::string summary = inputName(options.file) + ": "
            + bvll::counted(entries.size(), "entry", "entries") + ", "
            + bvll::counted(errors, "error", "errors") + ", "
            + bvll::counted(check.problems.size() - errors, "warning", "warnings");
    if (check.failure)
        summary += "; write-bdt refuses it";
    else if (check.noEntry)
        summary += "; it holds no entry, and would empty a BBMD's table";
    ctx.note(summary);
    // The exit code comes from the audit's judgement of the check, not from the counts above.
    const int code = audit::exitCode(check);
    return ctx.finish(code);
}

} // namespace

constexpr const char *kWriteBdtFooter = R"(
The safe write:
  1. The whole FILE is read and checked first; nothing is sent for a bad file.
  2. The BBMD's current table is read and saved as a BDT file (--backup FILE, by
     default $XDG_STATE_HOME/bbmdctl/backups/ADDRESS_PORT-YYYYMMDD-HHMMSS.bdt, with
     ~/.local/state for an unset or relative XDG_STATE_HOME). If that read fails nothing is
     written, unless --no-backup is given (a BBMD that refuses Read-BDT is read and
     written with --via network-port).
  3. The changes are printed, one line per entry: "+ entry" added, "- entry" removed,
     "~ entry -> mask" a new mask. --dry-run stops here and prints the request that
     would be sent, decoded and in hexadecimal.
  4. The table is written; on a Result of 0x0000 it is read back and compared as a
     set of entries (the order does not count; an entry given twice counts twice).
     A difference is printed as "differs: " lines and gives exit code 3.
  After a NAK 0x0010 the Network Port's table is written; when it holds another table
  than Read-BDT showed, the port's is the one backed up and compared. Ctrl+C, SIGTERM
  or SIGHUP ends the write with 130: nothing that changes the device is sent after
  it, and the message says what was sent ("nothing written", "written; interrupted
  before the check", "... before the activation"), never "verified".
  The password of --activate (1 to 20 characters, one line, not only spaces) is
  checked with the command line, before anything is sent.
  A NAK is reported with its result text; for 0x0010, with the hint that BBMDs of
  protocol revision 17 and later refuse this write by design and are configured
  through their Network Port object.
  Over BACnet/IPv6 (an IPv6 HOST) the Network Port is the only way (Annex U has no
  Write-BDT): FILE holds one B/IPv6 address a line ("[2001:db8::10]:47808"), and
  every step above holds, the backup in the same form.

JSON: {"command": "write-bdt", "bbmd": "...", "file": "site.bdt", "status": "ok",
       "exit": 0, "backup": "/path/of/backup.bdt" or null, "dry_run": false,
       "changes": [{"change": "added", "address": "...", "port": 47808, "mask": "..."},
                   {"change": "removed", "address": "...", "port": 47808, "mask": "..."},
                   {"change": "mask", "address": "...", "port": 47808,
                    "from": "255.255.255.255", "to": "255.255.255.0"}] or null,
       "octets": "81 01 00 0E ..." (with --dry-run), "result": {...},
       "verified": true (false after a signal),
       "mismatch": [changes from the file to the table read back],
       "views_differed": true, "read_bdt_before": [...] (the port held another table)}
)";

constexpr const char *kCheckFooter = R"(
Reads FILE as write-bdt (and the window) read a BDT file, and prints one line for
every place where text is dropped or read in a way a person would not expect, and
for every entry the audit calls an error, with its line (and column):
  site.bdt:4:80: warning: text past column 79 is not read: "255.255.255.0"
  site.bdt:7: warning: the port 010 is read as octal: 8
  site.bdt:9: error: 192.0.2.255:47808 255.255.255.0: no BBMD can have the broadcast
  address of its subnet 192.0.2.0/24
Warnings: text past column 79, after a Ctrl-Z or a NUL, ignored words, a port with a
leading 0, signs, carriage returns inside a line. Errors: a line the reader refuses,
the same entry twice, an entry at 0.0.0.0, 255.255.255.255, a multicast or reserved
address, the network or broadcast address of its mask, a mask with gaps, port 0.
write-bdt stops on any of them unless --force is given.

JSON: {"command": "check", "file": "site.bdt", "status": "warnings", "exit": 8,
       "bdt": [...entries read...],
       "remarks": [{"line": 7, "column": 12, "severity": "warning", "text": "..."}]}
)";

// Builds two subcommands: check, which reads a file only, and write-bdt. Each lambda stores its
// options in a shared_ptr that its Runner captures.
std::vector<Command> writeCommands()
{
    return {{"check",
             "Check a BDT file as write-bdt reads it: dropped text, odd forms and entry errors, "
             "with their lines",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<CheckOptions>();
                 sub.add_option("FILE", o->file, "The BDT file to check (- : standard input)")
                         ->required();
                 addCommon(sub, ctx.common, false);
                 // check's help adds the exit-code list directly, while write-bdt's goes through
                 // requestFooter.
                 sub.footer(std::string(kCheckFooter) + '\n' + help::kExitCodes);
                 return [&ctx, o] { return checkCommand(ctx, *o); };
             }},
            {"write-bdt",
             "Write a BDT file to the BBMD: check, back up, show the changes, write, verify",
             [](CLI::App &sub, Context &ctx) -> Runner {
                 auto o = std::make_shared<WriteOptions>();
                 addHostArgument(sub, o->host);
                 sub.add_option("FILE", o->file, "The BDT file to write (- : standard input)")
                         ->required();
                 sub.add_option("--backup", o->backup,
                                "Save the current table here (default: a time-stamped file under "
                                "$XDG_STATE_HOME/bbmdctl/backups)");
                 sub.add_flag("--no-backup", o->noBackup,
                              "Save no backup, and write even when the current table cannot be "
                              "read");
                 sub.add_flag("--dry-run", o->dryRun,
                              "Stop after showing the changes and the octets that would be sent; "
                              "changes nothing, on disk either (no backup)");
                 sub.add_flag("--allow-empty", o->allowEmpty,
                              "Write a file that holds no entry, emptying the BBMD's table");
                 sub.add_flag("--force", o->force,
                              "Write despite the file's warnings and errors (see 'bbmdctl check'), "
                              "and even when the BBMD already holds the table");
                 sub.add_option("--via", o->via,
                                "How to write: auto (Write-BDT up to protocol revision 16, the "
                                "Network Port after), bvll or network-port")
                         ->check(CLI::IsMember({"auto", "bvll", "network-port"}))
                         ->capture_default_str();
                 addNetworkPortOption(sub, o->port);
                 sub.add_flag("--activate", o->activate,
                              "When Changes_Pending is true after the write, send "
                              "ReinitializeDevice activate-changes");
                 sub.add_option("--password-file", o->passwordFile,
                                "The ReinitializeDevice password, read from this file (else "
                                "$BBMDCTL_PASSWORD)");
                 addCommon(sub, ctx.common, true);
                 sub.footer(requestFooter(kWriteBdtFooter));
                 // The runner goes through writeBdtCommand, so usage errors thrown while the
                 // command runs still finish with a report.
                 return [&ctx, o] { return writeBdtCommand(ctx, *o); };
             }}};
}

} // namespace ctl
