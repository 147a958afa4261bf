#pragma once
// Turns a frame's coded indices into the values synthesis uses: gains, NLSFs, pitch lags.
#include <cstdint>

#include "codecs/silk/silkTables.h"

namespace vq::silk {

// prevIndex carries the gain index memory between frames; conditional is non-zero when subframe 0
// is delta-coded (every frame of a packet after the first).
void dequantiseGains(int32_t gainsQ16[4], const int indices[4], int* prevIndex, int conditional);
// About 2^(inQ7 / 128); 0 for negative inputs. Inputs above 3967 are limited to 3967.
int32_t logToLin(int32_t inQ7);
void decodeNlsfs(int nlsfQ15[], const nlsfCodebook* cb, const int indices[], int order);
void stabiliseNlsfs(int nlsfQ15[], const int minDeltaQ15[], int order);
void decodePitchLags(int lagIndex, int contourIndex, int pitchLags[4], int rateKHz);

}  // namespace vq::silk
