#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/silk/silkVad.h"
#include "common/commandTools.h"
#include "common/tempFolder.h"

using namespace vq;

namespace {

TEST(SilkVad, FixedPointHelpers)
{
    const struct {
        int32_t x;
        int32_t sigmoid;
    } sigmoids[] = {{0, 16384}, {191, 32765}, {192, 32767}, {-192, 0}, {-32, 8812}, {31, 23731}};
    for (const auto& c : sigmoids)
        EXPECT_EQ(silk::sigmoidQ15(c.x), c.sigmoid) << c.x;
    EXPECT_EQ(silk::linToLog(256), 1024);
    EXPECT_EQ(silk::linToLog(1), 0);
    EXPECT_EQ(silk::linToLog(1 << 30), 30 * 128);
}

TEST(SilkVad, DigitalSilenceIsNotSpeech)
{
    vadState vad;
    ASSERT_EQ(initVad(&vad), 0);
    EXPECT_EQ(vad.noiseLevel[3], 1200);
    EXPECT_EQ(vad.inverseNoiseLevel[2], 1342177);
    const std::vector<int16_t> silence(320, 0);
    for (int frame = 0; frame < 3; ++frame) {
        int activity = -1, snr = -1, quality[4] = {}, tilt = 0;
        ASSERT_EQ(
            detectVoiceActivity(&vad, silence.data(), 320, &activity, &snr, quality, &tilt), 0);
        EXPECT_EQ(activity, 2);
        EXPECT_EQ(snr, 0);
    }
    EXPECT_EQ(vad.counter, 18);
}

// The noise floor adapts quickly during the first frames and slowly later: after 1000 frames of
// steady noise a loud burst still reads as speech.
TEST(SilkVad, NoiseFloorAdaptsButABurstStandsOut)
{
    vadState vad;
    initVad(&vad);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 30.0);
    std::vector<int16_t> frame(320);
    int activity = 0, snr = 0, quality[4] = {}, tilt = 0;
    for (int n = 0; n < 1000; ++n) {
        for (int16_t& v : frame)
            v = static_cast<int16_t>(std::lround(noise(rng)));
        detectVoiceActivity(&vad, frame.data(), 320, &activity, &snr, quality, &tilt);
    }
    EXPECT_LE(activity, 64);
    for (int i = 0; i < 320; ++i)
        frame[static_cast<size_t>(i)] = static_cast<int16_t>(
            std::lround(8000 * std::sin(2 * M_PI * 300 * i / 16000.0) + noise(rng)));
    detectVoiceActivity(&vad, frame.data(), 320, &activity, &snr, quality, &tilt);
    EXPECT_GE(activity, 200);
    EXPECT_GT(quality[1], 16384);
}

std::vector<int16_t> speak(
    const test::tempDir& dir, const std::string& name, const std::string& text)
{
    const std::string wav = dir / (name + ".wav");
    const std::string raw = dir / (name + ".raw");
    const std::string cmd = "espeak-ng -w " + wav + " '" + text + "' && sox -R " + wav
        + " -r 16000 -e signed -b 16 -c 1 -t raw " + raw;
    if (std::system(cmd.c_str()) != 0)
        return {};
    const std::string bytes = test::readFile(raw);
    std::vector<int16_t> x(bytes.size() / 2);
    std::memcpy(x.data(), bytes.data(), x.size() * 2);
    return x;
}

// Two spoken sentences with 1.5 s of quiet noise (-70 dBFS) between them, at 16 kHz.
TEST(SilkVad, SpeechAndPauseAreTold)
{
    if (!test::haveTool("espeak-ng") || !test::haveTool("sox"))
        GTEST_SKIP() << "espeak-ng or sox is not installed";
    test::tempDir dir;
    const std::vector<int16_t> first
        = speak(dir, "a", "The quick brown fox jumps over the lazy dog.");
    const std::vector<int16_t> second
        = speak(dir, "b", "Please call me back when you have a moment to talk.");
    ASSERT_GT(first.size(), 16000u);
    ASSERT_GT(second.size(), 16000u);

    const size_t pause = 24000;
    std::vector<double> signal;
    for (int16_t v : first)
        signal.push_back(v);
    signal.resize(signal.size() + pause, 0.0);
    const size_t secondStart = signal.size();
    for (int16_t v : second)
        signal.push_back(v);
    signal.resize((signal.size() / 320) * 320);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, -70.0 / 20));
    std::vector<int16_t> x(signal.size());
    for (size_t i = 0; i < signal.size(); ++i) {
        const double v = std::round(signal[i] + noise(rng));
        x[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }

    vadState vad;
    initVad(&vad);
    std::vector<int> activity;
    std::vector<double> level;
    for (size_t at = 0; at < x.size(); at += 320) {
        int a = 0, snr = 0, quality[4] = {}, tilt = 0;
        detectVoiceActivity(&vad, x.data() + at, 320, &a, &snr, quality, &tilt);
        activity.push_back(a);
        double e = 0;
        for (size_t i = at; i < at + 320; ++i)
            e += static_cast<double>(x[i]) * x[i];
        level.push_back(10 * std::log10(e / 320 + 1e-9));
    }

    const size_t pauseFrom = first.size() / 320 + 1 + 25;  // 0.5 s into the pause
    const size_t pauseTo = secondStart / 320;
    int quiet = 0, pauseFrames = 0;
    for (size_t f = pauseFrom; f < pauseTo; ++f, ++pauseFrames)
        quiet += activity[f] <= 64;
    EXPECT_GE(quiet, pauseFrames * 8 / 10) << quiet << " of " << pauseFrames;

    double loudest = -100;
    for (size_t f = secondStart / 320 + 1; f < level.size(); ++f)
        loudest = std::max(loudest, level[f]);
    int loud = 0, speech = 0;
    for (size_t f = secondStart / 320 + 1; f < level.size(); ++f) {
        if (level[f] < loudest - 15)
            continue;
        ++loud;
        speech += activity[f] >= 128;
    }
    RecordProperty("pause_quiet", std::to_string(quiet) + "/" + std::to_string(pauseFrames));
    RecordProperty("loud_speech", std::to_string(speech) + "/" + std::to_string(loud));
    ASSERT_GT(loud, 20);
    EXPECT_GE(speech, loud * 8 / 10) << speech << " of " << loud;
}

}  // namespace
