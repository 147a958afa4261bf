#pragma once
// The G.723.1 coder over the run-time bound codec library, for G7231RTPStack::SetEngine. The
// library's encoder codes the 6.3 kbit/s rate only (24-octet frames, no silence frames), at
// whatever rate index it is started with; its decoder takes frames of both rates and silence
// frames.
#include "core/util/systemLibrary.h"
#include "media/SpeechFrameEngine.h"

namespace vq {

class ffmpegG7231Engine : public SpeechFrameEngine {
public:
    ffmpegG7231Engine() = default;
    ~ffmpegG7231Engine() override;
    ffmpegG7231Engine(const ffmpegG7231Engine&) = delete;
    ffmpegG7231Engine& operator=(const ffmpegG7231Engine&) = delete;

    bool Start(int rateIndex, bool silenceFrames) override;
    void Stop() override;
    int EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int rateIndex) override;
    void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) override;

private:
    moduleHandle module = nullptr;
    void* encoder = nullptr;
    void* decoder = nullptr;
};

} // namespace vq
