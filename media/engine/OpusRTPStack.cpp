// The Opus speech stack over libopus.
#include "media/OpusRTPStack.h"

#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <opus/opus.h>

#include <algorithm>

namespace vq {

namespace {

constexpr int OPUS_PAYLOAD_CAPACITY = 32768;

} // namespace

OpusRTPStack::OpusRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                           int samplingRate, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, ptime > 0 ? ptime : 20, debugLevel,
               interfaceIndex)
{
    SetSampleRate(uint32_t(samplingRate));
}

OpusRTPStack::~OpusRTPStack()
{
    StopThreadsAndRing();
    Release();
}

void OpusRTPStack::Release()
{
    if (encoder != nullptr)
        opus_encoder_destroy(encoder);
    if (decoder != nullptr)
        opus_decoder_destroy(decoder);
    encoder = nullptr;
    decoder = nullptr;
}

bool OpusRTPStack::Activate()
{
    if (encoder != nullptr || decoder != nullptr) {
        Log(this, "Encoder/Decoder already activated!");
        return false;
    }
    int error = OPUS_OK;
    const auto rate = opus_int32(GetSampleRate());
    encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error == OPUS_OK)
        decoder = opus_decoder_create(rate, 1, &error);
    if (error != OPUS_OK || encoder == nullptr || decoder == nullptr) {
        Log(this, "Opus: no coder at %d Hz: %s", int(rate), opus_strerror(error));
        Release();
        return false;
    }
    return RTPStack::Activate();
}

void OpusRTPStack::Deactivate()
{
    Release();
    RTPStack::Deactivate();
}

int32_t OpusRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode Opus");
    if (encoder == nullptr || count <= 0)
        return 0;
    const opus_int32 n = opus_encode(encoder, samples, count, out, OPUS_PAYLOAD_CAPACITY);
    return n > 0 ? n : 0;
}

int32_t OpusRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode Opus");
    const int length = packet->GetPayloadLength(true);
    if (decoder == nullptr || length < 0 || length >= 32768)
        return 0;
    const uint8_t* payload = length > 0 ? packet->GetPayload() : nullptr;
    // A packet may last longer than our own packet time (up to 120 ms): it is given the room it
    // needs, never more than one decode may write.
    int frameSize = int(GetPacketTime() * GetSampleRate() / 1000);
    if (payload != nullptr) {
        const int needed = opus_packet_get_nb_samples(payload, length, opus_int32(GetSampleRate()));
        frameSize = std::max(frameSize, needed);
    }
    frameSize = std::min(frameSize, RTP_DECODE_CAPACITY);
    const int n = opus_decode(decoder, payload, length, out, frameSize, 0);
    if (n <= 0) {
        Log(this, "Failed to decode Opus");
        return 0;
    }
    return n;
}

bool OpusRTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "maxplaybackrate") == 0) {
            const int rate = fmtpNumber(value);
            const bool known = rate == 8000 || rate == 16000 || rate == 24000 || rate == 48000;
            SetSampleRate(uint32_t(known ? rate : 8000));
        } else if (strCompareNoCase(name, "usedtx") == 0)
            dtx = true;
    });
}

std::string opusFmtpString(int samplingRate, bool dtx)
{
    return "maxplaybackrate=" + std::to_string(samplingRate) + "; stereo=0; usedtx=" + (dtx ? "1" : "0");
}

} // namespace vq
