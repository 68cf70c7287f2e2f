#pragma once

// Requests to BBMDs over one UDP socket: any number outstanding at once, each
// with its own timeout and retries, each answer matched by its sender (address
// and port) and its function, or by the request's own judge (a BACnet confirmed
// request is matched by its invoke ID). A request is done as soon as its answer
// arrives.
// Completions run after the engine's own bookkeeping, never inside it, so that a
// completion may submit or cancel requests.
//
// A request to an IPv6 peer goes out in Annex U's BVLL through the station's
// datalink (ctl/annex_u_link.h), with the peer's VMAC, which the engine first
// learns by Virtual-Address-Resolution. Before the first, it asks the peer by
// Address-Resolution whether a node already holds this run's VMAC (a short wait,
// at most kClaimWait or the request's timeout), and takes another if one does. Arrivals of Annex U
// that carry an NPDU reach the judges and the unmatched handler as the Annex J message of the same
// meaning; all else as it came. Annex J's table messages have no Annex U form:
// such a request fails unsent.
//
// Once SIGINT, SIGTERM or SIGHUP has been seen (ctl/interrupt.h), the engine sends
// nothing that changes a device: a request of kind Change ends at once, unsent,
// as Interrupted; reads and the clean-up a command owes still go out.

#include "bvll/answer.h"
#include "bvll/ipv6.h"
#include "ctl/annex_u_link.h"
#include "ctl/peer.h"
#include "net/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ctl {

// What a datagram from the peer is to a request that judges for itself.
struct Verdict
{
    // Progress: part of the answer (a segment); the request stays open and is not
    // sent again. Its timeout starts again only when advanced: a duplicate or a
    // segment out of order is no progress.
    enum class Kind { Unrelated, Answer, Malformed, Progress };
    Kind kind = Kind::Unrelated;
    std::string problem; // Malformed
    // Sent to the peer at once, before anything else happens (Segment-ACK, Abort).
    std::vector<std::vector<std::uint8_t>> replies;
    bool advanced = true; // Progress: something new was kept
};

struct Request
{
    // What a request does to the device: only a Change is refused after a signal.
    // CleanUp undoes what the command itself did (deleting its own registration).
    enum class Kind : std::uint8_t { Read, Change, CleanUp };

    Peer to;
    Kind kind = Kind::Change;
    bvll::Function function = bvll::Function::ReadBroadcastDistributionTable;
    std::vector<std::uint8_t> octets;
    std::chrono::milliseconds timeout {3000}; // for each attempt
    int retries = 1; // attempts after the first
    // Given: decides instead of function which datagrams from the peer answer.
    std::function<Verdict(std::span<const std::uint8_t>)> judge;
    bool secret = false; // carries a password: never shown
    // Given: the messages that tell the peer the request is abandoned (an Abort),
    // sent when it ends without its whole answer after part of it came.
    std::function<std::vector<std::vector<std::uint8_t>>()> abandon;
};

// Read for the BVLL reads, Change for everything else (a delete included: only
// the command knows whether it deletes its own registration).
Request::Kind kindOf(bvll::Function function);

struct Outcome
{
    // Malformed: nothing but malformed answers came from the BBMD in time.
    // Interrupted: a signal was seen; sent (attempts > 0) with its answer unknown,
    // or refused unsent (attempts == 0). Unfinished: part of a segmented answer
    // came, the rest did not within the request's life (an Abort was sent).
    enum class Status { Answered, NoAnswer, SendFailed, Malformed, Interrupted, Unfinished };
    Status status = Status::NoAnswer;
    std::vector<std::uint8_t> answer;
    bvll::Answer kind;
    int attempts = 0;
    std::chrono::microseconds elapsed {0}; // from the first send to the end
    std::string error; // SendFailed: what the system said; Malformed: what was wrong

    bool sent() const { return attempts > 0; }
};

struct Arrival
{
    Peer from;
    std::span<const std::uint8_t> octets;
    // The datagram as it came: differs from octets for an Annex U one carrying an
    // NPDU (octets is then its Annex J form). For a Forwarded-NPDU from is the
    // originator, and via the BBMD that sent it.
    std::span<const std::uint8_t> wire;
    std::optional<Peer> via;
};

class Engine
{
public:
    // The longest wait for a holder of this run's VMAC to answer.
    static constexpr std::chrono::milliseconds kClaimWait = AnnexULink::kClaimWait;
    using Id = std::size_t;
    using Done = std::function<void(Id, Outcome &&)>;
    using Sent = std::function<void(Id, const Request &, int attempt)>;

    // Binds local (address 0.0.0.0 and port 0 when not given); with an IPv6 local,
    // its socket is the one local() names, and an IPv4 one is bound beside it. An
    // IPv6 socket at [::]:0 is opened when the first IPv6 peer is asked. Throws
    // NetworkError.
    explicit Engine(std::optional<Peer> local = std::nullopt);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    Id submit(Request request, Done done);
    // Ends a request without calling its done: an answer that comes later is unmatched.
    void cancel(Id id);
    bool pending(Id id) const { return id < slots_.size() && !slots_[id].finished; }
    // Times it has been sent so far.
    int attempts(Id id) const { return id < slots_.size() ? slots_[id].attempts : 0; }
    // Ends an outstanding request as Interrupted (its done is called), telling the
    // peer when part of its answer had come.
    void interrupt(Id id);
    // A signal has been seen: nothing that changes a device goes out any more.
    bool signalled();
    // Datagrams that answer no outstanding request.
    void onUnmatched(std::function<void(const Arrival &)> handler)
    {
        unmatched_ = std::move(handler);
    }
    void onSent(Sent handler) { sent_ = std::move(handler); }

    // Until nothing is outstanding (true), or interruptFd became readable (false).
    bool run(int interruptFd = -1);
    // Serves arrivals and timeouts for a while whether or not anything is
    // outstanding; false when interrupted.
    bool runFor(std::chrono::milliseconds duration, int interruptFd = -1);
    // Until done() holds (checked after each round of completions) or the time
    // is up; false when interrupted.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds longest,
                  int interruptFd = -1);

    std::size_t outstanding() const { return outstanding_; }
    // Datagrams the system dropped at this socket for want of room, so far.
    std::uint64_t drops() const;
    // The receive buffer's size as the system granted it, in octets, of the socket
    // that talks to towards's family (-1: unknown, or that socket is not open).
    int receiveBuffer(const Peer &towards) const;
    // Asks for bytes of receive buffer on the socket that talks to towards's family
    // (the IPv6 one opened first when need be); returns receiveBuffer(towards).
    int enlargeReceiveBuffer(const Peer &towards, int bytes);
    // Throws NetworkError when the system cannot say.
    Peer local() const;
    // The local address the system would send from towards peer, with this socket's port.
    Peer localTowards(const Peer &peer) const;

    // This run's VMAC on BACnet/IPv6, and what the station heard (AnnexULink).
    const bvll::ipv6::Vmac &vmac() const { return link_.vmac(); }
    std::optional<bvll::ipv6::Vmac> vmacOf(const Peer &peer) const { return link_.vmacOf(peer); }
    std::vector<HeardVmac> vmacTable() const { return link_.table(); }
    AnnexULink &link() { return link_; }
    // Opens the IPv6 socket now (at [::]:0) when it is not open; throws NetworkError.
    void openIpv6();
    // The IPv6 socket, -1 before it is open: for a send to a multicast group.
    int ipv6Socket() const { return fd6_.get(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Slot
    {
        Request request;
        Done done;
        int attempts = 0;
        unsigned generation = 0; // of its newest deadline
        bool progressed = false; // part of an answer came: never sent again
        bool resolving = false; // the peer's VMAC is being asked for
        bool finished = false;
        Clock::time_point firstSent;
        Clock::time_point lifeEnd; // from the first send: (retries + 1) timeouts
        std::string malformed; // the last malformed answer's problem
        Outcome outcome; // once finished, until its completion has run
    };
    struct Deadline
    {
        Clock::time_point at;
        Id id;
        unsigned generation;
        bool operator>(const Deadline &o) const { return at > o.at; }
    };

    bool step(Clock::time_point until, bool untilIdle, int interruptFd,
              const std::function<bool()> *done = nullptr);
    void trySend(Id id);
    void flushSends();
    void receive();
    void expire(Clock::time_point now);
    void finish(Id id, Outcome &&outcome);
    void runCompletions();
    void matchArrival(const Peer &peer, std::span<const std::uint8_t> octets,
                      std::span<const std::uint8_t> wire, const std::optional<Peer> &via);
    void sendReplies(const Peer &peer, const std::vector<std::vector<std::uint8_t>> &replies);
    void sendAbandon(Slot &slot);
    bool refusedAfterSignal(Id id);
    int socketFor(const Peer &peer) const;
    ssize_t sendTo(const Peer &peer, std::span<const std::uint8_t> octets);
    void receiveFrom(int fd);
    void receiveIpv6(const Peer &from, std::span<const std::uint8_t> octets);
    // The peer's VMAC is known: requests that waited for it go out.
    void release(const Peer &peer);
    // Before this run's VMAC is first used, whether a node holds it (AnnexULink's
    // claim): true when id may go out now; else it waits for the claim, or failed.
    bool claimed(Id id);
    // Sends the claim's question (AnnexULink::claimRequest) to the peer it names.
    void askClaim(std::span<const std::uint8_t> question);
    // The claim is settled: requests that waited for it go out, or fail.
    void settleClaim();

    net::UniqueFd fd_;
    net::UniqueFd fd6_;
    bool localIsIpv6_ = false;
    AnnexULink link_;
    std::vector<std::uint8_t> receiveBuffer_;
    std::deque<Id> completed_;
    std::vector<Slot> slots_;
    std::unordered_map<PeerKey, std::vector<Id>> byPeer_;
    std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
    std::deque<Id> waitingToSend_;
    std::deque<Id> waitingForClaim_;
    std::size_t outstanding_ = 0;
    std::function<void(const Arrival &)> unmatched_;
    Sent sent_;
    bool signalled_ = false;
};

// One request from start to end. settle: when interrupted, wait up to one more
// timeout for its answer first, so that a late Result cannot pass for the answer
// of the next request to the same BBMD (BVLL has no invoke ID). Interrupted when
// interruptFd fired before the answer came (or settled).
Outcome exchange(Engine &engine, Request request, int interruptFd = -1, bool settle = false);

} // namespace ctl
