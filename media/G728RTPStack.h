#pragma once
// G.728 speech stack at 16 kbit/s: 2.5-ms frames of 20 samples in 5 octets.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>

namespace vq {

class G728RTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    G728RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                 int payloadType = 15, int debugLevel = 0, int interfaceIndex = 0);
    ~G728RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.728"; }

    void SetCompressionRate(int index) { rateIndex = index; }
    int GetCompressionRate() const { return rateIndex; }

    // The coder; without one Activate logs "G.728: codec not available" and answers false.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    static constexpr int FRAME_SAMPLES = 20;
    static constexpr int FRAME_BYTES = 5;

private:
    int rateIndex = 0;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
