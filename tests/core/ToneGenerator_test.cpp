// The dual-tone sample generator: tone tables of one tone, two tones and DTMF digits.
#include "core/util/ToneGenerator.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vq;

TEST(ToneGenerator, singleToneOfOnePeriodAtHalfScale) {
    ToneGenerator g;
    std::vector<int16_t> s(8, 99);
    ASSERT_EQ(g.GenerateSingle(1000, s.data(), 0, 2), 8u);
    EXPECT_EQ(s, (std::vector<int16_t>{16383, 11584, 0, -11584, -16383, -11584, 0, 11584}));
}

TEST(ToneGenerator, digitUsesItsColumnAndRowFrequencies) {
    ToneGenerator g;
    unsigned high = 0, low = 0;
    ASSERT_TRUE(g.GetDigitFrequencies('1', high, low));
    EXPECT_EQ(high, 1209u);
    EXPECT_EQ(low, 697u);
    std::vector<int16_t> table(66), dual(66);
    EXPECT_EQ(g.GenerateDigit('1', table.data(), 0, 2), 6u * 11u);
    EXPECT_EQ(g.GenerateDual(1209, 697, dual.data(), 0, 2), 66u);
    EXPECT_EQ(table, dual);
    EXPECT_FALSE(g.GetDigitFrequencies('E', high, low));
    EXPECT_EQ(g.GenerateDigit('E', table.data(), 0, 2), 0u);
}

TEST(ToneGenerator, fullScalePairIsLimitedToSixteenBits) {
    ToneGenerator g;
    std::vector<int16_t> s(80000);
    ASSERT_EQ(g.GenerateDigit('1', s.data(), 80000, 1), 80000u);
    EXPECT_EQ(s[0], 32767);   // 16387 + 16387 limited
    EXPECT_EQ(s[1], 23530);
    EXPECT_EQ(s[2], 2225);
    EXPECT_EQ(s[3], -16858);
    for (int16_t v : s) EXPECT_GE(v, -32768);
}

TEST(ToneGenerator, noTableWithoutAFrequencyOrAboveTheRate) {
    ToneGenerator g;
    int16_t guard[4] = {7, 7, 7, 7};
    EXPECT_EQ(g.GenerateSingle(0, guard, 0, 2), 0u);
    EXPECT_EQ(g.GenerateDual(440, 0, guard, 0, 2), 0u);
    EXPECT_EQ(g.GenerateSingle(9000, guard, 0, 2), 0u);
    EXPECT_EQ(g.GenerateDual(9000, 440, guard, 0, 2), 0u);
    for (int16_t v : guard) EXPECT_EQ(v, 7);
}
