#pragma once

// The safe write of one BBMD's Broadcast Distribution Table: find the way to its
// table, read the table it holds, back it up, show the changes, send, read it back
// through every view it has, activate. write-bdt is one caller; a site apply that
// writes many BBMDs a few at a time (and rolls back from the backups) is another.
//
// It writes nothing to standard output or error itself: everything people see goes
// through the reporter. It sends nothing that changes the device once a signal has
// been seen (the engine refuses it), and it says so in the outcome.
//
// One set of steps for both families: over IPv4 an entry is bvll::BdtEntry and
// the table has two views (Read-BDT and the Network Port); over IPv6 (Annex U,
// no table messages) an entry is a B/IPv6 address and the Network Port is the
// only view.

#include "bdt/bdt_diff.h"
#include "bvll/entry.h"
#include "bvll/ipv6.h"
#include "ctl/engine.h"
#include "ctl/peer.h"
#include "ctl/step_outcome.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// How the table is written: auto (Write-BDT, and on its NAK 0x0010 the Network
// Port), only Write-BDT, or only the Network Port's property.
enum class WritePath : unsigned char { Auto, Bvll, NetworkPort };

template<class Entry> struct BdtWriteInputOf
{
    Peer target;
    std::string targetName; // as the user gave it, for the backup's heading
    std::vector<Entry> desired;
    WritePath path = WritePath::Auto;
    std::optional<std::uint32_t> portInstance; // the Network Port; none: found
    // Where the table replaced is kept: a file, or empty for a time-stamped file
    // under $XDG_STATE_HOME/bbmdctl/backups. noBackup: none, and a table that cannot
    // be read does not stop the write.
    std::string backupPath;
    bool noBackup = false;
    bool activate = false; // ReinitializeDevice activate-changes when Changes_Pending
    std::optional<std::string> password; // checked by checkPassword before
    bool force = false; // written even when the device already holds it
    bool dryRun = false; // stops after the changes: nothing sent, no backup
    std::chrono::milliseconds timeout {3000};
    int retries = 1;
};

// What happened, step by step: the report of the write is made from it alone.
template<class Entry> struct BdtWriteStateOf
{
    std::string via; // "bvll" or "network-port", once chosen
    std::optional<std::uint32_t> portInstance;
    std::optional<std::uint32_t> protocolRevision;
    // The table replaced, as read through the view written; and whether the other
    // view held another table (then otherView holds it).
    std::optional<std::vector<Entry>> before;
    bool viewsDiffered = false;
    std::optional<std::vector<Entry>> otherView;
    std::optional<std::string> backup; // the backup file written
    std::optional<std::vector<bdt::ChangeOf<Entry>>> changes; // against before
    std::optional<std::size_t> entriesThatFit; // a table too large for the device
    std::string dryRunText; // the octets that would be sent (dry run)
    std::vector<std::uint8_t> dryRunOctets;
    bool sent = false; // the write left this machine
    bool written = false; // and the device acknowledged it
    std::optional<std::uint16_t> result; // the BVLC-Result of a Write-BDT
    std::string answer; // the device's word on the write
    // Read back through each view, when read.
    std::optional<std::vector<Entry>> readBackBvll;
    std::optional<std::vector<Entry>> readBackPort;
    std::optional<bool> changesPending;
    std::optional<bool> activated;
    bool verified = false;
    std::vector<bdt::ChangeOf<Entry>> mismatch; // desired against what a view holds
    std::string mismatchVia; // "Read-BDT" or "network port"
};

template<class Entry> struct BdtWriteResultOf
{
    StepOutcome outcome;
    BdtWriteStateOf<Entry> state;
};

using BdtWriteInput = BdtWriteInputOf<bvll::BdtEntry>;
using BdtWriteState = BdtWriteStateOf<bvll::BdtEntry>;
using BdtWriteResult = BdtWriteResultOf<bvll::BdtEntry>;
// BACnet/IPv6: path is always the Network Port.
using BdtWriteInput6 = BdtWriteInputOf<bvll::ipv6::Address>;
using BdtWriteState6 = BdtWriteStateOf<bvll::ipv6::Address>;
using BdtWriteResult6 = BdtWriteResultOf<bvll::ipv6::Address>;

// What the write tells people, all optional: notes (standard error in bbmdctl),
// text for standard output (the change list, a mismatch, a dry run), and each
// answer received (for -v).
struct BdtWriteReporter
{
    std::function<void(const std::string &)> note;
    std::function<void(const std::string &)> show;
    std::function<void(const Peer &, const Outcome &)> answered;
};

// The password of ReinitializeDevice as the device takes it: 1 to 20 characters,
// one line, not only spaces. The reason when it is not.
std::optional<std::string> checkPassword(const std::string &password);

// Runs the steps to their end on engine, from the calling thread (reporter's
// functions are called from it). To write a few BBMDs at a time, give each its
// own engine and thread; a signal ends them all.
BdtWriteResult writeBdtTable(Engine &engine, const BdtWriteInput &input,
                             const BdtWriteReporter &reporter);
BdtWriteResult6 writeBdtTable(Engine &engine, const BdtWriteInput6 &input,
                              const BdtWriteReporter &reporter);

} // namespace ctl
