// The speech quality measurement on espeak-ng speech and deterministic degradations of it made
// by sox (tests/mediatools/pesqSignals.sh): the anchors and orderings the scale promises,
// invariance to level and delay, determinism, and the inputs it refuses.
#include "mediatools/pesqMeasure.h"
#include "mediatools/pesqScore.h"

#include "common/tempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vq {
namespace {

bool havePeers() {
    return std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") == 0;
}

class pesqSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new test::tempDir();
        if (!havePeers()) return;
        std::string cmd = std::string("sh '") + VQ_SOURCE_DIR + "/tests/mediatools/pesqSignals.sh' '" +
                          folder->path.string() + "' short >/dev/null 2>&1";
        made = std::system(cmd.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        if (!made) GTEST_SKIP() << "espeak-ng and sox are needed to make the speech signals";
    }
    static std::string file(const std::string& kind, int rate) {
        return *folder / (kind + "-" + std::to_string(rate) + ".raw");
    }
    static double scoreOf(const std::string& kind, int rate) {
        return pesqCompare(file("ref", rate), file(kind, rate), rate);
    }
    static inline test::tempDir* folder = nullptr;
    static inline bool made = false;
};

TEST_F(pesqSignals, AnchorsAndOrderingHoldAtBothRates) {
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        std::map<std::string, double> s;
        for (const char* kind : {"identical", "delayed", "quiet", "ulaw", "noise20", "noise5", "clipped"}) {
            s[kind] = scoreOf(kind, rate);
            EXPECT_GE(s[kind], -0.5) << kind;
            EXPECT_LE(s[kind], 4.5) << kind;
        }
        EXPECT_GE(s["identical"], 4.4);
        EXPECT_NEAR(s["delayed"], s["identical"], 0.2);
        EXPECT_NEAR(s["quiet"], s["identical"], 0.1);  // a quarter of the level
        // Quantisation noise in the valleys between the harmonics of synthetic speech weighs
        // on the asymmetric disturbance: 3.8 at 8000 Hz, 4.0 at 16000 Hz.
        EXPECT_GE(s["ulaw"], 3.7);
        EXPECT_LT(s["ulaw"], s["identical"]);
        EXPECT_LE(s["noise20"], 3.6);
        EXPECT_LT(s["noise5"], s["noise20"]);
        EXPECT_LT(s["clipped"], s["ulaw"]);
    }
}

// A muted or one-way call: nothing audible arrives, and the score must say so, also when the
// reference pauses for long.
TEST_F(pesqSignals, SilenceAndNearSilenceScoreAsBad) {
    for (int rate : {8000, 16000})
        for (auto [reference, kind] : {std::pair{"ref", "silence"}, {"ref", "alawsilence"}, {"ref", "offset"},
                                       {"ref", "nearsilence"}, {"sparse", "sparsesilence"}}) {
            double score = pesqCompare(file(reference, rate), file(kind, rate), rate);
            EXPECT_GE(score, -0.5) << kind << " " << rate;
            EXPECT_LE(score, 1.5) << kind << " " << rate;
        }
}

TEST_F(pesqSignals, FindsTheDelayToTheSample) {
    for (int rate : {8000, 16000}) {
        auto read = [&](const std::string& kind) {
            std::string bytes = test::readFile(file(kind, rate));
            std::vector<int16_t> samples(bytes.size() / 2);
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
            return samples;
        };
        EXPECT_EQ(pesqMeasure::delay(read("ref"), read("delayed"), rate), rate / 10) << rate;
        // The other way round the degraded signal is early.
        EXPECT_EQ(pesqMeasure::delay(read("delayed"), read("ref"), rate), -rate / 10) << rate;
    }
}

// Over a minute of each signal is aligned in place and prepared again for the model, so as not
// to be held twice: the same speech and degradation, repeated, scores as the short pair does.
TEST_F(pesqSignals, ALongPairScoresAsItsShortPartDoes) {
    auto read = [&](const std::string& kind) {
        std::string bytes = test::readFile(file(kind, 8000));
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    };
    auto repeated = [](const std::vector<int16_t>& part) {
        std::vector<int16_t> whole;
        while (whole.size() < 61 * 8000) whole.insert(whole.end(), part.begin(), part.end());
        return whole;
    };
    const std::vector<int16_t> reference = read("ref"), longReference = repeated(reference);
    for (const char* kind : {"noise20", "ulaw"}) {
        const std::vector<int16_t> degraded = read(kind);
        EXPECT_NEAR(pesqMeasure::score(longReference, repeated(degraded), 8000),
                    pesqMeasure::score(reference, degraded, 8000), 0.1)
            << kind;
    }
}

TEST_F(pesqSignals, ScoringIsDeterministicAndSafeOnSeveralThreads) {
    float alone = pesqCompare(file("ref", 8000), file("noise20", 8000), 8000);
    float again = 0, other = 0;
    std::thread t([&] { again = pesqCompare(file("ref", 8000), file("noise20", 8000), 8000); });
    std::thread u([&] { other = float(pesqScore(file("ref", 8000), file("noise20", 8000), 8000)); });
    t.join();
    u.join();
    EXPECT_EQ(std::memcmp(&alone, &again, sizeof alone), 0);
    EXPECT_EQ(std::memcmp(&alone, &other, sizeof alone), 0);
}

TEST_F(pesqSignals, RefusesWhatItCannotMeasure) {
    const std::string ref = file("ref", 8000), deg = file("noise20", 8000);
    std::string bytes = test::readFile(ref);
    test::writeFile(*folder / "odd.raw", bytes + "x");
    test::writeFile(*folder / "short.raw", bytes.substr(0, 2 * 1999));  // under 0.25 s
    test::writeFile(*folder / "tiny.raw", std::string(10, '\1'));
    test::writeFile(*folder / "silence.raw", std::string(bytes.size(), '\0'));
    struct row {
        const char* what;
        std::string reference, degraded;
        int rate;
    };
    const row failing[] = {
        {"rate 11025", ref, deg, 11025},
        {"rate 0", ref, deg, 0},
        {"missing reference", *folder / "none.raw", deg, 8000},
        {"missing degraded", ref, *folder / "none.raw", 8000},
        {"half a sample", *folder / "odd.raw", deg, 8000},
        {"short degraded", ref, *folder / "short.raw", 8000},
        {"short reference", *folder / "short.raw", deg, 8000},
    };
    for (const row& r : failing)
        EXPECT_EQ(pesqCompare(r.reference, r.degraded, r.rate), -5.0f) << r.what;
    EXPECT_EQ(pesqScore(*folder / "tiny.raw", deg, 8000), -0.5);
    EXPECT_EQ(pesqScore(*folder / "none.raw", deg, 8000), -0.5);
    // Silence against speech is measured: a lost signal scores in range and clearly lower.
    float silent = pesqCompare(ref, *folder / "silence.raw", 8000);
    EXPECT_GE(silent, -0.5f);
    EXPECT_LT(silent, 4.0f);
}

// What counts as audible is the power in the level alignment's band, 350 to 3250 Hz, as the
// whole-signal filter of the recommendation draws it: a full-scale tone 50 Hz outside the band
// carries nothing there, one inside it does, at both rates (slow fades in and out, so the tone's
// own edges spread nothing into the band).
TEST(pesqBand, OnlyTheLevelBandIsHeard) {
    const struct {
        double hz, amplitude;
        bool silent;
    } rows[] = {{300, 30000, true},  {3300, 30000, true},  {200, 30000, true}, {3500, 30000, true},
                {400, 30000, false}, {3200, 30000, false}, {1000, 4, false},   {1000, 1, true}};
    for (int rate : {8000, 16000})
        for (const auto& r : rows) {
            std::vector<int16_t> x(size_t(rate) * 2);
            for (size_t i = 0; i < x.size(); ++i) {
                const double fade = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(x.size()));
                x[i] = int16_t(std::lround(r.amplitude * fade * std::sin(2 * M_PI * r.hz * double(i) / rate)));
            }
            EXPECT_EQ(pesqMeasure::silent(x, rate), r.silent) << r.hz << " Hz at " << rate;
        }
}

// The table of degradations of two voices at both rates: what the scale promises for each
// degradation of the same speech (made by sox, ffmpeg and the G.729 library).
class pesqTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!havePeers() || std::system("command -v ffmpeg >/dev/null") != 0) return;
        made = true;
        for (const char* voice : {"en-us", "en-gb+f3"}) {
            folders.push_back(new test::tempDir());
            std::string cmd = std::string("sh '") + VQ_SOURCE_DIR + "/tests/mediatools/pesqSignals.sh' '" +
                              folders.back()->path.string() + "' short '" + voice + "' >/dev/null 2>&1";
            made = made && std::system(cmd.c_str()) == 0 && g729(*folders.back());
        }
    }
    static void TearDownTestSuite() {
        for (test::tempDir* d : folders) delete d;
        folders.clear();
        for (auto& [kind, d] : recordings) delete d;
        recordings.clear();
    }
    void SetUp() override {
        if (!made) GTEST_SKIP() << "espeak-ng, sox and ffmpeg are needed to make the speech signals";
    }
    // G.729 (Annex A, no VAD) of the reference, at 16000 Hz through 8000 Hz.
    static bool g729(const test::tempDir& d) {
        const std::string raw8 = "-t raw -r 8000 -c 1 -b 16 -e signed", raw16 = "-t raw -r 16000 -c 1 -b 16 -e signed";
        auto code = [](const std::string& in, const std::string& out) {
            std::string bytes = test::readFile(in);
            std::vector<int16_t> x(bytes.size() / 2);
            std::memcpy(x.data(), bytes.data(), x.size() * 2);
            bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
            bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
            std::vector<int16_t> y;
            for (size_t at = 0; at + 80 <= x.size(); at += 80) {
                uint8_t frame[10];
                uint8_t length = 0;
                int16_t decoded[80];
                bcg729Encoder(enc, x.data() + at, frame, &length);
                bcg729Decoder(dec, frame, length, 0, 0, 0, decoded);
                y.insert(y.end(), decoded, decoded + 80);
            }
            closeBcg729EncoderChannel(enc);
            closeBcg729DecoderChannel(dec);
            test::writeFile(out, std::string(reinterpret_cast<const char*>(y.data()), y.size() * 2));
        };
        code(d / "ref-8000.raw", d / "g729-8000.raw");
        // Repeatable resampling (sox seeds its dither afresh on every call otherwise).
        const std::string down = "sox -R " + raw16 + " '" + (d / "ref-16000.raw") + "' " + raw8 + " '" +
                                 (d / "ref16to8.raw") + "'";
        if (std::system(down.c_str()) != 0) return false;
        code(d / "ref16to8.raw", d / "g729at8.raw");
        const std::string up = "sox -R " + raw8 + " '" + (d / "g729at8.raw") + "' " + raw16 + " '" +
                               (d / "g729-16000.raw") + "'";
        return std::system(up.c_str()) == 0;
    }
    // The recorded speech ("recorded", or "telephone": limited to the telephone band) with its
    // degradations, made once; nothing when the speaker test's recordings are missing.
    static const test::tempDir* recorded(const std::string& kind) {
        if (::access("/usr/share/sounds/alsa/Front_Center.wav", R_OK) != 0) return nullptr;
        auto found = recordings.find(kind);
        if (found != recordings.end()) return found->second;
        auto* d = new test::tempDir();
        const std::string cmd = std::string("sh '") + VQ_SOURCE_DIR + "/tests/mediatools/pesqSignals.sh' '" +
                                d->path.string() + "' short " + kind + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0 || !g729(*d)) {
            delete d;
            d = nullptr;
        }
        return recordings[kind] = d;
    }
    static inline std::vector<test::tempDir*> folders;
    static inline std::map<std::string, test::tempDir*> recordings;
    static inline bool made = false;
};

TEST_F(pesqTable, DegradationsOfTwoVoicesScoreInOrderAtBothRates) {
    for (size_t v = 0; v < folders.size(); ++v)
        for (int rate : {8000, 16000}) {
            const test::tempDir& d = *folders[v];
            auto score = [&](const char* reference, const char* kind) {
                auto file = [&](const char* k) { return d / (std::string(k) + "-" + std::to_string(rate) + ".raw"); };
                return pesqCompare(file(reference), file(kind), rate);
            };
            std::map<std::string, double> s;
            for (const char* kind : {"identical", "silence", "offset", "nearsilence", "noise30", "noise20", "noise10",
                                     "noise0", "ulaw", "g729", "gsm", "g726"})
                s[kind] = score("ref", kind);
            for (const char* kind : {"phrasesdelayed", "jump25", "jump80", "jump100"}) s[kind] = score("phrases", kind);
            std::string line = "voice " + std::to_string(v) + " at " + std::to_string(rate) + ":";
            for (auto& [kind, value] : s) {
                char text[64];
                std::snprintf(text, sizeof text, " %s %.2f", kind.c_str(), value);
                line += text;
            }
            SCOPED_TRACE(line);
            std::printf("%s\n", line.c_str());
            EXPECT_DOUBLE_EQ(s["identical"], 4.5);
            for (const char* kind : {"silence", "offset", "nearsilence"}) EXPECT_LE(s[kind], 1.5) << kind;
            EXPECT_GT(s["noise30"], s["noise20"]);
            EXPECT_GT(s["noise20"], s["noise10"]);
            EXPECT_GT(s["noise10"], s["noise0"]);
            // Speech under white noise as loud as itself is bad, not off the bottom of the scale:
            // the gain the degraded signal is given follows each frame, so the noise of a pause
            // does not turn the next syllable down.
            EXPECT_GE(s["noise0"], 0.5);
            EXPECT_GE(s["noise10"], 1.25);
            // A delay that changes in the pauses costs nothing against one that stays.
            for (const char* kind : {"jump25", "jump80", "jump100"})
                EXPECT_NEAR(s[kind], s["phrasesdelayed"], 0.3) << kind;
            // G.711 above the low-rate codecs, G.726 at 16 kbit/s below them. (On this perfectly
            // periodic synthetic speech G.729 and GSM 06.10 come out close, within 0.2 of each
            // other either way: both fill the valleys between its harmonics.)
            EXPECT_GT(s["ulaw"], std::max(s["g729"], s["gsm"]));
            EXPECT_GT(std::min(s["g729"], s["gsm"]), s["g726"]);
            EXPECT_NEAR(s["g729"], s["gsm"], 0.2);
        }
}

// Recorded human speech (the channel names of ALSA's speaker test) through the same codecs: the
// scores keep the order of the codecs' published ranges at both rates, G.711 above G.729 above
// GSM 06.10 above G.726 at 16 kbit/s, G.729 above GSM here unlike on synthetic speech. Limited to
// the telephone band, as the speech of narrowband codec tests is, G.711 reaches its published
// range (4.3 and up). As they are, many of the recordings' voiced frames hold their power below
// 300 Hz, 50 to 60 dB above the bands over 1 kHz, and a frame's G.711 noise, white and as loud as
// the frame's level, fills those weak bands: the reference implementation scores them as low.
TEST_F(pesqTable, RecordedSpeechScoresTheCodecsInTheirPublishedOrder) {
    if (::access("/usr/share/sounds/alsa/Front_Center.wav", R_OK) != 0)
        GTEST_SKIP() << "the speaker test's recordings (alsa-utils) are needed";
    const struct {
        const char* material;
        double lowestG711;
    } rows[] = {{"recorded", 3.7}, {"telephone", 4.3}};
    for (const auto& r : rows) {
        const test::tempDir* d = recorded(r.material);
        ASSERT_NE(d, nullptr) << r.material;
        for (int rate : {8000, 16000}) {
            auto file = [&](const char* kind) { return *d / (std::string(kind) + "-" + std::to_string(rate) + ".raw"); };
            std::map<std::string, double> s;
            for (const char* kind : {"identical", "ulaw", "g729", "gsm", "g726"}) s[kind] = pesqCompare(file("ref"), file(kind), rate);
            char line[160];
            std::snprintf(line, sizeof line, "%s speech at %d: ulaw %.2f g729 %.2f gsm %.2f g726 %.2f", r.material, rate,
                          s["ulaw"], s["g729"], s["gsm"], s["g726"]);
            SCOPED_TRACE(line);
            std::printf("%s\n", line);
            EXPECT_DOUBLE_EQ(s["identical"], 4.5);
            EXPECT_GE(s["ulaw"], r.lowestG711);
            EXPECT_GT(s["ulaw"], s["g729"]);
            EXPECT_GT(s["g729"], s["gsm"]);
            EXPECT_GT(s["gsm"], s["g726"]);
        }
    }
}

// The scores of the recommendation's own reference implementation on the same pairs (its
// published C code run on these files): recorded speech as it is and limited to the telephone
// band, and the first synthetic voice, through the codecs, noise and delays that change in the
// pauses. Every stage takes part: level and filters, the utterances' alignment and split (the
// jumps), the auditory transform, disturbance and aggregation, and the realignment of runs of bad
// frames (the noise as loud as the speech). The two agree to within single precision's rounding.
TEST_F(pesqTable, ScoresAreThoseOfTheReferenceImplementation) {
    if (::access("/usr/share/sounds/alsa/Front_Center.wav", R_OK) != 0)
        GTEST_SKIP() << "the speaker test's recordings (alsa-utils) are needed";
    const struct {
        const char* material;  // "synthetic": the first voice of the table
        int rate;
        const char* reference;
        const char* degraded;
        double score;
    } rows[] = {
        {"recorded", 8000, "ref", "ulaw", 3.845067},       {"recorded", 8000, "ref", "g729", 3.506220},
        {"recorded", 8000, "ref", "gsm", 3.416261},        {"recorded", 8000, "ref", "g726", 2.805995},
        {"recorded", 8000, "ref", "noise20", 2.465992},    {"recorded", 8000, "ref", "noise0", 1.399227},
        {"recorded", 16000, "ref", "ulaw", 3.970016},      {"recorded", 16000, "ref", "g729", 3.429969},
        {"recorded", 16000, "ref", "gsm", 3.383595},       {"recorded", 16000, "ref", "noise20", 2.520359},
        {"telephone", 8000, "ref", "ulaw", 4.347022},      {"telephone", 8000, "ref", "g729", 3.667271},
        {"telephone", 8000, "ref", "gsm", 3.469770},       {"telephone", 8000, "ref", "g726", 2.978733},
        {"telephone", 16000, "ref", "ulaw", 4.407441},     {"telephone", 16000, "ref", "g729", 3.583816},
        {"telephone", 16000, "ref", "gsm", 3.421973},      {"synthetic", 8000, "ref", "g729", 2.658944},
        {"synthetic", 8000, "ref", "gsm", 2.717599},       {"synthetic", 8000, "phrases", "jump80", 4.495540},
        {"synthetic", 16000, "ref", "g729", 2.571926},     {"synthetic", 16000, "ref", "gsm", 2.580831},
        {"synthetic", 16000, "phrases", "jump100", 4.498657}, {"synthetic", 16000, "ref", "noise0", 0.693123},
    };
    for (const auto& r : rows) {
        const test::tempDir* d = std::string(r.material) == "synthetic" ? folders.front() : recorded(r.material);
        ASSERT_NE(d, nullptr) << r.material;
        auto file = [&](const char* kind) { return *d / (std::string(kind) + "-" + std::to_string(r.rate) + ".raw"); };
        EXPECT_NEAR(pesqCompare(file(r.reference), file(r.degraded), r.rate), r.score, 1e-3)
            << r.material << " " << r.degraded << " at " << r.rate;
    }
}

} // namespace
} // namespace vq
