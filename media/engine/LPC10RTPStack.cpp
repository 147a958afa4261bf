// The LPC-10 stack over spandsp's LPC-10 vocoder, whose frames are 54 bits in seven octets; the
// stack lays them end to end in the payload.
#include "media/LPC10RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/lpc10.h>
}

namespace vq {

LPC10RTPStack::LPC10RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                             int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex),
      encoder(lpc10_encode_init(nullptr, 0)), decoder(lpc10_decode_init(nullptr, 0))
{
}

LPC10RTPStack::~LPC10RTPStack()
{
    StopThreadsAndRing();
    if (encoder != nullptr)
        lpc10_encode_free(encoder);
    if (decoder != nullptr)
        lpc10_decode_free(decoder);
}

void LPC10RTPStack::PutFrameBits(const uint8_t* frame, uint8_t* payload, int bit)
{
    for (int i = 0; i < FRAME_BITS; ++i, ++bit)
        if (frame[i / 8] & (0x80 >> (i % 8)))
            payload[bit / 8] |= uint8_t(0x80 >> (bit % 8));
}

void LPC10RTPStack::GetFrameBits(const uint8_t* payload, int bit, uint8_t* frame)
{
    std::memset(frame, 0, 7);
    for (int i = 0; i < FRAME_BITS; ++i, ++bit)
        if (payload[bit / 8] & (0x80 >> (bit % 8)))
            frame[i / 8] |= uint8_t(0x80 >> (i % 8));
}

int32_t LPC10RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode LPC-10");
    if (encoder == nullptr || count <= 0)
        return 0;
    const int frames = (count + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    std::memset(out, 0, size_t(PayloadBytes(frames)));
    int16_t block[FRAME_SAMPLES];
    uint8_t frame[7];
    for (int f = 0; f < frames; ++f) {
        const int n = std::min(FRAME_SAMPLES, count - f * FRAME_SAMPLES);
        std::memcpy(block, samples + f * FRAME_SAMPLES, size_t(n) * 2);
        std::fill(block + n, block + FRAME_SAMPLES, int16_t(0));
        lpc10_encode(encoder, frame, block, FRAME_SAMPLES);
        PutFrameBits(frame, out, f * FRAME_BITS);
    }
    return PayloadBytes(frames);
}

int32_t LPC10RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode LPC-10");
    const int length = packet->GetPayloadLength(true);
    if (decoder == nullptr || length <= 0 || length >= 32768)
        return 0;
    const int frames = framesThatFit(this, length * 8 / FRAME_BITS, FRAME_SAMPLES);
    uint8_t frame[7];
    for (int f = 0; f < frames; ++f) {
        GetFrameBits(packet->GetPayload(), f * FRAME_BITS, frame);
        lpc10_decode(decoder, out + f * FRAME_SAMPLES, frame, 7);
    }
    return frames * FRAME_SAMPLES;
}

} // namespace vq
