#pragma once
// The recorder layer's writer. WAV and raw output (16-bit PCM, one channel) is written here;
// every other kind (MPEG, AVI, QuickTime, 3GP and those deduced from the name) goes to the
// content engine it derives. Logs through the owning layer.
#include "media/ContentEngine.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace vq {

class recorder;

class recorderEngine : public ContentEngine {
public:
    // The output kinds the recorder chooses.
    static constexpr int KIND_BY_NAME = 0, KIND_RAW = 1, KIND_MPEG = 2, KIND_AVI = 3, KIND_MOV = 4,
                         KIND_MP2 = 5, KIND_MP3 = 6, KIND_MP4 = 7, KIND_WAV = 8, KIND_OGG = 9,
                         KIND_3GP = 10;

    recorderEngine(recorder* owner, int width, int height, int frameRate);
    ~recorderEngine() override;
    recorderEngine(const recorderEngine&) = delete;
    recorderEngine& operator=(const recorderEngine&) = delete;

    // Kinds 3 and 4 are written as MPEG under the ".mpeg" name (the caller's path already has
    // it); kind 10 is an MP4-family file under the caller's ".3gp" name.
    virtual bool OpenOutput(const std::string& path, int kind, bool video, int rate);
    virtual void CloseOutput();
    // Samples handed over must be whole frames of the output (see samplesPerFrame).
    virtual bool WriteAudioFrame(const int16_t* samples, int count);
    // The call's last samples, fewer than a frame (not padded where the output takes that).
    virtual bool WriteLastAudioFrame(const int16_t* samples, int count);
    virtual bool EncodeVideoFrame(const uint8_t* rgb, int width, int height, double timeMs);
    // Rewrites the MPEG file into the container of the kind (AVI, QuickTime); the new path
    // in newPath. False when nothing was rewritten.
    virtual bool RemuxToContainer(const std::string& mpegPath, int kind, std::string& newPath);
    // Why the output opened last is not whole (the first failed write or close: "No space left
    // on device"); empty while every write went through.
    virtual std::string outputFailure() const;
    // Samples per audio frame of the open output (0: any count).
    virtual int samplesPerFrame() const;
    void WriteLogLine(const std::string& text) override;
    // The last line the engine logged (why an output did not open).
    std::string lastLogLine();
    // The picture size the video encoder of every output is opened for.
    int outputWidth() const { return width; }
    int outputHeight() const { return height; }
    // The layer goes away before the engine when the engine is shared.
    void forgetOwner() { owner = nullptr; }

private:
    void finishWav();
    recorder* owner;
    const int width, height;
    std::mutex logLock;
    std::string lastLine;
    std::FILE* wav = nullptr;
    bool header = true;          // the PCM file is a WAV file (else raw samples)
    bool media = false;          // an output of the content engine is open
    uint32_t wavRate = 0;
    uint64_t wavBytes = 0;
    std::string wavFailure;      // why the PCM file is not whole
};

} // namespace vq
