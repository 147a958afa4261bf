// The join of a finished video recording with its audio: the frame rate of the flagged pictures
// within the audio, the picture size of the first file's format, the media file ffprobe reads,
// the source files removed, the recording's audio conversion run first and one completion.
#include "media/ContentEngine.h"
#include "media/VideoRTPStack.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace vq {
namespace {

struct picture {
    uint64_t time;
    uint32_t format;
    uint32_t flag;
};

// Lowest byte first, whatever the byte order of the machine: 160 in 4 bytes becomes A0 00 00 00.
// At most 8 bytes, as the shift must stay below 64.
void appendLittleEndian(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char(uint8_t(value >> (8 * i)));
}

// A frame file of grey pictures of their formats' sizes.
std::string frameFile(const std::vector<picture>& pictures)
{
    std::string out;
    // This word is written even without pictures, so frameFile({}) is a valid 4-byte file rather
    // than an empty one.
    appendLittleEndian(out, 0x12345678, 4);
    for (const picture& p : pictures) {
        int width = 0, height = 0;
        videoFormatSize(int(p.format), width, height);
        // Three bytes per pixel: a 352x288 picture takes 304128 bytes.
        const uint32_t length = uint32_t(width * height * 3);
        // The 20-byte record header is time (8), length, format and flag (4 each). The length
        // stands between time and format, unlike the order in the struct.
        appendLittleEndian(out, p.time, 8);
        appendLittleEndian(out, length, 4);
        appendLittleEndian(out, p.format, 4);
        appendLittleEndian(out, p.flag, 4);
        out += std::string(length, '\x80');
    }
    return out;
}

// Pictures every period ms from start to before end.
std::vector<picture> every(uint64_t start, uint64_t end, uint64_t period, uint32_t format, uint32_t flag)
{
    std::vector<picture> out;
    // The end is left out: 0 to 2000 in steps of 100 gives 20 pictures, the last at 1900. The
    // period must not be 0, or the loop would not end.
    for (uint64_t t = start; t < end; t += period)
        out.push_back({t, format, flag});
    return out;
}

// A 440 Hz tone as 16-bit mono samples, two bytes each; count / rate is its length in seconds.
std::string toneSamples(int count, int rate)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        appendLittleEndian(out, uint16_t(int16_t(6000 * std::sin(2 * M_PI * 440 * i / rate))), 2);
    return out;
}

// Counts the calls instead of just noting one, so a completion told twice fails the test as well
// as a missing one.
struct completion {
    int calls = 0;
    bool ok = false;
    // Static, so that it fits a plain function pointer; the object comes back through the user
    // pointer.
    static void done(void* user, void*, bool ok)
    {
        auto* self = static_cast<completion*>(user);
        ++self->calls;
        self->ok = ok;
    }
};

// Sorting puts the audio line before the video line whatever the order of the streams in the file,
// so the expected text can be fixed.
std::string probe(const std::string& path)
{
    return test::commandOutput("ffprobe -v error -show_entries stream=codec_type,width,height,r_frame_rate,sample_rate "
                               "-of csv=p=0 '" +
                               path + "' | sort");
}

struct joinCase {
    const char* name;
    std::vector<picture> first, second;
    const char* expected;  // ffprobe's sorted stream lines
};

TEST(videoRecordingJoin, FlaggedPicturesWithinTheAudioSetTheRateAndTheFirstFileTheSize)
{
    if (!test::haveTool("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    // Flagged pictures stamped after the audio's 2 s end do not count.
    auto withLate = [](std::vector<picture> a, uint32_t format) {
        // These are 45 extra flagged pictures from 2100 to 2980 ms. If they counted, the first
        // file's rate would no longer match the expected value.
        const auto late = every(2100, 3000, 20, format, 1);
        a.insert(a.end(), late.begin(), late.end());
        return a;
    };
    // The faster file sets the rate. In the first case the files have 20 and 10 flagged pictures
    // in 2 s, 10 and 5 per second, and 10/1 is expected; in the second they have 8 and 20, again
    // 10/1. Without flagged pictures the rate is 1/1.
    const joinCase cases[] = {
        {"cif", withLate(every(0, 2000, 100, 3, 1), 3), every(0, 2000, 200, 3, 1),
         "audio,44100,0/0\nvideo,352,288,10/1\n"},
        {"qvga", withLate(every(0, 2000, 250, 6, 1), 6), every(0, 2000, 100, 6, 1),
         "audio,44100,0/0\nvideo,320,240,10/1\n"},
        {"unflagged", every(0, 2000, 100, 3, 0), every(0, 2000, 100, 3, 0), "audio,44100,0/0\nvideo,352,288,1/1\n"},
    };
    for (const joinCase& c : cases) {
        test::tempDir dir;
        // Two seconds of samples: this length is the time span in which pictures count.
        test::writeFile(dir / "audio.raw", toneSamples(2 * 44100, 44100));
        test::writeFile(dir / "one.vff", frameFile(c.first));
        test::writeFile(dir / "two.vff", frameFile(c.second));
        videoRecordingJob job;
        job.audioPath = dir / "audio.raw";
        job.videoPath1 = dir / "one.vff";
        job.videoPath2 = dir / "two.vff";
        job.outputPath = dir / "joined.mp4";
        job.conversionParam = CONTENT_MP4;
        job.conversionFlag = true;
        completion told;
        job.user = &told;
        job.completion = completion::done;
        // An aborted join returns 0 as well, so success is read from the completion and the output
        // file.
        EXPECT_EQ(videoRecordingJoin(&job), 0);
        EXPECT_EQ(told.calls, 1) << c.name;
        EXPECT_TRUE(told.ok) << c.name;
        // The join empties the path in the job, so the file is looked up by its name below.
        EXPECT_TRUE(job.outputPath.empty());
        EXPECT_EQ(probe(dir / "joined.mp4"), c.expected) << c.name;
        for (const char* source : {"audio.raw", "one.vff", "two.vff"})
            EXPECT_FALSE(std::filesystem::exists(dir / source)) << c.name << " " << source;
    }
}

TEST(videoRecordingJoin, TheRecordingsAudioIsConvertedFirstAndTheEndToldOnce)
{
    if (!test::haveTool("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    test::tempDir dir;
    // One second of 8000 Hz records (count, then the samples) as a recording writes them.
    std::string records;
    const std::string tone = toneSamples(8000, 8000);
    // 320 bytes are 160 samples or 20 ms at 8000 Hz, so the second splits into 50 full records.
    for (size_t at = 0; at < tone.size(); at += 320) {
        // The count is in samples, not in bytes.
        appendLittleEndian(records, 160, 4);
        records += tone.substr(at, 320);
    }
    test::writeFile(dir / "fd.aud", records);
    test::writeFile(dir / "one.vff", frameFile(every(0, 1000, 100, 3, 1)));
    // The second side has no pictures at all; size and rate must then come from the first file.
    test::writeFile(dir / "two.vff", frameFile({}));
    videoRecordingJob job;
    auto audio = std::make_unique<RTPStack::recordingJob>();
    audio->temp[0] = dir / "fd.aud";
    audio->dest[0] = dir / "audio.raw";
    audio->format = CONTENT_RAW;
    audio->flags = 1;
    audio->upsample = false;
    // The audio job has a completion of its own, which must stay silent: the end is told once,
    // through the video job.
    completion heldBack;
    audio->callback = completion::done;
    audio->user = &heldBack;
    job.audioConversion = std::move(audio);
    // This must be the path the audio conversion writes to, as the join reads its audio from
    // there.
    job.audioPath = dir / "audio.raw";
    job.videoPath1 = dir / "one.vff";
    job.videoPath2 = dir / "two.vff";
    job.outputPath = dir / "joined.mp4";
    job.conversionParam = CONTENT_MP4;
    completion told;
    job.user = &told;
    job.completion = completion::done;
    videoRecordingJoin(&job);
    EXPECT_EQ(heldBack.calls, 0);
    EXPECT_EQ(told.calls, 1);
    EXPECT_TRUE(told.ok);
    EXPECT_EQ(probe(dir / "joined.mp4"), "audio,44100,0/0\nvideo,352,288,10/1\n");
    const std::string duration = test::commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                                     dir / "joined.mp4" + "'");
    // The length shows whether the sample rate was converted: 8000 samples merely relabelled as
    // 44100 Hz would last about 0.18 s. If ffprobe prints nothing, atof gives 0 and the check
    // fails too.
    EXPECT_NEAR(std::atof(duration.c_str()), 1.0, 0.2) << duration;
    // The converted audio is an intermediate file and goes away with the other sources.
    EXPECT_FALSE(std::filesystem::exists(dir / "audio.raw"));
}

TEST(videoRecordingJoin, AnAbortedJoinAfterTheAudioLeavesTheFilesAndTellsNothing)
{
    test::tempDir dir;
    test::writeFile(dir / "audio.raw", toneSamples(44100, 44100));
    test::writeFile(dir / "one.vff", frameFile(every(0, 1000, 100, 3, 1)));
    test::writeFile(dir / "two.vff", frameFile({}));
    // On the heap, because the stack takes ownership of the job further down.
    auto job = std::make_unique<videoRecordingJob>();
    job->audioPath = dir / "audio.raw";
    job->videoPath1 = dir / "one.vff";
    job->videoPath2 = dir / "two.vff";
    job->outputPath = dir / "joined.mp4";
    job->conversionParam = CONTENT_MP4;
    completion told;
    job->user = &told;
    job->completion = completion::done;
    // Set before the call, so the join finds the request at its first look at the flag.
    job->abort.store(true);
    EXPECT_EQ(videoRecordingJoin(job.get()), 0);
    EXPECT_EQ(told.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "joined.mp4"));
    // The sources have to survive an abort, as the same job is run again on them below.
    EXPECT_TRUE(std::filesystem::exists(dir / "audio.raw"));
    // A stack joins on a thread of its own and waits for it.
    job->abort.store(false);
    VideoRTPStack stack("v", 0, "", 0, 176, 144, 96, 0, 0);
    // The job is moved into the stack and must not be used here afterwards; told stays in this
    // function and has to outlive the join.
    stack.StartRecordingJoin(std::move(job));
    // The completion may run on the join's thread, so told can be read only after this wait.
    stack.WaitRecordingJoin();
    EXPECT_EQ(told.calls, 1);
    EXPECT_TRUE(told.ok);
    EXPECT_TRUE(std::filesystem::exists(dir / "joined.mp4"));
}

} // namespace
} // namespace vq
