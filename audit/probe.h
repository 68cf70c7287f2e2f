#pragma once

// The probe of a site's broadcast distribution: what the tables promise, what
// came back, and the findings between the two. Pure: the caller registers a
// socket with every BBMD, sends the probes, hands over every datagram that
// reaches the socket, and asks for the findings at the end.
//
// The probe that enters through BBMD A is a Who-Has for the object name
// "bbmdctl-probe NONCE A" (NONCE: 16 hex digits, one per run; A: the BBMD's
// place in the site), limited to the device instance 4194303 that no device may
// have, and without DNET so that routers keep it on each BBMD's own network. A
// device that honours the range drops it unread; one that does not holds no
// object of that name. Either way nothing answers and nothing changes.

#include "audit/audit.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace audit {

inline constexpr std::string_view kProbeNamePrefix = "bbmdctl-probe ";
inline constexpr std::uint32_t kProbeInstance = 0x3FFFFF;

struct ProbeTag
{
    std::uint64_t nonce = 0;
    std::uint32_t entry = 0; // the BBMD the probe entered through
    friend bool operator==(const ProbeTag &, const ProbeTag &) = default;
};

std::string probeName(const ProbeTag &tag);
// Exactly the form probeName writes, or nothing.
std::optional<ProbeTag> parseProbeName(std::string_view name);
// The whole Distribute-Broadcast-To-Network that carries the probe.
std::vector<std::uint8_t> probeMessage(const ProbeTag &tag);

// What the tables promise for a broadcast entering at A and coming back from B.
enum class Promise : std::uint8_t {
    None, // A's table does not reach B
    Unicast, // A lists B under 255.255.255.255
    Directed, // A lists B's subnet under another mask: only if routers pass directed broadcasts
    Unknown, // A's table was not read
    Own, // A == B: a BBMD forwards a foreign device's broadcast to its other foreign devices
};

// How far a BBMD took part.
enum class Registration : std::uint8_t { NotAsked, Registered, Refused, Silent };
enum class Sending : std::uint8_t { NotSent, Sent, Refused };

// One cell of the matrix, A -> B.
struct Link
{
    std::uint32_t from = 0; // the BBMD the probe entered through
    std::uint32_t to = 0; // the BBMD it came back from
    Promise promise = Promise::None;
    std::uint16_t entries = 0; // Unicast: how many entries of A's table name B
    std::uint32_t copies = 0;
    std::chrono::microseconds first {0}; // from the probe's send to its first copy
    std::chrono::microseconds last {0};
};

enum class LinkState : std::uint8_t {
    Delivered, // promised, one copy
    Duplicated, // more than one copy
    Missing, // promised (unicast), nothing came
    Unexpected, // came, not promised
    Quiet, // neither promised nor came (a directed broadcast that routers drop)
    Unmeasured, // the probe did not enter at A, or is not registered at B, or copies were dropped
};
std::string_view stateKey(LinkState state); // "delivered", ...

// What one datagram at the probe's socket was.
enum class Arrival : std::uint8_t {
    Copy, // a copy of this run's probe from a BBMD of the site
    Late, // a copy that came after the wait
    OtherRun, // a probe with another nonce
    UnknownEntry, // this run's nonce with an index that names no BBMD that was sent one
    Stranger, // this run's probe from an address that is no BBMD of the site
    Other, // anything else
};

class Probe
{
public:
    // The BBMDs of the site in its order; what their tables promise. With NAT, a
    // BBMD's public and private addresses are one BBMD (audit/nat.h).
    Probe(const Site &site, std::uint64_t nonce, NatMap nat = {});

    std::size_t size() const { return bbmds_.size(); }
    const BipAddress &bbmd(std::size_t i) const { return bbmds_[i]; }
    std::uint64_t nonce() const { return nonce_; }
    std::optional<std::size_t> indexOf(const BipAddress &a) const;

    void setRegistration(std::size_t i, Registration r, std::uint16_t code = 0);
    Registration registration(std::size_t i) const { return state_[i].registration; }
    std::uint16_t registrationCode(std::size_t i) const { return state_[i].registrationCode; }
    // at: on the caller's clock, in microseconds (arrivals on the same clock).
    void setSent(std::size_t i, Sending s, std::chrono::microseconds at = {},
                 std::uint16_t code = 0);
    Sending sending(std::size_t i) const { return state_[i].sending; }
    std::uint16_t sendingCode(std::size_t i) const { return state_[i].sendingCode; }
    // The address this station sends from towards BBMD i, as the caller sees it.
    void setLocal(std::size_t i, const BipAddress &local) { state_[i].local = local; }
    const BipAddress &local(std::size_t i) const { return state_[i].local; }
    // Whether BBMD i answered Read-BDT at all (a table or a NAK).
    bool answeredRead(std::size_t i) const { return state_[i].answered; }
    // After this, copies count as late; the pattern of the copies is judged.
    void close();
    // Datagrams this station's listening socket dropped for want of room: a path
    // short of copies is then not measured, never "not delivered".
    void setDrops(std::uint64_t drops) { drops_ = drops; }
    std::uint64_t drops() const { return drops_; }
    // Whether B sends its foreign devices every broadcast twice (it forwards its own
    // local broadcast of a Forwarded-NPDU again): two copies of the probes through
    // every BBMD that reached it, its own included. Judged by close().
    bool doubles(std::size_t b) const { return doubles_.empty() ? false : doubles_[b]; }
    // Copies from B that one forward makes: 2 where B doubles.
    std::uint32_t copiesEach(std::size_t b) const { return doubles(b) ? 2 : 1; }
    // A registration of this station (station) at BBMD i that could not be deleted: it may
    // stay for up to seconds.
    void setLeftBehind(std::size_t i, const BipAddress &station, std::uint32_t seconds);

    Arrival arrive(const BipAddress &from, std::span<const std::uint8_t> octets,
                   std::chrono::microseconds at);

    // How BBMD i saw this station: the originator of the copies of its probe, when
    // they agree.
    std::optional<BipAddress> seenAs(std::size_t i) const;
    bool seenAsMixed(std::size_t i) const { return state_[i].mixed; }
    // The entry BBMD i's Foreign Device Table holds for the listening socket, when a
    // Read-FDT told.
    void setHeldAs(std::size_t i, const BipAddress &entry) { state_[i].held = entry; }
    const std::optional<BipAddress> &heldAs(std::size_t i) const { return state_[i].held; }
    // How BBMD i sees this station: that entry, else the one originator its copies named.
    std::optional<BipAddress> stationAs(std::size_t i) const
    {
        return state_[i].held ? state_[i].held : seenAs(i);
    }

    // Every cell promised or arrived, ordered by from, then to.
    std::vector<Link> links() const;
    LinkState state(const Link &link) const;
    // The forwards a cell's copies stand for: its copies, halved where B doubles.
    std::uint32_t forwards(const Link &link) const;
    // The promise of a cell that neither promised nor arrived is None.
    Link link(std::size_t from, std::size_t to) const;

    // Copies of this run's probe from addresses not in the site, by entry and address.
    struct StrangerCopies
    {
        std::uint32_t from;
        BipAddress address;
        std::uint32_t copies;
    };
    const std::vector<StrangerCopies> &strangers() const { return strangers_; }
    std::uint64_t count(Arrival a) const { return counts_[static_cast<std::size_t>(a)]; }
    std::uint64_t copies() const { return count(Arrival::Copy); }

    std::vector<Finding> findings() const;

private:
    struct State
    {
        Registration registration = Registration::NotAsked;
        Sending sending = Sending::NotSent;
        std::uint16_t registrationCode = 0;
        std::uint16_t sendingCode = 0;
        std::chrono::microseconds sentAt {0};
        BipAddress local;
        std::optional<BipAddress> seen;
        std::optional<BipAddress> held;
        bool mixed = false;
        bool tableRead = false;
        bool answered = false; // to Read-BDT, one way or the other
    };
    static std::uint64_t cellKey(std::size_t from, std::size_t to)
    {
        return (std::uint64_t {static_cast<std::uint32_t>(from)} << 32)
                | static_cast<std::uint32_t>(to);
    }
    bool measured(std::size_t from, std::size_t to) const;
    std::vector<bool> columnsHearingNothing(const std::vector<Link> &all) const;
    // The steps of findings(), in the order they are reported.
    void registrationFindings(std::vector<Finding> &out) const;
    std::vector<bool> silenceFindings(const std::vector<Link> &all, const std::vector<bool> &deaf,
                                      std::vector<Finding> &out) const;
    void linkFindings(const std::vector<Link> &all, const std::vector<bool> &deaf,
                      const std::vector<bool> &mute, std::vector<Finding> &out) const;
    void addressFindings(std::vector<Finding> &out) const;
    void lossFindings(const std::vector<Link> &all, std::vector<Finding> &out) const;

    std::uint64_t nonce_;
    NatMap nat_;
    std::vector<BipAddress> bbmds_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::vector<State> state_;
    std::unordered_map<std::uint64_t, Link> cells_;
    std::vector<StrangerCopies> strangers_;
    std::array<std::uint64_t, 6> counts_ {};
    bool closed_ = false;
    std::uint64_t drops_ = 0;
    std::vector<bool> doubles_;
    struct LeftBehind
    {
        std::size_t bbmd;
        BipAddress station;
        std::uint32_t seconds;
    };
    std::vector<LeftBehind> left_;
};

// The findings of the tables and of the probe, in the order analyse gives.
std::vector<Finding> merged(std::vector<Finding> tables, std::vector<Finding> probe);

} // namespace audit
