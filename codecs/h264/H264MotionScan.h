#pragma once
// Scans of the motion records of inter macroblocks: the boundary strengths of their edges
// (ITU-T H.264 clause 8.7.2.1) and the areas that share one reference and vector.
#include <cstdint>

namespace vq {

struct H264MbRecord;

// bsV[k] / bsH[k]: the strength of the left / upper edge of 4x4 block k (raster order, k = 4 y + x)
// of the inter macroblock r. left / top are the neighbours whose edges are filtered, or null where
// that macroblock edge stays as it is (strength 0). Returns whether any strength is above 0.
using H264InterStrengthsFn = bool (*)(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top,
                                      uint8_t* bsV, uint8_t* bsH);

// One block at a time.
bool interStrengthsPortable(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top, uint8_t* bsV,
                            uint8_t* bsH);
// All sixteen blocks of an edge direction at once with SSE2 where the build has it, else the
// portable form; both give the same strengths.
bool interStrengths(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top, uint8_t* bsV,
                    uint8_t* bsH);

// Bit 4: all sixteen blocks of r have the reference and vector of block 0; bit q (0-3): the four
// blocks of 8x8 quadrant q (raster order) have those of its first block.
uint32_t uniformMotionAreasPortable(const H264MbRecord& r);
uint32_t uniformMotionAreas(const H264MbRecord& r);

} // namespace vq
