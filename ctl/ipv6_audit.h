#pragma once

// audit over BACnet/IPv6: Annex U has no Read-BDT, so each BBMD's tables are read
// as its Network Port's properties, on the audit's engine beside the other BBMDs.
// And the one home of the audit's address of a peer, of either family.

#include "audit/address.h"
#include "audit/audit.h"
#include "bacnet/types.h"
#include "ctl/context.h"
#include "ctl/device_client.h"
#include "ctl/peer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace ctl {

// A link-local peer's interface is not kept: a BDT entry holds none.
audit::BipAddress auditAddress(const Peer &peer);
Peer peerOf(const audit::BipAddress &address);

// The probe's requests to a BBMD of either family: Annex J's, or for IPv6 Annex
// U's from the engine's VMAC (Register-Foreign-Device and Delete-Foreign-Device-
// Table-Entry built so; the Distribute-Broadcast-To-Network the engine frames),
// each answered by a BVLC-Result.
Request registrationRequest(const Context &ctx, const Engine &engine, const Peer &bbmd,
                            std::uint16_t ttl);
Request deletionRequest(const Context &ctx, const Engine &engine, const Peer &bbmd,
                        const audit::BipAddress &entry);
Request distributionRequest(const Context &ctx, const Peer &bbmd,
                            std::span<const std::uint8_t> annexJ);
// The BVLC-Result's code of an answer of either family; nothing for no Result.
std::optional<std::uint16_t> resultCodeOf(const Outcome &outcome);

namespace ipv6 {

struct AuditRead
{
    // Silent: no answer; Nak: it answered but has no IPv6 Network Port with a BDT
    // (or would not give it); a table of B/IPv6 entries.
    audit::Answer answer = audit::Silent {};
    std::optional<std::uint32_t> revision; // Protocol_Revision
    std::optional<std::uint32_t> port; // the IPv6 Network Port's instance
    std::optional<std::vector<bacnet::FdtEntry>> fdt; // its Foreign Device Table, when read
    std::chrono::microseconds elapsed {0}; // until the BDT came
    std::string why; // Nak: what was refused or could not be read
};

// Reads the BBMD's Protocol_Revision, its Object_List, the first Network Port of
// type IPv6 and that port's BDT and FDT, every read with the client's timeout and
// retries; done runs once, from a completion.
void readForAudit(DeviceClient &client, const Peer &bbmd, std::function<void(AuditRead &&)> done);

} // namespace ipv6
} // namespace ctl
