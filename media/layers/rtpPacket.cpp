#include "media/layers/rtpPacket.h"

#include <cstring>

namespace vq {

namespace {
void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
} // namespace

int rtpPacket::build(uint8_t* buffer) const
{
    buffer[0] = 0x80;
    buffer[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
    buffer[2] = uint8_t(sequence >> 8);
    buffer[3] = uint8_t(sequence);
    put32(buffer + 4, timestamp);
    put32(buffer + 8, ssrc);
    if (!payload.empty())
        std::memcpy(buffer + 12, payload.data(), payload.size());
    return 12 + getPayloadLength();
}

bool rtpPacket::parse(const uint8_t* bytes, int length)
{
    if (!bytes || length < 12)
        return false;
    marker = (bytes[1] & 0x80) != 0;
    payloadType = bytes[1] & 0x7F;
    sequence = uint16_t(bytes[2] << 8 | bytes[3]);
    timestamp = get32(bytes + 4);
    ssrc = get32(bytes + 8);
    std::memcpy(header.data(), bytes, 12);
    payload.assign(bytes + 12, bytes + length);
    return true;
}

void rtpPacket::setPayload(const uint8_t* bytes, int length)
{
    if (!bytes || length <= 0)
        payload.clear();
    else
        payload.assign(bytes, bytes + length);
}

} // namespace vq
