// The G.722 speech stack over spandsp's G.722 coder at 64 kbit/s.
#include "media/G722RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

namespace vq {

G722RTPStack::G722RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                           int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex)
{
    SetSampleRate(16000);
}

G722RTPStack::~G722RTPStack()
{
    StopThreadsAndRing();
    Release();
}

void G722RTPStack::Release()
{
    if (encoder != nullptr)
        g722_encode_free(encoder);
    if (decoder != nullptr)
        g722_decode_free(decoder);
    encoder = nullptr;
    decoder = nullptr;
}

bool G722RTPStack::Activate()
{
    // A stack started again codes from fresh state.
    Release();
    encoder = g722_encode_init(nullptr, 64000, 0);
    decoder = g722_decode_init(nullptr, 64000, 0);
    if (encoder == nullptr || decoder == nullptr) {
        Release();
        return false;
    }
    return RTPStack::Activate();
}

void G722RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    Release();
}

int32_t G722RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G722");
    int outLength = 0;
    if (encoder == nullptr || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    int written = 0;
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES)
        written += g722_encode(encoder, out + written, samples + offset, FRAME_SAMPLES);
    return written;
}

int32_t G722RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G722");
    const int length = packet->GetPayloadLength(true);
    if (decoder == nullptr || length <= 0 || length >= 32768)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    const int frames = framesThatFit(this, length / FRAME_BYTES, FRAME_SAMPLES);
    int samples = 0;
    for (int f = 0; f < frames; ++f)
        samples += g722_decode(decoder, out + samples, payload + f * FRAME_BYTES, FRAME_BYTES);
    return samples;
}

} // namespace vq
