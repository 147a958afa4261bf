#pragma once
// GSM 06.10 full-rate speech stack (RFC 3551): 20-ms frames of 160 samples in 33 octets whose
// first four bits are the signature 0xD.
#include "media/RTPStack.h"

namespace vq {

class GSMFRRTPStack : public RTPStack {
public:
    // ptime in ms, at most 30 (0 or less: 20).
    GSMFRRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 20,
                  int payloadType = 3, int debugLevel = 0, int interfaceIndex = 0);
    ~GSMFRRTPStack() override;

    // Whole 160-sample frames of the block.
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // Whole 33-octet frames of the payload; a frame without the signature decodes to nothing and
    // leaves the decoder as it was. The payload is not changed.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "GSM-FR"; }

    static constexpr int FRAME_SAMPLES = 160;
    static constexpr int FRAME_BYTES = 33;

private:
    void* encoder;
    void* decoder;
};

} // namespace vq
