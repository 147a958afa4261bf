#pragma once
// RT Audio speech stack at a fixed bit rate: narrow band 8800 bit/s at 8000 Hz, wide band 18000
// bit/s at 16000 Hz. The coder's frames start with two header octets that the payload leaves out:
// the stack drops them when it sends and puts them back (the frame's first octet, then 0) when it
// receives.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>

namespace vq {

class RTAudioRTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    RTAudioRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, bool wideBand = false,
                    double ptime = 20, int payloadType = 112, int debugLevel = 0, int interfaceIndex = 0);
    ~RTAudioRTPStack() override;

    // Without a coder: logs "RTAudio: codec not available" and answers false.
    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "RTAudio"; }

    bool IsWideBand() const { return wideBand; }
    int GetBitRateValue() const { return bitRate; }
    // Samples (F) and payload octets (B) of one frame at the packet time.
    int FrameSamples() const;
    int FrameBytes() const;

    // The coder is started with the bit rate as rate index; its frames are B + 2 octets.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

private:
    bool wideBand;
    int bitRate;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
};

} // namespace vq
