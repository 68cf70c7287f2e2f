// The BVLL table service of a stand-in BBMD: Read-BDT, Write-BDT, Read-FDT,
// Register and Delete answered from its tables, and the way in for everything it
// receives.

#include "bacnet/revision.h"
#include "bvll/answer.h"
#include "testsupport/standin_site.h"

#include <algorithm>

namespace testsupport {

// One BVLL message on its way to the table service. The write, register, delete and distribute
// handlers answer a NAK when whole is false; the read handlers do not look at it.
struct Site::Impl::Request
{
    bvll::Function function;
    bvll::BipAddress sender;
    // The whole message, BVLL header included; handlers skip bvll::kHeaderSize to reach what
    // follows it.
    std::span<const std::uint8_t> message;
    bool whole; // the length field says what arrived
};

namespace {

// Room for the header and the two-octet code, cut to the length buildResult reports; the tests see
// a refused registration as 81 00 00 06 00 30.
std::vector<std::uint8_t> result(std::uint16_t code)
{
    std::vector<std::uint8_t> out(bvll::kHeaderSize + 2);
    out.resize(bvll::buildResult(out, code));
    return out;
}

} // namespace

// Runs for each received datagram before it is handled, so a registration whose time ran out is
// gone before the sender is looked up or the table is read.
void Site::Impl::purge(Bbmd::State &state, Clock::time_point now)
{
    std::erase_if(state.fdt, [&](const site::Registration &r) { return r.expired(now); });
}

// Remaining time is the time-to-live plus 30 s of grace, less the whole seconds since
// registration, held between 0 and 65535. Registered with 60 and read one second later, it gives
// 60 + 30 - 1 = 89. Entries keep the order of state.fdt.
std::vector<bvll::FdtEntry> Site::Impl::fdtOf(const Bbmd::State &state) const
{
    std::vector<bvll::FdtEntry> entries;
    const auto at = now();
    for (const site::Registration &r : state.fdt) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - r.at).count();
        // Worked out in long so that a time-to-live near 65535 plus the grace cannot wrap before
        // the clamp.
        const long remaining = std::max(0L, long {r.timeToLive} + 30 - long(elapsed));
        entries.push_back(
                {r.device, r.timeToLive, static_cast<std::uint16_t>(std::min(remaining, 65535L))});
    }
    return entries;
}

// Uses current, the time receive stamped for this datagram, so an expired entry not yet purged
// still does not count.
bool Site::Impl::isForeignDevice(std::size_t at, const bvll::BipAddress &a) const
{
    const auto &fdt = states[at].fdt;
    return std::any_of(fdt.begin(), fdt.end(), [&](const site::Registration &r) {
        return r.device == a && !r.expired(current);
    });
}

// The way in for every datagram a BBMD's socket receives. The raw octets are logged first, so even
// a message dropped later stays in state.datagrams.
void Site::Impl::receive(std::size_t at, const sockaddr_in &from,
                         std::span<const std::uint8_t> message)
{
    Bbmd::State &state = states[at];
    state.datagrams.emplace_back(message.begin(), message.end());
    current = now();
    purge(state, current);
    arrive(at, net::fromSocketAddress(from), message, 0, &from);
}

// Handles one message for BBMD at. With replyTo null, nothing is answered and the own device is
// not offered the message. Depth is checked against site::kMaxDepth before anything is delivered
// or served, and it is passed on to the forwarding and broadcast paths.
void Site::Impl::arrive(std::size_t at, const bvll::BipAddress &sender,
                        std::span<const std::uint8_t> message, int depth,
                        const sockaddr_in *replyTo)
{
    Bbmd::State &state = states[at];
    const auto header = bvll::readHeader(message);
    // A message without a readable BVLL header of the right type is dropped before it is counted.
    if (!header || header->type != bvll::kBvlcType)
        return;
    // Counted per function code before the whole, silent and depth checks, so cut, ignored and
    // unanswered messages count too.
    ++state.received[header->function];
    const bool whole = header->length == message.size();
    // A unicast NPDU goes first to the BBMD's own device, and only when there is a device, an
    // address to answer and a whole message. When deviceTakes returns false, the NPDU falls
    // through to ordinary delivery below.
    constexpr auto kOriginalUnicast =
            static_cast<std::uint8_t>(bvll::Function::OriginalUnicastNpdu);
    // Its own device counts what it is sent, even when it keeps silent.
    if (header->function == kOriginalUnicast && state.device && replyTo && whole
        && deviceTakes(at, message.subspan(bvll::kHeaderSize), *replyTo))
        return;
    // The write hook runs before the silent check, so silentFromWrite silences the very Write-BDT
    // that set it off. It also runs for a cut Write-BDT and for a BBMD already silent.
    if (header->function
        == static_cast<std::uint8_t>(bvll::Function::WriteBroadcastDistributionTable))
        writeArrives(state.behaviour);
    if (state.behaviour.silent || depth > site::kMaxDepth)
        return;

    const Request request {static_cast<bvll::Function>(header->function), sender, message, whole};
    switch (request.function) {
    case bvll::Function::ForwardedNpdu: // the bulk of what a large site hands around
        // Ten octets is the BVLL header plus the six-octet original-source address a
        // Forwarded-NPDU carries.
        if (whole && header->length >= 10)
            forwarded(at, message, depth);
        return;
    case bvll::Function::OriginalBroadcastNpdu:
        // A foreign device has to use Distribute-Broadcast-To-Network.
        if (whole && !isForeignDevice(at, sender))
            localBroadcast(at, sender, message.subspan(bvll::kHeaderSize), depth);
        return;
    case bvll::Function::OriginalUnicastNpdu:
        if (whole)
            devicesSee(at, message.subspan(bvll::kHeaderSize), false, depth);
        return;
    default:
        break;
    }
    // Every other function, known or not, goes to serveTable. An empty answer, or no address to
    // reply to, sends nothing.
    const std::vector<std::uint8_t> answer = serveTable(at, request, depth);
    if (replyTo && !answer.empty())
        reply(at, *replyTo, answer);
}

// The answer to a request of the table service; empty for none.
std::vector<std::uint8_t> Site::Impl::serveTable(std::size_t at, const Request &request, int depth)
{
    // Faults come before the real service, in this order: a fixed result code, then the function's
    // own NAK, then refusal of Write-BDT. The first two apply only where nakCodeFor gives the
    // function a NAK.
    const Behaviour &b = states[at].behaviour;
    const auto nak = bvll::nakCodeFor(request.function);
    if (b.result && nak)
        return result(*b.result);
    if (b.nak && nak)
        return result(*nak);
    if (b.writes.refuse && request.function == bvll::Function::WriteBroadcastDistributionTable)
        return result(bvll::kWriteBdtNak);
    switch (request.function) {
    case bvll::Function::ReadBroadcastDistributionTable:
        return readBdt(at);
    case bvll::Function::ReadForeignDeviceTable:
        return readFdt(at);
    case bvll::Function::WriteBroadcastDistributionTable:
        return writeBdt(at, request);
    case bvll::Function::RegisterForeignDevice:
        return registerForeignDevice(at, request);
    case bvll::Function::DeleteForeignDeviceTableEntry:
        return deleteFdtEntry(at, request);
    case bvll::Function::DistributeBroadcastToNetwork:
        // Only a whole message from a registered, unexpired foreign device is distributed, and
        // success sends no Result.
        if (!request.whole || !isForeignDevice(at, request.sender))
            return result(bvll::kDistributeBroadcastNak);
        distribute(at, request.sender, request.message.subspan(bvll::kHeaderSize), depth);
        return {};
    default:
        return {};
    }
}

std::vector<std::uint8_t> Site::Impl::readBdt(std::size_t at) const
{
    const auto &bdt = states[at].bdt;
    std::vector<std::uint8_t> out(bvll::kHeaderSize + bdt.size() * bvll::kEntrySize);
    out.resize(bvll::buildReadBroadcastDistributionTableAck(out, bdt));
    return out;
}

std::vector<std::uint8_t> Site::Impl::readFdt(std::size_t at) const
{
    // Remaining times are worked out at the moment of the read.
    const auto fdt = fdtOf(states[at]);
    std::vector<std::uint8_t> out(bvll::kHeaderSize + fdt.size() * bvll::kEntrySize);
    out.resize(bvll::buildReadForeignDeviceTableAck(out, fdt));
    return out;
}

std::vector<std::uint8_t> Site::Impl::writeBdt(std::size_t at, const Request &request)
{
    Bbmd::State &state = states[at];
    // From revision 17 the table is the Network Port's, written by WriteProperty.
    const bool networkPort = state.device && bacnet::hasNetworkPort(state.device->revision);
    // The octets after the header must be whole entries. The tests' 14-octet Write-BDT leaves 10,
    // one entry; a bare header leaves 0, an empty table.
    const std::size_t entryOctets = request.message.size() - bvll::kHeaderSize;
    if (networkPort || !request.whole || entryOctets % bvll::kEntrySize != 0)
        return result(bvll::kWriteBdtNak);
    // With ignoreWrites the write is acknowledged as a success while the table stays as it was.
    if (!state.behaviour.ignoreWrites)
        state.bdt = bvll::bdtEntriesOf(request.message);
    return result(bvll::kResultSuccess);
}

std::vector<std::uint8_t> Site::Impl::registerForeignDevice(std::size_t at, const Request &request)
{
    Bbmd::State &state = states[at];
    // Exactly six octets, the header and a two-octet time-to-live; any other length, or
    // refuseRegistrations, is NAKed.
    if (!request.whole || request.message.size() != 6 || state.behaviour.refuseRegistrations)
        return result(bvll::kRegisterForeignDeviceNak);
    const std::uint16_t ttl = bvll::readU16(&request.message[4]);
    // An earlier registration of the same sender is replaced, so registering again restarts its
    // time and the sender is listed once.
    std::erase_if(state.fdt,
                  [&](const site::Registration &r) { return r.device == request.sender; });
    state.fdt.push_back({request.sender, ttl, current});
    return result(bvll::kResultSuccess);
}

std::vector<std::uint8_t> Site::Impl::deleteFdtEntry(std::size_t at, const Request &request)
{
    // Ten octets: the header and the six-octet address of the entry to delete.
    const bool wellFormed = request.whole && request.message.size() == 10;
    if (!wellFormed || states[at].behaviour.refuseDeletes)
        return result(bvll::kDeleteFdtEntryNak);
    const auto entry =
            bvll::decodeBipAddress(request.message.subspan(4).first<bvll::kBipAddressSize>());
    const auto removed = std::erase_if(
            states[at].fdt, [&](const site::Registration &r) { return r.device == entry; });
    // Deleting an address that is not in the table is NAKed as well.
    return result(removed > 0 ? bvll::kResultSuccess : bvll::kDeleteFdtEntryNak);
}

} // namespace testsupport
