#pragma once
// Signal helpers of the utility library: audio samples, pixels and video formats.
#include <cstdint>

namespace vq {

// One value of a distribution of the given kind around nominal with the given spread. Every
// kind gives the nominal value itself, so the packet-loss engine that draws its run lengths from
// it behaves deterministically.
int32_t distributionSample(int32_t kind, int32_t nominal, int32_t spread);

} // namespace vq
