#pragma once
// Mean power of a block of 16-bit samples: the sum of x x / 1000 (whole numbers per sample) over
// the block divided by the count; 0 for an empty block.
#include <cstdint>

namespace vq {

double signalPower(const int16_t* samples, int count);

} // namespace vq
