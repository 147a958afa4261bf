#pragma once
// Motion-compensated prediction of 8-bit 4:2:0 pictures (ITU-T H.264 clause 8.4.2.2): the luma
// 6-tap quarter-sample interpolation and the chroma eighth-sample bilinear interpolation. Sample
// positions outside the reference plane take the nearest edge sample, so any vector is safe.
#include <cstddef>
#include <cstdint>

namespace vq {

// One plane of a reference picture: its top-left decoded sample, row stride and decoded size.
struct H264RefPlane {
    const uint8_t* samples = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Predicts the w x h luma block (w, h up to 16) whose top-left sample lies at (x, y) of the
// reference, in quarter samples, into dst.
void predictInterLuma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                      int32_t h);
// Predicts the w x h chroma block (w, h up to 8) at (x, y) of the reference, in eighth samples.
void predictInterChroma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                        int32_t h);
// The same block of both chroma planes (of one geometry), the window placed once.
void predictInterChromaPair(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const H264RefPlane& u,
                            const H264RefPlane& v, int32_t x, int32_t y, int32_t w, int32_t h);

// The three planes of a reference picture; both chroma planes of one geometry.
struct H264RefPicture {
    H264RefPlane luma, u, v;
};
// Predicts a size x size partition (size 16, 8 or 4) of luma and its two chroma blocks of half
// that size: the partition's top-left luma sample lies at (x, y) of the picture, in full samples,
// and (mvx, mvy) is its vector in quarter samples. The same samples as predictInterLuma and
// predictInterChromaPair of that position; a window inside the planes is read in place.
void predictInterPartition(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t lumaStride, int32_t chromaStride,
                           const H264RefPicture& ref, int32_t x, int32_t y, int32_t mvx, int32_t mvy, int32_t size);

// Asks for the reference samples that the macroblocks to the right of macroblock column mbX will
// likely read (its vector (mvx, mvy) from the luma sample (x, y), 64 luma samples further on):
// four luma rows and one row of each chroma plane, turning with the column, so that a run of
// macroblocks has the whole of each cache line under way before it reads it.
// Positions outside a plane ask for one of its samples instead; a plane has at least 4 rows.
inline void prefetchInterReference(const H264RefPicture& ref, int32_t x, int32_t y, int32_t mvx, int32_t mvy,
                                   int32_t mbX) {
    auto inside = [](int32_t v, int32_t end) { return v >= 0 && v < end ? v : 0; };
    const int32_t lx = inside(x + (mvx >> 2) + 64, ref.luma.width);
    const int32_t ly = inside(y + (mvy >> 2) + 4 * (mbX & 3), ref.luma.height - 3);
    const uint8_t* luma = ref.luma.samples + ptrdiff_t(ly) * ref.luma.stride + lx;
    __builtin_prefetch(luma);
    __builtin_prefetch(luma + ref.luma.stride);
    __builtin_prefetch(luma + 2 * ref.luma.stride);
    __builtin_prefetch(luma + 3 * ref.luma.stride);
    const ptrdiff_t at = ptrdiff_t(inside(y / 2 + (mvy >> 3) + (mbX & 7), ref.u.height)) * ref.u.stride +
                         inside(x / 2 + (mvx >> 3) + 64, ref.u.width);
    __builtin_prefetch(ref.u.samples + at);
    __builtin_prefetch(ref.v.samples + at);
}

// The kernels behind the two predictions. Every member gives exactly the samples of its portable
// member; the processor's features only choose how fast they come.
struct H264InterKernels {
    // h rows of 16 (copy16) or 8 (copy8) samples.
    void (*copy16)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) = nullptr;
    void (*copy8)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) = nullptr;
    // The luma half samples of a w x h block (w and h up to 16) whose full sample (0, 0) is at src:
    // horizontal (b), vertical (h) and centre (j) positions of ITU-T H.264 clause 8.4.2.2.1. They
    // read 2 samples before and 3 after the block in the filtered direction(s).
    void (*halfH)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t w,
                  int32_t h) = nullptr;
    void (*halfV)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t w,
                  int32_t h) = nullptr;
    void (*halfHV)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t w,
                   int32_t h) = nullptr;
    // The eighth-sample bilinear chroma block, w x h, reading w + 1 columns and h + 1 rows.
    void (*chromaBilinear)(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t fx,
                           int32_t fy, int32_t w, int32_t h) = nullptr;
    // The same block of two planes of one stride (both chroma planes of a reference).
    void (*chromaBilinearPair)(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const uint8_t* srcU,
                               const uint8_t* srcV, int32_t srcStride, int32_t fx, int32_t fy, int32_t w,
                               int32_t h) = nullptr;
};

// The members that the lowest byte of a processor's features selects: bit value 1 the 8-wide
// copy, the horizontal half sample and the chroma members, bit value 4 the 16-wide copy and the
// vertical and centre half samples, both together a wide (AVX2) chroma member where the processor
// has AVX2; the portable members elsewhere.
H264InterKernels interKernelsFor(uint32_t features);
// Installs that selection in the process-wide slots (stored atomically; every decoder of the
// process uses the latest selection).
void selectInterKernels(uint32_t features);

} // namespace vq
