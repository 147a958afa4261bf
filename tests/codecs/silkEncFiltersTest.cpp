#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkInputFilters.h"

using namespace vq;
using namespace vq::silk;

namespace {

std::vector<int16_t> tone(double f, int rate, int n, double a = 10000, int start = 0)
{
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)]
            = static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * f * (start + i) / rate)));
    return x;
}

double rmsDb(const std::vector<int16_t>& x, size_t from = 0)
{
    double e = 0;
    for (size_t i = from; i < x.size(); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(e / static_cast<double>(x.size() - from) + 1e-9);
}

struct highPassCase {
    const char* name;
    int prevSignalType;
    int prevLag;  // at 16 kHz
    float quality;
    float cutoffHz;  // after 1500 frames
};

// The cut-off settles where the speaker's pitch and the band quality put it, within 80..150 Hz.
TEST(SilkEncInputFilters, HighPassCutoffFollowsThePitch)
{
    const highPassCase cases[] = {
        {"no voiced frames", 1, 100, 0.0f, 80.0f},
        {"100 Hz voice, clean band", 0, 160, 1.0f, 80.0f},
        {"100 Hz voice, noisy band", 0, 160, 0.0f, 123.1f},
        {"200 Hz voice, noisy band", 0, 80, 0.0f, 150.0f},
    };
    const std::vector<int16_t> in = tone(1000, 16000, 320);
    for (const highPassCase& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t state[2] = {0, 0};
        float smooth1 = log2Float(70.0), smooth2 = smooth1;
        const highPassContext context {
            state, &smooth1, &smooth2, 16, c.prevSignalType, c.prevLag, 1.0f, c.quality};
        std::vector<int16_t> out(320);
        float cutoff = 0;
        for (int n = 0; n < 1500; ++n)
            cutoff = highPassFrame(context, out.data(), in.data(), 320);
        EXPECT_NEAR(cutoff, c.cutoffHz, 1.0f);
        if (c.prevSignalType != 0) {
            EXPECT_FLOAT_EQ(smooth1, log2Float(70.0));
        }
    }
}

// A 1 kHz tone passes, a 25 Hz hum is cut, and the higher cut-off cuts the hum harder.
TEST(SilkEncInputFilters, HighPassKeepsSpeechAndCutsHum)
{
    const struct {
        float smoothLog2;
        double humDbMax;
    } cases[] = {{log2Float(80.0), -8.0}, {log2Float(150.0), -16.0}};
    for (const auto& c : cases) {
        for (const double f : {25.0, 1000.0}) {
            int32_t state[2] = {0, 0};
            float smooth1 = c.smoothLog2, smooth2 = c.smoothLog2;
            const highPassContext context {state, &smooth1, &smooth2, 16, 1, 0, 0.0f, 0.0f};
            std::vector<int16_t> out(320), all;
            for (int n = 0; n < 50; ++n) {
                const std::vector<int16_t> in = tone(f, 16000, 320, 10000, 320 * n);
                highPassFrame(context, out.data(), in.data(), 320);
                all.insert(all.end(), out.begin(), out.end());
            }
            const double gain = rmsDb(all, 8000) - rmsDb(tone(f, 16000, 16000), 8000);
            if (f > 100) {
                EXPECT_NEAR(gain, 0.0, 0.3) << c.smoothLog2;
            } else {
                EXPECT_LT(gain, c.humDbMax) << c.smoothLog2;
            }
        }
    }
}

// Per-frame level of a tone near the top of the band while the transition filter closes (128
// frames) or opens (256 frames): the level moves in small steps, and the counter stops at the end.
TEST(SilkEncInputFilters, TransitionChangesTheBandwidthGradually)
{
    const struct {
        int mode;
        int frames;
    } cases[] = {{0, transitionFramesDown}, {1, transitionFramesUp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        transitionLowPassState lp {};
        lp.transitionMode = c.mode;
        lp.transitionFrameNo = 1;
        std::vector<double> levels;
        std::vector<int16_t> out(320);
        for (int n = 0; n < c.frames + 20; ++n) {
            // A sweep from 5 to 7 kHz inside each frame.
            std::vector<int16_t> in(320);
            for (int i = 0; i < 320; ++i)
                in[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(
                    10000 * std::sin(2 * M_PI * (5000.0 + 2000.0 * i / 320) * i / 16000)));
            transitionLowPassFrame(&lp, out.data(), in.data(), 320);
            levels.push_back(rmsDb(out, 40) - rmsDb(in, 40));
        }
        EXPECT_EQ(lp.transitionFrameNo, c.frames);
        double largestStep = 0;
        for (size_t n = 2; n < levels.size(); ++n)
            largestStep = std::max(largestStep, std::abs(levels[n] - levels[n - 1]));
        RecordProperty("largest_step_db_" + std::to_string(c.mode), std::to_string(largestStep));
        EXPECT_LT(largestStep, 1.0);
        const double range = std::abs(levels.back() - levels[1]);
        EXPECT_GT(range, 6.0);
        if (c.mode == 0) {
            EXPECT_LT(levels.back(), levels[1]);
        } else {
            EXPECT_GT(levels.back(), levels[1]);
        }
    }
}

// Frame 32 of the closing filter uses exactly the second row; between rows the coefficients are
// interpolated.
TEST(SilkEncInputFilters, TransitionRowsAndInterpolation)
{
    int32_t b[3], a[2], b1[3], a1[2], b2[3], a2[2];
    interpolateTransition(b1, a1, 1, 0);
    interpolateTransition(b2, a2, 2, 0);
    EXPECT_EQ(b1[0], 209867381);
    EXPECT_EQ(a2[1], 116694253);
    interpolateTransition(b, a, 1, 32768);
    EXPECT_EQ(b[1], (b1[1] + b2[1]) >> 1);
    interpolateTransition(b, a, 1, 16384);
    EXPECT_NEAR(a[0], a1[0] + (a2[0] - a1[0]) / 4.0, 2.0);
    interpolateTransition(b, a, 1, 49152);
    EXPECT_NEAR(a[0], a1[0] + 3 * (a2[0] - a1[0]) / 4.0, 2.0);
    interpolateTransition(b, a, 7, 1000);
    EXPECT_EQ(b[0], 89306658);

    transitionLowPassState lp {};
    lp.transitionFrameNo = 32;
    const std::vector<int16_t> in = tone(3000, 16000, 320);
    std::vector<int16_t> viaTransition(320), viaRow(320);
    transitionLowPassFrame(&lp, viaTransition.data(), in.data(), 320);
    int32_t state[2] = {0, 0};
    biquadQ28(in.data(), b1, a1, state, viaRow.data(), 320);
    EXPECT_EQ(viaTransition, viaRow);
    EXPECT_EQ(lp.transitionFrameNo, 33);
}

}  // namespace
