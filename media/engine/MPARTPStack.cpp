// The MPEG audio stack: sample-repeat resampling, the frame headers and the payload layouts,
// over a coder attached from outside.
#include "media/MPARTPStack.h"

#include "media/RTPData.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// Kbit/s by version row (MPEG-1 layers I, II, III; MPEG-2/2.5 layer I; layers II and III) and
// bit-rate index 1 to 14.
constexpr int BIT_RATES[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
constexpr int SAMPLE_RATES[3] = {44100, 48000, 32000};

// Octets the coder may write for one frame (the largest layer II frame is 1 441 octets).
constexpr int FRAME_CAPACITY = 4096;

} // namespace

MPARTPStack::MPARTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime,
                         int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 52), debugLevel,
               interfaceIndex)
{
    SetSampleRate(90000);
}

MPARTPStack::~MPARTPStack()
{
    StopThreadsAndRing();
    if (active)
        engine->Stop();
}

bool MPARTPStack::Activate()
{
    if (!engine) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    if (active)
        engine->Stop();
    active = engine->Start(mp3 ? 3 : 2, false);
    if (!active)
        return false;
    return RTPStack::Activate();
}

void MPARTPStack::Deactivate()
{
    RTPStack::Deactivate();
    if (active)
        engine->Stop();
    active = false;
    Log(this, "MPARTPStack deactivated");
}

int MPARTPStack::UpsampleTo44k(const int16_t* in, int count, int16_t* out)
{
    int n = 0;
    for (int i = 0; i < count; i += 2) {
        const int16_t first = in[i], second = i + 1 < count ? in[i + 1] : in[i];
        for (int k = 0; k < 5; ++k)
            out[n++] = first;
        // A last unpaired sample is taken as a pair of itself.
        for (int k = 0; k < 6; ++k)
            out[n++] = second;
    }
    if (count % 2 != 0)
        n -= 6;
    for (int frames : {1, 2}) {
        const int whole = frames * FRAME_SAMPLES;
        if (n != whole && n >= whole - 20 && n <= whole + 20) {
            for (int i = n; i < whole; ++i)
                out[i] = n > 0 ? out[n - 1] : 0;
            n = whole;
        }
    }
    return n;
}

int MPARTPStack::DownsampleTo8k(const int16_t* in, int count, int16_t* out, int capacity)
{
    int taken = 0;
    for (int p = 0, step = 5; p < count; p += step, step = 11 - step)
        ++taken;
    // The last sample taken is dropped.
    const int n = std::clamp(taken - 1, 0, capacity);
    for (int i = 0, p = 0, step = 5; i < n; ++i, p += step, step = 11 - step)
        out[i] = in[p];
    return n;
}

int MPARTPStack::FrameLength(const uint8_t* b, int length, int* samples)
{
    if (length < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = 4 - ((b[1] >> 1) & 3);
    const int rateIndex = b[2] >> 4, srIndex = (b[2] >> 2) & 3, padding = (b[2] >> 1) & 1;
    if (version == 1 || layer == 4 || rateIndex == 0 || rateIndex == 15 || srIndex == 3)
        return 0;
    const bool mpeg1 = version == 3;
    const int row = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int bitRate = BIT_RATES[row][rateIndex - 1] * 1000;
    const int sampleRate = SAMPLE_RATES[srIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    int bytes, count;
    if (layer == 1) {
        bytes = (12 * bitRate / sampleRate + padding) * 4;
        count = 384;
    } else if (layer == 2 || mpeg1) {
        bytes = 144 * bitRate / sampleRate + padding;
        count = 1152;
    } else {
        bytes = 72 * bitRate / sampleRate + padding;
        count = 576;
    }
    if (bytes < 4 || bytes > length)
        return 0;
    if (samples != nullptr)
        *samples = count;
    return bytes;
}

int32_t MPARTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode MPA");
    int outLength = 0;
    if (!active || count <= 0 || !CheckTxActivity(samples, count, out, outLength))
        return 0;
    const int frames = (count * 11 / 2 + 20 + FRAME_SAMPLES - 1) / FRAME_SAMPLES + 1;
    wideIn.assign(size_t(frames) * FRAME_SAMPLES + 11, 0);
    const int n = UpsampleTo44k(samples, count, wideIn.data());
    int at = 0;
    if (rfc3119 && fragmentationHeader) {
        std::memset(out, 0, 4);
        at = 4;
    }
    for (int pos = 0; pos < n && at + 2 + FRAME_CAPACITY <= RTP_ENCODE_CAPACITY; pos += FRAME_SAMPLES) {
        const int room = rfc3119 ? 0 : 2;
        const int bytes = engine->EncodeFrame(wideIn.data() + pos, FRAME_SAMPLES, out + at + room, FRAME_CAPACITY, 64000);
        if (bytes <= 0)
            continue;
        if (!rfc3119) {
            out[at] = uint8_t(0x40 | (bytes >> 8));
            out[at + 1] = uint8_t(bytes);
        }
        at += room + bytes;
    }
    return at == 4 && rfc3119 && fragmentationHeader ? 0 : at;
}

int32_t MPARTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode MPA");
    const int length = packet->GetPayloadLength(true);
    if (!active || length <= 0 || length > 32767)
        return 0;
    const uint8_t* payload = packet->GetPayload();
    // Plain frames begin with a frame's sync octet; anything else leads with the RFC 2250 header
    // (whether or not this side sends one), whose fragment offset tells the rest of a frame
    // that did not fit a packet, which is not decoded alone.
    int pos = 0;
    if (rfc3119 && payload[0] != 0xFF) {
        if (length < 4 || (payload[2] | payload[3]) != 0)
            return 0;
        pos = 4;
    }
    // 44100-Hz samples that still give at most the output capacity once picked.
    const int wideCapacity = RTP_DECODE_CAPACITY / 2 * 11;
    wideOut.resize(size_t(wideCapacity));
    int produced = 0;
    while (pos < length) {
        int frameBytes = length - pos;
        const uint8_t* frame = payload + pos;
        if (!rfc3119) {
            const bool twoOctets = (payload[pos] & 0x40) != 0;
            if (twoOctets && pos + 2 > length)
                break;
            frameBytes = twoOctets ? (payload[pos] & 0x3F) << 8 | payload[pos + 1] : payload[pos] & 0x3F;
            frame = payload + pos + (twoOctets ? 2 : 1);
            pos += twoOctets ? 2 : 1;
            if (frameBytes == 0 || frameBytes > length - pos)
                break;
        }
        // An ADU may be shorter or longer than the frame its header describes (the layer III
        // bit reservoir): only its header is checked.
        int count = 0;
        const int bytes = FrameLength(frame, !rfc3119 && frameBytes >= 4 ? 1 << 16 : frameBytes, &count);
        if (bytes == 0 || produced + count > wideCapacity)
            break;
        engine->DecodeFrame(frame, rfc3119 ? bytes : frameBytes, wideOut.data() + produced, count);
        produced += count;
        pos += rfc3119 ? bytes : frameBytes;
    }
    return DownsampleTo8k(wideOut.data(), produced, out, RTP_DECODE_CAPACITY);
}

} // namespace vq
