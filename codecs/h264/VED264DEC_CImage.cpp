#include "codecs/h264/VED264DEC_CImage.h"

#include "codecs/h264/h264DecTrace.h"

#include <atomic>
#include <cstring>
#include <new>

namespace vq {

namespace {

// The most recently placed sample area of any picture: buffers exactly 64 KiB apart would share
// cache sets, so such a buffer starts 24 bytes further.
std::atomic<uintptr_t> lastPlaced{0};

} // namespace

void extendPlaneRows(uint8_t* first, int32_t stride, int32_t width, int32_t rowBegin, int32_t rowEnd, int32_t margin) {
    // Margins of whole words are filled a word at a time: two short fills per row otherwise cost
    // more than the copies of the rows above and below.
    const bool words = margin % 8 == 0;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        uint8_t* row = first + static_cast<ptrdiff_t>(y) * stride;
        if (words) {
            const uint64_t left = row[0] * 0x0101010101010101ull, right = row[width - 1] * 0x0101010101010101ull;
            for (int32_t k = 0; k < margin; k += 8) {
                memcpy(row - margin + k, &left, 8);
                memcpy(row + width + k, &right, 8);
            }
            continue;
        }
        memset(row - margin, row[0], margin);
        memset(row + width, row[width - 1], margin);
    }
}

void extendPlaneTop(uint8_t* first, int32_t stride, int32_t width, int32_t margin) {
    const uint8_t* top = first - margin;
    for (int32_t y = 1; y <= margin; ++y)
        memcpy(first - margin - static_cast<ptrdiff_t>(y) * stride, top, width + 2 * margin);
}

void extendPlaneBottom(uint8_t* first, int32_t stride, int32_t width, int32_t height, int32_t margin) {
    const uint8_t* bottom = first + static_cast<ptrdiff_t>(height - 1) * stride - margin;
    for (int32_t y = 1; y <= margin; ++y)
        memcpy(first + static_cast<ptrdiff_t>(height - 1 + y) * stride - margin, bottom, width + 2 * margin);
}

void extendPlane(uint8_t* first, int32_t stride, int32_t width, int32_t height, int32_t margin) {
    extendPlaneRows(first, stride, width, 0, height, margin);
    extendPlaneTop(first, stride, width, margin);
    extendPlaneBottom(first, stride, width, height, margin);
}

VED264DEC_CImage::VED264DEC_CImage(uint32_t width, uint32_t height) {
    allocWidth = width;
    allocHeight = height;
    if (width + height == 0) return;
    if (!place(true))
        h264DecTrace("ved264dec_cimage", __LINE__, 2, "Erreur allocation image %d %d", width, height);
}

bool VED264DEC_CImage::place(bool logShift) {
    const size_t size = sampleBytes();
    allocation_.reset(new (std::nothrow) uint8_t[size + 40]);
    samples = nullptr;
    if (!allocation_) return false;
    uintptr_t address = (reinterpret_cast<uintptr_t>(allocation_.get()) + 7) & ~uintptr_t(7);
    uintptr_t last = lastPlaced.load(std::memory_order_relaxed);
    uintptr_t distance = address > last ? address - last : last - address;
    if (distance % 65536 == 0) {
        address += 24;
        if (logShift) h264DecTrace("ved264dec_cimage", __LINE__, 0, "Modulo 65536 --> on change le pointeur");
    }
    lastPlaced.store(address, std::memory_order_relaxed);
    samples = reinterpret_cast<uint8_t*>(address);
    memset(samples, 128, size);
    if (logShift) damage = 0;
    return true;
}

void VED264DEC_CImage::resize(uint32_t width, uint32_t height) {
    const uint64_t wanted = uint64_t(width) * height;
    const bool grow = wanted > uint64_t(allocWidth) * allocHeight || (!samples && wanted > 0);
    allocWidth = width;
    allocHeight = height;
    if (!grow) return;
    allocation_.reset();
    if (!place(false))
        h264DecTrace("ved264dec_cimage", __LINE__, 2, "Erreur reallocation image %d %d", width, height);
}

void VED264DEC_CImage::copyFrom(const VED264DEC_CImage* other) {
    if (!other || other == this) return;
    resize(other->allocWidth, other->allocHeight);
    if (samples && other->samples) memcpy(samples, other->samples, other->sampleBytes());
    delivered = other->delivered;
    reference = other->reference;
    longTerm = other->longTerm;
    picNum = other->picNum;
    longTermFrameIdx = other->longTermFrameIdx;
    frameNum = other->frameNum;
    format = other->format;
    poc = other->poc;
}

namespace {

// The margins must lie inside the buffer the layout was computed for.
bool bordersFit(const VED264DEC_CImage* picture) {
    if (!picture || !picture->samples || picture->format.stride == 0) return false;
    const CVideoImageFormatH264& f = picture->format;
    const uint64_t need = uint64_t(f.stride) * (f.height + 64) * 3 / 2;
    return f.width > 0 && f.height > 0 && need <= picture->sampleBytes();
}

} // namespace

void extendBorders(VED264DEC_CImage* picture) {
    if (!bordersFit(picture)) return;
    const CVideoImageFormatH264& f = picture->format;
    extendPlane(picture->samples + f.lumaOffset, f.stride, f.width, f.height, 24);
    extendPlane(picture->samples + f.uOffset, f.stride / 2, f.width / 2, f.height / 2, 16);
    extendPlane(picture->samples + f.vOffset, f.stride / 2, f.width / 2, f.height / 2, 16);
}

bool extendBorderBand(VED264DEC_CImage* picture, int32_t band) {
    if (!bordersFit(picture)) return false;
    const CVideoImageFormatH264& f = picture->format;
    const int32_t bands = f.height / 16;
    if (band < 0 || band >= bands || f.height % 16) return false;
    uint8_t* luma = picture->samples + f.lumaOffset;
    extendPlaneRows(luma, f.stride, f.width, 16 * band, 16 * band + 16, 24);
    if (band == 0) extendPlaneTop(luma, f.stride, f.width, 24);
    if (band == bands - 1) extendPlaneBottom(luma, f.stride, f.width, f.height, 24);
    for (int32_t offset : {f.uOffset, f.vOffset}) {
        uint8_t* chroma = picture->samples + offset;
        extendPlaneRows(chroma, f.stride / 2, f.width / 2, 8 * band, 8 * band + 8, 16);
        if (band == 0) extendPlaneTop(chroma, f.stride / 2, f.width / 2, 16);
        if (band == bands - 1) extendPlaneBottom(chroma, f.stride / 2, f.width / 2, f.height / 2, 16);
    }
    return true;
}

} // namespace vq
