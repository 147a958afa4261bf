// The echo cancellers: the NLMS canceller and the engines behind the common interface, on far-end
// noise made by sox and its echo 5 ms later at -6 dB.
#include "media/AECEngine.h"
#include "media/DFSAECEngine.h"
#include "media/G168AECEngine.h"
#include "media/NLMSCanceller.h"
#include "media/SpeexAECEngine.h"

#include "media/toneTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vq;
using namespace vq::test;

namespace {

constexpr int frame = 160;
constexpr int echoDelay = 40;   // 5 ms

// 3 s of white noise at -20 dBFS (RMS) and its echo: delayed 5 ms, 6 dB down.
struct echoPath {
    std::vector<int16_t> far, near;
};

echoPath makeEcho(const tempDir& dir) {
    echoPath p;
    p.far = soxSynth(dir, "synth 3 whitenoise vol 0.1732");
    p.near.assign(p.far.size(), 0);
    for (size_t i = echoDelay; i < p.far.size(); ++i) p.near[i] = int16_t(p.far[i - echoDelay] / 2);
    return p;
}

// How far the output lies below the near end over the last second, in dB.
double erle(const std::vector<int16_t>& nearEnd, const std::vector<int16_t>& output) {
    const size_t from = nearEnd.size() - 8000;
    return decibels(rms(nearEnd, from) / std::max(rms(output, from), 1e-9));
}

std::vector<int16_t> runEngine(AECEngine& engine, const std::vector<int16_t>& far, const std::vector<int16_t>& near) {
    const quietStdout quiet;
    std::vector<int16_t> out(near.size());
    for (size_t at = 0; at + frame <= near.size(); at += frame) engine.Process(far.data() + at, near.data() + at, out.data() + at);
    return out;
}

} // namespace

TEST(EchoNlms, OutputLimitRoundsUpAndClips) {
    const std::pair<float, int16_t> cases[] = {{40000.0f, 32767}, {-40000.0f, -32767}, {12.2f, 13}, {-12.7f, -12},
                                               {32767.0f, 32767}, {-32768.0f, -32767}, {0.0f, 0},   {-0.5f, 0}};
    for (auto [in, out] : cases) EXPECT_EQ(NLMSCanceller::Limit(in), out) << in;
}

TEST(EchoNlms, HistoriesSlideAfterEightySamples) {
    NLMSCanceller canceller;
    EXPECT_EQ(canceller.WriteIndex(), 80);
    for (int i = 0; i < 80; ++i) canceller.Filter(0, float(i), false);
    EXPECT_EQ(canceller.WriteIndex(), 0);
    canceller.Filter(0, 80, false);
    EXPECT_EQ(canceller.WriteIndex(), 80);
}

TEST(EchoNlms, LoudNearEndHoldsAdaptationOff) {
    NLMSCanceller canceller;
    for (int i = 0; i < 640; ++i) EXPECT_FALSE(canceller.DoubleTalk(0, i % 2 ? 1000.0f : -1000.0f)) << i;
    // Half the largest far-end magnitude starts the hang-over of 240 samples.
    EXPECT_FALSE(canceller.DoubleTalk(499, 1000));
    EXPECT_TRUE(canceller.DoubleTalk(500, 1000));
    int held = 1;
    while (canceller.DoubleTalk(0, 1000) && held < 1000) ++held;
    EXPECT_EQ(held, 239);
}

TEST(EchoNlmsTools, RemovesTheEchoOfFarEndNoise) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const auto p = makeEcho(dir);
    ASSERT_EQ(p.far.size(), 24000u);
    NLMSCanceller canceller;
    std::vector<int16_t> out(p.near.size());
    for (size_t i = 0; i < p.near.size(); ++i) out[i] = canceller.Process(p.near[i], p.far[i]);
    // The residue attenuation alone gives 12 dB: well beyond it the filter has learnt the path.
    EXPECT_GE(erle(p.near, out), 20.0);
}

TEST(EchoNlmsTools, NearEndAloneGoesThrough) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    // Speech-like: three formant tones with a syllable rhythm, the far end silent.
    const auto speech = soxSynth(dir, "synth 3 sin 700 sin 1100 sin 2300 vol 0.3 tremolo 4 80");
    ASSERT_FALSE(speech.empty());
    NLMSCanceller canceller;
    std::vector<int16_t> out(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) out[i] = canceller.Process(speech[i], 0);
    EXPECT_NEAR(decibels(rms(out) / rms(speech)), 0.0, 1.0);

    DFSAECEngine engine(-60, frame, "AEC", 0, nullptr);
    const std::vector<int16_t> silence(speech.size(), 0);
    EXPECT_NEAR(decibels(rms(runEngine(engine, silence, speech)) / rms(speech)), 0.0, 1.0);
    // The line canceller suppresses nothing either.
    G168AECEngine line(32, frame, "AEC", 0, nullptr);
    EXPECT_NEAR(decibels(rms(runEngine(line, silence, speech)) / rms(speech)), 0.0, 1.0);
}

TEST(EchoEngines, NoEngineWritesToStandardOutput) {
    // A stream runs its canceller 8000 times a second: one line per sample would flood the agent's
    // output.
    std::vector<int16_t> far(1600), near(1600), out(1600);
    for (size_t i = 0; i < far.size(); ++i) {
        far[i] = int16_t(3000 * std::sin(double(i) * 0.31));
        near[i] = int16_t(i >= echoDelay ? far[i - echoDelay] / 2 : 0);
    }
    char path[] = "/tmp/vq-stdout-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    unlink(path);
    std::fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    dup2(capture, 1);
    {
        SpeexAECEngine speex(64, frame, "AEC", 0, nullptr);
        G168AECEngine line(32, frame, "AEC", 0, nullptr);
        DFSAECEngine nlms(-60, frame, "AEC", 0, nullptr);
        AECEngine* engines[] = {&speex, &line, &nlms};
        for (AECEngine* engine : engines)
            for (size_t at = 0; at + frame <= near.size(); at += frame)
                engine->Process(far.data() + at, near.data() + at, out.data() + at);
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(lseek(capture, 0, SEEK_END), 0);
    close(capture);
}

TEST(EchoNlms, ZeroAmbientNeverDividesByZero) {
    NLMSCanceller canceller;
    canceller.SetAmbient(0);
    for (int i = 0; i < 4000; ++i) {
        const int16_t far = i < 100 ? int16_t(i % 2 ? 3000 : -3000) : 0;
        const int16_t out = canceller.Process(0, far);
        EXPECT_LE(std::abs(int(out)), 32767);
    }
    for (int i = 0; i < NLMSCanceller::taps; ++i) ASSERT_TRUE(std::isfinite(canceller.Taps()[i])) << i;
}

TEST(EchoEnginesTools, EachEngineRemovesTheEcho) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const auto p = makeEcho(dir);
    ASSERT_EQ(p.far.size(), 24000u);
    struct engineCase {
        const char* name;
        std::function<std::unique_ptr<AECEngine>()> make;
        double least;
    };
    const engineCase cases[] = {
        {"speex", [] { return std::make_unique<SpeexAECEngine>(64, frame, "AEC", 0, nullptr); }, 10},
        {"g168", [] { return std::make_unique<G168AECEngine>(32, frame, "AEC", 0, nullptr); }, 10},
        {"nlms", [] { return std::make_unique<DFSAECEngine>(-60, frame, "AEC", 0, nullptr); }, 20},
    };
    for (const auto& c : cases) {
        auto engine = c.make();
        EXPECT_GE(erle(p.near, runEngine(*engine, p.far, p.near)), c.least) << c.name;
    }
    // The base removes nothing and writes nothing.
    AECEngine base(64, frame, "AEC", 0, nullptr);
    std::vector<int16_t> out(frame, 5);
    base.Process(p.far.data(), p.near.data(), out.data());
    EXPECT_EQ(out, std::vector<int16_t>(frame, 5));
}

TEST(EchoEngines, ProcessInPlaceGivesTheSameOutput) {
    // The stack hands the frame to encode as near end and output at once.
    struct engineCase {
        const char* name;
        std::function<std::unique_ptr<AECEngine>()> make;
    };
    const engineCase cases[] = {
        {"speex", [] { return std::make_unique<SpeexAECEngine>(64, frame, "AEC", 0, nullptr); }},
        {"g168", [] { return std::make_unique<G168AECEngine>(32, frame, "AEC", 0, nullptr); }},
        {"nlms", [] { return std::make_unique<DFSAECEngine>(-60, frame, "AEC", 0, nullptr); }},
    };
    std::vector<int16_t> far(8000), near(8000);
    for (size_t i = 0; i < far.size(); ++i) {
        far[i] = int16_t(3000 * std::sin(double(i) * 0.31) + 2000 * std::sin(double(i) * 1.7));
        near[i] = int16_t((i >= echoDelay ? far[i - echoDelay] / 2 : 0) + 800 * std::sin(double(i) * 0.11));
    }
    for (const auto& c : cases) {
        auto apart = c.make(), inPlace = c.make();
        const auto expected = runEngine(*apart, far, near);
        auto frames = near;
        {
            const quietStdout quiet;
            for (size_t at = 0; at + frame <= frames.size(); at += frame)
                inPlace->Process(far.data() + at, frames.data() + at, frames.data() + at);
        }
        EXPECT_EQ(frames, expected) << c.name;
        EXPECT_GT(rms(expected), 0.0) << c.name;
    }
}
