#pragma once

// The audit of a site's BBMDs: the tables read from each BBMD, judged together.
// Pure logic: the caller reads the tables (concurrently, over the network) and
// hands over what each BBMD answered; analyse() turns that into findings.

#include "audit/address.h"
#include "audit/nat.h"
#include "bvll/entry.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace audit {

// What a BBMD answered to Read-BDT.
struct Silent
{
    friend bool operator==(const Silent &, const Silent &) = default;
};
struct Nak
{
    std::uint16_t result = bvll::kReadBdtNak;
    friend bool operator==(const Nak &, const Nak &) = default;
};
using Answer = std::variant<Silent, Nak, Table>;

// A BBMD is known by the address and port it was read at.
struct Bbmd
{
    BipAddress address;
    Answer answer;
    // Its Device object's Protocol_Revision, when it answered ReadProperty.
    std::optional<std::uint32_t> revision;
    // It refused Read-BDT; the table is its Network Port's property.
    bool networkPort = false;

    // Null unless it answered with a table.
    const Table *table() const { return std::get_if<Table>(&answer); }
};

// The BBMDs read, in the order they were added; each address:port once.
class Site
{
public:
    // False (and nothing changes) when that BBMD is already in the site.
    bool add(const BipAddress &address, Answer answer);
    const Bbmd *find(const BipAddress &address) const;
    // What the BBMD is as a BACnet device; nothing for a BBMD not in the site.
    void describe(const BipAddress &address, std::optional<std::uint32_t> revision,
                  bool networkPort);
    const std::vector<Bbmd> &bbmds() const { return bbmds_; }
    std::size_t size() const { return bbmds_.size(); }

private:
    std::vector<Bbmd> bbmds_;
    std::unordered_map<AddressKey, std::size_t> index_;
};

struct Options
{
    // The site's prefix length (0..32), for BBMDs whose entries all have the mask
    // 255.255.255.255 and so say nothing of their subnet.
    std::optional<int> prefix;
    // The BBMDs the user named; a BBMD of the site that is not among them was found
    // by discovery. Empty: every BBMD counts as named.
    std::vector<BipAddress> given;
    // BBMDs behind NAT: each is known at both addresses, and its peers list it by the
    // public one while it lists itself by the private one.
    std::vector<NatMapping> nat;
};

// In ascending order of weight.
enum class Severity { Note, Warning, Error };

// Each kind has one severity (severityOf), in the order of this list.
enum class Kind {
    // Errors:
    Silent, // no answer to Read-BDT
    Nak, // Read-BDT refused
    OneWayLink, // A lists B, B does not list A
    DuplicateEntry, // one address:port twice in one table
    SharedSubnet, // two BBMDs (one port) on one IP subnet
    NonContiguousMask,
    NetworkOrBroadcastAddress, // the entry's address under its own mask
    NotUnicast, // 0.0.0.0, 255.255.255.255, multicast or class E: no host's address
    NatContradiction, // a NAT mapping the tables (or the other mappings) contradict
    // Errors of the probe (--probe), measured rather than read:
    NotDelivered, // A lists B, the probe through A never came back from B
    DeliveredTwice, // more than one copy from one BBMD
    ForwardsNothing, // nothing came back from B though several BBMDs list it
    // Warnings:
    TablesDiffer, // a table unlike the one most BBMDs hold
    MissingSelf, // a table without its own BBMD
    TwoHopMask, // a mask other than 255.255.255.255
    NotRead, // listed in a table, never read
    // Warnings of the probe:
    DeliveredUnpromised, // came back from a BBMD the tables do not promise it to
    RefusesForeignDevices, // refused the registration or the Distribute-Broadcast
    AddressRewritten, // the BBMD saw this station at another address (NAT)
    ForeignDevicesTwice, // B forwards its own local broadcast to its foreign devices again
    CopiesDropped, // this station's socket dropped copies: some paths not measured
    RegistrationLeft, // a registration of the probe could not be deleted
    // Notes:
    OtherPort, // a port other than 47808
    Discovered, // read, but not among the BBMDs named
};

// How one table differs from the one most BBMDs of the site hold.
struct MaskChange
{
    BipAddress bbmd;
    bvll::Ipv4 here;
    bvll::Ipv4 usual;
};
struct Difference
{
    // The BBMDs that hold the usual table: one list, shared by every such finding.
    std::shared_ptr<const std::vector<BipAddress>> usualHeldBy;
    std::vector<BdtEntry> missing; // in the usual table, not in this one
    std::vector<BdtEntry> extra; // in this one, not in the usual table
    std::vector<MaskChange> masks; // in both, under another mask
};

struct Finding
{
    Kind kind;
    Severity severity;
    std::string text; // one line, for the engineer
    std::vector<BipAddress> bbmds; // the BBMDs concerned (for entries: the tables that hold them)
    std::vector<BdtEntry> entries; // the entries concerned
    std::optional<Difference> difference; // TablesDiffer only
};

Severity severityOf(Kind kind);
// A short name: "one-way link"; and the name used in JSON: "one-way-link".
std::string_view title(Kind kind);
std::string_view key(Kind kind);
std::string_view name(Severity severity); // "error", "warning", "note"

// Asked now and then during long work; true ends it by throwing Interrupted.
using Stop = std::function<bool()>;

class Interrupted : public std::exception
{
public:
    const char *what() const noexcept override { return "the audit was interrupted"; }
};

// Findings ordered by weight (errors first), then by kind, then in site order.
// Takes O(E log E) for E entries in all the tables; stop is asked every few thousand
// steps and throws Interrupted when it returns true.
std::vector<Finding> analyse(const Site &site, const Options &options = {}, const Stop &stop = {});

// 0 clean (notes alone included), 8 warnings and no error, 9 any error.
inline constexpr int kExitClean = 0;
inline constexpr int kExitWarnings = 8;
inline constexpr int kExitErrors = 9;
int exitCode(std::span<const Finding> findings);

} // namespace audit
