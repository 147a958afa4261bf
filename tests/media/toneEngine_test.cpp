// The tone detector: DTMF digits from sox and spandsp, the fax calling tone's cadence, and
// silence for noise and other tones.
#include "media/ToneEngine.h"

#include "media/DTMFEngine.h"
#include "media/toneTools.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <string>
#include <vector>

using namespace vq;
using namespace vq::test;

namespace {

constexpr int blockSize = 256;

struct report {
    size_t at;       // samples fed when it came
    bool dtmf, cng;
    char digit;
};

// Feeds the audio in blocks, one Detect per block, and collects what it reports.
std::vector<report> detectAll(ToneEngine& engine, const std::vector<int16_t>& audio, int block = blockSize) {
    std::vector<report> reports;
    for (size_t at = 0; at < audio.size(); at += size_t(block)) {
        const int n = int(std::min(audio.size() - at, size_t(block)));
        int dtmf = -1, cng = -1;
        char digit = 0;
        if (engine.Detect(audio.data() + at, n, &dtmf, &cng, &digit)) {
            EXPECT_EQ(dtmf + cng, 1) << "exactly one flag per report";
            reports.push_back({at + size_t(n), dtmf == 1, cng == 1, digit});
        }
    }
    return reports;
}

std::string digitsOf(const std::vector<report>& reports) {
    std::string digits;
    for (const auto& r : reports)
        if (r.dtmf) digits += r.digit;
    return digits;
}

// The seconds the CNG cadence reads: the audio fed so far, as the stream's clock would give it.
int64_t fedSeconds = 0;
int64_t fedClock() {
    return 1700000000 + fedSeconds;
}

} // namespace

TEST(ToneEngine, NearestKeypadFrequency) {
    const std::pair<int, int> cases[] = {{1190, 1209}, {1260, 0}, {1258, 1209}, {1259, 0},   {697, 697},
                                         {720, 697},   {746, 770}, {990, 941},  {991, 0},    {1100, 0},
                                         {1680, 1633}, {600, 0}};
    for (auto [f, expected] : cases) EXPECT_EQ(ToneEngine::NearestDTMFFrequency(f), expected) << f;
}

TEST(ToneEngine, GridCodesAndDigits) {
    struct codeCase {
        int f1, f2, code;
        char digit;
    };
    const codeCase cases[] = {{1209, 697, 1, '1'}, {697, 1209, 1, '1'}, {1336, 941, 10, '0'}, {941, 1477, ToneEngine::codeHash, '#'},
                              {941, 1209, 15, '*'}, {941, 1633, 14, 'D'}, {852, 1633, 13, 'C'}, {770, 1477, 6, '6'},
                              {697, 770, 0, 0},      {1209, 1336, 0, 0},  {0, 1209, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ToneEngine::DTMFCode(c.f1, c.f2), c.code) << c.f1 << "+" << c.f2;
        EXPECT_EQ(ToneEngine::CodeToDigit(c.code), c.digit) << c.code;
    }
    EXPECT_EQ(ToneEngine::CodeToDigit(ToneEngine::codeCNG), 0);
}

TEST(ToneEngine, TransformNeedsMoreThanOneBlockBuffered) {
    ToneEngine engine(blockSize, 0, nullptr);
    std::vector<int16_t> samples(blockSize, 100);
    EXPECT_FALSE(engine.AddSamples(samples.data(), blockSize));
    EXPECT_EQ(engine.BufferedSamples(), blockSize);
    EXPECT_TRUE(engine.AddSamples(samples.data(), 1));
    EXPECT_EQ(engine.BufferedSamples(), 1);
    // 160 samples are 20 ms of the detector's clock.
    ToneEngine clocked(blockSize, 0, nullptr);
    clocked.AddSamples(samples.data(), 160);
    EXPECT_EQ(clocked.Clock(), 20u);
}

TEST(ToneEngine, PeaksOfAKeypadPairLandOnTheirFrequencies) {
    ToneEngine engine(blockSize, 0, nullptr);
    DTMFEngine generator(256, 8000);
    std::vector<int16_t> samples(blockSize + 1);
    generator.GenerateDigit('D', samples.data(), int(samples.size()), 2, true);
    ASSERT_TRUE(engine.AddSamples(samples.data(), int(samples.size())));
    ASSERT_EQ(engine.Candidates().size(), 2u);
    EXPECT_EQ(ToneEngine::DTMFCode(ToneEngine::NearestDTMFFrequency(engine.Candidates()[0]),
                                   ToneEngine::NearestDTMFFrequency(engine.Candidates()[1])),
              14);
    EXPECT_EQ(engine.LastCode(), 14);
}

TEST(ToneEngine, EveryGeneratedKeyIsDetected) {
    // Tones that fall between two bins (770 Hz lies at bin 24.6) count as well as those on a bin.
    for (char key : std::string("0123456789*#ABCD")) {
        for (int offset : {0, 100}) {
            DTMFEngine generator(256, 8000);
            std::vector<int16_t> audio(size_t(offset), 0), tone(800);
            generator.GenerateDigit(key, tone.data(), 800, 2, true);
            audio.insert(audio.end(), tone.begin(), tone.end());
            audio.insert(audio.end(), 2000, 0);
            ToneEngine engine(blockSize, 0, nullptr);
            EXPECT_EQ(digitsOf(detectAll(engine, audio)), std::string(1, key)) << key << offset;
        }
    }
}

TEST(ToneEngine, ShortCodesAreNotReported) {
    // 30 ms of a digit stays below the 50 ms minimum; 100 ms is one report.
    struct durationCase {
        int samples;
        std::string expected;
    };
    for (const auto& c : {durationCase{240, ""}, durationCase{800, "1"}}) {
        ToneEngine engine(blockSize, 0, nullptr);
        DTMFEngine generator(256, 8000);
        std::vector<int16_t> audio(size_t(c.samples));
        generator.GenerateDigit('1', audio.data(), c.samples, 2, true);
        audio.insert(audio.end(), 4000, 0);
        EXPECT_EQ(digitsOf(detectAll(engine, audio)), c.expected) << c.samples;
    }
}

TEST(ToneEngineTools, SoxDigitIsReportedOncePerKeyPress) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const auto press = soxSynth(dir, "synth 0.1 sin 852 sin 1209 pad 0.1 0.1");
    ASSERT_FALSE(press.empty());
    std::vector<int16_t> audio;
    for (int i = 0; i < 3; ++i) audio.insert(audio.end(), press.begin(), press.end());
    ToneEngine engine(blockSize, 0, nullptr);
    const auto reports = detectAll(engine, audio);
    EXPECT_EQ(digitsOf(reports), "777");
    for (const auto& r : reports) EXPECT_TRUE(r.dtmf && !r.cng);
}

// The bottom row of the keypad from sox: '#' and '*' are told apart.
TEST(ToneEngineTools, SoxStarAndHashAreReportedAsThemselves) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const std::string keys = "#9*#0";
    const char* const tones[] = {"sin 941 sin 1477", "sin 852 sin 1477", "sin 941 sin 1209", "sin 941 sin 1477",
                                 "sin 941 sin 1336"};
    std::vector<int16_t> audio;
    for (const char* tone : tones) {
        const auto press = soxSynth(dir, std::string("synth 0.1 ") + tone + " pad 0.1 0.1");
        ASSERT_FALSE(press.empty());
        audio.insert(audio.end(), press.begin(), press.end());
    }
    ToneEngine engine(blockSize, 0, nullptr);
    EXPECT_EQ(digitsOf(detectAll(engine, audio)), keys);
}

TEST(ToneEngineTools, FaxCallingToneIsReportedAfterTheThirdBurst) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const auto bursts = soxSynth(dir, "synth 0.5 sin 1100 pad 0 3 repeat 2");
    ASSERT_EQ(bursts.size(), 3u * 28000u);
    setFrameworkTimeSource(fedClock);
    ToneEngine engine(blockSize, 0, nullptr);
    std::vector<report> reports;
    for (size_t at = 0; at + blockSize <= bursts.size(); at += blockSize) {
        fedSeconds = int64_t(at / 8000);
        int dtmf = 0, cng = 0;
        char digit = 0;
        if (engine.Detect(bursts.data() + at, blockSize, &dtmf, &cng, &digit)) reports.push_back({at, dtmf == 1, cng == 1, digit});
    }
    setFrameworkTimeSource(nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].cng);
    EXPECT_FALSE(reports[0].dtmf);
    // At the end of the third burst, which starts at 7 s.
    EXPECT_GE(reports[0].at, 7u * 8000u + 4000u);
    EXPECT_LT(reports[0].at, 7u * 8000u + 5000u);
}

TEST(ToneEngineTools, NoiseAndOtherTonesReportNothing) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    tempDir dir;
    const char* effects[] = {
        "synth 3 sin 1000 vol 0.5",
        "synth 3 pinknoise vol 0.5",
        "synth 3 brownnoise vol 0.8 tremolo 4 90",
        "synth 3 whitenoise vol 0.3 sinc 300-3400",
        // A single 1100 Hz burst: calling tone without its cadence.
        "synth 0.5 sin 1100 pad 0 2",
    };
    for (const char* e : effects) {
        const auto audio = soxSynth(dir, e);
        ASSERT_FALSE(audio.empty()) << e;
        ToneEngine engine(blockSize, 0, nullptr);
        EXPECT_TRUE(detectAll(engine, audio).empty()) << e;
    }
}

TEST(ToneEngineTools, SpandspDigitsAtMinus20AreDetected) {
    const std::string keys = "0123456789*#ABCD";
    for (char key : keys) {
        dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
        dtmf_tx_set_level(tx, -20, 0);
        dtmf_tx_set_timing(tx, 100, 100);
        const char digit[2] = {key, 0};
        dtmf_tx_put(tx, digit, 1);
        std::vector<int16_t> audio(4000, 0);
        const int made = dtmf_tx(tx, audio.data(), int(audio.size()));
        dtmf_tx_free(tx);
        ASSERT_GT(made, 800) << key;
        ToneEngine engine(blockSize, 0, nullptr);
        EXPECT_EQ(digitsOf(detectAll(engine, audio)), std::string(1, key)) << key;
    }
}

TEST(ToneEngine, LongInputIsTakenInPieces) {
    // 60 s in one call: far more than the 50 blocks the buffer holds.
    DTMFEngine generator(256, 8000);
    std::vector<int16_t> audio(480000, 0);
    generator.GenerateDigit('5', audio.data() + 8000, 800, 2, true);
    ToneEngine engine(blockSize, 0, nullptr);
    int dtmf = 0, cng = 0;
    char digit = 0;
    engine.Detect(audio.data(), int(audio.size()), &dtmf, &cng, &digit);
    EXPECT_EQ(engine.Clock(), 60000u);
    EXPECT_LE(engine.BufferedSamples(), blockSize);
    // The queued changes come out one per call.
    bool found = digit == '5';
    std::vector<int16_t> none;
    for (int i = 0; i < 4 && !found; ++i)
        found = engine.Detect(audio.data(), blockSize + 1, &dtmf, &cng, &digit) && digit == '5';
    EXPECT_TRUE(found);
}
