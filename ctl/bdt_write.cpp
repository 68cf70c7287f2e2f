/*
 * Writes a BBMD's Broadcast Distribution Table, for BACnet/IPv4 or BACnet/IPv6, as a fixed
 * sequence of steps that BdtWrite::run calls in order. The steps check the request, reserve the
 * backup file, choose the path, read and save the current table, show the diff, stop for a dry
 * run, send, read back and optionally activate. IPv4 starts with a BVLL Write-BDT and, on the path
 * Auto, switches to a WriteProperty of the Network Port's table property when the device answers
 * NAK 0x0010; IPv6 is written only through the port. The steps share one BdtWrite's members and
 * the state s_ that is returned, and the first step that is not done, or that sets finished_, ends
 * the run.
 */
#include "ctl/bdt_write.h"

#include "bacnet/names.h"
#include "bacnet/services.h"
#include "bacnet/transaction.h"
#include "bacnet/values.h"
#include "bdt/bdt_writer.h"
#include "bvll/answer.h"
#include "bvll/bvll.h"
#include "bvll/text_format.h"
#include "ctl/context.h"
#include "ctl/errors.h"
#include "ctl/interrupt.h"
#include "ctl/ipv6_common.h"
#include "ctl/network_port.h"
#include "ctl/output.h"
#include "ctl/output_file.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <type_traits>

namespace ctl {
namespace {

using bvll::Function;
using K = StepOutcome::Kind;

// Past this many entries a Write-BDT is larger than 1472 octets, the most that fits
// in one 1500-octet Ethernet frame: it is sent as IP fragments.
constexpr std::size_t kUnfragmentedEntries = 146;
// The smallest Max_APDU_Length_Accepted the standard allows: a device that claims
// less cannot take a segment of a request either.
constexpr std::size_t kSmallestApdu = 50;
// Upper bound that fitsTheDevice puts on the device's Max_APDU: a larger claim is treated as this
// many octets.
constexpr std::size_t kLargestApdu = 1476;

// Builds a new, unused backup path. XDG_STATE_HOME is used only when it is absolute; otherwise
// HOME/.local/state is used, and with neither set the user must name a file. The folder is created
// here, so a failure surfaces before anything is sent.
std::filesystem::path defaultBackupPath(const Peer &peer)
{
    std::filesystem::path state;
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        state = xdg;
    else if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0')
        state = std::filesystem::path(home) / ".local" / "state";
    else
        throw FileError("neither XDG_STATE_HOME nor HOME is set: give --backup FILE");
    // Local time, taken with localtime_r, makes the file name sortable by when the backup was
    // taken.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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
    // Name is address_port-stamp, so backups of different BBMDs, or of different ports on one
    // host, do not collide.
    const std::string base = peer.addressText() + '_' + std::to_string(peer.port) + '-' + stamp;
    std::filesystem::path path = folder / (base + ".bdt");
    // Two backups within the same second get the suffixes -2, -3 and so on: if base.bdt exists,
    // base-2.bdt is tried next, then base-3.bdt. The loop ends at the first name that exists()
    // reports as absent.
    for (int n = 2; std::filesystem::exists(path, error); ++n)
        path = folder / (base + '-' + std::to_string(n) + ".bdt");
    return path;
}

std::string entries(std::size_t n)
{
    return bvll::counted(n, "entry", "entries");
}

// The other view's table, as comment lines of a backup: kept, never read as entries.
std::string readBdtShowed(const std::vector<bvll::BdtEntry> &table)
{
    // Each line starts with a newline so that the text can be appended to the header passed as
    // 'more' to saveBackup, and the table stays out of the entries read back from the file.
    std::string text = "\nRead-BDT showed another table (changes waiting for activation?): "
            + entries(table.size());
    for (const bvll::BdtEntry &e : table)
        text += "\n  " + bdt::entryText(e);
    return text;
}

// Result of reading a table through one view: entries are filled only when code is kExitOk, and
// message explains any other code.
template<class Entry> struct TableRead
{
    int code = kExitOk;
    std::string message;
    std::vector<Entry> entries;
    bool ok() const { return code == kExitOk; }
    bool interrupted() const { return code == kExitInterrupted; }
};

// An IPv6 BBMD's device and its Network Port of Network_Type IPv6, as the inquiry
// of an IPv4 one gives them: the facts the write needs (its APDU, segmentation).
Inquiry inquireIpv6(DeviceClient &client, const Peer &bbmd, std::optional<std::uint32_t> port)
{
    const ipv6::Found f = ipv6::findPort(client, bbmd, port, false);
    // Only the device facts and the port's instance are carried over; the write needs nothing more
    // from the port.
    Inquiry i;
    i.code = f.code;
    i.failure = f.message;
    i.device.instance = f.device;
    i.device.name = f.name;
    i.device.revision = f.revision;
    i.device.vendor = f.vendor;
    i.device.maxApdu = f.maxApdu;
    i.device.segmentation = f.segmentation;
    // With no port found, i.port stays empty, which findPath and switchToPort report as "no
    // Network Port".
    if (f.port) {
        PortFacts p;
        p.instance = f.port->instance;
        i.port = p;
    }
    return i;
}

// The steps of one write, in order; the members are what the steps found.
template<class Entry> class BdtWrite
{
    // IPv4 has Read-BDT and Write-BDT beside the Network Port; IPv6 only the port.
    static constexpr bool kIpv4 = std::is_same_v<Entry, bvll::BdtEntry>;
    using Table = std::vector<Entry>;

public:
    // Keeps references to input and reporter, so both must outlive this object; the DeviceClient
    // retries with the input's timeout and retry count.
    BdtWrite(Engine &engine, const BdtWriteInputOf<Entry> &input, const BdtWriteReporter &reporter)
        : engine_(engine), in_(input), reporter_(reporter),
          client_(engine, input.timeout, input.retries)
    { }

    BdtWriteResultOf<Entry> run();

private:
    // The ten steps that run calls in this order. Each returns ok to let the next one run.
    StepOutcome check();
    StepOutcome placeBackup();
    StepOutcome findPath();
    StepOutcome readCurrent();
    StepOutcome backUp();
    StepOutcome showChanges();
    StepOutcome dryRun();
    StepOutcome send();
    StepOutcome readBack();
    StepOutcome activate();

    // Helpers called from the steps. sendWriteBdt may call switchToPort, which turns the write
    // into a Network Port write partway through send.
    StepOutcome sendWriteBdt();
    StepOutcome switchToPort(const std::string &nak);
    StepOutcome sendWriteProperty();
    StepOutcome readBackRefused(const Table &back);
    StepOutcome readOtherView();
    StepOutcome checkAfterActivation();
    StepOutcome inquireOnce();
    StepOutcome usePort();
    StepOutcome fitsTheDevice();
    StepOutcome saveBackup(const Table &table, const std::string &view,
                           const std::string &more = {});
    StepOutcome mismatch(const Table &held, const std::string &how, const std::string &why);
    StepOutcome interrupted() const;
    StepOutcome failed(int code, const std::string &message) const
    {
        return StepOutcome::of(kindOfExit(code), message);
    }

    std::vector<std::uint8_t> annexU(std::span<const std::uint8_t> annexJ) const;
    TableRead<Entry> readBvll();
    TableRead<Entry> readPort();
    // The view being written: Read-BDT while an IPv4 write still goes by BVLL, and the port's
    // property once networkPort_ is set, which is always the case for IPv6.
    TableRead<Entry> readWritten()
    {
        if constexpr (kIpv4)
            if (!networkPort_)
                return readBvll();
        return readPort();
    }
    void note(const std::string &text) const
    {
        if (reporter_.note)
            reporter_.note(text);
    }
    void show(const std::string &text) const
    {
        if (reporter_.show && !text.empty())
            reporter_.show(text);
    }
    std::string peer() const { return in_.target.text(); }
    // True once the table has been read back and, when activation was asked for and the port
    // reported Changes_Pending, also re-read after the activation. run uses this to decide whether
    // a signal that came during a successful step still counts as an interruption.
    bool allChecked() const
    {
        return checked_
                && (!in_.activate || !s_.changesPending.value_or(false) || activationChecked_);
    }
    std::string revisionText() const;
    std::string readCommand() const;

    Engine &engine_;
    // Referenced, not owned: the caller's input must stay alive for the whole run.
    const BdtWriteInputOf<Entry> &in_;
    const BdtWriteReporter &reporter_;
    DeviceClient client_;
    // Filled as the steps go and moved into the result, so whatever happened so far is returned
    // even on failure.
    BdtWriteStateOf<Entry> s_;
    // Set by the first inquireOnce and reused afterwards, so the device is asked at most once per
    // run.
    std::optional<Inquiry> inquiry_;
    std::optional<OutputFile> backup_; // its place taken before anything is sent
    bool networkPort_ = false; // written with WriteProperty
    std::vector<std::uint8_t> value_; // the property's value
    // Stays 0 unless fitsTheDevice found the WriteProperty larger than one APDU and the device
    // takes segmented requests; then it holds the segment size.
    std::size_t segmentApdu_ = 0;
    // Set when the device answers WriteProperty with anything but an acknowledgement. The table is
    // still read back, because the answer alone does not show what the device holds.
    std::optional<std::string> refusal_; // the device's word against the write
    bool finished_ = false; // nothing more to do: the table is held, or a dry run
    bool checked_ = false; // read back through every view
    bool activationChecked_ = false;
};

// Steps run in a fixed order. The run stops at the first outcome that is not done, or after a step
// that set finished_, such as a dry run or a table that already matches. Reaching the end means
// the read-backs agreed with the file.
template<class Entry> BdtWriteResultOf<Entry> BdtWrite<Entry>::run()
{
    using Step = StepOutcome (BdtWrite::*)();
    for (const Step step :
         {&BdtWrite::check, &BdtWrite::placeBackup, &BdtWrite::findPath, &BdtWrite::readCurrent,
          &BdtWrite::backUp, &BdtWrite::showChanges, &BdtWrite::dryRun, &BdtWrite::send,
          &BdtWrite::readBack, &BdtWrite::activate}) {
        StepOutcome outcome = (this->*step)();
        // A signal seen after a step succeeded turns that success into an interruption report,
        // unless every check has already passed.
        if (outcome.done() && engine_.signalled() && !allChecked())
            outcome = interrupted();
        if (!outcome.done() || finished_)
            return {std::move(outcome), std::move(s_)};
    }
    s_.verified = true;
    note("written and verified: " + entries(in_.desired.size()));
    return {StepOutcome::ok(), std::move(s_)};
}

// What a signal leaves: what was sent, and what is unknown.
template<class Entry> StepOutcome BdtWrite<Entry>::interrupted() const
{
    // Reports how far the run got: nothing sent, sent but not read back, read back with changes
    // still pending, or activated but not re-checked. A refusal from the device changes the
    // leading word from "written".
    const std::string word =
            refusal_ ? peer() + " answered the write with " + *refusal_ : std::string("written");
    std::string text;
    if (!s_.sent)
        text = "interrupted: nothing written to " + peer();
    else if (!checked_)
        text = word + "; interrupted before the check: '" + readCommand()
                + "' shows the table it holds";
    else if (in_.activate && s_.changesPending.value_or(false) && !s_.activated)
        text = word + "; interrupted before the activation: " + peer()
                + " keeps its changes pending";
    else
        text = word + " and activated; interrupted before the check after the activation: '"
                + readCommand() + "' shows the table it holds";
    return StepOutcome::of(K::Interrupted, text);
}

// Points the user at the read that shows the written view. For IPv4 after a port write, "--via
// both" also compares Read-BDT.
template<class Entry> std::string BdtWrite<Entry>::readCommand() const
{
    if constexpr (!kIpv4)
        return "bbmdctl read-bdt --via network-port " + peer();
    return std::string("bbmdctl read-bdt ") + (networkPort_ ? "--via both " : "") + peer();
}

template<class Entry> std::string BdtWrite<Entry>::revisionText() const
{
    // Without an inquiry or a revision in it, the text says the revision is unknown rather than
    // failing.
    if (!inquiry_ || !inquiry_->device.revision)
        return "of unknown protocol revision";
    return "of protocol revision " + std::to_string(*inquiry_->device.revision);
}

// Nothing is sent for a request that cannot be made.
template<class Entry> StepOutcome BdtWrite<Entry>::check()
{
    // The encoded property value is made once here and reused by fitsTheDevice, dryRun and
    // sendWriteProperty.
    value_ = bdtValue(in_.desired);
    // The password is checked only when --activate will send it.
    if (in_.activate && in_.password)
        if (const auto why = checkPassword(*in_.password))
            return StepOutcome::of(K::Usage, "the password: " + *why);
    // Activation only applies to the Network Port path, so asking for it together with a forced
    // BVLL write is a usage error.
    if (in_.activate && in_.path == WritePath::Bvll)
        return StepOutcome::of(K::Usage, "--activate: a BVLL write needs no activation");
    if constexpr (!kIpv4) {
        if (in_.path != WritePath::NetworkPort)
            return StepOutcome::of(K::Usage,
                                   "BACnet/IPv6 has no Write-BDT: an IPv6 BBMD's table is "
                                   "written only through its Network Port (--via network-port)");
    } else {
        bvll::PacketBuffer buffer {};
        // A builder result of 0 means the entries do not fit in one Write-BDT. That ends the Bvll
        // and Auto paths here, but not a forced Network Port write, where fitsTheDevice decides
        // instead.
        if (bvll::buildWriteBroadcastDistributionTable(buffer, in_.desired) == 0
            && in_.path != WritePath::NetworkPort)
            return StepOutcome::of(K::FileFailed,
                                   entries(in_.desired.size()) + " do not fit in one Write-BDT");
    }
    return StepOutcome::ok();
}

// Which way. The device is asked first only when told: a BBMD of revision 17 or
// later refuses Write-BDT by design (NAK 0x0010) at the cost of one round trip,
// while asking a BBMD that is no BACnet device would cost a whole timeout.
template<class Entry> StepOutcome BdtWrite<Entry>::findPath()
{
    // Only an explicit --via network-port inquires up front. Auto and Bvll start by BVLL and
    // inquire later only if Write-BDT is refused.
    if (in_.path == WritePath::NetworkPort) {
        if (const StepOutcome found = inquireOnce(); !found.done())
            return found;
        if (!inquiry_->port)
            return StepOutcome::of(K::Refused,
                                   peer() + " has no Network Port to write (" + revisionText()
                                           + "); --via bvll");
        return usePort();
    }
    s_.via = "bvll";
    // Above kUnfragmentedEntries entries this is only a note; the write still goes ahead.
    if (in_.desired.size() > kUnfragmentedEntries)
        note(entries(in_.desired.size())
             + ": the request is larger than one 1500-octet Ethernet frame and travels as IP "
               "fragments, which some firewalls drop");
    return StepOutcome::ok();
}

// Finds the device and its port once.
template<class Entry> StepOutcome BdtWrite<Entry>::inquireOnce()
{
    // The inquiry is cached, so a second call, from switchToPort after a forced path or a repeated
    // check, only re-reports its outcome.
    if (!inquiry_) {
        if constexpr (kIpv4) {
            InquiryOptions options;
            options.portInstance = in_.portInstance;
            options.portProperties = false;
            inquiry_ = inquire(client_, in_.target, options, interruptFd());
        } else {
            inquiry_ = inquireIpv6(client_, in_.target, in_.portInstance);
        }
        s_.protocolRevision = inquiry_->device.revision;
        for (const std::string &n : inquiry_->notes)
            note(n);
    }
    // A signal during the inquiry, or one pending afterwards, stops the run before anything is
    // sent.
    if (inquiry_->code == kExitInterrupted || engine_.signalled())
        return StepOutcome::of(K::Interrupted,
                               "interrupted while looking for the Network Port of " + peer()
                                       + ": nothing written");
    if (inquiry_->code != kExitOk)
        return failed(inquiry_->code, inquiry_->failure + "; nothing written");
    return StepOutcome::ok();
}

template<class Entry> StepOutcome BdtWrite<Entry>::usePort()
{
    // From here on, the table is read and written through the port: readWritten, send, readBack
    // and activate all branch on networkPort_.
    networkPort_ = true;
    s_.via = "network-port";
    s_.portInstance = inquiry_->port->instance;
    return fitsTheDevice();
}

// A table too large for one APDU of the device goes in segments where it takes
// them, and is refused before anything is sent where it does not.
template<class Entry> StepOutcome BdtWrite<Entry>::fitsTheDevice()
{
    // The size compared is the whole WriteProperty request, not the value alone. Worked example:
    // with no Max_APDU known, the limit is 480; a request of 600 octets to a device segmenting
    // both ways is sent in segments of 480; to a device that does not segment it is refused, with
    // entriesThatFit reporting how many entries would fit in 480 octets.
    const DeviceFacts &d = inquiry_->device;
    const std::size_t limit = std::min<std::size_t>(d.maxApdu.value_or(480), kLargestApdu);
    const std::size_t size = writePropertySize(value_);
    if (size <= limit)
        return StepOutcome::ok();
    const bool claims = d.segmentation
            && (*d.segmentation == bacnet::kSegmentedBoth
                || *d.segmentation == bacnet::kSegmentedReceive);
    // A segment must be at least kSmallestApdu octets, so a device that claims segmentation but a
    // Max_APDU below 50 is still refused.
    if (claims && limit >= kSmallestApdu) {
        segmentApdu_ = limit;
        note("a WriteProperty of " + std::to_string(size) + " octets, sent in segments of "
             + std::to_string(limit) + " (the device's Max_APDU)");
        return StepOutcome::ok();
    }
    // The count depends on the entry form; the second argument is true for IPv6 entries.
    s_.entriesThatFit = entriesThatFit(limit, !kIpv4);
    const std::string why = claims ? "the device claims to take segments, but its Max_APDU of "
                    + std::to_string(limit) + " octets is below the smallest segment"
                                   : "the device does not segment";
    return StepOutcome::of(K::FileFailed,
                           entries(in_.desired.size()) + " make a WriteProperty of "
                                   + std::to_string(size) + " octets, more than the "
                                   + std::to_string(limit) + " octets " + peer()
                                   + " accepts in one APDU: " + std::to_string(*s_.entriesThatFit)
                                   + " entries fit (" + why + "); nothing written");
}

template<class Entry> TableRead<Entry> BdtWrite<Entry>::readBvll()
{
    // Only reachable in the IPv4 instantiation; the IPv6 branch just satisfies the compiler.
    if constexpr (!kIpv4) // never asked: Annex U has no Read-BDT
        return {kExitUsage, "BACnet/IPv6 has no Read-BDT", {}};
    Request r;
    r.to = in_.target;
    r.function = Function::ReadBroadcastDistributionTable;
    r.octets = built(bvll::buildReadBroadcastDistributionTable);
    r.timeout = in_.timeout;
    r.retries = in_.retries;
    r.kind = kindOf(r.function);
    const Outcome o = exchange(engine_, std::move(r), interruptFd());
    // Every BVLL answer is also handed to the reporter, when it has a callback, before it is
    // judged.
    if (reporter_.answered)
        reporter_.answered(in_.target, o);
    TableRead<Entry> t;
    // bvllFailure turns the exchange's outcome into an exit code and fills the message. Entries
    // are decoded only on success.
    t.code = bvllFailure(in_.target, o, in_.timeout, t.message);
    if constexpr (kIpv4)
        if (t.ok())
            t.entries = bvll::bdtEntriesOf(o.answer);
    return t;
}

template<class Entry> TableRead<Entry> BdtWrite<Entry>::readPort()
{
    if constexpr (kIpv4) {
        // Needs s_.portInstance, which usePort sets before any port read.
        const PortTable p = readPortBdt(client_, in_.target, *s_.portInstance, interruptFd());
        return {p.code, p.message, p.bdt};
    } else {
        const ipv6::Table p = ipv6::readPortTable(client_, in_.target, *s_.portInstance, true);
        return {p.code, p.message, p.bdt};
    }
}

// The table it holds now, through the view that will be written.
template<class Entry> StepOutcome BdtWrite<Entry>::readCurrent()
{
    // The table is read through the view about to be written, so the backup and the diff describe
    // what the write replaces.
    const TableRead<Entry> current = readWritten();
    if (current.interrupted() || engine_.signalled())
        return StepOutcome::of(K::Interrupted,
                               (current.interrupted() ? current.message : "interrupted")
                                       + "; nothing written");
    if (current.ok()) {
        s_.before = current.entries;
        return StepOutcome::ok();
    }
    // With --no-backup, a failed read does not stop the write; s_.before stays empty, and no diff
    // or backup follows.
    if (in_.noBackup) {
        note(current.message + "; writing without knowing the current table");
        return StepOutcome::ok();
    }
    // A BBMD of revision 17 or later may refuse Read-BDT as it refuses Write-BDT.
    const bool refused = current.code == kExitNak && !networkPort_;
    return failed(current.code,
                  current.message + "; nothing written, as the current table could not be saved"
                          + (refused ? " (--via network-port reads and writes the table through "
                                       "its Network Port)"
                                     : ""));
}

// Kept where it can be written back from. A dry run changes nothing, on disk either.
template<class Entry> StepOutcome BdtWrite<Entry>::backUp()
{
    // Nothing to save when backups are off, in a dry run, or when the current table is unknown.
    if (in_.noBackup || in_.dryRun || !s_.before)
        return StepOutcome::ok();
    return saveBackup(*s_.before,
                      networkPort_ ? "Network Port's table"
                                   : "Broadcast "
                                     "Distribution Table");
}

// The backup's place is taken before anything is sent: a path that cannot be
// written stops the write before it starts.
template<class Entry> StepOutcome BdtWrite<Entry>::placeBackup()
{
    // Constructing the OutputFile reserves the path now. A bad --backup path or an unwritable
    // folder thus stops the run before the device is touched.
    if (in_.noBackup || in_.dryRun)
        return StepOutcome::ok();
    try {
        backup_.emplace(in_.backupPath.empty() ? defaultBackupPath(in_.target).string()
                                               : in_.backupPath,
                        "the backup");
    } catch (const FileError &e) {
        return StepOutcome::of(K::FileFailed, e.what());
    }
    // "-" names standard output for OutputFile, which cannot hold a backup to restore from.
    if (backup_->isStandardOutput())
        return StepOutcome::of(K::Usage, "--backup - : a backup must be a file");
    return StepOutcome::ok();
}

template<class Entry>
StepOutcome BdtWrite<Entry>::saveBackup(const Table &table, const std::string &view,
                                        const std::string &more)
{
    try {
        // backup_ is reset after each commit. A second save, made when the port's table differs
        // from Read-BDT's, reopens the same path and replaces the first backup.
        if (!backup_)
            backup_.emplace(*s_.backup, "the backup"); // written again: the views differed
        backup_->write(bdt::writeText(table,
                                      view + " of " + in_.targetName + " (" + peer()
                                              + ") before a write, "
                                              + isoTime(std::chrono::system_clock::now()) + more));
        // The file is committed before the write is sent, and its path is recorded for mismatch
        // messages.
        backup_->commit();
        s_.backup = backup_->path();
        backup_.reset();
        note("backup of the current table: " + *s_.backup);
        return StepOutcome::ok();
    } catch (const FileError &e) {
        return StepOutcome::of(K::FileFailed, e.what());
    }
}

template<class Entry>
std::string changesText(const std::vector<bdt::ChangeOf<Entry>> &changes, const char *prefix = "")
{
    // One line per change, "+" for an added entry and "-" for a removed one; for IPv4, "~" shows
    // the old entry and its new mask.
    std::string text;
    for (const bdt::ChangeOf<Entry> &c : changes) {
        using C = bdt::ChangeKind;
        text += prefix;
        if (c.kind == C::Added)
            text += "+ " + bdt::entryText(c.after);
        else if (c.kind == C::Removed)
            text += "- " + bdt::entryText(c.before);
        else if constexpr (std::is_same_v<Entry, bvll::BdtEntry>) // no mask over IPv6
            text += "~ " + bdt::entryText(c.before) + " -> " + ipv4Text(c.after.mask);
        text += '\n';
    }
    return text;
}

template<class Entry> StepOutcome BdtWrite<Entry>::showChanges()
{
    // Without the current table there is nothing to compare, so the write goes ahead and no diff
    // is shown.
    if (!s_.before)
        return StepOutcome::ok();
    s_.changes = bdt::diff(*s_.before, in_.desired);
    show(changesText(*s_.changes));
    // An identical table ends the run successfully without sending, unless --force or --activate
    // is given; --activate keeps going so that pending changes can still be activated.
    if (s_.changes->empty() && !in_.force && !in_.activate) {
        note("the table already holds the file's " + entries(in_.desired.size())
             + "; nothing sent (--force writes anyway)");
        finished_ = true;
    }
    return StepOutcome::ok();
}

// An Annex J message as it would go out over IPv6: Annex U's Original-Unicast-NPDU
// from this run's VMAC to the device's (learnt while its port was found).
template<class Entry>
std::vector<std::uint8_t> BdtWrite<Entry>::annexU(std::span<const std::uint8_t> annexJ) const
{
    // The Annex J header is cut off and the NPDU rewrapped with this run's VMAC and the device's.
    // A device VMAC that has not been learnt gives a default-constructed Vmac, and the buffer is
    // shrunk to the length the builder returns.
    const std::span<const std::uint8_t> npdu = annexJ.subspan(bvll::kHeaderSize);
    std::vector<std::uint8_t> out(npdu.size() + 16);
    out.resize(bvll::ipv6::buildOriginalUnicastNpdu(
            out, engine_.vmac(), engine_.vmacOf(in_.target).value_or(bvll::ipv6::Vmac {}), npdu));
    return out;
}

template<class Entry> StepOutcome BdtWrite<Entry>::dryRun()
{
    if (!in_.dryRun)
        return StepOutcome::ok();
    // Set first so that run stops after this step, whichever way the request is built.
    finished_ = true;
    if (networkPort_) {
        const std::vector<std::uint8_t> data =
                writePropertyData({bacnet::kObjectNetworkPort, *s_.portInstance},
                                  bacnet::kPropBbmdBroadcastDistributionTable, value_);
        // Invoke ID 1 is used for the shown request; nothing is sent.
        s_.dryRunOctets = bacnet::confirmedRequestMessage(1, bacnet::kWriteProperty, data);
        if constexpr (!kIpv4)
            s_.dryRunOctets = annexU(s_.dryRunOctets);
        s_.dryRunText = "WriteProperty network-port " + std::to_string(*s_.portInstance)
                + " bbmd-broadcast-distribution-table, " + std::to_string(s_.dryRunOctets.size())
                + " octets";
        return StepOutcome::ok();
    }
    if constexpr (kIpv4) {
        // On Auto, a dry run shows the Write-BDT, although a newer BBMD would be written through
        // its port instead.
        if (in_.path == WritePath::Auto)
            note("a BBMD of protocol revision 17 or later refuses Write-BDT by design, and would "
                 "be written through its Network Port: --via network-port shows that write");
        bvll::PacketBuffer buffer {};
        const std::size_t n = bvll::buildWriteBroadcastDistributionTable(buffer, in_.desired);
        s_.dryRunOctets.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    return StepOutcome::ok();
}

template<class Entry> StepOutcome BdtWrite<Entry>::send()
{
    // An IPv4 write by BVLL returns Write-BDT's outcome, unless switchToPort set networkPort_ and
    // returned done; then WriteProperty follows in this same step.
    if constexpr (kIpv4)
        if (!networkPort_)
            if (const StepOutcome o = sendWriteBdt(); !o.done() || !networkPort_)
                return o;
    return sendWriteProperty();
}

template<class Entry> StepOutcome BdtWrite<Entry>::sendWriteBdt()
{
    Request r;
    r.to = in_.target;
    r.function = Function::WriteBroadcastDistributionTable;
    bvll::PacketBuffer buffer {};
    const std::size_t n = bvll::buildWriteBroadcastDistributionTable(buffer, in_.desired);
    r.octets.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
    r.timeout = in_.timeout;
    r.retries = in_.retries;
    r.kind = Request::Kind::Change;
    const Outcome o = exchange(engine_, std::move(r), interruptFd());
    if (reporter_.answered)
        reporter_.answered(in_.target, o);
    // Whether the request left this host, which is used by interruption messages to say whether
    // anything may have changed.
    s_.sent = o.sent();
    std::string message;
    const int code = bvllFailure(in_.target, o, in_.timeout, message);
    // The BVLC-Result code is kept only when the answer really was a Result, so a timeout leaves
    // s_.result empty.
    if (o.status == Outcome::Status::Answered && o.kind.isResult)
        s_.result = o.kind.resultCode;
    if (code == kExitInterrupted)
        return StepOutcome::of(K::Interrupted,
                               !s_.sent ? "interrupted: nothing written to " + peer()
                                        : "interrupted: the write was sent to " + peer()
                                               + " but its result is unknown; '" + readCommand()
                                               + "' shows the table it holds");
    // Only NAK 0x0010 on the Auto path leads to the Network Port. On --via bvll, the NAK stays a
    // failure.
    const bool nak0010 = code == kExitNak && s_.result == bvll::kWriteBdtNak;
    if (nak0010 && in_.path == WritePath::Auto)
        return switchToPort(message);
    // Marks the table as written only on success; any other code ends the run through failed.
    s_.written = code == kExitOk;
    return failed(code, message);
}

// A BBMD of revision 17 or later refuses Write-BDT by design: then its Network
// Port, if it has one.
template<class Entry> StepOutcome BdtWrite<Entry>::switchToPort(const std::string &nak)
{
    // The NAK means the BVLL write had no effect, so the later messages must not say it was sent.
    s_.sent = false; // refused: nothing written
    if (const StepOutcome found = inquireOnce(); !found.done())
        return found.kind == K::Interrupted
                ? found
                : StepOutcome::of(K::Refused,
                                  nak + "; it did not answer as a BACnet device either ("
                                          + inquiry_->failure + ")");
    if (!inquiry_->port)
        return StepOutcome::of(K::Refused,
                               nak + "; it has no Network Port (" + revisionText() + ")");
    note(peer() + " refused Write-BDT (NAK 0x0010), as BBMDs of protocol revision 17 and later "
         + "do; it is a device " + revisionText()
         + ": writing its Network Port's property instead");
    // The Write-BDT NAK is cleared so that the result reported is the WriteProperty's.
    s_.result.reset();
    if (const StepOutcome fits = usePort(); !fits.done())
        return fits;
    // The table replaced is the port's: when Read-BDT showed another (changes
    // waiting for activation), the port's is backed up and the changes are its.
    const TableRead<Entry> property = readPort();
    if (property.interrupted() || engine_.signalled())
        return StepOutcome::of(K::Interrupted,
                               "interrupted while reading the Network Port of " + peer()
                                       + ": nothing written");
    // With --no-backup, an unreadable port table does not stop the write, and s_.before keeps
    // Read-BDT's table.
    if (!property.ok())
        return in_.noBackup ? StepOutcome::ok()
                            : failed(property.code,
                                     property.message
                                             + "; nothing written, as the Network Port's table "
                                               "could not be saved");
    // When the views agree, or nothing was read before, the earlier backup and diff stand as they
    // are.
    if (!s_.before || bdt::sameEntries(property.entries, *s_.before))
        return StepOutcome::ok();
    s_.viewsDiffered = true;
    // Read-BDT's table is kept in otherView and also written into the backup as comment lines, so
    // neither view is lost.
    s_.otherView = std::move(s_.before);
    s_.before = property.entries;
    note("its Network Port holds another table than Read-BDT showed (changes waiting for "
         "activation?): that table is the one replaced; the changes against it:");
    if (!in_.noBackup)
        if (const StepOutcome saved =
                    saveBackup(*s_.before, "Network Port's table", readBdtShowed(*s_.otherView));
            !saved.done())
            return saved;
    // The diff is redone against the port's table, since that is the one this write replaces.
    s_.changes = bdt::diff(*s_.before, in_.desired);
    show(changesText(*s_.changes));
    return StepOutcome::ok();
}

template<class Entry> StepOutcome BdtWrite<Entry>::sendWriteProperty()
{
    // segmentApdu_ is passed so that an oversized request is sent in segments when fitsTheDevice
    // allowed it.
    const Confirmed c = client_.write(in_.target, {bacnet::kObjectNetworkPort, *s_.portInstance},
                                      bacnet::kPropBbmdBroadcastDistributionTable, value_,
                                      interruptFd(), segmentApdu_);
    // Sent means at least one attempt went out, even if no answer came back.
    s_.sent = c.attempts > 0;
    s_.answer = c.text();
    if (c.status == Outcome::Status::Interrupted
        || (c.status != Outcome::Status::Answered && engine_.signalled()))
        return StepOutcome::of(K::Interrupted,
                               !s_.sent ? "interrupted: nothing written to " + peer()
                                        : "interrupted: the write was sent to " + peer()
                                               + " but its answer is unknown; '" + readCommand()
                                               + "' shows the table it holds");
    // A refusal still returns ok: readBack decides from the table whether the device changed it.
    if (!c.ack())
        refusal_ = c.text();
    s_.written = !refusal_;
    return StepOutcome::ok();
}

// A table that disagrees with what was written: the difference, loud, and where
// the table before the write is kept.
template<class Entry>
StepOutcome BdtWrite<Entry>::mismatch(const Table &held, const std::string &how,
                                      const std::string &why)
{
    // The diff runs from the desired table to the held one, so "+" lines are entries the device
    // has and the file does not.
    s_.mismatch = bdt::diff(in_.desired, held);
    s_.mismatchVia = how;
    show(changesText(s_.mismatch, how == "Read-BDT" ? "differs: " : "differs (network port): "));
    std::string message = why + " (" + how + ": "
            + bvll::counted(s_.mismatch.size(), "difference", "differences") + ")";
    // The backup path is added so that the user knows where to restore from.
    if (s_.backup)
        message += "; the table before the write is in " + *s_.backup;
    return StepOutcome::of(K::Mismatch, message);
}

// Whatever the answer was: a device may say Error and still have changed its
// table, or say yes and keep the old one.
template<class Entry> StepOutcome BdtWrite<Entry>::readBack()
{
    const TableRead<Entry> back = readWritten();
    if (back.interrupted() || engine_.signalled())
        return interrupted();
    // A failed read-back is reported with what the device said to the write, since the table's
    // state is then unknown.
    if (!back.ok())
        return failed(back.code,
                      (refusal_ ? peer() + " answered the write with " + *refusal_ + ", and "
                                : std::string("written, but "))
                              + "reading it back failed: " + back.message);
    (networkPort_ ? s_.readBackPort : s_.readBackBvll) = back.entries;
    if (refusal_)
        return readBackRefused(back.entries);
    if (!bdt::sameEntries(back.entries, in_.desired))
        return mismatch(back.entries, networkPort_ ? "network port" : "Read-BDT",
                        peer() + " acknowledged the write but holds another table");
    // The other view is checked only after the written view matched, and only then is the table
    // counted as checked.
    if (const StepOutcome other = readOtherView(); !other.done())
        return other;
    checked_ = true;
    return StepOutcome::ok();
}

template<class Entry> StepOutcome BdtWrite<Entry>::readBackRefused(const Table &back)
{
    // Checked in order. A table equal to the one before the write counts as unchanged first, even
    // when that table was also the desired one.
    if (s_.before && bdt::sameEntries(back, *s_.before))
        return StepOutcome::of(K::Refused,
                               peer() + " refused the write: " + *refusal_
                                       + "; its table is unchanged");
    if (bdt::sameEntries(back, in_.desired))
        return StepOutcome::of(K::Mismatch,
                               "WARNING: " + peer() + " answered the write with " + *refusal_
                                       + " yet holds the table written: its answers "
                                         "cannot be trusted");
    return mismatch(back, networkPort_ ? "network port" : "Read-BDT",
                    "WARNING: " + peer() + " answered the write with " + *refusal_
                            + " but its table has changed");
}

// The other view must agree too: the table a BBMD forwards by is what Read-BDT
// shows. Through the port, Changes_Pending says whether it waits for activation.
template<class Entry> StepOutcome BdtWrite<Entry>::readOtherView()
{
    // After a BVLL write, the port is read only when an inquiry found one. A port read that fails
    // is ignored; only a port read that disagrees is a mismatch.
    if (!networkPort_) {
        if (!inquiry_ || !inquiry_->port)
            return StepOutcome::ok();
        const TableRead<Entry> other = readPort();
        if (other.interrupted() || engine_.signalled())
            return interrupted();
        if (other.ok())
            s_.readBackPort = other.entries;
        if (other.ok() && !bdt::sameEntries(other.entries, in_.desired))
            return mismatch(other.entries, "network port",
                            peer()
                                    + " shows the new table with Read-BDT but its Network Port "
                                      "holds another");
        return StepOutcome::ok();
    }
    const Confirmed cp = client_.read(in_.target, {bacnet::kObjectNetworkPort, *s_.portInstance},
                                      bacnet::kPropChangesPending, interruptFd());
    if (cp.status == Outcome::Status::Interrupted || engine_.signalled())
        return interrupted();
    // An answer that is not an acknowledgement leaves changesPending unset, and a value that is
    // not a boolean reads as false. Both let activate skip.
    if (cp.ack())
        s_.changesPending = bacnet::booleanValue(cp.answer->data).value_or(false);
    if constexpr (!kIpv4)
        return StepOutcome::ok(); // no Read-BDT in Annex U: the port is the one view
    const TableRead<Entry> other = readBvll();
    if (other.interrupted() || engine_.signalled())
        return interrupted();
    // A Read-BDT that is not answered after a port write is only a note, since the port already
    // matched.
    if (!other.ok()) {
        note("Read-BDT not answered (" + other.message
             + "): verified through the Network Port only");
        return StepOutcome::ok();
    }
    s_.readBackBvll = other.entries;
    if (bdt::sameEntries(other.entries, in_.desired))
        return StepOutcome::ok();
    // A differing Read-BDT is tolerated while Changes_Pending is true; activate and
    // checkAfterActivation read it again afterwards.
    if (s_.changesPending.value_or(false)) {
        note("Read-BDT still shows another table: it waits for activation");
        return StepOutcome::ok();
    }
    return mismatch(other.entries, "Read-BDT",
                    peer() + " holds the table in its Network Port but Read-BDT shows another");
}

template<class Entry> StepOutcome BdtWrite<Entry>::activate()
{
    // Only a port write that left changes pending needs activation.
    if (!networkPort_ || !s_.changesPending.value_or(false))
        return StepOutcome::ok();
    if (!in_.activate) {
        note("Changes_Pending is true: the device may apply the table only once its changes are "
             "activated (--activate sends ReinitializeDevice activate-changes)");
        return StepOutcome::ok();
    }
    bacnet::ReinitializeDeviceRequest r;
    r.state = bacnet::kActivateChanges;
    r.password = in_.password;
    // The request is encoded into 128 octets, and the writer reports overflow, which only a long
    // password can cause here.
    std::array<std::uint8_t, 128> data {};
    bacnet::Writer w(data);
    bacnet::encodeReinitializeDeviceRequest(w, r);
    if (!w.ok())
        return StepOutcome::of(K::Usage, "the password is too long");
    const Confirmed a =
            client_.call(in_.target, bacnet::kReinitializeDevice, w.written(), interruptFd(), true);
    // With no attempt made, nothing was sent and the general interruption report applies.
    // Otherwise the activation may have happened, and the user is pointed at a read.
    if (a.status == Outcome::Status::Interrupted || (!a.ack() && engine_.signalled()))
        return a.attempts == 0
                ? interrupted()
                : StepOutcome::of(K::Interrupted,
                                  "written; interrupted after the activation was "
                                  "sent, its answer unknown: '"
                                          + readCommand() + "' shows the table it holds");
    s_.activated = a.ack();
    if (!a.ack()) {
        std::string message;
        const int code =
                confirmedFailure(a, in_.target, "ReinitializeDevice activate-changes", message);
        // The table is already verified, so a failed activation says so. A
        // Security/password-failure error adds how to give the password.
        return failed(
                code,
                "written and verified, not activated: " + message
                        + (a.errorIs(bacnet::kErrorClassSecurity, bacnet::kErrorPasswordFailure)
                                   ? " (BBMDCTL_PASSWORD or --password-file gives "
                                     "the password)"
                                   : ""));
    }
    note("changes activated");
    return checkAfterActivation();
}

// Devices lie: the table after activation is read again, through both views.
template<class Entry> StepOutcome BdtWrite<Entry>::checkAfterActivation()
{
    // A port read that fails after activation is not an error; only a table that differs is
    // reported.
    const TableRead<Entry> again = readPort();
    if (again.interrupted() || engine_.signalled())
        return interrupted();
    if (again.ok() && !bdt::sameEntries(again.entries, in_.desired))
        return mismatch(again.entries, "network port", peer() + " changed its table on activation");
    // IPv6 has no Read-BDT, so the port is the only view to check.
    if constexpr (!kIpv4) {
        activationChecked_ = true;
        return StepOutcome::ok();
    }
    const TableRead<Entry> other = readBvll();
    if (other.interrupted() || engine_.signalled())
        return interrupted();
    if (other.ok())
        s_.readBackBvll = other.entries;
    if (other.ok() && !bdt::sameEntries(other.entries, in_.desired))
        return mismatch(other.entries, "Read-BDT",
                        peer() + " holds the table in its Network Port but Read-BDT shows another");
    activationChecked_ = true;
    return StepOutcome::ok();
}

} // namespace

std::optional<std::string> checkPassword(const std::string &password)
{
    // Rejects passwords with line breaks, passwords that are blank or only whitespace, and
    // passwords of more than 20 characters.
    if (password.find_first_of("\r\n") != std::string::npos)
        return "it is more than one line";
    if (password.find_first_not_of(" \t\v\f") == std::string::npos)
        return "it is empty or only spaces";
    std::size_t characters = 0;
    // Characters are counted as UTF-8: bytes of the form 10xxxxxx continue a character and are not
    // counted. For example, "é" is the two bytes C3 A9; A9 & C0 is 80, so the pair counts as one
    // character.
    for (const char c : password)
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters > 20)
        return "it has " + std::to_string(characters) + " characters; a device takes 1 to 20";
    return std::nullopt;
}

BdtWriteResult writeBdtTable(Engine &engine, const BdtWriteInput &input,
                             const BdtWriteReporter &reporter)
{
    // IPv4 instantiation; a new BdtWrite is made per call, so no state carries over between
    // writes.
    return BdtWrite<bvll::BdtEntry>(engine, input, reporter).run();
}

BdtWriteResult6 writeBdtTable(Engine &engine, const BdtWriteInput6 &input,
                              const BdtWriteReporter &reporter)
{
    // IPv6 instantiation, with Annex U addresses as the entries.
    return BdtWrite<bvll::ipv6::Address>(engine, input, reporter).run();
}

} // namespace ctl
