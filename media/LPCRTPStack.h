#pragma once
// LPC vocoder stack (payload type 7): 20-ms frames of 160 samples at 8000 Hz in 14-octet records
// whose period field travels in network byte order.
#include "media/RTPStack.h"
#include "media/lpcCodec.h"

namespace vq {

class LPCRTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    LPCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                int payloadType = 7, int debugLevel = 0, int interfaceIndex = 0);
    ~LPCRTPStack() override;

    // Every started 160-sample frame of the block (a short last one filled with silence).
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // Every whole 14-octet record of the payload, up to the output capacity; the payload is not
    // changed.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "LPC"; }

    static constexpr int FRAME_SAMPLES = 160;
    static constexpr int FRAME_BYTES = 14;

private:
    LpcEncoderState encoder;
    LpcDecoderState decoder;
};

} // namespace vq
