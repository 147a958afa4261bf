#pragma once
// Speex narrow-band speech stack (RFC 5574): 20-ms frames of 160 samples at 8000 Hz, as many as
// the packet time holds, one after the other in the payload.
#include "media/RTPStack.h"

#include <memory>

namespace vq {

class SpeexRTPStack : public RTPStack {
public:
    // quality 0 to 10 (the codec object uses 8); ptime in ms, at most 40 (0 or less: 20).
    SpeexRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int quality = 8,
                  double ptime = 20, int payloadType = 100, int debugLevel = 0, int interfaceIndex = 0);
    ~SpeexRTPStack() override;

    // Every started 160-sample frame of the block (a short last one filled with silence).
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // The frames of the payload, up to the output capacity; an empty payload conceals one frame,
    // a payload the decoder refuses gives what came before the refused frame.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "Speex"; }

    static constexpr int FRAME_SAMPLES = 160;
    // Bytes one payload may take.
    static constexpr int MAX_PAYLOAD = 1024;

private:
    struct coder;
    std::unique_ptr<coder> state;
};

} // namespace vq
