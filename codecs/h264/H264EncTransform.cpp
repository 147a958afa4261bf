#include "codecs/h264/H264EncTransform.h"

#include "codecs/h264/H264Cavlc.h"
#include "codecs/h264/H264Transform.h"

#include <cstdlib>

namespace vq {

namespace {

// Quantiser multipliers 2^15 / LevelScale for the three position classes (even/even, odd/odd,
// other) by QP mod 6.
constexpr uint16_t kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

constexpr int positionClass(int raster) {
    const int row = raster >> 2, col = raster & 3;
    return (row & 1) == 0 && (col & 1) == 0 ? 0 : (row & 1) && (col & 1) ? 1 : 2;
}

constexpr uint8_t kScan[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

struct ForwardQuantTable {
    uint16_t v[6][16];
    constexpr ForwardQuantTable() : v{} {
        for (int m = 0; m < 6; ++m)
            for (int k = 0; k < 16; ++k) v[m][k] = kMf[m][positionClass(kScan[k])];
    }
};
constexpr ForwardQuantTable kTable;

int16_t quantiseOne(int32_t c, int32_t m, int32_t offset, int32_t shift) {
    const int32_t magnitude = int32_t((int64_t(std::abs(c)) * m + offset) >> shift);
    const int32_t level = magnitude > kMaxLevel ? kMaxLevel : magnitude;
    return int16_t(c < 0 ? -level : level);
}

constexpr uint8_t kCostTable[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

} // namespace

const uint16_t* forwardQuantMultipliers(int32_t qp) { return kTable.v[qp % 6]; }

void residual16x16(const uint8_t* src, const uint8_t* pred, int16_t* out, int32_t srcStride, int32_t predStride) {
    for (int k = 0; k < 16; ++k) {
        const int x0 = 4 * (k & 1) + 8 * ((k >> 2) & 1), y0 = 4 * ((k >> 1) & 1) + 8 * (k >> 3);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                out[16 * k + 4 * y + x] =
                    int16_t(src[(y0 + y) * srcStride + x0 + x] - pred[(y0 + y) * predStride + x0 + x]);
    }
}

void residual8x8(const uint8_t* src, const uint8_t* pred, int16_t* out, int32_t srcStride, int32_t predStride) {
    for (int k = 0; k < 4; ++k) {
        const int x0 = 4 * (k & 1), y0 = 4 * (k >> 1);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                out[16 * k + 4 * y + x] =
                    int16_t(src[(y0 + y) * srcStride + x0 + x] - pred[(y0 + y) * predStride + x0 + x]);
    }
}

void forward4x4(int16_t* block) {
    int32_t t[16];
    for (int r = 0; r < 4; ++r) {
        const int32_t x0 = block[4 * r], x1 = block[4 * r + 1], x2 = block[4 * r + 2], x3 = block[4 * r + 3];
        const int32_t s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
        t[4 * r] = s03 + s12;
        t[4 * r + 1] = 2 * d03 + d12;
        t[4 * r + 2] = s03 - s12;
        t[4 * r + 3] = d03 - 2 * d12;
    }
    int32_t y[16];
    for (int c = 0; c < 4; ++c) {
        const int32_t x0 = t[c], x1 = t[4 + c], x2 = t[8 + c], x3 = t[12 + c];
        const int32_t s03 = x0 + x3, d03 = x0 - x3, s12 = x1 + x2, d12 = x1 - x2;
        y[c] = s03 + s12;
        y[4 + c] = 2 * d03 + d12;
        y[8 + c] = s03 - s12;
        y[12 + c] = d03 - 2 * d12;
    }
    for (int k = 0; k < 16; ++k) block[k] = int16_t(y[kZigZag4x4[k]]);
}

void forward4x4Blocks(int16_t* blocks, int32_t n) {
    for (int32_t i = 0; i < n; ++i) forward4x4(blocks + 16 * i);
}

int32_t quantize4x4(const int16_t* coefficients, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                    int32_t shift) {
    int32_t count = 0;
    for (int k = 0; k < 16; ++k) {
        levels[k] = quantiseOne(coefficients[k], multipliers[k], offset, shift);
        count += levels[k] != 0;
    }
    return count;
}

void quantiseBlocks(const int16_t* blocks, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                    int32_t shift, int32_t count, uint8_t* countsOut) {
    for (int32_t i = 0; i < count; ++i)
        countsOut[i] = uint8_t(quantize4x4(blocks + 16 * i, levels + 16 * i, multipliers, offset, shift));
}

int32_t chromaDcQuantise(int16_t* component, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                         int32_t shift) {
    const int32_t c0 = component[0], c1 = component[16], c2 = component[32], c3 = component[48];
    component[0] = component[16] = component[32] = component[48] = 0;
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    int32_t count = 0;
    for (int i = 0; i < 4; ++i) {
        levels[i] = quantiseOne(f[i], multipliers[0], 2 * offset, shift + 1);
        count += levels[i] != 0;
    }
    return count;
}

int32_t chromaDcQuantiseBoth(int16_t* components, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                             int32_t shift, uint8_t* countsOut) {
    countsOut[0] = uint8_t(chromaDcQuantise(components, levels, multipliers, offset, shift));
    countsOut[1] = uint8_t(chromaDcQuantise(components + 64, levels + 4, multipliers, offset, shift));
    return countsOut[0] + countsOut[1];
}

int32_t intra16x16DcQuantise(const int16_t* dc, int16_t* levels, const uint16_t* multipliers, int32_t offset,
                             int32_t shift) {
    int32_t f[16];
    hadamard4x4(dc, f);
    int32_t count = 0;
    for (int i = 0; i < 16; ++i) {
        levels[i] = quantiseOne(f[i] >> 1, multipliers[0], 2 * offset, shift + 1);
        count += levels[i] != 0;
    }
    return count;
}

void chromaDcOnlyReconstruct(const int16_t* levels, uint8_t* block, int32_t qpC, int32_t stride) {
    int16_t d[4] = {levels[0], levels[1], levels[2], levels[3]};
    chromaDcTransform(d, qpC);
    for (int k = 0; k < 4; ++k) {
        const int32_t add = (d[k] + 32) >> 6;
        uint8_t* b = block + 4 * (k >> 1) * stride + 4 * (k & 1);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) b[y * stride + x] = clip1(b[y * stride + x] + add);
    }
}

int32_t coefficientCost(const int16_t* blocks, int32_t firstPosition) {
    int32_t cost = 0;
    for (int b = 0; b < 4; ++b) {
        int zeros = 0;
        for (int k = firstPosition; k < 16; ++k) {
            const int32_t c = blocks[16 * b + k];
            if (c == 0) {
                ++zeros;
                continue;
            }
            cost += (c == 1 || c == -1) ? kCostTable[zeros < 16 ? zeros : 15] : 8;
            zeros = 0;
        }
    }
    return cost;
}

} // namespace vq
