// Sound cards over the file-backed ALSA PCM "vqcard": the device lists, the rate adaptation of a
// played block, the pending limit and the sample insertion of one card, and the audio layer
// between stand-in layers (directions, sessions, stream mode, recording, ringback, its listing).
#include "mediatools/AudioControl.h"
#include "mediatools/playback.h"

#include "core/msg.h"
#include "framework/BasicObject.h"
#include "framework/FIRFilter.h"
#include "framework/util/mediaSamples.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"
#include "fileSoundCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace vq::test {
namespace {

std::vector<int16_t> samplesIn(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> ramp(int count, int start = 0) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) s[size_t(i)] = int16_t((start + i) * 37 % 20000 - 10000);
    return s;
}

template <class F>
bool eventually(F condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class soundCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        card = &soundCard();
        speaker = fileSoundCard::index(false);
        mic = fileSoundCard::index(true);
        if (speaker < 0 || mic < 0) GTEST_SKIP() << "the file-backed ALSA device is not listed";
    }
    fileSoundCard* card = nullptr;
    int speaker = -1, mic = -1;
};

// A card whose device holds the frames that the test says.
class heldCard : public AudioControl {
public:
    heldCard() : AudioControl(20, 0) {}
    std::atomic<long> held{0};

protected:
    long QueuedFrames() override { return held.load(); }
};

// ---- device lists ------------------------------------------------------------------------------

// The names of aplay -L or arecord -L: the lines that do not start with a blank.
std::vector<std::string> listedBy(const std::string& tool) {
    std::istringstream lines(commandOutput(tool + " -L 2>/dev/null"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line);
    return names;
}

TEST_F(soundCardTest, devicesAreThoseAplayAndArecordListInTheirOrder) {
    if (!haveTool("aplay") || !haveTool("arecord")) GTEST_SKIP() << "aplay or arecord missing";
    EXPECT_EQ(audioDeviceNames(false), listedBy("aplay"));
    EXPECT_EQ(audioDeviceNames(true), listedBy("arecord"));
}

TEST_F(soundCardTest, aDeviceIndexGivesItsNameOrTheCount) {
    const int outputs = int(audioDeviceNames(false).size());
    const int inputs = int(audioDeviceNames(true).size());
    struct row {
        bool capture;
        int index;
        int answer;
        std::string name;
    };
    for (const row& r : {row{false, -1, outputs, "untouched"}, row{false, outputs, outputs, "untouched"},
                         row{false, speaker, 0, "vqcard"}, row{true, -1, inputs, "untouched"},
                         row{true, inputs, inputs, "untouched"}, row{true, mic, 0, "vqcard"}}) {
        std::string name = "untouched";
        const int answer = r.capture ? getWaveInDeviceName(r.index, name) : getWaveOutDeviceName(r.index, name);
        EXPECT_EQ(answer, r.answer) << r.capture << " " << r.index;
        EXPECT_EQ(name, r.name) << r.capture << " " << r.index;
    }
}

// ---- one card ----------------------------------------------------------------------------------

// What one block leaves in the played file, against the device's rate, the block's rate and the
// reopen flag.
TEST_F(soundCardTest, aBlockIsAdaptedToTheDeviceRateOrTheDeviceReopened) {
    std::vector<int16_t> block8k = ramp(160), block16k = ramp(320), block44k = ramp(882);
    std::vector<int16_t> filtered(320);
    upsampleBy2(block8k.data(), filtered.data(), 160);
    {
        // The taps of the interpolation filter: the centre one, then one side outward.
        const double side[30] = {0.317,  -0.0183, -0.1021, 0.0177, 0.0572,  -0.0166, -0.0368, 0.0152,
                                 0.0248, -0.0135, -0.0169, 0.0117, 0.0113,  -0.0097, -0.0074, 0.0079,
                                 0.0046, -0.0061, -0.0026, 0.0045, 0.0014,  -0.0032, -0.0006, 0.0022,
                                 0.0002, -0.0015, 0,       0.001,  -0.0001, -0.0008};
        std::vector<double> taps(side, side + 30);
        std::reverse(taps.begin(), taps.end());
        taps.push_back(0.5186);
        taps.insert(taps.end(), side, side + 30);
        FIRFilter f;
        f.Init(taps.data(), 60);
        f.Process(filtered.data(), 320);
    }
    std::vector<int16_t> halved(160);
    downsampleBy2(block16k.data(), halved.data(), 320);

    struct row {
        const char* what;
        uint32_t deviceRate;
        bool reopen;
        const std::vector<int16_t>* block;
        uint32_t blockRate;
        uint32_t rateAfter;
        const std::vector<int16_t>* played;
    };
    const row rows[] = {
        {"8000 on 16000, no reopen", 16000, false, &block8k, 8000, 16000, &filtered},
        {"8000 on 16000, reopen", 16000, true, &block8k, 8000, 8000, &block8k},
        {"16000 on 8000, no reopen", 8000, false, &block16k, 16000, 8000, &halved},
        {"16000 on 8000, reopen", 8000, true, &block16k, 16000, 16000, &block16k},
        {"44100, no reopen", 16000, false, &block44k, 44100, 44100, &block44k},
        {"44100, reopen", 8000, true, &block44k, 44100, 44100, &block44k},
        {"same rate", 8000, false, &block8k, 8000, 8000, &block8k},
    };
    for (const row& r : rows) {
        {
            AudioControl audio(20, 0);
            audio.SetOutputDevice(speaker);
            audio.SetInputEnabled(false);
            ASSERT_TRUE(audio.Start()) << r.what;
            ASSERT_TRUE(audio.OpenDevices(r.deviceRate)) << r.what;
            audio.SetReopenOnRateChange(r.reopen);
            EXPECT_TRUE(audio.PlayBlock(r.block->data(), int(r.block->size()), r.blockRate)) << r.what;
            EXPECT_EQ(audio.GetDeviceRate(), r.rateAfter) << r.what;
            audio.Stop();
        }
        EXPECT_EQ(samplesIn(readFile(card->played)), *r.played) << r.what;
    }
}

TEST_F(soundCardTest, theSixthPendingBlockIsRefused) {
    heldCard audio;
    audio.SetOutputDevice(speaker);
    audio.SetInputEnabled(false);
    ASSERT_TRUE(audio.Start());
    ASSERT_TRUE(audio.OpenDevices(8000));
    const std::vector<int16_t> block = ramp(160);
    // The device holds what was written until the test lets it play.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(audio.PlayBlock(block.data(), 160, 8000)) << i;
        audio.held += 160;
    }
    EXPECT_FALSE(audio.PlayBlock(block.data(), 160, 8000));
    EXPECT_EQ(audio.GetPendingBlocks(), 5);
    // A block partly played is still pending.
    audio.held = 4 * 160 + 1;
    EXPECT_FALSE(audio.PlayBlock(block.data(), 160, 8000));
    audio.held = 4 * 160;
    EXPECT_TRUE(audio.PlayBlock(block.data(), 160, 8000));
    EXPECT_EQ(audio.GetBlocksWritten(), 6u);
}

TEST_F(soundCardTest, refusesWhatDoesNotFitOrAnInactiveCard) {
    std::vector<int16_t> big = ramp(AudioControl::maxBlockSamples + 1);
    {
        AudioControl audio(20, 0);
        audio.SetOutputDevice(speaker);
        audio.SetInputEnabled(false);
        // Not started.
        EXPECT_FALSE(audio.PlayBlock(big.data(), 160, 16000));
        ASSERT_TRUE(audio.Start());
        EXPECT_FALSE(audio.PlayBlock(big.data(), AudioControl::maxBlockSamples + 1, 16000));
        // Doubled from 8000 to 16000 Hz, half a slot and one sample more no longer fits.
        audio.SetReopenOnRateChange(false);
        EXPECT_FALSE(audio.PlayBlock(big.data(), AudioControl::maxBlockSamples / 2 + 1, 8000));
    }
    {
        // A device that does not exist: the card stays inactive.
        AudioControl audio(20, 0);
        audio.SetOutputDevice(int(audioDeviceNames(false).size()));
        audio.SetInputEnabled(false);
        EXPECT_FALSE(audio.Start());
        EXPECT_FALSE(audio.IsActive());
        EXPECT_FALSE(audio.PlayBlock(big.data(), 160, 16000));
    }
}

TEST_F(soundCardTest, anInsertionRateOfTenTurnsOneHundredSamplesIntoOneHundredAndNine) {
    const std::vector<int16_t> block = ramp(100);
    {
        AudioControl audio(20, 0);
        audio.SetOutputDevice(speaker);
        audio.SetInputEnabled(false);
        ASSERT_TRUE(audio.Start());
        ASSERT_TRUE(audio.OpenDevices(8000));
        audio.SetInsertionRate(10);
        ASSERT_TRUE(audio.PlayBlock(block.data(), 100, 8000));
    }
    const std::vector<int16_t> played = samplesIn(readFile(card->played));
    ASSERT_EQ(played.size(), 109u);
    // After every 11 samples the mean of that sample and the next.
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(played[at++], block[size_t(i)]) << i;
        if ((i + 1) % 11 == 0) {
            EXPECT_EQ(played[at++], int16_t((block[size_t(i)] + block[size_t(i) + 1]) / 2)) << i;
        }
    }
}

// ---- the layer between stand-in layers -----------------------------------------------------------

// Below the audio layer: keeps what goes down.
class bottomLayer : public protocol {
public:
    bottomLayer() : protocol("standInBelow", true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(lock);
        sent.emplace_back(reinterpret_cast<const char*>(packet->getData()), size_t(packet->getLength()));
        return 1;
    }
    std::vector<std::string> taken() {
        std::lock_guard g(lock);
        return sent;
    }
    std::mutex lock;
    std::vector<std::string> sent;
};

// Above the audio layer: counts what comes up.
class topLayer : public protocol {
public:
    topLayer() : protocol("standInAbove", true) {}
    int getIndex(std::string& key, msg&) override {
        key = "pass";
        return 1;
    }
    int sendUp(msg&) override {
        ++received;
        return 2;
    }
    std::atomic<int> received{0};
};

std::unique_ptr<msg> packetOf(const std::vector<int16_t>& samples, const std::string& accessId = "") {
    auto m = std::make_unique<msg>();
    m->setData(samples.data(), int(samples.size() * 2));
    m->setAccessId(accessId);
    return m;
}

class audioLayerTest : public soundCardTest {
protected:
    void build(bool withUpper = false) {
        below.addProtocol("audio", &layer);
        if (withUpper) layer.addProtocol("up", &above);
        layer.setDevices(speaker, mic, 0);
    }
    void TearDown() override {
        layer.close();
        layer.removeProtocol("up");
        below.removeProtocol("audio");
    }
    uint32_t played(bool incoming) {
        auto c = layer.card(incoming);
        return c ? c->GetBlocksWritten() : 0;
    }
    bottomLayer below;
    playback layer;
    topLayer above;
};

TEST_F(audioLayerTest, getListsTheEightValuesInOrder) {
    build();
    ASSERT_TRUE(layer.set("Sampling_Rate", "1"));
    ASSERT_TRUE(layer.set("Raw_Audio_Filename", "Call A.raw"));
    ASSERT_TRUE(layer.set("Playback_Direction", "2"));
    ASSERT_TRUE(layer.set("Play_Volume", "65535"));
    ASSERT_TRUE(layer.set("Record", "7"));
    const std::string listing = layer.get();
    const std::string id = layer.getId();
    const std::string tail = "set " + id + " Play 0\nset " + id + " Raw_Audio_Filename \"Call A.raw\"\nset " + id +
                             " Sampling_Rate 16000\nset " + id + " Start_Raw_Audio_Recording 0\nread " + id +
                             " Raw_Audio_TempFilename \"\"\nset " + id + " Playback_Direction 2\nset " + id +
                             " Play_Volume 65535\nset " + id + " Record 1";
    ASSERT_GE(listing.size(), tail.size());
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail) << listing;
    EXPECT_EQ(listing[listing.size() - tail.size() - 1], '\n');
    EXPECT_FALSE(layer.set("Raw_Audio_Filename", "two\nlines"));
}

TEST_F(audioLayerTest, samplingRateCodesAndRatesInHertz) {
    struct row {
        const char* value;
        uint32_t rate;
    };
    for (const row& r : {row{"0", 8000}, row{"1", 16000}, row{"2", 32000}, row{"3", 48000}, row{"11025", 11025}}) {
        playback one;
        one.setDevices(speaker, mic, 0);
        ASSERT_TRUE(one.set("Sampling_Rate", r.value));
        ASSERT_TRUE(one.set("Play", "1"));
        ASSERT_TRUE(one.init());
        EXPECT_EQ(one.card(true)->GetDeviceRate(), r.rate) << r.value;
        one.sendUp(*packetOf(ramp(int(r.rate / 50))));
        EXPECT_EQ(one.card(true)->GetBlocksWritten(), 1u) << r.value;
        EXPECT_EQ(one.card(true)->GetDeviceRate(), r.rate) << r.value;
        one.close();
    }
}

TEST_F(audioLayerTest, playsTheDirectionsItIsSetTo) {
    build();
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.init());
    struct row {
        const char* direction;
        bool up, down;
    };
    for (const row& r : {row{"0", true, false}, row{"1", false, true}, row{"2", true, true}}) {
        ASSERT_TRUE(layer.set("Playback_Direction", r.direction));
        const uint32_t inBefore = played(true), outBefore = played(false);
        layer.in(packetOf(ramp(160)));
        layer.down(&above, packetOf(ramp(160)));
        EXPECT_EQ(played(true) - inBefore, r.up ? 1u : 0u) << r.direction;
        EXPECT_EQ(played(false) - outBefore, r.down ? 1u : 0u) << r.direction;
    }
    // What goes down reaches the layer below, played or not.
    EXPECT_EQ(below.taken().size(), 3u);
}

TEST_F(audioLayerTest, threeWayDecidesWhetherPacketsGoOnUp) {
    build(true);
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.init());
    layer.in(packetOf(ramp(160)));
    EXPECT_EQ(above.received.load(), 0);
    ASSERT_TRUE(layer.set("Three_Way", "1"));
    layer.in(packetOf(ramp(160)));
    EXPECT_EQ(above.received.load(), 1);
    EXPECT_EQ(played(true), 2u);
}

TEST_F(audioLayerTest, playsTheFirstCallSeenUntilSessionNamesAnother) {
    build();
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.init());
    auto one = ramp(160, 0), two = ramp(160, 5000);
    for (int i = 0; i < 3; ++i) {
        layer.in(packetOf(one, "call-1"));
        layer.in(packetOf(two, "call-2"));
    }
    EXPECT_EQ(played(true), 3u);
    ASSERT_TRUE(layer.set("Session", "call-2"));
    for (int i = 0; i < 2; ++i) {
        layer.in(packetOf(one, "call-1"));
        layer.in(packetOf(two, "call-2"));
    }
    EXPECT_EQ(played(true), 5u);
    layer.close();
    // The file holds call 1 three times, then call 2 twice.
    const std::vector<int16_t> file = samplesIn(readFile(card->played));
    ASSERT_EQ(file.size(), 5u * 160);
    for (int b = 0; b < 5; ++b)
        EXPECT_TRUE(std::equal(file.begin() + b * 160, file.begin() + (b + 1) * 160, (b < 3 ? one : two).begin())) << b;
}

int64_t fakeNow = 1000;
int64_t fakeClock() {
    return fakeNow;
}

TEST_F(audioLayerTest, streamModeIsEnteredByAStreamAndLeftByItsLastBlockOrThreeIdleSeconds) {
    build();
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.init());
    setFrameworkTimeSource(fakeClock);
    const auto block = ramp(160);

    layer.playStream("s1", block.data(), 160, false);
    EXPECT_TRUE(layer.isStreamMode());
    EXPECT_EQ(played(true), 1u);
    // Packets from below are not played while streaming.
    layer.in(packetOf(block, "s1"));
    EXPECT_EQ(played(true), 1u);
    layer.playStream("s1", block.data(), 160, true);
    EXPECT_FALSE(layer.isStreamMode());
    EXPECT_EQ(played(true), 2u);
    layer.in(packetOf(block, "s1"));
    EXPECT_EQ(played(true), 3u);

    layer.playStream("s1", block.data(), 160, false);
    EXPECT_TRUE(layer.isStreamMode());
    fakeNow += 3;
    layer.in(packetOf(block, "s1"));
    EXPECT_TRUE(layer.isStreamMode());
    fakeNow += 1;
    layer.in(packetOf(block, "s1"));
    EXPECT_FALSE(layer.isStreamMode());
    EXPECT_EQ(played(true), 5u);
    setFrameworkTimeSource(nullptr);
}

TEST_F(audioLayerTest, recordsTheMicrophoneInto320BytePacketsOnlyWithoutAnUpperLayer) {
    // 60 s of a sweep, so the recording never reaches its end.
    std::vector<int16_t> source = ramp(8000 * 60);
    writeFile(card->recorded, std::string(reinterpret_cast<const char*>(source.data()), source.size() * 2));
    {
        playback covered;
        topLayer upper;
        covered.addProtocol("up", &upper);
        covered.setDevices(speaker, mic, 0);
        ASSERT_TRUE(covered.set("Record", "1"));
        ASSERT_TRUE(covered.init());
        EXPECT_FALSE(covered.card(false)->HasInput());
        covered.close();
        covered.removeProtocol("up");
    }
    build();
    ASSERT_TRUE(layer.set("Record", "1"));
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.set("Playback_Direction", "2"));
    ASSERT_TRUE(layer.init());
    ASSERT_TRUE(eventually([&] { return below.taken().size() >= 10; }));
    layer.close();
    std::string joined;
    for (const std::string& p : below.taken()) {
        EXPECT_EQ(p.size(), 320u);
        joined += p;
    }
    const std::string file = readFile(card->recorded);
    const size_t at = file.find(joined);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at % 2, 0u);
    // With "Record" on, what is sent is not played on the outgoing card.
    EXPECT_EQ(played(false), 0u);
}

TEST_F(audioLayerTest, aRecordedBlockAtAnotherRateThanTheLayersDoesNotGoDown) {
    // The card's first opening is at 16 kHz; its 320-sample blocks are not the 8 kHz layer's.
    build();
    ASSERT_TRUE(layer.set("Record", "1"));
    const auto wide = ramp(320);
    const auto narrow = ramp(160);
    layer.onRecord(wide.data(), 320);
    EXPECT_TRUE(below.taken().empty());
    layer.onRecord(narrow.data(), 160);
    ASSERT_EQ(below.taken().size(), 1u);
    EXPECT_EQ(below.taken()[0].size(), 320u);
    ASSERT_TRUE(layer.set("Sampling_Rate", "1"));
    layer.onRecord(narrow.data(), 160);
    layer.onRecord(wide.data(), 320);
    ASSERT_EQ(below.taken().size(), 2u);
    EXPECT_EQ(below.taken()[1].size(), 640u);
}

TEST_F(audioLayerTest, initTwiceIsRefusedAndCloseTwiceIsHarmless) {
    build();
    ASSERT_TRUE(layer.init());
    auto first = layer.card(true);
    EXPECT_FALSE(layer.init());
    EXPECT_EQ(layer.card(true), first);
    layer.close();
    layer.close();
    EXPECT_EQ(layer.card(true), nullptr);
    EXPECT_TRUE(layer.init());
}

// sox's statistics of a stretch of 8000 Hz samples (start and length in seconds).
double soxValue(const std::string& path, const std::string& start, const std::string& length,
                const std::string& name) {
    const std::string out = commandOutput("sox -t raw -r 8000 -e signed -b 16 -c 1 '" + path + "' -n trim " + start +
                                          " " + length + " stat 2>&1");
    size_t at = out.find(name);
    if (at == std::string::npos) return -1;
    at = out.find(':', at);
    return std::atof(out.c_str() + at + 1);
}

TEST_F(audioLayerTest, ringbackPlaysOneSecondOfToneThenThreeOfSilence) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    build();
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.init());
    layer.setRingback(true, "call-1");
    EXPECT_TRUE(layer.isRingbackOn());
    // Four seconds of samples (the file PCM takes them as fast as they come).
    ASSERT_TRUE(eventually([&] { return readFile(card->played).size() >= 4 * 16000; }));
    layer.setRingback(false, "call-1");
    EXPECT_FALSE(layer.isRingbackOn());
    layer.close();
    const std::string copy = card->dir / "ringback.raw";
    writeFile(copy, readFile(card->played).substr(0, 4 * 16000));
    // -10 dB below the digital milliwatt (RMS 16016 of 32768, 0.48877 of full scale).
    const double tone = soxValue(copy, "0", "1", "RMS     amplitude");
    EXPECT_NEAR(20 * std::log10(tone / 0.48877), -10, 0.5) << tone;
    const double frequency = soxValue(copy, "0", "1", "Rough   frequency");
    EXPECT_GT(frequency, 400);
    EXPECT_LT(frequency, 520);
    // The tone generator switches its cadence after the block that passes the on time: the tone
    // ends with the block of 20 ms after the first second.
    EXPECT_GT(soxValue(copy, "1", "0.02", "Maximum amplitude"), 0.1);
    for (const char* second : {"1.02", "2", "3"})
        EXPECT_EQ(soxValue(copy, second, "0.98", "Maximum amplitude"), 0) << second;
}

TEST_F(audioLayerTest, ringbackOfAnotherCallThanTheSessionIsIgnored) {
    build();
    ASSERT_TRUE(layer.set("Play", "1"));
    ASSERT_TRUE(layer.set("Session", "call-1"));
    ASSERT_TRUE(layer.init());
    layer.setRingback(true, "call-2");
    EXPECT_FALSE(layer.isRingbackOn());
    // Without "Play" the flag is kept but nothing plays.
    ASSERT_TRUE(layer.set("Play", "0"));
    layer.setRingback(true, "call-1");
    EXPECT_TRUE(layer.isRingbackOn());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(played(true), 0u);
    layer.setRingback(false, "call-1");
}

} // namespace
} // namespace vq::test
