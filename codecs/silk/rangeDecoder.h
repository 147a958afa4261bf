#pragma once
// Range decoder of the speech codec's packets. The decoder reads a private copy of the payload and
// never reads past it: bytes beyond the payload read as 0. Errors are sticky: once `error` is set,
// every symbol decodes as 0 and the caller tests `error` after the frame.
#include <cstdint>

namespace vq {

constexpr int silkMaxPayloadBytes = 1024;

// Error codes kept in rangeDecoder::error.
enum : int {
    rangeErrorOverflow = -1,     // encoder: output would exceed the buffer
    rangeErrorSearch = -2,       // the search ran off either end of the CDF
    rangeErrorNormalise = -3,    // normalisation found a code value out of range
    rangeErrorZeroRange = -4,    // interval of zero width
    rangeErrorFillBits = -5,     // the fill bits of the last byte are wrong
    rangeErrorFrameLength = -6,  // the frame used more bytes than the payload has
    rangeErrorRateIndex = -7,    // illegal rate index
    rangeErrorTooLong = -8,      // payload longer than 1024 bytes
};

struct rangeDecoder {
    int bufferLength;
    int bufferIndex;
    uint32_t base;
    uint32_t range;
    int error;
    uint8_t buffer[silkMaxPayloadBytes];
};

void initRangeDecoder(rangeDecoder* rc, const uint8_t* payload, int bytes);
void decodeSymbol(int* symbol, rangeDecoder* rc, const uint16_t* cdf, int startIndex);
void decodeSymbols(int* symbols, rangeDecoder* rc, const uint16_t* const* cdfs,
    const int* startIndices, int count);
// Returns the bits used so far and stores the bytes they occupy.
int rangeCoderLength(const rangeDecoder* rc, int* bytes);
void checkRangeDecoderEnd(rangeDecoder* rc);

}  // namespace vq
