#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/silk/silkDequantise.h"
#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkLpc.h"
#include "codecs/silk/silkPulses.h"
#include "codecs/silkStreamWriter.h"

using namespace vq;
using namespace vq::silk;

namespace {

TEST(SilkArithmetic, HelperWorkedValues)
{
    struct helperCase {
        const char* name;
        int32_t got, want;
    };
    const helperCase cases[] = {
        {"inverseVarQ(65536, 32)", inverseVarQ(65536, 32), 65535},
        {"divideVarQ(3 << 16, 1 << 16, 16), rounded down", divideVarQ(3 << 16, 1 << 16, 16),
            (3 << 16) - 1},
        {"divideVarQ(-(1 << 20), 1 << 18, 10)", divideVarQ(-(1 << 20), 1 << 18, 10), -4096},
        {"sqrtApprox(65536)", sqrtApprox(65536), 256},
        {"sqrtApprox(0)", sqrtApprox(0), 0},
        {"sqrtApprox(-5)", sqrtApprox(-5), 0},
        {"logToLin(0)", logToLin(0), 1},
        {"logToLin(128)", logToLin(128), 2},
        {"logToLin(896)", logToLin(896), 128},
        {"logToLin(-1)", logToLin(-1), 0},
        {"logToLin(2176)", logToLin(2176), 131072},
        {"clz16(0)", clz16(0), 16},
        {"clz32(0)", clz32(0), 32},
        {"clz32(1)", clz32(1), 31},
        {"smulwb(65536, -3)", smulwb(65536, -3), -3},
        {"smulww(-1, 1)", smulww(-1, 1), -1},
        {"rshiftRound(-3, 1)", rshiftRound(-3, 1), -1},
        {"sat16(40000)", sat16(40000), 32767},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SilkArithmetic, EnergyOfFullScaleFrameKeepsHeadroom)
{
    std::vector<int16_t> x(480, 32767);
    int32_t energy = 0;
    int shift = 0;
    sumOfSquaresWithShift(&energy, &shift, x.data(), 480);
    EXPECT_GE(clz32(energy), 2);
    EXPECT_NEAR(static_cast<double>(energy) * (1 << shift), 480.0 * 32767 * 32767,
        480.0 * 32767 * 32767 * 0.01);
    int16_t odd[3] = {3, 4, 12};
    sumOfSquaresWithShift(&energy, &shift, odd, 3);
    EXPECT_EQ(energy, 169);
    EXPECT_EQ(shift, 0);
}

TEST(SilkArithmetic, InversePredictionGainLimits)
{
    int16_t a[16] = {};
    int32_t invGain = 0;
    EXPECT_EQ(inversePredictionGainQ12(&invGain, a, 16), 0);
    EXPECT_EQ(invGain, 1 << 30);
    a[15] = 4096;
    EXPECT_EQ(inversePredictionGainQ12(&invGain, a, 16), 1);
    a[15] = 4095;
    EXPECT_EQ(inversePredictionGainQ12(&invGain, a, 16), 0);
    EXPECT_LT(invGain, 1 << 30);
}

TEST(SilkArithmetic, EquallySpacedNlsfsGiveAFlatStableFilter)
{
    for (int order : {10, 16}) {
        int nlsf[16];
        for (int i = 0; i < order; ++i)
            nlsf[i] = (i + 1) * 32768 / (order + 1);
        int16_t plain[16], stable[16];
        nlsfToLpc(plain, nlsf, order);
        nlsfToStableLpc(stable, nlsf, order);
        for (int i = 0; i < order; ++i) {
            EXPECT_EQ(stable[i], plain[i]) << "order " << order << " coefficient " << i;
            EXPECT_LE(std::abs(plain[i]), 40) << "order " << order << " coefficient " << i;
        }
    }
}

TEST(SilkArithmetic, NlsfsOfARealFilterRoundTripToAStableFilter)
{
    // Stage-0 vectors of every codebook are speech spectra: their filters must come out stable and
    // non-trivial.
    for (const nlsfCodebook* cb : {&nlsfCodebookVoiced10, &nlsfCodebookUnvoiced10,
             &nlsfCodebookVoiced16, &nlsfCodebookUnvoiced16}) {
        for (int v = 0; v < cb->stages[0].vectorCount; ++v) {
            int nlsf[16];
            for (int i = 0; i < cb->order; ++i)
                nlsf[i] = cb->stages[0].vectors[v * cb->order + i];
            stabiliseNlsfs(nlsf, cb->minDeltaQ15, cb->order);
            int16_t a[16];
            nlsfToStableLpc(a, nlsf, cb->order);
            int32_t invGain;
            ASSERT_EQ(inversePredictionGainQ12(&invGain, a, cb->order), 0) << "vector " << v;
            int energy = 0;
            for (int i = 0; i < cb->order; ++i)
                energy += std::abs(a[i]);
            EXPECT_GT(energy, 1000) << "vector " << v;
        }
    }
}

TEST(SilkDequantise, GainsFromAbsoluteAndDeltaIndices)
{
    int32_t gains[4];
    int prev = 0;
    const int first[4] = {0, 4, 4, 4};  // absolute 0, then unchanged
    dequantiseGains(gains, first, &prev, 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(gains[k], 131072);
    EXPECT_EQ(prev, 0);
    const int steps[4] = {44, 44, 44, 44};  // +40 each: the top of the scale is reached and held
    dequantiseGains(gains, steps, &prev, 1);
    EXPECT_EQ(prev, 160);
    EXPECT_EQ(gains[3], logToLin(3967));
    EXPECT_EQ(gains[2], logToLin(3967));
    const int down[4] = {0, 0, 0, 0};  // -4 each
    dequantiseGains(gains, down, &prev, 1);
    EXPECT_EQ(prev, 144);
}

TEST(SilkDequantise, StabiliseCases)
{
    const int minDelta[11] = {563, 3, 22, 20, 3, 3, 132, 119, 358, 86, 964};
    int ok[10] = {2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 25981, 29142};
    int copy[10];
    std::copy(ok, ok + 10, copy);
    stabiliseNlsfs(copy, minDelta, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(copy[i], ok[i]);

    int equal[10] = {2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 22383, 29142};
    stabiliseNlsfs(equal, minDelta, 10);
    // Neighbours 7 and 8 are pushed apart around their mean by exactly their minimum distance.
    EXPECT_EQ(equal[8] - equal[7], minDelta[8]);
    EXPECT_EQ(equal[7], 22383 - (minDelta[8] >> 1));
    EXPECT_EQ(equal[6], 19207);
    EXPECT_EQ(equal[9], 29142);

    int wild[10] = {30000, -500, 100, 40000, 5, 5, 5, 5, 5, 5};
    stabiliseNlsfs(wild, minDelta, 10);
    EXPECT_GE(wild[0], minDelta[0]);
    for (int i = 1; i < 10; ++i)
        EXPECT_GE(wild[i] - wild[i - 1], minDelta[i]);
    EXPECT_LE(wild[9], 32768 - minDelta[10]);
}

TEST(SilkDequantise, PitchLags)
{
    struct lagCase {
        int lagIndex, contourIndex, rateKHz;
        int want[4];
    };
    const lagCase cases[] = {
        {0, 0, 8, {16, 16, 16, 16}},
        {128, 2, 8, {143, 144, 145, 146}},
        {0, 0, 16, {23, 29, 35, 41}},
        {192, 0, 12, {207, 213, 219, 225}},
        {384, 33, 24, {440, 435, 430, 425}},
    };
    for (const auto& c : cases) {
        int lags[4];
        decodePitchLags(c.lagIndex, c.contourIndex, lags, c.rateKHz);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(lags[k], c.want[k]) << c.rateKHz << " kHz, subframe " << k;
    }
}

// Pulses written by the test writer and read back, followed by a marker symbol that shows the
// decoder read exactly the pulse symbols.
struct pulseCase {
    const char* name;
    std::vector<int> pulses;
    int signalType, quantOffsetType, rateLevel;
};

std::vector<int> blockOf(std::initializer_list<int> values, int length = 160)
{
    std::vector<int> p(values);
    p.resize(static_cast<size_t>(length), 0);
    return p;
}

TEST(SilkPulses, WrittenPulsesReadBack)
{
    std::mt19937 rng(11);
    std::vector<int> random(320);
    for (auto& v : random)
        v = static_cast<int>(rng() % 9) - 4;
    std::vector<int> loud(160);
    for (auto& v : loud)
        v = static_cast<int>(rng() % 200) - 100;
    const std::vector<pulseCase> cases = {
        {"silent frame", std::vector<int>(160, 0), 1, 0, 3},
        // 16 values of 2 exceed the eight-sample limit: one escape, counts at half resolution plus
        // one bit.
        {"one escape", blockOf({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}), 0, 1, 4},
        // 5 pulses at double resolution where the shell left zeros that become 1 through their bit.
        {"escape with odd values", blockOf({1, 0, 3, 0, -5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, -1}), 1,
            1, 8},
        {"count 18 through all levels", blockOf({3, 3, 3, 3, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}),
            0, 0, 2},
        {"random small pulses, 16 kHz", random, 0, 0, 6},
        {"loud pulses with long escapes", loud, 1, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int frameLength = static_cast<int>(c.pulses.size());
        test::testFrame f;
        f.signalType = c.signalType;
        f.quantOffsetType = c.quantOffsetType;
        f.rateLevel = c.rateLevel;
        f.pulses = c.pulses;
        test::rangeWriter w;
        test::writePulses(w, f, frameLength);
        w.symbol(3, seedCdf);  // marker
        const std::vector<uint8_t> bytes = w.finish();
        rangeDecoder rc;
        initRangeDecoder(&rc, bytes.data(), static_cast<int>(bytes.size()));
        pulseFrameInfo info {c.signalType, c.quantOffsetType, 0};
        std::vector<int32_t> got(static_cast<size_t>(frameLength));
        decodePulses(&rc, &info, got.data(), frameLength);
        EXPECT_EQ(info.rateLevelIndex, c.rateLevel);
        for (int i = 0; i < frameLength; ++i)
            ASSERT_EQ(got[static_cast<size_t>(i)], c.pulses[static_cast<size_t>(i)])
                << "sample " << i;
        int marker = -1;
        decodeSymbol(&marker, &rc, seedCdf, 2);
        EXPECT_EQ(marker, 3);
        EXPECT_EQ(rc.error, 0);
    }
}

TEST(SilkPulses, SilentFrameCodesOnlyLevelAndCounts)
{
    test::rangeWriter w;
    w.symbol(2, rateLevelCdf[0]);
    for (int b = 0; b < 10; ++b)
        w.symbol(0, pulseCountCdf[2]);
    w.symbol(1, seedCdf);
    const std::vector<uint8_t> bytes = w.finish();
    rangeDecoder rc;
    initRangeDecoder(&rc, bytes.data(), static_cast<int>(bytes.size()));
    pulseFrameInfo info {0, 0, 0};
    int32_t pulses[160];
    decodePulses(&rc, &info, pulses, 160);
    for (int v : pulses)
        EXPECT_EQ(v, 0);
    int marker = -1;
    decodeSymbol(&marker, &rc, seedCdf, 2);
    EXPECT_EQ(marker, 1);
}

}  // namespace
