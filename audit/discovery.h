#pragma once

// Which BBMDs an audit reads: the ones named, from a site list, and (when
// following) every BBMD that a table read so far lists. An address that is no
// host (notUnicastHost) is never handed out.

#include "audit/audit.h"
#include "audit/file_check.h"

#include "bdt/bdt_reader.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace audit {

inline constexpr std::size_t kDefaultMax = 1024;

// A site list: one BBMD a line, "address[:port]" with the port in any form of the
// BDT file, "#" comments; a BDT file (a mask, the port as a second word) reads too.
// Any number of lines; each address:port once, masks dropped.
struct List
{
    std::vector<BipAddress> bbmds;
    std::optional<bdt::Failure> failure; // set when the list did not read; bbmds empty then
    // Warnings: the reader's remarks. Errors: lines whose address is no host under
    // their mask, left out of bbmds.
    std::vector<FileProblem> problems;
};
List readList(const std::string &path);
List parseList(std::span<const std::uint8_t> text);

// The read loop's bookkeeping. The caller asks next() for a batch, reads it (in
// any order, concurrently), records each outcome, and asks again until done().
// Each BBMD is handed out once. Following, every entry of every table recorded
// becomes a candidate, until max BBMDs have been handed out in all; the named
// BBMDs are always read, even beyond max. An entry that is no host (under its own
// mask) is never handed out: analyse reports it from the tables that list it.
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
    // Addresses not asked because they are no host.
    std::size_t notAsked() const { return refused_.size(); }

    const Site &site() const { return site_; }
    void describe(const BipAddress &bbmd, std::optional<std::uint32_t> revision, bool networkPort)
    {
        site_.describe(bbmd, revision, networkPort);
    }
    Options options(std::optional<int> prefix = {}) const { return {prefix, given_, {}}; }

private:
    void offer(const BdtEntry &entry);

    std::vector<BipAddress> given_;
    bool follow_;
    std::size_t max_;
    Site site_;
    std::vector<BipAddress> pending_;
    std::unordered_set<AddressKey> seen_; // handed out or pending
    std::unordered_set<AddressKey> refused_; // no host
    std::unordered_set<AddressKey> handedOutSet_;
    std::size_t handedOut_ = 0;
    std::size_t skipped_ = 0;
};

} // namespace audit
