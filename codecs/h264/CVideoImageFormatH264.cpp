#include "codecs/h264/CVideoImageFormatH264.h"

#include "codecs/h264/h264DecTrace.h"

namespace vq {

int CVideoImageFormatH264::SetFormat(uint32_t code, int32_t bits, int32_t kind, int32_t flag) {
    fourcc = code;
    bitsPerPixel = bits;
    kindBits = kind;
    flagBit = flag == 1 ? 1 : 0;
    packSize();
    ComputeLayout(fourcc);
    return 1;
}

int CVideoImageFormatH264::SetSize(int32_t w, int32_t h) {
    width = w;
    height = h;
    packSize();
    ComputeLayout(fourcc);
    return 1;
}

void CVideoImageFormatH264::packSize() {
    sizeWord = (static_cast<uint32_t>(width) & 0x7FF) | (static_cast<uint32_t>(flagBit & 1) << 11) |
               (static_cast<uint32_t>(height) & 0x7FF) << 16 |
               (static_cast<uint32_t>(kindBits) & 0xF) << 28;
}

int CVideoImageFormatH264::ComputeLayout(uint32_t code) {
    const int32_t w = width;
    const int32_t h = height;
    if (code == 0) {
        stride = (bitsPerPixel + 4) / 8 * w;
        lumaOffset = 0;
        uOffset = 1;
        vOffset = 2;
    } else if (code == makeFourcc('I', '4', '2', '0') || code == makeFourcc('Y', 'V', '1', '2') ||
               code == makeFourcc('I', 'Y', 'U', 'V')) {
        stride = w;
        lumaOffset = 0;
        uOffset = w * h;
        vOffset = w * h + w * h / 4;
    } else if (code == makeFourcc('S', 'G', 'V', '1')) {
        const int32_t a = (w + 32) * (h + 32);
        stride = w + 32;
        lumaOffset = (w + 33) * 16;
        uOffset = 4 * (w + 32) + a + 8;
        vOffset = 4 * (w + 32) + a / 4 + a + 8;
    } else if (code == makeFourcc('S', 'G', 'V', '2')) {
        const int32_t b = (w + 64) * (h + 64);
        stride = w + 64;
        lumaOffset = (w + 65) * 32;
        uOffset = 8 * (w + 64) + b + 16;
        vOffset = 8 * (w + 64) + b / 4 + b + 16;
    } else if (code == makeFourcc('Y', 'U', 'Y', '2') || code == makeFourcc('Y', 'U', 'Y', 'V')) {
        stride = w * bitsPerPixel / 8;
        lumaOffset = 0;
        uOffset = 1;
        vOffset = 3;
    } else if (code == makeFourcc('U', 'Y', 'V', 'Y')) {
        stride = w * bitsPerPixel / 8;
        lumaOffset = 1;
        uOffset = 0;
        vOffset = 2;
    } else {
        h264DecTrace("ved264dec_cvideoimageformat", __LINE__, 1,
                     "Format not supported for setting default value");
        stride = w;
        lumaOffset = 0;
        uOffset = 0;
        vOffset = 0;
        return 0;
    }
    return 1;
}

} // namespace vq
