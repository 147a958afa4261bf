#include "codecs/silk/silkPulses.h"

#include "codecs/silk/silkFixedPoint.h"
#include "codecs/silk/silkTables.h"

namespace vq::silk {

namespace {

void split(int32_t* first, int32_t* second, rangeDecoder* rc, int count, const uint16_t* family)
{
    if (count <= 0) {
        *first = 0;
        *second = 0;
        return;
    }
    int s = 0;
    decodeSymbol(&s, rc, family + shellOffsets[count], count >> 1);
    *first = s;
    *second = count - s;
}

}  // namespace

void decodeShellBlock(int32_t pulses[16], rangeDecoder* rc, int count)
{
    int32_t half[2], quarter[4], pair[8];
    split(&half[0], &half[1], rc, count, shellCdf3);
    for (int h = 0; h < 2; ++h) {
        split(&quarter[2 * h], &quarter[2 * h + 1], rc, half[h], shellCdf2);
        for (int q = 2 * h; q < 2 * h + 2; ++q) {
            split(&pair[2 * q], &pair[2 * q + 1], rc, quarter[q], shellCdf1);
            for (int p = 2 * q; p < 2 * q + 2; ++p)
                split(&pulses[2 * p], &pulses[2 * p + 1], rc, pair[p], shellCdf0);
        }
    }
}

void decodeSigns(rangeDecoder* rc, int32_t pulses[], int length, int signalType,
    int quantOffsetType, int rateLevelIndex)
{
    const uint16_t cdf[3]
        = {0, signThresholds[9 * (2 * signalType + quantOffsetType) + rateLevelIndex], 65535};
    for (int i = 0; i < length; ++i) {
        if (pulses[i] > 0) {
            int s = 0;
            decodeSymbol(&s, rc, cdf, 1);
            if (s == 0)
                pulses[i] = -pulses[i];
        }
    }
}

void decodePulses(rangeDecoder* rc, pulseFrameInfo* info, int32_t pulses[], int frameLength)
{
    int level = 0;
    decodeSymbol(&level, rc, rateLevelCdf[info->signalType], 4);
    info->rateLevelIndex = level;
    const int blocks = frameLength / 16;
    int counts[30], lsbs[30];
    for (int b = 0; b < blocks; ++b) {
        lsbs[b] = 0;
        decodeSymbol(&counts[b], rc, pulseCountCdf[level], 6);
        while (counts[b] == 19) {
            lsbs[b] += 1;
            decodeSymbol(&counts[b], rc, pulseCountCdf[9], 6);
        }
    }
    for (int b = 0; b < blocks; ++b) {
        if (counts[b] > 0) {
            decodeShellBlock(pulses + 16 * b, rc, counts[b]);
        } else {
            for (int i = 0; i < 16; ++i)
                pulses[16 * b + i] = 0;
        }
    }
    for (int b = 0; b < blocks; ++b) {
        if (lsbs[b] == 0)
            continue;
        for (int i = 0; i < 16; ++i) {
            int32_t v = pulses[16 * b + i];
            for (int j = 0; j < lsbs[b]; ++j) {
                int bit = 0;
                decodeSymbol(&bit, rc, lsbCdf, 1);
                v = addW(lshW(v, 1), bit);  // wraps for escape chains longer than 32 bits
            }
            pulses[16 * b + i] = v;
        }
    }
    decodeSigns(rc, pulses, frameLength, info->signalType, info->quantOffsetType, level);
}

}  // namespace vq::silk
