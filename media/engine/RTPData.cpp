#include "media/RTPData.h"

#include "framework/TransportStack.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vq {

namespace {

// The source format of the last H.263+ picture start of any stream (shared on purpose: packets
// that begin no picture carry the format of the last one seen).
std::atomic<uint8_t> lastH263PlusFormat{0};

constexpr int RFC2190_SIZE_A = 4;
constexpr int RFC2190_SIZE_B = 8;
constexpr int RFC2190_SIZE_C = 12;

} // namespace

RTPData::RTPData(TransportStack* stack, const uint8_t* bytes, int length, BasicObject* list)
    : TransportData(stack, bytes, static_cast<uint32_t>(std::max(length, 0)), list)
{
    padding = 0;
    if (length > 0 && bytes)
        ParseHeader();
    else
        SetPosition(0, 0);
}

RTPData::~RTPData() = default;

uint8_t* RTPData::Bytes()
{
    // The block is this object's own storage; GetDataBytes only keeps it no longer than the packet.
    return const_cast<uint8_t*>(GetDataBytes());
}

int RTPData::LastH263PlusSourceFormat()
{
    return lastH263PlusFormat.load();
}

void RTPData::ResetLastH263PlusSourceFormat()
{
    lastH263PlusFormat.store(0);
}

void RTPData::ParseHeader()
{
    const uint32_t n = GetDataLength();
    uint8_t h[RTP_HEADER_LENGTH] = {};
    if (n > 0)
        std::memcpy(h, Bytes(), std::min<uint32_t>(n, RTP_HEADER_LENGTH));
    version = h[0] >> 6;
    padding = (h[0] >> 5) & 1;
    extension = (h[0] >> 4) & 1;
    csrcCount = h[0] & 0x0F;
    marker = h[1] >> 7;
    payloadType = h[1] & 0x7F;
    sequenceNumber = static_cast<uint16_t>((h[2] << 8) | h[3]);
    timestamp = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
    ssrc = (uint32_t(h[8]) << 24) | (uint32_t(h[9]) << 16) | (uint32_t(h[10]) << 8) | h[11];
    wrappedPayload = nullptr;
    payloadOffset = std::min<uint32_t>(n, RTP_HEADER_LENGTH);
    payloadLength = n > RTP_HEADER_LENGTH ? static_cast<int>(n - RTP_HEADER_LENGTH) : 0;
    SetPosition(RTP_HEADER_LENGTH, 0);
}

void RTPData::Build(int payloadTypeValue, uint16_t sequence, uint32_t timestampValue, uint32_t ssrcValue,
                    const uint8_t* payload, int length, int markerValue, int paddingValue, int versionValue,
                    int extensionValue, int csrcCountValue)
{
    SetPosition(0, 0);
    WriteBits(static_cast<uint32_t>(versionValue), 2);
    WriteBits(static_cast<uint32_t>(paddingValue), 1);
    WriteBits(static_cast<uint32_t>(extensionValue), 1);
    WriteBits(static_cast<uint32_t>(csrcCountValue), 4);
    WriteBits(static_cast<uint32_t>(markerValue), 1);
    WriteBits(static_cast<uint32_t>(payloadTypeValue), 7);
    WriteUInt16(sequence);
    WriteUInt32(timestampValue);
    WriteUInt32(ssrcValue);
    if (payload && length > 0)
        WriteBytes(payload, static_cast<uint32_t>(length));
}

const uint8_t* RTPData::GetPayload()
{
    if (wrappedPayload)
        return wrappedPayload;
    return Bytes() + payloadOffset;
}

int RTPData::GetPayloadLength(bool stripPadding)
{
    if (!stripPadding || !padding || payloadLength <= 0)
        return payloadLength;
    const uint8_t last = GetPayload()[payloadLength - 1];
    return std::max(0, payloadLength - last);
}

void RTPData::SetPayload(const uint8_t* pointer, int length)
{
    wrappedPayload = pointer;
    payloadLength = std::max(length, 0);
}

void RTPData::SetPayloadLength(int length)
{
    length = std::max(length, 0);
    const int64_t packet = int64_t(GetDataLength()) + (length - payloadLength);
    payloadLength = length;
    SetDataLength(static_cast<uint32_t>(std::clamp<int64_t>(packet, 0, BASIC_OBJECT_BLOCK)));
}

void RTPData::LogHeader()
{
    Log(LogStack(), "RTP: v:%d p:%d e:%d c:%d m:%d pt:%d sq:%d ts:%u ssrc:%u len:%d", version, padding, extension,
        csrcCount, marker, payloadType, sequenceNumber, timestamp, ssrc, payloadLength);
}

// ---- H.263 --------------------------------------------------------------------------------

void RTPData::SetRFC2190Fields(int quantValue, int gobnValue, int mbaValue, int hmv1Value, int vmv1Value,
                               int hmv2Value, int vmv2Value)
{
    quant = static_cast<uint8_t>(quantValue);
    gobn = static_cast<uint8_t>(gobnValue);
    mba = static_cast<uint16_t>(mbaValue);
    hmv1 = static_cast<uint8_t>(hmv1Value);
    vmv1 = static_cast<uint8_t>(vmv1Value);
    hmv2 = static_cast<uint8_t>(hmv2Value);
    vmv2 = static_cast<uint8_t>(vmv2Value);
}

void RTPData::BuildRFC2190(int f, int p, int sbit, int ebit, int src, int i, int u, int s, int a, int r, int dbqValue,
                           int trbValue, int trValue, const uint8_t* data, int length)
{
    ParseHeader();
    SetPosition(RTP_HEADER_LENGTH, 0);
    auto put = [this](int value, int bits) { WriteBits(static_cast<uint32_t>(value), bits); };
    if (f == 0) {
        put(0, 1), put(p, 1), put(sbit, 3), put(ebit, 3), put(src, 3);
        put(i, 1), put(u, 1), put(s, 1), put(a, 1), put(r, 4);
        put(dbqValue, 2), put(trbValue, 3), put(trValue, 8);
    } else if (p == 0) {
        put(1, 1), put(0, 1), put(sbit, 3), put(ebit, 3), put(src, 3);
        put(quant, 5), put(gobn, 5);
        put(mba >> 8, 1), put(mba & 0xFF, 8);
        put(r & 3, 2);
        put(i, 1), put(u, 1), put(s, 1), put(a, 1);
        put(hmv1, 7), put(vmv1, 7), put(hmv2, 7), put(vmv2, 7);
    }
    if (data && length > 0)
        WriteBytes(data, static_cast<uint32_t>(length));
    ParseRFC2190();
}

bool RTPData::ReadRFC2190Header()
{
    const uint32_t n = GetDataLength();
    if (n <= RTP_HEADER_LENGTH)
        return false;
    const uint8_t first = Bytes()[RTP_HEADER_LENGTH];
    const int size = !(first & 0x80) ? RFC2190_SIZE_A : !(first & 0x40) ? RFC2190_SIZE_B : RFC2190_SIZE_C;
    if (n < uint32_t(RTP_HEADER_LENGTH + size))
        return false;
    SetPosition(RTP_HEADER_LENGTH, 0);
    auto get = [this](int bits) { return static_cast<uint8_t>(ReadBits(bits)); };
    modeFlag = get(1);
    pbFlag = get(1);
    startBit = get(3);
    endBit = get(3);
    sourceFormat = get(3);
    if (size == RFC2190_SIZE_A) {
        interFlag = get(1), unrestrictedFlag = get(1), syntaxFlag = get(1), advancedFlag = get(1);
        reserved = get(4);
        dbq = get(2), trb = get(3), tr = get(8);
        Log(LogStack(), "%d) RFC2190 mode A packet (%d,%d)", sequenceNumber, startBit, endBit);
        return true;
    }
    quant = get(5);
    gobn = get(5);
    mba = static_cast<uint16_t>(ReadBits(9));
    reserved = get(2);
    interFlag = get(1), unrestrictedFlag = get(1), syntaxFlag = get(1), advancedFlag = get(1);
    hmv1 = get(7), vmv1 = get(7), hmv2 = get(7), vmv2 = get(7);
    if (size == RFC2190_SIZE_B) {
        Log(LogStack(), "%d) RFC2190 mode B packet (%d,%d)", sequenceNumber, startBit, endBit);
        return true;
    }
    rr = ReadBits(19);
    dbq = get(2), trb = get(3), tr = get(8);
    Log(LogStack(), "RFC2190 mode C packet");
    return true;
}

void RTPData::ParseRFC2190()
{
    ParseHeader();
    const uint32_t n = GetDataLength();
    if (ReadRFC2190Header()) {
        videoOffset = GetBytePos();
        videoLength = static_cast<int>(n - videoOffset);
    } else {
        videoOffset = n;
        videoLength = 0;
    }
}

void RTPData::ParseRFC2429()
{
    ParseHeader();
    uint32_t n = GetDataLength();
    startBit = 0;
    endBit = 0;
    if (n < RTP_HEADER_LENGTH + 2) {
        videoOffset = n;
        videoLength = 0;
        sourceFormat = static_cast<uint8_t>(lastH263PlusFormat.load());
        return;
    }
    const uint8_t* b = Bytes();
    const int pictureStart = (b[12] >> 2) & 1;
    const int vrc = (b[12] >> 1) & 1;
    const uint32_t plen = ((b[12] & 1u) << 5) | (b[13] >> 3);
    uint32_t pos = RTP_HEADER_LENGTH + 2;
    if (vrc)
        pos = std::min(pos + 1, n);
    pos = std::min(pos + plen, n);
    videoOffset = pos;
    videoLength = static_cast<int>(n - pos);

    if (pictureStart) {
        const uint8_t* v = b + videoOffset;
        const int len = videoLength;
        // The picture start code without its two leading zero octets begins with 100000.
        if (len >= 3 && (v[0] & 0xFC) == 0x80) {
            const uint32_t bits = (uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) |
                                  (len >= 4 ? v[3] : 0u);
            // 6 bits of the start code, TR (8), 5 bits of PTYPE, then the source format.
            uint8_t format = static_cast<uint8_t>((bits >> (32 - 22)) & 7);
            if (format == 7) {
                // Extended PTYPE: UFEP (3), then the source format.
                if (len >= 4)
                    lastH263PlusFormat.store(static_cast<uint8_t>((bits >> (32 - 28)) & 7));
            } else {
                lastH263PlusFormat.store(format);
            }
        }
        if (n + 2 <= BASIC_OBJECT_BLOCK) {
            uint8_t* data = GetData();
            std::memmove(data + videoOffset + 2, data + videoOffset, static_cast<size_t>(videoLength));
            data[videoOffset] = 0;
            data[videoOffset + 1] = 0;
            videoLength += 2;
            n += 2;
            if (videoLength >= 3 && data[videoOffset + 2] == 0) {
                std::memmove(data + videoOffset + 2, data + videoOffset + 3, static_cast<size_t>(videoLength - 3));
                videoLength -= 1;
                n -= 1;
            }
            SetDataLength(n);
            payloadLength = static_cast<int>(n - RTP_HEADER_LENGTH);
        }
    }
    sourceFormat = static_cast<uint8_t>(lastH263PlusFormat.load());
}

uint8_t* RTPData::GetVideoPayload()
{
    return Bytes() + std::min(videoOffset, GetDataLength());
}

int RTPData::GetVideoPayloadLength()
{
    if (!padding || videoLength <= 0)
        return videoLength;
    const uint8_t last = GetVideoPayload()[videoLength - 1];
    return std::max(0, videoLength - last);
}

} // namespace vq
