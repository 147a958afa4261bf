#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkEncoderState.h"
#include "codecs/silk/silkQuantisers.h"
#include "codecs/silk/silkTables.h"

using namespace vq;

namespace {

TEST(SilkLtpQuantiser, PurePeriodicSignalTakesTheCentreTap)
{
    // A period of 57 samples repeated exactly: the best predictor is the sample one period back.
    const int lag = 57, sub = 80;
    std::mt19937 rng(11);
    std::normal_distribution<float> e(0.0f, 1000.0f);
    std::vector<float> period(lag);
    for (float& v : period)
        v = e(rng);
    std::vector<float> x(4 * sub + lag + 8 + 320);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = period[i % lag];
    const float* target = x.data() + 320;
    const int lags[4] = {lag, lag, lag, lag};
    const float weights[4] = {1e-6f, 1e-6f, 1e-6f, 1e-6f};
    float coefs[20];
    float matrices[4][25];
    float predGain = 0;
    silk::findLtp(coefs, matrices, &predGain, target, lags, weights, sub);
    EXPECT_GT(predGain, 10.0f);
    for (int k = 0; k < 4; ++k) {
        EXPECT_GT(coefs[5 * k + 2], 0.8f) << k;
        for (int j : {0, 1, 3, 4})
            EXPECT_LT(std::fabs(coefs[5 * k + j]), 0.15f) << k << " " << j;
    }

    int indices[4];
    int periodicity = -1;
    silk::quantiseLtpGains(coefs, indices, &periodicity, matrices, 0.02f, 0);
    ASSERT_GE(periodicity, 0);
    ASSERT_LE(periodicity, 2);
    // Every subframe takes a vector of the chosen codebook with a dominant centre tap, and the
    // taps become that vector.
    const int16_t* book = ltpCodebooks[periodicity];
    for (int k = 0; k < 4; ++k) {
        const int16_t* v = book + 5 * indices[k];
        EXPECT_GT(v[2], 12000) << k;
        EXPECT_EQ(coefs[5 * k + 2], v[2] / 16384.0f);
    }
    EXPECT_EQ(periodicity, 2);  // the largest codebook holds the near-unit centre taps
}

struct scaleCase {
    const char* name;
    int lossPercent;
    int framesInPacket;
    float ltpPredGain;
    int index;
};

TEST(SilkLtpQuantiser, ScaleFollowsLossAndPredictionGain)
{
    // With a steady prediction gain G, g = sigmoid(0.25 G - 3): G = 30 gives 0.989, 20 gives
    // 0.881, 8 gives 0.269.
    const scaleCase cases[] = {
        {"no loss, very high gain", 0, 0, 30.0f, 2},
        {"no loss, high gain", 0, 0, 20.0f, 1},
        {"no loss, low gain", 0, 0, 8.0f, 0},
        {"10 % loss, low gain", 10, 0, 8.0f, 2},
        {"later frame of a packet", 10, 1, 30.0f, 0},
    };
    auto memory = std::make_unique<silkEncoderState>();
    for (const scaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        silkEncoderState* state = memory.get();
        std::memset(state, 0, sizeof *state);
        state->packetLossPercent = c.lossPercent;
        state->packetSizeMs = 20;
        state->framesInPacket = c.framesInPacket;
        state->prevLtpPredGain = c.ltpPredGain;
        silkFrameControl control {};
        control.ltpPredGain = c.ltpPredGain;
        silk::controlLtpScale(state, &control);
        EXPECT_EQ(control.indices.ltpScaleIndex, c.index);
        EXPECT_EQ(control.ltpScale, ltpScalesQ14[c.index] / 16384.0f);
    }
}

}  // namespace
