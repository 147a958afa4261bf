// The join of a finished video recording with its audio into one media file, on a thread of its
// own started by the video stack.
#include "media/ContentEngine.h"
#include "media/VideoRTPStack.h"

#include "core/util/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

namespace {

uint32_t littleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Counts the flagged pictures of a frame file up to the first stamped after durationMs; a picture
// format of 6 or 7 becomes the format (and clears the inset). The frame rate of those pictures
// over the duration, rounded up; 0 for none.
int frameRateOf(const std::string& path, double durationMs, int& format, bool& inset)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    struct stat s {};
    const uint64_t size = ::fstat(::fileno(file), &s) == 0 ? uint64_t(s.st_size) : 0;
    uint64_t position = 4;
    uint64_t flagged = 0;
    uint8_t head[20];
    if (std::fseek(file, 4, SEEK_SET) == 0) {
        while (position + sizeof head <= size && std::fread(head, 1, sizeof head, file) == sizeof head) {
            position += sizeof head;
            if (double(littleEndian32(head)) > durationMs)
                break;
            const uint32_t length = littleEndian32(head + 8);
            const uint32_t type = littleEndian32(head + 12);
            if (type == 6 || type == 7) {
                format = int(type);
                inset = false;
            }
            if (littleEndian32(head + 16) != 0)
                ++flagged;
            // The picture follows its record.
            if (length > size - position || std::fseek(file, long(length), SEEK_CUR) != 0)
                break;
            position += length;
        }
    }
    std::fclose(file);
    if (durationMs <= 0)
        return 0;
    return int(std::ceil(double(flagged) * 1000.0 / durationMs));
}

uint64_t fileSize(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
}

} // namespace

int videoRecordingJoin(videoRecordingJob* job)
{
    if (!job)
        return 0;
    // The audio of the recording is converted first; its end is told once, for the whole join.
    if (job->audioConversion) {
        RTPStack::recordingJob* audio = job->audioConversion.release();
        audio->callback = nullptr;
        RTPStack::ConvertRecordings(audio);
    }
    if (job->abort.load())
        return 0;
    // 16-bit mono samples at 44100 Hz.
    const double durationMs = double(fileSize(job->audioPath)) / 2 / 44100 * 1000;
    int format = 3;
    bool inset = job->conversionFlag;
    const int rate1 = frameRateOf(job->videoPath1, durationMs, format, inset);
    int unusedFormat = format;
    bool unusedInset = inset;
    const int rate2 = frameRateOf(job->videoPath2, durationMs, unusedFormat, unusedInset);
    int frameRate = std::max(rate1, rate2);
    if (frameRate == 0)
        frameRate = 1;
    int width = 352, height = 288;
    videoFormatSize(format, width, height);
    bool ok = false;
    {
        ContentEngine engine(nullptr, width, height, frameRate);
        if (engine.Activate()) {
            engine.SetAudioOffset(job->audioOffset);
            ok = engine.ConvertMedia(job->audioPath, job->videoPath1, job->videoPath2, job->outputPath,
                                     job->conversionParam, 0, inset, 10, 10, 3, job->conversionCallback, job->user,
                                     job->context);
        }
        engine.UnloadLibraries();
    }
    for (const std::string* path : {&job->audioPath, &job->videoPath1, &job->videoPath2})
        if (!path->empty())
            ::unlink(path->c_str());
    job->outputPath.clear();
    if (job->completion)
        job->completion(job->user, job->context, ok);
    return 0;
}

void VideoRTPStack::StartRecordingJoin(std::unique_ptr<videoRecordingJob> job)
{
    if (!job)
        return;
    WaitRecordingJoin();
    joinJob = std::move(job);
    joinThread = std::thread([job = joinJob.get()] {
        // A bare thread gets the stack on which a crash report can still be written.
        prepareThreadSignalStack();
        videoRecordingJoin(job);
    });
}

void VideoRTPStack::WaitRecordingJoin()
{
    if (joinThread.joinable())
        joinThread.join();
    joinJob.reset();
}

} // namespace vq
