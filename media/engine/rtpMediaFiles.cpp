// RTPStack playback of media files into the stream, received digits and their patterns, digit
// collection and voice recording into WAV files.
#include "media/RTPStack.h"

#include "framework/util/mediaSamples.h"
#include "framework/util/textFields.h"
#include "media/ContentEngine.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace vq {

namespace {

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

uint64_t performanceCounter()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Creates "audio%X.raw" in the current folder, never over an existing file.
int createVoiceWav(std::string& name)
{
    for (uint64_t counter = performanceCounter(), tries = 0; tries < 100; ++tries, ++counter) {
        char text[64];
        std::snprintf(text, sizeof text, "audio%llX.raw", static_cast<unsigned long long>(counter));
        const int fd = ::open(text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            name = text;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Copies the file to path through a temporary file beside it and a rename.
bool copyFileOver(const std::string& from, const std::string& path)
{
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in)
        return false;
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        std::fclose(in);
        return false;
    }
    bool ok = true;
    uint8_t buffer[8192];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = writeAll(fd, buffer, n);
    ok = ok && !std::ferror(in);
    std::fclose(in);
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace

void writeVoiceWavHeader(uint8_t* h, uint32_t dataLength)
{
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataLength);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, 8000);
    put32(h + 28, 16000);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataLength);
}

// ---- playback -------------------------------------------------------------------------------

bool RTPStack::StartPlayback(const char* source, RTPStack* partnerStack)
{
    downloadedFile = false;
    const std::string path = source ? source : "";
    if (!OpenPlayBackFile(path.c_str()))
        return false;
    Log(this, "Starting playback %s", path.c_str());
    localSourceActive = true;
    if (partnerStack && partnerStack != this) {
        partner = partnerStack;
        partnerStack->SetPartnerStack(this);
        partnerStack->OpenPlayBackFile(path.c_str());
    }
    repeatsLeft = playbackRepeats;
    return true;
}

bool RTPStack::OpenPlayBackFile(const char* path)
{
    Log(this, "OpenPlayBackFile %s", path ? path : "");
    FinishPlayback();
    playbackPath = path ? path : "";
    playedMs = 0;
    if (!content)
        return false;
    if (!content->IsReady())
        content->Activate();
    return content->IsReady() && content->OpenInput(playbackPath);
}

void RTPStack::PlayFileFrame()
{
    OnDigitDetected(0);
    if (!content || !content->IsOpen())
        return;
    const int rate = content->GetRate();
    const int n = WholePtime() * rate / 1000;
    if (n <= 0 || n > RTP_DECODE_CAPACITY / 6)
        return;
    const int result = content->ReadAudio(playbackBytes, n);
    playbackBlock.assign(size_t(n) * 6, 0);
    const size_t got = std::min(playbackBytes.size() / 2, size_t(n));
    std::memcpy(playbackBlock.data(), playbackBytes.data(), got * 2);
    int count = n;
    std::vector<int16_t> converted;
    if (rate == 8000 && sampleRate != 8000) {
        converted.resize(size_t(n) * 6);
        if (sampleRate == 16000)
            count = upsampleBy2(playbackBlock.data(), converted.data(), n);
        else if (sampleRate == 32000)
            count = upsampleBy4(playbackBlock.data(), converted.data(), n);
        else if (sampleRate == 48000)
            count = upsampleBy6(playbackBlock.data(), converted.data(), n);
        else
            converted.clear();
    } else if (rate == 16000 && sampleRate == 8000) {
        converted.resize(size_t(n));
        count = downsampleBy2(playbackBlock.data(), converted.data(), n);
    }
    int16_t* block = converted.empty() ? playbackBlock.data() : converted.data();
    playedMs += WholePtime();
    // The pass that meets the end delivers nothing: no empty block is sent between repeats.
    if (result == CONTENT_AUDIO && count > 0)
        MixEncoded(block, uint32_t(count));
    if (result != CONTENT_END)
        return;
    if (repeatsLeft == 0) {
        OpenPlayBackFile(playbackPath.c_str());
    } else if (--repeatsLeft > 0) {
        OpenPlayBackFile(playbackPath.c_str());
    } else {
        StopPlaybackAll();
        return;
    }
    if (partner && partner != this)
        partner->OpenPlayBackFile(playbackPath.c_str());
}

void RTPStack::FinishPlayback()
{
    if (content && content->IsOpen()) {
        Log(this, "Finishing playback");
        content->CloseInput();
    }
}

void RTPStack::StopPlaybackAll()
{
    localSourceActive = false;
    FinishPlayback();
    if (partner && partner != this)
        partner->FinishPlayback();
    StopPlayback();
}

bool RTPStack::WaitPlaybackDone(uint32_t ms)
{
    for (int i = 0; i < 1024; ++i) {
        if (IsPlaybackIdle())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 1024));
    }
    return IsPlaybackIdle();
}

bool RTPStack::IsPlaybackIdle() const
{
    return !content || !content->IsOpen();
}

void RTPStack::OnHold()
{
    if (!holdMusicOn)
        return;
    if (!GetHoldTx()) {
        StopPlaybackAll();
        return;
    }
    playbackRepeats = 0;
    if (StartPlayback(holdMusicFile.c_str(), nullptr))
        sendOnHold = true;
}

// ---- digits ---------------------------------------------------------------------------------

void RTPStack::OnDigitDetected(char digit)
{
    if (receivedDigits.size() >= 8191)
        return;
    if (digit != 0)
        receivedDigits.push_back(digit);
    if (content && content->IsOpen() && !stopPlayDigits.empty() &&
        matchAnyPattern(receivedDigits.c_str(), stopPlayDigits.c_str())) {
        FinishPlayback();
        if (partner && partner != this)
            partner->FinishPlayback();
        StopPlayback();
    }
    if (recordingFile && !stopRecordDigits.empty() &&
        matchAnyPattern(receivedDigits.c_str(), stopRecordDigits.c_str()))
        EndVoiceRecording(true);
}

void RTPStack::SetStopPlaybackDigits(const char* text)
{
    stopPlayDigits = text ? text : "";
    receivedDigits.clear();
}

void RTPStack::SetStopRecordingDigits(const char* text)
{
    stopRecordDigits = text ? text : "";
    receivedDigits.clear();
}

void RTPStack::ClearAllReceivedDigits()
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o->GetKind() == 'r')
            if (auto* s = dynamic_cast<RTPStack*>(o))
                s->ClearReceivedDigits();
    receivedDigits.clear();
}

void RTPStack::StartCollecting(const char* patterns, int32_t timeoutMs)
{
    Log(this, "Collecting %s...", patterns ? patterns : "");
    collectTimeLeft = timeoutMs;
    collectPattern = patterns ? patterns : "";
    collecting = true;
}

void RTPStack::CollectTick()
{
    if (!collecting)
        return;
    collectTimeLeft -= WholePtime();
    if (collectTimeLeft < 0 || matchAnyPattern(receivedDigits.c_str(), collectPattern.c_str())) {
        collecting = false;
        DoneCollecting(receivedDigits.c_str());
    }
}

void RTPStack::DoneCollecting(const char* digits)
{
    Log(this, "DoneCollecting %s", digits ? digits : "");
}

// ---- voice recording ------------------------------------------------------------------------

bool RTPStack::StartVoiceRecording(const char* path, bool beep)
{
    if (recordingFile)
        EndVoiceRecording(false);
    if (beep)
        PlayTone(800, 800, -24, 1, 0.3, 1);
    recordingPath = path ? path : "";
    recordingFile = std::fopen(recordingPath.c_str(), "wb");
    if (!recordingFile) {
        Log(this, "Failed to open %s", recordingPath.c_str());
        return false;
    }
    lastSpeechClock = recordStartClock = GetClock();
    Log(this, "Starting recording %s, beep:%d", recordingPath.c_str(), beep ? 1 : 0);
    return true;
}

void RTPStack::RecordFrame(const int16_t* samples, int count)
{
    if (!recordingFile || !samples || count <= 0)
        return;
    std::fwrite(samples, sizeof(int16_t), size_t(count), recordingFile);
    const uint32_t now = GetClock();
    if (rxSilent == 0)
        lastSpeechClock = now;
    const bool silentTooLong = rxSilent != 0 && recordSilenceTimeout != 0 && now - lastSpeechClock > recordSilenceTimeout;
    const bool tooLong = recordMaxTime != 0 && now - recordStartClock > recordMaxTime;
    if (silentTooLong || tooLong)
        EndVoiceRecording(false);
}

void RTPStack::EndVoiceRecording(bool beep)
{
    if (!recordingFile)
        return;
    Log(this, "Stopping recording %s, beep:%d", recordingPath.c_str(), beep ? 1 : 0);
    std::fclose(recordingFile);
    recordingFile = nullptr;
    struct stat st {};
    int64_t size = ::stat(recordingPath.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    // The last 0.3 s hold the beep that ended the recording; a shorter recording keeps nothing.
    if (beep)
        size = std::max<int64_t>(0, size - 4800);
    size = std::min<int64_t>(size, 0xFFFFFFFFll - 36);
    std::string wavName;
    const int fd = createVoiceWav(wavName);
    if (fd < 0) {
        Log(this, "Failed to open %s", "audio.raw");
        StopRecording();
        return;
    }
    uint8_t header[VOICE_WAV_HEADER];
    writeVoiceWavHeader(header, uint32_t(size));
    bool ok = writeAll(fd, header, sizeof header);
    if (FILE* in = std::fopen(recordingPath.c_str(), "rb")) {
        uint8_t buffer[8192];
        int64_t left = size;
        while (ok && left > 0) {
            const size_t n = std::fread(buffer, 1, size_t(std::min<int64_t>(left, int64_t(sizeof buffer))), in);
            if (n == 0)
                break;
            ok = writeAll(fd, buffer, n);
            left -= int64_t(n);
        }
        std::fclose(in);
    }
    ok = ::close(fd) == 0 && ok;
    lastVoiceWav = wavName;
    if (ok) {
        ::unlink(recordingPath.c_str());
        if (!copyFileOver(wavName, recordingPath))
            Log(this, "Failed to open %s", recordingPath.c_str());
    } else {
        Log(this, "Failed to make wav %s", wavName.c_str());
    }
    StopRecording();
}

} // namespace vq
