#include "bvll/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bvll::Function;

struct AnswerCase
{
    const char *name;
    Function request;
    std::vector<std::uint8_t> message;
    bool answers;
    bool isResult;
    std::uint16_t code;
};

class AnswerTo : public ::testing::TestWithParam<AnswerCase>
{ };

TEST_P(AnswerTo, MatchesOnlyItsOwnAnswer)
{
    const AnswerCase &c = GetParam();
    const auto answer = bvll::answerTo(c.request, c.message);
    ASSERT_EQ(answer.has_value(), c.answers);
    if (answer) {
        EXPECT_EQ(answer->isResult, c.isResult);
        EXPECT_EQ(answer->resultCode, c.code);
    }
}

const std::vector<std::uint8_t> kAckOneEntry = {0x81, 0x03, 0x00, 0x0E, 127, 0,   0,
                                                1,    0xBA, 0xC0, 255,  255, 255, 255};

INSTANTIATE_TEST_SUITE_P(Requests, AnswerTo,
                         ::testing::Values(AnswerCase {"read_bdt_ack",
                                                       Function::ReadBroadcastDistributionTable,
                                                       kAckOneEntry, true, false, 0},
                                           AnswerCase {"read_bdt_empty_ack",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x03, 0x00, 0x04},
                                                       true,
                                                       false,
                                                       0},
                                           AnswerCase {"read_bdt_nak",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x20},
                                                       true,
                                                       true,
                                                       0x20},
                                           AnswerCase {"read_bdt_success_is_no_answer",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x00},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"read_bdt_other_nak",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x40},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"read_bdt_fdt_ack",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x07, 0x00, 0x04},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"ack_partial_entry",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x03, 0x00, 0x06, 1, 2},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"length_not_count",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x03, 0x00, 0x0E},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"wrong_type",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x82, 0x03, 0x00, 0x04},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"short",
                                                       Function::ReadBroadcastDistributionTable,
                                                       {0x81, 0x03},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"write_success",
                                                       Function::WriteBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x00},
                                                       true,
                                                       true,
                                                       0},
                                           AnswerCase {"write_nak",
                                                       Function::WriteBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x10},
                                                       true,
                                                       true,
                                                       0x10},
                                           AnswerCase {"result_too_long",
                                                       Function::WriteBroadcastDistributionTable,
                                                       {0x81, 0x00, 0x00, 0x08, 0x00, 0x00, 0, 0},
                                                       false,
                                                       false,
                                                       0},
                                           AnswerCase {"register_nak",
                                                       Function::RegisterForeignDevice,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x30},
                                                       true,
                                                       true,
                                                       0x30},
                                           AnswerCase {"read_fdt_ack",
                                                       Function::ReadForeignDeviceTable,
                                                       {0x81, 0x07, 0x00, 0x04},
                                                       true,
                                                       false,
                                                       0},
                                           AnswerCase {"delete_success",
                                                       Function::DeleteForeignDeviceTableEntry,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x00},
                                                       true,
                                                       true,
                                                       0},
                                           AnswerCase {"delete_nak",
                                                       Function::DeleteForeignDeviceTableEntry,
                                                       {0x81, 0x00, 0x00, 0x06, 0x00, 0x50},
                                                       true,
                                                       true,
                                                       0x50}),
                         [](const ::testing::TestParamInfo<AnswerCase> &row) {
                             return std::string(row.param.name);
                         });

TEST(EntriesOf, WholeEntriesWithinLengthAndCount)
{
    const auto one = bvll::bdtEntriesOf(kAckOneEntry);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (bvll::BdtEntry {{{127, 0, 0, 1}, 47808}, {255, 255, 255, 255}}));
    // A BVLC length that claims more than arrived lists only what arrived.
    std::vector<std::uint8_t> claims = kAckOneEntry;
    claims[3] = 0x18;
    EXPECT_EQ(bvll::bdtEntriesOf(claims).size(), 1u);
    EXPECT_TRUE(bvll::bdtEntriesOf(std::vector<std::uint8_t> {0x81, 0x03, 0x00, 0x02}).empty());

    const std::vector<std::uint8_t> fdt = {0x81, 0x07, 0x00, 0x0E, 10,   1,    2,
                                           3,    0xBA, 0xC0, 0x02, 0x58, 0x02, 0x0B};
    const auto entries = bvll::fdtEntriesOf(fdt);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (bvll::FdtEntry {{{10, 1, 2, 3}, 47808}, 600, 523}));
}

} // namespace
