#include "codecs/h264/H264Transform.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq {

const uint8_t kLevelScale[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

namespace {

// levelScaleAt of every QP mod 6 and raster position.
struct LevelScaleTable {
    int32_t v[6][16];
    LevelScaleTable() : v{} {
        for (int m = 0; m < 6; ++m)
            for (int i = 0; i < 16; ++i) v[m][i] = levelScaleAt(m, i);
    }
};
const LevelScaleTable kLevelScaleTable;

// The same factors shifted by QP / 6 for every QP of 0..51: at most 29 << 8, so 16 bits hold them.
struct ShiftedScaleTable {
    int16_t v[52][16];
    ShiftedScaleTable() : v{} {
        for (int qp = 0; qp < 52; ++qp)
            for (int i = 0; i < 16; ++i) v[qp][i] = static_cast<int16_t>(kLevelScaleTable.v[qp % 6][i] << (qp / 6));
    }
};
const ShiftedScaleTable kShiftedScaleTable;

// Sixteen products cut to 16 bits, in a form the compiler keeps in vector lanes.
inline void scaleBlock(int16_t* __restrict block, const int16_t* __restrict factors) {
    for (int i = 0; i < 16; ++i) block[i] = static_cast<int16_t>(block[i] * factors[i]);
}

} // namespace

void dequantize4x4(int16_t* block, int32_t qp, bool keepDc) {
    if (qp >= 0 && qp < 52) {
        const int16_t dc = block[0];
        scaleBlock(block, kShiftedScaleTable.v[qp]);
        if (keepDc) block[0] = dc;
        return;
    }
    const int32_t* scale = kLevelScaleTable.v[qp % 6];
    const int shift = qp / 6;
    const int16_t dc = block[0];
    // At most 2^15 x 29 x 2^8 before the cut to 16 bits: no overflow of the product.
    for (int i = 0; i < 16; ++i) block[i] = static_cast<int16_t>(block[i] * (scale[i] << shift));
    if (keepDc) block[0] = dc;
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

namespace {

void addQuadPortable(const int16_t* blocks, uint8_t* dst, int32_t stride) {
    for (int b = 0; b < 4; ++b) addInverseTransform4x4(blocks + 16 * b, dst + 4 * (b >> 1) * stride + 4 * (b & 1), stride);
}

#if defined(__SSE2__)
// Transposes four rows of four 32-bit values.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab1, cd1);
    d = _mm_unpackhi_epi64(ab1, cd1);
}

// One butterfly of the inverse transform on four lanes of 32 bits.
inline void butterfly(__m128i& d0, __m128i& d1, __m128i& d2, __m128i& d3) {
    const __m128i e0 = _mm_add_epi32(d0, d2), e1 = _mm_sub_epi32(d0, d2);
    const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3), e3 = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
    d0 = _mm_add_epi32(e0, e3);
    d1 = _mm_add_epi32(e1, e2);
    d2 = _mm_sub_epi32(e1, e2);
    d3 = _mm_sub_epi32(e0, e3);
}

inline __m128i widenRow(const int16_t* p) {
    return _mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                          16);
}

inline void addRow(uint8_t* dst, __m128i r) {
    int32_t samples;
    std::memcpy(&samples, dst, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i own = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(samples), zero), zero);
    const __m128i sum = _mm_add_epi32(own, _mm_srai_epi32(_mm_add_epi32(r, _mm_set1_epi32(32)), 6));
    const __m128i words = _mm_packs_epi32(sum, sum);
    samples = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(dst, &samples, 4);
}

// The transform in 32-bit lanes, as the portable member computes it; an all-zero block leaves the
// samples as they are (the portable member adds 0 to them).
void add4x4Sse2(const int16_t* block, uint8_t* dst, int32_t stride) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(lo, hi), _mm_setzero_si128())) == 0xFFFF) return;
    __m128i c0 = widenRow(block), c1 = widenRow(block + 4), c2 = widenRow(block + 8), c3 = widenRow(block + 12);
    transpose4(c0, c1, c2, c3); // columns: lane r holds row r
    butterfly(c0, c1, c2, c3);  // the row pass; c_j holds t[4 r + j]
    transpose4(c0, c1, c2, c3); // rows of t
    butterfly(c0, c1, c2, c3);  // the column pass; c_r holds output row r
    addRow(dst, c0);
    addRow(dst + stride, c1);
    addRow(dst + 2 * stride, c2);
    addRow(dst + 3 * stride, c3);
}

void addQuadSse2(const int16_t* blocks, uint8_t* dst, int32_t stride) {
    for (int b = 0; b < 4; ++b) add4x4Sse2(blocks + 16 * b, dst + 4 * (b >> 1) * stride + 4 * (b & 1), stride);
}
#endif

struct TransformSlots {
    std::atomic<decltype(H264TransformKernels::add4x4)> add4x4{addInverseTransform4x4};
    std::atomic<decltype(H264TransformKernels::addQuad)> addQuad{addQuadPortable};
};

TransformSlots& transformSlots() {
    static TransformSlots s;
    return s;
}

} // namespace

H264TransformKernels transformKernelsFor(uint32_t features) {
    H264TransformKernels k{addInverseTransform4x4, addQuadPortable};
#if defined(__SSE2__)
    if (features & 4) k = H264TransformKernels{add4x4Sse2, addQuadSse2};
#else
    (void)features;
#endif
    return k;
}

void selectTransformKernels(uint32_t features) {
    const H264TransformKernels k = transformKernelsFor(features & 0xFF);
    transformSlots().add4x4.store(k.add4x4, std::memory_order_release);
    transformSlots().addQuad.store(k.addQuad, std::memory_order_release);
}

H264TransformKernels transformKernels() {
    return H264TransformKernels{transformSlots().add4x4.load(std::memory_order_acquire),
                                transformSlots().addQuad.load(std::memory_order_acquire)};
}

} // namespace vq
