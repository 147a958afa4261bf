// The G.729 speech stack over bcg729 (G.729 Annex A with the Annex B VAD and comfort noise).
#include "media/IntelG729RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace vq {

IntelG729RTPStack::IntelG729RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                     double ptime, int payloadType, int debugLevel, int interfaceIndex, uint8_t vad,
                                     uint8_t vadEveryFrame)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 60), debugLevel,
               interfaceIndex),
      vad(vad), vadEveryFrame(vadEveryFrame)
{
}

IntelG729RTPStack::~IntelG729RTPStack()
{
    StopThreadsAndRing();
    Release();
}

void IntelG729RTPStack::Release()
{
    if (encoder != nullptr)
        closeBcg729EncoderChannel(encoder);
    if (decoder != nullptr)
        closeBcg729DecoderChannel(decoder);
    encoder = nullptr;
    decoder = nullptr;
}

bool IntelG729RTPStack::Activate()
{
    Release();
    if (annexD || annexE) {
        // Only Annex A (with B) has an engine: the 6.4 and 11.8 kbit/s modes cannot start.
        Log(this, "G729: %s not available", ModeName());
        return false;
    }
    vadInForce = vad ? 1 : 0;
    Log(this, vadInForce ? "VAD Enabled" : "VAD Disabled");
    encoder = initBcg729EncoderChannel(uint8_t(vadInForce));
    decoder = initBcg729DecoderChannel();
    if (encoder == nullptr || decoder == nullptr) {
        Release();
        return false;
    }
    return RTPStack::Activate();
}

void IntelG729RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    Release();
}

bool IntelG729RTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "annexb") == 0)
            vad = strCompareNoCase(value, "yes") == 0 ? 1 : 0;
    });
}

int32_t IntelG729RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode %s", ModeName());
    if (encoder == nullptr || count <= 0)
        return 0;
    SetMarkNext(false);
    int written = 0;
    // The engine keeps its VAD for the whole call; a frame it finds silent after speech in the
    // same block ends the block's payload as in silence.
    for (int offset = 0; offset + FRAME_SAMPLES <= count; offset += FRAME_SAMPLES) {
        uint8_t frame[FRAME_BYTES];
        uint8_t length = 0;
        bcg729Encoder(encoder, samples + offset, frame, &length);
        if (length == 0) {
            SetTxSilent(true);
            break;
        }
        if (length == SID_BYTES) {
            SetTxSilent(true);
            std::memcpy(out + written, frame, SID_BYTES);
            written += SID_BYTES;
            break;
        }
        if (IsTxSilent() && vadInForce)
            SetMarkNext(true);
        SetTxSilent(false);
        std::memcpy(out + written, frame, FRAME_BYTES);
        written += FRAME_BYTES;
    }
    return written;
}

int32_t IntelG729RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode %s", ModeName());
    const int length = packet->GetPayloadLength(true);
    if (decoder == nullptr || length <= 0 || length >= 32768)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    // Speech frames, then possibly one trailing SID; a stray partial frame is not read.
    const int speech = length / FRAME_BYTES;
    const int rest = length - speech * FRAME_BYTES;
    const int wanted = speech + (rest == SID_BYTES ? 1 : 0);
    const int frames = framesThatFit(this, wanted, FRAME_SAMPLES);
    for (int f = 0; f < frames; ++f) {
        const bool sid = f == speech;
        bcg729Decoder(decoder, payload + f * FRAME_BYTES, uint8_t(sid ? SID_BYTES : FRAME_BYTES), 0, sid ? 1 : 0, 0,
                      out + f * FRAME_SAMPLES);
    }
    return frames * FRAME_SAMPLES;
}

} // namespace vq
