// The iSAC and RT Audio speech stacks: their framing over a coder attached from outside.
#include "media/RTAudioRTPStack.h"
#include "media/iSACRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vq {

namespace {

bool coderMissing(RTPStack* stack, const std::unique_ptr<SpeechFrameEngine>& engine)
{
    if (engine)
        return false;
    Log(stack, "%s: codec not available", stack->GetCodecName());
    return true;
}

} // namespace

// ---- iSAC ----------------------------------------------------------------------------------

iSACRTPStack::iSACRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                           int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, ptime > 0 ? ptime : 10, debugLevel,
               interfaceIndex)
{
    RTPStack::SetSampleRate(16000);
}

iSACRTPStack::~iSACRTPStack()
{
    StopThreadsAndRing();
    if (active)
        engine->Stop();
}

bool iSACRTPStack::SetSampleRate(int rate)
{
    if (rate != 16000 && rate != 32000)
        return false;
    sampleRateOption = rate;
    RTPStack::SetSampleRate(uint32_t(rate));
    return true;
}

bool iSACRTPStack::Activate()
{
    if (coderMissing(this, engine))
        return false;
    if (active)
        engine->Stop();
    active = engine->Start(sampleRateOption, false);
    if (!active)
        return false;
    return RTPStack::Activate();
}

void iSACRTPStack::Deactivate() { RTPStack::Deactivate(); }

int32_t iSACRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode iSAC");
    if (!active || count <= 0)
        return 0;
    const int step = sampleRateOption * 10 / 1000;
    int written = 0;
    for (int offset = 0; offset + step <= count; offset += step) {
        const int n = engine->EncodeFrame(samples + offset, step, out + written, RTP_ENCODE_CAPACITY - written,
                                          sampleRateOption);
        // 0: the coder is still gathering its frame, and takes the next step.
        if (n < 0)
            break;
        written += std::min(n, RTP_ENCODE_CAPACITY - written);
    }
    return written;
}

int32_t iSACRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode iSAC");
    const int length = packet->GetPayloadLength(true);
    if (!active || length <= 0 || length >= 32768)
        return 0;
    const int count = sampleRateOption * 30 / 1000;
    engine->DecodeFrame(packet->GetPayload(), length, out, count);
    return count;
}

// ---- RT Audio ------------------------------------------------------------------------------

RTAudioRTPStack::RTAudioRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                 bool wideBand, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 40), debugLevel,
               interfaceIndex),
      wideBand(wideBand), bitRate(wideBand ? 18000 : 8800)
{
    if (wideBand)
        SetSampleRate(16000);
}

RTAudioRTPStack::~RTAudioRTPStack()
{
    StopThreadsAndRing();
    if (active)
        engine->Stop();
}

int RTAudioRTPStack::FrameSamples() const { return int(GetPacketTime() * GetSampleRate() / 1000); }

int RTAudioRTPStack::FrameBytes() const { return int(GetPacketTime() * bitRate / 1000) / 8; }

bool RTAudioRTPStack::Activate()
{
    if (coderMissing(this, engine))
        return false;
    if (active)
        engine->Stop();
    active = engine->Start(bitRate, false);
    if (!active)
        return false;
    return RTPStack::Activate();
}

void RTAudioRTPStack::Deactivate()
{
    RTPStack::Deactivate();
    if (active)
        engine->Stop();
    active = false;
}

int32_t RTAudioRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode RTAudio");
    int outLength = 0;
    if (!active || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    const int f = FrameSamples(), b = FrameBytes();
    if (f <= 0 || b <= 0)
        return 0;
    std::vector<uint8_t> frame(size_t(b) + 2);
    int written = 0;
    for (int offset = 0; offset + f <= count && written + b <= RTP_ENCODE_CAPACITY; offset += f) {
        std::fill(frame.begin(), frame.end(), uint8_t(0));
        engine->EncodeFrame(samples + offset, f, frame.data(), b + 2, bitRate);
        std::memcpy(out + written, frame.data() + 2, size_t(b));
        written += b;
    }
    return written;
}

int32_t RTAudioRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode RTAudio");
    const int length = packet->GetPayloadLength(true);
    const int f = FrameSamples(), b = FrameBytes();
    if (!active || length <= 0 || length >= 32768 || f <= 0 || b <= 0)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    const int frames = framesThatFit(this, length / b, f);
    std::vector<uint8_t> frame(size_t(b) + 2);
    for (int k = 0; k < frames; ++k) {
        frame[0] = payload[k * b];
        frame[1] = 0;
        std::memcpy(frame.data() + 2, payload + k * b, size_t(b));
        engine->DecodeFrame(frame.data(), b, out + k * f, f);
    }
    return frames * f;
}

} // namespace vq
