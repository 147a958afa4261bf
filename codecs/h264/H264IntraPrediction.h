#pragma once
// Intra sample prediction (ITU-T H.264 clauses 8.3.1.2, 8.3.3 and 8.3.4) from the reconstructed
// samples around a block of the current picture.
#include <cstdint>

namespace vq {

struct H264IntraAvailability {
    bool left = false;
    bool top = false;
    bool topLeft = false;
    bool topRight = false; // 4x4 blocks only; without it the last top sample is repeated
};

// Predicts the 4x4 block at dst in place. Returns false, writing nothing, when the mode is not
// 0..8 or the samples it needs are not available.
bool predictIntra4x4(uint8_t* dst, int32_t stride, int32_t mode, const H264IntraAvailability& a);

// The 16x16 luma prediction of mode 0..3 into out (row stride 16) from the samples around the
// macroblock at mb. Vertical, horizontal and plane read their neighbours as they are; false for
// another mode.
bool predictIntra16x16(uint8_t* out, const uint8_t* mb, int32_t stride, int32_t mode, const H264IntraAvailability& a);

// The 8x8 prediction of one chroma plane, mode 0 DC, 1 horizontal, 2 vertical, 3 plane, into out
// (row stride 8); false for another mode.
bool predictIntraChroma(uint8_t* out, const uint8_t* mb, int32_t chromaStride, int32_t mode,
                        const H264IntraAvailability& a);

} // namespace vq
