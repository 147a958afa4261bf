// The GSM full-rate speech stack over libgsm in its RFC 3551 frame format.
#include "media/GSMFRRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <gsm/gsm.h>

namespace vq {

GSMFRRTPStack::GSMFRRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                             double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 30), debugLevel,
               interfaceIndex),
      encoder(gsm_create()), decoder(gsm_create())
{
}

GSMFRRTPStack::~GSMFRRTPStack()
{
    StopThreadsAndRing();
    gsm_destroy(static_cast<gsm>(encoder));
    gsm_destroy(static_cast<gsm>(decoder));
}

int32_t GSMFRRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode GSMFR");
    int outLength = 0;
    if (encoder == nullptr || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    int written = 0;
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES) {
        gsm_encode(static_cast<gsm>(encoder), samples + offset, out + written);
        out[written] |= 0xD0;
        written += FRAME_BYTES;
    }
    return written;
}

int32_t GSMFRRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode GSMFR");
    const int length = packet->GetPayloadLength(true);
    if (decoder == nullptr || length <= 0 || length >= 32768)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    const int frames = framesThatFit(this, length / FRAME_BYTES, FRAME_SAMPLES);
    int samples = 0;
    for (int f = 0; f < frames; ++f) {
        const uint8_t* frame = payload + f * FRAME_BYTES;
        // libgsm checks the signature before it touches its state.
        if ((frame[0] >> 4) != 0xD)
            continue;
        if (gsm_decode(static_cast<gsm>(decoder), const_cast<gsm_byte*>(frame), out + samples) == 0)
            samples += FRAME_SAMPLES;
    }
    return samples;
}

} // namespace vq
