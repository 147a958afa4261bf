#pragma once
// Motion-compensated prediction of 8-bit 4:2:0 pictures (ITU-T H.264 clause 8.4.2.2): the luma
// 6-tap quarter-sample interpolation and the chroma eighth-sample bilinear interpolation. Sample
// positions outside the reference plane take the nearest edge sample, so any vector is safe.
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

} // namespace vq
