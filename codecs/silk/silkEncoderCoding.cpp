#include "codecs/silk/silkEncoderCoding.h"

#include <cstdlib>

#include "codecs/silk/silkTables.h"

namespace vq::silk {

namespace {

// Bit costs (bits x 64) of the rate levels by signal type, and of the pulse counts 0..18 and the
// escape symbol by rate level.
constexpr int16_t rateLevelBits[2][9] = {
    {322, 167, 199, 164, 239, 178, 157, 231, 304},
    {188, 137, 153, 171, 204, 285, 297, 237, 358},
};
constexpr int16_t pulseCountBits[9][20] = {
    {30, 140, 282, 444, 560, 625, 654, 677, 731, 780, 787, 844, 859, 960, 896, 1024, 960, 1024, 960,
        821},
    {84, 103, 164, 252, 350, 442, 526, 607, 663, 731, 787, 859, 923, 923, 960, 1024, 960, 1024,
        1024, 875},
    {177, 117, 120, 162, 231, 320, 426, 541, 657, 803, 832, 960, 896, 1024, 923, 1024, 1024, 1024,
        960, 1024},
    {275, 182, 146, 144, 166, 207, 261, 322, 388, 450, 516, 582, 637, 710, 762, 821, 832, 896, 923,
        734},
    {452, 303, 216, 170, 153, 158, 182, 220, 274, 337, 406, 489, 579, 681, 896, 811, 896, 960, 923,
        1024},
    {125, 147, 170, 202, 232, 265, 295, 332, 368, 406, 443, 483, 520, 563, 606, 646, 704, 739, 757,
        483},
    {285, 232, 200, 190, 193, 206, 224, 244, 266, 289, 315, 340, 367, 394, 425, 462, 496, 539, 561,
        350},
    {611, 428, 319, 242, 202, 178, 172, 180, 199, 229, 268, 313, 364, 422, 482, 538, 603, 683, 739,
        586},
    {501, 450, 364, 308, 264, 231, 212, 204, 204, 210, 222, 241, 265, 295, 326, 362, 401, 437, 469,
        321},
};

constexpr int maxBlocks = 30;  // 480 samples

// Sums neighbours in place (count / 2 results); true when any sum exceeds the limit.
bool combine(int* out, const int* in, int count, int limit)
{
    bool over = false;
    for (int i = 0; i < count / 2; ++i) {
        out[i] = in[2 * i] + in[2 * i + 1];
        over |= out[i] > limit;
    }
    return over;
}

void codeSplit(rangeEncoder* rc, int left, int parent, const uint16_t* family)
{
    if (parent > 0)
        encodeSymbol(rc, left, family + shellOffsets[parent]);
}

const uint16_t* lagCdfOf(int rateKHz)
{
    switch (rateKHz) {
    case 8:
        return lagCdf8;
    case 12:
        return lagCdf12;
    case 16:
        return lagCdf16;
    default:
        return lagCdf24;
    }
}

int rateIndexOf(int rateKHz)
{
    switch (rateKHz) {
    case 8:
        return 0;
    case 12:
        return 1;
    case 16:
        return 2;
    default:
        return 3;
    }
}

}  // namespace

void encodeShellBlock(rangeEncoder* rc, const int absPulses[16])
{
    int pair[8], quad[4], half[2];
    combine(pair, absPulses, 16, 1 << 30);
    combine(quad, pair, 8, 1 << 30);
    combine(half, quad, 4, 1 << 30);
    codeSplit(rc, half[0], half[0] + half[1], shellCdf3);
    for (int h = 0; h < 2; ++h) {
        codeSplit(rc, quad[2 * h], half[h], shellCdf2);
        for (int q = 2 * h; q < 2 * h + 2; ++q) {
            codeSplit(rc, pair[2 * q], quad[q], shellCdf1);
            for (int p = 2 * q; p < 2 * q + 2; ++p)
                codeSplit(rc, absPulses[2 * p], pair[p], shellCdf0);
        }
    }
}

void encodeSigns(rangeEncoder* rc, const int8_t* pulses, int length, int signalType,
    int quantOffsetType, int rateLevelIndex)
{
    const uint16_t cdf[3]
        = {0, signThresholds[9 * (2 * signalType + quantOffsetType) + rateLevelIndex], 65535};
    for (int i = 0; i < length; ++i)
        if (pulses[i] != 0)
            encodeSymbol(rc, pulses[i] > 0 ? 1 : 0, cdf);
}

void encodePulses(rangeEncoder* rc, int signalType, int quantOffsetType, const int8_t* pulses,
    int frameLength, int* rateLevelIndex)
{
    const int blocks = frameLength / 16;
    int magnitudes[16 * maxBlocks];
    int counts[maxBlocks], shifts[maxBlocks];
    for (int i = 0; i < 16 * blocks; ++i)
        magnitudes[i] = std::abs(static_cast<int>(pulses[i]));
    for (int b = 0; b < blocks; ++b) {
        int* a = magnitudes + 16 * b;
        shifts[b] = 0;
        for (;;) {
            int s2[8], s4[4], s8[2];
            bool over = combine(s2, a, 16, 6);
            over |= combine(s4, s2, 8, 8);
            over |= combine(s8, s4, 4, 12);
            const int total = s8[0] + s8[1];
            over |= total > 18;
            if (!over) {
                counts[b] = total;
                break;
            }
            shifts[b] += 1;
            for (int i = 0; i < 16; ++i)
                a[i] >>= 1;
        }
    }

    int level = 0;
    int best = 0;
    for (int k = 0; k < 9; ++k) {
        int cost = rateLevelBits[signalType][k];
        for (int b = 0; b < blocks; ++b)
            cost += shifts[b] > 0 ? pulseCountBits[k][19] : pulseCountBits[k][counts[b]];
        if (k == 0 || cost < best) {
            best = cost;
            level = k;
        }
    }
    *rateLevelIndex = level;
    encodeSymbol(rc, level, rateLevelCdf[signalType]);

    for (int b = 0; b < blocks; ++b) {
        if (shifts[b] == 0) {
            encodeSymbol(rc, counts[b], pulseCountCdf[level]);
            continue;
        }
        encodeSymbol(rc, 19, pulseCountCdf[level]);
        for (int k = 1; k < shifts[b]; ++k)
            encodeSymbol(rc, 19, pulseCountCdf[9]);
        encodeSymbol(rc, counts[b], pulseCountCdf[9]);
    }
    for (int b = 0; b < blocks; ++b)
        if (counts[b] > 0)
            encodeShellBlock(rc, magnitudes + 16 * b);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; shifts[b] > 0 && i < 16; ++i) {
            const int m = std::abs(static_cast<int>(pulses[16 * b + i]));
            for (int j = shifts[b] - 1; j >= 0; --j)
                encodeSymbol(rc, (m >> j) & 1, lsbCdf);
        }
    }
    encodeSigns(rc, pulses, 16 * blocks, signalType, quantOffsetType, level);
}

void encodeFrameParameters(rangeEncoder* rc, frameIndices* indices, frameCodingContext* context,
    const int8_t* pulses, int frameLength)
{
    const bool first = context->framesInPacket == 0;
    const int rateKHz = context->rateKHz;
    if (first)
        encodeSymbol(rc, rateIndexOf(rateKHz), rateCdf);
    const int typeOffset = indices->quantOffsetType + 2 * indices->signalType;
    encodeSymbol(
        rc, typeOffset, first ? typeOffsetCdf : typeOffsetJointCdf[context->prevTypeOffset]);
    context->prevTypeOffset = typeOffset;
    encodeSymbol(
        rc, indices->gainIndices[0], first ? gainFirstCdf[indices->signalType] : gainDeltaCdf);
    for (int k = 1; k < 4; ++k)
        encodeSymbol(rc, indices->gainIndices[k], gainDeltaCdf);
    const nlsfCodebook* cb = rateKHz == 8
        ? (indices->signalType == 0 ? &nlsfCodebookVoiced10 : &nlsfCodebookUnvoiced10)
        : (indices->signalType == 0 ? &nlsfCodebookVoiced16 : &nlsfCodebookUnvoiced16);
    encodeSymbols(rc, indices->nlsfIndices, cb->stageCdfs, cb->stageCount);
    encodeSymbol(rc, indices->nlsfInterpCoefQ2, nlsfInterpCdf);
    if (indices->signalType == 0) {
        encodeSymbol(rc, indices->lagIndex, lagCdfOf(rateKHz));
        encodeSymbol(rc, indices->contourIndex, rateKHz == 8 ? contourCdf8 : contourCdf);
        encodeSymbol(rc, indices->periodicityIndex, periodicityCdf);
        for (int k = 0; k < 4; ++k)
            encodeSymbol(rc, indices->ltpIndex[k], ltpGainCdfs[indices->periodicityIndex]);
        encodeSymbol(rc, indices->ltpScaleIndex, ltpScaleCdf);
    }
    encodeSymbol(rc, indices->seed, seedCdf);
    encodePulses(rc, indices->signalType, indices->quantOffsetType, pulses, frameLength,
        &indices->rateLevelIndex);
    encodeSymbol(rc, context->vadFlag, vadFlagCdf);
}

}  // namespace vq::silk
