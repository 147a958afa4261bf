#include "codecs/silk/rangeEncoder.h"

#include "codecs/silk/silkFixedPoint.h"

namespace vq {

void initRangeEncoder(rangeEncoder* rc)
{
    rc->bufferLength = silkMaxPayloadBytes;
    rc->bufferIndex = 0;
    rc->base = 0;
    rc->range = 65535;
    rc->error = 0;
}

namespace {

// Adds one to the bytes written so far, from the last one backwards while a byte wraps to 0.
void propagateCarry(rangeEncoder* rc)
{
    for (int i = rc->bufferIndex - 1; i >= 0; --i) {
        rc->buffer[i] = static_cast<uint8_t>(rc->buffer[i] + 1);
        if (rc->buffer[i] != 0)
            break;
    }
}

bool emitByte(rangeEncoder* rc)
{
    if (rc->bufferIndex >= rc->bufferLength) {
        rc->error = rangeErrorOverflow;
        return false;
    }
    rc->buffer[rc->bufferIndex++] = static_cast<uint8_t>(rc->base >> 24);
    rc->base <<= 8;
    return true;
}

}  // namespace

void encodeSymbol(rangeEncoder* rc, int symbol, const uint16_t* cdf)
{
    if (rc->error)
        return;
    const uint32_t low = cdf[symbol];
    const uint32_t high = cdf[symbol + 1];
    const uint32_t old = rc->base;
    rc->base += rc->range * low;
    const uint32_t r = rc->range * (high - low);
    if (rc->base < old)
        propagateCarry(rc);
    if (r >= (1u << 24)) {
        rc->range = r >> 16;
    } else if (r >= (1u << 16)) {
        rc->range = r >> 8;
        emitByte(rc);
    } else {
        rc->range = r;
        if (emitByte(rc))
            emitByte(rc);
    }
}

void encodeSymbols(rangeEncoder* rc, const int* symbols, const uint16_t* const* cdfs, int count)
{
    for (int i = 0; i < count; ++i)
        encodeSymbol(rc, symbols[i], cdfs[i]);
}

int rangeCoderLength(const rangeEncoder* rc, int* bytes)
{
    const int bits = 8 * rc->bufferIndex + silk::clz32(static_cast<int32_t>(rc->range - 1)) - 14;
    *bytes = (bits + 7) >> 3;
    return bits;
}

void finishRangeEncoder(rangeEncoder* rc)
{
    uint32_t b = rc->base >> 8;
    int bytes = 0;
    const int bits = rangeCoderLength(rc, &bytes);
    const int extra = bits - 8 * rc->bufferIndex;
    b += 0x800000u >> (extra - 1);
    b &= 0xFFFFFFFFu << (24 - extra);
    if (b & 0x1000000u)
        propagateCarry(rc);
    if (rc->bufferIndex < rc->bufferLength) {
        rc->buffer[rc->bufferIndex++] = static_cast<uint8_t>(b >> 16);
        if (extra > 8 && rc->bufferIndex < rc->bufferLength)
            rc->buffer[rc->bufferIndex++] = static_cast<uint8_t>(b >> 8);
    }
    if ((bits & 7) && bytes >= 1 && bytes <= rc->bufferLength)
        rc->buffer[bytes - 1] |= static_cast<uint8_t>(255 >> (bits & 7));
}

}  // namespace vq
