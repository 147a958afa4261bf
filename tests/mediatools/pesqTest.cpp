// The speech quality measurement on espeak-ng speech and deterministic degradations of it made
// by sox (tests/mediatools/pesqSignals.sh): the anchors and orderings the scale promises,
// invariance to level and delay, determinism, and the inputs it refuses.
#include "mediatools/pesqMeasure.h"
#include "mediatools/pesqScore.h"

#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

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
        EXPECT_GE(s["ulaw"], 3.9);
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

} // namespace
} // namespace vq
