// The recorder keeps the whole call whatever the packets bring: every packet time of the phones
// and exchanges, and what ffmpeg decodes of each recording, second by second.
#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/platform.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vq {
namespace {

#define NEED_FFMPEG() \
    if (!test::haveTool("ffmpeg") || !test::haveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed as peers"

std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

// The tone of second s of a call: each second its own, so a second lost from the middle moves
// every later one.
double toneOfSecond(int s) { return 400 + 100 * (s % 5); }

// seconds of 8000 Hz audio in packets of ptime ms, the tone changing every second.
void sendCall(recorder& layer, int seconds, int ptimeMs) {
    const int perPacket = 8 * ptimeMs;
    std::vector<int16_t> block(static_cast<size_t>(perPacket));
    double phase = 0;
    for (int sample = 0; sample < seconds * 8000;) {
        for (int i = 0; i < perPacket; ++i, ++sample) {
            block[size_t(i)] = int16_t(8000 * std::sin(phase));
            phase += 2 * M_PI * toneOfSecond(sample / 8000) / 8000;
        }
        msg m;
        m.setData(block.data(), int(block.size() * 2));
        layer.sendUp(m);
    }
}

// ffmpeg's decode of a recording as 8000 Hz mono samples.
std::vector<int16_t> decoded(const std::string& path) {
    const std::string pcm = test::commandOutput("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 8000 - 2>/dev/null");
    std::vector<int16_t> s(pcm.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), pcm.data(), s.size() * 2);
    return s;
}

// Zero crossings / 2 / s over samples [from, to).
double toneBetween(const std::vector<int16_t>& s, size_t from, size_t to) {
    if (to > s.size() || from + 1 >= to) return 0;
    size_t crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return double(crossings) / 2 / (double(to - from) / 8000);
}

// Every kind, the 44,100 Hz ones (MPEG audio, AVI, Ogg) and the 8000 Hz ones, from packets of 10,
// 20, 30 and 60 ms: the file is as long as the call and holds each second's tone where it was
// sent. (Longer packets than 20 ms once filled the queue of the 44,100 Hz path and lost audio
// from the middle: after 6 s at 60 ms, after 12 s at 30 ms.)
TEST(recorderWholeCall, everyKindHoldsEverySecondOfTheCallAtEveryPacketTime) {
    NEED_FFMPEG();
    const std::string folder = privateTempFolder() + "/";
    for (const char* extension : {"wav", "mp4", "mpeg", "mp3", "avi", "ogg"}) {
        for (int ptime : {10, 20, 30, 60}) {
            // Long enough for the packets to have overrun the queue of old.
            const int seconds = ptime == 30 ? 14 : ptime == 60 ? 8 : 3;
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(ptime) + " ms");
            const std::string name = unique("ptime") + "." + extension;
            recorder layer;
            layer.setLogLevel(0);
            layer.set("Record_Video", "0");
            std::string answer;
            ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
            ASSERT_EQ(answer, "started");
            sendCall(layer, seconds, ptime);
            ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
            EXPECT_EQ(answer, "stopped");
            const std::string path = folder + name;
            const std::vector<int16_t> pcm = decoded(path);
            EXPECT_NEAR(double(pcm.size()) / 8000, seconds, 0.15);
            for (int s = 0; s < seconds; ++s)
                EXPECT_NEAR(toneBetween(pcm, size_t(s) * 8000 + 1600, size_t(s) * 8000 + 6400), toneOfSecond(s), 15)
                    << "second " << s;
            ::unlink(path.c_str());
        }
    }
}

std::string probeStreams(const std::string& path) {
    return test::commandOutput("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "' 2>/dev/null");
}

// The layer's listed Rate.
std::string listedRate(recorder& layer) {
    const std::string listing = layer.get();
    const size_t at = listing.find(" Rate \"");
    if (at == std::string::npos) return std::string();
    const size_t from = at + 7;
    return listing.substr(from, listing.find('"', from) - from);
}

// Audio-only kinds on a fresh recorder (pictures wanted, as by default) record the audio; a start
// that is refused fails with its reason (an error frame) and leaves Rate where it was, so a later
// WAV recording keeps 8000 Hz; a kind whose encoder takes no 44,100 Hz still records after one.
TEST(recorderWholeCall, audioOnlyKindsRecordAudioAndARefusalChangesNoSetting) {
    NEED_FFMPEG();
    const std::string folder = privateTempFolder() + "/";
    for (const char* extension : {"mp3", "flac", "wma"}) {
        SCOPED_TRACE(extension);
        const std::string name = unique("audioonly") + "." + extension;
        recorder layer;
        layer.setLogLevel(0);
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer)) << answer;
        EXPECT_EQ(answer, "started");
        sendCall(layer, 2, 20);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        EXPECT_EQ(probeStreams(folder + name), "audio\n");
        const std::vector<int16_t> pcm = decoded(folder + name);
        EXPECT_NEAR(double(pcm.size()) / 8000, 2.0, 0.1);
        EXPECT_NEAR(toneBetween(pcm, 1600, 6400), toneOfSecond(0), 15);
        ::unlink((folder + name).c_str());
    }
    {
        // A picture size the encoder cannot take refuses an MPEG recording.
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Width", "353");
        const std::string name = unique("refused") + ".mpeg";
        std::string answer;
        EXPECT_FALSE(layer.query({"Start_Recording:" + name}, answer));
        EXPECT_EQ(answer.rfind("error: " + name + " not recorded: ", 0), 0u) << answer;
        EXPECT_EQ(listedRate(layer), "8000");
        const std::string wav = unique("after") + ".wav";
        ASSERT_TRUE(layer.query({"Start_Recording:" + wav}, answer));
        sendCall(layer, 1, 20);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        const std::string bytes = test::readFile(folder + wav);
        ASSERT_GE(bytes.size(), 44u);
        uint32_t rate = 0;
        std::memcpy(&rate, bytes.data() + 24, 4);
        EXPECT_EQ(rate, 8000u);
        ::unlink((folder + wav).c_str());
    }
    {
        // Opus after a 44,100 Hz kind on the same layer.
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Record_Video", "0");
        const std::string first = unique("before") + ".mpeg", opus = unique("later") + ".opus";
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_Recording:" + first}, answer));
        sendCall(layer, 1, 20);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        EXPECT_EQ(listedRate(layer), "44100");
        ASSERT_TRUE(layer.query({"Start_Recording:" + opus}, answer)) << answer;
        EXPECT_EQ(answer, "started");
        sendCall(layer, 2, 20);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
        const std::vector<int16_t> pcm = decoded(folder + opus);
        EXPECT_NEAR(double(pcm.size()) / 8000, 2.0, 0.1);
        EXPECT_NEAR(toneBetween(pcm, 9600, 14400), toneOfSecond(1), 15);
        ::unlink((folder + first).c_str());
        ::unlink((folder + opus).c_str());
    }
}

struct eventLog {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard g(lock);
        lines.push_back(line);
    }
    std::string all() {
        std::lock_guard g(lock);
        std::string text;
        for (auto& l : lines) text += l;
        return text;
    }
};

// Runs body on a thread of its own in a private mount namespace, with a tmpfs of kb kilobytes
// over the scope's folder: the temporary folder is on a small disk for that thread (and the
// programs it starts) only. The reason when that cannot be made.
template <class F>
std::string onSmallDisk(const test::privateTempScope& scope, int kb, F body) {
    std::string failure;
    std::thread runner([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            failure = std::string("no mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string where = scope.root.path.string(), options = "size=" + std::to_string(kb) + "k,mode=0700";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            failure = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(where.c_str(), MNT_DETACH);
    });
    runner.join();
    return failure;
}

// A hidden file, or the room kept for an index, left in the folder.
bool hidden(const test::privateTempScope& scope) {
    for (const std::string& name : scope.entries())
        if ((!name.empty() && name[0] == '.') || (name.size() > 5 && name.compare(name.size() - 5, 5, ".room") == 0))
            return true;
    return false;
}

// A full disk: the stop answers an error naming the cause (and so does an event), and what was
// written still plays: a WAV header that matches its data, an MP4 that decodes to the cut, an
// AVI whose rewrite did not fit kept as the MPEG it was written as under a name the answer says.
TEST(recorderWholeCall, aFullDiskIsAnErrorAndWhatWasWrittenPlays) {
    NEED_FFMPEG();
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs in a private mount namespace needs root";
    struct row {
        const char* extension;
        int seconds;
        const char* kept;   // the file left, when it is not the recording's own name
    } const rows[] = {
        {"wav", 10, nullptr}, {"mp4", 60, nullptr}, {"mpeg", 30, nullptr}, {"avi", 9, ".mpeg"}, {"ogg", 40, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.extension);
        test::privateTempScope scope;
        const std::string failure = onSmallDisk(scope, 120, [&] {
            const std::string folder = privateTempFolder() + "/", name = std::string("full.") + r.extension;
            recorder layer;
            layer.setLogLevel(0);
            layer.set("Record_Video", "0");
            eventLog events;
            layer.setEventCallback([&](const std::string& line, void*) { events.add(line); }, nullptr);
            std::string answer;
            ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
            ASSERT_EQ(answer, "started");
            sendCall(layer, r.seconds, 20);
            EXPECT_FALSE(layer.query({"Stop_Recording"}, answer));
            EXPECT_EQ(answer.rfind("error: " + name, 0), 0u) << answer;
            EXPECT_NE(answer.find(std::strerror(ENOSPC)), std::string::npos) << answer;
            const std::string said = events.all();
            EXPECT_NE(said.find(name), std::string::npos) << said;
            EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
            const std::string left = name + (r.kept ? r.kept : "");
            if (r.kept) {
                EXPECT_NE(answer.find(left), std::string::npos) << answer;
                EXPECT_EQ(layer.getDestination(), left);
            }
            EXPECT_FALSE(hidden(scope));
            const std::string path = folder + left;
            EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + path + "' -f null - 2>&1 | grep -v -i 'truncat\\|invalid data\\|end of file\\|partial file\\|exhausted' | head -3"), "");
            const std::vector<int16_t> pcm = decoded(path);
            EXPECT_GT(double(pcm.size()) / 8000, 3.0);
            for (int s = 1; s < 3; ++s)
                EXPECT_NEAR(toneBetween(pcm, size_t(s) * 8000 + 1600, size_t(s) * 8000 + 6400), toneOfSecond(s), 15);
            if (std::string(r.extension) == "wav") {
                const std::string bytes = test::readFile(path);
                ASSERT_GE(bytes.size(), 44u);
                uint32_t data = 0, riff = 0;
                std::memcpy(&riff, bytes.data() + 4, 4);
                std::memcpy(&data, bytes.data() + 40, 4);
                EXPECT_EQ(data, bytes.size() - 44);
                EXPECT_EQ(riff, bytes.size() - 8);
            }
        });
        if (!failure.empty()) GTEST_SKIP() << failure;
    }
}

// A scoring whose capture does not fit on the disk fails with the reason.
TEST(recorderWholeCall, aScoringThatCannotWriteItsFilesSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs in a private mount namespace needs root";
    test::privateTempScope scope;
    const std::string failure = onSmallDisk(scope, 120, [&] {
        const std::string folder = privateTempFolder() + "/";
        std::string tone(2 * 8000 * 2, '\0');
        test::writeFile(folder + "ref.raw", tone);
        recorder layer;
        layer.setLogLevel(0);
        layer.set("QoS_Reference", "ref.raw");
        std::string answer;
        ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
        sendCall(layer, 10, 20);
        EXPECT_FALSE(layer.query({"Stop_QoS"}, answer));
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
        EXPECT_NE(answer.find(std::strerror(ENOSPC)), std::string::npos) << answer;
    });
    if (!failure.empty()) GTEST_SKIP() << failure;
}

// A campaign of recordings and scorings leaves none of the recorder's working files behind.
TEST(recorderWholeCall, recordingsAndScoringsLeaveNoWorkingFiles) {
    NEED_FFMPEG();
    test::privateTempScope scope;
    const std::string folder = privateTempFolder() + "/";
    // A WAV reference at 16000 Hz: decoded and resampled for the scoring.
    {
        std::string wav(44, '\0');
        const uint32_t rate = 16000, bytes = 3 * 16000 * 2;
        auto put32 = [&wav](size_t at, uint32_t v) { std::memcpy(&wav[at], &v, 4); };
        auto put16 = [&wav](size_t at, uint16_t v) { std::memcpy(&wav[at], &v, 2); };
        std::memcpy(&wav[0], "RIFF", 4);
        put32(4, 36 + bytes);
        std::memcpy(&wav[8], "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, 1);
        put32(24, rate);
        put32(28, rate * 2);
        put16(32, 2);
        put16(34, 16);
        std::memcpy(&wav[36], "data", 4);
        put32(40, bytes);
        for (uint32_t i = 0; i < bytes / 2; ++i) {
            const int16_t v = int16_t(8000 * std::sin(2 * M_PI * 400 * i / 16000.0));
            wav.append(reinterpret_cast<const char*>(&v), 2);
        }
        test::writeFile(folder + "ref.wav", wav);
    }
    // 20 recordings of every kind in turn, every fourth call scored as well (5 scores).
    const char* const extensions[] = {"wav", "mpeg", "avi", "mp4"};
    for (int call = 0; call < 20; ++call) {
        const std::string extension = extensions[call % 4];
        const bool scored = call % 4 == 0;
        recorder layer;
        layer.setLogLevel(0);
        layer.set("Record_Video", "0");
        layer.set("QoS_Reference", "ref.wav");
        std::string answer;
        if (scored) {
            ASSERT_TRUE(layer.query({"Start_QoS"}, answer));
        }
        ASSERT_TRUE(layer.query({"Start_Recording:call" + std::to_string(call) + "." + extension}, answer));
        sendCall(layer, 2, 20);
        ASSERT_TRUE(layer.query({"Stop_Recording"}, answer)) << answer;
        if (scored) {
            ASSERT_TRUE(layer.query({"Stop_QoS"}, answer)) << answer;
        }
    }
    size_t recordings = 0;
    for (const std::string& name : scope.entries()) {
        for (const char* working : {"filein", "fileout", "filecvt", "audio"})
            EXPECT_NE(name.rfind(working, 0), 0u) << name;
        recordings += name.rfind("call", 0) == 0;
    }
    EXPECT_EQ(recordings, 20u);
    EXPECT_FALSE(hidden(scope));
}

// Pictures from cameras faster and slower than the recorder's 15 pictures/s: every container
// plays as long as the recording ran (AVI and Ogg count pictures at the frame rate: a camera
// faster than that once made them play slow).
TEST(recorderWholeCall, videoPlaysAsLongAsTheRecordingRan) {
    NEED_FFMPEG();
    const std::string folder = privateTempFolder() + "/";
    struct camera {
        int width, height, periodMs;
    } const cameras[] = {{352, 288, 15}, {640, 480, 33}, {352, 288, 66}};
    for (const char* extension : {"avi", "ogg", "mpeg", "mov"}) {
        for (const camera& c : cameras) {
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " every " + std::to_string(c.periodMs) + " ms");
            const std::string name = unique("camera") + "." + extension;
            recorder layer;
            layer.setLogLevel(0);
            std::string answer;
            ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
            ASSERT_EQ(answer, "started");
            const auto begin = std::chrono::steady_clock::now();
            std::vector<uint8_t> picture(size_t(c.width) * size_t(c.height) * 3);
            const auto end = begin + std::chrono::milliseconds(1000);
            auto due = begin;
            for (int frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
                std::this_thread::sleep_until(due);
                due += std::chrono::milliseconds(c.periodMs);
                for (size_t i = 0; i < picture.size(); i += 3) picture[i] = uint8_t(i / 3 + frame * 8);
                msg m;
                m.setData(picture.data(), int(picture.size()));
                m.setPicture(c.width, c.height);
                layer.sendUp(m);
            }
            const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
            const std::string path = folder + name;
            // The span of the pictures' time stamps, the last one's duration included.
            const std::string list = test::commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                                         "packet=pts_time,dts_time,duration_time -of csv=p=0 '" + path +
                                                         "' 2>/dev/null");
            double first = 1e9, last = -1e9;
            for (size_t at = 0; at < list.size();) {
                size_t stop = list.find('\n', at);
                if (stop == std::string::npos) stop = list.size();
                const std::string line = list.substr(at, stop - at);
                at = stop + 1;
                // pts, dts, duration; a file without presentation stamps (AVI) by its decoding ones.
                const size_t comma = line.find(','), second = line.find(',', comma + 1);
                if (second == std::string::npos) continue;
                const std::string stamp = line.compare(0, 3, "N/A") == 0 ? line.substr(comma + 1) : line;
                if (stamp.compare(0, 3, "N/A") == 0) continue;
                const double pts = std::atof(stamp.c_str()), length = std::atof(line.c_str() + second + 1);
                first = std::min(first, pts);
                last = std::max(last, pts + length);
            }
            const double duration = last - first;
            const std::string out = list.substr(0, 200);
            EXPECT_NEAR(duration, ran, 0.2) << out;
            ::unlink(path.c_str());
        }
    }
}

// What a reader gives as the length of a recording is the call's: no encoder priming and no
// padding of the last frame beyond 40 ms.
TEST(recorderWholeCall, aRecordingIsAsLongAsTheCall) {
    NEED_FFMPEG();
    const std::string folder = privateTempFolder() + "/";
    for (const char* extension : {"mp4", "m4a", "au", "caf", "3gp", "wav", "mpeg", "ogg", "flac"}) {
        for (int seconds : {2, 5}) {
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(seconds) + " s");
            const std::string name = unique("length") + "." + extension;
            recorder layer;
            layer.setLogLevel(0);
            layer.set("Record_Video", "0");
            std::string answer;
            ASSERT_TRUE(layer.query({"Start_Recording:" + name}, answer));
            ASSERT_EQ(answer, "started");
            sendCall(layer, seconds, 20);
            ASSERT_TRUE(layer.query({"Stop_Recording"}, answer));
            std::string out = test::commandOutput("ffprobe -v error -show_entries format=duration -of "
                                                  "default=nw=1:nk=1 '" + folder + name + "' 2>/dev/null");
            EXPECT_NEAR(std::atof(out.c_str()), seconds, 0.04) << out;
            ::unlink((folder + name).c_str());
        }
    }
}

} // namespace
} // namespace vq
