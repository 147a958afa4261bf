#pragma once
// Coding of one intra macroblock: the Intra 16x16 and Intra 4x4 costs, prediction, residual
// coding with the encoder's coefficient-dropping rules, reconstruction into the current picture
// exactly as a decoder will do it, and the macroblock_layer() syntax with CAVLC residuals.
#include "codecs/h264/H264EncoderState.h"

#include <cstdint>

namespace vq {

// Multiplier of the motion-vector bits and intra mode costs by QP.
extern const uint8_t kMotionLambda[52];

uint32_t intra16x16Cost(H264EncoderState& e, int32_t x, int32_t y, EncoderMacroblock& m,
                        MacroblockCodingRecord& coding);
// Intra 4x4 cost, or kH264EncNoCost once the running cost after a row of blocks exceeds limit
// (or the coding record's inter cost). Leaves the reconstruction in the coder's scratch.
uint32_t intra4x4Cost(H264EncoderState& e, int32_t x, int32_t y, uint32_t limit, EncoderMacroblock& m,
                      MacroblockCodingRecord& coding, int32_t coder);
// Codes the macroblock of kind m.kind; returns 1 when it carries no mb_qp_delta.
int32_t codeIntraMacroblock(H264EncoderState& e, EncoderMacroblock& m, MacroblockCodingRecord& coding, int32_t x,
                            int32_t y, int32_t qp, int32_t chromaQp, int32_t qpDelta, int32_t coder);
// Codes the inter macroblock of kind m.kind with the vectors of m.partitions from the reference
// picture; returns 2 when it is skipped, 1 when it carries no mb_qp_delta.
int32_t codeInterMacroblock(H264EncoderState& e, EncoderMacroblock& m, int32_t x, int32_t y, int32_t qp,
                            int32_t chromaQp, int32_t qpDelta, int32_t coder);

// One residual_block_cavlc(): coefficients in scan order from position `first`, maxCoeff of them;
// nC -1 selects the chroma DC tables.
void writeResidualBlock(EncoderBitWriter& w, const int16_t* coefficients, int32_t maxCoeff, int32_t nC);

} // namespace vq
