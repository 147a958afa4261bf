// Inter prediction kernels. Each block first gets a window of the reference that holds every
// sample its filter reads: the plane itself when the window lies inside it, else a small copy
// with the coordinates clamped to the plane's edges.
#include "codecs/h264/H264InterPrediction.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide members (AVX2), chosen at run time where the processor has them.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VQ_H264_AVX2 1
#include <immintrin.h>
#define VQ_H264_WIDE __attribute__((target("avx2")))
#else
#define VQ_H264_AVX2 0
#endif

namespace vq {

namespace {

constexpr int kTapsBefore = 2; // the 6-tap filter reads 2 samples before and 3 after a position
constexpr int kMaxWindow = 16 + 5;

inline uint8_t clipPel(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The samples of a window that reaches past the plane, with the coordinates clamped to its edges.
const uint8_t* clampedWindow(const H264RefPlane& ref, int32_t left, int32_t top, int32_t cols, int32_t rows, int beforeX,
                             int beforeY, uint8_t* scratch) {
    // Columns left of the plane take its first sample, those right of it its last one.
    const int32_t firstInside = std::clamp(-left, 0, cols);
    const int32_t endInside = std::clamp(ref.width - left, firstInside, cols);
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t sy = std::clamp(top + r, 0, ref.height - 1);
        const uint8_t* row = ref.samples + ptrdiff_t(sy) * ref.stride;
        uint8_t* out = scratch + r * kMaxWindow;
        std::memset(out, row[0], size_t(firstInside));
        if (endInside > firstInside)
            std::memcpy(out + firstInside, row + left + firstInside, size_t(endInside - firstInside));
        std::memset(out + endInside, row[ref.width - 1], size_t(cols - endInside));
    }
    return scratch + beforeY * kMaxWindow + beforeX;
}

// The window of (w + extraX) x (h + extraY) samples starting beforeX samples left of and beforeY
// rows above (x0, y0). Returns a pointer to the sample (x0, y0) and its stride.
inline const uint8_t* window(const H264RefPlane& ref, int32_t x0, int32_t y0, int32_t w, int32_t h, int beforeX,
                             int extraX, int beforeY, int extraY, uint8_t* scratch, int32_t& stride) {
    const int32_t left = x0 - beforeX, top = y0 - beforeY;
    if (left >= 0 && top >= 0 && left + w + extraX <= ref.width && top + h + extraY <= ref.height) {
        stride = ref.stride;
        return ref.samples + ptrdiff_t(y0) * ref.stride + x0;
    }
    stride = kMaxWindow;
    return clampedWindow(ref, left, top, w + extraX, h + extraY, beforeX, beforeY, scratch);
}

inline int32_t tap(const uint8_t* p, ptrdiff_t step) {
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

void copy16Portable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < 16; ++c) dst[r * dstStride + c] = src[r * srcStride + c];
}

void copy8Portable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) {
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < 8; ++c) dst[r * dstStride + c] = src[r * srcStride + c];
}

// One w-wide chroma block (w a constant, so the compiler may keep the rows in vector lanes): the
// weighted sum of clause 8.4.2.2.2 stays below 2^14, so 16 bits hold it. A zero fraction drops
// the terms whose weight it makes zero, which leaves every sample as it is.
template <int W>
void chromaBlock(uint8_t* __restrict dst, int32_t dstStride, const uint8_t* __restrict src, int32_t s, int32_t fx,
                 int32_t fy, int32_t h) {
    if (fx == 0 && fy == 0) {
        for (int32_t r = 0; r < h; ++r) std::memcpy(dst + r * dstStride, src + r * s, W);
        return;
    }
    if (fx == 0 || fy == 0) {
        // Two taps: along the row, or down the column.
        const int32_t f = fx | fy;
        const ptrdiff_t next = fx ? 1 : s;
        const uint16_t w0 = uint16_t(8 * (8 - f)), w1 = uint16_t(8 * f);
        for (int32_t r = 0; r < h; ++r) {
            const uint8_t* p = src + r * s;
            uint8_t* out = dst + r * dstStride;
            for (int c = 0; c < W; ++c) out[c] = uint8_t(uint16_t(w0 * p[c] + w1 * p[c + next] + 32) >> 6);
        }
        return;
    }
    const uint16_t wa = uint16_t((8 - fx) * (8 - fy)), wb = uint16_t(fx * (8 - fy)), wc = uint16_t((8 - fx) * fy),
                   wd = uint16_t(fx * fy);
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = src + r * s;
        const uint8_t* q = p + s;
        uint8_t* out = dst + r * dstStride;
        for (int c = 0; c < W; ++c)
            out[c] = uint8_t(uint16_t(wa * p[c] + wb * p[c + 1] + wc * q[c] + wd * q[c + 1] + 32) >> 6);
    }
}

void chromaBilinearPortable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t fx, int32_t fy,
                            int32_t w, int32_t h) {
    switch (w) {
    case 8: chromaBlock<8>(dst, dstStride, src, s, fx, fy, h); return;
    case 4: chromaBlock<4>(dst, dstStride, src, s, fx, fy, h); return;
    case 2: chromaBlock<2>(dst, dstStride, src, s, fx, fy, h); return;
    default: break;
    }
    const int32_t wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = src + r * s;
        uint8_t* out = dst + r * dstStride;
        for (int32_t c = 0; c < w; ++c)
            out[c] = static_cast<uint8_t>((wa * p[c] + wb * p[c + 1] + wc * p[c + s] + wd * p[c + s + 1] + 32) >> 6);
    }
}

void chromaPairPortable(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const uint8_t* srcU, const uint8_t* srcV,
                        int32_t s, int32_t fx, int32_t fy, int32_t w, int32_t h) {
    chromaBilinearPortable(dstU, dstStride, srcU, s, fx, fy, w, h);
    chromaBilinearPortable(dstV, dstStride, srcV, s, fx, fy, w, h);
}

// The half-sample filters for a constant width, so the compiler may keep the rows in vector
// lanes: the 6-tap sums (-2550..10710) fit 16 bits.
template <int W>
void halfHBlock(uint8_t* __restrict dst, int32_t dstStride, const uint8_t* __restrict src, int32_t s, int32_t h) {
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = src + r * s;
        uint8_t* out = dst + r * dstStride;
        for (int c = 0; c < W; ++c) {
            const int16_t t = int16_t(p[c - 2] + p[c + 3] - 5 * (p[c - 1] + p[c + 2]) + 20 * (p[c] + p[c + 1]));
            out[c] = clipPel((t + 16) >> 5);
        }
    }
}

template <int W>
void halfVBlock(uint8_t* __restrict dst, int32_t dstStride, const uint8_t* __restrict src, int32_t s, int32_t h) {
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = src + r * s;
        uint8_t* out = dst + r * dstStride;
        for (int c = 0; c < W; ++c) {
            const int16_t t = int16_t(p[c - 2 * s] + p[c + 3 * s] - 5 * (p[c - s] + p[c + 2 * s]) +
                                      20 * (p[c] + p[c + s]));
            out[c] = clipPel((t + 16) >> 5);
        }
    }
}

template <int W>
void halfHVBlock(uint8_t* __restrict dst, int32_t dstStride, const uint8_t* __restrict src, int32_t s, int32_t h) {
    int16_t mid[16 + 5][W];
    for (int32_t r = 0; r < h + 5; ++r) {
        const uint8_t* p = src + (r - 2) * s;
        for (int c = 0; c < W; ++c)
            mid[r][c] = int16_t(p[c - 2] + p[c + 3] - 5 * (p[c - 1] + p[c + 2]) + 20 * (p[c] + p[c + 1]));
    }
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* out = dst + r * dstStride;
        for (int c = 0; c < W; ++c) {
            const int32_t v = mid[r][c] + mid[r + 5][c] - 5 * (mid[r + 1][c] + mid[r + 4][c]) +
                              20 * (mid[r + 2][c] + mid[r + 3][c]);
            out[c] = clipPel((v + 512) >> 10);
        }
    }
}

void halfHPortable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    switch (w) {
    case 16: halfHBlock<16>(dst, dstStride, src, s, h); return;
    case 8: halfHBlock<8>(dst, dstStride, src, s, h); return;
    case 4: halfHBlock<4>(dst, dstStride, src, s, h); return;
    default: break;
    }
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) dst[r * dstStride + c] = clipPel((tap(src + r * s + c, 1) + 16) >> 5);
}

void halfVPortable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    switch (w) {
    case 16: halfVBlock<16>(dst, dstStride, src, s, h); return;
    case 8: halfVBlock<8>(dst, dstStride, src, s, h); return;
    case 4: halfVBlock<4>(dst, dstStride, src, s, h); return;
    default: break;
    }
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) dst[r * dstStride + c] = clipPel((tap(src + r * s + c, s) + 16) >> 5);
}

void halfHVPortable(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    switch (w) {
    case 16: halfHVBlock<16>(dst, dstStride, src, s, h); return;
    case 8: halfHVBlock<8>(dst, dstStride, src, s, h); return;
    case 4: halfHVBlock<4>(dst, dstStride, src, s, h); return;
    default: break;
    }
    int32_t mid[16 + 5][16];
    for (int32_t r = 0; r < h + 5; ++r)
        for (int32_t c = 0; c < w; ++c) mid[r][c] = tap(src + (r - 2) * s + c, 1);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int32_t v = mid[r][c] - 5 * mid[r + 1][c] + 20 * mid[r + 2][c] + 20 * mid[r + 3][c] -
                              5 * mid[r + 4][c] + mid[r + 5][c];
            dst[r * dstStride + c] = clipPel((v + 512) >> 10);
        }
}

// The rounded average of two w x h blocks, the quarter samples between two others.
template <int W>
void averageBlock(uint8_t* __restrict dst, int32_t dstStride, const uint8_t* a, int32_t aStride, const uint8_t* b,
                  int32_t bStride, int32_t h) {
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* pa = a + r * aStride;
        const uint8_t* pb = b + r * bStride;
        uint8_t* out = dst + r * dstStride;
        for (int c = 0; c < W; ++c) out[c] = uint8_t((pa[c] + pb[c] + 1) >> 1);
    }
}

void average(uint8_t* dst, int32_t dstStride, const uint8_t* a, int32_t aStride, const uint8_t* b, int32_t bStride,
             int32_t w, int32_t h) {
    switch (w) {
    case 16: averageBlock<16>(dst, dstStride, a, aStride, b, bStride, h); return;
    case 8: averageBlock<8>(dst, dstStride, a, aStride, b, bStride, h); return;
    case 4: averageBlock<4>(dst, dstStride, a, aStride, b, bStride, h); return;
    default: break;
    }
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            dst[r * dstStride + c] = uint8_t((a[r * aStride + c] + b[r * bStride + c] + 1) >> 1);
}

#if defined(__SSE2__)
inline __m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// The unrounded 6-tap sums of 8 neighbouring positions in 16-bit lanes (range -2550..10710),
// from the six samples p[-2 step] .. p[3 step] of each.
inline __m128i tap8(const uint8_t* p, ptrdiff_t step) {
    const __m128i outer = _mm_add_epi16(load8(p - 2 * step), load8(p + 3 * step));
    const __m128i inner = _mm_add_epi16(load8(p - step), load8(p + 2 * step));
    const __m128i centre = _mm_add_epi16(load8(p), load8(p + step));
    const __m128i twenty = _mm_set1_epi16(20), five = _mm_set1_epi16(5);
    return _mm_add_epi16(_mm_sub_epi16(outer, _mm_mullo_epi16(inner, five)), _mm_mullo_epi16(centre, twenty));
}

inline void store8Rounded(uint8_t* dst, __m128i sum) {
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
}

// 8 x 8 tiles; blocks of another width take the portable member.
void halfHSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    if (w % 8) {
        halfHPortable(dst, dstStride, src, s, w, h);
        return;
    }
    for (int32_t c = 0; c < w; c += 8)
        for (int32_t r = 0; r < h; ++r) store8Rounded(dst + r * dstStride + c, tap8(src + r * s + c, 1));
}

void halfVSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    if (w % 8) {
        halfVPortable(dst, dstStride, src, s, w, h);
        return;
    }
    for (int32_t c = 0; c < w; c += 8)
        for (int32_t r = 0; r < h; ++r) store8Rounded(dst + r * dstStride + c, tap8(src + r * s + c, s));
}

// The vertical pass on 32-bit lanes: a + f - 5 (b + e) + 20 (c + d) of four columns.
inline __m128i centre4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    const __m128i one = _mm_set1_epi16(1), minusFive = _mm_set1_epi16(-5), twenty = _mm_set1_epi16(20);
    const __m128i outer = _mm_madd_epi16(_mm_unpacklo_epi16(a, f), one);
    const __m128i inner = _mm_madd_epi16(_mm_unpacklo_epi16(b, e), minusFive);
    const __m128i centre = _mm_madd_epi16(_mm_unpacklo_epi16(c, d), twenty);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(outer, inner), _mm_add_epi32(centre, _mm_set1_epi32(512)));
    return _mm_srai_epi32(sum, 10);
}

void halfHVSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t w, int32_t h) {
    if (w % 8) {
        halfHVPortable(dst, dstStride, src, s, w, h);
        return;
    }
    for (int32_t c = 0; c < w; c += 8) {
        __m128i m[16 + 5];
        for (int32_t r = 0; r < h + 5; ++r) m[r] = tap8(src + (r - 2) * s + c, 1);
        for (int32_t r = 0; r < h; ++r) {
            const __m128i lo = centre4(m[r], m[r + 1], m[r + 2], m[r + 3], m[r + 4], m[r + 5]);
            const __m128i hi = centre4(_mm_unpackhi_epi64(m[r], m[r]), _mm_unpackhi_epi64(m[r + 1], m[r + 1]),
                                       _mm_unpackhi_epi64(m[r + 2], m[r + 2]), _mm_unpackhi_epi64(m[r + 3], m[r + 3]),
                                       _mm_unpackhi_epi64(m[r + 4], m[r + 4]), _mm_unpackhi_epi64(m[r + 5], m[r + 5]));
            const __m128i words = _mm_packs_epi32(lo, hi);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dstStride + c), _mm_packus_epi16(words, words));
        }
    }
}

void copy16Sse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) {
#pragma GCC unroll 4
    for (int32_t r = 0; r < h; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * dstStride),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * srcStride)));
}

void copy8Sse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t h) {
#pragma GCC unroll 4
    for (int32_t r = 0; r < h; ++r)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dstStride),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * srcStride)));
}

// 8 or 4 samples of a row as 16-bit lanes; only the bytes of the row are read.
inline __m128i loadWords(const uint8_t* p, int32_t w) {
    const __m128i zero = _mm_setzero_si128();
    if (w == 8) return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
}

void chromaBilinearSse2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t fx, int32_t fy,
                        int32_t w, int32_t h) {
    if (w != 8 && w != 4) {
        chromaBilinearPortable(dst, dstStride, src, s, fx, fy, w, h);
        return;
    }
    const __m128i round = _mm_set1_epi16(32);
    auto store = [&](int32_t r, __m128i sum) {
        sum = _mm_srli_epi16(_mm_add_epi16(sum, round), 6);
        const __m128i packed = _mm_packus_epi16(sum, sum);
        if (w == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dstStride), packed);
        } else {
            const int32_t v = _mm_cvtsi128_si32(packed);
            std::memcpy(dst + r * dstStride, &v, 4);
        }
    };
    // A zero fraction leaves out the column or row it weighs zero: the window holds only the
    // samples the block needs, and at the end of a plane nothing lies beyond them.
    if (fx == 0 || fy == 0) {
        const ptrdiff_t next = fx ? 1 : s;
        const int32_t f = fx | fy;
        const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(8 * (8 - f)));
        const __m128i w1 = _mm_set1_epi16(static_cast<int16_t>(8 * f));
        for (int32_t r = 0; r < h; ++r) {
            const uint8_t* p = src + r * s;
            __m128i sum = _mm_mullo_epi16(loadWords(p, w), w0);
            if (f) sum = _mm_add_epi16(sum, _mm_mullo_epi16(loadWords(p + next, w), w1));
            store(r, sum);
        }
        return;
    }
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * (8 - fy)));
    const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(fx * (8 - fy)));
    const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - fx) * fy));
    const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(fx * fy));
    __m128i a = loadWords(src, w), b = loadWords(src + 1, w);
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* next = src + (r + 1) * s;
        const __m128i c = loadWords(next, w), d = loadWords(next + 1, w);
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
        sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
        store(r, sum);
        a = c;
        b = d;
    }
}
void chromaPairSse2(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const uint8_t* srcU, const uint8_t* srcV,
                    int32_t s, int32_t fx, int32_t fy, int32_t w, int32_t h) {
    chromaBilinearSse2(dstU, dstStride, srcU, s, fx, fy, w, h);
    chromaBilinearSse2(dstV, dstStride, srcV, s, fx, fy, w, h);
}
#endif

#if VQ_H264_AVX2
// Pairs of neighbouring samples (p[c], p[c + next]) of w (8 or 4) positions as byte pairs; only
// the bytes of the row and its neighbours are read.
VQ_H264_WIDE inline __m128i samplePairs(const uint8_t* p, ptrdiff_t next, int32_t w) {
    if (w == 8)
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + next)));
    int32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + next, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
}

VQ_H264_WIDE inline void storeRow(uint8_t* dst, __m128i sum, int32_t w) {
    const __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    const __m128i packed = _mm_packus_epi16(v, v);
    if (w == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), packed);
    } else {
        const int32_t x = _mm_cvtsi128_si32(packed);
        std::memcpy(dst, &x, 4);
    }
}

// Each pair of samples times its pair of weights in one multiply-add of bytes (weights up to 64,
// so no sum saturates). A zero fraction leaves out the row or column it weighs zero, so only the
// samples the block needs are read.
VQ_H264_WIDE void chromaBilinearAvx2(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int32_t fx,
                                      int32_t fy, int32_t w, int32_t h) {
    if (w != 8 && w != 4) {
        chromaBilinearPortable(dst, dstStride, src, s, fx, fy, w, h);
        return;
    }
    auto weights = [](int32_t first, int32_t second) {
        return _mm_set1_epi16(static_cast<int16_t>(first | second << 8));
    };
    if (fx == 0 && fy == 0) {
        if (w == 8)
            for (int32_t r = 0; r < h; ++r)
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * dstStride),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * s)));
        else
            for (int32_t r = 0; r < h; ++r) std::memcpy(dst + r * dstStride, src + r * s, 4);
        return;
    }
    if (fy == 0 || fx == 0) {
        const ptrdiff_t next = fx ? 1 : s;
        const int32_t f = fx | fy;
        const __m128i wf = weights(8 * (8 - f), 8 * f);
        for (int32_t r = 0; r < h; ++r)
            storeRow(dst + r * dstStride, _mm_maddubs_epi16(samplePairs(src + r * s, next, w), wf), w);
        return;
    }
    const __m128i top = weights((8 - fx) * (8 - fy), fx * (8 - fy));
    const __m128i bottom = weights((8 - fx) * fy, fx * fy);
    __m128i above = samplePairs(src, 1, w);
    for (int32_t r = 0; r < h; ++r) {
        const __m128i below = samplePairs(src + (r + 1) * s, 1, w);
        storeRow(dst + r * dstStride, _mm_add_epi16(_mm_maddubs_epi16(above, top), _mm_maddubs_epi16(below, bottom)), w);
        above = below;
    }
}
// The byte pairs (p[c], p[c + next]) of 8 positions of each of two planes, the first plane's in
// the low lane.
VQ_H264_WIDE inline __m256i planePairs(const uint8_t* u, const uint8_t* v, ptrdiff_t next) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(samplePairs(u, next, 8)), samplePairs(v, next, 8), 1);
}

VQ_H264_WIDE inline void storePlaneRows(uint8_t* u, uint8_t* v, __m256i sum) {
    const __m256i rounded = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(32)), 6);
    const __m256i packed = _mm256_packus_epi16(rounded, rounded);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(packed, 1));
}

VQ_H264_WIDE inline __m256i pairWeights(int32_t first, int32_t second) {
    return _mm256_set1_epi16(static_cast<int16_t>(first | second << 8));
}

// Both planes' 8-wide blocks at once: the rows of the first plane in the low lane, those of the
// second in the high one, with the single-plane member's arithmetic.
VQ_H264_WIDE void chromaPairAvx2(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const uint8_t* srcU,
                                 const uint8_t* srcV, int32_t s, int32_t fx, int32_t fy, int32_t w, int32_t h) {
    if (w != 8) {
        chromaBilinearAvx2(dstU, dstStride, srcU, s, fx, fy, w, h);
        chromaBilinearAvx2(dstV, dstStride, srcV, s, fx, fy, w, h);
        return;
    }
    if (fx == 0 && fy == 0) {
#pragma GCC unroll 4
        for (int32_t r = 0; r < h; ++r) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dstU + r * dstStride),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcU + r * s)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dstV + r * dstStride),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcV + r * s)));
        }
        return;
    }
    if (fy == 0 || fx == 0) {
        const ptrdiff_t next = fx ? 1 : s;
        const int32_t f = fx | fy;
        const __m256i wf = pairWeights(8 * (8 - f), 8 * f);
        for (int32_t r = 0; r < h; ++r)
            storePlaneRows(dstU + r * dstStride, dstV + r * dstStride,
                           _mm256_maddubs_epi16(planePairs(srcU + r * s, srcV + r * s, next), wf));
        return;
    }
    const __m256i top = pairWeights((8 - fx) * (8 - fy), fx * (8 - fy));
    const __m256i bottom = pairWeights((8 - fx) * fy, fx * fy);
    __m256i above = planePairs(srcU, srcV, 1);
    for (int32_t r = 0; r < h; ++r) {
        const __m256i below = planePairs(srcU + (r + 1) * s, srcV + (r + 1) * s, 1);
        storePlaneRows(dstU + r * dstStride, dstV + r * dstStride,
                       _mm256_add_epi16(_mm256_maddubs_epi16(above, top), _mm256_maddubs_epi16(below, bottom)));
        above = below;
    }
}
#endif

struct KernelSlots {
    std::atomic<decltype(H264InterKernels::copy16)> copy16{copy16Portable};
    std::atomic<decltype(H264InterKernels::copy8)> copy8{copy8Portable};
    std::atomic<decltype(H264InterKernels::halfH)> halfH{halfHPortable};
    std::atomic<decltype(H264InterKernels::halfV)> halfV{halfVPortable};
    std::atomic<decltype(H264InterKernels::halfHV)> halfHV{halfHVPortable};
    std::atomic<decltype(H264InterKernels::chromaBilinear)> chromaBilinear{chromaBilinearPortable};
    std::atomic<decltype(H264InterKernels::chromaBilinearPair)> chromaBilinearPair{chromaPairPortable};
};

KernelSlots& slots() {
    static KernelSlots s;
    return s;
}

} // namespace

H264InterKernels interKernelsFor(uint32_t features) {
    H264InterKernels k;
    k.copy16 = copy16Portable;
    k.copy8 = copy8Portable;
    k.halfH = halfHPortable;
    k.halfV = halfVPortable;
    k.halfHV = halfHVPortable;
    k.chromaBilinear = chromaBilinearPortable;
    k.chromaBilinearPair = chromaPairPortable;
#if defined(__SSE2__)
    if (features & 1) {
        k.copy8 = copy8Sse2;
        k.halfH = halfHSse2;
        k.chromaBilinear = chromaBilinearSse2;
        k.chromaBilinearPair = chromaPairSse2;
    }
    if (features & 4) {
        k.copy16 = copy16Sse2;
        k.halfV = halfVSse2;
        k.halfHV = halfHVSse2;
    }
#if VQ_H264_AVX2
    if ((features & 5) == 5 && __builtin_cpu_supports("avx2")) {
        k.chromaBilinear = chromaBilinearAvx2;
        k.chromaBilinearPair = chromaPairAvx2;
    }
#endif
#else
    (void)features;
#endif
    return k;
}

void selectInterKernels(uint32_t features) {
    const H264InterKernels k = interKernelsFor(features & 0xFF);
    slots().copy16.store(k.copy16, std::memory_order_release);
    slots().copy8.store(k.copy8, std::memory_order_release);
    slots().halfH.store(k.halfH, std::memory_order_release);
    slots().halfV.store(k.halfV, std::memory_order_release);
    slots().halfHV.store(k.halfHV, std::memory_order_release);
    slots().chromaBilinear.store(k.chromaBilinear, std::memory_order_release);
    slots().chromaBilinearPair.store(k.chromaBilinearPair, std::memory_order_release);
}

namespace {

// The luma block at fraction (fx, fy) from its window: src is the full sample (0, 0) of the block
// with every sample its filter reads around it.
void lumaFromWindow(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t s, int fx, int fy, int32_t w,
                    int32_t h) {
    const KernelSlots& k = slots();
    if (fx == 0 && fy == 0) {
        if (w == 16)
            k.copy16.load(std::memory_order_acquire)(dst, dstStride, src, s, h);
        else if (w == 8)
            k.copy8.load(std::memory_order_acquire)(dst, dstStride, src, s, h);
        else
            for (int32_t r = 0; r < h; ++r) std::copy(src + r * s, src + r * s + w, dst + r * dstStride);
        return;
    }
    const auto halfH = k.halfH.load(std::memory_order_acquire);
    const auto halfV = k.halfV.load(std::memory_order_acquire);
    const auto halfHV = k.halfHV.load(std::memory_order_acquire);
    // The half-sample positions b, h and j go straight into the picture.
    if (fx == 2 && fy == 0) return halfH(dst, dstStride, src, s, w, h);
    if (fx == 0 && fy == 2) return halfV(dst, dstStride, src, s, w, h);
    if (fx == 2 && fy == 2) return halfHV(dst, dstStride, src, s, w, h);
    // Every other position averages two samples: a half sample with the full sample next to it,
    // or two half samples. The horizontal half sample is that of the row below for yFrac 3, the
    // vertical one that of the column to the right for xFrac 3.
    uint8_t first[16 * 16], second[16 * 16];
    const uint8_t* other = second;
    int32_t otherStride = 16;
    if (fy == 0) {
        halfH(first, 16, src, s, w, h);
        other = src + (fx == 3 ? 1 : 0);
        otherStride = s;
    } else if (fx == 0) {
        halfV(first, 16, src, s, w, h);
        other = src + (fy == 3 ? s : 0);
        otherStride = s;
    } else if (fx == 2) {
        halfH(first, 16, fy == 3 ? src + s : src, s, w, h);
        halfHV(second, 16, src, s, w, h);
    } else if (fy == 2) {
        halfV(first, 16, fx == 3 ? src + 1 : src, s, w, h);
        halfHV(second, 16, src, s, w, h);
    } else {
        halfH(first, 16, fy == 3 ? src + s : src, s, w, h);
        halfV(second, 16, fx == 3 ? src + 1 : src, s, w, h);
    }
    average(dst, dstStride, first, 16, other, otherStride, w, h);
}

} // namespace

void predictInterLuma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                      int32_t h) {
    const int32_t x0 = x >> 2, y0 = y >> 2;
    const int fx = x & 3, fy = y & 3;
    uint8_t scratch[kMaxWindow * kMaxWindow];
    int32_t s = 0;
    // Only a filtered direction reads beyond the block.
    const uint8_t* src = window(ref, x0, y0, w, h, fx ? kTapsBefore : 0, fx ? 5 : 0, fy ? kTapsBefore : 0, fy ? 5 : 0,
                                scratch, s);
    lumaFromWindow(dst, dstStride, src, s, fx, fy, w, h);
}

void predictInterChroma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                        int32_t h) {
    const int32_t x0 = x >> 3, y0 = y >> 3;
    const int32_t fx = x & 7, fy = y & 7;
    uint8_t scratch[kMaxWindow * kMaxWindow];
    int32_t s = 0;
    const uint8_t* src = window(ref, x0, y0, w, h, 0, fx ? 1 : 0, 0, fy ? 1 : 0, scratch, s);
    slots().chromaBilinear.load(std::memory_order_acquire)(dst, dstStride, src, s, fx, fy, w, h);
}

void predictInterChromaPair(uint8_t* dstU, uint8_t* dstV, int32_t dstStride, const H264RefPlane& u,
                            const H264RefPlane& v, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int32_t x0 = x >> 3, y0 = y >> 3;
    const int32_t fx = x & 7, fy = y & 7;
    const int32_t extraX = fx ? 1 : 0, extraY = fy ? 1 : 0;
    const bool inside = u.width == v.width && u.height == v.height && u.stride == v.stride && x0 >= 0 && y0 >= 0 &&
                        x0 + w + extraX <= u.width && y0 + h + extraY <= u.height;
    if (!inside) {
        predictInterChroma(dstU, dstStride, u, x, y, w, h);
        predictInterChroma(dstV, dstStride, v, x, y, w, h);
        return;
    }
    const auto kernel = slots().chromaBilinear.load(std::memory_order_acquire);
    const ptrdiff_t at = ptrdiff_t(y0) * u.stride + x0;
    kernel(dstU, dstStride, u.samples + at, u.stride, fx, fy, w, h);
    kernel(dstV, dstStride, v.samples + at, v.stride, fx, fy, w, h);
}

void predictInterPartition(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t lumaStride, int32_t chromaStride,
                           const H264RefPicture& ref, int32_t x, int32_t y, int32_t mvx, int32_t mvy, int32_t size) {
    // Luma and chroma positions in quarter and eighth samples are the same number.
    const int32_t px = 4 * x + mvx, py = 4 * y + mvy;
    const int32_t lx = px >> 2, ly = py >> 2;
    // A window that lies inside the plane with the filter's margins on every side is read in place.
    if (lx >= kTapsBefore && ly >= kTapsBefore && lx + size + 3 <= ref.luma.width && ly + size + 3 <= ref.luma.height)
        lumaFromWindow(dstY, lumaStride, ref.luma.samples + ptrdiff_t(ly) * ref.luma.stride + lx, ref.luma.stride,
                       px & 3, py & 3, size, size);
    else
        predictInterLuma(dstY, lumaStride, ref.luma, px, py, size, size);
    const int32_t c = size / 2, cx = px >> 3, cy = py >> 3;
    if (cx >= 0 && cy >= 0 && cx + c + 1 <= ref.u.width && cy + c + 1 <= ref.u.height && ref.u.stride == ref.v.stride &&
        ref.u.width == ref.v.width && ref.u.height == ref.v.height) {
        const ptrdiff_t at = ptrdiff_t(cy) * ref.u.stride + cx;
        slots().chromaBilinearPair.load(std::memory_order_acquire)(dstU, dstV, chromaStride, ref.u.samples + at,
                                                                   ref.v.samples + at, ref.u.stride, px & 7, py & 7,
                                                                   c, c);
    } else {
        predictInterChromaPair(dstU, dstV, chromaStride, ref.u, ref.v, px, py, c, c);
    }
}

} // namespace vq
