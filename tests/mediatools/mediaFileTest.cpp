// The content engine reading media files made by sox and ffmpeg: samples and pictures against
// ffmpeg's own decode, the end of the media, refused stream formats and the kind names.
#include "media/ContentEngine.h"

#include "framework/util/fileHelpers.h"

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
    engineUnderTest(int width = 0, int height = 0, int frameRate = 18) : ContentEngine(nullptr, width, height, frameRate) {}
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

// An output whose container refuses its header (a subtitle container named by the file) fails
// and closes without handing that muxer a packet or a trailer; the engine then writes again.
TEST(contentEngine, anOutputWhoseHeaderIsRefusedFailsCleanly) {
    engineUnderTest e;
    ASSERT_TRUE(e.Activate());
    const std::string stem = getTempFolder() + "mf" + std::to_string(::getpid()) + "-refused";
    std::string path = stem + ".sup";
    EXPECT_FALSE(e.OpenOutput(path, CONTENT_AUTO, 0, 44100));
    ::unlink(path.c_str());
    path = stem + ".mp2";
    ASSERT_TRUE(e.OpenOutput(path, CONTENT_AUTO, 0, 44100));
    std::vector<int16_t> frame(size_t(e.GetSamplesPerFrame()), 100);
    EXPECT_TRUE(e.WriteAudioFrame(frame.data()));
    e.CloseOutput();
    EXPECT_GT(getFileSize(path), 0u);
    ::unlink(path.c_str());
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

namespace {

// Peak signal-to-noise ratio of b against a, in dB (equal sizes).
double psnr(const std::string& a, const std::string& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// ffmpeg's pictures of a file as bottom-up blue-green-red rows, one string each.
std::vector<std::string> picturesOf(const std::string& path, int width, int height) {
    const std::string all = commandOutput("ffmpeg -v error -i '" + path + "' -fps_mode passthrough -vf vflip -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
    const size_t size = size_t(width) * size_t(height) * 3;
    std::vector<std::string> pictures;
    for (size_t at = 0; at + size <= all.size(); at += size) pictures.push_back(all.substr(at, size));
    return pictures;
}

std::string probe(const std::string& path, const std::string& options) {
    return commandOutput("ffprobe -v error " + options + " -of csv=p=0 '" + path + "' 2>&1");
}

// One second of a 440 Hz tone at 44100 Hz in frames of the output, and 15 pictures of ffmpeg's
// test source, written through the engine.
struct recording {
    std::vector<std::string> pictures;
    std::vector<int16_t> tone = std::vector<int16_t>(44100);
    recording() {
        mediaFile source("source.mp4", "ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=15:duration=1 -c:v mpeg4 -q:v 1 {}");
        pictures = picturesOf(source.path, 176, 144);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(8000 * std::sin(double(i) * 2 * M_PI * 440 / 44100));
    }
    // Interleaves the audio frames with the pictures by time; the pictures encoded.
    int write(ContentEngine& e) const {
        const int frame = e.GetSamplesPerFrame();
        size_t next = 0;
        int encoded = 0;
        for (size_t at = 0; at + size_t(frame) <= tone.size(); at += size_t(frame)) {
            EXPECT_TRUE(e.WriteAudioFrame(&tone[at]));
            const uint32_t now = uint32_t(at * 1000 / 44100);
            while (next < pictures.size() && next * 1000 / 15 <= now) {
                encoded += e.EncodeVideoFrame(reinterpret_cast<const uint8_t*>(pictures[next].data()), 176, 144,
                                              uint32_t(next * 1000 / 15));
                ++next;
            }
        }
        return encoded;
    }
};

} // namespace

// Audio with video in each container: ffprobe counts every picture at the output's size beside
// the audio, ffmpeg decodes without a complaint, and the pictures come back close to what went in.
TEST(contentEngine, videoRecordingsAreReadBackPictureForPicture) {
    NEED_PEERS();
    recording r;
    ASSERT_EQ(r.pictures.size(), 15u);
    tempDir d;
    const struct {
        int kind;
        const char* name;
        const char* written;   // after the rewrite of kinds 3 and 4
        const char* video;
        const char* audio;
        double minimumPsnr;
    } table[] = {{2, "v.mpeg", "v.mpeg", "mpeg1video", "mp2", 28},
                 {7, "v.mp4", "v.mp4", "h264", "aac", 28},
                 {3, "w.avi", "w.avi", "mpeg1video", "mp2", 28},
                 {9, "v.ogg", "v.ogg", "theora", "vorbis", 24}};
    for (const auto& t : table) {
        engineUnderTest e(176, 144, 15);
        ASSERT_TRUE(e.Activate());
        std::string name = d / t.name;
        ASSERT_TRUE(e.OpenOutput(name, t.kind, 1, 44100)) << t.name;
        EXPECT_GT(r.write(e), 0) << t.name;   // an encoder may hold pictures until the close
        e.CloseOutput();
        std::string path = d / t.written;
        if (t.kind == 3) {
            ASSERT_TRUE(e.RemuxToContainer(name, t.kind, path));
            EXPECT_EQ(path, d / t.written);
            EXPECT_NE(::access(name.c_str(), F_OK), 0) << "the mpeg file stays";
        }
        EXPECT_EQ(probe(path, "-select_streams v -count_frames -show_entries stream=codec_name,width,height,nb_read_frames"),
                  std::string(t.video) + ",176,144,15\n")
            << t.name;
        EXPECT_EQ(probe(path, "-select_streams a -show_entries stream=codec_name,sample_rate,channels"),
                  std::string(t.audio) + ",44100,1\n")
            << t.name;
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << t.name;
        const auto back = picturesOf(path, 176, 144);
        ASSERT_GE(back.size(), 15u) << t.name;
        for (size_t i = 0; i < 15; ++i) EXPECT_GE(psnr(r.pictures[i], back[i]), t.minimumPsnr) << t.name << " picture " << i;
    }
}

// Ogg without video: one Vorbis stream of the recording's length, the Vorbis header on the first
// page; a name containing "ogg" is Ogg whatever its extension.
TEST(contentEngine, oggAudioOutputsAreOneVorbisStream) {
    NEED_PEERS();
    recording r;
    tempDir d;
    for (const char* name : {"a.ogg", "a-ogg.dat"}) {
        engineUnderTest e;
        ASSERT_TRUE(e.Activate());
        std::string path = d / name;
        ASSERT_TRUE(e.OpenOutput(path, 0, 0, 44100)) << name;
        EXPECT_EQ(e.GetSamplesPerFrame(), 441);
        EXPECT_EQ(r.write(e), 0) << "no video stream";
        e.CloseOutput();
        EXPECT_EQ(probe(path, "-show_entries stream=codec_name,sample_rate,channels"), "vorbis,44100,1\n") << name;
        EXPECT_EQ(commandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "") << name;
        const std::string file = readFile(path);
        ASSERT_GT(file.size(), 35u);
        EXPECT_EQ(file.substr(0, 4), "OggS");
        EXPECT_EQ(file.substr(28, 7), "\x01vorbis");
        const auto decoded = ffmpegDecode(path, 44100);
        EXPECT_NEAR(double(decoded.size()) / 44100, 1.0, 0.02) << name;
        EXPECT_GT(bestCorrelation(r.tone, decoded, 50), 0.9) << name;
    }
}
