#pragma once

// The text of the log, kept compact: a million lines must cost tens of octets
// each, and an append must take the same short time however long the log is.

#include "bvll/display.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace logview {

class LineStore
{
public:
    static constexpr std::size_t kDefaultChunkSize = std::size_t {1} << 20;
    // The number of distinct colours the store tells apart.
    static constexpr std::size_t kPaletteSize = 256;

    // chunkSize: octets of text per chunk (at least 1); a longer line gets a chunk of its own.
    explicit LineStore(std::size_t chunkSize = kDefaultChunkSize);

    LineStore(const LineStore &) = delete;
    LineStore &operator=(const LineStore &) = delete;

    // Adds a line. On std::bad_alloc the store is as it was before the call.
    void append(std::string_view text, bvll::TColor colour);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Valid until the store is destroyed: appends never move stored text.
    std::string_view text(std::size_t line) const;
    bvll::TColor colour(std::size_t line) const;
    // Octets of text of all lines, without line breaks.
    std::uint64_t textSize() const { return textSize_; }

private:
    // Per-line records in fixed blocks, so the index never has to be copied as it grows.
    static constexpr std::size_t kBlockLines = 4096;
    struct Block
    {
        // Position of the line's end in the text of all lines, one after the other.
        std::array<std::uint64_t, kBlockLines> end;
        std::array<std::uint8_t, kBlockLines> colour;
    };
    // A line never straddles two chunks; the tail of a chunk that a line did not
    // fit in stays unused and has no position.
    struct Chunk
    {
        std::uint64_t start; // position of the chunk's first octet
        std::size_t capacity;
        std::size_t used;
        std::unique_ptr<char[]> octets;
    };

    std::uint64_t begin(std::size_t line) const;
    std::uint8_t paletteIndex(bvll::TColor colour);

    std::size_t chunkSize_;
    std::size_t size_ = 0;
    std::uint64_t textSize_ = 0;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::vector<Chunk> chunks_;
    std::vector<bvll::TColor> palette_;
    bvll::TColor lastColour_ {};
    std::uint8_t lastIndex_ = 0;
};

} // namespace logview
