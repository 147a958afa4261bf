#pragma once
// Scaling and inverse transforms of residual blocks for 8-bit 4:2:0 video with flat scaling
// matrices (ITU-T H.264 clauses 8.5.9 to 8.5.12). Blocks are 16 values in raster order.
#include <cstdint>

namespace vq {

// normAdjust4x4 values v(QP mod 6, class): class 0 (even row, even column), 1 (odd, odd), 2 others.
extern const uint8_t kLevelScale[6][3];

// The scale of raster position i at QP mod 6 = m.
inline int32_t levelScaleAt(int m, int i) {
    const int row = i >> 2, col = i & 3;
    const int cls = (row & 1) == 0 && (col & 1) == 0 ? 0 : (row & 1) && (col & 1) ? 1 : 2;
    return kLevelScale[m][cls];
}

// Scales every coefficient of a block; with keepDc position 0 is left as it is (already final).
void dequantize4x4(int16_t* block, int32_t qp, bool keepDc);

// The 4x4 Hadamard transform of 16 values in raster order (no scaling), for the Intra 16x16 DC
// array in both directions.
void hadamard4x4(const int16_t* in, int32_t* out);
// The Intra 16x16 DC values (raster order of the 4x4 DC array): Hadamard transform and scaling.
void intra16x16DcTransform(int16_t* dc, int32_t qp);

// The 2x2 chroma DC values of one plane: transform and scaling; results in the same order.
void chromaDcTransform(int16_t* dc, int32_t qpC);

// The inverse 4x4 transform (clause 8.5.12.2) of a scaled block, added to the 4x4 samples at dst
// with the final rounding (x + 32) >> 6 and clipping.
void addInverseTransform4x4(const int16_t* block, uint8_t* dst, int32_t stride);

// The inverse 4x4 transform without the final rounding: 16 residual values r, row stride outStride.
void inverseTransform4x4NoRound(const int16_t* block, int32_t* out, int32_t outStride);

// The transform-and-add kernels of the decoder behind process-wide slots: one block, or the four
// consecutive blocks of an 8x8 area placed at (0, 0), (4, 0), (0, 4) and (4, 4). Blocks arrive
// scaled. Every variant gives exactly the samples of addInverseTransform4x4.
struct H264TransformKernels {
    void (*add4x4)(const int16_t* block, uint8_t* dst, int32_t stride) = nullptr;
    void (*addQuad)(const int16_t* blocks, uint8_t* dst, int32_t stride) = nullptr;
};
// The members that the lowest byte of a processor's features selects (bit value 4: SSE2).
H264TransformKernels transformKernelsFor(uint32_t features);
// Installs that selection in the slots (stored atomically; the latest selection holds).
void selectTransformKernels(uint32_t features);
// The kernels of the latest selection.
H264TransformKernels transformKernels();

inline uint8_t clip1(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

} // namespace vq
