#include "bdt/bdt_diff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using bdt::Change;
using bvll::BdtEntry;

const BdtEntry a {{{192, 0, 2, 1}, 47808}, {255, 255, 255, 255}};
const BdtEntry b {{{192, 0, 2, 2}, 47808}, {255, 255, 255, 255}};
const BdtEntry bOtherPort {{{192, 0, 2, 2}, 47809}, {255, 255, 255, 255}};
const BdtEntry bMasked {{{192, 0, 2, 2}, 47808}, {255, 255, 255, 0}};

TEST(BdtDiff, AddedRemovedAndMaskChanged)
{
    EXPECT_TRUE(bdt::diff(std::vector {a, b}, std::vector {b, a}).empty()) << "order is no change";
    EXPECT_EQ(bdt::diff(std::vector {a}, std::vector {a, b}),
              (std::vector<Change> {{Change::Kind::Added, {}, b}}));
    EXPECT_EQ(bdt::diff(std::vector {a, b}, std::vector {a}),
              (std::vector<Change> {{Change::Kind::Removed, b, {}}}));
    EXPECT_EQ(bdt::diff(std::vector {a, b}, std::vector {a, bMasked}),
              (std::vector<Change> {{Change::Kind::MaskChanged, b, bMasked}}));
    // Another port is another BBMD, not a change of this one.
    EXPECT_EQ(bdt::diff(std::vector {b}, std::vector {bOtherPort}),
              (std::vector<Change> {{Change::Kind::Added, {}, bOtherPort},
                                    {Change::Kind::Removed, b, {}}}));
}

TEST(BdtDiff, DuplicatesCountOnePerLine)
{
    EXPECT_EQ(bdt::diff(std::vector {a}, std::vector {a, a}),
              (std::vector<Change> {{Change::Kind::Added, {}, a}}));
    // The identical entry is matched first; the leftover duplicate is the one whose mask changes.
    EXPECT_EQ(bdt::diff(std::vector {b, bMasked}, std::vector {bMasked, bMasked}),
              (std::vector<Change> {{Change::Kind::MaskChanged, b, bMasked}}));
    EXPECT_TRUE(bdt::diff({}, {}).empty());
}

} // namespace
