#pragma once

// The station's BACnet/IPv6 datalink (Annex U) without its socket: this run's
// VMAC, the VMAC table of what it heard, and the framing both ways. Outgoing,
// an Annex J Original-Unicast-NPDU (what the BACnet layers build) becomes Annex
// U's with this run's VMAC and the peer's; Distribute-Broadcast-To-Network and
// Original-Broadcast-NPDU likewise. Incoming, an Annex U datagram that carries an
// NPDU becomes the Annex J message of the same meaning; address resolutions are
// answered. The engine owns the socket and sends what this returns.

#include "bvll/ipv6.h"
#include "ctl/peer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ctl {

// A VMAC the station heard, and the B/IPv6 address it came from.
struct HeardVmac
{
    Peer peer;
    bvll::ipv6::Vmac vmac {};
};

class AnnexULink
{
public:
    AnnexULink();

    // This run's VMAC: random, never FFFFFF, chosen again when another station is
    // heard with it. Every change of it goes through takeVmac().
    const bvll::ipv6::Vmac &vmac() const { return vmac_; }
    // The VMAC heard from peer, if any.
    std::optional<bvll::ipv6::Vmac> vmacOf(const Peer &peer) const;
    // Every VMAC heard so far, in the order of their addresses' keys.
    std::vector<HeardVmac> table() const;

    // Whether this run's VMAC is its own. Before its first use the station asks by
    // Address-Resolution whether a node holds it: one that answers (with an
    // Address-Resolution-ACK from that VMAC) does, and another is taken, at most
    // kVmacTries VMACs in all. No answer in a short wait, or a NAK, leaves it ours.
    // Whoever sends (the engine, the monitor) sends claimRequest() to a peer, then
    // settles the claim when receive() says it was answered or claimExpired() holds:
    // Unasked again (claimAgain()) asks the same peer about the next VMAC.
    enum class Claim : std::uint8_t { Unasked, Asking, Held, Failed };
    static constexpr int kVmacTries = 4;
    // The longest wait for a holder of this run's VMAC to answer.
    static constexpr std::chrono::milliseconds kClaimWait {250};
    using Clock = std::chrono::steady_clock;
    Claim claim() const { return claim_; }
    int vmacsTried() const { return tries_; }
    // The Address-Resolution for this run's VMAC, in outgoing(), to be sent to peer:
    // Asking from now until wait has passed.
    std::span<const std::uint8_t> claimRequest(const Peer &peer, std::chrono::milliseconds wait);
    // A holder answered and another VMAC is to be asked about: of the same peer.
    bool claimAgain() const { return claim_ == Claim::Unasked && tries_ > 0; }
    std::span<const std::uint8_t> claimRequest() { return claimRequest(claimPeer_, claimWait_); }
    const Peer &claimPeer() const { return claimPeer_; }
    Clock::time_point claimUntil() const { return claimUntil_; }
    // Asking and the wait is over (true once): nobody answered, the VMAC is this run's.
    bool claimExpired(Clock::time_point now);
    // Nobody answered in time (or it could not be asked): the VMAC is this run's.
    void claimUnanswered();
    // Failed: why nothing goes out with any VMAC.
    std::string claimFailure() const;

    enum class Framing { Ready, NeedsVmac, Refused };
    // octets (Annex J, or already Annex U) as Annex U carries them to peer; outgoing()
    // holds them when Ready. NeedsVmac: the peer's VMAC is not known yet (send
    // resolution() first). Refused: error says why.
    Framing frame(const Peer &to, std::span<const std::uint8_t> octets, std::string &error);
    // A Virtual-Address-Resolution from this run's VMAC, in outgoing().
    std::span<const std::uint8_t> resolution();
    std::span<const std::uint8_t> outgoing() const { return outgoing_; }

    // What an Annex U datagram means to the station.
    struct Inbound
    {
        // Handed on to the station (its Annex J form when it carries an NPDU); the
        // sender is the originator for a Forwarded-NPDU, and via the BBMD.
        bool deliver = false;
        Peer from;
        std::span<const std::uint8_t> octets;
        std::optional<Peer> via;
        // The answer owed to the sender at once (an address resolution's ACK).
        std::span<const std::uint8_t> reply;
        // The station whose VMAC was heard: requests waiting for it may go out.
        std::optional<Peer> learned;
        // The claim of this run's VMAC was answered: another VMAC is to be asked
        // (claim() Unasked), none is left (Failed), or it is ours (Held, a NAK).
        bool claimAnswered = false;
    };
    // octets points into this link until the next call.
    Inbound receive(const Peer &from, std::span<const std::uint8_t> octets);

private:
    void learn(const Peer &peer, const bvll::ipv6::Vmac &vmac);
    // The one place this run's VMAC changes: away from taken, never FFFFFF.
    void takeVmac(const bvll::ipv6::Vmac &taken);
    std::span<const std::uint8_t> asAnnexJ(bvll::Function f, std::span<const std::uint8_t> npdu);

    bvll::ipv6::Vmac vmac_ {};
    Claim claim_ = Claim::Unasked;
    int tries_ = 0;
    Peer claimPeer_;
    std::chrono::milliseconds claimWait_ {kClaimWait};
    Clock::time_point claimUntil_ {};
    std::unordered_map<PeerKey, HeardVmac> vmacs_;
    std::vector<std::uint8_t> framed_; // an arrival of Annex U in its Annex J form
    std::vector<std::uint8_t> outgoing_; // a send in its Annex U form
    std::vector<std::uint8_t> reply_; // an answer to an address resolution
};

} // namespace ctl
