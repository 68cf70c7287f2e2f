#include "audit/discovery.h"

#include "bvll/bvll.h"

#include <unordered_set>

namespace audit {
namespace {

List listFrom(std::span<const std::uint8_t> octets)
{
    List list;
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t k = 0; (k + 1) * bvll::kEntrySize <= octets.size(); ++k) {
        const BdtEntry entry = bvll::decodeBdtEntry(
                octets.subspan(k * bvll::kEntrySize).first<bvll::kEntrySize>());
        if (seen.insert(addressKey(entry.bbmd)).second)
            list.bbmds.push_back(entry.bbmd);
    }
    return list;
}

List finish(const bdt::Result &result, std::span<const std::uint8_t> area)
{
    if (const bdt::Failure *failure = result.failure()) {
        List list;
        list.failure = *failure;
        return list;
    }
    return listFrom(area.first(result.octets()));
}

} // namespace

List readList(const std::string &path)
{
    bvll::PacketBuffer buffer {};
    const std::span<std::uint8_t> area = bvll::entryArea(buffer);
    return finish(bdt::readFile(path, area), area);
}

List parseList(std::span<const std::uint8_t> text)
{
    bvll::PacketBuffer buffer {};
    const std::span<std::uint8_t> area = bvll::entryArea(buffer);
    return finish(bdt::parse(text, area), area);
}

Discovery::Discovery(std::vector<BipAddress> given, bool follow, std::size_t max)
    : given_(std::move(given)), follow_(follow), max_(max)
{
    for (const BipAddress &a : given_)
        if (seen_.insert(addressKey(a)).second)
            pending_.push_back(a);
}

std::vector<BipAddress> Discovery::next()
{
    std::vector<BipAddress> batch = std::move(pending_);
    pending_.clear();
    for (const BipAddress &a : batch)
        handedOutSet_.insert(addressKey(a));
    handedOut_ += batch.size();
    return batch;
}

void Discovery::record(const BipAddress &bbmd, Answer answer)
{
    if (!handedOutSet_.contains(addressKey(bbmd)))
        return;
    if (!site_.add(bbmd, std::move(answer)) || !follow_)
        return;
    if (const Table *table = site_.bbmds().back().table())
        for (const BdtEntry &entry : *table)
            offer(entry.bbmd);
}

void Discovery::offer(const BipAddress &bbmd)
{
    if (!seen_.insert(addressKey(bbmd)).second)
        return;
    // The named BBMDs were all queued first, so max only ever holds back found ones.
    if (handedOut_ + pending_.size() >= max_) {
        ++skipped_;
        return;
    }
    pending_.push_back(bbmd);
}

} // namespace audit
