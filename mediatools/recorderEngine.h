#pragma once
// The recorder layer's writer. WAV output (16-bit PCM, one channel) is written here; every
// other kind goes to the content engine's output (audio and, when asked, video). Logs through
// the owning layer.
#include "media/ContentEngine.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace vq {

class recorder;

class recorderEngine : public ContentEngine {
public:
    // The output kinds the recorder chooses.
    static constexpr int KIND_BY_NAME = 0, KIND_MPEG = 2, KIND_AVI = 3, KIND_MOV = 4, KIND_WAV = 8,
                         KIND_3GP = 10;

    recorderEngine(recorder* owner, int width, int height, int frameRate);
    virtual ~recorderEngine();
    recorderEngine(const recorderEngine&) = delete;
    recorderEngine& operator=(const recorderEngine&) = delete;

    virtual bool OpenOutput(const std::string& path, int kind, bool video, int rate);
    virtual void CloseOutput();
    // Samples handed over must be whole frames of the output (see samplesPerFrame).
    virtual bool WriteAudioFrame(const int16_t* samples, int count);
    virtual bool EncodeVideoFrame(const uint8_t* rgb, int width, int height, double timeMs);
    // Rewrites the MPEG file into the container of the kind (AVI, QuickTime); the new path
    // in newPath. False when nothing was rewritten.
    virtual bool RemuxToContainer(const std::string& mpegPath, int kind, std::string& newPath);
    // Samples per audio frame of the open output (0: any count).
    virtual int samplesPerFrame() const { return media ? GetSamplesPerFrame() : 0; }
    void WriteLogLine(const std::string& text);

private:
    void finishWav();
    recorder* owner;
    std::FILE* wav = nullptr;
    uint32_t wavRate = 0;
    uint64_t wavBytes = 0;
    bool media = false;   // an output of the content engine is open
};

} // namespace vq
