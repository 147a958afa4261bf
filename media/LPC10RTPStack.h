#pragma once
// LPC-10 vocoder stack: 22.5-ms frames of 180 samples at 8000 Hz coded in 54 bits each. The
// payload is the frames' bits one after the other, most significant bit first, without fill
// between frames; the last octet is filled with 0 bits (one frame 7 octets, two 14, four 27).
#include "media/RTPStack.h"

#include <cstdint>

struct lpc10_encode_state_s;
struct lpc10_decode_state_s;

namespace vq {

class LPC10RTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20); 22.5 gives one frame per packet.
    LPC10RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 22.5,
                  int payloadType = 106, int debugLevel = 0, int interfaceIndex = 0);
    ~LPC10RTPStack() override;

    // Every started frame of the block (a short last one filled with silence).
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // Every whole 54-bit frame of the payload, up to the output capacity; fill bits are ignored.
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "LPC10"; }

    static constexpr int FRAME_SAMPLES = 180;
    static constexpr int FRAME_BITS = 54;
    // Octets that frames take in a payload.
    static int PayloadBytes(int frames) { return (frames * FRAME_BITS + 7) / 8; }
    // Appends the 54 bits of a frame (the first 54 bits of seven octets, most significant bit first)
    // at bit position `bit` of payload; payload's bits from there on start cleared.
    static void PutFrameBits(const uint8_t* frame, uint8_t* payload, int bit);
    // The 54 bits from bit position `bit` of payload as seven octets (the last two bits 0).
    static void GetFrameBits(const uint8_t* payload, int bit, uint8_t* frame);

private:
    lpc10_encode_state_s* encoder;
    lpc10_decode_state_s* decoder;
};

} // namespace vq
