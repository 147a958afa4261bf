#include "mediatools/jpegDecoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

// The packed paths; VQ_JPEG_NO_SIMD builds the plain ones alone (as on targets without SSE2).
#if defined(__SSE2__) && !defined(VQ_JPEG_NO_SIMD)
#define VQ_JPEG_SSE2 1
#include <emmintrin.h>
#else
#define VQ_JPEG_SSE2 0
#endif
// The wide paths (AVX2) beside the packed ones, chosen at run time where the processor has them.
#if VQ_JPEG_SSE2 && (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VQ_JPEG_AVX2 1
#include <atomic>
#include <immintrin.h>
#define VQ_JPEG_WIDE __attribute__((target("avx2")))
#else
#define VQ_JPEG_AVX2 0
#endif

namespace vq {

namespace {

#if VQ_JPEG_AVX2
// The AVX2 loops give the same bytes as the SSE2 ones; they run where the processor has AVX2
// unless jpegAllowWideVectors(false) said otherwise.
std::atomic<bool> wideVectors{__builtin_cpu_supports("avx2") != 0};
inline bool wide() { return wideVectors.load(std::memory_order_relaxed); }
#endif

// Position k of the zig-zag order -> position in the 8 x 8 block, rows first.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Where the decoder stores coefficient k: with SSE2 the block is kept transposed (columns
// first), as the row pass takes it: coefficient k is kOrder.at[k], and kOrder.seen[k] names its
// row r and column c as bits r and 8 + c.
#if VQ_JPEG_SSE2
constexpr bool kTransposed = true;
#else
constexpr bool kTransposed = false;
#endif
struct blockOrder {
    uint8_t at[64];
    uint16_t seen[64];  // 1 << row | 1 << (8 + column)
};
constexpr blockOrder kOrder = [] {
    blockOrder o{};
    for (int k = 0; k < 64; ++k) {
        const int z = kZigZag[k];
        o.at[k] = uint8_t(kTransposed ? (z & 7) * 8 + (z >> 3) : z);
        o.seen[k] = uint16_t(1u << (z >> 3) | 1u << (8 + (z & 7)));
    }
    return o;
}();

// 2048 x sqrt(2) x cos(k pi / 16).
constexpr int64_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Values outside 0..255 are rare in real pictures: one test for the common case.
inline uint8_t clampByte(int64_t v) {
    if (__builtin_expect(uint64_t(v) <= 255, 1)) return uint8_t(v);
    return v < 0 ? 0 : 255;
}
// The same on int, without branches, so that the row loops vectorise.
inline uint8_t clamp255(int v) { return uint8_t(std::min(std::max(v, 0), 255)); }
// The same on 16-bit values, for the 16-bit lanes.
inline uint8_t clamp16(int16_t v) { return uint8_t(std::min(std::max(v, int16_t(0)), int16_t(255))); }

inline int read16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

bool powerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Row pass of the integer inverse DCT from in to b (which may be the same row); the results
// keep 3 extra bits. Coefficients from `used` on (8, 4 or 2) are known to be zero.
template <int used, class T>
void idctRow(const T* in, int32_t* b) {
    int64_t x1 = used <= 4 ? 0 : int64_t(in[4]) * 2048, x2 = used <= 4 ? 0 : in[6], x3 = used <= 2 ? 0 : in[2],
            x4 = in[1], x5 = used <= 4 ? 0 : in[7], x6 = used <= 4 ? 0 : in[5], x7 = used <= 2 ? 0 : in[3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        int32_t dc = int32_t(in[0]) * 8;
        for (int i = 0; i < 8; ++i) b[i] = dc;
        return;
    }
    int64_t x0 = int64_t(in[0]) * 2048 + 128;
    int64_t x8 = W7 * (x4 + x5);
    x4 = x8 + (W1 - W7) * x4;
    x5 = x8 - (W1 + W7) * x5;
    x8 = W3 * (x6 + x7);
    x6 = x8 - (W3 - W5) * x6;
    x7 = x8 - (W3 + W5) * x7;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2);
    x2 = x1 - (W2 + W6) * x2;
    x3 = x1 + (W2 - W6) * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    b[0] = int32_t((x7 + x1) >> 8);
    b[1] = int32_t((x3 + x2) >> 8);
    b[2] = int32_t((x0 + x4) >> 8);
    b[3] = int32_t((x8 + x6) >> 8);
    b[4] = int32_t((x8 - x6) >> 8);
    b[5] = int32_t((x0 - x4) >> 8);
    b[6] = int32_t((x3 - x2) >> 8);
    b[7] = int32_t((x7 - x1) >> 8);
}

// Column pass: shifts by 14 bits, adds 128 and clamps into the plane. Rows from `used` on (8,
// 4 or 2) are known to be zero.
template <int used>
void idctColumn(const int32_t* b, uint8_t* out, int stride) {
    int64_t x1 = used <= 4 ? 0 : int64_t(b[8 * 4]) * 256, x2 = used <= 4 ? 0 : b[8 * 6],
            x3 = used <= 2 ? 0 : b[8 * 2], x4 = b[8 * 1], x5 = used <= 4 ? 0 : b[8 * 7],
            x6 = used <= 4 ? 0 : b[8 * 5], x7 = used <= 2 ? 0 : b[8 * 3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        uint8_t v = clampByte(((int64_t(b[0]) + 32) >> 6) + 128);
        for (int i = 0; i < 8; ++i) out[i * stride] = v;
        return;
    }
    int64_t x0 = int64_t(b[0]) * 256 + 8192;
    int64_t x8 = W7 * (x4 + x5) + 4;
    x4 = (x8 + (W1 - W7) * x4) >> 3;
    x5 = (x8 - (W1 + W7) * x5) >> 3;
    x8 = W3 * (x6 + x7) + 4;
    x6 = (x8 - (W3 - W5) * x6) >> 3;
    x7 = (x8 - (W3 + W5) * x7) >> 3;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + 4;
    x2 = (x1 - (W2 + W6) * x2) >> 3;
    x3 = (x1 + (W2 - W6) * x3) >> 3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    out[0 * stride] = clampByte(((x7 + x1) >> 14) + 128);
    out[1 * stride] = clampByte(((x3 + x2) >> 14) + 128);
    out[2 * stride] = clampByte(((x0 + x4) >> 14) + 128);
    out[3 * stride] = clampByte(((x8 + x6) >> 14) + 128);
    out[4 * stride] = clampByte(((x8 - x6) >> 14) + 128);
    out[5 * stride] = clampByte(((x0 - x4) >> 14) + 128);
    out[6 * stride] = clampByte(((x3 - x2) >> 14) + 128);
    out[7 * stride] = clampByte(((x7 - x1) >> 14) + 128);
}

#if !VQ_JPEG_SSE2
// The spread of the row pass's results in rows 0 to used - 1 (each value, or its complement
// where negative, ORed together): of all of them and of the odd rows. Lanes per column, so
// that it vectorises.
template <int used>
void spreads(const int32_t* __restrict b, uint32_t& all, uint32_t& odd) {
    uint32_t even[8] = {}, odds[8] = {};
    for (int r = 0; r < used; r += 2)
        for (int i = 0; i < 8; ++i) {
            even[i] |= uint32_t(b[r * 8 + i] ^ (b[r * 8 + i] >> 31));
            odds[i] |= uint32_t(b[r * 8 + 8 + i] ^ (b[r * 8 + 8 + i] >> 31));
        }
    uint32_t e = 0, o = 0;
    for (int i = 0; i < 8; ++i) {
        e |= even[i];
        o |= odds[i];
    }
    all = e | o;
    odd = o;
}

// The column pass above for all eight columns at once, in 32-bit lanes (the compiler's vectors),
// for row results within -2^17..2^17-1: there no sum leaves 32 bits. The rotation's product is
// split, 181 s = 256 x 181 (s >> 8) + 181 (s & 255), which keeps it within 32 bits and exact.
// The caller checks that range. From such row results every shifted result lies within
// -15,304..15,304, so the level shift and the clamp work in 16 bits. Where the odd rows' results
// (the rotation's only inputs) are also within -2^12..2^12-1, the rotated sums stay within
// 5,374,976, so 181 s is not split (`narrow`).
template <int used, bool narrow>
void idctColumns(const int32_t* __restrict b, uint8_t* __restrict out, int stride) {
    auto rotate = [](int32_t s) {
        if constexpr (narrow) return (181 * s + 128) >> 8;
        return 181 * (s >> 8) + ((181 * (s & 255) + 128) >> 8);
    };
    int16_t r[8][8];
    for (int col = 0; col < 8; ++col) {
        const int32_t x1i = used <= 4 ? 0 : b[8 * 4 + col] * 256, x2i = used <= 4 ? 0 : b[8 * 6 + col],
                      x3i = used <= 2 ? 0 : b[8 * 2 + col], x4i = b[8 * 1 + col],
                      x5i = used <= 4 ? 0 : b[8 * 7 + col], x6i = used <= 4 ? 0 : b[8 * 5 + col],
                      x7i = used <= 2 ? 0 : b[8 * 3 + col];
        int32_t x0 = b[col] * 256 + 8192, x1 = x1i, x2 = x2i, x3 = x3i;
        int32_t x8 = int32_t(W7) * (x4i + x5i) + 4;
        int32_t x4 = (x8 + int32_t(W1 - W7) * x4i) >> 3;
        int32_t x5 = (x8 - int32_t(W1 + W7) * x5i) >> 3;
        x8 = int32_t(W3) * (x6i + x7i) + 4;
        int32_t x6 = (x8 - int32_t(W3 - W5) * x6i) >> 3;
        int32_t x7 = (x8 - int32_t(W3 + W5) * x7i) >> 3;
        x8 = x0 + x1;
        x0 -= x1;
        x1 = int32_t(W6) * (x3 + x2) + 4;
        x2 = (x1 - int32_t(W2 + W6) * x2) >> 3;
        x3 = (x1 + int32_t(W2 - W6) * x3) >> 3;
        x1 = x4 + x6;
        x4 -= x6;
        x6 = x5 + x7;
        x5 -= x7;
        x7 = x8 + x3;
        x8 -= x3;
        x3 = x0 + x2;
        x0 -= x2;
        x2 = rotate(x4 + x5);
        x4 = rotate(x4 - x5);
        r[0][col] = int16_t(((x7 + x1) >> 14) + 128);
        r[1][col] = int16_t(((x3 + x2) >> 14) + 128);
        r[2][col] = int16_t(((x0 + x4) >> 14) + 128);
        r[3][col] = int16_t(((x8 + x6) >> 14) + 128);
        r[4][col] = int16_t(((x8 - x6) >> 14) + 128);
        r[5][col] = int16_t(((x0 - x4) >> 14) + 128);
        r[6][col] = int16_t(((x3 - x2) >> 14) + 128);
        r[7][col] = int16_t(((x7 - x1) >> 14) + 128);
    }
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col)
            out[size_t(row) * size_t(stride) + size_t(col)] = clamp16(r[row][col]);
}
#endif

#if VQ_JPEG_SSE2
// Both passes of the inverse DCT above, eight rows or columns at a time in 32-bit lanes, with
// the same arithmetic: each pair of products is one multiply-add of two 16-bit values, which
// is exact, as every sum of both passes fits in 32 bits (inputs of the row pass are clamped
// to 16 bits; those of the column pass are checked to fit them). Only 181 x of the rotation
// does not fit: it is worked out in two parts.

// Multiply-add factors for the pair (a for the first value, b for the second).
inline __m128i pairFactors(int a, int b) {
    return _mm_set1_epi32(int((uint32_t(uint16_t(b)) << 16) | uint16_t(a)));
}

// (181 x + 128) >> 8, as 23168 (x >> 15) plus the share of x's low 15 bits: x >> 15 fits 16
// bits for every x of both passes (their x stay within 2^29 and 2^26).
inline __m128i rotate181(__m128i x) {
    const __m128i high = _mm_srai_epi32(x, 15);  // sign-extended: the upper half is not used
    const __m128i low = _mm_and_si128(x, _mm_set1_epi32(0x7FFF));
    const __m128i lowShare =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(low, _mm_set1_epi32(181)), _mm_set1_epi32(128)), 8);
    return _mm_add_epi32(_mm_madd_epi16(high, _mm_set1_epi32(181 * 128)), lowShare);
}

// One pass over four lanes, from the pairs of inputs (0, 4), (2, 6), (1, 7) and (5, 3) in
// alternate 16-bit halves; out[i] is output i. The column pass shifts by 14 and adds 128.
template <bool column>
inline void idctPass(__m128i p04, __m128i p26, __m128i p17, __m128i p53, __m128i* out) {
    constexpr int scale = column ? 256 : 2048, shift = column ? 14 : 8;
    const __m128i bias = _mm_set1_epi32(column ? 8192 : 128);
    auto odd = [](__m128i p, int a, int b) {
        __m128i v = _mm_madd_epi16(p, pairFactors(a, b));
        if constexpr (column) v = _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(4)), 3);
        return v;
    };
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(p04, pairFactors(scale, scale)), bias);
    const __m128i difference = _mm_add_epi32(_mm_madd_epi16(p04, pairFactors(scale, -scale)), bias);
    const __m128i x3 = odd(p26, int(W2), int(W6)), x2 = odd(p26, int(W6), -int(W2));
    const __m128i x4 = odd(p17, int(W1), int(W7)), x5 = odd(p17, int(W7), -int(W1));
    const __m128i x6 = odd(p53, int(W5), int(W3)), x7 = odd(p53, int(W3), -int(W5));
    const __m128i s1 = _mm_add_epi32(x4, x6), d4 = _mm_sub_epi32(x4, x6);
    const __m128i s6 = _mm_add_epi32(x5, x7), d5 = _mm_sub_epi32(x5, x7);
    const __m128i t7 = _mm_add_epi32(sum, x3), t8 = _mm_sub_epi32(sum, x3);
    const __m128i t3 = _mm_add_epi32(difference, x2), t0 = _mm_sub_epi32(difference, x2);
    const __m128i r2 = rotate181(_mm_add_epi32(d4, d5)), r4 = rotate181(_mm_sub_epi32(d4, d5));
    const __m128i level = _mm_set1_epi32(column ? 128 : 0);
    auto result = [&](__m128i v) { return _mm_add_epi32(_mm_srai_epi32(v, shift), level); };
    out[0] = result(_mm_add_epi32(t7, s1));
    out[1] = result(_mm_add_epi32(t3, r2));
    out[2] = result(_mm_add_epi32(t0, r4));
    out[3] = result(_mm_add_epi32(t8, s6));
    out[4] = result(_mm_sub_epi32(t8, s6));
    out[5] = result(_mm_sub_epi32(t0, r4));
    out[6] = result(_mm_sub_epi32(t3, r2));
    out[7] = result(_mm_sub_epi32(t7, s1));
}

// Transposes eight rows of eight 16-bit values in place.
inline void transpose8(__m128i* r) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// After the row pass (low[k], high[k]: output k of rows 0-3 and of rows 4-7): v[k] is column k
// of the rows' results, packed with saturation to 16 bits. False, with the results in work
// (rows first), where one of them reaches the end of the range and so may not have fitted.
inline bool packRowPass(__m128i* v, const __m128i* low, const __m128i* high, int32_t* work) {
    for (int k = 0; k < 8; ++k) v[k] = _mm_packs_epi32(low[k], high[k]);
    __m128i largest = v[0], smallest = v[0];
    for (int k = 1; k < 8; ++k) {
        largest = _mm_max_epi16(largest, v[k]);
        smallest = _mm_min_epi16(smallest, v[k]);
    }
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi16(largest, _mm_set1_epi16(32767)),
                                      _mm_cmpeq_epi16(smallest, _mm_set1_epi16(-32768)));
    if (_mm_movemask_epi8(ends) == 0) return true;
    alignas(16) int32_t byOutput[64];  // output k of row j at k * 8 + j
    for (int k = 0; k < 8; ++k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(byOutput + k * 8), low[k]);
        _mm_store_si128(reinterpret_cast<__m128i*>(byOutput + k * 8 + 4), high[k]);
    }
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k) work[j * 8 + k] = byOutput[k * 8 + j];
    return false;
}

// The column pass's results into the plane: low[r], high[r] are row r of the block, columns
// 0-3 and 4-7, with 128 added; both packs saturate, which is the clamp to 0..255.
inline void storeBlock(uint8_t* out, int stride, const __m128i* low, const __m128i* high) {
    for (int r = 0; r < 8; r += 2) {
        const __m128i two = _mm_packus_epi16(_mm_packs_epi32(low[r], high[r]), _mm_packs_epi32(low[r + 1], high[r + 1]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(r) * size_t(stride)), two);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + size_t(r + 1) * size_t(stride)), _mm_srli_si128(two, 8));
    }
}

// Both passes over v (v[k]: coefficient k of each row, 16 bits; overwritten) into the
// plane. False, with the row pass's results in work (rows first), where one of them may not
// fit 16 bits; the column pass is then left to the 64-bit one.
inline bool idctBlock(__m128i* v, int32_t* work, uint8_t* out, int stride) {
    __m128i low[8], high[8];  // output k of rows 0-3 and of rows 4-7
    idctPass<false>(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[2], v[6]), _mm_unpacklo_epi16(v[1], v[7]),
                    _mm_unpacklo_epi16(v[5], v[3]), low);
    idctPass<false>(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[2], v[6]), _mm_unpackhi_epi16(v[1], v[7]),
                    _mm_unpackhi_epi16(v[5], v[3]), high);
    if (!packRowPass(v, low, high, work)) return false;
    transpose8(v);  // v[j]: row j
    idctPass<true>(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[2], v[6]), _mm_unpacklo_epi16(v[1], v[7]),
                   _mm_unpacklo_epi16(v[5], v[3]), low);
    idctPass<true>(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpackhi_epi16(v[2], v[6]), _mm_unpackhi_epi16(v[1], v[7]),
                   _mm_unpackhi_epi16(v[5], v[3]), high);
    storeBlock(out, stride, low, high);
    return true;
}

#if VQ_JPEG_AVX2
// idctPass with the four lanes of both halves of the block side by side (the lower 128 bits
// rows or columns 0-3, the upper 4-7): the same arithmetic, each step once for both.
VQ_JPEG_WIDE inline __m256i pairFactorsWide(int a, int b) {
    return _mm256_set1_epi32(int((uint32_t(uint16_t(b)) << 16) | uint16_t(a)));
}
VQ_JPEG_WIDE inline __m256i rotate181Wide(__m256i x) {
    const __m256i high = _mm256_srai_epi32(x, 15);
    const __m256i low = _mm256_and_si256(x, _mm256_set1_epi32(0x7FFF));
    const __m256i lowShare =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(low, _mm256_set1_epi32(181)), _mm256_set1_epi32(128)), 8);
    return _mm256_add_epi32(_mm256_madd_epi16(high, _mm256_set1_epi32(181 * 128)), lowShare);
}
template <bool column>
VQ_JPEG_WIDE inline __m256i oddWide(__m256i p, int a, int b) {
    __m256i v = _mm256_madd_epi16(p, pairFactorsWide(a, b));
    if constexpr (column) v = _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(4)), 3);
    return v;
}
template <bool column>
VQ_JPEG_WIDE inline void idctPassWide(__m256i p04, __m256i p26, __m256i p17, __m256i p53, __m256i* out) {
    constexpr int scale = column ? 256 : 2048, shift = column ? 14 : 8;
    const __m256i bias = _mm256_set1_epi32(column ? 8192 : 128);
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(p04, pairFactorsWide(scale, scale)), bias);
    const __m256i difference = _mm256_add_epi32(_mm256_madd_epi16(p04, pairFactorsWide(scale, -scale)), bias);
    const __m256i x3 = oddWide<column>(p26, int(W2), int(W6)), x2 = oddWide<column>(p26, int(W6), -int(W2));
    const __m256i x4 = oddWide<column>(p17, int(W1), int(W7)), x5 = oddWide<column>(p17, int(W7), -int(W1));
    const __m256i x6 = oddWide<column>(p53, int(W5), int(W3)), x7 = oddWide<column>(p53, int(W3), -int(W5));
    const __m256i s1 = _mm256_add_epi32(x4, x6), d4 = _mm256_sub_epi32(x4, x6);
    const __m256i s6 = _mm256_add_epi32(x5, x7), d5 = _mm256_sub_epi32(x5, x7);
    const __m256i t7 = _mm256_add_epi32(sum, x3), t8 = _mm256_sub_epi32(sum, x3);
    const __m256i t3 = _mm256_add_epi32(difference, x2), t0 = _mm256_sub_epi32(difference, x2);
    const __m256i r2 = rotate181Wide(_mm256_add_epi32(d4, d5)), r4 = rotate181Wide(_mm256_sub_epi32(d4, d5));
    const __m256i level = _mm256_set1_epi32(column ? 128 : 0);
    const __m256i sums[8] = {_mm256_add_epi32(t7, s1), _mm256_add_epi32(t3, r2), _mm256_add_epi32(t0, r4),
                             _mm256_add_epi32(t8, s6), _mm256_sub_epi32(t8, s6), _mm256_sub_epi32(t0, r4),
                             _mm256_sub_epi32(t3, r2), _mm256_sub_epi32(t7, s1)};
    for (int k = 0; k < 8; ++k) out[k] = _mm256_add_epi32(_mm256_srai_epi32(sums[k], shift), level);
}
// One pass of idctBlockWide over v: the pairs of idctPass, both halves at once, into low and high.
template <bool column>
VQ_JPEG_WIDE inline void idctPassesWide(const __m128i* v, __m128i* low, __m128i* high) {
    __m256i both[8];
    idctPassWide<column>(_mm256_set_m128i(_mm_unpackhi_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[0], v[4])),
                         _mm256_set_m128i(_mm_unpackhi_epi16(v[2], v[6]), _mm_unpacklo_epi16(v[2], v[6])),
                         _mm256_set_m128i(_mm_unpackhi_epi16(v[1], v[7]), _mm_unpacklo_epi16(v[1], v[7])),
                         _mm256_set_m128i(_mm_unpackhi_epi16(v[5], v[3]), _mm_unpacklo_epi16(v[5], v[3])), both);
    for (int k = 0; k < 8; ++k) {
        low[k] = _mm256_castsi256_si128(both[k]);
        high[k] = _mm256_extracti128_si256(both[k], 1);
    }
}
// idctBlock with the wide passes.
VQ_JPEG_WIDE bool idctBlockWide(__m128i* v, int32_t* work, uint8_t* out, int stride) {
    __m128i low[8], high[8];
    idctPassesWide<false>(v, low, high);
    if (!packRowPass(v, low, high, work)) return false;
    transpose8(v);
    idctPassesWide<true>(v, low, high);
    storeBlock(out, stride, low, high);
    return true;
}
#endif
#endif

#if VQ_JPEG_AVX2
// doubleLine's interior, sixteen input samples at a time from x: the 16-bit sums of the packed
// loop in lanes twice as wide. Answers where it stopped.
VQ_JPEG_WIDE int doubleLineWide(const uint8_t* __restrict in, int n, uint8_t* __restrict o, int x) {
    const __m256i bias = _mm256_set1_epi16(4096 + 64), k32 = _mm256_set1_epi16(32);
    const __m256i m9 = _mm256_set1_epi16(-9), m3 = _mm256_set1_epi16(-3), k111 = _mm256_set1_epi16(111),
                  k29 = _mm256_set1_epi16(29);
    for (; x + 19 <= n; x += 16) {
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 1)));
        const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 2)));
        const __m256i d = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 3)));
        __m256i even = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, m9), _mm256_mullo_epi16(b, k111)),
                                        _mm256_add_epi16(_mm256_mullo_epi16(c, k29), _mm256_mullo_epi16(d, m3)));
        __m256i odd = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, m3), _mm256_mullo_epi16(b, k29)),
                                       _mm256_add_epi16(_mm256_mullo_epi16(c, k111), _mm256_mullo_epi16(d, m9)));
        even = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(even, bias), 7), k32);
        odd = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(odd, bias), 7), k32);
        // Each lane packs eight even and eight odd outputs and interleaves them: the two lanes
        // are outputs 0-15 and 16-31 in their order.
        const __m256i both = _mm256_packus_epi16(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 2 * x),
                            _mm256_unpacklo_epi8(both, _mm256_srli_si256(both, 8)));
    }
    return x;
}

// weightedRow's loop, thirty-two samples at a time from x; the lanes' unpacking and packing
// keep the samples in their order. Answers where it stopped.
VQ_JPEG_WIDE int weightedRowWide(uint8_t* __restrict out, int n, const uint8_t* __restrict a, int wa,
                                 const uint8_t* __restrict b, int wb, const uint8_t* __restrict c, int wc,
                                 const uint8_t* __restrict d, int wd, int x) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(4096 + 64), k32 = _mm256_set1_epi16(32);
    const __m256i ka = _mm256_set1_epi16(int16_t(wa)), kb = _mm256_set1_epi16(int16_t(wb)),
                  kc = _mm256_set1_epi16(int16_t(wc)), kd = _mm256_set1_epi16(int16_t(wd));
    for (; x + 32 <= n; x += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)),
                      vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)),
                      vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + x)),
                      vd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x));
        __m256i low = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(va, zero), ka),
                             _mm256_mullo_epi16(_mm256_unpacklo_epi8(vb, zero), kb)),
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(vc, zero), kc),
                             _mm256_mullo_epi16(_mm256_unpacklo_epi8(vd, zero), kd)));
        __m256i high = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(va, zero), ka),
                             _mm256_mullo_epi16(_mm256_unpackhi_epi8(vb, zero), kb)),
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(vc, zero), kc),
                             _mm256_mullo_epi16(_mm256_unpackhi_epi8(vd, zero), kd)));
        low = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(low, bias), 7), k32);
        high = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(high, bias), 7), k32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(low, high));
    }
    return x;
}
#endif

// Four-tap interpolation in 7-bit fixed point.
inline uint8_t tap(int v) { return clamp255((v + 64) >> 7); }

// Doubles a line of n >= 3 samples into 2n samples.
void doubleLine(const uint8_t* __restrict in, int n, uint8_t* __restrict out) {
    out[0] = tap(139 * in[0] - 11 * in[1]);
    out[1] = tap(104 * in[0] + 27 * in[1] - 3 * in[2]);
    out[2] = tap(28 * in[0] + 109 * in[1] - 9 * in[2]);
    // As in weightedRow: each sum plus 4096 + 64 is a 16-bit number.
    uint8_t* __restrict o = out + 3;
    int x = 0;
#if VQ_JPEG_AVX2
    if (wide()) x = doubleLineWide(in, n, o, x);
#endif
#if VQ_JPEG_SSE2
    // Eight input samples at a time: the even and the odd outputs, packed, then interleaved.
    {
        const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(4096 + 64), k32 = _mm_set1_epi16(32);
        const __m128i m9 = _mm_set1_epi16(-9), m3 = _mm_set1_epi16(-3), k111 = _mm_set1_epi16(111),
                      k29 = _mm_set1_epi16(29);
        auto load = [&](int at) {
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at)), zero);
        };
        for (; x + 11 <= n; x += 8) {
            const __m128i a = load(x), b = load(x + 1), c = load(x + 2), d = load(x + 3);
            __m128i even = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, m9), _mm_mullo_epi16(b, k111)),
                                         _mm_add_epi16(_mm_mullo_epi16(c, k29), _mm_mullo_epi16(d, m3)));
            __m128i odd = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, m3), _mm_mullo_epi16(b, k29)),
                                        _mm_add_epi16(_mm_mullo_epi16(c, k111), _mm_mullo_epi16(d, m9)));
            even = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(even, bias), 7), k32);
            odd = _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(odd, bias), 7), k32);
            const __m128i both = _mm_packus_epi16(even, odd);  // the pack is the clamp
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * x), _mm_unpacklo_epi8(both, _mm_srli_si128(both, 8)));
        }
    }
#endif
    for (; x < n - 3; ++x) {
        const int a = in[x], b = in[x + 1], c = in[x + 2], d = in[x + 3];
        const uint16_t even = uint16_t(-9 * a + 111 * b + 29 * c - 3 * d + 4096 + 64);
        const uint16_t odd = uint16_t(-3 * a + 29 * b + 111 * c - 9 * d + 4096 + 64);
        o[2 * x] = uint8_t(std::min(std::max(int16_t((even >> 7) - 32), int16_t(0)), int16_t(255)));
        o[2 * x + 1] = uint8_t(std::min(std::max(int16_t((odd >> 7) - 32), int16_t(0)), int16_t(255)));
    }
    out[2 * n - 3] = tap(28 * in[n - 1] + 109 * in[n - 2] - 9 * in[n - 3]);
    out[2 * n - 2] = tap(104 * in[n - 1] + 27 * in[n - 2] - 3 * in[n - 3]);
    out[2 * n - 1] = tap(139 * in[n - 1] - 11 * in[n - 2]);
}

// One output row of the vertical doubling: the weighted sum of up to four input rows.
void weightedRow(uint8_t* __restrict out, int n, const uint8_t* __restrict a, int wa,
                 const uint8_t* __restrict b, int wb, const uint8_t* __restrict c, int wc,
                 const uint8_t* __restrict d, int wd) {
    // The sum lies in -3060..35445, so with 4096 + 64 added it is a 16-bit number: the loop
    // runs in 16-bit lanes, and (that >> 7) - 32 is the tap's (sum + 64) >> 7.
    int x = 0;
#if VQ_JPEG_AVX2
    if (wide()) x = weightedRowWide(out, n, a, wa, b, wb, c, wc, d, wd, x);
#endif
#if VQ_JPEG_SSE2
    // Sixteen samples at a time, with one multiplication a tap; the pack is the clamp.
    {
        const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(4096 + 64), k32 = _mm_set1_epi16(32);
        const __m128i ka = _mm_set1_epi16(int16_t(wa)), kb = _mm_set1_epi16(int16_t(wb)),
                      kc = _mm_set1_epi16(int16_t(wc)), kd = _mm_set1_epi16(int16_t(wd));
        auto half = [&](__m128i va, __m128i vb, __m128i vc, __m128i vd) {
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(va, ka), _mm_mullo_epi16(vb, kb)),
                                              _mm_add_epi16(_mm_mullo_epi16(vc, kc), _mm_mullo_epi16(vd, kd)));
            return _mm_sub_epi16(_mm_srli_epi16(_mm_add_epi16(sum, bias), 7), k32);
        };
        for (; x + 16 <= n; x += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)),
                          vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)),
                          vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x)),
                          vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
            const __m128i low = half(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero),
                                     _mm_unpacklo_epi8(vc, zero), _mm_unpacklo_epi8(vd, zero));
            const __m128i high = half(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero),
                                      _mm_unpackhi_epi8(vc, zero), _mm_unpackhi_epi8(vd, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
        }
    }
#endif
    for (; x < n; ++x) {
        const uint16_t sum = uint16_t(wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x] + 4096 + 64);
        out[x] = uint8_t(std::min(std::max(int16_t((sum >> 7) - 32), int16_t(0)), int16_t(255)));
    }
}

// The two interior rows of the vertical doubling that rows a to d give, (-9, 111, 29, -3) and
// (-3, 29, 111, -9), as weightedRow makes them; the plain loop makes both in one pass.
void weightedPair(uint8_t* __restrict first, uint8_t* __restrict second, int n, const uint8_t* __restrict a,
                  const uint8_t* __restrict b, const uint8_t* __restrict c, const uint8_t* __restrict d) {
#if VQ_JPEG_SSE2
    weightedRow(first, n, a, -9, b, 111, c, 29, d, -3);
    weightedRow(second, n, a, -3, b, 29, c, 111, d, -9);
#else
    for (int x = 0; x < n; ++x) {
        const int16_t va = a[x], vb = b[x], vc = c[x], vd = d[x];
        const uint16_t one = uint16_t(-9 * va + 111 * vb + 29 * vc - 3 * vd + 4096 + 64);
        const uint16_t two = uint16_t(-3 * va + 29 * vb + 111 * vc - 9 * vd + 4096 + 64);
        first[x] = clamp16(int16_t((one >> 7) - 32));
        second[x] = clamp16(int16_t((two >> 7) - 32));
    }
#endif
}

// Doubles a plane of n >= 3 rows (stride apart, width samples each) into 2n rows of width.
void doubleRows(const uint8_t* in, int stride, int width, int n, uint8_t* out) {
    auto row = [&](int i) { return in + size_t(i) * size_t(stride); };
    auto outRow = [&](int i) { return out + size_t(i) * size_t(width); };
    weightedRow(outRow(0), width, row(0), 139, row(1), -11, row(1), 0, row(1), 0);
    weightedRow(outRow(1), width, row(0), 104, row(1), 27, row(2), -3, row(2), 0);
    weightedRow(outRow(2), width, row(0), 28, row(1), 109, row(2), -9, row(2), 0);
    for (int y = 0; y < n - 3; ++y) {
        weightedRow(outRow(2 * y + 3), width, row(y), -9, row(y + 1), 111, row(y + 2), 29, row(y + 3), -3);
        weightedRow(outRow(2 * y + 4), width, row(y), -3, row(y + 1), 29, row(y + 2), 111, row(y + 3), -9);
    }
    weightedRow(outRow(2 * n - 3), width, row(n - 1), 28, row(n - 2), 109, row(n - 3), -9, row(n - 3), 0);
    weightedRow(outRow(2 * n - 2), width, row(n - 1), 104, row(n - 2), 27, row(n - 3), -3, row(n - 3), 0);
    weightedRow(outRow(2 * n - 1), width, row(n - 1), 139, row(n - 2), -11, row(n - 2), 0, row(n - 2), 0);
}

// Output row j of the vertical doubling of a plane of n >= 3 rows (row(i) gives row i), the
// same rows doubleRows makes.
template <class Rows>
void doubledRow(int j, int n, int width, Rows row, uint8_t* out) {
    if (j == 0) weightedRow(out, width, row(0), 139, row(1), -11, row(1), 0, row(1), 0);
    else if (j == 1) weightedRow(out, width, row(0), 104, row(1), 27, row(2), -3, row(2), 0);
    else if (j == 2) weightedRow(out, width, row(0), 28, row(1), 109, row(2), -9, row(2), 0);
    else if (j == 2 * n - 3) weightedRow(out, width, row(n - 1), 28, row(n - 2), 109, row(n - 3), -9, row(n - 3), 0);
    else if (j == 2 * n - 2) weightedRow(out, width, row(n - 1), 104, row(n - 2), 27, row(n - 3), -3, row(n - 3), 0);
    else if (j == 2 * n - 1) weightedRow(out, width, row(n - 1), 139, row(n - 2), -11, row(n - 2), 0, row(n - 2), 0);
    else {
        const int y = (j - 3) / 2;
        if ((j - 3) % 2 == 0)
            weightedRow(out, width, row(y), -9, row(y + 1), 111, row(y + 2), 29, row(y + 3), -3);
        else
            weightedRow(out, width, row(y), -3, row(y + 1), 29, row(y + 2), 111, row(y + 3), -9);
    }
}

#if VQ_JPEG_SSE2
// Sixteen pixels' red, green and blue bytes stored as 48 bytes of pixels: they become pixels of
// four bytes (the fourth zero), and each four of those are squeezed into twelve bytes.
inline void storePixels16(uint8_t* __restrict o, __m128i red, __m128i green, __m128i blue) {
    const __m128i zero = _mm_setzero_si128(), low32 = _mm_set_epi32(0, -1, 0, -1);
    auto squeeze = [&](__m128i p) {
        const __m128i q = _mm_or_si128(_mm_and_si128(p, low32), _mm_srli_epi64(_mm_andnot_si128(low32, p), 8));
        return _mm_or_si128(_mm_move_epi64(q), _mm_slli_si128(_mm_srli_si128(q, 8), 6));
    };
    const __m128i rgLow = _mm_unpacklo_epi8(red, green), rgHigh = _mm_unpackhi_epi8(red, green);
    const __m128i bLow = _mm_unpacklo_epi8(blue, zero), bHigh = _mm_unpackhi_epi8(blue, zero);
    // Each 16-byte store's last four bytes are overwritten by the next; the last group stores
    // its twelve bytes exactly.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), squeeze(_mm_unpacklo_epi16(rgLow, bLow)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), squeeze(_mm_unpackhi_epi16(rgLow, bLow)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 24), squeeze(_mm_unpacklo_epi16(rgHigh, bHigh)));
    const __m128i last = squeeze(_mm_unpackhi_epi16(rgHigh, bHigh));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 36), last);
    const uint32_t tail = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(last, 8)));
    std::memcpy(o + 44, &tail, 4);
}
#endif

#if VQ_JPEG_AVX2
// Which byte of the red, green or blue vector each byte of the three 16-byte groups of sixteen
// pixels takes (0x80: none).
struct pixelShuffles {
    alignas(16) uint8_t of[3][3][16];  // [group][colour][byte]
};
constexpr pixelShuffles kPixelShuffles = [] {
    pixelShuffles s{};
    for (int group = 0; group < 3; ++group)
        for (int colour = 0; colour < 3; ++colour)
            for (int j = 0; j < 16; ++j) {
                const int at = 16 * group + j;
                s.of[group][colour][j] = uint8_t(at % 3 == colour ? at / 3 : 0x80);
            }
    return s;
}();

// storePixels16 with byte shuffles.
VQ_JPEG_WIDE inline void storePixels16Wide(uint8_t* __restrict o, __m128i red, __m128i green, __m128i blue) {
    for (int group = 0; group < 3; ++group) {
        const auto mask = [&](int colour) {
            return _mm_load_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.of[group][colour]));
        };
        const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, mask(0)), _mm_shuffle_epi8(green, mask(1))),
                                           _mm_shuffle_epi8(blue, mask(2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * group), bytes);
    }
}
#endif

#if VQ_JPEG_AVX2
// convertRow's colours for thirty-two pixels at a time with the same 16-bit arithmetic (each
// lane's unpacking and packing keep the pixels in order), stored sixteen at a time. Answers
// where it stopped.
VQ_JPEG_WIDE int convertRowWide(const uint8_t* __restrict py, const uint8_t* __restrict pb,
                                const uint8_t* __restrict pr, uint8_t* __restrict out, int width) {
    const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi16(128);
    const __m256i k103 = _mm256_set1_epi16(103), k73 = _mm256_set1_epi16(73), k88 = _mm256_set1_epi16(88),
                  k198 = _mm256_set1_epi16(198);
    int start = 0;
    for (; start + 32 <= width; start += 32) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(py + start));
        const __m256i cb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + start));
        const __m256i cr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr + start));
        __m256i red[2], green[2], blue[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i lum = h ? _mm256_unpackhi_epi8(y, zero) : _mm256_unpacklo_epi8(y, zero);
            const __m256i u = _mm256_sub_epi16(h ? _mm256_unpackhi_epi8(cb, zero) : _mm256_unpacklo_epi8(cb, zero), half);
            const __m256i v = _mm256_sub_epi16(h ? _mm256_unpackhi_epi8(cr, zero) : _mm256_unpacklo_epi8(cr, zero), half);
            red[h] = _mm256_add_epi16(_mm256_add_epi16(lum, v),
                                      _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, k103), half), 8));
            green[h] = _mm256_add_epi16(
                _mm256_sub_epi16(lum, v),
                _mm256_srai_epi16(
                    _mm256_add_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(v, k73), _mm256_mullo_epi16(u, k88)), half), 8));
            blue[h] = _mm256_add_epi16(_mm256_add_epi16(lum, u),
                                       _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, k198), half), 8));
        }
        const __m256i r = _mm256_packus_epi16(red[0], red[1]), g = _mm256_packus_epi16(green[0], green[1]),
                      b = _mm256_packus_epi16(blue[0], blue[1]);
        storePixels16Wide(out + size_t(start) * 3, _mm256_castsi256_si128(r), _mm256_castsi256_si128(g),
                          _mm256_castsi256_si128(b));
        storePixels16Wide(out + size_t(start + 16) * 3, _mm256_extracti128_si256(r, 1),
                          _mm256_extracti128_si256(g, 1), _mm256_extracti128_si256(b, 1));
    }
    return start;
}
#endif

// One row of pixels from its luma and (full-width) chroma rows, red, green, blue. The factors
// 359, 454 and -183 (in 1/256) are split as 256 + 103, 256 + 198 and -256 + 73, which keeps
// every term within 16 bits: (256 c + t) >> 8 is c + (t >> 8). The three colours are worked
// out in runs of their own, then interleaved.
void convertRow(const uint8_t* __restrict py, const uint8_t* __restrict pb, const uint8_t* __restrict pr,
                uint8_t* __restrict out, int width) {
    int start = 0;
#if VQ_JPEG_AVX2
    if (wide()) start = convertRowWide(py, pb, pr, out, width);
#endif
#if VQ_JPEG_SSE2
    // Sixteen pixels at a time with the same 16-bit arithmetic; the saturating pack is the
    // clamp.
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128), half = _mm_set1_epi16(128);
    const __m128i k103 = _mm_set1_epi16(103), k73 = _mm_set1_epi16(73), k88 = _mm_set1_epi16(88),
                  k198 = _mm_set1_epi16(198);
    auto colours = [&](__m128i lum, __m128i u, __m128i v, __m128i& red, __m128i& green, __m128i& blue) {
        red = _mm_add_epi16(_mm_add_epi16(lum, v), _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(v, k103), half), 8));
        green = _mm_add_epi16(
            _mm_sub_epi16(lum, v),
            _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_mullo_epi16(v, k73), _mm_mullo_epi16(u, k88)), half), 8));
        blue = _mm_add_epi16(_mm_add_epi16(lum, u), _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(u, k198), half), 8));
    };
    for (; start + 16 <= width; start += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(py + start));
        const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + start));
        const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr + start));
        __m128i r0, g0, b0, r1, g1, b1;
        colours(_mm_unpacklo_epi8(y, zero), _mm_sub_epi16(_mm_unpacklo_epi8(cb, zero), bias),
                _mm_sub_epi16(_mm_unpacklo_epi8(cr, zero), bias), r0, g0, b0);
        colours(_mm_unpackhi_epi8(y, zero), _mm_sub_epi16(_mm_unpackhi_epi8(cb, zero), bias),
                _mm_sub_epi16(_mm_unpackhi_epi8(cr, zero), bias), r1, g1, b1);
        storePixels16(out + size_t(start) * 3, _mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1),
                      _mm_packus_epi16(b0, b1));
    }
#endif
    constexpr int run = 64;
    uint32_t pixel[run];  // red | green << 8 | blue << 16
    for (; start < width; start += run) {
        const int n = std::min(run, width - start);
        const uint8_t *y = py + start, *cb = pb + start, *cr = pr + start;
        for (int x = 0; x < n; ++x) {
            const int16_t lum = y[x], u = int16_t(cb[x] - 128), v = int16_t(cr[x] - 128);
            const uint16_t red = clamp16(int16_t(lum + v + int16_t((103 * v + 128) >> 8)));
            const uint16_t green = clamp16(int16_t(lum - v + int16_t((73 * v - 88 * u + 128) >> 8)));
            const uint16_t blue = clamp16(int16_t(lum + u + int16_t((198 * u + 128) >> 8)));
            pixel[x] = uint32_t(uint16_t(red | green << 8)) | uint32_t(blue) << 16;
        }
        // Four pixels make twelve bytes, stored as eight and four; the rest four bytes a pixel,
        // each store's fourth byte overwritten by the next pixel; the last pixel of the run
        // takes its three.
        uint8_t* o = out + size_t(start) * 3;
        int x = 0;
        for (; x + 4 <= n; x += 4) {
            const uint64_t low = uint64_t(pixel[x]) | uint64_t(pixel[x + 1]) << 24 | uint64_t(pixel[x + 2]) << 48;
            const uint32_t high = pixel[x + 2] >> 16 | pixel[x + 3] << 8;
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(o + 3 * x, &low, 8);
                std::memcpy(o + 3 * x + 8, &high, 4);
            } else {
                for (int i = 0; i < 8; ++i) o[3 * x + i] = uint8_t(low >> (8 * i));
                for (int i = 0; i < 4; ++i) o[3 * x + 8 + i] = uint8_t(high >> (8 * i));
            }
        }
        if (x == n) continue;
        for (; x < n - 1; ++x) std::memcpy(o + 3 * x, &pixel[x], 4);
        const uint32_t last = pixel[n - 1];
        o[3 * (n - 1)] = uint8_t(last);
        o[3 * (n - 1) + 1] = uint8_t(last >> 8);
        o[3 * (n - 1) + 2] = uint8_t(last >> 16);
    }
}

// The typical tables of T.81 Annex K.3 (DC 0, DC 1, AC 0, AC 1): counts of codes per length,
// then the values. Motion-JPEG cameras leave them out of their frames and code with these.
constexpr uint8_t kDcCounts0[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcCounts1[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcCounts0[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcValues0[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcCounts1[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcValues1[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr int countSum(const uint8_t (&counts)[16]) {
    int n = 0;
    for (uint8_t c : counts) n += c;
    return n;
}
static_assert(countSum(kDcCounts0) == 12 && countSum(kDcCounts1) == 12);
static_assert(countSum(kAcCounts0) == 162 && countSum(kAcCounts1) == 162);

} // namespace

void jpegDecoder::bitReader::fill() {
    // Where the next eight bytes hold no FF, as many of them as fit are taken at once; what the
    // byte loop below would give.
    if (!atMarker && length - pos >= 8 && bits <= 56) {
        uint64_t next;
        std::memcpy(&next, data + pos, 8);
        if constexpr (std::endian::native == std::endian::little) next = __builtin_bswap64(next);
        const uint64_t inverted = ~next;
        if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
            const int n = (64 - bits) >> 3;
            acc |= (n == 8 ? next : next & ~(~0ull >> (8 * n))) >> bits;
            bits += 8 * n;
            pos += size_t(n);
            return;
        }
    }
    while (bits <= 56) {
        uint8_t b = 0xFF;
        if (!atMarker && pos < length) {
            b = data[pos];
            if (b != 0xFF) {
                ++pos;
            } else if (pos + 1 >= length) {
                pos = length;  // a lone FF at the end: the data ends
            } else {
                uint8_t next = data[pos + 1];
                if (next == 0x00 || next == 0xFF) {
                    pos += 2;
                } else {
                    // A restart marker or the end of the picture stops the data here; any other
                    // marker inside the data is a syntax error.
                    atMarker = true;
                    if (!((next >= 0xD0 && next <= 0xD7) || next == 0xD9)) badMarker = true;
                }
            }
        }
        acc |= uint64_t(b) << (56 - bits);
        bits += 8;
    }
}

jpegDecoder::jpegDecoder() = default;

void jpegDecoder::jpegAllowWideVectors(bool allowed) {
#if VQ_JPEG_AVX2
    wideVectors.store(allowed && __builtin_cpu_supports("avx2"), std::memory_order_relaxed);
#else
    (void)allowed;
#endif
}

void jpegDecoder::jpegReset() {
    huffman.fill(huffmanTable{});
    jpegRelease();
}

void jpegDecoder::jpegRelease() {
    for (component& c : components) std::vector<uint8_t>().swap(c.pixels);
    std::vector<uint8_t>().swap(image);
    std::vector<uint8_t>().swap(scratch);
    clearState();
}

void jpegDecoder::clearState() {
    // The planes and the picture keep their storage (and old samples) for the next picture of a
    // stream: a decoding writes every sample of them before it answers 0.
    for (component& c : components) {
        std::vector<uint8_t> keep;
        keep.swap(c.pixels);
        c = component{};
        c.pixels.swap(keep);
    }
    huffmanDefined.fill(false);
    for (auto& q : quant) q.fill(0);
    componentCount = 0;
    width = height = 0;
    ssxMax = ssyMax = 1;
    mcuWidth = mcuHeight = 8;
    mcusAcross = mcusDown = 0;
    restartInterval = 0;
    frameSeen = false;
    reader = bitReader{};
    block.fill(0);
}

int jpegDecoder::jpegDecode(const uint8_t* data, size_t length) {
    clearState();
    length &= 0x7FFFFFFFu;
    if (data == nullptr || length < 2 || data[0] != 0xFF || data[1] != 0xD8) return JPEG_NOT_JPEG;
    size_t pos = 2;
    for (;;) {
        if (length - pos < 2 || data[pos] != 0xFF) return JPEG_SYNTAX_ERROR;
        ++pos;
        while (pos < length && data[pos] == 0xFF) ++pos;  // fill bytes before a marker
        if (pos >= length) return JPEG_SYNTAX_ERROR;
        uint8_t marker = data[pos++];
        if (length - pos < 2) return JPEG_SYNTAX_ERROR;
        size_t segment = size_t(read16(data + pos));
        if (segment < 2 || segment > length - pos) return JPEG_SYNTAX_ERROR;
        const uint8_t* body = data + pos + 2;
        size_t n = segment - 2;
        int result = JPEG_DONE;
        switch (marker) {
        case 0xC0: result = decodeFrameHeader(body, n); break;
        case 0xC4: result = decodeHuffmanTables(body, n); break;
        case 0xDB: result = decodeQuantTables(body, n); break;
        case 0xDD:
            if (n != 2) return JPEG_SYNTAX_ERROR;
            restartInterval = read16(body);
            break;
        case 0xDA: return decodeScan(body, n, pos + segment, data, length);
        case 0xFE: break;
        default:
            if (marker >= 0xE0 && marker <= 0xEF) break;
            if (marker == 0xD9 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
                return JPEG_SYNTAX_ERROR;  // a marker without a segment where one must be
            return JPEG_UNSUPPORTED;
        }
        if (result != JPEG_DONE) return result;
        pos += segment;
    }
}

int jpegDecoder::decodeFrameHeader(const uint8_t* p, size_t n) {
    if (frameSeen) return JPEG_SYNTAX_ERROR;
    if (n < 6) return JPEG_SYNTAX_ERROR;
    if (p[0] != 8) return JPEG_UNSUPPORTED;
    int h = read16(p + 1), w = read16(p + 3), count = p[5];
    if (count != 1 && count != 3) return JPEG_UNSUPPORTED;
    if (w == 0 || h == 0) return JPEG_SYNTAX_ERROR;
    if (n < 6 + size_t(count) * 3) return JPEG_SYNTAX_ERROR;
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = p + 6 + i * 3;
        component& comp = components[size_t(i)];
        comp.id = c[0];
        comp.ssx = c[1] >> 4;
        comp.ssy = c[1] & 15;
        comp.quantTable = c[2];
        if (comp.ssx == 0 || comp.ssy == 0 || comp.quantTable > 3) return JPEG_SYNTAX_ERROR;
    }
    for (int i = 0; i < count; ++i)
        if (!powerOfTwo(components[size_t(i)].ssx) || !powerOfTwo(components[size_t(i)].ssy))
            return JPEG_UNSUPPORTED;
    if (w > JPEG_MAX_SIDE || h > JPEG_MAX_SIDE) return JPEG_OUT_OF_MEMORY;
    width = w;
    height = h;
    componentCount = count;
    frameSeen = true;
    if (count == 1) components[0].ssx = components[0].ssy = 1;
    ssxMax = ssyMax = 1;
    for (int i = 0; i < count; ++i) {
        ssxMax = std::max(ssxMax, components[size_t(i)].ssx);
        ssyMax = std::max(ssyMax, components[size_t(i)].ssy);
    }
    mcuWidth = ssxMax * 8;
    mcuHeight = ssyMax * 8;
    mcusAcross = (width + mcuWidth - 1) / mcuWidth;
    mcusDown = (height + mcuHeight - 1) / mcuHeight;
    for (int i = 0; i < count; ++i) {
        component& c = components[size_t(i)];
        c.width = (width * c.ssx + ssxMax - 1) / ssxMax;
        c.height = (height * c.ssy + ssyMax - 1) / ssyMax;
        c.stride = mcusAcross * c.ssx * 8;
        if ((c.width < 3 && c.ssx != ssxMax) || (c.height < 3 && c.ssy != ssyMax))
            return JPEG_UNSUPPORTED;
    }
    try {
        for (int i = 0; i < count; ++i) {
            component& c = components[size_t(i)];
            c.pixels.resize(size_t(c.stride) * size_t(mcusDown) * size_t(c.ssy) * 8);
        }
        if (count == 3) image.resize(size_t(width) * size_t(height) * 3);
    } catch (const std::bad_alloc&) {
        return JPEG_OUT_OF_MEMORY;
    }
    return JPEG_DONE;
}

int jpegDecoder::decodeHuffmanTables(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 17) return JPEG_SYNTAX_ERROR;
        int cls = p[pos] >> 4, number = p[pos] & 15;
        if (cls > 1 || number > 3) return JPEG_SYNTAX_ERROR;
        if (number > 1) return JPEG_UNSUPPORTED;
        const uint8_t* counts = p + pos + 1;
        size_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        pos += 17;
        if (total > 256 || total > n - pos) return JPEG_SYNTAX_ERROR;
        int r = buildTable(cls * 2 + number, counts, p + pos);
        if (r != JPEG_DONE) return r;
        pos += total;
    }
    return JPEG_DONE;
}

int jpegDecoder::buildTable(int table, const uint8_t* counts, const uint8_t* values) {
    huffmanTable& t = huffman[size_t(table)];
    t.fast.fill(0);
    t.fastCoefficient.fill(0);
    t.limit.fill(0);
    t.delta.fill(0);
    uint32_t code = 0;
    int v = 0;
    for (int len = 1; len <= 16; ++len) {
        t.delta[size_t(len)] = v - int32_t(code);
        for (int i = 0; i < counts[len - 1]; ++i) {
            if (code >= (1u << len)) return JPEG_SYNTAX_ERROR;
            const uint8_t value = values[v];
            t.values[size_t(v++)] = value;
            if (len <= fastBits) {
                const uint32_t first = code << (fastBits - len), span = 1u << (fastBits - len);
                for (uint32_t k = first; k < first + span; ++k) t.fast[k] = uint16_t((len << 8) | value);
            }
            ++code;
        }
        t.limit[size_t(len)] = code << (16 - len);
        code <<= 1;
    }
    t.limit[17] = 0xFFFFFFFFu;
    // Short codes whose extra bits are also within the look: the whole coefficient or
    // difference at once, where its value fits; the symbols without extra bits that a block
    // may hold (a difference of 0; end of block, 16 zeros) with value 0.
    const bool dc = table < 2;
    for (uint32_t i = 0; i < (1u << fastBits); ++i) {
        const int len = t.fast[i] >> 8, rs = t.fast[i] & 0xFF, run = rs >> 4, size = rs & 15;
        if (len == 0 || len + size > fastBits || (dc && rs > 11)) continue;
        if (size == 0) {
            if (run == 0 || run == 15) t.fastCoefficient[i] = int16_t(run * 16 + len);
            continue;
        }
        int bits = int((i >> (fastBits - len - size)) & ((1u << size) - 1));
        if (bits < (1 << (size - 1))) bits -= (1 << size) - 1;
        if (bits < -128 || bits > 127) continue;
        t.fastCoefficient[i] = int16_t(bits * 256 + run * 16 + len + size);
    }
    huffmanDefined[size_t(table)] = true;
    return JPEG_DONE;
}

int jpegDecoder::decodeQuantTables(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        int precision = p[pos] >> 4, number = p[pos] & 15;
        if (precision != 0 || number > 3) return JPEG_SYNTAX_ERROR;
        if (n - pos < 65) return JPEG_SYNTAX_ERROR;
        for (int k = 0; k < 64; ++k) quant[size_t(number)][size_t(k)] = p[pos + 1 + size_t(k)];
        pos += 65;
    }
    return JPEG_DONE;
}

inline void jpegDecoder::refill(bitWindow& w) {
    reader.acc = w.acc;
    reader.bits = w.bits;
    reader.fill();
    w.acc = reader.acc;
    w.bits = reader.bits;
}

inline int jpegDecoder::decodeSymbol(const huffmanTable& t, bitWindow& w) {
    if (w.bits < 16) refill(w);
    const uint32_t look = uint32_t(w.acc >> 48);
    const uint16_t entry = t.fast[look >> (16 - fastBits)];
    if (entry != 0) {
        w.consume(entry >> 8);
        return entry & 0xFF;
    }
    int len = fastBits + 1;
    while (look >= t.limit[size_t(len)]) ++len;
    if (len > 16) return -1;
    w.consume(len);
    return t.values[size_t(int32_t(look >> (16 - len)) + t.delta[size_t(len)]) & 0xFF];
}

inline int32_t jpegDecoder::receiveExtend(int size, bitWindow& w) {
    if (size == 0) return 0;
    if (w.bits < size) refill(w);
    int32_t v = int32_t(w.acc >> (64 - size));
    w.consume(size);
    if (v < (1 << (size - 1))) v -= (1 << size) - 1;
    return v;
}

[[gnu::always_inline]] inline int jpegDecoder::decodeCoefficients(component& c, bitWindow& w, unsigned& seen) {
    // The block is all zeros here; only the rows given coefficients are zeroed again below.
    const auto& q = quant[size_t(c.quantTable)];
    const huffmanTable &dc = huffman[size_t(c.dcTable)], &ac = huffman[size_t(c.acTable)];
    auto peek = [&](const huffmanTable& t) {
        if (w.bits < 16) refill(w);
        return t.fastCoefficient[w.acc >> (64 - fastBits)];
    };
    if (const int fast = peek(dc); fast != 0) {
        w.consume(fast & 15);
        c.predictor += fast >> 8;
    } else {
        const int s = decodeSymbol(dc, w);
        if (s < 0 || s > 11) return JPEG_SYNTAX_ERROR;
        c.predictor += receiveExtend(s, w);
    }
    block[0] = int16_t(std::clamp<int64_t>(c.predictor * q[0], -32768, 32767));
    // Bit r: row r of the block may hold a coefficient; bit 8 + c: column c may. Every AC
    // coefficient lies outside row 0 or column 0, so the bits tell whether there is one.
    seen = 0x0101;
    for (int k = 1; k < 64;) {
        const int fast = peek(ac);
        if (fast != 0) {
            if (uint32_t(fast) < 256) {
                // No coefficient: end of block, or 16 zeros.
                w.consume(fast & 15);
                if (fast < 16) break;
                k += 16;
                if (k > 64) return JPEG_SYNTAX_ERROR;
                continue;
            }
            k += (fast >> 4) & 15;
            if (k > 63) return JPEG_SYNTAX_ERROR;
            w.consume(fast & 15);
            block[kOrder.at[k]] = int16_t((fast >> 8) * int32_t(q[size_t(k)]));  // within 127 x 255
            seen |= kOrder.seen[k];
            ++k;
            continue;
        }
        int rs = decodeSymbol(ac, w);
        if (rs < 0) return JPEG_SYNTAX_ERROR;
        int run = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (run == 0) break;
            if (run != 15) return JPEG_SYNTAX_ERROR;
            k += 16;
            if (k > 64) return JPEG_SYNTAX_ERROR;
            continue;
        }
        k += run;
        if (k > 63) return JPEG_SYNTAX_ERROR;
        int64_t value = int64_t(receiveExtend(size, w)) * q[size_t(k)];
        block[kOrder.at[k]] = int16_t(std::clamp<int64_t>(value, -32768, 32767));
        seen |= kOrder.seen[k];
        ++k;
    }
    return JPEG_DONE;
}

int jpegDecoder::decodeBlock(component& c, uint8_t* out) {
    // The bit reader's window stays in locals while the coefficients are read.
    bitWindow window{reader.acc, reader.bits};
    unsigned seen = 0;
    const int result = decodeCoefficients(c, window, seen);
    reader.acc = window.acc;
    reader.bits = window.bits;
    if (result != JPEG_DONE) return result;
    unsigned rows = seen & 0xFF;
    const unsigned columns = seen >> 8;
    if (seen == 0x0101) {
        // Both passes of a block with only its DC coefficient give one value.
        const uint8_t v = clampByte(((int64_t(block[0]) * 8 + 32) >> 6) + 128);
        for (int r = 0; r < 8; ++r) std::memset(out + size_t(r) * size_t(c.stride), v, 8);
        block[0] = 0;
        return JPEG_DONE;
    }
    int32_t* const w = work.data();
    if (rows == 1) {
        // Only the first row: every column is flat, so the block's rows are alike.
        for (int col = 0; col < 8; ++col) w[col] = block[size_t(kTransposed ? col * 8 : col)];
        if (columns & 0xF0) idctRow<8>(w, w);
        else if (columns & 0x0C) idctRow<4>(w, w);
        else idctRow<2>(w, w);
        for (int col = 0; col < 8; ++col) out[col] = clampByte(((int64_t(w[col]) + 32) >> 6) + 128);
        for (int r = 1; r < 8; ++r) std::memcpy(out + size_t(r) * size_t(c.stride), out, 8);
        for (int col = 0; col < 8; ++col) block[size_t(kTransposed ? col * 8 : col)] = 0;
        return JPEG_DONE;
    }
#if VQ_JPEG_SSE2
    __m128i v[8];
    for (int r = 0; r < 8; ++r) {
        v[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(block.data() + r * 8));
        _mm_store_si128(reinterpret_cast<__m128i*>(block.data() + r * 8), _mm_setzero_si128());
    }
#if VQ_JPEG_AVX2
    if (wide() ? idctBlockWide(v, w, out, c.stride) : idctBlock(v, w, out, c.stride)) return JPEG_DONE;
#else
    if (idctBlock(v, w, out, c.stride)) return JPEG_DONE;
#endif
    rows = 0xFF;  // the row pass is done, in work
#else
    // The row pass from the block into work, over the rows the column pass reads: rows without
    // coefficients stay zero through it. The spread of the results decides the column pass.
    const int used = rows & 0xF0 ? 8 : rows & 0x0C ? 4 : 2;
    uint32_t spread = 0, oddSpread = 0;
    for (int r = 0; r < used; ++r) {
        int32_t* const row = w + r * 8;
        if (!(rows & (1u << r))) {
            std::fill_n(row, 8, 0);
            continue;
        }
        const int16_t* const in = block.data() + r * 8;
        if (columns & 0xF0) idctRow<8>(in, row);
        else if (columns & 0x0C) idctRow<4>(in, row);
        else idctRow<2>(in, row);
        std::fill_n(block.data() + r * 8, 8, int16_t(0));
    }
    if (used == 8) spreads<8>(w, spread, oddSpread);
    else if (used == 4) spreads<4>(w, spread, oddSpread);
    else spreads<2>(w, spread, oddSpread);
    if (spread < (1u << 17)) {
        if (oddSpread < (1u << 12)) {
            if (used == 8) idctColumns<8, true>(w, out, c.stride);
            else if (used == 4) idctColumns<4, true>(w, out, c.stride);
            else idctColumns<2, true>(w, out, c.stride);
        } else if (used == 8) {
            idctColumns<8, false>(w, out, c.stride);
        } else if (used == 4) {
            idctColumns<4, false>(w, out, c.stride);
        } else {
            idctColumns<2, false>(w, out, c.stride);
        }
        return JPEG_DONE;
    }
#endif
    if (rows & 0xF0) {
        for (int col = 0; col < 8; ++col) idctColumn<8>(w + col, out + col, c.stride);
    } else if (rows & 0x0C) {
        for (int col = 0; col < 8; ++col) idctColumn<4>(w + col, out + col, c.stride);
    } else {
        for (int col = 0; col < 8; ++col) idctColumn<2>(w + col, out + col, c.stride);
    }
    return JPEG_DONE;
}

int jpegDecoder::decodeScan(const uint8_t* p, size_t n, size_t scanStart, const uint8_t* data,
                            size_t length) {
    if (!frameSeen) return JPEG_SYNTAX_ERROR;
    if (n < 1) return JPEG_SYNTAX_ERROR;
    int count = p[0];
    if (n < 1 + size_t(count) * 2 + 3) return JPEG_SYNTAX_ERROR;
    if (count != componentCount) return JPEG_UNSUPPORTED;
    for (int i = 0; i < count; ++i) {
        const uint8_t* s = p + 1 + i * 2;
        component& c = components[size_t(i)];
        if (s[0] != c.id || (s[1] >> 4) > 1 || (s[1] & 15) > 1) return JPEG_SYNTAX_ERROR;
        c.dcTable = s[1] >> 4;
        c.acTable = 2 + (s[1] & 15);
        // A table the picture does not define is the typical one (Motion-JPEG frames).
        static const uint8_t* const counts[4] = {kDcCounts0, kDcCounts1, kAcCounts0, kAcCounts1};
        static const uint8_t* const values[4] = {kDcValues, kDcValues, kAcValues0, kAcValues1};
        for (int t : {c.dcTable, c.acTable})
            if (!huffmanDefined[size_t(t)]) buildTable(t, counts[t], values[t]);
    }
    const uint8_t* tail = p + 1 + count * 2;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return JPEG_UNSUPPORTED;

    reader = bitReader{};
    reader.data = data;
    reader.length = length;
    reader.pos = scanStart;
    int restartsLeft = restartInterval;
    int nextRestart = 0;
    const int total = mcusAcross * mcusDown;
    for (int m = 0; m < total; ++m) {
        int mx = m % mcusAcross, my = m / mcusAcross;
        for (int i = 0; i < componentCount; ++i) {
            component& c = components[size_t(i)];
            for (int by = 0; by < c.ssy; ++by)
                for (int bx = 0; bx < c.ssx; ++bx) {
                    uint8_t* out = c.pixels.data() +
                                   (size_t(my * c.ssy + by) * 8) * size_t(c.stride) +
                                   size_t(mx * c.ssx + bx) * 8;
                    int r = decodeBlock(c, out);
                    if (r != JPEG_DONE) return r;
                }
        }
        if (reader.badMarker) return JPEG_SYNTAX_ERROR;
        if (restartInterval != 0 && --restartsLeft == 0 && m + 1 < total) {
            // Byte-align, then the expected restart marker must follow.
            reader.bits = 0;
            reader.acc = 0;
            size_t at = reader.pos;
            if (at + 1 >= length || data[at] != 0xFF ||
                data[at + 1] != 0xD0 + nextRestart)
                return JPEG_SYNTAX_ERROR;
            reader.pos = at + 2;
            reader.atMarker = false;
            nextRestart = (nextRestart + 1) & 7;
            restartsLeft = restartInterval;
            for (int i = 0; i < componentCount; ++i) components[size_t(i)].predictor = 0;
        }
    }
    const component &y = components[0], &b = components[1], &r = components[2];
    if (componentCount == 3 && ssxMax <= 2 && ssyMax <= 2 && y.ssx == ssxMax && y.ssy == ssyMax &&
        b.ssx == 1 && b.ssy == 1 && r.ssx == 1 && r.ssy == 1 && (ssxMax > 1 || ssyMax > 1)) {
        if (image.size() != size_t(width) * size_t(height) * 3) return JPEG_INTERNAL_ERROR;
        try {
            convertSubsampled();
        } catch (const std::bad_alloc&) {
            return JPEG_OUT_OF_MEMORY;
        }
        return JPEG_DONE;
    }
    int result = upsample();
    if (result != JPEG_DONE) return result;
    return convert();
}

int jpegDecoder::upsample() {
    if (componentCount == 1) return JPEG_DONE;
    try {
        for (int i = 0; i < componentCount; ++i) {
            component& c = components[size_t(i)];
            while (c.width < width || c.height < height) {
                if (c.width < width) {
                    scratch.resize(size_t(c.width) * 2 * size_t(c.height));
                    for (int y = 0; y < c.height; ++y)
                        doubleLine(c.pixels.data() + size_t(y) * size_t(c.stride), c.width,
                                   scratch.data() + size_t(y) * size_t(c.width) * 2);
                    c.width *= 2;
                    c.stride = c.width;
                    c.pixels.swap(scratch);
                }
                if (c.height < height) {
                    scratch.resize(size_t(c.width) * size_t(c.height) * 2);
                    doubleRows(c.pixels.data(), c.stride, c.width, c.height, scratch.data());
                    c.height *= 2;
                    c.stride = c.width;
                    c.pixels.swap(scratch);
                }
            }
            if (c.width < width || c.height < height) return JPEG_INTERNAL_ERROR;
        }
    } catch (const std::bad_alloc&) {
        return JPEG_OUT_OF_MEMORY;
    }
    return JPEG_DONE;
}

int jpegDecoder::convert() {
    if (componentCount == 1) {
        component& c = components[0];
        try {
            image.resize(size_t(width) * size_t(height));
        } catch (const std::bad_alloc&) {
            return JPEG_OUT_OF_MEMORY;
        }
        for (int y = 0; y < height; ++y)
            std::memcpy(image.data() + size_t(y) * size_t(width),
                        c.pixels.data() + size_t(y) * size_t(c.stride), size_t(width));
        return JPEG_DONE;
    }
    if (image.size() != size_t(width) * size_t(height) * 3) return JPEG_INTERNAL_ERROR;
    const component &cy = components[0], &cb = components[1], &cr = components[2];
    for (int y = 0; y < height; ++y)
        convertRow(cy.pixels.data() + size_t(y) * size_t(cy.stride), cb.pixels.data() + size_t(y) * size_t(cb.stride),
                   cr.pixels.data() + size_t(y) * size_t(cr.stride), image.data() + size_t(y) * size_t(width) * 3,
                   width);
    return JPEG_DONE;
}

void jpegDecoder::convertSubsampled() {
    // Per chroma plane: the last four rows doubled across (row i in slot i % 4, the vertical
    // filter reads at most four neighbouring rows), and the chroma of the output row (or of the
    // two rows of an interior pair).
    const int across = ssxMax == 2 ? 2 * components[1].width : components[1].width;
    const size_t slot = size_t(across);
    scratch.resize(2 * (4 * slot + 2 * size_t(width)));
    struct plane {
        const component* c;
        uint8_t* slots;
        uint8_t* row;
        uint8_t* next;  // the second row of a pair
        int tags[4];
    } planes[2];
    for (int i = 0; i < 2; ++i) {
        planes[i].c = &components[size_t(i) + 1];
        planes[i].slots = scratch.data() + size_t(i) * (4 * slot + 2 * size_t(width));
        planes[i].row = planes[i].slots + 4 * slot;
        planes[i].next = planes[i].row + width;
        std::fill(planes[i].tags, planes[i].tags + 4, -1);
    }
    auto sourceRow = [&](plane& p, int i) -> const uint8_t* {
        const uint8_t* in = p.c->pixels.data() + size_t(i) * size_t(p.c->stride);
        if (ssxMax == 1) return in;
        uint8_t* s = p.slots + size_t(i & 3) * slot;
        if (p.tags[i & 3] != i) {
            doubleLine(in, p.c->width, s);
            p.tags[i & 3] = i;
        }
        return s;
    };
    const component& cy = components[0];
    const int n = components[1].height;
    auto convert = [&](int y, const uint8_t* cb, const uint8_t* cr) {
        convertRow(cy.pixels.data() + size_t(y) * size_t(cy.stride), cb, cr,
                   image.data() + size_t(y) * size_t(width) * 3, width);
    };
    for (int y = 0; y < height; ++y) {
        if (ssyMax == 2 && y >= 3 && (y - 3) % 2 == 0 && y + 1 < std::min(height, 2 * n - 3)) {
            // Rows y and y + 1 from the same four chroma rows.
            const int r = (y - 3) / 2;
            for (plane& p : planes)
                weightedPair(p.row, p.next, width, sourceRow(p, r), sourceRow(p, r + 1), sourceRow(p, r + 2),
                             sourceRow(p, r + 3));
            convert(y, planes[0].row, planes[1].row);
            convert(y + 1, planes[0].next, planes[1].next);
            ++y;
            continue;
        }
        const uint8_t* chroma[2];
        for (int i = 0; i < 2; ++i) {
            plane& p = planes[i];
            if (ssyMax == 1) {
                chroma[i] = sourceRow(p, y);
            } else {
                doubledRow(y, p.c->height, width, [&](int r) { return sourceRow(p, r); }, p.row);
                chroma[i] = p.row;
            }
        }
        convert(y, chroma[0], chroma[1]);
    }
}

} // namespace vq
