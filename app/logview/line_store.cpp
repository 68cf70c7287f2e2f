#include "app/logview/line_store.h"

#include <algorithm>
#include <cstring>

namespace logview {

LineStore::LineStore(std::size_t chunkSize) : chunkSize_(std::max<std::size_t>(chunkSize, 1))
{
    palette_.reserve(kPaletteSize);
    palette_.push_back(bvll::clBlue);
    lastColour_ = bvll::clBlue;
}

void LineStore::append(std::string_view text, bvll::TColor colour)
{
    // Everything that can throw comes first, so that a failed append leaves no trace.
    if (size_ == blocks_.size() * kBlockLines) {
        if (blocks_.size() == blocks_.capacity())
            blocks_.reserve(std::max<std::size_t>(16, 2 * blocks_.size()));
        blocks_.push_back(std::make_unique_for_overwrite<Block>());
    }
    if (!text.empty()
        && (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < text.size())) {
        const std::size_t capacity = std::max(chunkSize_, text.size());
        if (chunks_.size() == chunks_.capacity())
            chunks_.reserve(std::max<std::size_t>(16, 2 * chunks_.size()));
        // Not value-initialised: pages are only touched, and so only resident, once written.
        chunks_.push_back(
                {textSize_, capacity, 0, std::make_unique_for_overwrite<char[]>(capacity)});
    }
    const std::uint8_t index = paletteIndex(colour);

    if (!text.empty()) {
        Chunk &chunk = chunks_.back();
        std::memcpy(chunk.octets.get() + chunk.used, text.data(), text.size());
        chunk.used += text.size();
        textSize_ += text.size();
    }
    Block &block = *blocks_[size_ / kBlockLines];
    block.end[size_ % kBlockLines] = textSize_;
    block.colour[size_ % kBlockLines] = index;
    ++size_;
}

std::uint64_t LineStore::begin(std::size_t line) const
{
    if (line == 0)
        return 0;
    return blocks_[(line - 1) / kBlockLines]->end[(line - 1) % kBlockLines];
}

std::string_view LineStore::text(std::size_t line) const
{
    if (line >= size_)
        return {};
    const std::uint64_t first = begin(line);
    const std::uint64_t last = blocks_[line / kBlockLines]->end[line % kBlockLines];
    if (first == last)
        return {};
    // The chunk that holds the line is the last one starting at or before it.
    const auto after =
            std::upper_bound(chunks_.begin(), chunks_.end(), first,
                             [](std::uint64_t pos, const Chunk &c) { return pos < c.start; });
    const Chunk &chunk = *(after - 1);
    return {chunk.octets.get() + (first - chunk.start), static_cast<std::size_t>(last - first)};
}

bvll::TColor LineStore::colour(std::size_t line) const
{
    if (line >= size_)
        return bvll::clBlue;
    return palette_[blocks_[line / kBlockLines]->colour[line % kBlockLines]];
}

std::uint8_t LineStore::paletteIndex(bvll::TColor colour)
{
    // Colours change every few lines and the log uses a handful, so the last one is cached.
    if (colour == lastColour_)
        return lastIndex_;
    auto found = std::find(palette_.begin(), palette_.end(), colour);
    if (found == palette_.end()) {
        if (palette_.size() < kPaletteSize) {
            palette_.push_back(colour);
            found = palette_.end() - 1;
        } else {
            // A full palette draws the line in the closest colour it holds.
            const auto distance = [colour](bvll::TColor c) {
                const int r = c.red - colour.red;
                const int g = c.green - colour.green;
                const int b = c.blue - colour.blue;
                return r * r + g * g + b * b;
            };
            found = std::min_element(
                    palette_.begin(), palette_.end(),
                    [&](bvll::TColor a, bvll::TColor b) { return distance(a) < distance(b); });
        }
    }
    lastColour_ = colour;
    lastIndex_ = static_cast<std::uint8_t>(found - palette_.begin());
    return lastIndex_;
}

} // namespace logview
