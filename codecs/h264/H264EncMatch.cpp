// Block-matching costs of the motion search and the prediction of a macroblock's partitions.
#include "codecs/h264/H264EncInter.h"

#include <atomic>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq {

namespace {

// Sums absolute differences row by row with separate strides, so ref and src may lie in buffers of
// different widths. The total stays small: a 16x16 block gives at most 256 * 255 = 65280.
uint32_t sadPlain(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride, int32_t w,
                  int32_t rows) {
    uint32_t s = 0;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < w; ++x) s += uint32_t(std::abs(ref[y * refStride + x] - src[y * srcStride + x]));
    return s;
}

uint32_t sad16Plain(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride, int32_t rows) {
    return sadPlain(ref, refStride, src, srcStride, 16, rows);
}

uint32_t sad8Plain(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride, int32_t rows) {
    return sadPlain(ref, refStride, src, srcStride, 8, rows);
}

// The vector is in quarter samples. The arithmetic shift rounds towards minus infinity, which
// keeps it consistent with the x & 3 fraction taken by the callers: x = -3 gives whole offset -1
// and fraction 1, that is -0.75. Dividing by 4 would give 0 and break negative vectors.
const uint8_t* movedOrigin(const uint8_t* ref, int32_t refStride, int32_t x, int32_t y) {
    return ref + ptrdiff_t(y >> 2) * refStride + (x >> 2);
}

uint32_t subSadBilinear(const uint8_t* ref, const uint8_t* src, int32_t refStride, int32_t srcStride, int32_t x,
                        int32_t y, int32_t w, int32_t rows) {
    const uint8_t* p = movedOrigin(ref, refStride, x, y);
    const int32_t fx = x & 3, fy = y & 3;
    // The four weights always add up to 16, hence the + 8 and >> 4 for rounding. For fx = 1, fy =
    // 2 they are 6, 2, 6, 2.
    const int32_t wa = (4 - fx) * (4 - fy), wb = fx * (4 - fy), wc = (4 - fx) * fy, wd = fx * fy;
    uint32_t s = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* a = p + r * refStride;
        for (int32_t c = 0; c < w; ++c) {
            // The right and lower neighbours are read even when their weight is zero, so ref must
            // be readable for w + 1 columns and rows + 1 rows.
            const int32_t v = (wa * a[c] + wb * a[c + 1] + wc * a[c + refStride] + wd * a[c + refStride + 1] + 8) >> 4;
            s += uint32_t(std::abs(v - src[r * srcStride + c]));
        }
    }
    return s;
}

// The argument order differs from the whole-sample kernels: both pointers come first, then both
// strides.
uint32_t subSad16Bilinear(const uint8_t* ref, const uint8_t* src, int32_t refStride, int32_t srcStride, int32_t x,
                          int32_t y, int32_t rows) {
    return subSadBilinear(ref, src, refStride, srcStride, x, y, 16, rows);
}

uint32_t subSad8Bilinear(const uint8_t* ref, const uint8_t* src, int32_t refStride, int32_t srcStride, int32_t x,
                         int32_t y, int32_t rows) {
    return subSadBilinear(ref, src, refStride, srcStride, x, y, 8, rows);
}

#if defined(__SSE2__)
// The sub-sample prediction of the packed members: a cascade of rounded averages of the four
// surrounding samples, by position fy * 4 + fx.
inline __m128i cascade(int32_t slot, __m128i a, __m128i b, __m128i c, __m128i d) {
    // _mm_avg_epu8 rounds up at each stage, so nested averages can exceed the bilinear value. At
    // slot 1 with a = 0 and b = 1 the cascade gives 1, while the weighted formula gives (4 + 8) >>
    // 4 = 0. The nesting order is therefore part of the result and cannot be rearranged freely.
    auto avg = [](__m128i u, __m128i v) { return _mm_avg_epu8(u, v); };
    const __m128i p = avg(a, b), q = avg(a, c), r = avg(c, d), s = avg(b, d);
    switch (slot) {
    case 0: return a;
    case 1: return avg(a, p);
    case 2: return p;
    case 3: return avg(b, p);
    case 4: return avg(a, q);
    // Without rounding this comes to 9/16 a, 3/16 b, 3/16 c and 1/16 d, the bilinear weights for
    // fx = fy = 1.
    case 5: return avg(avg(a, p), avg(q, avg(p, r)));
    case 6: return avg(p, avg(p, r));
    case 7: return avg(avg(b, p), avg(avg(p, r), s));
    case 8: return q;
    case 9: return avg(q, avg(q, s));
    case 10: return avg(p, r);
    case 11: return avg(s, avg(q, s));
    case 12: return avg(c, q);
    case 13: return avg(avg(q, avg(p, r)), avg(c, r));
    case 14: return avg(r, avg(p, r));
    default: return avg(avg(avg(p, r), s), avg(d, r));
    }
}

// _mm_sad_epu8 leaves one sum in each 64-bit half, and both are added here. With load8 the upper
// bytes are zero on both sides, so the upper half adds nothing.
inline uint32_t sumSad(__m128i sums) {
    return uint32_t(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

uint32_t sad16Sse2(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride, int32_t rows) {
    __m128i sums = _mm_setzero_si128();
    for (int32_t r = 0; r < rows; ++r)
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load16(ref + r * refStride), load16(src + r * srcStride)));
    return sumSad(sums);
}

uint32_t sad8Sse(const uint8_t* ref, int32_t refStride, const uint8_t* src, int32_t srcStride, int32_t rows) {
    __m128i sums = _mm_setzero_si128();
    for (int32_t r = 0; r < rows; ++r)
        sums = _mm_add_epi64(sums, _mm_sad_epu8(load8(ref + r * refStride), load8(src + r * srcStride)));
    return sumSad(sums);
}

template <bool Wide>
uint32_t subSadCascade(const uint8_t* ref, const uint8_t* src, int32_t refStride, int32_t srcStride, int32_t x,
                       int32_t y, int32_t rows) {
    const uint8_t* p = movedOrigin(ref, refStride, x, y);
    const int32_t slot = (y & 3) * 4 + (x & 3);
    auto load = [](const uint8_t* q) { return Wide ? load16(q) : load8(q); };
    __m128i sums = _mm_setzero_si128();
    // The lower pair of one row becomes the upper pair of the next, so each reference row is
    // loaded once. As in the plain version, one extra row and one extra column are read at
    // whole-sample positions too.
    __m128i a = load(p), b = load(p + 1);
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* next = p + (r + 1) * refStride;
        const __m128i c = load(next), d = load(next + 1);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(cascade(slot, a, b, c, d), load(src + r * srcStride)));
        a = c;
        b = d;
    }
    return sumSad(sums);
}
#endif

// Zero until bindMatchKernels is called, which selects the plain kernels.
std::atomic<uint32_t> gMatchFeatures{0};

} // namespace

// Starts from the plain kernels and replaces members by feature bit. The sums of whole-sample
// kernels agree across sets, but sub-sample costs can differ because of the cascade's rounding, so
// the bits can influence which vector looks cheapest.
H264EncMatchKernels matchKernelsFor(uint32_t features) {
    H264EncMatchKernels k{sad16Plain, sad8Plain, subSad16Bilinear, subSad8Bilinear};
#if defined(__SSE2__)
    if (features & 2) {
        k.sad16 = sad16Sse2; // two 8-byte halves per row give the same sums
        k.sad8 = sad8Sse;
        k.subSad16 = subSadCascade<true>; // the 8-wide cascade on both halves, same samples
        k.subSad8 = subSadCascade<false>;
    }
    // This bit alone replaces just the 16-wide members; the 8-wide ones stay plain.
    if (features & 4) {
        k.sad16 = sad16Sse2;
        k.subSad16 = subSadCascade<true>;
    }
#else
    (void)features;
#endif
    return k;
}

// Builds a fresh table by value on each call, so a table obtained earlier keeps its kernels after
// a later bind. Relaxed order is enough because the feature word is the only data shared.
H264EncMatchKernels boundMatchKernels() { return matchKernelsFor(gMatchFeatures.load(std::memory_order_relaxed)); }

void bindMatchKernels(uint32_t features) { gMatchFeatures.store(features, std::memory_order_relaxed); }

// Returns count, width and height; each shape covers the full 256 luma samples. Any kind not
// listed is treated as one 16x16 partition.
H264EncPartitionShape partitionShape(uint32_t kind) {
    switch (kind) {
    case 0x004103FF: return {2, 16, 8};
    case 0x00420201: return {2, 8, 16};
    case 0x008302FF:
    case 0x008402FF: return {4, 8, 8};
    default: return {1, 16, 16};
    }
}

namespace {

// Partitions run left to right, then top to bottom. Index 3 of the 8x8 shape lands at (8, 8),
// index 1 of 16x8 at (0, 8) and index 1 of 8x16 at (8, 0).
void partitionOrigin(const H264EncPartitionShape& shape, int32_t i, int32_t& ox, int32_t& oy) {
    ox = shape.width == 8 ? 8 * (i & 1) : 0;
    oy = shape.height == 8 ? 8 * (shape.width == 8 ? i >> 1 : i) : 0;
}

} // namespace

// dst points at the macroblock's own corner, while the reference position is absolute, with mbX
// and mbY in luma samples. partitions must hold at least as many entries as the shape's count.
void predictPartitionsLuma(uint32_t kind, uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t mbX,
                           int32_t mbY, const EncoderPartition* partitions) {
    const H264EncPartitionShape shape = partitionShape(kind);
    for (int32_t i = 0; i < shape.count; ++i) {
        int32_t ox, oy;
        partitionOrigin(shape, i, ox, oy);
        // Positions are passed in quarter samples: mbX = 32, ox = 8 and mvX = -3 give 157, or
        // 39.25 samples.
        predictInterLuma(dst + oy * dstStride + ox, dstStride, ref, 4 * (mbX + ox) + partitions[i].mvX,
                         4 * (mbY + oy) + partitions[i].mvY, shape.width, shape.height);
    }
}

void predictPartitionsChroma(uint32_t kind, uint8_t* cbDst, uint8_t* crDst, int32_t dstStride,
                             const H264RefPlane& cbRef, const H264RefPlane& crRef, int32_t mbX, int32_t mbY,
                             const EncoderPartition* partitions) {
    const H264EncPartitionShape shape = partitionShape(kind);
    for (int32_t i = 0; i < shape.count; ++i) {
        int32_t ox, oy;
        partitionOrigin(shape, i, ox, oy);
        const int32_t cx = (mbX + ox) / 2, cy = (mbY + oy) / 2;
        const ptrdiff_t at = ptrdiff_t(oy / 2) * dstStride + ox / 2;
        // Chroma has half the luma resolution, so a quarter-sample luma vector counts eighths of a
        // chroma sample and is added unscaled. With mbX = 32, ox = 8 and mvX = -3, cx is 20 and x
        // is 157, or 19.625 chroma samples, half the luma position.
        const int32_t x = 8 * cx + partitions[i].mvX, y = 8 * cy + partitions[i].mvY;
        predictInterChroma(cbDst + at, dstStride, cbRef, x, y, shape.width / 2, shape.height / 2);
        predictInterChroma(crDst + at, dstStride, crRef, x, y, shape.width / 2, shape.height / 2);
    }
}

} // namespace vq
