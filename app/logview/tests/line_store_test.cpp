#include "app/logview/line_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logview {
namespace {

using bvll::TColor;

struct Line
{
    std::string text;
    TColor colour;
};

void expectHolds(const LineStore &store, const std::vector<Line> &lines)
{
    ASSERT_EQ(store.size(), lines.size());
    std::uint64_t octets = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(store.text(i), lines[i].text) << "line " << i;
        EXPECT_EQ(store.colour(i), lines[i].colour) << "line " << i;
        octets += lines[i].text.size();
    }
    EXPECT_EQ(store.textSize(), octets);
}

TEST(LineStore, KeepsTextAndColourOfEachLine)
{
    LineStore store;
    EXPECT_TRUE(store.empty());
    const std::vector<Line> lines {
            {"192.0.2.10:", bvll::clGreen},
            {"Read Broadcast Distribution Table Ack", bvll::clPurple},
            {"", bvll::clPurple},
            {std::string("\0\xE9\xFF", 3), bvll::clBlue},
            {"----------", bvll::clBlack},
    };
    for (const Line &line : lines)
        store.append(line.text, line.colour);
    expectHolds(store, lines);
    // Past the end: nothing, in the default colour.
    EXPECT_EQ(store.text(lines.size()), "");
    EXPECT_EQ(store.colour(lines.size()), bvll::clBlue);
}

struct ChunkCase
{
    const char *name;
    std::size_t chunkSize;
    std::vector<std::size_t> lengths;
};

class LineStoreChunks : public ::testing::TestWithParam<ChunkCase>
{ };

TEST_P(LineStoreChunks, LinesSurviveChunkBoundaries)
{
    const ChunkCase &c = GetParam();
    LineStore store(c.chunkSize);
    std::vector<Line> lines;
    std::vector<std::string_view> views;
    char next = 'a';
    for (std::size_t length : c.lengths) {
        std::string text;
        for (std::size_t k = 0; k < length; ++k)
            text += static_cast<char>(next + static_cast<char>(k % 7));
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        const TColor colour {static_cast<std::uint8_t>(lines.size() % 3), 0, 0};
        store.append(text, colour);
        lines.push_back({text, colour});
        views.push_back(store.text(lines.size() - 1));
    }
    expectHolds(store, lines);
    // Appends never move text that is already stored.
    for (std::size_t i = 0; i < views.size(); ++i)
        EXPECT_EQ(views[i].data(), store.text(i).data()) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(
        Layouts, LineStoreChunks,
        ::testing::Values(ChunkCase {"exact_fill", 8, {4, 4, 4, 4, 8, 8}},
                          ChunkCase {"one_octet_short", 8, {7, 2, 7, 2}},
                          ChunkCase {"longer_than_chunk", 8, {3, 20, 1, 9, 0, 8, 30}},
                          ChunkCase {"empty_lines_at_boundaries", 4, {4, 0, 0, 4, 0, 1, 0}},
                          ChunkCase {"first_line_empty", 4, {0, 0, 5, 0}},
                          ChunkCase {"one_octet_chunks", 1, {1, 0, 2, 1, 3}}),
        [](const ::testing::TestParamInfo<ChunkCase> &row) { return std::string(row.param.name); });

TEST(LineStore, ManyLinesCrossIndexBlocks)
{
    LineStore store(64);
    constexpr std::size_t kLines = 20000;
    for (std::size_t i = 0; i < kLines; ++i)
        store.append(std::to_string(i), i % 2 == 0 ? bvll::clBlue : bvll::clBlack);
    ASSERT_EQ(store.size(), kLines);
    for (std::size_t i = 0; i < kLines; i += 997) {
        EXPECT_EQ(store.text(i), std::to_string(i));
        EXPECT_EQ(store.colour(i), i % 2 == 0 ? bvll::clBlue : bvll::clBlack);
    }
    EXPECT_EQ(store.text(kLines - 1), std::to_string(kLines - 1));
}

TEST(LineStore, FullPaletteFallsBackToClosestColour)
{
    LineStore store;
    // Blue is in the palette from the start; 255 more fill it.
    for (int i = 0; i < 255; ++i)
        store.append("x", {static_cast<std::uint8_t>(i), 1, 0});
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(store.colour(static_cast<std::size_t>(i)),
                  (TColor {static_cast<std::uint8_t>(i), 1, 0}));
    store.append("past", {200, 0, 0});
    store.append("blue", bvll::clBlue);
    EXPECT_EQ(store.colour(255), (TColor {200, 1, 0}));
    EXPECT_EQ(store.colour(256), bvll::clBlue);
    // Earlier lines keep theirs.
    EXPECT_EQ(store.colour(0), (TColor {0, 1, 0}));
}

} // namespace
} // namespace logview
