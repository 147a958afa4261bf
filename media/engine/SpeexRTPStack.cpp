// The Speex speech stack over libspeex's narrow-band mode (perceptual enhancer on).
#include "media/SpeexRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <speex/speex.h>

#include <algorithm>
#include <cstring>

namespace vq {

struct SpeexRTPStack::coder {
    void* encoder = nullptr;
    void* decoder = nullptr;
    SpeexBits encodeBits;
    SpeexBits decodeBits;
    coder(int quality)
    {
        encoder = speex_encoder_init(&speex_nb_mode);
        decoder = speex_decoder_init(&speex_nb_mode);
        speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
        int on = 1;
        speex_decoder_ctl(decoder, SPEEX_SET_ENH, &on);
        speex_bits_init(&encodeBits);
        speex_bits_init(&decodeBits);
    }
    ~coder()
    {
        speex_encoder_destroy(encoder);
        speex_decoder_destroy(decoder);
        speex_bits_destroy(&encodeBits);
        speex_bits_destroy(&decodeBits);
    }
};

SpeexRTPStack::SpeexRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int quality,
                             double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex),
      state(std::make_unique<coder>(std::clamp(quality, 0, 10)))
{
}

SpeexRTPStack::~SpeexRTPStack() { StopThreadsAndRing(); }

int32_t SpeexRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode SPX");
    int outLength = 0;
    if (count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    speex_bits_reset(&state->encodeBits);
    int16_t frame[FRAME_SAMPLES];
    for (int offset = 0; offset < count; offset += FRAME_SAMPLES) {
        const int n = std::min(FRAME_SAMPLES, count - offset);
        std::memcpy(frame, samples + offset, size_t(n) * 2);
        std::fill(frame + n, frame + FRAME_SAMPLES, int16_t(0));
        speex_encode_int(state->encoder, frame, &state->encodeBits);
    }
    // Fill up to a whole octet: a 0 bit, then ones (RFC 5574).
    speex_bits_insert_terminator(&state->encodeBits);
    return speex_bits_write(&state->encodeBits, reinterpret_cast<char*>(out), MAX_PAYLOAD);
}

int32_t SpeexRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode SPX");
    const int length = packet->GetPayloadLength(true);
    if (length < 0 || length >= 32768)
        return 0;
    if (length == 0) {
        speex_decode_int(state->decoder, nullptr, out);
        return FRAME_SAMPLES;
    }
    speex_bits_read_from(&state->decodeBits, reinterpret_cast<const char*>(packet->GetPayload()), length);
    int samples = 0;
    while (samples + FRAME_SAMPLES <= RTP_DECODE_CAPACITY) {
        // A frame needs at least its 5-bit mode or wide-band flag; what remains below is fill.
        if (speex_bits_remaining(&state->decodeBits) < 5)
            break;
        if (speex_decode_int(state->decoder, &state->decodeBits, out + samples) != 0)
            break;
        samples += FRAME_SAMPLES;
    }
    return samples;
}

} // namespace vq
