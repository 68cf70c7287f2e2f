#include "audit/discovery.h"

#include "fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace audit;
using namespace audit::testing;
using ::testing::ElementsAre;

std::span<const std::uint8_t> octets(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// What each BBMD of a site would answer; a BBMD not in it is silent.
using Truth = std::map<std::uint64_t, Answer>;

// The caller's loop, one batch at a time; the batches it was handed.
std::vector<std::vector<BipAddress>> run(Discovery &d, const Truth &truth)
{
    std::vector<std::vector<BipAddress>> batches;
    for (int round = 0; !d.done() && round < 100; ++round) {
        const std::vector<BipAddress> batch = d.next();
        EXPECT_EQ(d.outstanding(), batch.size());
        batches.push_back(batch);
        for (const BipAddress &a : batch) {
            const auto it = truth.find(addressKey(a));
            d.record(a, it == truth.end() ? Answer {Silent {}} : it->second);
        }
    }
    EXPECT_TRUE(d.done());
    return batches;
}

TEST(ReadList, EntriesAreTheBbmdsEachOnce)
{
    const List list = parseList(octets("# site A\n"
                                       "192.0.2.1\n"
                                       "192.0.2.2:47809 255.255.255.0\n"
                                       "192.0.2.1 47808 255.255.255.0 # again, another mask\n"
                                       "192.0.2.1:47809\n"));
    EXPECT_FALSE(list.failure);
    EXPECT_THAT(list.bbmds, ElementsAre(bbmd(1), bbmd(2, 47809), bbmd(1, 47809)));
}

TEST(ReadList, FailuresAreTheReaders)
{
    const List bad = parseList(octets("192.0.2.1\n192.0.2\n"));
    ASSERT_TRUE(bad.failure);
    EXPECT_EQ(bad.failure->kind, bdt::FailureKind::Address);
    EXPECT_EQ(bad.failure->line, 2);
    EXPECT_TRUE(bad.bbmds.empty());

    const List missing = readList("no/such/site.bdt");
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(missing.failure->kind, bdt::FailureKind::BadFile);
}

// Named: 192.0.2.1 only. Its table leads to .2, whose table leads to .3.
TEST(Discovery, FindsBbmdsNotGiven)
{
    const Truth truth = {
            {addressKey(bbmd(1)), Table {entry(1), entry(2)}},
            {addressKey(bbmd(2)), three()},
            {addressKey(bbmd(3)), three()},
    };
    Discovery d({bbmd(1)});
    EXPECT_THAT(run(d, truth),
                ElementsAre(ElementsAre(bbmd(1)), ElementsAre(bbmd(2)), ElementsAre(bbmd(3))));
    EXPECT_EQ(d.site().size(), 3u);
    EXPECT_EQ(d.skipped(), 0u);

    std::vector<Kind> kinds;
    for (const Finding &f : analyse(d.site(), d.options()))
        kinds.push_back(f.kind);
    // .3 lists .1, which does not list it back; .2 and .3 were found, not named.
    EXPECT_THAT(
            kinds,
            ElementsAre(Kind::OneWayLink, Kind::TablesDiffer, Kind::Discovered, Kind::Discovered));
}

TEST(Discovery, SilentAndNakingBbmdsLeadNowhere)
{
    const Truth truth = {
            {addressKey(bbmd(1)), Table {entry(1), entry(2), entry(3)}},
            {addressKey(bbmd(3)), Nak {}},
    };
    Discovery d({bbmd(1)});
    run(d, truth);
    ASSERT_EQ(d.site().size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Silent>(d.site().find(bbmd(2))->answer));
    EXPECT_TRUE(std::holds_alternative<Nak>(d.site().find(bbmd(3))->answer));
}

// A chain 1 -> 2 -> ... -> 10; at most 4 read, the named ones always.
TEST(Discovery, BoundedByMax)
{
    Truth truth;
    for (std::uint8_t i = 1; i <= 10; ++i)
        truth[addressKey(bbmd(i))] = Table {entry(i), entry(static_cast<std::uint8_t>(i + 1))};
    Discovery bounded({bbmd(1)}, true, 4);
    run(bounded, truth);
    EXPECT_EQ(bounded.site().size(), 4u);
    EXPECT_EQ(bounded.skipped(), 1u); // .5, the one candidate left when the bound was reached

    Discovery named({bbmd(1), bbmd(5), bbmd(9)}, true, 2);
    run(named, truth);
    EXPECT_EQ(named.site().size(), 3u);
    EXPECT_EQ(named.skipped(), 3u);
}

TEST(Discovery, WithoutFollowingOnlyTheNamedOnceEach)
{
    const Truth truth = {{addressKey(bbmd(1)), three()}};
    Discovery d({bbmd(1), bbmd(1), bbmd(2)}, false);
    EXPECT_THAT(run(d, truth), ElementsAre(ElementsAre(bbmd(1), bbmd(2))));
    // Outcomes for BBMDs not handed out, or a second one, change nothing.
    d.record(bbmd(3), three());
    d.record(bbmd(1), Silent {});
    EXPECT_EQ(d.site().size(), 2u);
    EXPECT_NE(d.site().find(bbmd(1))->table(), nullptr);
    EXPECT_TRUE(d.done());
}

} // namespace
