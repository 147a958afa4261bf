#pragma once
// The encoder's residual kernels, forward 4x4 transform and quantiser, chroma DC coding and the
// coefficient cost that decides whether small residuals are worth sending. The inverse path is
// the decoder's (H264Transform.h).
#include <cstdint>

namespace vq {

// Multipliers of the forward quantiser for QP (by QP mod 6), in zig-zag scan order; position 0
// is the DC multiplier.
const uint16_t* forwardQuantMultipliers(int32_t qp);
// Rounding offset and shift of the quantiser for QP and picture kind.
inline int32_t quantOffset(int32_t qp, bool idr) { return (idr ? 10922 : 5461) << (qp / 6); }
inline int32_t quantShift(int32_t qp) { return 15 + qp / 6; }
// Levels are kept within what a Baseline CAVLC level code can carry.
constexpr int32_t kMaxLevel = 2047;

// source - prediction of a 16x16 block into 16 blocks of 16 values (z-scan block order, raster
// inside a block).
void residual16x16(const uint8_t* src, const uint8_t* pred, int16_t* out, int32_t srcStride, int32_t predStride);
// source - prediction of an 8x8 block into 4 blocks (raster block order).
void residual8x8(const uint8_t* src, const uint8_t* pred, int16_t* out, int32_t srcStride, int32_t predStride);
// Core transform of one raster block, in place; the result is in zig-zag scan order.
void forward4x4(int16_t* block);
void forward4x4Blocks(int16_t* blocks, int32_t n);
// Quantises 16 coefficients; returns the number of non-zero levels.
int32_t quantize4x4(const int16_t* coefficients, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                    int32_t shift);
void quantiseBlocks(const int16_t* blocks, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                    int32_t shift, int32_t count, uint8_t* countsOut);
// Takes the DC coefficients out of the four blocks of a chroma component (setting them to 0),
// transforms and quantises them; returns the number of non-zero levels.
int32_t chromaDcQuantise(int16_t* component, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                         int32_t shift);
int32_t chromaDcQuantiseBoth(int16_t* components, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                             int32_t shift, uint8_t* countsOut);
// The 4x4 Hadamard transform of the 16 Intra 16x16 DC coefficients (raster order of the DC
// array) and their quantisation; returns the number of non-zero levels.
int32_t intra16x16DcQuantise(const int16_t* dc, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                             int32_t shift);
// Adds the reconstruction of a chroma component whose only levels are its four DC levels to
// the 8x8 prediction at block.
void chromaDcOnlyReconstruct(const int16_t* levels, uint8_t* block, int32_t qpC, int32_t stride);
// Cost of the coefficients of four blocks (scan order) from the first scan position on.
int32_t coefficientCost(const int16_t* blocks, int32_t firstPosition);

} // namespace vq
