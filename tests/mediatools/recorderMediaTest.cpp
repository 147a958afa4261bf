// The recorder layer writing media files other than WAV through the content engine: what ffprobe
// reads of them, the MPEG name while an AVI or QuickTime recording runs, and pictures scaled to
// the output size.
#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/platform.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstring>
#include <cstdint>
#include <unistd.h>

namespace vq {
namespace {

#define NEED_FFPROBE() \
    if (!test::haveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed as a peer"

std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One ffprobe entry of a stream (or of the format: stream "").
std::string probe(const std::string& path, const std::string& stream, const std::string& entry) {
    std::string command = "ffprobe -v error ";
    if (!stream.empty()) command += "-select_streams " + stream + " -count_frames -show_entries stream=" + entry;
    else command += "-show_entries format=" + entry;
    std::string out = test::commandOutput(command + " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// 100 packets of 20 ms of a 440 Hz tone at 8000 Hz.
void sendTone(recorder& layer, int packets = 100) {
    int16_t block[160];
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < 160; ++i) block[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * (p * 160 + i) / 8000.0));
        msg m;
        m.setData(block, int(sizeof block));
        layer.sendUp(m);
    }
}

TEST(recorderMedia, containersAreReadByFfprobeWithTheirAudio) {
    NEED_FFPROBE();
    const std::string folder = privateTempFolder() + "/";
    struct row {
        const char* extension;
        const char* whileRecording;   // the file's extension while the recording runs
        const char* format;           // ffprobe's format name
        const char* codec;
    } const rows[] = {
        {"mpeg", "mpeg", "mpeg", "mp2"},
        {"avi", "mpeg", "avi", "mp2"},
        {"mov", "mpeg", "mov,mp4,m4a,3gp,3g2,mj2", "mp2"},
        {"3gp", "3gp", "mov,mp4,m4a,3gp,3g2,mj2", "aac"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.extension);
        const std::string stem = unique("media");
        const std::string name = stem + "." + r.extension;
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Record_Video", "0");
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
        // An AVI or QuickTime recording runs as MPEG under a name of its own in the folder.
        const std::string running = layer.getDestination();
        EXPECT_EQ(running.rfind(folder, 0), 0u) << running;
        EXPECT_EQ(running.substr(running.size() - std::strlen(r.whileRecording) - 1),
                  std::string(".") + r.whileRecording);
        if (std::string(r.whileRecording) != r.extension) EXPECT_NE(running, folder + stem + ".mpeg");
        else EXPECT_EQ(running, folder + name);
        sendTone(layer);
        EXPECT_TRUE(exists(running));
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        const std::string finished = folder + name;
        ASSERT_TRUE(exists(finished));
        if (std::string(r.whileRecording) != r.extension) {
            EXPECT_FALSE(exists(running));
            EXPECT_EQ(layer.getDestination(), name);
        }
        EXPECT_EQ(probe(finished, "", "format_name"), r.format);
        EXPECT_EQ(probe(finished, "a:0", "codec_name"), r.codec);
        EXPECT_EQ(probe(finished, "a:0", "sample_rate"), "44100");
        EXPECT_EQ(probe(finished, "a:0", "channels"), "1");
        // About the 2 s sent: what the last packet and the last frame lacked stays queued.
        const double decoded = double(test::commandOutput("ffmpeg -v error -i '" + finished +
                                                          "' -f s16le -ac 1 -ar 44100 - 2>/dev/null")
                                          .size()) /
                               2 / 44100;
        EXPECT_NEAR(decoded, 2.0, 0.1);
        // The length a reader gives the file is the call's, to within one audio frame.
        const double frame = (std::string(r.codec) == "aac" ? 1024.0 : 1152.0) / 44100;
        EXPECT_NEAR(std::atof(probe(finished, "", "duration").c_str()), 2.0, frame);
        EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + finished + "' -f null - 2>&1"), "");
        // The layer keeps the rate of its first media recording.
        EXPECT_NE(layer.get().find("Rate \"44100\""), std::string::npos);
        ::unlink(finished.c_str());
        ::unlink(running.c_str());
    }
}

// ffprobe's duration of a file; for MPEG program streams, whose duration it only estimates,
// the time the audio packets span (first start to last end).
double audioSpan(const std::string& path) {
    if (probe(path, "", "format_name") != "mpeg") {
        const std::string duration = probe(path, "", "duration");
        return duration.empty() || duration == "N/A" ? 0 : std::atof(duration.c_str());
    }
    const std::string list = test::commandOutput("ffprobe -v error -select_streams a:0 -show_entries "
                                                 "packet=pts_time,duration_time -of csv=p=0 '" + path + "' 2>/dev/null");
    double first = 1e9, last = -1e9;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(at, end - at);
        at = end + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0) continue;
        const double pts = std::atof(line.c_str()), duration = std::atof(line.c_str() + comma + 1);
        first = std::min(first, pts);
        last = std::max(last, pts + duration);
    }
    return last > first ? last - first : 0;
}

// The frequency of the strongest zero-crossing rate of 16-bit mono samples (crossings / 2 / s).
double toneOf(const std::string& pcm, int rate) {
    const size_t n = pcm.size() / 2;
    if (n < size_t(rate) / 2) return 0;
    std::vector<int16_t> s(n);
    std::memcpy(s.data(), pcm.data(), n * 2);
    // The middle half of the signal, away from codec start-up and the end.
    size_t from = n / 4, to = 3 * n / 4, crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return double(crossings) / 2 / (double(to - from) / rate);
}

// Every name the recorder takes, from a fresh layer at 8000 Hz: the file holds the whole call
// (its length, the tone) or the start is refused with a reason; never "started" and "stopped"
// around a file without the audio.
TEST(recorderMedia, everyKindHoldsTheWholeCallOrIsRefusedWithAReason) {
    NEED_FFPROBE();
    const std::string folder = privateTempFolder() + "/";
    for (const char* extension : {"raw", "mpeg", "avi", "mov", "mp2", "mp3", "mp4", "wav", "ogg", "3gp", "m4a",
                                  "aac", "opus", "au", "caf", "flac", "amr", "mkv"}) {
        SCOPED_TRACE(extension);
        const std::string name = unique("kind") + "." + extension;
        recorder layer;
        layer.setLogLevel(0);
        std::string answer;
        const bool handled = layer.query({"Start_Recording:" + name}, answer);
        // A refusal fails the query (an error frame) with the reason.
        EXPECT_EQ(handled, answer == "started") << answer;
        if (answer != "started") {
            EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
            EXPECT_GT(answer.size(), 12u) << answer;
            EXPECT_NE(answer.find(extension), std::string::npos) << answer;
            EXPECT_FALSE(exists(folder + name));
            continue;
        }
        sendTone(layer);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        EXPECT_EQ(answer, "stopped");
        const std::string path = folder + name;
        if (!exists(path)) {
            ADD_FAILURE() << "no file";
            continue;
        }
        const bool raw = std::string(extension) == "raw";
        const std::string input = raw ? "-f s16le -ar 8000 -ac 1 -i '" + path + "'" : "-i '" + path + "'";
        const std::string pcm =
            test::commandOutput("ffmpeg -v error " + input + " -f s16le -ac 1 -ar 8000 - 2>/dev/null");
        EXPECT_NEAR(double(pcm.size()) / 2 / 8000, 2.0, 0.1);
        if (!raw) {
            EXPECT_NEAR(audioSpan(path), 2.0, 0.1);
        }
        EXPECT_NEAR(toneOf(pcm, 8000), 440, 10);
        ::unlink(path.c_str());
    }
}

// One layer, one base name, two kinds: the second recording leaves the first alone.
TEST(recorderMedia, recordingsOfOneStemInTwoKindsBothSurvive) {
    NEED_FFPROBE();
    const std::string folder = privateTempFolder() + "/", stem = unique("call");
    recorder layer;
    layer.setLogLevel(0);
    layer.set("Record_Video", "0");
    std::string answer;
    for (const char* extension : {"mpeg", "avi", "mov"}) {
        ASSERT_TRUE(layer.query({"Start_Recording:" + stem + "." + extension}, answer));
        EXPECT_EQ(answer, "started");
        sendTone(layer);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    }
    // An AVI recording left unfinished by the next start stays as MPEG beside its name.
    ASSERT_TRUE(layer.query({"Start_Recording:" + stem + ".avi"}, answer));
    sendTone(layer, 50);
    ASSERT_TRUE(layer.query({"Start_Recording:" + stem + "-next.wav"}, answer));
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    EXPECT_NEAR(audioSpan(folder + stem + ".avi.mpeg"), 1.0, 0.1);
    for (const char* extension : {"mpeg", "avi", "mov"}) {
        const std::string path = folder + stem + "." + extension;
        EXPECT_NEAR(audioSpan(path), 2.0, 0.1) << extension;
        ::unlink(path.c_str());
    }
    ::unlink((folder + stem + ".avi.mpeg").c_str());
    ::unlink((folder + stem + "-next.wav").c_str());
}

// Pictures of any size are written at the recorder's size (doubled, halved or scaled); a size
// the encoder cannot take is refused at the start with the reason.
TEST(recorderMedia, picturesOfAnySizeAreWrittenAtTheOutputSize) {
    NEED_FFPROBE();
    struct row {
        int outWidth, outHeight, width, height;
    } const rows[] = {
        {352, 288, 176, 144},   // doubled
        {352, 288, 704, 576},   // halved
        {352, 288, 352, 288},   // as it is
        {352, 288, 320, 240},   // scaled
        {352, 288, 640, 480},
        {352, 288, 1280, 720},
        {704, 576, 352, 288},   // a recorder set to another size
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " into " +
                     std::to_string(r.outWidth) + "x" + std::to_string(r.outHeight));
        const std::string name = unique("video") + ".mpeg";
        const std::string path = privateTempFolder() + "/" + name;
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Width", std::to_string(r.outWidth));
        layer.set("Height", std::to_string(r.outHeight));
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
        ASSERT_EQ(answer, "started");
        std::vector<uint8_t> picture(size_t(r.width) * size_t(r.height) * 3);
        for (int frame = 0; frame < 30; ++frame) {
            for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i / 3 + frame * 4);
            msg m;
            m.setData(picture.data(), int(picture.size()));
            m.setPicture(r.width, r.height);
            layer.sendUp(m);
        }
        sendTone(layer, 50);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        EXPECT_EQ(probe(path, "v:0", "width"), std::to_string(r.outWidth));
        EXPECT_EQ(probe(path, "v:0", "height"), std::to_string(r.outHeight));
        const std::string frames = probe(path, "v:0", "nb_read_frames");
        ASSERT_FALSE(frames.empty());
        EXPECT_GE(std::stoi(frames), 25);
        ::unlink(path.c_str());
    }
    for (auto [w, h] : {std::pair{"2000000000", "288"}, {"353", "288"}, {"0", "0"}}) {
        const std::string name = unique("badsize") + ".mpeg";
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Width", w);
        layer.set("Height", h);
        std::string answer;
        EXPECT_FALSE(layer.query({"Start_Recording:" + name}, answer)) << w;
        EXPECT_EQ(answer.rfind("error: " + name + " not recorded: picture size", 0), 0u) << answer;
        EXPECT_FALSE(exists(privateTempFolder() + "/" + name));
    }
}

// Pictures are stamped by the time they came, not by the frame rate: six pictures a quarter of a
// second apart make a stream that lasts more than a second (at the frame rate's spacing it
// lasted well under half a second).
TEST(recorderMedia, picturesAreStampedByTheTimeTheyCame) {
    NEED_FFPROBE();
    const std::string name = unique("paced") + ".mpeg";
    const std::string path = privateTempFolder() + "/" + name;
    recorder layer;
    layer.setLogLevel(0);
    std::string answer;
    ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
    std::vector<uint8_t> picture(size_t(352) * 288 * 3);
    for (int frame = 0; frame < 6; ++frame) {
        if (frame) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i / 3 + frame * 40);
        msg m;
        m.setData(picture.data(), int(picture.size()));
        m.setPicture(352, 288);
        layer.sendUp(m);
    }
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    const std::string times = test::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                  "packet=pts_time -of csv=p=0 '" + path + "' 2>/dev/null");
    std::vector<double> stamps;
    for (size_t at = 0; at < times.size();) {
        size_t end = times.find('\n', at);
        const std::string line = times.substr(at, end - at);
        if (!line.empty() && line != "N/A") stamps.push_back(std::stod(line));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    ASSERT_GE(stamps.size(), 2u) << times;
    std::sort(stamps.begin(), stamps.end());
    EXPECT_GE(stamps.back() - stamps.front(), 1.2) << times;
    ::unlink(path.c_str());
}

// Sizes from the wire size nothing by themselves: a picture that fits none of them is dropped.
TEST(recorderMedia, anyOutputSizeIsTakenAndOnlyPicturesSizeTheScaling) {
    const std::string name = unique("huge") + ".wav";
    recorder layer;
    layer.setLogLevel(0);
    for (const char* value : {"2000000000", "-5", "1073741824"}) {
        EXPECT_TRUE(layer.set("Width", value));
        EXPECT_TRUE(layer.set("Height", value));
    }
    std::string answer;
    ASSERT_TRUE(layer.query({"Start_Recording:@" + name}, answer));
    std::vector<uint8_t> picture(176 * 144 * 3, 7);
    msg m;
    m.setData(picture.data(), int(picture.size()));
    m.setPicture(176, 144);
    layer.sendUp(m);
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    const std::string path = privateTempFolder() + "/" + name;
    EXPECT_EQ(test::readFile(path).size(), 44u);   // no audio, and the picture dropped
    ::unlink(path.c_str());
}

TEST(recorderMedia, aWavRecordingAfterAMediaOneIsWrittenAt44100) {
    const std::string folder = privateTempFolder() + "/";
    const std::string first = unique("first") + ".mpeg", second = unique("second") + ".wav";
    recorder layer;
    layer.setLogLevel(0);
    layer.set("Record_Video", "0");
    std::string answer;
    ASSERT_TRUE(layer.query({"Start_Recording:" + first}, answer));
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    ASSERT_TRUE(layer.query({"Start_Recording:" + second}, answer));
    sendTone(layer, 10);
    ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
    const std::string wav = test::readFile(folder + second);
    ::unlink((folder + first).c_str());
    ::unlink((folder + second).c_str());
    ASSERT_GE(wav.size(), 44u);
    uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(rate, 44100u);
    // Each 160-sample packet stretched to 881 samples, the last one written at the stop.
    EXPECT_NEAR(double(wav.size() - 44) / 2, 10 * 881, 6);
}

} // namespace
} // namespace vq
