#pragma once
// Range encoder of the speech codec's packets: the exact inverse of the range decoder. The encoder
// writes into its own 1024-byte buffer; once a symbol would write past it, `error` becomes
// rangeErrorOverflow and every later symbol is ignored.
#include <cstdint>

#include "codecs/silk/rangeDecoder.h"

namespace vq {

struct rangeEncoder {
    int bufferLength;  // capacity, always silkMaxPayloadBytes
    int bufferIndex;   // bytes written
    uint32_t base;     // low end of the interval
    uint32_t range;    // width of the interval
    int error;         // 0 or rangeErrorOverflow
    uint8_t buffer[silkMaxPayloadBytes];
};

void initRangeEncoder(rangeEncoder* rc);
void encodeSymbol(rangeEncoder* rc, int symbol, const uint16_t* cdf);
void encodeSymbols(rangeEncoder* rc, const int* symbols, const uint16_t* const* cdfs, int count);
// Writes the last bytes; the payload is then buffer[0 .. bytes) with bytes from rangeCoderLength.
void finishRangeEncoder(rangeEncoder* rc);
// Returns the bits coded so far and stores the bytes they occupy (the decoder's length rule).
int rangeCoderLength(const rangeEncoder* rc, int* bytes);

}  // namespace vq
