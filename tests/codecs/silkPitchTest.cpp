#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkDecoderState.h"
#include "codecs/silk/silkFloatAnalysis.h"
#include "codecs/silk/silkPitch.h"
#include "common/commandTools.h"
#include "common/tempFolder.h"

using namespace vq;

namespace {

TEST(SilkPitchToolbox, WorkedValues)
{
    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float out[8];
    const float rising[8]
        = {0.1745f, 0.3491f, 0.5023f, 0.6556f, 0.7689f, 0.8822f, 0.9418f, 1.0014f};
    const float falling[8]
        = {0.9695f, 0.9391f, 0.8514f, 0.7637f, 0.6295f, 0.4953f, 0.3309f, 0.1666f};
    silk::sineWindow(out, ones, 1, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(out[i], rising[i], 1e-4) << i;
    silk::sineWindow(out, ones, 2, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(out[i], falling[i], 1e-4) << i;

    const float impulse[5] = {1, 0, 0, 0, 0};
    float refl[4] = {9, 9, 9, 9};
    EXPECT_FLOAT_EQ(silk::schur(refl, impulse, 4), 1.0f);
    for (float k : refl)
        EXPECT_EQ(k, 0.0f);

    const float r[3] = {1e-3f, 1e-3f, 1e-3f};
    float a[2];
    EXPECT_GE(silk::levinsonDurbin(a, r, 2), 1e-12 * 1e-3 + 1e-9 - 1e-15);

    float gain = 0;
    const float nearlyUnstable[1] = {0.99995f};
    EXPECT_EQ(silk::inversePredictionGainFloat(&gain, nearlyUnstable, 1), 1);
    const float stable[2] = {0.5f, 0.0f};
    EXPECT_EQ(silk::inversePredictionGainFloat(&gain, stable, 2), 0);
    EXPECT_NEAR(gain, 0.75f, 1e-6);

    float values[6] = {3, 9, 1, 7, 8, 2};
    int positions[6];
    silk::sortDecreasingTopK(values, positions, 6, 3);
    EXPECT_EQ(std::vector<float>(values, values + 3), std::vector<float>({9, 8, 7}));
    EXPECT_EQ(std::vector<int>(positions, positions + 3), std::vector<int>({1, 4, 3}));
    EXPECT_EQ(silk::floatToInt16(-2.5), -3);
    EXPECT_EQ(silk::floatToInt16(1e6), 32767);
}

TEST(SilkPitch, SilenceIsUnvoiced)
{
    const std::vector<float> silence(42 * 16, 0.0f);
    int lags[4] = {1, 1, 1, 1}, lagIndex = 5, contour = 5;
    float corr = 0.5f;
    EXPECT_EQ(
        searchPitch(silence.data(), lags, &lagIndex, &contour, &corr, 100, 0.7f, 0.3f, 16, 2), 1);
    EXPECT_EQ(lags[3], 0);
    EXPECT_EQ(corr, 0.0f);
}

// A 200 Hz pulse train is voiced with a lag of 5 ms at every rate and complexity.
TEST(SilkPitch, PulseTrainAtEveryRateAndComplexity)
{
    const float thresholds[3] = {0.8f, 0.75f, 0.7f};
    for (int rate : {8, 12, 16, 24}) {
        for (int complexity = 0; complexity < 3; ++complexity) {
            SCOPED_TRACE(std::to_string(rate) + " kHz, complexity " + std::to_string(complexity));
            std::mt19937 rng(static_cast<unsigned>(rate * 3 + complexity));
            std::normal_distribution<float> noise(0.0f, 20.0f);
            std::vector<float> residual(static_cast<size_t>(42 * rate));
            for (size_t i = 0; i < residual.size(); ++i)
                residual[i]
                    = (i % static_cast<size_t>(5 * rate) == 3 ? 3000.0f : 0.0f) + noise(rng);
            int lags[4], lagIndex = -1, contour = -1;
            float corr = 0.0f;
            ASSERT_EQ(searchPitch(residual.data(), lags, &lagIndex, &contour, &corr, 0,
                          thresholds[complexity], 0.3f, rate, complexity),
                0);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(lags[k], 5 * rate, 1) << k;
            EXPECT_NEAR(lagIndex, 3 * rate, 2);
            EXPECT_GT(corr, 0.8f);
        }
    }
}

// The first frame's pitch lags as a decoder reads them from a packet; empty when unvoiced.
std::vector<int> packetLags(const std::vector<uint8_t>& packet)
{
    auto state = std::make_unique<silkDecoderState>();
    std::memset(state.get(), 0, sizeof(silkDecoderState));
    initRangeDecoder(&state->rangeDecoder, packet.data(), static_cast<int>(packet.size()));
    silkDecoderFrameControl ctrl {};
    int32_t pulses[silkMaxFrameLength];
    silk::parseFrameParameters(state.get(), &ctrl, pulses, 0);
    EXPECT_EQ(state->rangeDecoder.error, 0);
    if (ctrl.signalType != 0)
        return {};
    return std::vector<int>(ctrl.pitchLags, ctrl.pitchLags + 4);
}

// Sawtooths from sox, low-passed at 3.5 kHz, through the encoder at 16 kHz: every frame after the
// first is voiced with the lag of the tone in all four subframes.
TEST(SilkPitch, SoxSawtoothsThroughTheEncoder)
{
    if (!test::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    test::tempDir dir;
    const struct {
        int hz;
        int lag;
    } cases[] = {{160, 100}, {125, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        const std::string raw = dir / ("saw" + std::to_string(c.hz) + ".raw");
        const std::string cmd = "sox -R -n -r 16000 -e signed -b 16 -c 1 -t raw " + raw
            + " synth 0.5 sawtooth " + std::to_string(c.hz) + " vol 0.5 lowpass 3500";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string bytes = test::readFile(raw);
        std::vector<int16_t> x(bytes.size() / 2);
        std::memcpy(x.data(), bytes.data(), x.size() * 2);
        ASSERT_GE(x.size(), 8000u);

        for (int complexity = 0; complexity < 3; ++complexity) {
            SCOPED_TRACE(complexity);
            int size = 0;
            silkGetEncoderSize(&size);
            std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
            auto* state = reinterpret_cast<silkEncoderState*>(memory.get());
            silkEncoderSettings s {};
            silkInitEncoder(state, &s);
            s = {16000, 16000, 320, 25000, 0, complexity, 0, 0};
            int voiced = 0, frames = 0;
            for (size_t at = 0; at + 320 <= x.size(); at += 320) {
                uint8_t payload[1024];
                int16_t bytesOut = 1024;
                ASSERT_EQ(silkEncode(state, &s, x.data() + at, 320, payload, &bytesOut), 0);
                ASSERT_GT(bytesOut, 0);
                if (at < 640)
                    continue;  // the analysis buffer still holds the silence before the tone
                ++frames;
                const std::vector<int> lags
                    = packetLags(std::vector<uint8_t>(payload, payload + bytesOut));
                if (lags.empty())
                    continue;
                ++voiced;
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(lags[static_cast<size_t>(k)], c.lag, 2) << "frame at " << at;
            }
            EXPECT_GT(frames, 20);
            EXPECT_EQ(voiced, frames);
        }
    }
}

}  // namespace
