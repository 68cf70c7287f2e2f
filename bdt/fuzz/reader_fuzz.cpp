// Arbitrary octets as a BDT file. The first two octets pick where the rest is
// split into two chunks (and a chunk size for a third, chunked run); every run
// must agree with the whole-text parse, and nothing outside the entry area may
// be written.
#include "bdt/bdt_reader.h"

#include "bvll/bvll.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::size_t kGuard = 64;

struct Run
{
    std::array<std::uint8_t, kGuard + bvll::kEntryAreaSize + kGuard> storage;
    bdt::Result result;

    Run() { storage.fill(kUntouched); }
    std::span<std::uint8_t> area() { return {storage.data() + kGuard, bvll::kEntryAreaSize}; }

    void checkGuards() const
    {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (storage[i] != kUntouched || storage[storage.size() - 1 - i] != kUntouched)
                std::abort();
    }
};

bool sameOutcome(const Run &a, const Run &b)
{
    if (a.result.octets != b.result.octets
        || a.result.failure.has_value() != b.result.failure.has_value())
        return false;
    if (a.result.failure
        && (a.result.failure->kind != b.result.failure->kind
            || a.result.failure->line != b.result.failure->line))
        return false;
    return a.storage == b.storage;
}

void check(const Run &whole, Run &run)
{
    run.checkGuards();
    if (!sameOutcome(whole, run))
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
    const std::int32_t octets = whole.result.octets;
    const auto most = static_cast<std::int32_t>(bvll::kMaxBdtEntries * bvll::kEntrySize);
    if (whole.result.failure ? octets != -1 : (octets < 0 || octets > most || octets % 10 != 0))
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

    // Many chunks of a size taken from the input.
    Run chunked;
    {
        bdt::Reader reader(chunked.area());
        for (std::size_t pos = 0; pos < text.size(); pos += chunkSize)
            if (!reader.feed(text.subspan(pos, std::min(chunkSize, text.size() - pos))))
                break;
        chunked.result = reader.finish();
    }
    check(whole, chunked);
    return 0;
}
