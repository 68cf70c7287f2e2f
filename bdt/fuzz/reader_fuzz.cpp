// Arbitrary octets as a BDT file. The first two octets pick where the rest is
// split into two chunks (and a chunk size for a third, chunked run); every run
// must agree with the whole-text parse, and nothing outside the entry area may
// be written. A file that reads writes back, through the writer, to a text that
// reads to the same octets. An observer changes nothing, is told the same remarks
// however the text is split, and, given no area, is told every entry.
#include "bdt/bdt_reader.h"
#include "bdt/bdt_reader6.h"
#include "bdt/bdt_writer.h"

#include "bvll/bvll.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kGuard = 64;

struct Run
{
    std::array<std::uint8_t, kGuard + bvll::kEntryAreaSize + kGuard> storage;
    bdt::Result result {std::size_t {0}};

    Run() { storage.fill(kUntouched); }
    std::span<std::uint8_t> area() { return {storage.data() + kGuard, bvll::kEntryAreaSize}; }

    void checkGuards() const
    {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (storage[i] != kUntouched || storage[storage.size() - 1 - i] != kUntouched)
                std::abort();
    }
};

struct Recorder : bdt::Observer
{
    std::vector<bdt::Remark> remarks;
    std::vector<bvll::BdtEntry> entries;
    std::int32_t lastLine = 0;

    void remark(const bdt::Remark &r) override
    {
        if (r.line < 1 || r.text.empty() || r.text.find('\n') != std::string::npos)
            std::abort();
        remarks.push_back(r);
    }
    void entry(const bvll::BdtEntry &e, std::int32_t line) override
    {
        if (line < lastLine)
            std::abort();
        lastLine = line;
        entries.push_back(e);
    }
};

bool sameRemarks(const Recorder &a, const Recorder &b)
{
    if (a.remarks.size() != b.remarks.size() || a.entries != b.entries)
        return false;
    for (std::size_t i = 0; i < a.remarks.size(); ++i)
        if (a.remarks[i].kind != b.remarks[i].kind || a.remarks[i].line != b.remarks[i].line
            || a.remarks[i].column != b.remarks[i].column || a.remarks[i].text != b.remarks[i].text)
            return false;
    return true;
}

bool sameOutcome(const Run &a, const Run &b)
{
    if (a.result.octets() != b.result.octets() || a.result.ok() != b.result.ok())
        return false;
    if (a.result.failure()
        && (a.result.failure()->kind != b.result.failure()->kind
            || a.result.failure()->line != b.result.failure()->line))
        return false;
    return a.storage == b.storage;
}

void check(const Run &whole, Run &run)
{
    run.checkGuards();
    if (!sameOutcome(whole, run))
        std::abort();
}

// Read, write, read again: the same octets.
void checkRoundTrip(std::span<const std::uint8_t> octets, std::span<const std::uint8_t> original)
{
    std::vector<bvll::BdtEntry> entries;
    for (std::size_t k = 0; k * bvll::kEntrySize < octets.size(); ++k)
        entries.push_back(bvll::decodeBdtEntry(
                octets.subspan(k * bvll::kEntrySize).first<bvll::kEntrySize>()));
    // The original text as comment: whatever it holds must not disturb the entries.
    const std::string comment(original.begin(), original.end());
    const std::string written = bdt::writeText(entries, comment);
    Run again;
    again.result = bdt::parse(
            {reinterpret_cast<const std::uint8_t *>(written.data()), written.size()}, again.area());
    again.checkGuards();
    if (!again.result.ok() || again.result.octets() != octets.size()
        || !std::equal(octets.begin(), octets.end(), again.area().begin()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t splitSeed = data[0];
    const std::size_t chunkSize = std::size_t {data[1]} + 1;
    const std::span<const std::uint8_t> text(data + 2, size - 2);

    Run whole;
    whole.result = bdt::parse(text, whole.area());
    whole.checkGuards();
    const std::size_t octets = whole.result.octets();
    if (whole.result.ok() ? octets > bvll::kMaxBdtEntries * bvll::kEntrySize || octets % 10 != 0
                          : octets != 0)
        std::abort();

    // Two chunks split at a position taken from the input.
    Run split;
    {
        const std::size_t at = text.empty() ? 0 : (splitSeed * text.size()) / 255;
        bdt::Reader reader(split.area());
        if (reader.feed(text.first(at)))
            reader.feed(text.subspan(at));
        split.result = reader.finish();
    }
    check(whole, split);

    // Observed, whole and in chunks.
    Run observed;
    Recorder seen;
    observed.result = bdt::parse(text, observed.area(), &seen);
    check(whole, observed);
    if (whole.result.ok() && seen.entries.size() * bvll::kEntrySize != octets)
        std::abort();

    // Many chunks of a size taken from the input.
    Run chunked;
    Recorder chunkSeen;
    {
        bdt::Reader reader(chunked.area(), &chunkSeen);
        for (std::size_t pos = 0; pos < text.size(); pos += chunkSize)
            if (!reader.feed(text.subspan(pos, std::min(chunkSize, text.size() - pos))))
                break;
        chunked.result = reader.finish();
    }
    check(whole, chunked);
    if (!sameRemarks(seen, chunkSeen))
        std::abort();

    // Without an area: no limit, and the same entries as far as the area reached.
    Recorder list;
    const bdt::Result listed = bdt::parse(text, list);
    if (list.entries.size() < seen.entries.size()
        || !std::equal(seen.entries.begin(), seen.entries.end(), list.entries.begin()))
        std::abort();
    if (whole.result.ok() && (!listed.ok() || list.entries.size() != seen.entries.size()))
        std::abort();

    if (whole.result.ok())
        checkRoundTrip(whole.area().first(octets), text);

    // The same octets as a BACnet/IPv6 file: what reads writes back to the same entries.
    const bdt::Result6 six = bdt::parseIpv6(text);
    if (six.ok()) {
        const std::string again = bdt::writeText(six.entries, "again");
        const bdt::Result6 reread = bdt::parseIpv6(
                {reinterpret_cast<const std::uint8_t *>(again.data()), again.size()});
        if (!reread.ok() || reread.entries != six.entries)
            std::abort();
    }
    return 0;
}
