#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkResampler.h"
#include "codecs/silkStreamWriter.h"

using namespace vq;
using namespace vq::silk;

namespace {

struct structureCase {
    int in, out;
    resamplerSection section;
    int phases;
    const int16_t* coefficients;
    int input2x;
    int highQualityUp2;  // only for IIR/FIR with up-sampling; -1 elsewhere
    int preStages, postStages;
};

// Every internal/API pair of both directions, and the odd rates the resampler also serves.
const std::vector<structureCase>& structureCases()
{
    using S = resamplerSection;
    static const std::vector<structureCase> cases = {
        // internal rate to API rate (decoder)
        {8000, 8000, S::copy, 0, nullptr, 0, -1, 0, 0},
        {8000, 12000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {8000, 16000, S::up2HighQuality, 0, nullptr, 0, -1, 0, 0},
        {8000, 24000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {8000, 32000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {8000, 44100, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {8000, 48000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {12000, 8000, S::downFir, 2, resample2to3, 0, -1, 0, 0},
        {12000, 12000, S::copy, 0, nullptr, 0, -1, 0, 0},
        {12000, 16000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {12000, 24000, S::up2HighQuality, 0, nullptr, 0, -1, 0, 0},
        {12000, 32000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {12000, 44100, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {12000, 48000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {16000, 8000, S::downFir, 1, resample1to2, 0, -1, 0, 0},
        {16000, 12000, S::downFir, 3, resample3to4, 0, -1, 0, 0},
        {16000, 16000, S::copy, 0, nullptr, 0, -1, 0, 0},
        {16000, 24000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {16000, 32000, S::up2HighQuality, 0, nullptr, 0, -1, 0, 0},
        {16000, 44100, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {16000, 48000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {24000, 8000, S::downFir, 1, resample1to3, 0, -1, 0, 0},
        {24000, 12000, S::downFir, 1, resample1to2, 0, -1, 0, 0},
        {24000, 16000, S::downFir, 2, resample2to3, 0, -1, 0, 0},
        {24000, 24000, S::copy, 0, nullptr, 0, -1, 0, 0},
        {24000, 32000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {24000, 44100, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {24000, 48000, S::up2HighQuality, 0, nullptr, 0, -1, 0, 0},
        // API rate to internal rate (encoder)
        {32000, 8000, S::downFir, 1, resample1to2, 1, -1, 0, 0},
        {32000, 12000, S::downFir, 3, resample3to8, 0, -1, 0, 0},
        {32000, 16000, S::downFir, 1, resample1to2, 0, -1, 0, 0},
        {32000, 24000, S::downFir, 3, resample3to4, 0, -1, 0, 0},
        {44100, 8000, S::iirFir, 0, resampleArma80to441, 0, -1, 0, 0},
        {44100, 12000, S::iirFir, 0, resampleArma120to441, 0, -1, 0, 0},
        {44100, 16000, S::iirFir, 0, resampleArma160to441, 0, -1, 0, 0},
        {44100, 24000, S::iirFir, 0, resampleArma240to441, 0, -1, 0, 0},
        {48000, 8000, S::downFir, 1, resample1to3, 1, -1, 0, 0},
        {48000, 12000, S::downFir, 1, resample1to2, 1, -1, 0, 0},
        {48000, 16000, S::downFir, 1, resample1to3, 0, -1, 0, 0},
        {48000, 24000, S::downFir, 1, resample1to2, 0, -1, 0, 0},
        // other rates
        {32000, 44100, S::iirFir, 0, nullptr, 1, 0, 0, 0},
        {11025, 16000, S::iirFir, 0, nullptr, 1, 1, 0, 0},
        {96000, 16000, S::downFir, 1, resample1to3, 0, -1, 1, 0},
        {16000, 96000, S::iirFir, 0, nullptr, 1, 1, 0, 1},
        {192000, 8000, S::downFir, 1, resample1to3, 1, -1, 2, 0},
        {8000, 192000, S::iirFir, 0, nullptr, 1, 1, 0, 2},
    };
    return cases;
}

TEST(SilkResampler, StructureChoiceForEveryRatePair)
{
    for (const auto& c : structureCases()) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        resamplerState s;
        ASSERT_EQ(initResampler(&s, c.in, c.out), 0);
        EXPECT_EQ(s.mainSection, c.section);
        if (c.section == resamplerSection::downFir) {
            EXPECT_EQ(s.firPhases, c.phases);
        }
        if (c.coefficients) {
            EXPECT_EQ(s.coefficients, c.coefficients);
        }
        EXPECT_EQ(s.input2x, c.input2x);
        if (c.highQualityUp2 >= 0) {
            EXPECT_EQ(s.up2HighQualityInIirFir, c.highQualityUp2);
        }
        EXPECT_EQ(s.preDownStages, c.preStages);
        EXPECT_EQ(s.postUpStages, c.postStages);
    }
}

TEST(SilkResampler, BatchSizes)
{
    resamplerState s;
    ASSERT_EQ(initResampler(&s, 44100, 16000), 0);
    EXPECT_EQ(s.batchSize, 441);
    ASSERT_EQ(initResampler(&s, 11025, 16000), 0);
    EXPECT_EQ(s.batchSize, 441);  // one cycle of 11025 / gcd(11025, 16000) input samples
    ASSERT_EQ(initResampler(&s, 16000, 48000), 0);
    EXPECT_EQ(s.batchSize, 160);
}

TEST(SilkResampler, RefusesBadRatesAndUninitialisedState)
{
    resamplerState s;
    EXPECT_EQ(initResampler(&s, 7999, 16000), -1);
    EXPECT_EQ(initResampler(&s, 16000, 192001), -1);
    resamplerState zero {};
    int16_t in[160] = {}, out[480];
    EXPECT_EQ(resample(&zero, out, in, 160), -1);
}

// Every pair delivers exactly in x out / in samples per 10 ms block, and passes DC at unity gain.
TEST(SilkResampler, LengthAndDcGainOfEveryPair)
{
    for (const auto& c : structureCases()) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        resamplerState s;
        ASSERT_EQ(initResampler(&s, c.in, c.out), 0);
        const int inBlock = c.in / 100;
        const int outBlock = c.out / 100;
        std::vector<int16_t> in(static_cast<size_t>(inBlock), 8000);
        std::vector<int16_t> out(static_cast<size_t>(outBlock) + 8);
        for (int block = 0; block < 20; ++block) {
            std::fill(out.begin(), out.end(), int16_t {-12345});
            ASSERT_EQ(resample(&s, out.data(), in.data(), inBlock), 0);
            for (int i = outBlock; i < outBlock + 8; ++i)
                ASSERT_EQ(out[static_cast<size_t>(i)], -12345);
            ASSERT_NE(out[static_cast<size_t>(outBlock - 1)], -12345);
        }
        for (int i = 0; i < outBlock; ++i)
            EXPECT_NEAR(out[static_cast<size_t>(i)], 8000, 8000 * 0.03) << "sample " << i;
    }
}

TEST(SilkResampler, EqualRatesCopy)
{
    resamplerState s;
    ASSERT_EQ(initResampler(&s, 16000, 16000), 0);
    std::vector<int16_t> in(160), out(160);
    for (int i = 0; i < 160; ++i)
        in[static_cast<size_t>(i)] = static_cast<int16_t>(i * 37 - 3000);
    ASSERT_EQ(resample(&s, out.data(), in.data(), 160), 0);
    EXPECT_EQ(in, out);
}

// A windowed-sinc low-pass (cut-off in Hz) for comparing signals in the band both resamplers keep.
std::vector<double> lowPass(const std::vector<int16_t>& x, double cutoff, double rate)
{
    const int half = 100;
    std::vector<double> h(2 * half + 1);
    const double fc = cutoff / rate;
    for (int i = -half; i <= half; ++i) {
        const double sinc = i == 0 ? 2 * fc : std::sin(2 * M_PI * fc * i) / (M_PI * i);
        const double window
            = 0.42 + 0.5 * std::cos(M_PI * i / half) + 0.08 * std::cos(2 * M_PI * i / half);
        h[static_cast<size_t>(i + half)] = sinc * window;
    }
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n) {
        double acc = 0;
        for (int k = -half; k <= half; ++k) {
            const long m = static_cast<long>(n) - k;
            if (m >= 0 && m < static_cast<long>(x.size()))
                acc += h[static_cast<size_t>(k + half)] * x[static_cast<size_t>(m)];
        }
        y[n] = acc;
    }
    return y;
}

// SNR of `ours` against `reference` at the best alignment within +-maxLag samples.
double alignedSnr(const std::vector<double>& reference, const std::vector<double>& ours, int maxLag)
{
    double best = -100;
    const size_t margin = 400;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double sig = 0, err = 0;
        for (size_t n = margin; n + margin < reference.size() && n + margin < ours.size(); ++n) {
            const long m = static_cast<long>(n) + lag;
            const double d = reference[n] - ours[static_cast<size_t>(m)];
            sig += reference[n] * reference[n];
            err += d * d;
        }
        if (err > 0)
            best = std::max(best, 10 * std::log10(sig / err));
    }
    return best;
}

std::vector<int16_t> decodeStream(const std::vector<std::vector<uint8_t>>& packets, int apiRate)
{
    int size = 0;
    silkGetDecoderSize(&size);
    std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
    auto* state = reinterpret_cast<silkDecoderState*>(memory.get());
    silkInitDecoder(state);
    silkDecoderSettings settings {};
    settings.apiSampleRate = apiRate;
    std::vector<int16_t> all;
    for (const auto& p : packets) {
        do {
            int16_t frame[silkMaxOutputFrame];
            int16_t count = 0;
            EXPECT_EQ(silkDecode(
                          state, &settings, 0, p.data(), static_cast<int>(p.size()), frame, &count),
                0);
            all.insert(all.end(), frame, frame + count);
        } while (settings.moreFrames);
    }
    return all;
}

bool writeRaw(const std::string& path, const std::vector<int16_t>& x)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()),
        static_cast<std::streamsize>(x.size() * sizeof(int16_t)));
    return static_cast<bool>(f);
}

std::vector<int16_t> readRaw(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> x(bytes.size() / 2);
    std::memcpy(x.data(), bytes.data(), x.size() * 2);
    return x;
}

// Our resampler against sox's very-high-quality rate conversion of the same 16 kHz speech.
TEST(SilkResampler, MatchesSoxInTheSpeechBand)
{
    if (std::system("command -v sox > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    std::mt19937 rng(250);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 250; ++i)
        packets.push_back(test::writePacket({test::speechLikeFrame(rng, 2, i, true)}));
    const std::vector<int16_t> at16 = decodeStream(packets, 16000);
    const std::vector<int16_t> at48 = decodeStream(packets, 48000);
    const std::vector<int16_t> at8 = decodeStream(packets, 8000);
    ASSERT_EQ(at16.size(), 250u * 320);
    ASSERT_EQ(at48.size(), 250u * 960);
    ASSERT_EQ(at8.size(), 250u * 160);
    double peak = 0;
    for (int16_t v : at16)
        peak = std::max(peak, std::abs(static_cast<double>(v)));
    ASSERT_GT(peak, 1000.0) << "the test stream is too quiet to compare";

    char folder[] = "/tmp/silkResamplerXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    ASSERT_TRUE(writeRaw(dir + "/in16.raw", at16));
    const struct {
        int rate;
        const std::vector<int16_t>* ours;
        double band;
    } targets[] = {{48000, &at48, 6000}, {8000, &at8, 3400}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.rate);
        const std::string out = dir + "/sox" + std::to_string(t.rate) + ".raw";
        const std::string cmd = "sox -t raw -r 16000 -e signed -b 16 -c 1 " + dir
            + "/in16.raw -t raw -r " + std::to_string(t.rate) + " -e signed -b 16 -c 1 " + out
            + " rate -v";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::vector<int16_t> reference = readRaw(out);
        ASSERT_NEAR(
            static_cast<double>(reference.size()), static_cast<double>(t.ours->size()), 2.0);
        const double snr = alignedSnr(
            lowPass(reference, t.band, t.rate), lowPass(*t.ours, t.band, t.rate), t.rate / 500);
        RecordProperty("snr_db_" + std::to_string(t.rate), std::to_string(snr));
        EXPECT_GE(snr, 20.0);
        std::remove(out.c_str());
    }
    std::remove((dir + "/in16.raw").c_str());
    rmdir(folder);
}

}  // namespace
