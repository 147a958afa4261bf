// The tone generator layer, driven tick by tick: tone packets, DTMF records, the play queue, the
// player below, audio from above and the commands it refuses.
#include "emulation/generator.h"

#include "common/frequencyPeak.h"
#include "core/testLayer.h"
#include "emuEventLog.h"
#include "emulation/playerControl.h"
#include "core/util/ToneGenerator.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vq;
using namespace vq::test;

namespace {

// Stands in for the media player layer: counts pauses and resumes and keeps what comes down.
class playerStandIn : public testLayer, public playerControl {
public:
    explicit playerStandIn(const std::string& type = "player") : testLayer(type) {}
    int pauses = 0, resumes = 0;
    std::vector<std::string> tags;
    void pause() override { ++pauses; }
    void resume() override { ++resumes; }
    int sendDown(std::unique_ptr<msg> packet) override {
        tags.push_back(packet->getProtocol());
        return testLayer::sendDown(std::move(packet));
    }
};

struct dtmfRecord {
    uint32_t kind, digit, duration, end;
};

dtmfRecord recordOf(const std::string& bytes) {
    dtmfRecord r{};
    std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

std::vector<int16_t> samplesOf(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

struct toneStack : ::testing::Test {
    playerStandIn below;
    generator layer;
    eventLog events;
    toneStack() {
        below.setLogLevel(0);
        below.addProtocol("generator", &layer);
        layer.setLogLevel(0);
        layer.setTag("g1");
        events.attach(layer);
    }
    // Runs a command; its reply, or "(failed)".
    std::string query(std::vector<std::string> words) {
        std::string reply;
        return layer.query(words, reply) ? reply : "(failed)";
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) layer.tick();
    }
    const std::vector<std::string>& sent() const { return below.downPayloads; }
    std::vector<std::string> eventTexts() {
        std::vector<std::string> out;
        for (const std::string& line : events.snapshot()) out.push_back(line.substr(std::string("event g1 ").size()));
        return out;
    }
};

} // namespace

TEST_F(toneStack, singleToneRepeatsItsPeriodUntilStoppedThenOneMorePacket) {
    EXPECT_EQ(query({"single", "425"}), "single as 425");
    ticks(3);
    ASSERT_EQ(sent().size(), 3u);
    std::vector<int16_t> cycles(320);   // 17 whole cycles of 425 Hz
    ToneGenerator().GenerateSingle(425, cycles.data(), 320, 2);
    std::vector<int16_t> all;
    for (const std::string& p : sent()) {
        ASSERT_EQ(p.size(), 320u);
        auto s = samplesOf(p);
        all.insert(all.end(), s.begin(), s.end());
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], cycles[i % 320]) << i;   // continuous across packets
    EXPECT_EQ(query({"Stop_Playing"}), "stopped");
    ticks(3);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"start single (425)\n", "stop\n"}));
    for (const std::string& tag : below.tags) EXPECT_EQ(tag, "player");
    EXPECT_EQ(below.pauses, 1);
    EXPECT_EQ(below.resumes, 1);
}

TEST_F(toneStack, tonesPlayTheFrequenciesAskedOverManyPackets) {
    // Two seconds of packets: a tone played from a table cut to a whole number of samples per
    // period drifts off (425 Hz from 18-sample periods plays as 444 Hz).
    struct toneCase {
        std::vector<std::string> command;
        std::vector<double> frequencies;
    };
    const toneCase cases[] = {
        {{"single", "425"}, {425}},
        {{"single", "697"}, {697}},
        {{"double", "350 440"}, {350, 440}},
        {{"double", "480 620"}, {480, 620}},
        {{"double", "1209 697"}, {1209, 697}},
    };
    for (const toneCase& c : cases) {
        below.downPayloads.clear();
        ASSERT_NE(query(c.command), "(failed)") << c.command[1];
        ticks(100);
        EXPECT_EQ(query({"Stop_Playing"}), "stopped");
        ticks(1);
        std::vector<int16_t> all;
        for (const std::string& p : sent()) {
            ASSERT_EQ(p.size(), 320u);
            auto s = samplesOf(p);
            all.insert(all.end(), s.begin(), s.end());
        }
        all.resize(100 * generator::samplesPerPacket);
        for (double f : c.frequencies) EXPECT_NEAR(frequencyPeak(all, generator::sampleRate, f), f, 2.0) << c.command[0] << " " << c.command[1];
    }
}

TEST_F(toneStack, aToneWhileAnotherPlaysIsAnsweredButNotHeard) {
    EXPECT_EQ(query({"single", "1000"}), "single as 1000");
    EXPECT_EQ(query({"single", "2000"}), "single as 2000");
    ticks(1);
    EXPECT_EQ(samplesOf(sent().back())[1], 11584);   // still 1000 Hz (8 samples a period)
    EXPECT_EQ(query({"Stop_Playing"}), "stopped");
    ticks(1);
    EXPECT_EQ(query({"single", "2000"}), "single as 2000");
    ticks(1);
    EXPECT_EQ(samplesOf(sent().back())[1], 0);   // 2000 Hz: 4 samples a period
    EXPECT_EQ(query({"double", "350 440"}), "double as 350 and 440");
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"start single (1000)\n", "stop\n", "start single (2000)\n"}));
}

TEST_F(toneStack, digitsGoAsRecordsTimedByTheirDuration) {
    EXPECT_EQ(query({"dtmf", "123", "100"}), "dtmf as 123");
    ticks(20);
    ASSERT_EQ(sent().size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
        ASSERT_EQ(sent()[i].size(), 16u);
        dtmfRecord r = recordOf(sent()[i]);
        EXPECT_EQ(r.kind, 1u);
        EXPECT_EQ(r.digit, uint32_t("123"[i / 5]));
        EXPECT_EQ(r.duration, 20u);
        EXPECT_EQ(r.end, i % 5 == 4 ? 1u : 0u) << i;   // each digit its own end
    }
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"start dtmf (1)\n", "start dtmf (2)\n", "start dtmf (3)\n",
                                                      "stop\n"}));
}

// A string of digits without a length (none, or 0: as a script without a duration sends it)
// plays every digit for the keypad's 100 ms; it once held the first digit for ever.
TEST_F(toneStack, severalDigitsWithoutDurationEachPlayTheKeypadsLength) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"dtmf", "123"}, {"dtmf", "123", "0"}, {"dtmf 123"}}) {
        below.downPayloads.clear();
        const size_t before = eventTexts().size();
        EXPECT_EQ(query(command), "dtmf as 123") << command[0];
        ticks(20);
        ASSERT_EQ(sent().size(), 15u) << command[0];
        for (size_t i = 0; i < 15; ++i) {
            EXPECT_EQ(recordOf(sent()[i]).digit, uint32_t("123"[i / 5])) << i;
            EXPECT_EQ(recordOf(sent()[i]).end, i % 5 == 4 ? 1u : 0u) << i;
        }
        const std::vector<std::string> said = eventTexts();
        EXPECT_EQ(std::vector<std::string>(said.begin() + long(before), said.end()),
                  (std::vector<std::string>{"start dtmf (1)\n", "start dtmf (2)\n", "start dtmf (3)\n", "stop\n"}));
    }
}

TEST_F(toneStack, oneWordDigitCommandAndDigitsWithoutDuration) {
    EXPECT_EQ(query({"dtmf:4 0"}), "dtmf as 4");
    ticks(30);
    EXPECT_EQ(sent().size(), 30u);   // no limit: one digit until stopped
    for (const std::string& p : sent()) EXPECT_EQ(recordOf(p).digit, uint32_t('4'));
    // Another digit always replaces the one that plays.
    EXPECT_EQ(query({"dtmf", "7", "40"}), "dtmf as 7");
    ticks(4);
    EXPECT_EQ(recordOf(sent()[30]).digit, uint32_t('7'));
    EXPECT_EQ(recordOf(sent()[31]).end, 1u);
    EXPECT_EQ(sent().size(), 32u);
}

TEST_F(toneStack, playQueueSendsTonesAndPausesAsTimed) {
    EXPECT_EQ(query({"Play", "single,1000,100,50", "double,350,440,100,0"}), "queued");
    ticks(30);
    ASSERT_EQ(sent().size(), 13u);
    std::vector<int16_t> dual(800);   // whole cycles of both: 7 of 350 Hz, 44 of 440 Hz
    ToneGenerator().GenerateDual(350, 440, dual.data(), 800, 2);
    for (size_t i = 0; i < 13; ++i) {
        auto s = samplesOf(sent()[i]);
        ASSERT_EQ(s.size(), 160u);
        if (i < 5) EXPECT_EQ(s[0], 16383) << i;                               // 1000 Hz from the start of its period
        else if (i < 7) EXPECT_EQ(s, std::vector<int16_t>(160, 0)) << i;      // silence
        else EXPECT_EQ(s[0], dual[((i - 7) * 160) % 800]) << i;
    }
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"start single (1000)\n", "stop\n", "start double (350,440)\n",
                                                      "stop\n"}));
    EXPECT_EQ(layer.queueState(), 0);
}

TEST_F(toneStack, pauseHoldsTheToneAndLetsAudioFromAbovePass) {
    testLayer above("top");
    EXPECT_EQ(query({"single", "1000"}), "single as 1000");
    EXPECT_EQ(layer.down(&above, packetOf("voice")), 0);   // refused while the tone is on
    ticks(1);
    EXPECT_EQ(query({"pause"}), "paused");                 // any case
    ticks(5);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(layer.down(&above, packetOf("voice")), 1);
    EXPECT_EQ(sent().back(), "voice");
    EXPECT_EQ(below.tags.back(), "player");
    EXPECT_EQ(query({"RESUME"}), "resumed");
    ticks(1);
    EXPECT_EQ(samplesOf(sent().back())[0], 16383);   // the period goes on where it stopped (160 = 20 x 8)
    EXPECT_EQ(query({"stop_playing"}), "stopped");
    ticks(2);
    EXPECT_EQ(layer.down(&above, packetOf("voice again")), 1);
}

TEST_F(toneStack, refusedCommandsChangeNothing) {
    const std::vector<std::vector<std::string>> refused = {
        {"single", "9000"},                   // no sample in a period
        {"double", "9000 440"},               // above the sampling rate
        {"double", "350"},                    // the pair travels as one word
        {"Play", "single,0,100,100"},         // no tone of 0 Hz in a queue
        {"Play", "single,1000,20,0", "dtmf,"}, // a digit item without its digit
        {"Single", "1000"},                   // direct commands in lower case only
        {"dtmf"},
        {"unknown", "1"},
    };
    for (const auto& words : refused) EXPECT_EQ(query(words), "(failed)") << words[0];
    ticks(3);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events.snapshot().empty());
    EXPECT_EQ(query({"double", "200 301"}), "double as 200 and 301");   // 8000 samples: no longer cut
    EXPECT_EQ(query({"single", "0"}), "single as 0");                   // stops instead
    EXPECT_EQ(query({"Play"}), "(failed)");
}

TEST_F(toneStack, onlyAPlayerBelowIsPausedAndResumed) {
    playerStandIn rtp("rtp");
    generator onRtp;
    onRtp.setLogLevel(0);
    rtp.addProtocol("generator", &onRtp);
    std::string reply;
    ASSERT_TRUE(onRtp.query({"single", "425"}, reply));
    onRtp.tick();
    ASSERT_TRUE(onRtp.query({"Stop_Playing"}, reply));
    onRtp.tick();
    EXPECT_EQ(rtp.pauses + rtp.resumes, 0);
    EXPECT_EQ(rtp.downPayloads.size(), 2u);

    ASSERT_EQ(query({"Play", "single,425,40,40", "dtmf,5,40,0"}), "queued");
    ticks(10);
    EXPECT_EQ(below.pauses, 2);
    EXPECT_EQ(below.resumes, 2);
}

// The layers of a graph are all closed before the first one is deleted: from then on no tick may
// send through a layer below that is about to go.
TEST_F(toneStack, closingEndsTheTick) {
    ASSERT_TRUE(layer.init());
    ASSERT_EQ(query({"single", "425"}), "single as 425");
    uint64_t due = 0;
    ASSERT_TRUE(layer.getTimer().nextDue(due));
    EXPECT_TRUE(layer.close());
    EXPECT_FALSE(layer.getTimer().nextDue(due));
}
