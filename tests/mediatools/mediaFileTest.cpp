// The content engine reading media files made by sox and ffmpeg: samples and pictures against
// ffmpeg's own decode, the end of the media, refused stream formats and the kind names.
#include "media/ContentEngine.h"

#include "common/tempFolder.h"
#include "mediaFixtures.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::test;

namespace {

#define NEED_PEERS()                                                        \
    if (!havePeers()) GTEST_SKIP() << "ffmpeg and sox are needed as peers"

struct engineUnderTest : ContentEngine {
    engineUnderTest() : ContentEngine(nullptr, 0, 0, 18) {}
};

} // namespace

TEST(contentEngine, kindNames) {
    const struct {
        int kind;
        const char* name;
    } table[] = {{0, nullptr}, {1, "raw"}, {2, "mpeg"}, {3, "avi"}, {4, "mov"}, {5, "mp2"},
                 {6, "mp3"},   {7, "mp4"}, {8, "wav"},  {9, "ogg"}, {10, nullptr}, {-1, nullptr}};
    for (const auto& t : table) {
        if (t.name) EXPECT_STREQ(contentKindName(t.kind), t.name) << t.kind;
        else EXPECT_EQ(contentKindName(t.kind), nullptr) << t.kind;
    }
}

// Samples come at the file's own rate and channel count, as ffmpeg decodes them; at the end the
// samples short of a whole read stay for a smaller one.
TEST(contentEngine, readAudioDeliversTheFileAsDecodedAndKeepsTheTail) {
    NEED_PEERS();
    mediaFile f("stereo.wav", "sox -n -r 16000 -c 2 -b 16 {} synth 0.5 sine 300 sine 900");
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    std::vector<uint8_t> out;
    EXPECT_EQ(e.ReadAudio(out, 100), CONTENT_NOTHING);   // not open
    ASSERT_TRUE(e.OpenInput(f.path));
    EXPECT_EQ(e.GetRate(), 32000);
    EXPECT_EQ(e.GetChannels(), 2);
    const std::string theirs = commandOutput("ffmpeg -v error -i '" + f.path + "' -f s16le - 2>/dev/null");
    ASSERT_EQ(theirs.size(), 32000u);   // 8000 frames of 2 channels
    std::string ours;
    while (e.ReadAudio(out, 600) == CONTENT_AUDIO) ours.append(out.begin(), out.end());
    EXPECT_EQ(ours.size(), 31200u);     // 26 whole reads of 600 samples
    ASSERT_EQ(e.ReadAudio(out, 600), CONTENT_END);
    ASSERT_EQ(e.ReadAudio(out, 300), CONTENT_AUDIO);   // 400 samples were left
    ours.append(out.begin(), out.end());
    ASSERT_EQ(e.ReadAudio(out, 100), CONTENT_AUDIO);
    ours.append(out.begin(), out.end());
    EXPECT_TRUE(ours == theirs);
    EXPECT_EQ(e.GetReadProgress(), 99);   // all but the header
    e.CloseInput();
    EXPECT_FALSE(e.IsOpen());
    EXPECT_EQ(e.ReadAudio(out, 10), CONTENT_NOTHING);
}

TEST(contentEngine, refusedFilesAndStreamFormats) {
    NEED_PEERS();
    mediaFile highRate("high.wav", "sox -n -r 96000 -c 1 -b 16 {} synth 0.1 sine 300");
    mediaFile threeChannels("three.wav", "sox -n -r 8000 -c 3 -b 16 {} synth 0.1 sine 300");
    mediaFile garbage("garbage.wav", "head -c 3000 /dev/urandom > {}");
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    for (const std::string& path : {highRate.path, threeChannels.path, garbage.path,
                                    getTempFolder() + "mf-absent-" + std::to_string(::getpid()) + ".wav"}) {
        EXPECT_FALSE(e.OpenInput(path)) << path;
        EXPECT_FALSE(e.IsOpen()) << path;
    }
}

// A picture of a video file is the decoded frame as blue, green, red bytes with the rows
// bottom-up; audio reading of a file with video meets the pictures on the way.
TEST(contentEngine, picturesAreDecodedBottomUpAndPacedByTheirTimeStamps) {
    NEED_PEERS();
    mediaFile f("clip.mp4",
                "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -c:v mpeg4 -q:v 2 {}");
    ASSERT_TRUE(f.exists());
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    ASSERT_TRUE(e.OpenInput(f.path));
    std::vector<uint8_t> picture;
    EXPECT_EQ(e.ReadAudio(picture, 160), CONTENT_END);   // no audio stream
    std::vector<std::vector<uint8_t>> pictures;
    uint32_t due = 0;
    for (int guard = 0; guard < 200 && pictures.size() < 11; ++guard, due += 20) {
        const int result = e.ReadVideo(picture, due);
        ASSERT_TRUE(result == CONTENT_PICTURE || result == CONTENT_NOTHING) << result;
        if (result == CONTENT_PICTURE) pictures.push_back(picture);
    }
    ASSERT_EQ(pictures.size(), 11u);
    // 25 pictures a second: the eleventh (at 400 ms) is not due before 400 ms.
    EXPECT_GT(due, 400u);
    EXPECT_EQ(e.GetPictureWidth(), 176);
    EXPECT_EQ(e.GetPictureHeight(), 144);
    const std::string theirs = commandOutput("ffmpeg -v error -i '" + f.path +
                                             "' -vf 'select=eq(n\\,10),vflip' -vframes 1 -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
    ASSERT_EQ(theirs.size(), 176u * 144u * 3u);
    const std::vector<uint8_t>& ours = pictures[10];
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(uint8_t(theirs[i]))));
    EXPECT_LE(worst, 2);
}

namespace {

void noteProgress(int percent, void* last, void*) {
    *static_cast<int*>(last) = percent;
}

} // namespace

// A raw 44100 Hz recording written as each kind: ffprobe reads one mono 44100 Hz audio stream of
// the recording's length, ffmpeg decodes it without a complaint, and WAV keeps the samples.
TEST(contentEngine, rawRecordingsBecomeMediaFilesOfEachKind) {
    NEED_PEERS();
    tempDir d;
    std::string raw(44541 * 2, '\0');   // 50.5 frames of 20 ms
    for (size_t i = 0; i < 44541; ++i) {
        const int16_t v = int16_t(12000 * std::sin(double(i) * 2 * M_PI * 440 / 44100));
        std::memcpy(&raw[i * 2], &v, 2);
    }
    writeFile(d / "rec.raw", raw);
    const struct {
        int kind;
        const char* name;
        const char* codec;
    } table[] = {{8, "out.wav", "pcm_s16le"}, {2, "out.mpeg", "mp2"}, {5, "out.mp2", "mp2"},
                 {6, "out.mp3", "mp3"},       {7, "out.mp4", "aac"},  {0, "auto.wav", "pcm_s16le"}};
    for (const auto& t : table) {
        engineUnderTest e;
        ASSERT_TRUE(e.Activate());
        int last = -1;
        ASSERT_TRUE(e.ConvertFromRaw(d / "rec.raw", d / t.name, t.kind, 0, noteProgress, &last, &e)) << t.name;
        EXPECT_EQ(last, 100) << t.name;
        const std::string probe = commandOutput("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,channels "
                                                "-of csv=p=0 '" + (d / t.name) + "'");
        EXPECT_EQ(probe, std::string(t.codec) + ",audio,44100,1\n") << t.name;
        // Its length as decoded (an MPEG system stream's own duration field is an estimate).
        const double seconds = double(commandOutput("ffmpeg -v error -i '" + (d / t.name) + "' -f s16le - 2>/dev/null").size()) /
                               (2 * 44100);
        EXPECT_NEAR(seconds, 1.01, 0.1) << t.name;
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + (d / t.name) + "' -f null - 2>&1"), "") << t.name;
    }
    // WAV frames are 882 samples (20 ms); the last is padded with silence.
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    std::string name = d / "frames.wav";
    ASSERT_TRUE(e.OpenOutput(name, 8, 0, 44100));
    EXPECT_EQ(e.GetSamplesPerFrame(), 882);
    e.CloseOutput();
    const std::string decoded = commandOutput("ffmpeg -v error -i '" + (d / "out.wav") + "' -f s16le - 2>/dev/null");
    ASSERT_EQ(decoded.size(), 51u * 882u * 2u);
    EXPECT_TRUE(decoded.substr(0, raw.size()) == raw);
    EXPECT_EQ(decoded.substr(raw.size()), std::string(decoded.size() - raw.size(), '\0'));

    // Raw copies the samples; a missing source fails.
    ASSERT_TRUE(e.ConvertFromRaw(d / "rec.raw", d / "copy.raw", 1, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(readFile(d / "copy.raw") == raw);
    EXPECT_FALSE(e.ConvertFromRaw(d / "absent.raw", d / "x.wav", 8, 0, nullptr, nullptr, nullptr));
}

TEST(contentEngine, mpegBasedKindsAreWrittenUnderTheMpegName) {
    tempDir d;
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    for (int kind : {3, 4}) {
        std::string name = d / (kind == 3 ? "rec.avi" : "rec.mov");
        ASSERT_TRUE(e.OpenOutput(name, kind, 0, 44100));
        EXPECT_EQ(name, d / "rec.mpeg");
        e.CloseOutput();
    }
}
