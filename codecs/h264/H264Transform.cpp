#include "codecs/h264/H264Transform.h"

namespace vq {

const uint8_t kLevelScale[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

void dequantize4x4(int16_t* block, int32_t qp, bool keepDc) {
    const int m = qp % 6;
    const int shift = qp / 6;
    for (int i = keepDc ? 1 : 0; i < 16; ++i)
        if (block[i]) block[i] = static_cast<int16_t>((block[i] * levelScaleAt(m, i)) * (1 << shift));
}

void hadamard4x4(const int16_t* in, int32_t* out) {
    int32_t t[16];
    for (int r = 0; r < 4; ++r) {
        const int32_t a = in[4 * r], b = in[4 * r + 1], c = in[4 * r + 2], d = in[4 * r + 3];
        t[4 * r] = a + b + c + d;
        t[4 * r + 1] = a + b - c - d;
        t[4 * r + 2] = a - b - c + d;
        t[4 * r + 3] = a - b + c - d;
    }
    for (int col = 0; col < 4; ++col) {
        const int32_t a = t[col], b = t[4 + col], c = t[8 + col], d = t[12 + col];
        out[col] = a + b + c + d;
        out[4 + col] = a + b - c - d;
        out[8 + col] = a - b - c + d;
        out[12 + col] = a - b + c - d;
    }
}

void intra16x16DcTransform(int16_t* dc, int32_t qp) {
    int32_t f[16];
    hadamard4x4(dc, f);
    const int32_t v = kLevelScale[qp % 6][0];
    const int k = qp / 6;
    for (int i = 0; i < 16; ++i) {
        const int32_t x = f[i] * v;
        dc[i] = static_cast<int16_t>(k >= 2 ? x * (1 << (k - 2)) : (x + (1 << (1 - k))) >> (2 - k));
    }
}

void chromaDcTransform(int16_t* dc, int32_t qpC) {
    const int32_t c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    const int32_t f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    const int32_t v = kLevelScale[qpC % 6][0];
    const int k = qpC / 6;
    for (int i = 0; i < 4; ++i) {
        const int32_t x = f[i] * v;
        dc[i] = static_cast<int16_t>(k == 0 ? x >> 1 : x * (1 << (k - 1)));
    }
}

void inverseTransform4x4NoRound(const int16_t* block, int32_t* out, int32_t outStride) {
    int32_t t[16];
    for (int r = 0; r < 4; ++r) {
        const int32_t d0 = block[4 * r], d1 = block[4 * r + 1], d2 = block[4 * r + 2], d3 = block[4 * r + 3];
        const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        t[4 * r] = e0 + e3;
        t[4 * r + 1] = e1 + e2;
        t[4 * r + 2] = e1 - e2;
        t[4 * r + 3] = e0 - e3;
    }
    for (int c = 0; c < 4; ++c) {
        const int32_t d0 = t[c], d1 = t[4 + c], d2 = t[8 + c], d3 = t[12 + c];
        const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        out[c] = e0 + e3;
        out[outStride + c] = e1 + e2;
        out[2 * outStride + c] = e1 - e2;
        out[3 * outStride + c] = e0 - e3;
    }
}

void addInverseTransform4x4(const int16_t* block, uint8_t* dst, int32_t stride) {
    int32_t r[16];
    inverseTransform4x4NoRound(block, r, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) dst[y * stride + x] = clip1(dst[y * stride + x] + ((r[4 * y + x] + 32) >> 6));
}

} // namespace vq
