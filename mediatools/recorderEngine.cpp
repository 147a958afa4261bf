/*
 * Writes a recording along one of two paths: samples go straight to a stdio file, with or without
 * a WAV header, or to the inherited ContentEngine for other formats. OpenOutput closes the
 * previous output and picks the path, so at most one of wav and media is set, and the write and
 * close methods branch on them. The WAV header written at opening announces no samples; finishWav
 * corrects it at closing. The first failure on a stdio file stays in wavFailure until the next
 * OpenOutput and blocks further writes.
 */
#include "mediatools/recorderEngine.h"

#include "mediatools/recorder.h"

#include "framework/util/processSettings.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

namespace {

// Stores the low byte first whatever the host's byte order: 8000 (0x1F40) becomes 40 1F 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The 44-byte header of a PCM WAV file with `bytes` of 16-bit mono samples.
void wavHeader(uint8_t* h, uint32_t rate, uint32_t bytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the samples.
    put32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, rate);
    put32(h + 28, rate * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
}

} // namespace

recorderEngine::recorderEngine(recorder* owner, int width, int height, int frameRate)
    : ContentEngine(nullptr, width, height, frameRate), owner(owner), width(width), height(height) {
    setGlobalContentEngine(static_cast<BasicObject*>(this));
    SetDebugLevel(2);
}

recorderEngine::~recorderEngine() {
    finishWav();
    if (media) ContentEngine::CloseOutput();
    media = false;
    releaseGlobalContentEngine(static_cast<BasicObject*>(this));
}

bool recorderEngine::OpenOutput(const std::string& path, int kind, bool video, int rate) {
    CloseOutput();
    wavFailure.clear();
    auto endsWith = [&path](const char* extension) {
        const size_t n = std::strlen(extension);
        return path.size() >= n && path.compare(path.size() - n, n, extension) == 0;
    };
    // An explicit kind wins; the extension, compared case-sensitively, counts only for
    // KIND_BY_NAME.
    const bool isWav = kind == KIND_WAV || (kind == KIND_BY_NAME && endsWith(".wav"));
    const bool isRaw = kind == KIND_RAW || (kind == KIND_BY_NAME && endsWith(".raw"));
    if (!isWav && !isRaw) {
        if (!Activate()) {
            WriteLogLine("recorderEngine: no media library for " + path);
            return false;
        }
        std::string target = path;
        // 3GP has no writer of its own here: the MP4 writer (AAC, MPEG-4 video) under its name.
        const int engineKind = kind == KIND_3GP ? int(CONTENT_MP4) : kind;
        media = ContentEngine::OpenOutput(target, engineKind, video ? 1 : 0, rate);
        return media;
    }
    wav = std::fopen(path.c_str(), "wbx");
    if (!wav) {
        // An existing recording of the same name is replaced.
        wav = std::fopen(path.c_str(), "wb");
        if (!wav) {
            WriteLogLine("Cannot open file");
            return false;
        }
    }
    header = isWav;
    wavRate = uint32_t(rate);
    wavBytes = 0;
    if (!header) return true;
    uint8_t bytes[44];
    wavHeader(bytes, uint32_t(rate), 0);
    if (std::fwrite(bytes, 1, sizeof bytes, wav) != sizeof bytes) {
        finishWav();
        return false;
    }
    return true;
}

void recorderEngine::finishWav() {
    if (!wav) return;
    // Flushing comes before the size is measured, otherwise samples still in the stdio buffer
    // would be missing from the header.
    if (std::fflush(wav) != 0 && wavFailure.empty()) wavFailure = std::strerror(errno);
    // What did not reach the disk is dropped, so that the header tells what the file holds.
    __fpurge(wav);
    const int fd = ::fileno(wav);
    if (header) {
        struct stat st {};
        const uint64_t size = ::fstat(fd, &st) == 0 && st.st_size > 44 ? uint64_t(st.st_size) : 44;
        // Rounds down to whole 16-bit samples and keeps 36 + data within 32 bits. A file of 1045
        // bytes has 1001 after the header, so data is 1000 and the file is cut to 1044.
        const uint64_t data = std::min<uint64_t>((size - 44) & ~uint64_t(1), 0xFFFFFFFFu - 36);
        if (size != 44 + data && ::ftruncate(fd, off_t(44 + data)) != 0 && wavFailure.empty())
            wavFailure = std::strerror(errno);
        uint8_t bytes[44];
        wavHeader(bytes, wavRate, uint32_t(data));
        // Writes at offset 0 through the descriptor; the stream's buffer was emptied above, so
        // fclose adds nothing after it.
        if (::pwrite(fd, bytes, sizeof bytes, 0) != ssize_t(sizeof bytes) && wavFailure.empty())
            wavFailure = std::strerror(errno);
    }
    if (std::fclose(wav) != 0 && wavFailure.empty()) wavFailure = std::strerror(errno);
    wav = nullptr;
}

std::string recorderEngine::outputFailure() const {
    return !wavFailure.empty() ? wavFailure : GetOutputFailure();
}

void recorderEngine::CloseOutput() {
    finishWav();
    if (media) ContentEngine::CloseOutput();
    media = false;
}

// 0 tells the caller that no frame size is imposed: a stdio file takes blocks of any positive
// length.
int recorderEngine::samplesPerFrame() const { return media ? GetSamplesPerFrame() : 0; }

bool recorderEngine::WriteAudioFrame(const int16_t* samples, int count) {
    if (count <= 0 || !samples) return false;
    // The library takes whole frames only; a shorter tail has to go through WriteLastAudioFrame.
    if (media) return count == GetSamplesPerFrame() && ContentEngine::WriteAudioFrame(samples);
    // Nothing more once a write failed: the file holds the call up to the failure.
    if (!wav || !wavFailure.empty()) return false;
    size_t bytes = size_t(count) * 2;
    // The write is buffered, so a full disk may show up only in a later call or in the flush of
    // finishWav.
    if (std::fwrite(samples, 1, bytes, wav) != bytes) {
        wavFailure = std::strerror(errno);
        return false;
    }
    wavBytes += bytes;
    return true;
}

bool recorderEngine::WriteLastAudioFrame(const int16_t* samples, int count) {
    if (count <= 0 || !samples) return false;
    if (media) return ContentEngine::WriteLastAudioFrame(samples, count);
    return WriteAudioFrame(samples, count);
}

bool recorderEngine::EncodeVideoFrame(const uint8_t* rgb, int width, int height, double timeMs) {
    // A negative time is refused because converting it to uint32_t would be undefined; fractions
    // are dropped, 66.7 ms becoming 66.
    if (!media || timeMs < 0) return false;
    return ContentEngine::EncodeVideoFrame(rgb, width, height, uint32_t(timeMs));
}

bool recorderEngine::RemuxToContainer(const std::string& mpegPath, int kind, std::string& newPath) {
    return ContentEngine::RemuxToContainer(mpegPath, kind, newPath);
}

// Keeps the bare message for lastLogLine and logs the full text. From "10:15:02.123:x Cannot open
// file\n" it keeps "Cannot open file"; text without such a stamp is kept whole, minus trailing
// line ends.
void recorderEngine::WriteLogLine(const std::string& text) {
    {
        // The text of a stamped line "<date> <time>.<ms>:<name> <text>\n".
        size_t at = 0;
        // Adding to i instead of subtracting from size() avoids unsigned wrap-around for texts
        // under four characters.
        for (size_t i = 0; i + 4 < text.size(); ++i)
            if (text[i] == '.' && std::isdigit((unsigned char)text[i + 1]) && std::isdigit((unsigned char)text[i + 2]) &&
                std::isdigit((unsigned char)text[i + 3]) && text[i + 4] == ':') {
                const size_t blank = text.find(' ', i + 5);
                at = blank == std::string::npos ? 0 : blank + 1;
                break;
            }
        std::string bare = text.substr(at);
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        std::lock_guard g(logLock);
        lastLine = bare;
    }
    // Runs after logLock is released, so logging may itself call lastLogLine; the "%s" keeps
    // percent signs in the text literal.
    if (owner) owner->log(7, "%s", text.c_str());
}

std::string recorderEngine::lastLogLine() {
    std::lock_guard g(logLock);
    return lastLine;
}

} // namespace vq
