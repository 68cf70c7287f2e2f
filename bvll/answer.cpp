#include "bvll/answer.h"

#include <algorithm>

namespace bvll {
namespace {

std::size_t wholeEntries(std::span<const std::uint8_t> message)
{
    const auto header = readHeader(message);
    if (!header || header->length < kHeaderSize)
        return 0;
    const std::size_t within = std::min<std::size_t>(header->length, message.size());
    return (within - kHeaderSize) / kEntrySize;
}

template<class Entry, class Decode>
std::vector<Entry> entriesOf(std::span<const std::uint8_t> message, Decode decode)
{
    std::vector<Entry> entries;
    const std::size_t n = wholeEntries(message);
    entries.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        entries.push_back(decode(entryAt(message, k)));
    return entries;
}

std::optional<Function> ackFor(Function request)
{
    switch (request) {
    case Function::ReadBroadcastDistributionTable:
        return Function::ReadBroadcastDistributionTableAck;
    case Function::ReadForeignDeviceTable:
        return Function::ReadForeignDeviceTableAck;
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<std::uint16_t> nakCodeFor(Function request)
{
    switch (request) {
    case Function::WriteBroadcastDistributionTable:
        return kWriteBdtNak;
    case Function::ReadBroadcastDistributionTable:
        return kReadBdtNak;
    case Function::RegisterForeignDevice:
        return kRegisterForeignDeviceNak;
    case Function::ReadForeignDeviceTable:
        return kReadFdtNak;
    case Function::DeleteForeignDeviceTableEntry:
        return kDeleteFdtEntryNak;
    case Function::DistributeBroadcastToNetwork:
        return kDistributeBroadcastNak;
    default:
        return std::nullopt;
    }
}

std::optional<Answer> answerTo(Function request, std::span<const std::uint8_t> message)
{
    const auto header = readHeader(message);
    if (!header || header->type != kBvlcType || header->length != message.size())
        return std::nullopt;

    const auto ack = ackFor(request);
    if (header->function == static_cast<std::uint8_t>(Function::Result)) {
        if (header->length != kHeaderSize + 2)
            return std::nullopt;
        const std::uint16_t code = readU16(&message[kHeaderSize]);
        const bool success = code == kResultSuccess && !ack;
        if (!success && code != nakCodeFor(request))
            return std::nullopt;
        return Answer {true, code};
    }
    if (ack && header->function == static_cast<std::uint8_t>(*ack)
        && (header->length - kHeaderSize) % kEntrySize == 0)
        return Answer {};
    return std::nullopt;
}

std::vector<BdtEntry> bdtEntriesOf(std::span<const std::uint8_t> message)
{
    return entriesOf<BdtEntry>(message, decodeBdtEntry);
}

std::vector<FdtEntry> fdtEntriesOf(std::span<const std::uint8_t> message)
{
    return entriesOf<FdtEntry>(message, decodeFdtEntry);
}

} // namespace bvll
