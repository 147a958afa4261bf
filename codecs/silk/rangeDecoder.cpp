#include "codecs/silk/rangeDecoder.h"

#include <cstring>

#include "codecs/silk/silkFixedPoint.h"

namespace vq {

void initRangeDecoder(rangeDecoder* rc, const uint8_t* payload, int bytes)
{
    if (bytes > silkMaxPayloadBytes) {
        rc->error = rangeErrorTooLong;
        return;
    }
    if (bytes < 0 || payload == nullptr)
        bytes = 0;
    if (bytes > 0)
        std::memcpy(rc->buffer, payload, static_cast<size_t>(bytes));
    rc->bufferLength = bytes;
    rc->bufferIndex = 0;
    uint32_t base = 0;
    for (int i = 0; i < 4; ++i)
        base = (base << 8) | (i < bytes ? rc->buffer[i] : 0u);
    rc->base = base;
    rc->range = 65535;
    rc->error = 0;
}

namespace {

uint32_t nextByte(rangeDecoder* rc)
{
    if (rc->bufferIndex >= rc->bufferLength)
        return 0;
    const int pos = 4 + rc->bufferIndex;
    rc->bufferIndex += 1;
    return pos < rc->bufferLength ? rc->buffer[pos] : 0u;
}

}  // namespace

void decodeSymbol(int* symbol, rangeDecoder* rc, const uint16_t* cdf, int startIndex)
{
    *symbol = 0;
    if (rc->error)
        return;
    const uint32_t base = rc->base;
    const uint32_t range = rc->range;
    int s = startIndex;
    uint32_t high = cdf[s];
    uint32_t low;
    if (base < range * high) {
        for (;;) {
            s -= 1;
            low = cdf[s];
            if (base >= range * low)
                break;
            high = low;
            if (high == 0) {
                rc->error = rangeErrorSearch;
                return;
            }
        }
    } else {
        for (;;) {
            low = high;
            high = cdf[s + 1];
            if (base < range * high)
                break;
            s += 1;
            if (high == 65535) {
                rc->error = rangeErrorSearch;
                return;
            }
        }
    }
    uint32_t b = base - range * low;
    const uint32_t r = range * (high - low);
    if (r >= (1u << 24)) {
        rc->range = r >> 16;
    } else if (r >= (1u << 16)) {
        rc->range = r >> 8;
        if (b >= (1u << 24)) {
            rc->error = rangeErrorNormalise;
            return;
        }
        b = (b << 8) + nextByte(rc);
    } else {
        rc->range = r;
        if (b >= (1u << 16)) {
            rc->error = rangeErrorNormalise;
            return;
        }
        b = (b << 8) + nextByte(rc);
        b = (b << 8) + nextByte(rc);
    }
    rc->base = b;
    if (rc->range == 0) {
        rc->error = rangeErrorZeroRange;
        return;
    }
    *symbol = s;
}

void decodeSymbols(
    int* symbols, rangeDecoder* rc, const uint16_t* const* cdfs, const int* startIndices, int count)
{
    for (int i = 0; i < count; ++i)
        decodeSymbol(&symbols[i], rc, cdfs[i], startIndices[i]);
}

int rangeCoderLength(const rangeDecoder* rc, int* bytes)
{
    const int bits = 8 * rc->bufferIndex + silk::clz32(static_cast<int32_t>(rc->range - 1)) - 14;
    *bytes = (bits + 7) >> 3;
    return bits;
}

void checkRangeDecoderEnd(rangeDecoder* rc)
{
    int bytes = 0;
    const int bits = rangeCoderLength(rc, &bytes);
    if (bytes - 1 >= rc->bufferLength || bytes < 1) {
        rc->error = rangeErrorFillBits;
        return;
    }
    if (bits & 7) {
        const int mask = 255 >> (bits & 7);
        if ((rc->buffer[bytes - 1] & mask) != mask)
            rc->error = rangeErrorFillBits;
    }
}

}  // namespace vq
