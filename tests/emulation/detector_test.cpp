// The tone detector layer: digits and tones in audio blocks and in event texts, sequences, the
// tone list and the generator's own tones.
#include "emulation/detector.h"

#include "core/testLayer.h"
#include "emuEventLog.h"
#include "emulation/generator.h"
#include "core/util/ToneGenerator.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vq;
using namespace vq::test;

namespace {

// 160 samples (one 20 ms packet) of a tone pair, a single tone or silence.
std::string block(unsigned f1, unsigned f2 = 0, double level = 0.6) {
    std::string bytes(320, '\0');
    for (int i = 0; i < 160; ++i) {
        double v = 0;
        if (f1) v += std::cos(6.2831853 * f1 * i / 8000.0);
        if (f2) v += std::cos(6.2831853 * f2 * i / 8000.0);
        int16_t s = int16_t(v * level * 32767.0 / (f2 ? 2 : 1));
        bytes[2 * i] = char(s & 0xff);
        bytes[2 * i + 1] = char((s >> 8) & 0xff);
    }
    return bytes;
}

struct detectStack : ::testing::Test {
    testLayer below{"rtp"};
    detector layer;
    testLayer top{"top"};
    eventLog events;
    detectStack() {
        for (protocol* p : {static_cast<protocol*>(&below), static_cast<protocol*>(&layer), static_cast<protocol*>(&top)})
            p->setLogLevel(0);
        below.addProtocol("detector", &layer);
        layer.addProtocol("top", &top);
        top.indexResult = 1;
        top.indexKey = "top";
        top.sendUpResult = 2;
        layer.setTag("d1");
        events.attach(layer);
    }
    void feed(const std::string& audio, const std::string& eventText = "") {
        auto m = packetOf(audio);
        m->setEventText(eventText);
        below.in(std::move(m), false);
    }
    void digit(char d, int blocks = 3) {
        unsigned high = 0, low = 0;
        ToneGenerator().GetDigitFrequencies(d, high, low);
        for (int i = 0; i < blocks; ++i) feed(block(low, high));
        feed(block(0));
    }
    std::string query(std::vector<std::string> words) {
        std::string reply;
        return layer.query(words, reply) ? reply : "(failed)";
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& line : events.snapshot()) out.push_back(line.substr(std::string("event d1 ").size()));
        return out;
    }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(detectStack, steadyDigitStartsOnceAndStopsWithItsDigit) {
    digit('5', 4);
    EXPECT_EQ(texts(), (strings{"start dtmf 5\n", "stop dtmf 5\n", "5\n"}));
    EXPECT_TRUE(top.upPayloads.empty());   // consumed without Three_Way
}

TEST_F(detectStack, everyKeypadDigitIsRecognised) {
    const std::string keys = "0123456789ABCD*#";
    for (char d : keys) digit(d);
    strings expected;
    for (char d : keys) {
        expected.push_back(std::string("start dtmf ") + d + "\n");
        expected.push_back(std::string("stop dtmf ") + d + "\n");
        expected.push_back(std::string(1, d) + "\n");
    }
    EXPECT_EQ(texts(), expected);
}

TEST_F(detectStack, audioFromSeveralSendersIsAnalysedWithoutInstances) {
    for (const char* sender : {"192.168.31.1+5000", "192.168.31.1+5002"}) {
        auto m = packetOf(block(770, 1336));
        m->setAccessId(sender);
        below.in(std::move(m), false);
        auto quiet = packetOf(block(0));
        quiet->setAccessId(sender);
        below.in(std::move(quiet), false);
    }
    EXPECT_EQ(texts(), (strings{"start dtmf 5\n", "stop dtmf 5\n", "5\n", "start dtmf 5\n", "stop dtmf 5\n", "5\n"}));
}

TEST_F(detectStack, tonesOfADigitMustChangeInTheSameBlock) {
    feed(block(770));            // one tone first: not a digit
    feed(block(770, 1336));
    EXPECT_TRUE(texts().empty());
    feed(block(1336));           // and one after the other
    feed(block(0));
    EXPECT_TRUE(texts().empty());
    feed(block(770, 1336));      // together: now the digit starts
    EXPECT_EQ(texts(), (strings{"start dtmf 5\n"}));
}

TEST_F(detectStack, addedSingleToneIsReportedOnceAndListedLast) {
    EXPECT_EQ(query({"add", "single", "1000"}), "added single as 1000");
    EXPECT_EQ(query({"add", "single", "1000"}), "added single as 1000");
    for (int i = 0; i < 3; ++i) feed(block(1000));
    feed(block(0));
    EXPECT_EQ(texts(), (strings{"start single 1000\n", "stop single 1000\n", "single 1000\n"}));
    const std::string listing = layer.get();
    const std::string list = listing.substr(listing.rfind("\n") + 1);
    EXPECT_EQ(list.rfind("read d1 List single[1209](1), single[1336](1), single[1477](1), single[1633](1), "
                         "single[697](1), single[770](1), single[852](1), single[941](1), dtmf[0](0), dtmf[1](0), ",
                         0),
              0u)
        << list;
    EXPECT_EQ(list.substr(list.size() - 39), "dtmf[*](0), dtmf[#](0), single[1000](0)");
    EXPECT_EQ(query({"remove", "single", "1000"}), "removed single as 1000");
    EXPECT_EQ(query({"remove", "single", "1000"}), "(failed)");
}

TEST_F(detectStack, sequencesCompleteOnTheirDigitsOnly) {
    EXPECT_EQ(query({"seq", "dtmf", "1,2,3,abc"}), "added sequence 1,2,3,abc");
    EXPECT_EQ(query({"seq", "dtmf", "1,1,2,twice"}), "added sequence 1,1,2,twice");
    for (char d : std::string("123")) digit(d);
    strings got = texts();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.back(), "seq abc\n");
    for (char d : std::string("1123")) digit(d);   // a broken run may begin a new one
    for (char d : std::string("1112")) digit(d);   // an earlier digit is never looked at again
    strings all = texts();
    strings later(all.begin() + 10, all.end());
    EXPECT_EQ(std::count(later.begin(), later.end(), "seq abc\n"), 1);
    EXPECT_EQ(std::count(later.begin(), later.end(), "seq twice\n"), 1);   // on 1 1 2, not on 1 1 1 2

    EXPECT_EQ(query({"clear", "nothing"}), "(failed)");
    EXPECT_EQ(query({"seq", "dtmf", "9,abc"}), "added sequence 9,abc");
    EXPECT_EQ(query({"clear", "abc"}), "cleared");   // the first one only
    digit('9');
    EXPECT_EQ(texts().back(), "seq abc\n");
}

TEST_F(detectStack, eventTextsFromBelowStandForKeyPresses) {
    EXPECT_EQ(query({"seq", "dtmf", "7,seven"}), "added sequence 7,seven");
    feed(block(770, 1336), "s:7");   // the audio of such a packet is not looked at
    feed("", "s:7");                 // already on
    feed(block(0), "e:7");
    EXPECT_EQ(texts(), (strings{"start dtmf 7\n", "stop dtmf 7\n", "7\n", "seq seven\n"}));
}

TEST_F(detectStack, clearRemovesEveryToneAndThreeWayPassesThePackets) {
    EXPECT_EQ(query({"clear"}), "cleared");
    digit('5');
    EXPECT_TRUE(texts().empty());
    const std::string listing = layer.get();
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "read d1 List ");
    EXPECT_NE(listing.find("read d1 Three_Way 0"), std::string::npos);

    ASSERT_TRUE(layer.set("Three_Way", "1"));
    feed(block(0));
    EXPECT_EQ(top.upPayloads.size(), 1u);
    EXPECT_EQ(layer.down(&top, packetOf("voice")), 1);
    EXPECT_EQ(below.downPayloads.back(), "voice");
}

TEST_F(detectStack, unknownAndIncompleteQueriesFail) {
    for (const strings& words : {strings{"add", "dual", "5"}, strings{"add", "dtmf"}, strings{"frob", "dtmf", "1"},
                                 strings{"add", "dtmf", ""}, strings{"seq", "single"}})
        EXPECT_EQ(query(words), "(failed)") << words[0];
    EXPECT_EQ(query({"remove", "dtmf", "5"}), "removed dtmf as 5");
    digit('5');
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(query({"add", "dtmf", "5x"}), "added dtmf as 5x");
    digit('5');
    EXPECT_EQ(texts().size(), 3u);
}

TEST_F(detectStack, anEventActionMayChangeTheListsDuringAnAnalysis) {
    // The "5" event clears everything; the analysis in progress must not touch what went.
    layer.setEventCallback(
        [this](const std::string& line, void*) {
            events.add(line);
            if (line == "event d1 5\n") {
                std::string reply;
                layer.query({"clear"}, reply);
                layer.query({"clear", "x"}, reply);
            }
        },
        nullptr);
    EXPECT_EQ(query({"seq", "dtmf", "5,x"}), "added sequence 5,x");
    digit('5');
    EXPECT_EQ(texts(), (strings{"start dtmf 5\n", "stop dtmf 5\n", "5\n", "seq x\n"}));
}

TEST(detectorOfGenerator, generatedDigitsAndTonesAreDetected) {
    testLayer below("rtp");
    generator source;
    detector sink;
    eventLog events;
    for (protocol* p : {static_cast<protocol*>(&below), static_cast<protocol*>(&source), static_cast<protocol*>(&sink)})
        p->setLogLevel(0);
    below.addProtocol("generator", &source);
    events.attach(sink);
    std::string reply;
    ASSERT_TRUE(sink.query({"add", "single", "425"}, reply));
    auto toDetector = [&] {
        for (const std::string& payload : below.downPayloads) {
            auto m = packetOf(payload);
            sink.analyse(std::string(), m->getData(-1), m->getLength(-1));
        }
        below.downPayloads.clear();
        const std::string silence(320, '\0');   // the stream goes on quietly after each tone
        sink.analyse(std::string(), reinterpret_cast<const uint8_t*>(silence.data()), 320);
    };
    ASSERT_TRUE(source.query({"double", "770 1336"}, reply));
    for (int i = 0; i < 4; ++i) source.tick();
    ASSERT_TRUE(source.query({"Stop_Playing"}, reply));
    for (int i = 0; i < 3; ++i) source.tick();
    toDetector();
    ASSERT_TRUE(source.query({"single", "425"}, reply));
    for (int i = 0; i < 3; ++i) source.tick();
    ASSERT_TRUE(source.query({"Stop_Playing"}, reply));
    for (int i = 0; i < 3; ++i) source.tick();
    toDetector();
    std::vector<std::string> texts;
    for (const std::string& line : events.snapshot()) texts.push_back(line.substr(line.find(' ', 6) + 1));
    EXPECT_EQ(texts, (std::vector<std::string>{"start dtmf 5\n", "stop dtmf 5\n", "5\n", "start single 425\n",
                                               "stop single 425\n", "single 425\n"}));
}
