#pragma once
// The sample filters of the deblocking process (ITU-T H.264 clauses 8.7.2.3 and 8.7.2.4) and the
// walk over the edges of one macroblock with its boundary strengths.
#include <cstdint>

namespace vq {

extern const uint8_t kDeblockAlpha[52];
extern const uint8_t kDeblockBeta[52];
extern const uint8_t kDeblockTc0[52][3]; // bS 1, 2, 3

// One edge segment of `lines` lines. q0 points at the first q sample of the first line; step is
// the distance between p0 and q0 (1 for a vertical edge, the stride for a horizontal one) and
// lineStep the distance between lines.
void filterEdgeSegment(uint8_t* q0, int32_t step, int32_t lineStep, int32_t lines, bool chroma, int32_t bS,
                       int32_t alpha, int32_t beta, int32_t tc0);

// QPs of one macroblock for its edges: own values and the averages with the left and upper
// macroblocks.
struct H264DeblockQp {
    int32_t qp = 0, qpC = 0;
    int32_t leftQp = 0, leftQpC = 0;
    int32_t topQp = 0, topQpC = 0;
};

// Filters the edges of one macroblock: bsV[k] / bsH[k] are the strengths of the left / upper edge
// of 4x4 block k in raster order (k = 4 y + x); vertical edges first, then horizontal ones.
void filterMacroblockEdges(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int32_t lumaStride, int32_t filterOffsetA, int32_t filterOffsetB, const H264DeblockQp& qp);

using H264DeblockMacroblockFn = void (*)(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr,
                                         int32_t lumaStride, int32_t filterOffsetA, int32_t filterOffsetB,
                                         const H264DeblockQp& qp);
// The per-macroblock filter that the lowest byte of a processor's features selects: bit value 4
// (SSE2) a form that filters whole luma edges eight lines at a time; both give the same samples.
H264DeblockMacroblockFn deblockKernelFor(uint32_t features);
// Installs that selection in the decoder's slot (stored atomically; the latest selection holds).
void selectDeblockKernel(uint32_t features);
// Filters one macroblock's edges through the slot.
void deblockMacroblock(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t lumaStride,
                       int32_t filterOffsetA, int32_t filterOffsetB, const H264DeblockQp& qp);

} // namespace vq
