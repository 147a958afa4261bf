#include "mediatools/recorderEngine.h"

#include "mediatools/recorder.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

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
    : ContentEngine(nullptr, width, height, frameRate), owner(owner) {}

recorderEngine::~recorderEngine() { finishWav(); }

bool recorderEngine::OpenOutput(const std::string& path, int kind, bool video, int rate) {
    CloseOutput();
    bool isWav = kind == KIND_WAV || (kind == KIND_BY_NAME && path.size() >= 4 &&
                                      path.compare(path.size() - 4, 4, ".wav") == 0);
    if (!isWav) {
        std::string opened = path;
        media = ContentEngine::OpenOutput(opened, kind, video ? 1 : 0, rate);
        if (!media) WriteLogLine("recorderEngine: cannot open " + path);
        return media;
    }
    wav = std::fopen(path.c_str(), "wbx");
    if (!wav) {
        // An existing recording of the same name is replaced.
        wav = std::fopen(path.c_str(), "wb");
        if (!wav) return false;
    }
    uint8_t header[44];
    wavHeader(header, uint32_t(rate), 0);
    wavRate = uint32_t(rate);
    wavBytes = 0;
    if (std::fwrite(header, 1, sizeof header, wav) != sizeof header) {
        finishWav();
        return false;
    }
    return true;
}

void recorderEngine::finishWav() {
    if (!wav) return;
    uint8_t header[44];
    wavHeader(header, wavRate, uint32_t(std::min<uint64_t>(wavBytes, 0xFFFFFFFFu - 36)));
    if (std::fseek(wav, 0, SEEK_SET) == 0) std::fwrite(header, 1, sizeof header, wav);
    std::fclose(wav);
    wav = nullptr;
}

void recorderEngine::CloseOutput() {
    finishWav();
    if (media) ContentEngine::CloseOutput();
    media = false;
}

bool recorderEngine::WriteAudioFrame(const int16_t* samples, int count) {
    if (media) return count == GetSamplesPerFrame() && ContentEngine::WriteAudioFrame(samples);
    if (!wav || count <= 0) return false;
    size_t bytes = size_t(count) * 2;
    if (std::fwrite(samples, 1, bytes, wav) != bytes) return false;
    wavBytes += bytes;
    return true;
}

bool recorderEngine::EncodeVideoFrame(const uint8_t* rgb, int width, int height, double timeMs) {
    return media && ContentEngine::EncodeVideoFrame(rgb, width, height, uint32_t(std::max(timeMs, 0.0)));
}

bool recorderEngine::RemuxToContainer(const std::string& mpegPath, int kind, std::string& newPath) {
    return ContentEngine::RemuxToContainer(mpegPath, kind, newPath);
}

void recorderEngine::WriteLogLine(const std::string& text) {
    if (owner) owner->log(7, "%s", text.c_str());
}

} // namespace vq
