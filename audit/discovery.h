#pragma once

// Which BBMDs an audit reads: the ones named, from a list in the BDT file format,
// and (when following) every BBMD that a table read so far lists.

#include "audit/audit.h"

#include "bdt/bdt_reader.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace audit {

inline constexpr std::size_t kDefaultMax = 1024;

// The BBMDs of a list: the entries' addresses and ports, each once, masks dropped.
struct List
{
    std::vector<BipAddress> bbmds;
    std::optional<bdt::Failure> failure; // set when the file did not read
};
List readList(const std::string &path);
List parseList(std::span<const std::uint8_t> text);

// The read loop's bookkeeping. The caller asks next() for a batch, reads it (in
// any order, concurrently), records each outcome, and asks again until done().
// Each BBMD is handed out once. Following, every entry of every table recorded
// becomes a candidate, until max BBMDs have been handed out in all; the named
// BBMDs are always read, even beyond max.
class Discovery
{
public:
    explicit Discovery(std::vector<BipAddress> given, bool follow = true,
                       std::size_t max = kDefaultMax);

    std::vector<BipAddress> next();
    // An outcome for a BBMD not handed out, or recorded before, is ignored.
    void record(const BipAddress &bbmd, Answer answer);

    bool done() const { return pending_.empty() && outstanding() == 0; }
    std::size_t outstanding() const { return handedOut_ - site_.size(); }
    // Candidates left unread because of max.
    std::size_t skipped() const { return skipped_; }

    const Site &site() const { return site_; }
    Options options(std::optional<int> prefix = {}) const { return {prefix, given_}; }

private:
    void offer(const BipAddress &bbmd);

    std::vector<BipAddress> given_;
    bool follow_;
    std::size_t max_;
    Site site_;
    std::vector<BipAddress> pending_;
    std::unordered_set<std::uint64_t> seen_; // handed out or pending
    std::unordered_set<std::uint64_t> handedOutSet_;
    std::size_t handedOut_ = 0;
    std::size_t skipped_ = 0;
};

} // namespace audit
