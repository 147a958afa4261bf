#pragma once
// The encoder's inter tools: block-matching costs (full-sample SAD and the approximate
// sub-sample SAD of the motion search), the prediction of a macroblock's chosen partitions
// (the decoder's interpolation, so that the reconstruction equals a decoder's), vector
// prediction, the motion search, the P-macroblock decision and inter boundary strengths.
#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264EncoderState.h"
#include "codecs/h264/H264InterPrediction.h"

#include <cstdint>

namespace vq {

// Full-sample SAD of a 16- or 8-wide block of `rows` rows.
using H264SadKernel = uint32_t (*)(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride,
                                   int32_t rows);
// SAD against the samples predicted at (x, y) quarter samples from ref: the origin moves by the
// full-sample part (arithmetic shifts), the fractions choose the prediction.
using H264SubSadKernel = uint32_t (*)(const uint8_t* ref, const uint8_t* src, int32_t refStride, int32_t srcStride,
                                      int32_t x, int32_t y, int32_t rows);

struct H264EncMatchKernels {
    H264SadKernel sad16 = nullptr, sad8 = nullptr;
    H264SubSadKernel subSad16 = nullptr, subSad8 = nullptr;
};

// The members a processor's features select: the plain ones predict sub-samples bilinearly from
// the four surrounding samples; feature bit value 2 gives packed 8-wide members and the
// averaging cascade, bit value 4 the packed 16-wide ones. The cascade rounds differently from
// the bilinear weights; all full-sample members give the exact SAD.
H264EncMatchKernels matchKernelsFor(uint32_t features);
// The members bound at the latest encoder creation (process-wide).
H264EncMatchKernels boundMatchKernels();
void bindMatchKernels(uint32_t features);

// Partition geometry of a kind word: count and the luma size of each partition.
struct H264EncPartitionShape {
    int32_t count, width, height;
};
H264EncPartitionShape partitionShape(uint32_t kind);

// Predicts the partitions of a macroblock from the padded reference plane: the macroblock's
// top-left luma sample lies at (mbX, mbY) of the picture; the reference plane is described
// by its picture part (any sample outside it is the nearest edge sample, as the padding holds).
void predictPartitionsLuma(uint32_t kind, uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t mbX,
                           int32_t mbY, const EncoderPartition* partitions);
void predictPartitionsChroma(uint32_t kind, uint8_t* cbDst, uint8_t* crDst, int32_t dstStride,
                             const H264RefPlane& cbRef, const H264RefPlane& crRef, int32_t mbX, int32_t mbY,
                             const EncoderPartition* partitions);

// Vector prediction (ITU-T H.264 clause 8.4.1.3) for a 16x16 partition of reference refIdx from
// the neighbours that m.available marks; the vector is packed as x in the low and y in the
// high 16 bits. costOut receives the cost of the neighbour or neighbours that supplied it.
uint32_t predict16x16(H264EncoderState& e, int32_t x, int32_t y, int32_t refIdx, uint32_t* costOut);
// The predicted vector of partition i of an inter kind, packed as above; its earlier partitions
// are taken from the macroblock's partition entries.
uint32_t partitionPredictor(H264EncoderState& e, int32_t x, int32_t y, uint32_t kind, int32_t i, int32_t refIdx);
// The P_Skip vector of clause 8.4.1.1.
EncoderPartition skipVector(H264EncoderState& e, int32_t x, int32_t y);

// The length of the se(v) code of a vector difference of d quarter samples, as the search
// weighs it.
uint32_t mvdCost(const H264EncoderState& e, int32_t d);

// Chooses how macroblock (x, y) of a P picture is coded and returns its kind word: P_Skip, an
// inter kind with its vectors in m.partitions, or an intra kind whose costs (and Intra 4x4
// reconstruction) are left in `coding`. bandFirst is the first row of the coder's band.
uint32_t pMacroblockDecision(H264EncoderState& e, int32_t x, int32_t y, int32_t bandFirst, EncoderMacroblock& m,
                             MacroblockCodingRecord& coding, int32_t qp, int32_t coder);

// Boundary strengths of macroblock (x, y) for the decoder's macroblock filter: bsV[k] / bsH[k]
// for the left / upper edge of 4x4 block k in raster order (k = 4 row + column), and the QPs
// of its edges. With sliceEdges, edges towards another slice are not filtered.
void boundaryStrengths(H264EncoderState& e, int32_t x, int32_t y, bool sliceEdges, uint8_t* bsV, uint8_t* bsH,
                       H264DeblockQp& qp);

} // namespace vq
