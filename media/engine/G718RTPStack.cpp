// The G.718 speech stack: G.192 frames to and from the plain and the draft payloads.
#include "media/G718RTPStack.h"

#include "media/RTPData.h"
#include "media/engine/amrBitOrder.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vq {

namespace {

constexpr int FRAME_BITS[14] = {160, 240, 320, 480, 640, 132, 177, 253, 285, 317, 365, 397, 461, 477};
constexpr int G192_WORDS = 2 + G192_MAX_BITS;

struct layerId {
    int bits;
    int lid;
};
constexpr layerId LAYER_IDS[] = {{160, 1}, {240, 2}, {320, 3}, {480, 4}, {640, 5}, {253, 16}, {24, 20}, {35, 21}};

// The bit count of a G.192 frame, bounded by what the frame can hold.
int g192Bits(const uint16_t* g192) { return std::min<int>(g192[1], G192_MAX_BITS); }

void packBits(const uint16_t* g192, int bits, amr::bitWriter& w)
{
    for (int i = 0; i < bits; ++i)
        w.write(g192[2 + i] != G192_BIT_0 ? 1 : 0, 1);
}

} // namespace

std::string g718FmtpString(int rateIndex)
{
    switch (rateIndex) {
    case 1: return "layers=1,2";
    case 2: return "layers=1,2,3";
    case 3: return "layers=1,2,3,4";
    case 4: return "layers=1,2,3,4,5";
    default: return "layers=1";
    }
}

G718RTPStack::G718RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex,
                           int sampleRate, double ptime, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 60), debugLevel,
               interfaceIndex),
      rateIndex(rateIndex)
{
    SetSampleRate(uint32_t(sampleRate));
}

G718RTPStack::~G718RTPStack()
{
    StopThreadsAndRing();
    if (active && engine)
        engine->Stop();
}

int G718RTPStack::GetFrameBits(int index, bool* interoperable)
{
    const bool inside = index >= 0 && index <= 13;
    if (interoperable != nullptr)
        *interoperable = !inside || index >= 5;
    return inside ? FRAME_BITS[index] : 0;
}

int G718RTPStack::BitsToLayerId(int bits)
{
    for (const layerId& l : LAYER_IDS)
        if (l.bits == bits)
            return l.lid;
    return 0;
}

int G718RTPStack::LayerIdToBits(int lid)
{
    for (const layerId& l : LAYER_IDS)
        if (l.lid == lid)
            return l.bits;
    return 160;
}

void G718RTPStack::BuildCrcTable()
{
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = uint8_t(i);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x1D) : uint8_t(crc << 1);
        crcTable[i] = crc;
    }
    crcBuilt = true;
}

uint8_t G718RTPStack::UpdateCrc(uint8_t crc, uint8_t byte)
{
    if (!crcBuilt)
        BuildCrcTable();
    return crcTable[crc ^ byte];
}

uint8_t G718RTPStack::ComputeCrc(const uint8_t* bytes, int length)
{
    uint8_t crc = 0;
    for (int i = 0; i < length; ++i)
        crc = UpdateCrc(crc, bytes[i]);
    return crc;
}

void G718RTPStack::SetUseDraft(bool on)
{
    useDraft = on;
    if (!on && GetPacketTime() > 20)
        SetPacketTime(20);
}

int32_t G718RTPStack::GetBitRate() { return GetFrameBits(rateIndex) * 1000 / 20; }

bool G718RTPStack::Activate()
{
    if (active && engine)
        engine->Stop();
    active = false;
    if (!engine) {
        Log(this, "%s: codec not available", GetCodecName());
        return false;
    }
    bool interoperable = false;
    const int bits = GetFrameBits(rateIndex, &interoperable);
    if (!engine->Start(int(GetSampleRate()), bits, interoperable ? 2 : -1, dtx))
        return false;
    active = true;
    return RTPStack::Activate();
}

void G718RTPStack::Deactivate()
{
    RTPStack::Deactivate();
    if (active && engine)
        engine->Stop();
    active = false;
}

bool G718RTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "layers") != 0)
            return;
        int largest = 0;
        std::string field;
        const int fields = strGetField(value, field, 1, ',', 0);
        for (int n = 1; n <= fields; ++n) {
            strGetField(value, field, n, ',', 0);
            largest = std::max(largest, fmtpNumber(field.c_str()));
        }
        if (largest <= 1)
            rateIndex = rateIndex < 5 ? 0 : 7;
        else if (largest <= 5)
            rateIndex = largest - 1;
    });
}

// The trace of a G.192 frame goes to the stack's log (written only at a level that admits it).
void G718RTPStack::Trace(const char* what, const uint16_t* g192)
{
    if (GetDebugLevel() < 2)
        return;
    std::string line = std::string(what) + " " + std::to_string(g192[0]) + " " + std::to_string(g192[1]) + "\n";
    for (int i = 0; i < g192Bits(g192); ++i)
        line += std::to_string(g192[2 + i]) + " ";
    Log(this, "%s", line.c_str());
}

int32_t G718RTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode G718");
    const int frame = FrameSamples();
    if (!active || !engine || count < frame || frame <= 0)
        return 0;
    uint16_t g192[G192_WORDS];
    if (!useDraft) {
        std::fill(std::begin(g192), std::end(g192), 0);
        engine->Encode(samples, frame, g192);
        if (g192[0] != G192_SYNC_GOOD)
            return 0;
        amr::bitWriter w;
        packBits(g192, g192Bits(g192), w);
        w.align();
        if (w.byteCount() == 0)
            return 0; // a frame of 0 bits (DTX): nothing is sent
        std::memcpy(out, w.bytes().data(), w.byteCount());
        return int32_t(w.byteCount());
    }
    // Each frame takes at most 2 + 80 octets.
    const int frames = std::min(count / frame, RTP_ENCODE_CAPACITY / 82);
    int length = 0;
    for (int f = 0; f < frames; ++f) {
        std::fill(std::begin(g192), std::end(g192), 0);
        engine->Encode(samples + f * frame, frame, g192);
        Trace("ENCODED", g192);
        const int bits = g192Bits(g192);
        if (g192[0] != G192_SYNC_GOOD || bits <= 0)
            break;
        amr::bitWriter w;
        w.write(uint32_t(BitsToLayerId(bits)), 6);
        w.write(0, 2);
        packBits(g192, bits, w);
        w.align();
        const uint8_t crc = ComputeCrc(w.bytes().data(), int(w.byteCount()));
        if (f == 0)
            out[length++] = crc;
        std::memcpy(out + length, w.bytes().data(), w.byteCount());
        length += int(w.byteCount());
        if (f > 0)
            out[length++] = crc;
    }
    return length;
}

int32_t G718RTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    Log(this, "OnDecode G718");
    const int length = packet->GetPayloadLength(true);
    const uint8_t* bytes = packet->GetPayload();
    const int frame = FrameSamples();
    if (!active || !engine || length < 0 || length >= 32768 || frame <= 0 || (length > 0 && bytes == nullptr))
        return 0;
    uint16_t g192[G192_WORDS];
    if (!useDraft) {
        if (length > G192_MAX_BITS / 8)
            return 0;
        std::fill(std::begin(g192), std::end(g192), 0);
        g192[0] = G192_SYNC_GOOD;
        g192[1] = uint16_t(8 * length);
        amr::bitReader r(bytes, size_t(length));
        for (int i = 0; i < 8 * length; ++i)
            g192[2 + i] = r.read(1) ? G192_BIT_1 : G192_BIT_0;
        engine->Decode(g192, out, frame);
        return frame;
    }
    if (length == 0)
        return 0;
    amr::bitReader r(bytes, size_t(length));
    r.read(8); // the first frame's CRC, not verified
    const int room = RTP_DECODE_CAPACITY / frame;
    int decoded = 0;
    for (bool first = true; r.remainingBytes() > 0; first = false) {
        const int lid = int(r.read(6));
        if (r.read(2) != 0) {
            Log(this, "NR = 0 only supported under G.718");
            return 0;
        }
        Log(this, "Decoded LID %d", lid);
        const int bits = LayerIdToBits(lid);
        const int octets = (bits + 7) / 8;
        // A frame cut short by the end of the payload is not decoded.
        if (!r.has(size_t(octets * 8 + (first ? 0 : 8))))
            break;
        std::fill(std::begin(g192), std::end(g192), 0);
        g192[0] = G192_SYNC_GOOD;
        g192[1] = uint16_t(bits);
        for (int i = 0; i < octets * 8; ++i) {
            const uint32_t bit = r.read(1);
            if (i < bits)
                g192[2 + i] = bit ? G192_BIT_1 : G192_BIT_0;
        }
        if (!first)
            r.read(8); // its CRC, not verified
        Trace("DECODED", g192);
        if (decoded == room) {
            Log(this, "%s: payload truncated to %d samples", GetCodecName(), room * frame);
            break;
        }
        engine->Decode(g192, out + decoded * frame, frame);
        ++decoded;
    }
    return decoded * frame;
}

} // namespace vq
