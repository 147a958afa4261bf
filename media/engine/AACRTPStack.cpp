// The AAC stack: PCM gathering into 1024-sample frames and the RFC 3640 AAC-hbr payload, over a
// coder attached from outside.
#include "media/AACRTPStack.h"

#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/ffmpegAudioEngine.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cctype>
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
    StopThreadsAndRing();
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

namespace {

// Bits of a byte string, most significant first.
struct bitReader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool has(size_t n) const { return at + n <= bytes.size() * 8; }
    uint32_t read(size_t n)
    {
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i, ++at)
            v = v << 1 | ((bytes[at / 8] >> (7 - at % 8)) & 1);
        return v;
    }
};

struct bitWriter {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    void write(uint32_t v, size_t n)
    {
        for (size_t i = n; i-- > 0; ++at) {
            if (at % 8 == 0)
                bytes.push_back(0);
            bytes.back() = uint8_t(bytes.back() | ((v >> i) & 1) << (7 - at % 8));
        }
    }
};

std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = std::isxdigit(uint8_t(text[i])) ? std::stoi(text.substr(i, 1), nullptr, 16) : -1;
        const int low = std::isxdigit(uint8_t(text[i + 1])) ? std::stoi(text.substr(i + 1, 1), nullptr, 16) : -1;
        if (high < 0 || low < 0)
            return {};
        out.push_back(uint8_t(high << 4 | low));
    }
    return out;
}

} // namespace

std::vector<uint8_t> AACRTPStack::StreamMuxConfig(const std::vector<uint8_t>& asc)
{
    bitWriter w;
    // audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 0, numProgram 0, numLayer 0.
    w.write(0, 1);
    w.write(1, 1);
    w.write(0, 6);
    w.write(0, 4);
    w.write(0, 3);
    for (uint8_t b : asc)
        w.write(b, 8);
    // frameLengthType 0 with the fullest buffer, no other data, no CRC.
    w.write(0, 3);
    w.write(0xFF, 8);
    w.write(0, 1);
    w.write(0, 1);
    return w.bytes;
}

std::vector<uint8_t> AACRTPStack::AudioSpecificConfigOf(const std::vector<uint8_t>& smc)
{
    bitReader r{smc};
    if (!r.has(15) || r.read(1) != 0)
        return {};
    r.read(14);
    // Object type, rate index (an escaped rate: 24 bits more), channels, GA-specific bits.
    const size_t start = r.at;
    if (!r.has(5))
        return {};
    if (r.read(5) == 31 || !r.has(4))
        return {};
    const size_t length = r.read(4) == 15 ? 5 + 4 + 24 + 4 + 3 : 16;
    if (smc.size() * 8 < start + length)
        return {};
    r.at = start;
    bitWriter w;
    for (size_t i = 0; i < length; ++i)
        w.write(r.read(1), 1);
    return w.bytes;
}

std::string AACRTPStack::GetLatmFmtp() const
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : StreamMuxConfig(ffmpegAudioEngine::aacConfig(stackRate))) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // Low-complexity AAC up to 24 kHz (RFC 6416, ISO/IEC 14496-3 level 0x28).
    return "profile-level-id=40;cpresent=0;config=" + hex;
}

bool AACRTPStack::ProcessSDP(const char* fmtp)
{
    if (fmtp == nullptr || *fmtp == 0)
        return false;
    std::string name, value;
    for (int n = 0; getParamPair(fmtp, n, name, value); ++n) {
        if (!latm && strCompareNoCase(name.c_str(), "profile-level-id") == 0 && fmtpNumber(value.c_str()) != 1)
            return false;
        if (strCompareNoCase(name.c_str(), "bitrate") == 0)
            bitRate = fmtpNumber(value.c_str());
        if (strCompareNoCase(name.c_str(), "config") == 0 && engine) {
            const std::vector<uint8_t> bytes = fromHex(value);
            const std::vector<uint8_t> asc = latm ? AudioSpecificConfigOf(bytes) : bytes;
            if (asc.size() >= 2)
                engine->SetDecoderConfig(asc);
        }
    }
    return true;
}

} // namespace vq
