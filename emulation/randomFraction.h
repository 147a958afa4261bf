#pragma once
// The random numbers of the emulation layers: one value of the shared 15-bit generator scaled
// to [0, 1], both ends included (32768 distinct values). Integer arithmetic before the final
// division keeps every value exact, so a seeded generator gives repeatable decisions.
#include "core/util/platform.h"

#include <cstdint>

namespace vq {

inline double fractionOf(int k) {
    uint64_t scaled = uint64_t(uint32_t(k)) * 4294967295ull / uint64_t(RAND15_MAX);
    return double(scaled) / 4294967295.0;
}

inline double randomFraction() {
    return fractionOf(rand15());
}

} // namespace vq
