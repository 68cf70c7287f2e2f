/*
 * Applies a site file's desired broadcast distribution tables to its BBMDs, or puts a past run's
 * backups back. SiteRun::run reads every BBMD and plans, asks for confirmation, backs every table
 * up into a new run folder with a manifest, then writes the differing ones in parallel; a failure
 * or one interrupt rolls the sent ones back from the backups, a second interrupt stops where it
 * is. Each Member's State says what that BBMD holds, changed by worker threads only under the
 * run's mutex. restoreCommand rebuilds a site file from a manifest and runs the same SiteRun with
 * force on.
 */
#include "ctl/site_apply.h"

#include "bdt/bdt_reader.h"
#include "bdt/bdt_writer.h"
#include "bvll/text_format.h"
#include "ctl/bdt_write.h"
#include "ctl/context.h"
#include "ctl/input_file.h"
#include "ctl/interrupt.h"
#include "ctl/output_file.h"
#include "ctl/site_read.h"
#include "site/plan.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace ctl {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What a BBMD holds at the end of the run, as far as this machine knows.
enum class State : std::uint8_t {
    Unchanged, // nothing was sent to it
    NotWritten, // it differs, but the run stopped before its turn
    Written, // written and verified
    RolledBack, // written (or perhaps), then put back to its backup, verified
    WrittenKept, // written and verified, not put back (a second interrupt, --no-rollback)
    Unknown, // something was sent, and what it holds now is not known
};

// Machine keys for the manifest and the JSON report; Unknown leaves the switch and gets the same
// text as any other value would.
const char *stateKey(State s)
{
    switch (s) {
    case State::Unchanged:
        return "unchanged";
    case State::NotWritten:
        return "not-written";
    case State::Written:
        return "written";
    case State::RolledBack:
        return "rolled-back";
    case State::WrittenKept:
        return "written-not-rolled-back";
    case State::Unknown:
        break;
    }
    return "unknown";
}

// Wording of the same states for the plain-text table that finish() prints.
const char *stateText(State s)
{
    switch (s) {
    case State::Unchanged:
        return "unchanged";
    case State::NotWritten:
        return "not written (the run stopped first)";
    case State::Written:
        return "written and verified";
    case State::RolledBack:
        return "rolled back and verified";
    case State::WrittenKept:
        return "written and verified, NOT rolled back";
    case State::Unknown:
        break;
    }
    return "state unknown";
}

// One BBMD of the site, kept in the site file's order; index is its position both in members_ and
// in the plan, which the workers use to find it.
struct Member
{
    std::size_t index = 0;
    Peer peer;
    std::string name;
    std::vector<bvll::BdtEntry> before; // as read for the backup
    std::vector<bvll::BdtEntry> desired;
    // Whether the plan finds that the table held differs from the desired one; only such members
    // are written.
    bool differs = false;
    WritePath path = WritePath::Auto;
    std::optional<std::uint32_t> portInstance;
    std::string backupFile; // inside the run folder
    // Changed by writeAll and rollBack under the mutex; read by finish for the report and for the
    // restore hint.
    State state = State::Unchanged;
    std::string why;
    // Set by the done callbacks; write->state.sent is what makes rollBack visit a member.
    std::optional<BdtWriteResult> write;
    std::optional<BdtWriteResult> rollback;
};

// Auto in the site file stays Auto here; readAll may still turn it into NetworkPort from how the
// table was read.
WritePath writePathOf(site::WritePath p)
{
    switch (p) {
    case site::WritePath::Auto:
        break;
    case site::WritePath::Bvll:
        return WritePath::Bvll;
    case site::WritePath::NetworkPort:
        return WritePath::NetworkPort;
    }
    return WritePath::Auto;
}

const char *pathKey(WritePath p)
{
    return p == WritePath::Bvll ? "bvll" : p == WritePath::NetworkPort ? "network-port" : "auto";
}

// UTC wall time in the given strftime format; the 40-byte buffer fits both formats used here, of
// 16 and 20 characters.
std::string utcStamp(const char *format)
{
    const std::time_t t = std::time(nullptr);
    std::tm parts {};
    ::gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// --backup-dir wins; XDG_STATE_HOME counts only when it is an absolute path, HOME only when not
// empty; with neither the run refuses before anything is written.
fs::path runsFolder(const ApplySettings &settings)
{
    if (!settings.backupDir.empty())
        return settings.backupDir;
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg) / "bbmdctl" / "site-runs";
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".local" / "state" / "bbmdctl" / "site-runs";
    throw FileError("neither XDG_STATE_HOME nor HOME is set: give --backup-dir DIR");
}

// Signals seen since the last call (reading the interrupt's counter clears it).
std::uint64_t takeSignals()
{
    // A read that does not return the full eight-byte counter counts as no signal.
    std::uint64_t count = 0;
    if (::read(interruptFd(), &count, sizeof count) != sizeof count)
        return 0;
    return count;
}

class SiteRun
{
public:
    // restoring is recorded in the manifest; force lets plans with audit errors be written.
    SiteRun(Context &ctx, site::SiteFile file, std::string source, const ApplySettings &settings,
            bool force, bool restoring)
        : ctx_(ctx), file_(std::move(file)), source_(std::move(source)), settings_(settings),
          force_(force), restoring_(restoring)
    { }

    int run()
    {
        // refused_ turns a plan with errors into the audit-errors exit code instead of the usage
        // code its outcome carries.
        if (const StepOutcome o = readAll(); !o.done())
            return ctx_.finish(refused_ ? kExitAuditErrors : exitCode(o.kind), o.message);
        // With nothing to write no run folder is made, so finish writes no manifest and gives no
        // restore hint.
        if (toWrite_ == 0) {
            ctx_.note("nothing to write: every BBMD holds its table");
            return finish(kExitOk, {});
        }
        if (const StepOutcome o = confirm(); !o.done())
            return ctx_.finish(exitCode(o.kind), o.message);
        if (const StepOutcome o = backUp(); !o.done())
            return ctx_.finish(exitCode(o.kind), o.message);
        writeAll();
        // Taken once after the writes: one signal means roll back, two or more mean stop as things
        // are; taking also clears the count, so the check after the rollback sees only newer
        // signals.
        const std::uint64_t signals = takeSignals();
        const bool stopped = failure_ || signals > 0;
        if (!stopped)
            return finish(kExitOk, {});
        if (signals >= 2) {
            // A second interrupt: nothing more is sent; the exact state, and the way back.
            settle(false, "a second interrupt: not rolled back");
            return finish(kExitInterrupted,
                          "interrupted twice: stopped without rolling back" + leftChanged());
        }
        // --no-rollback leaves the written tables and marks them kept, as a second interrupt does.
        if (settings_.noRollback)
            settle(false, "--no-rollback");
        else
            rollBack();
        std::string why = failure_ ? failure_->message : "interrupted";
        int code = failure_ ? exitCode(failure_->kind) : kExitInterrupted;
        // A second interrupt during the rollback stops it as it stops the writes.
        if (!settings_.noRollback && takeSignals() > 0) {
            why += "; interrupted again: the rollback stopped";
            code = kExitInterrupted;
        }
        const std::string left = leftChanged();
        const bool sent = std::any_of(members_.begin(), members_.end(), [](const Member &m) {
            return m.write && m.write->state.sent;
        });
        // No write reached any BBMD, so nothing needs undoing or listing as changed.
        if (!sent)
            return finish(code, why + "; nothing written");
        // Everything sent was put back and verified, so the message lists no BBMD.
        if (left.empty() && !settings_.noRollback)
            return finish(code, why + "; every BBMD written was put back");
        return finish(code, why + left);
    }

private:
    // Reads every BBMD on one engine, builds the plan and the members; nothing has been sent to
    // any BBMD when it returns.
    StepOutcome readAll()
    {
        Engine engine;
        attachVerbose(ctx_, engine);
        const SiteRead read = readSite(ctx_, engine, file_);
        if (read.interrupted)
            return StepOutcome::of(StepOutcome::Kind::Interrupted,
                                   "interrupted while reading the BBMDs; nothing written");
        const site::Plan plan = site::makePlan(file_, read.readings);
        planText_ = site::planText(file_, plan, force_);
        for (std::size_t i = 0; i < plan.bbmds.size(); ++i) {
            const site::Bbmd &b = file_.bbmds[i];
            Member m;
            m.index = i;
            m.peer = {b.address.address, b.address.port};
            m.name = bvll::bipText(b.address);
            m.desired = plan.bbmds[i].desired;
            m.differs = plan.bbmds[i].differs();
            m.path = writePathOf(b.path);
            // The view it was read through is the one it is written through.
            if (m.path == WritePath::Auto && read.readings[i].via == "network-port")
                m.path = WritePath::NetworkPort;
            // A port instance given in the site file wins over the one found while reading.
            m.portInstance = b.portInstance ? b.portInstance : read.readings[i].portInstance;
            // An unread table leaves before empty; the unread check below refuses the whole run in
            // that case.
            if (read.readings[i].table)
                m.before = *read.readings[i].table;
            toWrite_ += m.differs ? 1 : 0;
            members_.push_back(std::move(m));
        }
        // A BBMD that cannot be backed up could not be put back.
        for (std::size_t i = 0; i < plan.bbmds.size(); ++i)
            if (plan.bbmds[i].unread)
                return StepOutcome::of(kindOfExit(read.codes[i]),
                                       members_[i].name + " not read (" + plan.bbmds[i].failure
                                               + "); nothing written");
        // Errors in the desired tables stop the run unless --force; the plan is printed here
        // because confirm() is not reached.
        if (plan.refused() && !force_) {
            planOut() << planText_;
            refused_ = true;
            return StepOutcome::of(StepOutcome::Kind::Usage,
                                   "the desired tables have errors; nothing written (--force "
                                   "writes them anyway)");
        }
        return StepOutcome::ok();
    }

    // With --json standard output is the document alone: the plan is for people.
    std::ostream &planOut() { return ctx_.common.json ? ctx_.err() : ctx_.out(); }

    // Shows the plan, then needs --yes or a "y" or "yes" typed on a terminal; every refusal leaves
    // nothing written.
    StepOutcome confirm()
    {
        planOut() << planText_;
        planOut().flush();
        // Nor could the report be: nothing is written by a plan nobody saw.
        if (!ctx_.out())
            return StepOutcome::of(StepOutcome::Kind::FileFailed,
                                   "cannot write to standard output; nothing written");
        if (settings_.yes)
            return StepOutcome::ok();
        // Both standard input and standard error must be terminals: the question goes to one and
        // the answer comes from the other.
        if (::isatty(0) != 1 || !ctx_.streams.errIsTerminal)
            return StepOutcome::of(StepOutcome::Kind::Usage,
                                   "not on a terminal: --yes writes without asking");
        ctx_.err() << "Write " << bvll::counted(toWrite_, "BBMD", "BBMDs") << " of " << file_.name
                   << "? [y/N] " << std::flush;
        std::optional<std::string> answer;
        try {
            answer = readAnswer(STDIN_FILENO);
        } catch (const Interrupted &) {
            ctx_.err() << '\n';
            return StepOutcome::of(StepOutcome::Kind::Interrupted,
                                   "interrupted at the question; nothing written");
        }
        // End of input or any other answer counts as no and is reported with the interrupted kind.
        if (!answer || (*answer != "y" && *answer != "yes"))
            return StepOutcome::of(StepOutcome::Kind::Interrupted,
                                   "not confirmed; nothing written");
        return StepOutcome::ok();
    }

    // Makes a new run folder, then one backup file per BBMD from its table as read, then the
    // manifest; a failure anywhere here means nothing is written.
    StepOutcome backUp()
    {
        try {
            const fs::path root = runsFolder(settings_);
            fs::create_directories(root);
            // Named by site, UTC second and process id; if that folder exists anyway,
            // create_directory returns false and the suffixes .2, .3 and on are tried until one is
            // new.
            const std::string base = file_.name + '-' + utcStamp("%Y%m%dT%H%M%SZ") + '-'
                    + std::to_string(::getpid());
            fs::path folder = root / base;
            for (int n = 2; !fs::create_directory(folder); ++n)
                folder = root / (base + '.' + std::to_string(n));
            folder_ = folder.string();
        } catch (const fs::filesystem_error &e) {
            return StepOutcome::of(StepOutcome::Kind::FileFailed,
                                   "cannot make the run's backup folder " + e.path1().string()
                                           + ": " + e.code().message() + "; nothing written");
        }
        started_ = utcStamp("%Y-%m-%dT%H:%M:%SZ");
        try {
            for (Member &m : members_) {
                m.backupFile =
                        bvll::ipv4Text(m.peer.address) + '_' + std::to_string(m.peer.port) + ".bdt";
                OutputFile out((fs::path(folder_) / m.backupFile).string(), "the backup");
                out.write(bdt::writeText(m.before,
                                         "site " + file_.name + ", BBMD " + m.name + ", as read at "
                                                 + started_));
                out.commit();
            }
            // Written while every member is still Unchanged, so a run cut off later still leaves a
            // folder that restore can use.
            writeManifest();
        } catch (const FileError &e) {
            return StepOutcome::of(StepOutcome::Kind::FileFailed,
                                   std::string(e.what()) + "; nothing written");
        }
        ctx_.note("backups of every BBMD in " + folder_);
        return StepOutcome::ok();
    }

    // Rewritten in full each time; finish() calls it again so the states in it end up current.
    void writeManifest()
    {
        Json bbmds = Json::array();
        for (const Member &m : members_)
            bbmds.push_back({{"address", bvll::ipv4Text(m.peer.address)},
                             {"port", m.peer.port},
                             {"write", pathKey(m.path)},
                             {"network_port", m.portInstance ? Json(*m.portInstance) : Json()},
                             {"backup", m.backupFile},
                             {"differs", m.differs},
                             {"state", stateKey(m.state)},
                             {"why", m.why}});
        const Json manifest {{"schema", kJsonSchema}, {"site", file_.name},
                             {"file", source_},       {"started", started_},
                             {"restore", restoring_}, {"bbmds", std::move(bbmds)}};
        OutputFile out((fs::path(folder_) / kManifest).string(), "the run's manifest");
        out.write(manifest.dump(2) + '\n');
        out.commit();
    }

    // Builds one write request; the same function serves the write (with desired) and the rollback
    // (with before).
    BdtWriteInput inputFor(const Member &m, std::vector<bvll::BdtEntry> table) const
    {
        BdtWriteInput in;
        in.target = m.peer;
        in.targetName = m.name;
        in.desired = std::move(table);
        in.path = m.path;
        in.portInstance = m.portInstance;
        in.noBackup = true; // the run's folder holds it
        in.activate = settings_.activate;
        // The password is taken from the environment for each request, and only when it is set and
        // not empty.
        if (const char *env = std::getenv("BBMDCTL_PASSWORD"); env != nullptr && *env != '\0')
            in.password = env;
        in.timeout = timeoutOf(ctx_.common);
        in.retries = ctx_.common.retries;
        return in;
    }

    // Notes from worker threads pass through the mutex so lines about different BBMDs do not
    // interleave.
    BdtWriteReporter reporter(const std::string &name)
    {
        BdtWriteReporter r;
        r.note = [this, name](const std::string &text) {
            const std::lock_guard lock(mutex_);
            ctx_.note(name + ": " + text);
        };
        return r;
    }

    // job on each of which, at most settings_.parallel at once, each on an engine
    // and thread of its own; none is started once stop() holds.
    void inParallel(const std::vector<std::size_t> &which,
                    const std::function<BdtWriteResult(Member &, Engine &)> &job,
                    const std::function<void(Member &, BdtWriteResult &&)> &done,
                    const std::function<bool()> &stop)
    {
        // Shared by all workers and advanced only under mutex_, so each index in which is handed
        // out once.
        std::size_t next = 0;
        const auto worker = [&] {
            // Each worker makes its engine on its first job and keeps it for the later ones.
            std::optional<Engine> engine;
            for (;;) {
                Member *m = nullptr;
                {
                    const std::lock_guard lock(mutex_);
                    // stop() is checked under the same lock as done(), so it sees failure_ as the
                    // last finished job left it; jobs already running carry on.
                    if (next >= which.size() || stop())
                        return;
                    m = &members_[which[next++]];
                }
                BdtWriteResult result;
                // A throw from the job or from making the engine becomes a network failure for
                // that member instead of ending the thread.
                try {
                    if (!engine)
                        engine.emplace();
                    result = job(*m, *engine);
                } catch (const std::exception &e) {
                    result.outcome = StepOutcome::of(StepOutcome::Kind::NetworkFailed, e.what());
                }
                // done runs under the lock, so it may change members_ and failure_ without further
                // care.
                const std::lock_guard lock(mutex_);
                done(*m, std::move(result));
            }
        };
        // Callers never pass an empty which (run returns before writeAll when toWrite_ is 0,
        // rollBack returns early), which clamp needs; parallel 4 with 2 differing BBMDs starts 2
        // threads.
        const std::size_t count = std::clamp<std::size_t>(settings_.parallel, 1, which.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i)
            threads.emplace_back(worker);
        for (std::thread &t : threads)
            t.join();
    }

    void writeAll()
    {
        // Marking every differing member NotWritten first means one that never gets its turn is
        // reported that way.
        std::vector<std::size_t> which;
        for (const Member &m : members_)
            if (m.differs) {
                which.push_back(m.index);
                members_[m.index].state = State::NotWritten;
            }
        inParallel(
                which,
                [&](Member &m, Engine &engine) {
                    return writeBdtTable(engine, inputFor(m, m.desired), reporter(m.name));
                },
                [&](Member &m, BdtWriteResult &&r) {
                    const bool sent = r.state.sent;
                    // A verified write is Written; done with nothing sent means it held the table
                    // already; otherwise anything sent is Unknown, and an unsent one is NotWritten
                    // if interrupted, else Unchanged.
                    if (r.outcome.done() && r.state.verified) {
                        m.state = State::Written;
                    } else if (r.outcome.done() && !sent) {
                        m.state = State::Unchanged; // it held the table already
                    } else {
                        // Refused before anything took: it holds what it held.
                        m.state = sent ? State::Unknown
                                : r.outcome.kind == StepOutcome::Kind::Interrupted
                                ? State::NotWritten
                                : State::Unchanged;
                        m.why = r.outcome.message;
                        // Only the first failure that is not an interrupt is kept; it stops new
                        // jobs and makes run roll back.
                        if (!failure_ && r.outcome.kind != StepOutcome::Kind::Interrupted)
                            failure_ = StepOutcome::of(r.outcome.kind, m.name + ": " + m.why);
                    }
                    // The table it held as the write read it is the one to put back.
                    if (r.state.before)
                        m.before = *r.state.before;
                    m.write = std::move(r);
                },
                [&] { return failure_.has_value() || interrupted(); });
    }

    // Every BBMD that was sent a write goes back to its backup.
    void rollBack()
    {
        // Only members the write actually sent to; the others still hold what they held.
        std::vector<std::size_t> which;
        for (const Member &m : members_)
            if (m.write && m.write->state.sent)
                which.push_back(m.index);
        if (which.empty())
            return;
        ctx_.note("putting back " + bvll::counted(which.size(), "BBMD", "BBMDs")
                  + " from the run's backups");
        // The stop callback never stops a rollback: every sent member is tried, though each write
        // may still end on an interrupt of its own.
        inParallel(
                which,
                [&](Member &m, Engine &engine) {
                    return writeBdtTable(engine, inputFor(m, m.before), reporter(m.name));
                },
                [&](Member &m, BdtWriteResult &&r) {
                    // A finished rollback means it holds its backup again, whatever the write did.
                    if (r.outcome.done()) {
                        m.state = State::RolledBack;
                        m.why.clear();
                    } else if (r.outcome.kind == StepOutcome::Kind::Interrupted && !r.state.sent) {
                        if (m.state == State::Written)
                            m.state = State::WrittenKept;
                        m.why = "not rolled back: interrupted";
                    } else {
                        m.state = State::Unknown;
                        m.why = "the rollback failed: " + r.outcome.message;
                    }
                    m.rollback = std::move(r);
                },
                [] { return false; });
    }

    // "; may be left changed: A, B", each BBMD that may hold another table than
    // before the run; empty when none.
    std::string leftChanged() const
    {
        // Members a (WrittenKept), b (Written) and c (Unknown) give "; may be left changed: a, c".
        std::string names;
        for (const Member &m : members_)
            if (m.state == State::WrittenKept || m.state == State::Unknown)
                names += (names.empty() ? "" : ", ") + m.name;
        return names.empty() ? names : "; may be left changed: " + names;
    }

    // Without a rollback: what was written stays, what may have been is unknown.
    void settle(bool, const std::string &why)
    {
        // Written becomes WrittenKept, then the reason is appended to any reason already held by
        // each member that may now differ.
        for (Member &m : members_) {
            if (m.state == State::Written)
                m.state = State::WrittenKept;
            if (m.state == State::WrittenKept || m.state == State::Unknown)
                m.why = m.why.empty() ? why : m.why + "; " + why;
        }
    }

    int finish(int code, const std::string &message)
    {
        // A restore is advised when any member is Unknown, or when a kept write exists in a run
        // that did not end OK.
        bool needsRestore = false;
        std::size_t width = 0;
        for (const Member &m : members_) {
            width = std::max(width, m.name.size());
            needsRestore = needsRestore || m.state == State::Unknown
                    || (code != kExitOk && m.state == State::WrittenKept);
        }
        // No folder means nothing was backed up, so there is no manifest; a failed rewrite is only
        // a warning, since the writes have already happened.
        if (!folder_.empty()) {
            try {
                writeManifest();
            } catch (const FileError &e) {
                ctx_.note(std::string("warning: ") + e.what());
            }
        }
        const std::string restore = "bbmdctl site restore " + folder_;
        if (ctx_.common.json) {
            Json bbmds = Json::array();
            for (const Member &m : members_) {
                Json j {{"address", bvll::ipv4Text(m.peer.address)},
                        {"port", m.peer.port},
                        {"state", stateKey(m.state)}};
                if (!m.why.empty())
                    j["why"] = m.why;
                if (m.write)
                    j["via"] = m.write->state.via;
                bbmds.push_back(std::move(j));
            }
            Json doc {{"schema", kJsonSchema},
                      {"command", ctx_.command},
                      {"status", statusName(code)},
                      {"exit", code}};
            if (!message.empty() && code != kExitOk)
                doc["error"] = message;
            Json run {{"name", file_.name}};
            if (!folder_.empty())
                run["run"] = folder_;
            run["bbmds"] = std::move(bbmds);
            if (needsRestore)
                run["restore"] = restore;
            doc["site"] = std::move(run);
            // The replace handler keeps invalid UTF-8 in names or messages from throwing while the
            // report is dumped.
            ctx_.out() << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
            ctx_.reportWritten = true;
        } else {
            for (const Member &m : members_) {
                // A run that succeeded with nothing to write prints no lines; otherwise every
                // member gets one.
                if (!m.differs && m.state == State::Unchanged && code == kExitOk && toWrite_ == 0)
                    continue;
                // Names are padded to the longest plus two: a 9-character name beside a
                // 12-character one gets 5 spaces.
                ctx_.out() << m.name << std::string(width - m.name.size() + 2, ' ')
                           << stateText(m.state) << (m.why.empty() ? "" : ": " + m.why) << '\n';
            }
        }
        if (needsRestore)
            ctx_.note("to put every BBMD back: " + restore);
        return ctx_.finish(code, message);
    }

    Context &ctx_;
    site::SiteFile file_;
    std::string source_;
    ApplySettings settings_;
    bool force_;
    bool restoring_;
    std::vector<Member> members_;
    std::size_t toWrite_ = 0;
    std::string planText_;
    std::string folder_;
    std::string started_;
    std::optional<StepOutcome> failure_;
    bool refused_ = false; // the desired tables have errors
    std::mutex mutex_;
};

} // namespace

// --parallel takes 1 to 64; force stays apart from ApplySettings because restore always forces.
void addApplyOptions(CLI::App &sub, ApplySettings &s, bool &force)
{
    sub.add_flag("--yes,-y", s.yes, "Write without asking (needed when not on a terminal)");
    sub.add_flag("--no-rollback", s.noRollback,
                 "On a failure, leave the BBMDs written as they are (the backups stay)");
    sub.add_flag("--activate", s.activate,
                 "Activate Changes_Pending after each Network Port write (ReinitializeDevice; "
                 "the password from $BBMDCTL_PASSWORD)");
    sub.add_option("--parallel", s.parallel, "BBMDs written at once (default 4)")
            ->check(CLI::Range(std::size_t {1}, std::size_t {64}));
    sub.add_option("--backup-dir", s.backupDir,
                   "The folder of the runs' backup folders (default "
                   "$XDG_STATE_HOME/bbmdctl/site-runs)");
    sub.add_flag("--force", force, "Write desired tables that the audit finds errors in");
}

int applyCommand(Context &ctx, const site::SiteFile &file, const std::string &path,
                 const ApplySettings &settings, bool force)
{
    return SiteRun(ctx, file, path, settings, force, false).run();
}

int restoreCommand(Context &ctx, const std::string &runFolder, const ApplySettings &settings)
{
    const fs::path folder(runFolder);
    const std::string manifestPath = (folder / kManifest).string();
    // Read with a 64 MiB cap; a parse error is not thrown but marks the value discarded, which the
    // next check catches.
    const auto text = readInput(manifestPath, 64 << 20);
    const Json manifest = Json::parse(text.begin(), text.end(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("bbmds")
        || !manifest["bbmds"].is_array() || !manifest.contains("site"))
        throw FileError(manifestPath + " is not the manifest of a run");
    site::SiteFile file;
    try {
        file.name = manifest["site"].get<std::string>();
        for (const Json &b : manifest["bbmds"]) {
            site::Bbmd bbmd;
            // Missing fields or wrong types make at() or get() throw json exceptions, turned into
            // a FileError below.
            if (!parseIpv4(b.at("address").get<std::string>(), bbmd.address.address))
                throw FileError(manifestPath + ": not an IPv4 address");
            bbmd.address.port = b.at("port").get<std::uint16_t>();
            const std::string how = b.at("write").get<std::string>();
            // Any write value other than the two keys becomes Auto.
            bbmd.path = how == "bvll"       ? site::WritePath::Bvll
                    : how == "network-port" ? site::WritePath::NetworkPort
                                            : site::WritePath::Auto;
            if (b.contains("network_port") && b["network_port"].is_number_unsigned())
                bbmd.portInstance = b["network_port"].get<std::uint32_t>();
            // A file of the run's own folder: a manifest cannot send the restore elsewhere.
            const fs::path name = b.at("backup").get<std::string>();
            // A plain file name only: "../x" or "a/b" differ from their filename(), and "." and
            // ".." are refused by name.
            if (name.empty() || name != name.filename() || name == "." || name == "..")
                throw FileError(manifestPath + ": the backup " + name.string()
                                + " is not a file of the run's folder");
            const std::string backup = (folder / name).string();
            // Keeps each entry of the backup in order; the second argument is ignored.
            struct Collect : bdt::Observer
            {
                std::vector<bvll::BdtEntry> entries;
                void entry(const bvll::BdtEntry &e, std::int32_t) override { entries.push_back(e); }
            } collect;
            // Never waits on a FIFO, and says why a file is not read.
            const bdt::Result r = bdt::parse(readInput(backup, 1 << 20), collect);
            if (!r.ok())
                throw FileError(bdt::failureMessage(backup, *r.failure()));
            bbmd.table = std::move(collect.entries);
            file.bbmds.push_back(std::move(bbmd));
        }
    } catch (const nlohmann::json::exception &e) {
        throw FileError(manifestPath + " is not the manifest of a run: " + e.what());
    }
    // A manifest with no BBMD would give a run with nothing to do, so it is refused.
    if (file.bbmds.empty())
        throw FileError(manifestPath + " lists no BBMD");
    // What the site was is put back as it was, findings or not.
    return SiteRun(ctx, std::move(file), manifestPath, settings, true, true).run();
}

} // namespace ctl
