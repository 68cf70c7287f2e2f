// write-bdt: the safe write of a BDT file to a BBMD: check, back up, show the
// changes, write, read back.

#include "audit/audit.h"
#include "audit/file_check.h"
#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bacnet/values.h"
#include "bdt/bdt_diff.h"
#include "bdt/bdt_reader.h"
#include "bdt/bdt_writer.h"
#include "bvll/answer.h"
#include "bvll/display.h"
#include "bvll/text_format.h"
#include "ctl/command_table.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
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

// Past this many entries a Write-BDT is larger than 1472 octets, the most that fits
// in one 1500-octet Ethernet frame: it is sent as IP fragments.
constexpr std::size_t kUnfragmentedEntries = 146;

// A BDT file is small; anything far larger is not one.
constexpr std::size_t kInputLimit = 16 << 20;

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
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw FileError("cannot make the backup folder " + folder.string() + ": "
                        + error.message());
    const std::string base = peer.addressText() + '_' + std::to_string(peer.port) + '-' + stamp;
    std::filesystem::path path = folder / (base + ".bdt");
    for (int n = 2; std::filesystem::exists(path, error); ++n)
        path = folder / (base + '-' + std::to_string(n) + ".bdt");
    return path;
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

// The ReinitializeDevice password: from a file or the environment, never the
// command line, where every user's ps would show it.
std::optional<std::string> password(const WriteOptions &o)
{
    if (!o.passwordFile.empty()) {
        const std::vector<std::uint8_t> text = readInput(o.passwordFile, 4096);
        std::string p(text.begin(), text.end());
        while (!p.empty() && (p.back() == '\n' || p.back() == '\r'))
            p.pop_back();
        return p;
    }
    if (const char *env = std::getenv("BBMDCTL_PASSWORD"); env != nullptr && *env != '\0')
        return std::string(env);
    return std::nullopt;
}

// The two ways to a table, and the one the write goes by.
struct Target
{
    Peer peer;
    Engine &engine;
    DeviceClient client;
    std::optional<Inquiry> inquiry; // when asked
    bool networkPort = false; // writes with WriteProperty

    std::uint32_t port() const { return inquiry->port->instance; }
};

struct TableRead
{
    int code = kExitOk;
    std::string message;
    std::vector<bvll::BdtEntry> entries;
};

TableRead readBvll(Context &ctx, Target &t)
{
    // A read's Result must not stand for the write's in the report.
    const std::optional<json> result = ctx.report.contains("result")
            ? std::optional<json>(ctx.report["result"])
            : std::nullopt;
    const Asked a = ask(ctx, t.engine, t.peer, Function::ReadBroadcastDistributionTable,
                        built(bvll::buildReadBroadcastDistributionTable));
    if (result)
        ctx.report["result"] = *result;
    else
        ctx.report.erase("result");
    return {a.code, a.message,
            a.code == kExitOk ? bvll::bdtEntriesOf(a.outcome.answer)
                              : std::vector<bvll::BdtEntry> {}};
}

TableRead readPort(Target &t)
{
    const PortTable p = readPortBdt(t.client, t.peer, t.port(), interruptFd());
    return {p.code, p.message, p.bdt};
}

TableRead readCurrent(Context &ctx, Target &t)
{
    return t.networkPort ? readPort(t) : readBvll(ctx, t);
}

// Finds the device and its port; false (with the note why) when it has none.
bool inquireOnce(Context &ctx, Target &t, const WriteOptions &o)
{
    if (!t.inquiry) {
        InquiryOptions options;
        options.portInstance = o.port;
        options.portProperties = false;
        t.inquiry = inquire(t.client, t.peer, options, interruptFd());
        ctx.report["protocol_revision"] =
                t.inquiry->device.revision ? json(*t.inquiry->device.revision) : json(nullptr);
        for (const std::string &n : t.inquiry->notes)
            ctx.note(n);
    }
    return t.inquiry->code == kExitOk && t.inquiry->port;
}

std::string revisionText(const Target &t)
{
    if (!t.inquiry || !t.inquiry->device.revision)
        return "of unknown protocol revision";
    return "of protocol revision " + std::to_string(*t.inquiry->device.revision);
}

// A table that disagrees with what was written: the difference, loud, and where
// the table before the write is kept.
int mismatch(Context &ctx, const std::vector<bvll::BdtEntry> &wanted,
             const std::vector<bvll::BdtEntry> &after, const std::string &how,
             const std::string &why)
{
    const auto diff = bdt::diff(wanted, after);
    ctx.report["verified"] = false;
    ctx.report["mismatch"] = changesJson(diff);
    ctx.report["mismatch_via"] = how;
    if (!ctx.common.json)
        ctx.out() << changesText(diff,
                                 how == "Read-BDT" ? "differs: " : "differs (network port): ");
    std::string message =
            why + " (" + how + ": " + bvll::counted(diff.size(), "difference", "differences") + ")";
    if (ctx.report.contains("backup") && ctx.report["backup"].is_string())
        message += "; the table before the write is in " + ctx.report["backup"].get<std::string>();
    return ctx.finish(kExitVerifyMismatch, message);
}

int writeBdt(Context &ctx, const WriteOptions &options)
{
    const std::string &hostText = options.host;
    const std::string &path = options.file;
    if (!options.backup.empty() && (options.backup == path || sameFile(options.backup, path)))
        throw UsageError("--backup " + options.backup
                         + " is the file to write: the backup would replace it");
    if (options.activate && options.via == "bvll")
        throw UsageError("--activate: a BVLL write needs no activation");
    if (!options.passwordFile.empty() && !options.activate)
        throw UsageError("--password-file is for --activate");
    const std::optional<std::string> secret = password(options);

    // 1. The whole file first: nothing is sent for a bad one.
    ctx.report["file"] = path;
    const std::vector<std::uint8_t> text = readInput(path, kInputLimit);
    bvll::PacketBuffer buffer {};
    bvll::beginWriteBroadcastDistributionTable(buffer);
    const bdt::Result read = bdt::parse(text, bvll::entryArea(buffer));
    if (!read.ok())
        return ctx.finish(kExitFileError, bdt::failureMessage(inputName(path), *read.failure()));
    const std::size_t length = bvll::completeWriteBroadcastDistributionTable(buffer, read.octets());
    const std::span<const std::uint8_t> request(buffer.data(), length);
    const std::vector<bvll::BdtEntry> wanted = bvll::bdtEntriesOf(request);
    if (const int code = reportFileRemarks(ctx, path, text, options.force); code != kExitOk)
        return code;
    if (wanted.empty() && !options.allowEmpty)
        return ctx.finish(kExitFileError,
                          inputName(path)
                                  + " holds no entry: writing it would empty the BBMD's table, "
                                    "and it would forward no broadcast (--allow-empty writes it)");

    const Peer peer = resolveUnicast(hostText);
    ctx.report["bbmd"] = peerJson(peer);
    Engine engine;
    attachVerbose(ctx, engine);
    Target target {peer, engine, DeviceClient(engine, timeoutOf(ctx.common), ctx.common.retries),
                   std::nullopt, false};

    // 2. Which way. Asked first only when told: a BBMD of revision 17 or later refuses
    // Write-BDT by design (NAK 0x0010) at the cost of one round trip, while asking a
    // BBMD that is no BACnet device would cost a whole timeout.
    if (options.via == "network-port") {
        if (!inquireOnce(ctx, target, options))
            return ctx.finish(target.inquiry->code != kExitOk ? target.inquiry->code : kExitNak,
                              target.inquiry->code != kExitOk
                                      ? target.inquiry->failure + "; nothing written"
                                      : peer.text() + " has no Network Port to write ("
                                              + revisionText(target) + "); --via bvll");
        target.networkPort = true;
    }
    ctx.report["via"] = target.networkPort ? "network-port" : "bvll";
    if (target.networkPort)
        ctx.report["network_port"] = {{"instance", target.port()}};
    const std::vector<std::uint8_t> value = bdtValue(wanted);
    // A table too large for one APDU of the device goes in segments where it takes
    // them, and is refused before anything is sent where it does not.
    std::size_t segmentApdu = 0;
    auto tooLarge = [&]() -> std::optional<std::string> {
        const DeviceFacts &d = target.inquiry->device;
        const std::size_t limit = std::min<std::size_t>(d.maxApdu.value_or(480), 1476);
        const std::size_t size = writePropertySize(value);
        if (size <= limit)
            return std::nullopt;
        const bool segments = d.segmentation
                && (*d.segmentation == bacnet::kSegmentedBoth
                    || *d.segmentation == bacnet::kSegmentedReceive);
        if (segments) {
            segmentApdu = limit;
            ctx.note("a WriteProperty of " + std::to_string(size) + " octets, sent in segments of "
                     + std::to_string(limit) + " (the device's Max_APDU)");
            return std::nullopt;
        }
        ctx.report["entries_that_fit"] = entriesThatFit(limit);
        return bvll::counted(wanted.size(), "entry", "entries") + " make a WriteProperty of "
                + std::to_string(size) + " octets, more than the " + std::to_string(limit)
                + " octets " + peer.text()
                + " accepts in one APDU: " + std::to_string(entriesThatFit(limit))
                + " entries fit (the device does not segment); nothing written";
    };
    if (target.networkPort) {
        if (const auto why = tooLarge())
            return ctx.finish(kExitFileError, *why);
    } else if (wanted.size() > kUnfragmentedEntries) {
        ctx.note(bvll::counted(wanted.size(), "entry", "entries")
                 + ": the request is larger than one 1500-octet Ethernet frame and travels as IP "
                   "fragments, which some firewalls drop");
    }

    // 3. The table it holds now, kept where it can be written back from. A dry run
    // changes nothing, on disk either. The backup's place is checked before anything
    // is written.
    std::optional<OutputFile> backup;
    if (!options.noBackup && !options.dryRun) {
        backup.emplace(options.backup.empty() ? defaultBackupPath(peer).string() : options.backup,
                       "the backup");
        if (backup->isStandardOutput())
            throw UsageError("--backup - : a backup must be a file");
    }
    const TableRead current = readCurrent(ctx, target);
    std::optional<std::vector<bvll::BdtEntry>> before;
    ctx.report["backup"] = nullptr;
    if (current.code == kExitOk) {
        before = current.entries;
        if (backup) {
            backup->write(bdt::writeText(*before,
                                         "Broadcast Distribution Table of " + hostText + " ("
                                                 + peer.text() + ") before a write, "
                                                 + isoTime(std::chrono::system_clock::now())));
            backup->commit();
            ctx.report["backup"] = backup->path();
            ctx.note("backup of the current table: " + backup->path());
        }
    } else if (current.code == kExitInterrupted) {
        return ctx.finish(current.code, current.message + "; nothing written");
    } else if (!options.noBackup) {
        return ctx.finish(current.code,
                          current.message
                                  + "; nothing written, as the current table could "
                                    "not be saved (--no-backup writes anyway)");
    } else {
        ctx.note(current.message + "; writing without knowing the current table");
    }

    // 4. What will change.
    if (before) {
        const auto changes = bdt::diff(*before, wanted);
        ctx.report["changes"] = changesJson(changes);
        if (!ctx.common.json)
            ctx.out() << changesText(changes);
        if (changes.empty() && !options.force && !options.activate) {
            ctx.report["dry_run"] = options.dryRun;
            ctx.report["written"] = false;
            ctx.note("the table already holds the file's "
                     + bvll::counted(wanted.size(), "entry", "entries")
                     + "; nothing sent (--force writes anyway)");
            return ctx.finish(kExitOk);
        }
    } else {
        ctx.report["changes"] = nullptr;
    }
    ctx.report["dry_run"] = options.dryRun;
    if (options.dryRun) {
        if (target.networkPort) {
            const std::vector<std::uint8_t> data =
                    writePropertyData({bacnet::kObjectNetworkPort, target.port()},
                                      bacnet::kPropBbmdBroadcastDistributionTable, value);
            const auto message = bacnet::confirmedRequestMessage(1, bacnet::kWriteProperty, data);
            ctx.report["octets"] = hexOctets(message);
            if (!ctx.common.json)
                ctx.out() << "would send to " << peer.text() << ": WriteProperty network-port "
                          << target.port() << " bbmd-broadcast-distribution-table, "
                          << message.size() << " octets\n";
        } else {
            if (options.via == "auto")
                ctx.note("a BBMD of protocol revision 17 or later refuses Write-BDT by design, and "
                         "would be written through its Network Port: --via network-port shows "
                         "that write");
            ctx.report["octets"] = hexOctets(request);
            if (!ctx.common.json) {
                std::string shown;
                TextLogView view(shown, ctx.colourOn(ctx.streams.outIsTerminal));
                bvll::ShowSent(view, {}, request);
                ctx.out() << "would send to " << peer.text() << ":\n" << shown;
            }
        }
        return ctx.finish(kExitOk);
    }

    // 5. Write. A BBMD of revision 17 or later refuses Write-BDT by design: then the
    // Network Port, if it has one.
    std::optional<std::string> refusal; // the device's word against the write
    if (!target.networkPort) {
        const Asked written =
                ask(ctx, engine, peer, Function::WriteBroadcastDistributionTable, request);
        if (written.code == kExitInterrupted)
            return ctx.finish(kExitInterrupted,
                              "interrupted: the write was sent to " + peer.text()
                                      + " but its result is unknown; 'bbmdctl read-bdt "
                                      + peer.text() + "' shows the table it holds");
        const bool nak0010 = written.code == kExitNak && ctx.report.contains("result")
                && ctx.report["result"].value("code", 0) == bvll::kWriteBdtNak;
        if (nak0010 && options.via == "auto" && inquireOnce(ctx, target, options)) {
            ctx.note(peer.text() + " refused Write-BDT (NAK 0x0010), as BBMDs of protocol "
                     + "revision 17 and later do; it is a device " + revisionText(target)
                     + ": writing its Network Port's property instead");
            target.networkPort = true;
            ctx.report["via"] = "network-port";
            ctx.report["network_port"] = {{"instance", target.port()}};
            ctx.report.erase("result");
            if (const auto why = tooLarge())
                return ctx.finish(kExitFileError, *why);
            // The backup came from Read-BDT; the property must hold the same table.
            const TableRead property = readPort(target);
            if (property.code == kExitOk && before && property.entries != *before)
                ctx.note("its Network Port holds another table than Read-BDT showed; the backup "
                         "is Read-BDT's");
        } else if (written.code != kExitOk) {
            ctx.report["written"] = false;
            std::string message = written.message;
            if (nak0010 && options.via == "auto")
                message += target.inquiry->code != kExitOk
                        ? "; it did not answer as a BACnet device either ("
                                + target.inquiry->failure + ")"
                        : "; it has no Network Port (" + revisionText(target) + ")";
            return ctx.finish(written.code, message);
        }
    }
    if (target.networkPort) {
        const Confirmed c = target.client.write(peer, {bacnet::kObjectNetworkPort, target.port()},
                                                bacnet::kPropBbmdBroadcastDistributionTable, value,
                                                interruptFd(), segmentApdu);
        ctx.report["answer"] = c.text();
        if (c.status != Outcome::Status::Answered && interrupted())
            return ctx.finish(kExitInterrupted,
                              "interrupted: the write was sent to " + peer.text()
                                      + " but its answer is unknown; 'bbmdctl read-bdt --via "
                                        "both "
                                      + peer.text() + "' shows the table it holds");
        if (!c.ack())
            refusal = c.text();
    }
    ctx.report["written"] = !refusal;

    // 6. Read back, whatever the answer was: a device may say Error and still have
    // changed its table, or say yes and keep the old one.
    const TableRead back = readCurrent(ctx, target);
    if (back.code != kExitOk)
        return ctx.finish(back.code,
                          (refusal ? peer.text() + " answered the write with " + *refusal + ", and "
                                   : std::string("written, but "))
                                  + "reading it back failed: " + back.message);
    const std::string how = target.networkPort ? "network port" : "Read-BDT";
    if (refusal) {
        if (before && back.entries == *before)
            return ctx.finish(kExitNak,
                              peer.text() + " refused the write: " + *refusal
                                      + "; its table is unchanged");
        if (back.entries == wanted) {
            ctx.report["verified"] = false;
            return ctx.finish(kExitVerifyMismatch,
                              "WARNING: " + peer.text() + " answered the write with " + *refusal
                                      + " yet holds the table written: its answers cannot be "
                                        "trusted");
        }
        return mismatch(ctx, wanted, back.entries, how,
                        "WARNING: " + peer.text() + " answered the write with " + *refusal
                                + " but its table has changed");
    }
    if (back.entries != wanted)
        return mismatch(ctx, wanted, back.entries, how,
                        peer.text() + " acknowledged the write but holds another table");
    // The other view must agree too: the table it forwards by is what Read-BDT shows.
    bool pending = false;
    if (target.networkPort) {
        const Confirmed cp = target.client.read(peer, {bacnet::kObjectNetworkPort, target.port()},
                                                bacnet::kPropChangesPending, interruptFd());
        pending = cp.ack() && bacnet::booleanValue(cp.answer->data).value_or(false);
        ctx.report["changes_pending"] = cp.ack() ? json(pending) : json(nullptr);
        if (options.activate && pending) {
            bacnet::ReinitializeDeviceRequest r;
            r.state = bacnet::kActivateChanges;
            r.password = secret;
            std::array<std::uint8_t, 128> data {};
            bacnet::Writer w(data);
            bacnet::encodeReinitializeDeviceRequest(w, r);
            if (!w.ok())
                throw UsageError("the password is too long");
            const Confirmed a = target.client.call(peer, bacnet::kReinitializeDevice, w.written(),
                                                   interruptFd(), true);
            ctx.report["activated"] = a.ack();
            if (!a.ack()) {
                std::string message;
                const int code =
                        confirmedFailure(a, peer, "ReinitializeDevice activate-changes", message);
                return ctx.finish(code,
                                  "written and verified, not activated: " + message
                                          + (a.errorIs(bacnet::kErrorClassSecurity,
                                                       bacnet::kErrorPasswordFailure)
                                                     ? " (BBMDCTL_PASSWORD or "
                                                       "--password-file gives the password)"
                                                     : ""));
            }
            ctx.note("changes activated");
            pending = false;
        } else if (pending) {
            ctx.note("Changes_Pending is true: the device may apply the table only once its "
                     "changes are activated (--activate sends ReinitializeDevice "
                     "activate-changes)");
        }
        const TableRead other = readBvll(ctx, target);
        if (other.code == kExitOk && other.entries != wanted) {
            if (pending)
                ctx.note("Read-BDT still shows another table: it waits for activation");
            else
                return mismatch(ctx, wanted, other.entries, "Read-BDT",
                                peer.text()
                                        + " holds the table in its Network Port but "
                                          "Read-BDT shows another");
        } else if (other.code != kExitOk) {
            ctx.note("Read-BDT not answered (" + other.message
                     + "): verified through the "
                       "Network Port only");
        }
        if (options.activate) {
            // Devices lie: the table after activation is read again.
            const TableRead again = readPort(target);
            if (again.code == kExitOk && again.entries != wanted)
                return mismatch(ctx, wanted, again.entries, "network port",
                                peer.text() + " changed its table on activation");
        }
    } else if (target.inquiry && target.inquiry->port) {
        const TableRead other = readPort(target);
        if (other.code == kExitOk && other.entries != wanted)
            return mismatch(ctx, wanted, other.entries, "network port",
                            peer.text()
                                    + " shows the new table with Read-BDT but its Network "
                                      "Port holds another");
    }
    ctx.report["verified"] = true;
    ctx.note("written and verified: " + bvll::counted(wanted.size(), "entry", "entries"));
    return ctx.finish(kExitOk);
}

struct CheckOptions
{
    std::string file;
};

// A BDT file as write-bdt would read it: every place where text is dropped or read
// unexpectedly, and every entry the audit calls an error, with its line.
int checkCommand(Context &ctx, const CheckOptions &options)
{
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
     written, unless --no-backup is given.
  3. The changes are printed, one line per entry: "+ entry" added, "- entry" removed,
     "~ entry -> mask" a new mask. --dry-run stops here and prints the request that
     would be sent, decoded and in hexadecimal.
  4. The table is written; on a Result of 0x0000 it is read back and compared (the
     order of entries does not count). A difference is printed as "differs: " lines
     and gives exit code 3.
  A NAK is reported with its result text; for 0x0010, with the hint that BBMDs of
  protocol revision 17 and later refuse this write by design and are configured
  through their Network Port object.

JSON: {"command": "write-bdt", "bbmd": "...", "file": "site.bdt", "status": "ok",
       "exit": 0, "backup": "/path/of/backup.bdt" or null, "dry_run": false,
       "changes": [{"change": "added", "address": "...", "port": 47808, "mask": "..."},
                   {"change": "removed", "address": "...", "port": 47808, "mask": "..."},
                   {"change": "mask", "address": "...", "port": 47808,
                    "from": "255.255.255.255", "to": "255.255.255.0"}] or null,
       "octets": "81 01 00 0E ..." (with --dry-run), "result": {...},
       "verified": true, "mismatch": [changes from the file to the table read back]}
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
                 return [&ctx, o] { return writeBdt(ctx, *o); };
             }}};
}

} // namespace ctl
