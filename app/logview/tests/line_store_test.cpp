/*
 * Tests for LineStore, the compact store of line texts and colours. Each test appends lines, keeps
 * the same lines in a plain vector, then reads them back by index through text, colour and offset;
 * expectHolds is the shared comparison. Parameterised cases set chunk sizes against line lengths
 * so lines start, end or span chunk edges. Larger tests pass Options with a directory, so older
 * chunks go into a file with no name, and check memory use, out-of-order reads and that the
 * directory stays empty. A directory that cannot be used checks that lines still stay in memory.
 */
#include "app/logview/line_store.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace logview {
namespace {

using bvll::TColor;

// The expected text and colour of one appended line; a vector of these is kept in append order, so
// entry i matches store line i.
struct Line
{
    std::string text;
    TColor colour;
};

// ASSERT on size stops the test before indexing a store that holds fewer lines. textSize must
// equal the sum of the text lengths alone, so no line break is counted.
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
    // Holds an empty line and a three-octet line built with an explicit length that starts with a
    // zero octet, so the store must keep lengths rather than stop at a terminator.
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
    char next = 'a';
    for (std::size_t length : c.lengths) {
        std::string text;
        // Letters cycle from next, and next moves on for each line, so a line read from the wrong
        // chunk or offset differs: length 3 from 'a' gives "abc", and the following line starts at
        // 'b'.
        for (std::size_t k = 0; k < length; ++k)
            text += static_cast<char>(next + static_cast<char>(k % 7));
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        // Colours differ only in red and repeat every three lines, so neighbouring lines never
        // share a colour.
        const TColor colour {static_cast<std::uint8_t>(lines.size() % 3), 0, 0};
        store.append(text, colour);
        lines.push_back({text, colour});
        // Read back at once, so a fault shows at the append that caused it, not only after the
        // last line.
        ASSERT_EQ(store.text(lines.size() - 1), text);
    }
    expectHolds(store, lines);
    // offset(i) counts the text octets of all lines before i, breaks excluded, and offset(size) is
    // the total: lengths {4, 4} give 0, 4 and 8.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(store.offset(i), offset) << "line " << i;
        offset += lines[i].text.size();
    }
    EXPECT_EQ(store.offset(lines.size()), offset);
}

// exact_fill fills each 8-octet chunk exactly; one_octet_short leaves 7-octet lines with 2-octet
// ones crossing the edge; longer_than_chunk has 20- and 30-octet lines; others put empty lines at
// edges, start with empty lines, or use 1-octet chunks. Each row's name becomes the test's suffix.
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
    // A step of 997 does not line up with power-of-two sizes, so the samples land at many places
    // within blocks; the last line is checked on its own.
    for (std::size_t i = 0; i < kLines; i += 997) {
        EXPECT_EQ(store.text(i), std::to_string(i));
        EXPECT_EQ(store.colour(i), i % 2 == 0 ? bvll::clBlue : bvll::clBlack);
    }
    EXPECT_EQ(store.text(kLines - 1), std::to_string(kLines - 1));
}

// The palette holds 256 entries: blue from the start plus the 255 colours appended here. The 257th
// colour, {200, 0, 0}, is not kept; its line gets the nearest entry, {200, 1, 0}, one step away in
// green, while blue, already present, stays exact.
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

// A fresh directory under the system's temporary one, removed afterwards.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in place; on failure path is left empty, which the tests
        // assert against before use.
        std::string pattern = ::testing::TempDir() + "linestore-XXXXXX";
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir()
    {
        // rmdir removes only an empty directory, so anything left behind makes it fail; entries()
        // is how tests see that.
        if (!path.empty())
            ::rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Counts entries other than "." and ".."; a directory that cannot be opened counts as 0.
    std::size_t entries() const
    {
        std::size_t n = 0;
        if (DIR *dir = ::opendir(path.c_str())) {
            while (const dirent *e = ::readdir(dir))
                n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
            ::closedir(dir);
        }
        return n;
    }

    std::string path;
};

// Lines like the log's: a sender, a name, hex dumps and a separator, some of them random.
std::vector<Line> logLines(std::size_t n)
{
    // A fixed seed gives the same lines on every run. Each index picks a kind by i modulo 5:
    // sender, name, two hex dumps, separator; a dump has 0 to 16 random octets as two hex digits
    // and a space, so some dump lines are empty.
    std::mt19937 random(12);
    std::vector<Line> lines;
    lines.reserve(n);
    static const char *const kHex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        switch (i % 5) {
        case 0:
            lines.push_back({"192.0.2." + std::to_string(i % 250) + ":", bvll::clGreen});
            break;
        case 1:
            lines.push_back({"Original Broadcast NPDU", bvll::clPurple});
            break;
        case 4:
            lines.push_back({"----------", bvll::clBlack});
            break;
        default: {
            std::string dump;
            for (std::size_t k = random() % 17; k > 0; --k) {
                const auto octet = random();
                dump += {kHex[octet % 16], kHex[(octet / 16) % 16], ' '};
            }
            lines.push_back({dump, bvll::clBlue});
        }
        }
    }
    return lines;
}

TEST(LineStore, OlderChunksMoveToAnUnlinkedFileAndReadBack)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::vector<Line> lines = logLines(60000);
    {
        // Small sizes, so that 60000 lines push most chunks out of memory into the file.
        LineStore store(LineStore::Options {1024, 16 * 1024, dir.path});
        for (const Line &line : lines)
            store.append(line.text, line.colour);
        EXPECT_GT(store.fileSize(), 0u);
        EXPECT_EQ(store.fileError(), "");
        // The file has no name: nothing to clean up after a crash.
        EXPECT_EQ(dir.entries(), 0u);
        // Well under the text alone, which is over a megabyte.
        EXPECT_LT(store.memoryUsed(), 512u * 1024u);
        expectHolds(store, lines);

        // Jumping about, as scrolling does, past what the cache holds.
        std::mt19937 random(3);
        // Random lines with a fixed seed, in no order, so chunks must be read back from the file
        // rather than walked in sequence.
        for (int i = 0; i < 2000; ++i) {
            const std::size_t line = random() % lines.size();
            ASSERT_EQ(store.text(line), lines[line].text) << "line " << line;
            ASSERT_EQ(store.colour(line), lines[line].colour) << "line " << line;
        }
    }
    // Once the store is destroyed the directory is still empty.
    EXPECT_EQ(dir.entries(), 0u);
}

TEST(LineStore, WithoutATemporaryDirectoryChunksStayInMemory)
{
    const std::vector<Line> lines = logLines(20000);
    // A directory that does not exist: nothing is written to a file, fileError names the
    // directory, and every line still reads back.
    LineStore store(LineStore::Options {512, 1024, "/nonexistent/directory"});
    for (const Line &line : lines)
        store.append(line.text, line.colour);
    EXPECT_EQ(store.fileSize(), 0u);
    EXPECT_NE(store.fileError().find("/nonexistent/directory"), std::string::npos)
            << store.fileError();
    expectHolds(store, lines);
}

TEST(LineStore, ManyEmptyLinesAreSealedByCount)
{
    LineStore store(64);
    // With almost every line empty, the octets never fill a 64-octet chunk, so only the
    // kMaxChunkLines count closes chunks; three times the count plus 5 crosses three such closes.
    // One "x" every 1000 lines gives the n / 1000 text octets.
    const std::size_t n = 3 * LineStore::kMaxChunkLines + 5;
    for (std::size_t i = 0; i < n; ++i)
        store.append(i % 1000 == 999 ? "x" : "", bvll::clBlack);
    ASSERT_EQ(store.size(), n);
    EXPECT_EQ(store.textSize(), n / 1000);
    for (std::size_t i = 0; i < n; i += 999)
        EXPECT_EQ(store.text(i), i % 1000 == 999 ? "x" : "") << "line " << i;
    // The last line's offset is the number of "x" lines before it, the empty lines adding nothing.
    EXPECT_EQ(store.offset(n - 1), n / 1000);
}

} // namespace
} // namespace logview
