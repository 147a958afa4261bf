#pragma once
// How the three planes of a picture lie in its sample buffer.
#include <cstdint>

namespace vq {

constexpr uint32_t makeFourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

class CVideoImageFormatH264 {
public:
    int SetFormat(uint32_t fourcc, int32_t bitsPerPixel, int32_t kindBits, int32_t flag);
    int SetSize(int32_t width, int32_t height);
    int ComputeLayout(uint32_t fourcc);

    uint32_t fourcc = 0;
    int32_t bitsPerPixel = 0;
    uint32_t timestampMs = 0;
    int32_t reserved1 = 0;
    int32_t reserved2 = 1;
    uint32_t sizeWord = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t reserved3 = 0;
    int32_t flagBit = 0;
    int32_t kindBits = 1;
    int32_t reserved4 = 1;
    int32_t lumaOffset = 0;
    int32_t uOffset = 0;
    int32_t vOffset = 0;

private:
    void packSize();
};

} // namespace vq
