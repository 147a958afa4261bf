// The in-band signal generator: digits, cadences at a level, pulse-dial clicks; digits checked by
// multimon-ng and levels by sox.
#include "media/DTMFEngine.h"
#include "media/signalPower.h"

#include "common/frequencyPeak.h"
#include "media/toneTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace {

constexpr int block = 160;   // 20 ms at 8000 Hz

// The RMS level of 0 dBm0: the root of the mean square of the digital milliwatt.
double referenceRms() {
    return std::sqrt(double(LevelReference().ReferencePower()));
}

bool silent(const std::vector<int16_t>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

// Runs a cadence in blocks until the engine is idle (at most `limit` blocks): one flag per block,
// true where the block sounds. The samples go to `audio` when given.
std::vector<bool> runCadence(DTMFEngine& engine, int limit, std::vector<int16_t>* audio = nullptr) {
    std::vector<bool> sounding;
    std::vector<int16_t> samples(block);
    for (int i = 0; i < limit && engine.Generate(samples.data(), block); ++i) {
        sounding.push_back(!silent(samples));
        if (audio) audio->insert(audio->end(), samples.begin(), samples.end());
    }
    return sounding;
}

// Lengths of the runs of equal flags, starting with the first flag's run.
std::vector<int> runs(const std::vector<bool>& flags) {
    std::vector<int> lengths;
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i == 0 || flags[i] != flags[i - 1]) lengths.push_back(0);
        ++lengths.back();
    }
    return lengths;
}

} // namespace

TEST(DtmfEngine, DigitsCarryTheirKeypadFrequencies) {
    struct keyCase {
        char key;
        double low, high;
    };
    const keyCase cases[] = {{'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
                             {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633},
                             {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'C', 852, 1633},
                             {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477}, {'D', 941, 1633}};
    for (const auto& c : cases) {
        DTMFEngine engine(256, 8000);
        std::vector<int16_t> samples(800);
        ASSERT_TRUE(engine.GenerateDigit(c.key, samples.data(), 800, 2, true)) << c.key;
        EXPECT_NEAR(frequencyPeak(samples, 8000, c.low, 20, 1), c.low, 1) << c.key;
        EXPECT_NEAR(frequencyPeak(samples, 8000, c.high, 20, 1), c.high, 1) << c.key;
    }
}

TEST(DtmfEngine, PhaseRunsOnAcrossBlocksAndRestartsOnRequest) {
    DTMFEngine whole(256, 8000), pieces(256, 8000);
    std::vector<int16_t> a(2 * block), b(2 * block);
    whole.GenerateDigit('9', a.data(), 2 * block, 2, true);
    pieces.GenerateDigit('9', b.data(), block, 2, true);
    pieces.GenerateDigit('9', b.data() + block, block, 2, false);
    EXPECT_EQ(a, b);
    // Each cosine peaks at 8193 with divisor 2: the phase origin holds their sum.
    pieces.GenerateDigit('9', b.data(), 1, 2, true);
    EXPECT_EQ(b[0], 16386);
}

TEST(DtmfEngine, FullScaleSumIsClippedNotWrapped) {
    DTMFEngine engine(256, 8000);
    int16_t s[4] = {};
    engine.GenerateDigit('1', s, 4, 1, true);   // 16387 + 16387 at the origin
    EXPECT_EQ(s[0], 32767);
}

TEST(DtmfEngine, CharacterWithoutFrequenciesGivesSilence) {
    DTMFEngine engine(256, 8000);
    for (char key : {'x', 'a', 'E', '\0', char(0xFF)}) {
        std::vector<int16_t> samples(block, 1234);
        EXPECT_FALSE(engine.GenerateDigit(key, samples.data(), block, 2, true)) << int(key);
        EXPECT_TRUE(silent(samples)) << int(key);
    }
}

TEST(DtmfEngine, CadenceTimesFollowTheBlocks) {
    struct cadenceCase {
        const char* name;
        double onFraction, period;
        int repetitions;
        std::vector<int> expectedRuns;   // blocks sounding, silent, sounding, ...
        int blocksUntilIdle;             // -1: still running after the runs
    };
    const cadenceCase cases[] = {
        // 1000 ms on needs elapsed > 1000: 51 blocks; 3000 ms off: 150 blocks.
        {"ring-back", 0.25, 4, -1, {51, 150, 51, 150, 51}, -1},
        // Off time 0: the switch back and the end happen in the block that ends the on part.
        {"beep", 1, 0.3, 1, {16}, 16},
        {"three", 0.5, 0.4, 3, {11, 10, 11, 10, 11, 10}, 63},
    };
    for (const auto& c : cases) {
        DTMFEngine engine(256, 8000);
        engine.Start(440, 480, 0, 0, -10, c.onFraction, c.period, c.repetitions);
        int total = 0;
        for (int r : c.expectedRuns) total += r;
        const auto sounding = runCadence(engine, total + 5);
        auto lengths = runs(sounding);
        if (c.blocksUntilIdle < 0) {
            lengths.resize(c.expectedRuns.size());
            EXPECT_FALSE(engine.IsIdle()) << c.name;
        } else {
            EXPECT_EQ(int(sounding.size()), c.blocksUntilIdle) << c.name;
            EXPECT_TRUE(engine.IsIdle()) << c.name;
        }
        EXPECT_EQ(lengths, c.expectedRuns) << c.name;
    }
}

TEST(DtmfEngine, EachPartSoundsItsOwnPair) {
    // Pair 1 silent, pair 2 a single tone: only the off parts sound, at 425 Hz.
    DTMFEngine engine(256, 8000);
    engine.Start(0, 0, 425, 0, -10, 0.5, 0.4, 1);
    std::vector<int16_t> audio;
    const auto sounding = runCadence(engine, 50, &audio);
    EXPECT_EQ(runs(sounding), (std::vector<int>{11, 10}));
    EXPECT_FALSE(sounding.front());
    const std::vector<int16_t> off(audio.begin() + 11 * block, audio.end());
    EXPECT_NEAR(frequencyPeak(off, 8000, 425, 20, 1), 425, 1);
    engine.Stop();
    EXPECT_TRUE(engine.IsIdle());
    std::vector<int16_t> untouched(block, 7);
    EXPECT_FALSE(engine.Generate(untouched.data(), block));
    EXPECT_EQ(untouched, std::vector<int16_t>(block, 7));
}

TEST(DtmfEngine, ScalingBringsABlockToTheLevel) {
    const LevelReference reference;
    DTMFEngine engine(256, 8000);
    std::vector<int16_t> samples(block);
    engine.GenerateSingleTone(1000, samples.data(), block, 1, true);
    reference.ScaleToLevel(samples.data(), block, 0);
    EXPECT_NEAR(double(LevelReference::MeanPower(samples.data(), block)) / double(reference.ReferencePower()), 1.0, 0.01);

    // +6 dBm0 of a sine lies beyond full scale: the peaks are clipped with their sign kept.
    std::vector<int16_t> loud(block);
    engine.GenerateSingleTone(1000, loud.data(), block, 2, true);
    const auto before = loud;
    reference.ScaleToLevel(loud.data(), block, 6);
    for (int i = 0; i < block; ++i) {
        if (before[i] > 0) {
            EXPECT_GE(loud[i], 0) << i;
        }
        if (before[i] < 0) {
            EXPECT_LE(loud[i], 0) << i;
        }
    }
    EXPECT_EQ(LevelReference::Peak(loud.data(), block), 32767);

    std::vector<int16_t> zeros(block, 0);
    reference.ScaleToLevel(zeros.data(), block, 0);
    EXPECT_TRUE(silent(zeros));
    EXPECT_EQ(reference.ReferencePeak(), 20860);
}

TEST(DtmfEngine, PulseDigitsGiveTheirCountOfClips) {
    struct pulseCase {
        char key;
        int clips;
    };
    for (const auto& c : {pulseCase{'1', 1}, pulseCase{'5', 5}, pulseCase{'0', 10}, pulseCase{'#', 0}}) {
        DTMFEngine engine(256, 8000);
        std::vector<int16_t> samples(block);
        int soundingBlocks = 0;
        for (int i = 0; i < 80; ++i) {
            engine.GeneratePulses(c.key, samples.data(), block, i == 0);
            soundingBlocks += silent(samples) ? 0 : 1;
        }
        EXPECT_EQ(engine.GetPulseClipsPlayed(), c.clips) << c.key;
        EXPECT_EQ(soundingBlocks, c.clips * 5) << c.key;   // 669 samples: four whole blocks and a part
    }
}

TEST(DtmfEngine, PulseBlockNeverJoinsTwoClips) {
    DTMFEngine engine(256, 8000);
    std::vector<int16_t> samples(block);
    for (int i = 0; i < 5; ++i) engine.GeneratePulses('3', samples.data(), block, i == 0);
    // The fifth block holds the last 29 samples of the first clip and silence after them.
    const int tail = DTMFEngine::pulseClipLength - 4 * block;
    EXPECT_TRUE(std::all_of(samples.begin() + tail, samples.end(), [](int16_t s) { return s == 0; }));
    EXPECT_FALSE(std::all_of(samples.begin(), samples.begin() + tail, [](int16_t s) { return s == 0; }));
    EXPECT_EQ(engine.GetPulseClipsPlayed(), 1);
    EXPECT_EQ(engine.GetPosition(), 0);
}

TEST(DtmfEngine, PulseCountsOfTwoEnginesAreApart) {
    DTMFEngine a(256, 8000), b(256, 8000);
    std::vector<int16_t> samples(DTMFEngine::pulseClipLength);
    a.GeneratePulses('2', samples.data(), DTMFEngine::pulseClipLength, true);
    b.GeneratePulses('2', samples.data(), 10, true);
    EXPECT_EQ(a.GetPulseClipsPlayed(), 1);
    EXPECT_EQ(b.GetPulseClipsPlayed(), 0);
}

TEST(DtmfEngine, PulseDigitThreeClicksEveryHundredMilliseconds) {
    DTMFEngine engine(256, 8000);
    std::vector<int16_t> audio, samples(block);
    for (int i = 0; i < 25; ++i) {
        engine.GeneratePulses('3', samples.data(), block, i == 0);
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    // The main click of each clip is its deepest swing.
    std::vector<size_t> clicks;
    for (size_t i = 0; i < audio.size(); ++i)
        if (audio[i] == -32124 && (i == 0 || audio[i - 1] != -32124)) clicks.push_back(i);
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[1] - clicks[0], 800u);
    EXPECT_EQ(clicks[2] - clicks[1], 800u);
}

TEST(DtmfEngineTools, MultimonDecodesGeneratedDigits) {
    if (!haveTool("sox") || !haveTool("multimon-ng")) GTEST_SKIP() << "sox or multimon-ng missing";
    tempDir dir;
    DTMFEngine engine(256, 8000);
    std::vector<int16_t> audio(400, 0);
    for (char key : std::string("159#")) {
        std::vector<int16_t> tone(800);   // 100 ms
        ASSERT_TRUE(engine.GenerateDigit(key, tone.data(), 800, 2, true));
        audio.insert(audio.end(), tone.begin(), tone.end());
        audio.insert(audio.end(), 400, 0);   // 50 ms
    }
    audio.insert(audio.end(), 2000, 0);
    writeRaw(dir / "digits.raw", audio);
    ASSERT_EQ(std::system(("sox " + rawFormat(8000) + " '" + dir / "digits.raw" + "' " + rawFormat(22050) + " '" +
                           dir / "digits22.raw" + "'")
                              .c_str()),
              0);
    const std::string out = commandOutput("multimon-ng -q -a DTMF -t raw '" + dir / "digits22.raw" + "' 2>&1");
    std::string decoded;
    const std::regex line("DTMF: (.)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        decoded += (*it)[1].str();
    EXPECT_EQ(decoded, "159#") << out;
}

TEST(DtmfEngineTools, SoxMeasuresTheCadenceLevel) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    DTMFEngine engine(256, 8000);
    engine.Start(425, 0, 0, 0, -10, 0.5, 0.4, 3);
    std::vector<int16_t> audio;
    const auto sounding = runCadence(engine, 100, &audio);
    EXPECT_TRUE(engine.IsIdle());
    // Three on parts of 200 ms (220: the part ends once more than 200 ms have passed) and three
    // off parts of 200 ms.
    ASSERT_EQ(runs(sounding), (std::vector<int>{11, 10, 11, 10, 11, 10}));
    writeRaw(dir / "cadence.raw", audio);
    const double expected = referenceRms() * std::pow(10.0, -10.0 / 20) / 32768.0;
    for (int part = 0; part < 3; ++part) {
        const double start = part * 0.42;
        const std::string out = commandOutput("sox " + rawFormat(8000) + " '" + dir / "cadence.raw" + "' -n trim " +
                                           std::to_string(start) + " 0.22 stat 2>&1");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("RMS +amplitude: +([0-9.]+)"))) << out;
        EXPECT_NEAR(decibels(std::stod(m[1].str()) / expected), 0.0, 0.5) << out;
        EXPECT_NEAR(frequencyPeak(std::vector<int16_t>(audio.begin() + long(start * 8000),
                                                       audio.begin() + long(start * 8000) + 1760),
                                  8000, 425, 20, 1),
                    425, 1);
    }
}

TEST(DtmfEngine, PulseClipHasTheShapeOfADialPulse) {
    DTMFEngine engine(256, 8000);
    std::vector<int16_t> clip(DTMFEngine::pulseClipLength);
    engine.GeneratePulses('1', clip.data(), DTMFEngine::pulseClipLength, true);
    auto within = [&clip](int from, int to, int low, int high) {
        return std::all_of(clip.begin() + from, clip.begin() + to, [=](int16_t s) { return s >= low && s <= high; });
    };
    EXPECT_EQ(clip[4], 32124);
    EXPECT_EQ(*std::min_element(clip.begin(), clip.begin() + 30), -16764);
    EXPECT_TRUE(within(30, 120, -5200, 5200));
    EXPECT_TRUE(within(120, 533, -1310, 1100));
    EXPECT_EQ(clip[534], -32124);
    EXPECT_EQ(clip[535], -32124);
    EXPECT_EQ(clip[545], 19836);
    EXPECT_EQ(clip[591], 10876);
    EXPECT_TRUE(within(600, 630, -4400, 4400));
    EXPECT_TRUE(within(630, DTMFEngine::pulseClipLength, -530, 530));
}

TEST(DtmfEngine, SignalPowerOfABlock) {
    const int16_t samples[] = {999, 1000, -2000, 31};   // 998 + 1000 + 4000 + 0
    EXPECT_DOUBLE_EQ(signalPower(samples, 4), 5998.0 / 4);
    EXPECT_DOUBLE_EQ(signalPower(samples, 0), 0.0);
    const std::vector<int16_t> full(160, -32768);
    EXPECT_DOUBLE_EQ(signalPower(full.data(), 160), 1073741.0);
}

TEST(DtmfEngine, DigitPrefixGoesInFrontOfTheFileUnchanged) {
    tempDir dir;
    const std::string path = dir / "greeting.ul";
    const std::vector<uint8_t> own = {0x7f, 0x00, 0xff, 0x12};
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(own.data(), 1, own.size(), f);
        std::fclose(f);
    }
    // 123 with two digits: the leading value 12 is no key and sounds as silence, then '3'.
    ASSERT_TRUE(writeDigitPrefix(path.c_str(), 123, 2));
    std::vector<uint8_t> bytes;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    ASSERT_EQ(bytes.size(), 2 * 3200 + own.size());
    EXPECT_TRUE(std::equal(own.begin(), own.end(), bytes.end() - long(own.size())));
    // mu-law silence is 0xff; the second digit sounds.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 3200, [](uint8_t b) { return b == 0xff; }));
    EXPECT_FALSE(std::all_of(bytes.begin() + 3200, bytes.begin() + 5600, [](uint8_t b) { return b == 0xff; }));
    EXPECT_TRUE(std::all_of(bytes.begin() + 5600, bytes.begin() + 6400, [](uint8_t b) { return b == 0xff; }));

    EXPECT_FALSE(writeDigitPrefix((dir / "missing.ul").c_str(), 1, 1));
    EXPECT_FALSE(std::ifstream(dir / "missing.ul").good());
}

TEST(DtmfEngineTools, MultimonDecodesADigitPrefix) {
    if (!haveTool("sox") || !haveTool("multimon-ng")) GTEST_SKIP() << "sox or multimon-ng missing";
    tempDir dir;
    const std::string path = dir / "number.ul";
    std::ofstream(path, std::ios::binary) << std::string(4000, char(0xff));
    ASSERT_TRUE(writeDigitPrefix(path.c_str(), 42, 3));
    ASSERT_EQ(std::system(("sox -t ul -r 8000 -c 1 '" + path + "' " + rawFormat(22050) + " '" + dir / "number22.raw" +
                           "'")
                              .c_str()),
              0);
    const std::string out = commandOutput("multimon-ng -q -a DTMF -t raw '" + dir / "number22.raw" + "' 2>&1");
    std::string decoded;
    const std::regex line("DTMF: (.)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        decoded += (*it)[1].str();
    EXPECT_EQ(decoded, "042") << out;
}
