#pragma once
// Where the NAL unit header lies in the caller's packet: byte 0 of an RFC 3984 single NAL unit
// packet, or byte 4 behind a 4-byte start code that is not checked ("no payload" mode).
#include <cstdint>

namespace vq {

class CPayloadH264 {
public:
    static constexpr uint8_t kRfc3984 = 0;
    static constexpr uint8_t kNoPayload = 1;

    explicit CPayloadH264(uint8_t constructionMode)
        : constructionMode(constructionMode), rfc3984(constructionMode == kRfc3984 ? 1 : 0) {}

    void SetPacket(const uint8_t* data, int32_t length, uint32_t timestamp) {
        packet = data;
        packetStart = data;
        this->length = length;
        this->timestamp = timestamp;
    }
    // Bytes after the header; the caller has checked the packet holds the header.
    int32_t GetPayload(const uint8_t** out, int32_t* outLength) const {
        int32_t skip = headerOffset() + 1;
        int32_t n = length > skip ? length - skip : 0;
        if (out) *out = packet + skip;
        if (outLength) *outLength = n;
        return n;
    }
    uint8_t header() const { return packet[headerOffset()]; }
    uint32_t GetNalType() const { return header() & 0x1F; }
    int IsReferenceNal() const { return (header() & 0x60) != 0 ? 1 : 0; }
    int32_t headerOffset() const { return rfc3984 ? 0 : 4; }

    uint8_t constructionMode;
    const uint8_t* packet = nullptr;
    const uint8_t* packetStart = nullptr;
    int32_t length = 0;
    uint32_t timestamp = 0;
    uint32_t rfc3984;
};

} // namespace vq
