#pragma once
// iSAC speech stack: the coder takes 10 ms at a time and finishes one 30-ms frame on every third
// step; a payload is the bytes of the frames finished during one block.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>

namespace vq {

class iSACRTPStack : public RTPStack {
public:
    iSACRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 10,
                 int payloadType = 118, int debugLevel = 0, int interfaceIndex = 0);
    ~iSACRTPStack() override;

    // Without a coder: logs "iSAC: codec not available" and answers false.
    bool Activate() override;
    void Deactivate() override;
    // Each 10-ms step goes to the coder (rate index: the sample rate option); its answer is the
    // bytes of a finished frame, 0 while one is gathered, negative on an error (which ends the
    // block).
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // One 30-ms frame.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "iSAC"; }

    // 16000 or 32000; false and unchanged for any other rate.
    bool SetSampleRate(int rate);
    int GetSampleRate() const { return sampleRateOption; }

    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

private:
    int sampleRateOption = 16000;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
