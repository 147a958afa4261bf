// The LPC stack over the system's LPC vocoder.
#include "media/LPCRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>

namespace vq {

LPCRTPStack::LPCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                         int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex)
{
    lpcInit(&encoder, &decoder);
}

LPCRTPStack::~LPCRTPStack() { StopThreadsAndRing(); }

int32_t LPCRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode LPC");
    if (count <= 0)
        return 0;
    int written = 0;
    int16_t block[FRAME_SAMPLES];
    for (int offset = 0; offset < count; offset += FRAME_SAMPLES) {
        const int n = std::min(FRAME_SAMPLES, count - offset);
        std::memcpy(block, samples + offset, size_t(n) * 2);
        std::fill(block + n, block + FRAME_SAMPLES, int16_t(0));
        LpcFrame frame;
        lpcEncodeFrame(&encoder, block, &frame);
        uint8_t* record = out + written;
        record[0] = uint8_t(frame.period >> 8);
        record[1] = uint8_t(frame.period);
        record[2] = frame.gain;
        std::memcpy(record + 3, frame.k, 10);
        record[13] = frame.pad;
        written += FRAME_BYTES;
    }
    return written;
}

int32_t LPCRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode LPC");
    const int length = packet->GetPayloadLength(true);
    if (length <= 0 || length >= 32768)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    const int frames = framesThatFit(this, length / FRAME_BYTES, FRAME_SAMPLES);
    for (int f = 0; f < frames; ++f) {
        const uint8_t* record = payload + f * FRAME_BYTES;
        LpcFrame frame;
        frame.period = uint16_t(record[0] << 8 | record[1]);
        frame.gain = record[2];
        std::memcpy(frame.k, record + 3, 10);
        frame.pad = record[13];
        lpcDecodeFrame(out + f * FRAME_SAMPLES, &frame, &decoder);
    }
    return frames * FRAME_SAMPLES;
}

} // namespace vq
