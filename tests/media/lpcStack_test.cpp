// The LPC vocoder and its stack: 14-octet records with the period in network order, the analysis
// of silence and of a pulse train, the voicing hysteresis, and the fundamental of decoded
// speech-like sound.
#include "media/LPCRTPStack.h"
#include "media/lpcCodec.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

// Speech-like: a 150-Hz glottal pulse train through one formant at 500 Hz.
Samples voiced(int count)
{
    Samples s(static_cast<size_t>(count));
    const double radius = 0.96, theta = 2 * M_PI * 500 / 8000;
    double y1 = 0, y2 = 0;
    for (int i = 0; i < count; ++i) {
        const double x = (int(i * 150 / 8000.0) != int((i - 1) * 150 / 8000.0)) ? 3000 : 0;
        const double y = x + 2 * radius * std::cos(theta) * y1 - radius * radius * y2;
        y2 = y1;
        y1 = y;
        s[size_t(i)] = int16_t(std::clamp(y, -32768.0, 32767.0));
    }
    return s;
}

Samples pulses(int count, int every, int16_t height = 20000)
{
    Samples s(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; i += every)
        s[size_t(i)] = height;
    return s;
}

// The lag (25 to 160 samples) of the highest autocorrelation of s.
int strongestLag(const Samples& s)
{
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 25; lag <= 160; ++lag) {
        double sum = 0;
        for (size_t i = 0; i + size_t(lag) < s.size(); ++i)
            sum += double(s[i]) * s[i + size_t(lag)];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

TEST(lpcCodec, SilenceAndPulseTrain)
{
    LpcEncoderState encoder;
    LpcDecoderState decoder;
    lpcInit(&encoder, &decoder);
    Samples zeros(160, 0);
    LpcFrame frame;
    lpcEncodeFrame(&encoder, zeros.data(), &frame);
    EXPECT_EQ(frame.period, 0);
    EXPECT_EQ(frame.gain, 0);
    for (int8_t k : frame.k)
        EXPECT_EQ(k, 0);
    EXPECT_EQ(frame.pad, 0);

    // 100 Hz single-sample pulses: voiced at 80 samples, no correlation within 10 lags.
    const Samples train = pulses(160 * 6, 80);
    for (int f = 0; f < 6; ++f)
        lpcEncodeFrame(&encoder, train.data() + 160 * f, &frame);
    EXPECT_NEAR(frame.period, 80 * 256, 2 * 256);
    EXPECT_GT(frame.gain, 0);
    for (int8_t k : frame.k)
        EXPECT_EQ(k, 0);
}

TEST(lpcCodec, VoicingThresholdDropsAfterTwoVoicedFrames)
{
    // The whitened band of a pulse train correlates fully at the pitch lag; with noise added the
    // correlation lies between the two thresholds.
    float lowPassed[240];
    auto fill = [&](double noise) {
        LpcDecoderState rng{};
        rng.noise = 7;
        for (int i = 0; i < 240; ++i)
            lowPassed[i] = float((i % 40 == 0 ? 1.0 : 0.0) + noise * (lpcNoise(&rng) / 2147483648.0 - 0.5));
    };
    fill(0);
    int voicing = 0;
    ASSERT_GT(lpcEstimatePitch(lowPassed, &voicing), 0);
    // Find a noise level whose correlation is at least 0.3 and below 0.4.
    double level = 0;
    for (double n = 0.1; n < 4 && level == 0; n += 0.02) {
        fill(n);
        int fresh = 0, primed = 3;
        if (lpcEstimatePitch(lowPassed, &fresh) == 0 && lpcEstimatePitch(lowPassed, &primed) > 0)
            level = n;
    }
    ASSERT_GT(level, 0);
    fill(level);
    for (int history : {0, 1, 2}) {
        int v = history;
        EXPECT_EQ(lpcEstimatePitch(lowPassed, &v), 0) << history;
        EXPECT_EQ(v, 2 * (history & 1));
    }
    int v = 3;
    EXPECT_GT(lpcEstimatePitch(lowPassed, &v), 0);
    EXPECT_EQ(v, 3);
}

TEST(lpcCodec, LevinsonAndGenerator)
{
    const float silent[11] = {};
    float k[11], gain = 1;
    lpcLevinson(silent, 10, k, &gain);
    EXPECT_EQ(gain, 0);
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(k[i], 0);
    LpcEncoderState encoder;
    LpcDecoderState decoder;
    lpcInit(&encoder, &decoder);
    EXPECT_EQ(lpcNoise(&decoder), 16807);
    EXPECT_EQ(lpcNoise(&decoder), 282475249);
}

TEST(lpcStack, RecordsInNetworkOrder)
{
    LPCRTPStack stack("lpc", 0, "", 0, 40.0, 7, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_STREQ(stack.GetCodecName(), "LPC");
    EXPECT_EQ(LPCRTPStack("lpc", 0, "", 0, 60.0).GetPacketTime(), 40.0);
    Samples train = pulses(320 * 4, 80);
    uint8_t payload[64];
    int n = 0;
    for (int p = 0; p < 4; ++p)
        n = stack.OnEncode(train.data() + 320 * p, 320, payload);
    ASSERT_EQ(n, 28);
    // About 80 x 256 = 0x5000, high octet first.
    EXPECT_NEAR(payload[14] << 8 | payload[15], 0x5000, 0x200);
    EXPECT_EQ(payload[13], 0);
    EXPECT_EQ(stack.OnEncode(train.data(), 100, payload), 14);

    // The first record after start plays silence whatever it says; the period 0x1234 is read
    // high octet first (a period of 18.2 samples gives pulses 18 samples apart).
    LPCRTPStack receiver("lpc", 0, "", 0, 20.0, 7, 0, 0);
    test::engineMode(receiver);
    ASSERT_TRUE(receiver.Activate());
    Bytes record = {0x12, 0x34, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(test::decodePayload(receiver, record, 7), Samples(160, 0));
    Bytes two = record;
    two.insert(two.end(), record.begin(), record.end());
    const Bytes unchanged = two;
    const Samples decoded = test::decodeWrapped(receiver, two);
    ASSERT_EQ(decoded.size(), 320u);
    EXPECT_EQ(two, unchanged);
    std::vector<int> at;
    for (size_t i = 160; i < decoded.size(); ++i)
        if (decoded[i] != 0)
            at.push_back(int(i));
    ASSERT_GE(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], 19);
    // A partial record is not read; too long a payload gives nothing.
    EXPECT_EQ(test::decodePayload(receiver, Bytes(20, 0), 7).size(), 160u);
    EXPECT_TRUE(test::decodeWrapped(receiver, Bytes(32768, 0)).empty());
    stack.Deactivate();
    receiver.Deactivate();
}

TEST(lpcStack, VoicedSoundKeepsItsFundamental)
{
    LPCRTPStack stack("lpc", 0, "", 0, 20.0, 7, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = voiced(160 * 30);
    Samples decoded;
    uint8_t payload[64];
    for (int p = 0; p < 30; ++p) {
        ASSERT_EQ(stack.OnEncode(const_cast<int16_t*>(input.data()) + 160 * p, 160, payload), 14);
        const Samples s = test::decodePayload(stack, payload, 14, 7);
        decoded.insert(decoded.end(), s.begin(), s.end());
    }
    const Samples tail(decoded.begin() + 160 * 5, decoded.end());
    const double fundamental = 8000.0 / strongestLag(tail);
    EXPECT_NEAR(fundamental, 150, 7.5);
    stack.Deactivate();
}

TEST(lpcStack, FullScaleInputStaysBounded)
{
    LPCRTPStack stack("lpc", 0, "", 0, 20.0, 7, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    Samples loud = test::sine(160 * 20, 8000, 300);
    for (auto& s : loud)
        s = s > 0 ? 32767 : -32768;
    uint8_t payload[64];
    for (int p = 0; p < 20; ++p) {
        ASSERT_EQ(stack.OnEncode(loud.data() + 160 * p, 160, payload), 14);
        EXPECT_EQ(test::decodePayload(stack, payload, 14, 7).size(), 160u);
    }
    stack.Deactivate();
}

} // namespace
} // namespace vq
