#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkDecoderState.h"
#include "codecs/silk/silkEncoderState.h"

using namespace vq;

namespace {

// Voiced sound with a gliding pitch, a noise burst, digital silence, then a full-scale square wave.
std::vector<int16_t> mixedSignal(int rate)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<int16_t> x;
    double phase = 0;
    for (int i = 0; i < rate; ++i) {
        const double f = 110.0 + 60.0 * i / rate;
        phase = std::fmod(phase + f / rate, 1.0);
        const double v = 8000.0 * (2 * phase - 1) * (0.6 + 0.4 * std::sin(6.28 * 3 * i / rate));
        x.push_back(static_cast<int16_t>(std::lround(v + noise(rng) / 30)));
    }
    for (int i = 0; i < rate / 2; ++i)
        x.push_back(static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, noise(rng))))));
    x.insert(x.end(), static_cast<size_t>(rate / 2), 0);
    for (int i = 0; i < rate / 2; ++i)
        x.push_back((i / (rate / 400)) % 2 ? 32767 : -32768);
    return x;
}

struct nsqCase {
    int rate;
    int complexity;
    int bitRate;
};

// The encoder's reconstruction inside its quantiser is the decoder's synthesis, sample for sample,
// at every complexity (plain and delayed-decision quantisers, with and without warped shaping).
TEST(SilkNsq, ReconstructionEqualsTheDecodersSynthesis)
{
    const nsqCase cases[] = {
        {16000, 0, 30000},
        {16000, 1, 20000},
        {16000, 2, 30000},
        {8000, 2, 12000},
        {12000, 0, 16000},
    };
    for (const nsqCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz complexity " + std::to_string(c.complexity));
        int size = 0;
        silkGetEncoderSize(&size);
        EXPECT_LT(size, 64 * 1024);
        std::unique_ptr<uint64_t[]> encMemory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        auto* enc = reinterpret_cast<silkEncoderState*>(encMemory.get());
        silkEncoderSettings readBack {};
        ASSERT_EQ(silkInitEncoder(enc, &readBack), 0);
        silkGetDecoderSize(&size);
        std::unique_ptr<uint64_t[]> decMemory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        auto* dec = reinterpret_cast<silkDecoderState*>(decMemory.get());
        silkInitDecoder(dec);

        const silkEncoderSettings s {c.rate, c.rate, c.rate / 50, c.bitRate, 0, c.complexity, 0, 0};
        const std::vector<int16_t> x = mixedSignal(c.rate);
        const int n = c.rate / 50;
        int voiced = 0, unvoiced = 0;
        for (size_t at = 0; at + static_cast<size_t>(n) <= x.size(); at += static_cast<size_t>(n)) {
            uint8_t payload[silkMaxPacketBytes];
            int16_t bytes = silkMaxPacketBytes;
            ASSERT_EQ(silkEncode(enc, &s, x.data() + at, n, payload, &bytes), 0);
            ASSERT_GT(bytes, 0);
            silkPacketInfo info {};
            silkGetPacketInfo(payload, bytes, &info);
            ASSERT_EQ(info.corrupt, 0);
            (info.signalTypes[0] == 0 ? voiced : unvoiced) += 1;
            silkDecoderSettings ds {c.rate, 0, 0, 0, 0};
            int16_t pcm[silkMaxOutputFrame];
            int16_t count = 0;
            ASSERT_EQ(silkDecode(dec, &ds, 0, payload, bytes, pcm, &count), 0);
            ASSERT_EQ(count, n);
            ASSERT_EQ(std::memcmp(enc->nsqState.outputHistory, dec->outputHistory,
                          static_cast<size_t>(n) * sizeof(int16_t)),
                0)
                << "frame " << at / static_cast<size_t>(n);
        }
        EXPECT_GT(voiced, 10);
        EXPECT_GT(unvoiced, 10);
    }
}

}  // namespace
