// The iLBC speech stack: frame modes and payload framing over a coder attached from outside.
#include "media/iLBCRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace vq {

iLBCRTPStack::iLBCRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                           int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 30), debugLevel,
               interfaceIndex),
      frameMode(GetPacketTime() == 20 ? 20 : 30)
{
}

iLBCRTPStack::~iLBCRTPStack()
{
    StopThreadsAndRing();
    if (active && engine)
        engine->Stop();
}

bool iLBCRTPStack::InitCoder()
{
    if (active && engine)
        engine->Stop();
    active = engine && engine->Start(frameMode, false);
    return active;
}

bool iLBCRTPStack::Activate()
{
    if (!engine) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    if (!InitCoder())
        return false;
    return RTPStack::Activate();
}

void iLBCRTPStack::Deactivate()
{
    RTPStack::Deactivate();
    if (active && engine)
        engine->Stop();
    active = false;
}

int32_t iLBCRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode iLBC");
    int outLength = 0;
    if (!active || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    const int mode = GetEncoderMode();
    int16_t frame[240] = {};
    std::memcpy(frame, samples, size_t(std::min(count, FrameSamples(mode))) * 2);
    if (engine->EncodeFrame(frame, FrameSamples(mode), out, FrameBytes(mode), mode) <= 0)
        return 0;
    return FrameBytes(mode);
}

void iLBCRTPStack::ProcessSDP(const char* fmtp)
{
    const std::string_view text = fmtp ? fmtp : "";
    const size_t at = text.find("mode=");
    if (at == std::string_view::npos || (at > 0 && text[at - 1] != ';' && text[at - 1] != ' '))
        return;
    const std::string_view value = text.substr(at + 5, 2);
    const int mode = value == "20" ? 20 : value == "30" ? 30 : 0;
    if (mode == 0 || (text.size() > at + 7 && std::isdigit(static_cast<unsigned char>(text[at + 7]))))
        return;
    // Taken up by the receiving thread with the next payload.
    announcedMode.store(mode, std::memory_order_release);
}

int32_t iLBCRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode iLBC");
    const int length = packet->GetPayloadLength(true);
    if (!active || length < 0 || length >= 32768)
        return 0;
    const int announced = announcedMode.exchange(0, std::memory_order_acq_rel);
    if (announced && announced != frameMode) {
        frameMode = announced;
        if (!InitCoder())
            return 0;
    }
    int mode = frameMode;
    if (length > 0 && length % FrameBytes(mode) != 0) {
        mode = mode == 20 ? 30 : 20;
        if (length % FrameBytes(mode) != 0)
            return 0;
    }
    if (mode != frameMode) {
        frameMode = mode;
        if (!InitCoder())
            return 0;
    }
    const int bytes = FrameBytes(mode), count = FrameSamples(mode);
    if (length == 0) {
        engine->DecodeFrame(nullptr, 0, out, count);
        return count;
    }
    const int frames = framesThatFit(this, length / bytes, count);
    for (int f = 0; f < frames; ++f)
        engine->DecodeFrame(packet->GetPayload() + f * bytes, bytes, out + f * count, count);
    return frames * count;
}

} // namespace vq
