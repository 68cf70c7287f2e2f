#pragma once

// This station as a foreign device of one BBMD, on an engine's own socket: so
// that what the BBMD forwards reaches the socket that asks. Registers, renews at
// half the time-to-live while the engine runs, and deletes its entry at the end.
// BACnet/IP (Annex J) and BACnet/IPv6 (Annex U) alike: the family is the BBMD's.

#include "ctl/context.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ctl {

// How often a registration of this time-to-live is renewed: at half of it, once a
// second at most.
std::chrono::milliseconds renewalInterval(std::uint16_t ttl);

// How a BBMD sees this station after a registration: the entry its Foreign Device
// Table holds for it. Behind a NAT that entry is the NAT's outside address, and
// what the BBMD sends this station goes there.
struct SeenAs
{
    enum class Found : std::uint8_t {
        None, // the table did not say (why tells)
        Exact, // the entry of this station's own address and port
        Port, // the only entry with this station's port: a NAT that keeps ports
        Fresh, // the only entry just made with this registration's time-to-live
    };
    Peer bbmd;
    Peer local; // the address this station sends from towards the BBMD
    std::uint16_t ttl = 0;
    Found found = Found::None;
    Peer entry;
    std::string why; // Found::None: why not
    bool interrupted = false; // a signal ended the read

    bool known() const { return found != Found::None; }
    bool behindNat() const { return known() && !(entry == local); }
};

// One entry of a Foreign Device Table, of either family.
struct FdtSeen
{
    Peer device;
    std::uint16_t timeToLive = 0;
    std::uint16_t remaining = 0;
};

// The entry for local among a BBMD's Foreign Device Table, registered with ttl
// moments ago (a BBMD counts remaining from ttl plus 30 s of grace).
SeenAs seenAsIn(const Peer &bbmd, const Peer &local, std::uint16_t ttl,
                std::span<const FdtSeen> entries);
SeenAs seenAsIn(const Peer &bbmd, const Peer &local, std::uint16_t ttl,
                std::span<const bvll::FdtEntry> entries);
// From the answer to a Read-FDT: a Read-FDT-Ack, or a NAK.
SeenAs seenAsOf(const Peer &bbmd, const Peer &local, std::uint16_t ttl, const Outcome &readFdt);
// Reads the BBMD's table on the engine (a read: it goes out after a signal too);
// the request's id, to cancel it. BACnet/IP only (Read-FDT).
Engine::Id readSeenAs(Context &ctx, Engine &engine, const Peer &bbmd, const Peer &local,
                      std::uint16_t ttl, std::function<void(SeenAs &&)> done);
// Either family: Read-FDT over BACnet/IP; over BACnet/IPv6, which has no such
// message, the BBMD_Foreign_Device_Table of the device's IPv6 Network Port. A
// device without one, or refusing the read, does not say (why tells).
SeenAs readSeenAs(Context &ctx, Engine &engine, const Peer &bbmd, const Peer &local,
                  std::uint16_t ttl);
// What reads the table from bbmd, for messages: "Read-FDT" or "the read of its FDT".
std::string fdtReadName(const Peer &bbmd);
// The local socket for a registration with bbmd: --bind's default, 0.0.0.0, is
// [::] towards an IPv6 BBMD. Throws UsageError.
Peer registrationLocal(const LocalOptions &local, const Peer &bbmd);
// "BBMD A:P sees this station as X:Q", with what a NAT between them means.
std::string seenAsText(const SeenAs &seen);
// {"address", "port"}, or null when the table did not say.
nlohmann::json seenAsJson(const SeenAs &seen);
// The report's "seen_as", and the text on standard output (toOut) or as a note.
void tellSeenAs(Context &ctx, const SeenAs &seen, bool toOut);

// Deletes entry from bbmd's Foreign Device Table: the clean-up a command owes for
// its own registration, so it goes out after a signal too.
Asked deleteEntry(Context &ctx, Engine &engine, const Peer &bbmd, const Peer &entry);

class ForeignDeviceSession
{
public:
    ForeignDeviceSession(Context &ctx, Engine &engine, const Peer &bbmd, std::uint16_t ttl);

    // Registers; the exit code and its message (a refusal is a NAK, 0x0030).
    Asked start();
    // Serves the engine for duration, renewing when due; false when interrupted.
    // A renewal that is refused or unanswered is told on standard error.
    bool runFor(std::chrono::milliseconds duration);
    // Reads the entry the BBMD's table holds for this station.
    SeenAs seenAs();
    // The address this station sends from towards the BBMD.
    Peer local() const { return engine_.localTowards(bbmd_); }
    // Deletes the entry (the one seenAs() found, else this station's); after an interrupt the first
    // one is spent, a second gives up on the delete.
    Asked end();

    // The entry to delete: the one seenAs() found, else this station's own.
    Peer entry() const { return seen_.value_or(local()); }
    const Peer &bbmd() const { return bbmd_; }
    std::uint16_t ttl() const { return ttl_; }
    int renewalsFailed() const { return renewalsFailed_; }

private:
    using Clock = std::chrono::steady_clock;

    Context &ctx_;
    Engine &engine_;
    Peer bbmd_;
    std::uint16_t ttl_;
    Request registration() const;
    Asked judgeRegistration(Outcome &&outcome);
    bool succeeded(const Outcome &o) const;
    std::string resultText(const Outcome &o) const;

    Clock::time_point renewAt_;
    bool renewing_ = false;
    int renewalsFailed_ = 0;
    std::optional<Peer> seen_;
};

} // namespace ctl
