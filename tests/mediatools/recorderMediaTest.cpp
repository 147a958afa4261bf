// The recorder layer writing media files other than WAV through the content engine: what ffprobe
// reads of them, the MPEG name while an AVI or QuickTime recording runs, and pictures scaled to
// the output size.
#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/platform.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <chrono>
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
        const std::string running = folder + stem + "." + r.whileRecording;
        EXPECT_EQ(layer.getDestination(), running);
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
        EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + finished + "' -f null - 2>&1"), "");
        // The layer keeps the rate of its first media recording.
        EXPECT_NE(layer.get().find("Rate \"44100\""), std::string::npos);
        ::unlink(finished.c_str());
        ::unlink(running.c_str());
    }
}

TEST(recorderMedia, picturesAreScaledToTheOutputSizeOrDropped) {
    NEED_FFPROBE();
    struct row {
        int width, height;
        bool written;
    } const rows[] = {
        {176, 144, true},   // doubled
        {704, 576, true},   // halved
        {352, 288, true},   // as it is
        {320, 240, false},  // neither: the encoder was opened for 352 x 288
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        const std::string name = unique("video") + ".mpeg";
        const std::string path = privateTempFolder() + "/" + name;
        recorder layer;
        layer.setLogLevel(0);
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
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
        const std::string frames = probe(path, "v:0", "nb_read_frames");
        if (r.written) {
            EXPECT_EQ(probe(path, "v:0", "width"), "352");
            EXPECT_EQ(probe(path, "v:0", "height"), "288");
            ASSERT_FALSE(frames.empty());
            EXPECT_GE(std::stoi(frames), 25);
        } else {
            // An MPEG stream without packets is not found at all.
            EXPECT_TRUE(frames.empty() || frames == "0") << frames;
        }
        ::unlink(path.c_str());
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
    // Each 160-sample packet stretched to 881 samples; the last one waits in the queue.
    EXPECT_EQ(wav.size() - 44, 9u * 881 * 2);
}

} // namespace
} // namespace vq
