#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codecs/silk/silkQuantisers.h"

using namespace vq;

namespace {

// Four blocks of an AR(2) process x[n] = 1.6 x[n-1] - 0.8 x[n-2] + e[n].
std::vector<float> ar2Blocks(int blockLength)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> e(0.0f, 100.0f);
    std::vector<float> x(static_cast<size_t>(4 * blockLength));
    float a = 0, b = 0;
    for (float& v : x) {
        v = 1.6f * a - 0.8f * b + e(rng);
        b = a;
        a = v;
    }
    return x;
}

TEST(SilkLpcAnalysis, BurgFindsAKnownPredictor)
{
    const std::vector<float> x = ar2Blocks(96);
    float a[10];
    const float residual = silk::burgLpc(a, x.data(), 96, 4, 2.5e-5f, 10);
    EXPECT_NEAR(a[0], 1.6f, 0.1f);
    EXPECT_NEAR(a[1], -0.8f, 0.15f);
    // The residual is about the driving noise's energy (100^2 per sample).
    EXPECT_NEAR(residual / (4 * 96 * 1e4f), 1.0f, 0.3f);
}

TEST(SilkLpcAnalysis, DigitalSilenceGivesAStableFlatPredictor)
{
    const std::vector<float> zeros(4 * 96, 0.0f);
    float a[16];
    const float residual = silk::burgLpc(a, zeros.data(), 96, 4, 2.5e-5f, 16);
    EXPECT_TRUE(std::isfinite(residual));
    EXPECT_GE(residual, 0.0f);
    for (float v : a)
        EXPECT_EQ(v, 0.0f);
    float nlsf[16];
    silk::lpcToNlsf(nlsf, a, 16);
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(nlsf[k], (k + 1) / 17.0f, 0.002f) << k;
}

TEST(SilkLpcAnalysis, NlsfConversionRoundTrips)
{
    for (int order : {10, 16}) {
        SCOPED_TRACE(order);
        const std::vector<float> x = ar2Blocks(96);
        float a[16];
        silk::burgLpc(a, x.data(), 96, 4, 2.5e-5f, order);
        float nlsf[16];
        silk::lpcToNlsf(nlsf, a, order);
        for (int k = 1; k < order; ++k)
            EXPECT_GT(nlsf[k], nlsf[k - 1]) << k;
        float back[16];
        silk::nlsfToLpcFloat(back, nlsf, order);
        for (int k = 0; k < order; ++k)
            EXPECT_NEAR(back[k], a[k], 0.01f) << k;
    }
}

}  // namespace
