#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/silk/silkResampler.h"
#include "codecs/silk/silkTables.h"

using namespace vq;

namespace {

void expectCdf(const uint16_t* cdf, int entries, const std::string& name)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(cdf[0], 0);
    EXPECT_EQ(cdf[entries - 1], 65535);
    for (int i = 1; i < entries; ++i)
        EXPECT_LE(cdf[i - 1], cdf[i]) << "entry " << i;
}

struct codebookCase {
    const nlsfCodebook* cb;
    const char* name;
    int order;
    std::vector<int> vectors;
    std::vector<int> starts;
    std::vector<int16_t> firstVector;
    std::vector<uint16_t> cdfHead;
};

const std::vector<codebookCase>& codebooks()
{
    static const std::vector<codebookCase> cases = {
        {&nlsfCodebookVoiced10, "voiced10", 10, {64, 16, 8, 8, 8, 16}, {23, 8, 5, 5, 5, 9},
            {2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 25981, 29142},
            {0, 2658, 4420, 6107, 7757}},
        {&nlsfCodebookUnvoiced10, "unvoiced10", 10, {32, 8, 8, 8, 8, 8}, {5, 3, 4, 4, 5, 5},
            {1877, 4646, 7712, 10745, 13964, 17028, 20239, 23182, 26471, 29287},
            {0, 17096, 24130, 28997, 33179}},
        {&nlsfCodebookVoiced16, "voiced16", 16, {128, 16, 8, 8, 8, 8, 8, 8, 8, 16},
            {42, 8, 4, 5, 5, 5, 5, 5, 5, 9},
            {1170, 2278, 3658, 5374, 7666, 9113, 11298, 13304, 15371, 17549, 19587, 21487, 23798,
                26038, 28318, 30201},
            {0, 1449, 2749, 4022, 5267}},
        {&nlsfCodebookUnvoiced16, "unvoiced16", 16, {32, 8, 8, 8, 8, 8, 8, 8, 8, 8},
            {5, 2, 2, 2, 2, 2, 2, 3, 3, 4},
            {1309, 3060, 5071, 6996, 9028, 10938, 12934, 14891, 16933, 18854, 20792, 22764, 24753,
                26659, 28626, 30501},
            {0, 19099, 26957, 30639, 34242}},
    };
    return cases;
}

TEST(SilkTables, NlsfCodebooksKeepTheirFixedStructure)
{
    for (const auto& c : codebooks()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.cb->order, c.order);
        ASSERT_EQ(c.cb->stageCount, static_cast<int>(c.vectors.size()));
        const uint16_t* concatenated = c.cb->cdfs;
        for (int s = 0; s < c.cb->stageCount; ++s) {
            const nlsfStage& st = c.cb->stages[s];
            EXPECT_EQ(st.vectorCount, c.vectors[static_cast<size_t>(s)]);
            EXPECT_EQ(c.cb->startIndices[s], c.starts[static_cast<size_t>(s)]);
            EXPECT_EQ(c.cb->stageCdfs[s], concatenated);
            expectCdf(c.cb->stageCdfs[s], st.vectorCount + 1, "stage " + std::to_string(s));
            for (int v = 0; v < st.vectorCount; ++v) {
                // No vector has an empty interval: every trained vector can be coded.
                EXPECT_LT(c.cb->stageCdfs[s][v], c.cb->stageCdfs[s][v + 1])
                    << "stage " << s << " vector " << v;
                EXPECT_GT(st.rates[v], 0);
            }
            concatenated += st.vectorCount + 1;
        }
        const nlsfStage& first = c.cb->stages[0];
        for (int i = 0; i < c.order; ++i)
            EXPECT_EQ(first.vectors[i], c.firstVector[static_cast<size_t>(i)]);
        for (int v = 0; v < first.vectorCount; ++v)
            for (int i = 0; i < c.order; ++i) {
                const int16_t x = first.vectors[v * c.order + i];
                EXPECT_GE(x, 0);
                if (i > 0) {
                    EXPECT_LE(first.vectors[v * c.order + i - 1], x) << "vector " << v;
                }
            }
        for (size_t i = 0; i < c.cdfHead.size(); ++i)
            EXPECT_EQ(c.cb->stageCdfs[0][i], c.cdfHead[i]);
    }
}

TEST(SilkTables, LagCdfsKeepTheirFixedEnds)
{
    struct lagCase {
        const uint16_t* cdf;
        int entries;
        std::vector<uint16_t> head, tail;
    };
    const lagCase cases[] = {
        {lagCdf8, 130, {0, 194, 395, 608, 841}, {65449, 65492, 65535}},
        {lagCdf12, 194, {0, 132, 266, 402, 542}, {65445, 65490, 65535}},
        {lagCdf16, 258, {0, 106, 213, 321, 429}, {65493, 65514, 65535}},
        {lagCdf24, 386, {0, 253, 505, 757, 1008}, {65506, 65521, 65535}},
    };
    for (const auto& c : cases) {
        expectCdf(c.cdf, c.entries, "lag " + std::to_string(c.entries));
        for (size_t i = 0; i < c.head.size(); ++i)
            EXPECT_EQ(c.cdf[i], c.head[i]);
        for (size_t i = 0; i < c.tail.size(); ++i)
            EXPECT_EQ(c.cdf[c.entries - 3 + static_cast<int>(i)], c.tail[i]);
        for (int i = 0; i + 1 < c.entries; ++i)
            EXPECT_LT(c.cdf[i], c.cdf[i + 1]) << "lag index " << i;
    }
}

TEST(SilkTables, FixedCdfsAreWellFormed)
{
    expectCdf(rateCdf, 5, "rate");
    expectCdf(typeOffsetCdf, 5, "typeOffset");
    for (int r = 0; r < 4; ++r)
        expectCdf(typeOffsetJointCdf[r], 5, "typeOffsetJoint");
    for (int r = 0; r < 2; ++r)
        expectCdf(gainFirstCdf[r], 65, "gainFirst");
    expectCdf(gainDeltaCdf, 46, "gainDelta");
    expectCdf(contourCdf, 35, "contour");
    expectCdf(ltpGainCdf2, 41, "ltpGain2");
    for (int r = 0; r < 10; ++r)
        expectCdf(pulseCountCdf[r], 21, "pulseCount");
    const struct {
        const uint16_t* family;
        int maxCount;
    } shells[] = {{shellCdf0, 6}, {shellCdf1, 8}, {shellCdf2, 12}, {shellCdf3, 18}};
    for (const auto& f : shells)
        for (int p = 1; p <= f.maxCount; ++p)
            expectCdf(f.family + shellOffsets[p], p + 2, "shell row " + std::to_string(p));
    EXPECT_EQ(shellOffsets[18], 187);
    EXPECT_EQ(gainFirstCdf[0][1], 18);
    EXPECT_EQ(pulseCountCdf[9][19], 65211);
    EXPECT_EQ(signThresholds[35], 41146);
    EXPECT_EQ(ltpCodebook2[39][4], 11435);
}

TEST(SilkTables, InterpolatorKeepsItsFixedRows)
{
    const struct {
        int row;
        int16_t taps[3];
    } fixed[] = {{0, {-647, 1884, 30078}}, {1, {-625, 1736, 30044}}, {2, {-603, 1591, 30005}},
        {71, {346, -3283, 19430}}, {72, {350, -3286, 19194}}, {73, {353, -3288, 18957}},
        {142, {81, -901, 2409}}, {143, {73, -851, 2207}}};
    for (const auto& f : fixed)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(fractionalFir144[f.row][i], f.taps[i]) << "row " << f.row;
    // Each 6-tap filter passes DC at about unity gain (Q15).
    for (int t = 0; t < 144; ++t) {
        int sum = 0;
        for (int i = 0; i < 3; ++i)
            sum += fractionalFir144[t][i] + fractionalFir144[143 - t][i];
        EXPECT_NEAR(sum, 32768, 800) << "row " << t;
    }
}

// A digest over every trained value: a change to the trained tables must be deliberate, since it
// makes every earlier stream undecodable.
TEST(SilkTables, TrainedValuesDigestIsFrozen)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](int v) {
        for (int b = 0; b < 4; ++b) {
            h ^= static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
            h *= 1099511628211ull;
        }
    };
    for (const auto& c : codebooks())
        for (int s = 0; s < c.cb->stageCount; ++s) {
            const nlsfStage& st = c.cb->stages[s];
            for (int i = 0; i < st.vectorCount * c.order; ++i)
                mix(st.vectors[i]);
            for (int i = 0; i < st.vectorCount; ++i)
                mix(st.rates[i]);
            for (int i = 0; i <= st.vectorCount; ++i)
                mix(c.cb->stageCdfs[s][i]);
        }
    for (int i = 0; i < 130; ++i)
        mix(lagCdf8[i]);
    for (int i = 0; i < 194; ++i)
        mix(lagCdf12[i]);
    for (int i = 0; i < 258; ++i)
        mix(lagCdf16[i]);
    for (int i = 0; i < 386; ++i)
        mix(lagCdf24[i]);
    for (int t = 0; t < 144; ++t)
        for (int i = 0; i < 3; ++i)
            mix(fractionalFir144[t][i]);
    EXPECT_EQ(h, 0x4b54b47186697fa5ull) << std::hex << h;
}

}  // namespace
