#pragma once
// The encoder's intra mode decisions: per 4x4 block (one kernel per neighbour-availability case),
// per 16x16 macroblock and per chroma macroblock, each weighing the standard's predictions
// against the source by the sum of absolute differences. The predictions themselves are the
// decoder's (H264IntraPrediction.h), so the encoder predicts exactly as a decoder will.
#include "codecs/h264/H264IntraPrediction.h"

#include <cstdint>

namespace vq {

// The six neighbour-availability cases of a 4x4 block.
enum class Intra4x4Kernel : uint8_t { Full, NoTopRight, NoTopLeft, TopOnly, LeftOnly, None };

// The kernel set chosen at encoder creation: plain, or the SSE2 set, whose 4x4 decisions weigh
// the modes in another order and keep the earlier of equal costs.
enum class H264EncKernelSet : uint8_t { Plain, Sse2 };
void bindEncoderKernels(uint32_t features);
H264EncKernelSet boundEncoderKernels();

H264IntraAvailability intra4x4Availability(Intra4x4Kernel kernel);
// The left, top and top-left availability of a macroblock's available bits.
H264IntraAvailability macroblockAvailability(uint8_t available);
// The kernel of luma block k (z-scan) for a macroblock whose neighbours are `available`
// (1 top-right, 2 top, 4 left, 8 top-left).
Intra4x4Kernel intra4x4KernelFor(int32_t block, uint8_t available);

// Decides the mode of one 4x4 block: src holds the source samples (srcStride), nb the block's
// place among reconstructed neighbours (column -1 and row -1 of it, nbStride). The predicted mode
// costs modeCost / 4, every other mode modeCost. Returns (cost << 4) | mode; dcOut receives the
// DC prediction value.
uint32_t intra4x4Decide(Intra4x4Kernel kernel, H264EncKernelSet set, const uint8_t* src, int32_t srcStride,
                        const uint8_t* nb, int32_t nbStride, int32_t predictedMode, uint32_t modeCost,
                        uint16_t* dcOut);

// Decides the Intra 16x16 mode of the macroblock whose reconstructed neighbours surround mb.
// Returns (SAD << 2) | mode; dcOut receives the DC prediction value.
uint32_t intra16x16Decide(const uint8_t* src, int32_t srcStride, const uint8_t* mb, int32_t stride,
                          uint8_t available, uint8_t* dcOut);

// Adds the SADs of one chroma component's modes (DC, horizontal, vertical, plane) into costs;
// modes the neighbours do not allow get 65535. dcOut receives the four quarter DC values.
void chromaDecide(const uint8_t* src, int32_t srcStride, const uint8_t* mb, int32_t stride, uint8_t available,
                  uint16_t* costs, uint8_t* dcOut);
// The cheapest chroma mode of a cost record; the lower mode among equal costs.
int32_t chromaModeOf(const uint16_t* costs);

} // namespace vq
