#pragma once
// G.711 µ-law speech stack over the RTP stack's built-in G.711 coder: 80-sample frames, one
// octet per sample, payload type 0 by default.
#include "media/RTPStack.h"

namespace vq {

class G711MuLawRTPStack : public RTPStack {
public:
    // ptime in ms, at most 60 (0 or less: 20).
    G711MuLawRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 0,
                      int payloadType = 0, int debugLevel = 0, int interfaceIndex = 0);
    ~G711MuLawRTPStack() override;

    bool Activate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.711 MuLaw"; }

protected:
    // What the A-law stack logs.
    const char* encodeText = "Encode Linear -> G711MuLaw";
    const char* decodeText = "OnDecode G711MuLaw %d";
};

// ptime 0 or less becomes 20 ms, anything above 60 ms becomes 60.
double g711Ptime(double requested);

} // namespace vq
