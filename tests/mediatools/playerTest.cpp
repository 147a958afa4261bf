// The media file player layer driven tick by tick over a layer that keeps what comes down: the
// samples sent against ffmpeg's own decode, repetitions and their events, resampling, gain,
// pause and mute, packets from above, and the file queries.
#include "mediatools/player.h"

#include "emulation/generator.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"

#include "core/testLayer.h"
#include "emulation/emuEventLog.h"
#include "common/tempFolder.h"
#include "mediaFixtures.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

// A player that plays at the text-to-speech layer's gain.
class loudPlayer : public player {
public:
    loudPlayer() { gain = 40; }
};

// Stands in for the rtp layer: keeps the packets and their tags.
class keepingLayer : public testLayer {
public:
    keepingLayer() : testLayer("rtp") {}
    std::vector<std::string> downTags;
    int sendDown(std::unique_ptr<msg> packet) override {
        downTags.push_back(packet->getProtocol());
        return testLayer::sendDown(std::move(packet));
    }
};

template <class P = player>
struct playerStack {
    keepingLayer below;
    P layer;
    eventLog events;
    playerStack() {
        below.setLogLevel(0);
        below.addProtocol("player", &layer);
        layer.setLogLevel(0);
        layer.setTag("p1");
        events.attach(layer);
    }
    ~playerStack() { layer.close(); }
    std::string query(std::vector<std::string> words) {
        std::string reply;
        return layer.query(words, reply) ? reply : "(failed)";
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) layer.play();
    }
    std::string sentBytes(size_t from = 0) {
        std::string all;
        for (size_t i = from; i < below.downPayloads.size(); ++i) all += below.downPayloads[i];
        return all;
    }
    std::vector<std::string> eventTexts() {
        std::vector<std::string> out;
        for (const std::string& line : events.snapshot()) out.push_back(line.substr(std::string("event p1 ").size()));
        return out;
    }
};

#define NEED_PEERS()                                                        \
    if (!havePeers()) GTEST_SKIP() << "ffmpeg and sox are needed as peers"

} // namespace

TEST(player, wavAtTheConfiguredRateIsSentByteForByteAsOftenAsCounterSays) {
    NEED_PEERS();
    mediaFile f("tone.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 2 sine 300-3000 vol 0.7");
    ASSERT_TRUE(f.exists());
    playerStack<> s;
    ASSERT_TRUE(s.layer.set("Filename", f.name));
    ASSERT_TRUE(s.layer.set("Counter", "2"));
    ASSERT_EQ(s.query({"Play"}), "started");
    s.ticks(260);
    for (const std::string& p : s.below.downPayloads) ASSERT_EQ(p.size(), 320u);
    const std::vector<int16_t> once = ffmpegDecode(f.path, 8000);
    ASSERT_EQ(once.size(), 16000u);
    std::vector<int16_t> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    const std::vector<int16_t> sent = samplesOf(s.sentBytes());
    ASSERT_EQ(sent.size(), twice.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], twice[i]) << i;
    EXPECT_EQ(s.eventTexts(), (std::vector<std::string>{"started " + f.name + " ()\n", "finished " + f.name + " ()\n"}));
    EXPECT_FALSE(s.layer.isPlaying());
}

TEST(player, counterZeroAndMinusOneRepeatWithoutEnd) {
    NEED_PEERS();
    mediaFile f("short.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.2 sine 500");
    for (const char* counter : {"0", "-1"}) {
        playerStack<> s;
        s.layer.set("Filename", f.name);
        s.layer.set("Counter", counter);
        ASSERT_EQ(s.query({"Play"}), "started");
        s.ticks(110);   // ten times through the file
        EXPECT_GE(s.below.downPayloads.size(), 90u) << counter;
        EXPECT_EQ(s.eventTexts().size(), 1u) << counter;
        EXPECT_TRUE(s.layer.isPlaying()) << counter;
    }
}

// Files at other rates, stereo and compressed come out as 160-sample packets close to ffmpeg's
// mono 8000 Hz decode.
TEST(player, otherRatesAndFormatsAreResampledToTheConfiguredRate) {
    NEED_PEERS();
    struct item {
        const char* name;
        const char* make;
    } const table[] = {
        {"stereo16k.wav", "sox -n -r 16000 -c 2 -b 16 {} synth 2 sine 300-2500 sine 700 vol 0.5"},
        {"music.mp3", "ffmpeg -v error -f lavfi -i 'sine=frequency=440:duration=2:sample_rate=44100' -ac 2 -b:a 128k {}"},
        {"voice.ogg", "ffmpeg -v error -f lavfi -i 'sine=frequency=600:duration=2:sample_rate=22050' -c:a libvorbis {}"},
        {"clip.mp4", "ffmpeg -v error -f lavfi -i 'sine=frequency=800:duration=2:sample_rate=32000' -c:a aac {}"},
    };
    for (const item& t : table) {
        mediaFile f(t.name, t.make);
        ASSERT_TRUE(f.exists()) << t.name;
        playerStack<> s;
        s.layer.set("Filename", f.name);
        s.layer.set("Counter", "1");
        s.layer.set("Sampling_Rate", "8000");
        ASSERT_EQ(s.query({"Play"}), "started") << t.name;
        s.ticks(90);
        ASSERT_GE(s.below.downPayloads.size(), 80u) << t.name;
        // Every block after the resampler's first holds 20 ms.
        for (size_t i = 2; i < 80; ++i) EXPECT_NEAR(double(s.below.downPayloads[i].size()), 320.0, 4.0) << t.name << " " << i;
        const std::vector<int16_t> ours = samplesOf(s.sentBytes());
        const std::vector<int16_t> theirs = ffmpegDecode(f.path, 8000);
        EXPECT_GE(bestCorrelation(theirs, ours, 80), 0.98) << t.name;
    }
}

TEST(player, gainIsAppliedAndClampedToPlusMinus32767) {
    NEED_PEERS();
    // Square wave of +-0.61 (about 20000): times 4 it exceeds the 16-bit range both ways.
    mediaFile f("square.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.1 square 100 vol 0.61");
    playerStack<loudPlayer> loud;
    loud.layer.set("Filename", f.name);
    loud.layer.set("Counter", "1");
    ASSERT_EQ(loud.query({"Play"}), "started");
    loud.ticks(5);
    const std::vector<int16_t> sent = samplesOf(loud.sentBytes());
    ASSERT_EQ(sent.size(), 800u);
    EXPECT_EQ(*std::max_element(sent.begin(), sent.end()), 32767);
    EXPECT_EQ(*std::min_element(sent.begin(), sent.end()), -32767);

    playerStack<> plain;
    plain.layer.set("Filename", f.name);
    plain.layer.set("Counter", "1");
    plain.query({"Play"});
    plain.ticks(5);
    const std::vector<int16_t> asRead = samplesOf(plain.sentBytes());
    ASSERT_EQ(asRead.size(), 800u);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(sent[i], std::clamp(int(asRead[i]) * 4, -32767, 32767)) << i;
}

TEST(player, pauseKeepsThePositionAndMuteAdvancesWhileUpperPacketsPass) {
    NEED_PEERS();
    mediaFile f("ramp.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 2 sine 200-3000 vol 0.6");
    const std::vector<int16_t> reference = ffmpegDecode(f.path, 8000);
    ASSERT_EQ(reference.size(), 16000u);
    auto block = [&](size_t k) { return std::vector<int16_t>(reference.begin() + long(k * 160), reference.begin() + long(k * 160 + 160)); };
    playerStack<> s;
    s.layer.set("Filename", f.name);
    s.layer.set("Counter", "1");
    ASSERT_EQ(s.query({"Play"}), "started");
    s.ticks(3);   // blocks 0..2

    auto fromAbove = [&] {
        auto packet = std::make_unique<msg>();
        packet->setData("above", 5);
        return s.layer.sendDown(std::move(packet));
    };
    EXPECT_EQ(fromAbove(), 0);   // playing: dropped
    ASSERT_EQ(s.below.downPayloads.size(), 3u);

    EXPECT_EQ(s.query({"Pause"}), "paused");
    s.ticks(10);
    EXPECT_EQ(s.below.downPayloads.size(), 3u);
    fromAbove();
    ASSERT_EQ(s.below.downPayloads.size(), 4u);
    EXPECT_EQ(s.below.downPayloads.back(), "above");
    EXPECT_EQ(s.query({"Resume"}), "resumed");
    s.ticks(1);
    ASSERT_EQ(s.below.downPayloads.size(), 5u);
    EXPECT_TRUE(samplesOf(s.below.downPayloads.back()) == block(3));

    EXPECT_EQ(s.query({"Mute"}), "muted");
    s.ticks(10);   // blocks 4..13 read, nothing sent
    EXPECT_EQ(s.below.downPayloads.size(), 5u);
    fromAbove();
    EXPECT_EQ(s.below.downPayloads.size(), 6u);
    EXPECT_EQ(s.query({"Unmute"}), "unmuted");
    s.ticks(1);
    ASSERT_EQ(s.below.downPayloads.size(), 7u);
    EXPECT_TRUE(samplesOf(s.below.downPayloads.back()) == block(14));
    EXPECT_EQ(s.below.downTags.back(), "player");
}

// A tone generator above a muted player reaches the layer below: its tone, not the file.
TEST(player, aToneGeneratorAboveAMutedPlayerReachesTheLayerBelow) {
    NEED_PEERS();
    mediaFile f("quiet.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 2 sine 300 vol 0.1");
    playerStack<> s;
    generator tones;
    tones.setLogLevel(0);
    s.layer.addProtocol("generator", &tones);
    s.layer.set("Filename", f.name);
    ASSERT_EQ(s.query({"Play"}), "started");
    s.ticks(2);
    ASSERT_EQ(s.below.downPayloads.size(), 2u);
    ASSERT_EQ(s.query({"Mute"}), "muted");
    std::string reply;
    ASSERT_TRUE(tones.query({"single", "1000"}, reply)) << reply;
    for (int i = 0; i < 5; ++i) {
        tones.tick();
        s.layer.play();
    }
    ASSERT_EQ(s.below.downPayloads.size(), 7u);
    for (size_t i = 2; i < 7; ++i) {
        const std::vector<int16_t> sent = samplesOf(s.below.downPayloads[i]);
        ASSERT_EQ(sent.size(), 160u) << i;
        EXPECT_EQ(s.below.downTags[i], "player") << i;
        // 1000 Hz from the start of its period, 8 samples a cycle; the file is at a tenth.
        EXPECT_EQ(sent[0], 16383) << i;
        EXPECT_EQ(sent[0], sent[8]) << i;
    }
    tones.close();
}

TEST(player, fileQueries) {
    NEED_PEERS();
    mediaFile shared("voice.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.1 sine 400");
    mediaFile other("other.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.1 sine 900");
    const std::string missing = "mf-none-" + std::to_string(::getpid()) + ".wav";
    struct item {
        std::string current;                 // Filename before
        std::vector<std::string> query;
        std::string reply;
        std::string filenameAfter;
    } const table[] = {
        {shared.name, {"Playable"}, "true", shared.name},
        {shared.name, {"Playable", other.name}, "true", shared.name},
        {missing, {"Playable", other.name}, "true", other.name},
        {missing, {"Playable"}, "false", missing},
        {"/etc/passwd", {"Playable"}, "false", "/etc/passwd"},
        {missing, {"Play", other.name}, "started", other.name},
        {shared.name, {"Play " + other.name}, "started", other.name},
        // The word and its separator alone, as a script's one-argument playerPlay sends it in
        // a main session: the configured file.
        {shared.name, {"Play "}, "started", shared.name},
        {missing, {"Play "}, "(failed)", missing},
        {shared.name, {"Playable "}, "true", shared.name},
        {missing, {"Play"}, "(failed)", missing},
        {"", {"Play"}, "(failed)", ""},
        {missing, {"Remove"}, "(failed)", missing},
        {"/etc/hostname", {"Remove"}, "(failed)", "/etc/hostname"},
        {missing, {"Stop_Playing"}, "stopped", missing},
        {missing, {"Rewind"}, "(failed)", missing},
    };
    for (const item& t : table) {
        playerStack<> s;
        s.layer.set("Filename", t.current);
        EXPECT_EQ(s.query(t.query), t.reply) << t.query[0];
        EXPECT_EQ(s.layer.getFilename(), t.filenameAfter) << t.query[0];
    }

    // "Remove" deletes the file it names; "Play" with a name plays it once.
    mediaFile doomed("doomed.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.1 sine 400");
    playerStack<> s;
    s.layer.set("Filename", missing);
    EXPECT_EQ(s.query({"Remove", doomed.name}), "removed");
    EXPECT_FALSE(doomed.exists());
    s.layer.set("Counter", "-1");
    EXPECT_EQ(s.query({"Play", shared.name}), "started");
    s.ticks(10);
    EXPECT_EQ(s.below.downPayloads.size(), 5u);
    EXPECT_EQ(s.eventTexts().back(), "finished " + shared.name + " ()\n");
}

TEST(player, aCopyForThePeerIsPreferredToTheSharedOne) {
    NEED_PEERS();
    mediaFile shared("greeting.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.1 sine 400");
    const std::string peerCopy = getTempFolder() + "alice-" + shared.name;
    commandOutput("sox -n -r 8000 -c 1 -b 16 '" + peerCopy + "' synth 0.1 sine 1000 2>/dev/null");
    playerStack<> s;
    s.layer.setPeerId("alice");
    std::string resolved;
    ASSERT_TRUE(s.layer.resolvePath(shared.name, resolved));
    EXPECT_EQ(resolved, peerCopy);
    s.layer.set("Filename", shared.name);
    s.layer.set("Counter", "1");
    ASSERT_EQ(s.query({"Play"}), "started");
    s.ticks(1);
    ASSERT_EQ(s.below.downPayloads.size(), 1u);
    const std::vector<int16_t> peerSamples = ffmpegDecode(peerCopy, 8000);
    ASSERT_GE(peerSamples.size(), 160u);
    EXPECT_TRUE(samplesOf(s.below.downPayloads[0]) == std::vector<int16_t>(peerSamples.begin(), peerSamples.begin() + 160));
    ::unlink(peerCopy.c_str());
}

// On an rtp layer with Play and Play_On_Media the player starts when the rtp layer starts a
// call's media and stops when it ends.
TEST(player, theCallsMediaOnTheRtpLayerBelowStartsAndStopsIt) {
    NEED_PEERS();
    mediaFile f("onmedia.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.3 sine 700");
    rtp below;
    below.setLogLevel(0);
    below.setMediaType("audio");
    auto codec = makeCodecByClassName("g711u");
    ASSERT_TRUE(codec);
    below.addCodec(codec);
    codec->createStack();
    player layer;
    layer.setLogLevel(0);
    below.addProtocol("player", &layer);
    ASSERT_TRUE(layer.set("Filename", f.name));
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.set("Play_On_Media", "1"));
    EXPECT_FALSE(layer.isPlaying());
    below.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {""}, "leg");
    EXPECT_TRUE(layer.isPlaying());
    below.endMedia("192.0.2.10", "4000", "192.0.2.1", "6000", "leg");
    EXPECT_FALSE(layer.isPlaying());
    layer.close();
    below.close();
    below.removeProtocol("player");
}

// With its timer the layer plays on its own: the whole file arrives and one "finished" is seen.
TEST(player, theTimerPlaysTheFileThrough) {
    NEED_PEERS();
    mediaFile f("timed.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.3 sine 700");
    playerStack<> s;
    ASSERT_TRUE(s.layer.init());
    s.layer.set("Filename", f.name);
    s.layer.set("Counter", "1");
    ASSERT_EQ(s.query({"Play"}), "started");
    ASSERT_TRUE(s.events.waitFor(2));
    s.layer.close();
    EXPECT_TRUE(samplesOf(s.sentBytes()) == ffmpegDecode(f.path, 8000));
}

// The recorder's reference: what goes down is also written to the dump file while it is open.
TEST(player, theDumpFileHoldsWhatWasSent) {
    NEED_PEERS();
    mediaFile f("dumped.wav", "sox -n -r 8000 -c 1 -b 16 {} synth 0.5 sine 800");
    playerStack<> s;
    s.layer.setPeerId("bob");
    s.layer.set("Filename", f.name);
    s.layer.set("Counter", "1");
    ASSERT_EQ(s.query({"Play"}), "started");
    s.ticks(2);
    ASSERT_TRUE(s.layer.openDump());
    EXPECT_FALSE(s.layer.openDump());
    const std::string path = s.layer.dumpPath();
    EXPECT_EQ(path.rfind(getTempFolder() + "fileout", 0), 0u) << path;
    EXPECT_NE(path.find("-bob.raw"), std::string::npos) << path;
    s.ticks(3);
    EXPECT_TRUE(s.layer.closeDump());
    EXPECT_FALSE(s.layer.closeDump());
    s.ticks(1);
    EXPECT_TRUE(readFile(path) == s.sentBytes(2).substr(0, 3 * 320));
    ::unlink(path.c_str());
}

namespace {

// The call's video stream as the rtp layer would find it: only for the rtp layer below, by name.
keepingLayer* videoStream = nullptr;
protocol* videoBeside(protocol*, const std::string& name) {
    return name == "video" ? videoStream : nullptr;
}

// What the video stream got: the picture size fields of each packet.
class videoPeer : public keepingLayer {
public:
    std::vector<std::pair<int, int>> sizes;
    int sendDown(std::unique_ptr<msg> packet) override {
        sizes.emplace_back(packet->getPictureWidth(), packet->getPictureHeight());
        return keepingLayer::sendDown(std::move(packet));
    }
};

} // namespace

// The pictures of a file go to the call's video stream as whole pictures tagged "player" with
// their size, bottom-up as ffmpeg decodes them flipped; muted, or without a video stream, they
// are dropped while the audio goes on.
TEST(player, picturesGoToTheCallsVideoStream) {
    NEED_PEERS();
    mediaFile f("clip.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi -i "
                            "sine=frequency=400:sample_rate=8000:duration=1 -c:v mpeg4 -q:v 2 -c:a aac -shortest {}");
    ASSERT_TRUE(f.exists());
    videoPeer video;
    video.setLogLevel(0);
    videoStream = &video;
    struct resetFinder {
        ~resetFinder() {
            player::setPeerStreamFinder(nullptr);
            videoStream = nullptr;
        }
    } reset;

    {   // No way to the video stream yet: audio only.
        playerStack<> s;
        ASSERT_TRUE(s.layer.set("Filename", f.name));
        ASSERT_TRUE(s.query({"Play"}) != "(failed)");
        s.ticks(20);
        EXPECT_EQ(s.below.downPayloads.size(), 20u);
        EXPECT_TRUE(video.downPayloads.empty());
    }
    player::setPeerStreamFinder(videoBeside);
    playerStack<> s;
    ASSERT_TRUE(s.layer.set("Filename", f.name));
    ASSERT_TRUE(s.query({"Play"}) != "(failed)");
    s.ticks(30);   // 600 ms
    EXPECT_EQ(s.below.downPayloads.size(), 30u);
    ASSERT_GE(video.downPayloads.size(), 11u);
    for (size_t i = 0; i < video.downPayloads.size(); ++i) {
        EXPECT_EQ(video.downPayloads[i].size(), 76032u) << i;
        EXPECT_EQ(video.downTags[i], "player") << i;
        EXPECT_EQ(video.sizes[i], std::make_pair(176, 144)) << i;
    }
    const std::string theirs = commandOutput("ffmpeg -v error -i '" + f.path +
                                             "' -vf 'select=eq(n\\,10),vflip' -vframes 1 -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
    ASSERT_EQ(theirs.size(), 76032u);
    int worst = 0;
    for (size_t i = 0; i < theirs.size(); ++i)
        worst = std::max(worst, std::abs(int(uint8_t(video.downPayloads[10][i])) - int(uint8_t(theirs[i]))));
    EXPECT_LE(worst, 2);

    // Muted: the file goes on, nothing reaches either stream.
    const size_t audio = s.below.downPayloads.size(), pictures = video.downPayloads.size();
    ASSERT_TRUE(s.query({"Mute"}) != "(failed)");
    s.ticks(10);
    EXPECT_EQ(s.below.downPayloads.size(), audio);
    EXPECT_EQ(video.downPayloads.size(), pictures);
}
