#pragma once
// G.722.1 wide-band speech stack: 20-ms frames of 320 samples at 16000 Hz in 60 octets
// (24 kbit/s) or 80 octets (32 kbit/s, rate index 1).
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>

namespace vq {

class G7221RTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    G7221RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                  int payloadType = 110, int debugLevel = 0, int interfaceIndex = 0);
    ~G7221RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.7221"; }

    // Key "bitrate": 24000 selects 60-octet frames, any other value 80-octet frames (at once).
    bool ProcessSDP(const char* fmtp);

    void SetCompressionRate(int index) { rateIndex = index; }
    int GetCompressionRate() const { return rateIndex; }
    int FrameBytes() const { return rateIndex == 1 ? 80 : 60; }

    // The coder; without one Activate logs "G.7221: codec not available" and answers false.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    static constexpr int FRAME_SAMPLES = 320;

private:
    int rateIndex = 0;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
