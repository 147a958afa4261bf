// The AAC stack: PCM gathering into 1024-sample frames and the RFC 3640 AAC-hbr payload, over a
// coder attached from outside.
#include "media/AACRTPStack.h"

#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// Samples the gathering buffer holds.
constexpr int GATHER_CAPACITY = 32768;
// An AU header's 13-bit size field.
constexpr int MAX_UNIT = 8191;

} // namespace

AACRTPStack::AACRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int samplingRate,
                         double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, ptime > 0 ? ptime : 20, debugLevel,
               interfaceIndex),
      stackRate(samplingRate), pcm(GATHER_CAPACITY)
{
}

AACRTPStack::~AACRTPStack()
{
    if (active)
        engine->Stop();
}

bool AACRTPStack::Activate()
{
    if (!engine) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    if (active)
        engine->Stop();
    active = engine->Start(bitRate, false);
    if (!active)
        return false;
    return RTPStack::Activate();
}

void AACRTPStack::Deactivate()
{
    if (active)
        engine->Stop();
    active = false;
    RTPStack::Deactivate();
}

int32_t AACRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    if (!active || count <= 0)
        return 0;
    // What does not fit the gathering buffer is dropped.
    const int taken = std::min(count, GATHER_CAPACITY - gathered);
    std::memcpy(pcm.data() + gathered, samples, size_t(taken) * 2);
    gathered += taken;
    if (gathered <= FRAME_SAMPLES)
        return 0;
    // The RFC 3640 header takes 4 octets; the LATM length at most 33 for a unit below 8192.
    const int headerRoom = latm ? MAX_UNIT / 255 + 1 : 4;
    const int unit = engine->EncodeFrame(pcm.data(), FRAME_SAMPLES, out + headerRoom, MAX_UNIT, bitRate);
    gathered -= FRAME_SAMPLES;
    std::memmove(pcm.data(), pcm.data() + FRAME_SAMPLES, size_t(gathered) * 2);
    if (unit <= 0 || unit > MAX_UNIT)
        return 0;
    // A packet that ends an access unit carries the marker (RFC 3640 and RFC 3016 alike).
    SetMarkNext(true);
    if (latm) {
        int at = 0;
        for (int rest = unit; rest >= 0; rest -= 255)
            out[at++] = uint8_t(rest >= 255 ? 255 : rest);
        std::memmove(out + at, out + headerRoom, size_t(unit));
        return at + unit;
    }
    out[0] = 0;
    out[1] = 16;
    out[2] = uint8_t(unit >> 5);
    out[3] = uint8_t((unit & 0x1F) << 3);
    return 4 + unit;
}

bool AACRTPStack::SplitAccessUnits(const uint8_t* payload, int length, std::vector<std::pair<int, int>>& units)
{
    units.clear();
    if (length < 2)
        return false;
    const int headerBits = payload[0] << 8 | payload[1];
    if (headerBits == 0 || headerBits % 16 != 0)
        return false;
    const int headers = headerBits / 16;
    int at = 2 + headers * 2;
    if (at > length)
        return false;
    for (int h = 0; h < headers; ++h) {
        const int size = (payload[2 + 2 * h] << 8 | payload[3 + 2 * h]) >> 3;
        if (size == 0 || size > length - at) {
            units.clear();
            return false;
        }
        units.emplace_back(at, size);
        at += size;
    }
    return true;
}

bool AACRTPStack::SplitLatmUnits(const uint8_t* payload, int length, std::vector<std::pair<int, int>>& units)
{
    units.clear();
    int at = 0;
    while (at < length) {
        int size = 0;
        while (at < length && payload[at] == 255)
            size += payload[at++];
        if (at >= length) {
            units.clear();
            return false;
        }
        size += payload[at++];
        if (size == 0 || size > length - at) {
            units.clear();
            return false;
        }
        units.emplace_back(at, size);
        at += size;
    }
    return !units.empty();
}

int32_t AACRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    const int length = packet->GetPayloadLength(true);
    if (!active || length <= 0 || length >= 32768)
        return 0;
    const uint8_t* bytes = packet->GetPayload();
    std::vector<std::pair<int, int>> units;
    if (!(latm ? SplitLatmUnits(bytes, length, units) : SplitAccessUnits(bytes, length, units)))
        return 0;
    const int n = framesThatFit(this, int(units.size()), FRAME_SAMPLES);
    for (int u = 0; u < n; ++u)
        engine->DecodeFrame(bytes + units[size_t(u)].first, units[size_t(u)].second, out + u * FRAME_SAMPLES,
                            FRAME_SAMPLES);
    return n * FRAME_SAMPLES;
}

bool AACRTPStack::ProcessSDP(const char* fmtp)
{
    if (fmtp == nullptr || *fmtp == 0)
        return false;
    std::string name, value;
    for (int n = 0; getParamPair(fmtp, n, name, value); ++n) {
        if (strCompareNoCase(name.c_str(), "profile-level-id") == 0 && fmtpNumber(value.c_str()) != 1)
            return false;
        if (strCompareNoCase(name.c_str(), "bitrate") == 0)
            bitRate = fmtpNumber(value.c_str());
    }
    return true;
}

} // namespace vq
