// RTPStack playback of media files into the stream, received digits and their patterns, digit
// collection and voice recording into WAV files.
#include "media/RTPStack.h"

#include "core/util/files.h"
#include "framework/util/fileArchive.h"
#include "framework/util/httpClient.h"
#include "framework/util/mediaSamples.h"
#include "framework/util/textFields.h"
#include "media/ContentEngine.h"
#include "media/engine/rtpStackClock.h"
#include "media/mediaConversions.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <mutex>
#include <set>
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

// Creates "audio%X.raw" in the private temporary folder, never over an existing file.
int createVoiceWav(std::string& name)
{
    const std::string folder = getTempFolder();
    if (folder.empty())
        return -1;
    for (uint64_t counter = performanceCounter(), tries = 0; tries < 100; ++tries, ++counter) {
        char text[64];
        std::snprintf(text, sizeof text, "audio%llX.raw", static_cast<unsigned long long>(counter));
        const std::string path = folder + text;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            name = path;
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

namespace {

// Partner links of every stack: the stacks that name a partner, and the calls into a partner,
// under one lock, so that a stack being freed is cleared from those that name it first.
std::recursive_mutex partnerLinks;
std::set<RTPStack*> partnered;

} // namespace

void RTPStack::SetPartnerStack(RTPStack* stack)
{
    std::lock_guard<std::recursive_mutex> g(partnerLinks);
    partner = stack;
    if (stack)
        partnered.insert(this);
    else
        partnered.erase(this);
}

RTPStack* RTPStack::GetPartnerStack() const
{
    std::lock_guard<std::recursive_mutex> g(partnerLinks);
    return partner;
}

void RTPStack::ForgetPartners()
{
    std::lock_guard<std::recursive_mutex> g(partnerLinks);
    for (auto at = partnered.begin(); at != partnered.end();) {
        if ((*at)->partner == this) {
            (*at)->partner = nullptr;
            at = partnered.erase(at);
        } else {
            ++at;
        }
    }
    partnered.erase(this);
    partner = nullptr;
}

void RTPStack::PartnerOpen(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> g(partnerLinks);
    if (partner && partner != this)
        partner->OpenPlayBackFile(path.c_str());
}

void RTPStack::PartnerFinish()
{
    std::lock_guard<std::recursive_mutex> g(partnerLinks);
    if (partner && partner != this)
        partner->FinishPlayback();
}

void RTPStack::RemoveDownload()
{
    if (!downloadPath.empty())
        ::unlink(downloadPath.c_str());
    downloadPath.clear();
    downloadedFile = false;
}

namespace {

std::atomic<rtpSpeechSynthesizer> speechSynthesizer{nullptr};

} // namespace

void setSpeechSynthesizer(rtpSpeechSynthesizer synthesizer)
{
    speechSynthesizer.store(synthesizer);
}

rtpSpeechSynthesizer getSpeechSynthesizer()
{
    return speechSynthesizer.load();
}

bool RTPStack::StartPlayback(const char* source, RTPStack* partnerStack)
{
    ResetProgress();
    SetProgressEnabled(true);
    std::string path = source ? source : "";
    std::string fetched;
    const char* address = strcasestr(path.c_str(), "http://");
    if (!address)
        address = strcasestr(path.c_str(), "file://");
    if (address) {
        // A "file://" source names the local file itself (played in place, never deleted); an
        // address is downloaded under a new name in the private temporary folder.
        const std::string url(address);
        std::string output;
        if (!fetchUrlToFile(url, output, this, true, false, nullptr)) {
            Log(this, "Failed to fetch %s", url.c_str());
            return false;
        }
        if (strncasecmp(url.c_str(), "file://", 7) != 0)
            fetched = output;
        path = output;
    } else if (path.find("tts://") != std::string::npos) {
        // What follows a leading "tts://" is spoken; the spoken file goes as a download does.
        Log(this, "%s", path.c_str());
        std::string spoken;
        const rtpSpeechSynthesizer speak = speechSynthesizer.load();
        if (speak && speak(path.size() > 6 ? path.substr(6) : std::string(), spoken)) {
            fetched = spoken;
            path = spoken;
        }
    }
    {
        // The tick may play the file as soon as it is open: its repeats are set first.
        std::lock_guard<std::recursive_mutex> g(playbackMutex);
        repeatsLeft = playbackRepeats;
        if (!OpenPlayBackFile(path.c_str())) {
            if (!fetched.empty())
                ::unlink(fetched.c_str());
            return false;
        }
    }
    if (downloadPath != path)
        RemoveDownload();
    downloadPath = fetched;
    downloadedFile = !fetched.empty();
    Log(this, "Starting playback %s", path.c_str());
    localSourceActive = true;
    if (partnerStack && partnerStack != this) {
        std::lock_guard<std::recursive_mutex> g(partnerLinks);
        SetPartnerStack(partnerStack);
        partnerStack->SetPartnerStack(this);
        PartnerOpen(path);
    }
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
    if (playbackProgressOn)
        OnPlaybackProgress(NextProgress());
    playedMs += WholePtime();
    // The pass that meets the end delivers nothing: no empty block is sent between repeats.
    if (result == CONTENT_AUDIO && count > 0)
        MixEncoded(block, uint32_t(count));
    if (result != CONTENT_END)
        return;
    if (repeatsLeft != 0 && --repeatsLeft == 0) {
        StopPlaybackAll();
        return;
    }
    {
        // Closed and opened again as one step for those who wait for the playback's end.
        std::lock_guard<std::recursive_mutex> g(playbackMutex);
        OpenPlayBackFile(playbackPath.c_str());
    }
    PartnerOpen(playbackPath);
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
    PartnerFinish();
    RemoveDownload();
    StopPlayback();
}

void RTPStack::EndPlaybackProgress()
{
    if (!playbackProgressOn)
        return;
    OnPlaybackProgress(150);
    playbackProgressOn = false;
}

void RTPStack::StopPlayback()
{
    Log(this, "StopPlayback");
    EndPlaybackProgress();
}

void RTPStack::StopRecording()
{
    Log(this, "StopRecording");
    EndPlaybackProgress();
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
    std::lock_guard<std::recursive_mutex> g(playbackMutex);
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
        PartnerFinish();
        StopPlayback();
    }
    if (!IsNotRecording() && !stopRecordDigits.empty() &&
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
    EndVoiceRecording(false);
    if (beep)
        PlayTone(800, 800, -24, 1, 0.3, 1);
    std::lock_guard<std::mutex> g(voiceMutex);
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

bool RTPStack::IsNotRecording() const
{
    std::lock_guard<std::mutex> g(voiceMutex);
    return recordingFile == nullptr;
}

void RTPStack::RecordFrame(const int16_t* samples, int count)
{
    if (!samples || count <= 0)
        return;
    {
        std::lock_guard<std::mutex> g(voiceMutex);
        if (!recordingFile)
            return;
        std::fwrite(samples, sizeof(int16_t), size_t(count), recordingFile);
        const uint32_t now = GetClock();
        if (rxSilent == 0)
            lastSpeechClock = now;
        const bool silentTooLong =
            rxSilent != 0 && recordSilenceTimeout != 0 && now - lastSpeechClock > recordSilenceTimeout;
        const bool tooLong = recordMaxTime != 0 && now - recordStartClock > recordMaxTime;
        if (!silentTooLong && !tooLong)
            return;
    }
    EndVoiceRecording(false);
}

void RTPStack::EndVoiceRecording(bool beep)
{
    {
        // Closed and turned into its WAV file under the lock: a frame written meanwhile would go
        // into a closed file, and a second end finds nothing to do.
        std::lock_guard<std::mutex> g(voiceMutex);
        if (!recordingFile)
            return;
        Log(this, "Stopping recording %s, beep:%d", recordingPath.c_str(), beep ? 1 : 0);
        std::fclose(recordingFile);
        recordingFile = nullptr;
        FinishVoiceWav(beep);
    }
    StopRecording();
}

void RTPStack::FinishVoiceWav(bool beep)
{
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
    lastVoiceWav.clear();
    if (ok) {
        ::unlink(recordingPath.c_str());
        // The working WAV goes once it is the recording; one that could not be copied over it
        // is all that is left of the recording, and stays.
        if (copyFileOver(wavName, recordingPath)) {
            ::unlink(wavName.c_str());
        } else {
            lastVoiceWav = wavName;
            Log(this, "Failed to open %s", recordingPath.c_str());
        }
    } else {
        // The samples are still in the recording's own file.
        ::unlink(wavName.c_str());
        Log(this, "Failed to make wav %s", wavName.c_str());
    }
}

// ---- recording of both directions -----------------------------------------------------------

namespace {

// Creates a unique record file in the private temporary folder, never over an existing one.
FILE* createRecordFile(const char* prefix, std::string& path)
{
    for (int tries = 0; tries < 100; ++tries) {
        makeUniqueFileName(prefix, "aud", path, true);
        path += tries ? std::to_string(tries) : std::string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            return ::fdopen(fd, "wb");
        if (errno != EEXIST)
            break;
    }
    path.clear();
    return nullptr;
}

// One record: the 32-bit little-endian count of the written samples, then the samples; with
// upsample every pair a, b is written as a five times and b six times.
void writeRecord(FILE* file, const int16_t* samples, int count, bool upsample)
{
    if (!file || count <= 0)
        return;
    thread_local std::vector<int16_t> out;
    out.clear();
    if (upsample) {
        for (int i = 0; i < count; i += 2) {
            out.insert(out.end(), 5, samples[i]);
            if (i + 1 < count)
                out.insert(out.end(), 6, samples[i + 1]);
        }
    } else {
        out.assign(samples, samples + count);
    }
    uint8_t header[4];
    put32(header, uint32_t(out.size()));
    std::fwrite(header, 1, 4, file);
    std::fwrite(out.data(), sizeof(int16_t), out.size(), file);
}

// The samples of a record file as plain 8000 Hz samples (the stretch undone), into rawPath.
bool unpackRecords(const std::string& recordPath, const std::string& rawPath, bool upsampled)
{
    FILE* in = std::fopen(recordPath.c_str(), "rb");
    if (!in)
        return false;
    FILE* out = std::fopen(rawPath.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    bool ok = true;
    std::vector<int16_t> block, plain;
    for (uint8_t header[4]; std::fread(header, 1, 4, in) == 4;) {
        const uint32_t n = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                           uint32_t(header[3]) << 24;
        if (n > uint32_t(RTP_DECODE_CAPACITY) * 6) {
            ok = false;
            break;
        }
        block.resize(n);
        if (std::fread(block.data(), sizeof(int16_t), n, in) != n)
            break;
        plain.clear();
        if (upsampled) {
            for (size_t i = 0; i < n; i += 11) {
                plain.push_back(block[i]);
                if (i + 5 < n)
                    plain.push_back(block[i + 5]);
            }
        } else {
            plain = block;
        }
        ok = std::fwrite(plain.data(), sizeof(int16_t), plain.size(), out) == plain.size();
        if (!ok)
            break;
    }
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    return ok;
}

} // namespace

bool RTPStack::StartAudioRecording(const char* destMix, const char* destTx, const char* destRx, int format,
                                   bool encrypt, uint32_t flags, bool keepRaw, RTPStack* partnerStack)
{
    std::lock_guard<std::mutex> g(recordLock);
    for (FILE** f : {&recordFileMix, &recordFileTx, &recordFileRx})
        if (*f) {
            std::fclose(*f);
            *f = nullptr;
        }
    recordFormat = format;
    recordEncrypt = encrypt;
    recordFlags = flags;
    recordKeepRaw = keepRaw;
    if (partnerStack)
        SetPartnerStack(partnerStack);
    bool ok = true;
    const std::pair<const char*, std::pair<FILE**, std::string*>> files[] = {
        {"fd", {&recordFileMix, &recordTempMix}}, {"rx", {&recordFileRx, &recordTempRx}},
        {"tx", {&recordFileTx, &recordTempTx}}};
    for (const auto& [prefix, target] : files) {
        *target.first = createRecordFile(prefix, *target.second);
        if (!*target.first) {
            Log(this, "Failed to open %s", target.second->c_str());
            ok = false;
        }
    }
    // Without all three files nothing is recorded: those made are closed and removed.
    if (!ok)
        for (const auto& file : files) {
            const auto& [handle, temp] = file.second;
            if (*handle) {
                std::fclose(*handle);
                *handle = nullptr;
                ::unlink(temp->c_str());
            }
            temp->clear();
        }
    recordDestMix = destMix ? destMix : "";
    recordDestTx = destTx ? destTx : "";
    recordDestRx = destRx ? destRx : "";
    rxHalfBuffer.clear();
    txHalfBuffer.clear();
    Log(this, "Recording audio: %s/%s/%s", recordDestMix.c_str(), recordDestTx.c_str(), recordDestRx.c_str());
    return ok;
}

void RTPStack::RecordRx(const int16_t* samples, int count)
{
    std::lock_guard<std::mutex> g(recordLock);
    if (!recordFileRx || !samples || count <= 0)
        return;
    rxHalfBuffer.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        rxHalfBuffer[size_t(i)] = int16_t(samples[i] / 2);
    writeRecord(recordFileRx, rxHalfBuffer.data(), count, recordUpsample);
}

void RTPStack::RecordTx(const int16_t* samples, int count)
{
    std::lock_guard<std::mutex> g(recordLock);
    if (!recordFileTx || !samples || count <= 0)
        return;
    txHalfBuffer.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        txHalfBuffer[size_t(i)] = int16_t(samples[i] / 2);
    writeRecord(recordFileTx, txHalfBuffer.data(), count, recordUpsample);
}

void RTPStack::RecordMix(int count)
{
    std::lock_guard<std::mutex> g(recordLock);
    if (!recordFileMix || count <= 0)
        return;
    std::vector<int16_t> mix(size_t(count), 0);
    for (size_t i = 0; i < mix.size(); ++i) {
        const int32_t tx = i < txHalfBuffer.size() ? txHalfBuffer[i] : 0;
        const int32_t rx = i < rxHalfBuffer.size() ? rxHalfBuffer[i] : 0;
        mix[i] = int16_t(tx + rx);
    }
    writeRecord(recordFileMix, mix.data(), count, recordUpsample);
}

bool RTPStack::IsRecordingAudio() const
{
    std::lock_guard<std::mutex> g(recordLock);
    return recordFileRx && recordFileTx;
}

std::string RTPStack::GetMixRecordPath() const
{
    std::lock_guard<std::mutex> g(recordLock);
    return recordTempMix;
}

std::string RTPStack::GetTxRecordPath() const
{
    std::lock_guard<std::mutex> g(recordLock);
    return recordTempTx;
}

std::string RTPStack::GetRxRecordPath() const
{
    std::lock_guard<std::mutex> g(recordLock);
    return recordTempRx;
}

int RTPStack::FinishRecording()
{
    auto job = std::make_unique<recordingJob>();
    {
        std::lock_guard<std::mutex> g(recordLock);
        if (!recordFileMix || !recordFileTx || !recordFileRx)
            return 0;
        for (FILE** f : {&recordFileMix, &recordFileTx, &recordFileRx}) {
            std::fclose(*f);
            *f = nullptr;
        }
        if (recordKeepRaw)
            return 0;
        job->temp[0] = recordTempMix;
        job->temp[1] = recordTempRx;
        job->temp[2] = recordTempTx;
        job->dest[0] = recordDestMix;
        job->dest[1] = recordDestRx;
        job->dest[2] = recordDestTx;
        job->format = recordFormat;
        job->flags = recordFlags;
        job->upsample = recordUpsample;
        job->directWav = recordDirectWav;
        job->encrypt = recordEncrypt;
        recordDestMix.clear();
        recordDestTx.clear();
        recordDestRx.clear();
    }
    job->param = convParam;
    job->callback = convCallback;
    job->user = convUser;
    job->context = convContext;
    job->log = this;
    WaitConversion();
    worker = std::thread([j = job.release()] { ConvertRecordings(j); });
    return 0;
}

void RTPStack::WaitConversion()
{
    if (worker.joinable())
        worker.join();
}

void RTPStack::ConvertRecordings(recordingJob* job)
{
    std::unique_ptr<recordingJob> owned(job);
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        if (!(job->flags & (1u << i)) || (i > 0 && !ok))
            continue;
        const std::string& destination = job->dest[i];
        if (destination.empty())
            continue;
        // The record files carry counts between their blocks: the tools get plain samples.
        const std::string plain = job->temp[i] + ".pcm";
        ok = unpackRecords(job->temp[i], plain, job->upsample);
        if (ok && job->format == 8 && job->directWav) {
            ok = rawToWav(plain, destination);
            Log(job->log, ok ? "%s made correctly" : "Failed to make wav %s", destination.c_str());
            if (ok)
                copyFileOver(destination, job->temp[i] + ".wav");
        } else if (ok) {
            ContentEngine engine(nullptr, 0, 0, 18);
            ok = engine.Activate() &&
                 engine.ConvertFromRaw(plain, destination, job->format, 1, nullptr, nullptr, nullptr);
            engine.UnloadLibraries();
            ::unlink(job->temp[i].c_str());
        }
        ::unlink(plain.c_str());
        if (ok && job->encrypt)
            encryptFileToAes(destination);
    }
    if (job->callback)
        job->callback(job->user, job->context, ok);
}

// ---- dumps of received audio ----------------------------------------------------------------

namespace {

// A new dump file "audio<number>.<extension>" in the private temporary folder, made exclusively.
bool makeDumpFile(const char* extension, std::string& path)
{
    for (int tries = 0; tries < 100; ++tries) {
        makeUniqueFileName("audio", extension, path, true);
        if (tries)
            path += std::to_string(tries);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    path.clear();
    return false;
}

} // namespace

void RTPStack::SetSavePcmIncoming(bool on)
{
    savePcmIn = on && makeDumpFile("pcm", pcmDumpPath);
    if (savePcmIn)
        Log(this, "Saving PCM incoming audio %s", pcmDumpPath.c_str());
}

void RTPStack::SetSaveRawIncoming(bool on)
{
    saveRawIn = on && makeDumpFile("raw", rawDumpPath);
}

void RTPStack::SetSaveEncryptedIncoming(bool on)
{
    saveEncryptedIn = on && makeDumpFile("enc", encryptedDumpPath);
}

// ---- quality capture ------------------------------------------------------------------------

namespace {

std::atomic<rtpQualityScorer> qualityScorer{nullptr};

FILE* createCaptureFile(const char* prefix, std::string& path)
{
    std::string folder;
    getTempPath(folder);
    const long long seconds = static_cast<long long>(::time(nullptr));
    for (int tries = 0; tries < 100; ++tries) {
        path = folder + prefix + std::to_string(seconds + tries) + ".raw";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            return ::fdopen(fd, "wb");
        if (errno != EEXIST)
            break;
    }
    // The name last tried is not this capture's: nothing may remove it.
    path.clear();
    return nullptr;
}

} // namespace

void setQualityScorer(rtpQualityScorer scorer)
{
    qualityScorer.store(scorer);
}

rtpQualityScorer getQualityScorer()
{
    return qualityScorer.load();
}

bool RTPStack::StartQualityCapture()
{
    std::lock_guard<std::mutex> g(qualityFileMutex);
    if (qualityCaptureOn)
        return true;
    qualityInFile = createCaptureFile("filein", qualityInPath);
    qualityOutFile = createCaptureFile("fileout", qualityOutPath);
    if (!qualityInFile || !qualityOutFile) {
        for (FILE** f : {&qualityInFile, &qualityOutFile})
            if (*f) {
                std::fclose(*f);
                *f = nullptr;
            }
        for (std::string* path : {&qualityInPath, &qualityOutPath})
            if (!path->empty()) {
                ::unlink(path->c_str());
                path->clear();
            }
        return false;
    }
    qualityCaptureOn = true;
    return true;
}

void RTPStack::WriteQuality(bool input, const int16_t* samples, int count)
{
    if (!qualityCaptureOn || count <= 0)
        return;
    std::lock_guard<std::mutex> g(qualityFileMutex);
    if (FILE* f = input ? qualityInFile : qualityOutFile)
        std::fwrite(samples, sizeof(int16_t), size_t(count), f);
}

bool RTPStack::FinishQualityCapture()
{
    {
        std::lock_guard<std::mutex> g(qualityFileMutex);
        if (!qualityCaptureOn)
            return false;
        qualityCaptureOn = false;
        for (FILE** f : {&qualityInFile, &qualityOutFile}) {
            std::fclose(*f);
            *f = nullptr;
        }
    }
    const rtpQualityScorer scorer = qualityScorer.load();
    qualityScore = scorer ? scorer(qualityInPath, qualityOutPath, int(sampleRate)) : -5.0;
    ::unlink(qualityInPath.c_str());
    ::unlink(qualityOutPath.c_str());
    return true;
}

} // namespace vq
