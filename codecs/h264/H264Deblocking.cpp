/*
 * Smooths the 4x4 block edges of one 16x16 luma macroblock and its two half-size chroma planes in
 * place. Vertical edges are done first, then horizontal ones, which read the samples the first
 * pass left. Each edge has four segments with a strength bS from 0 to 4; the edge's QP plus two
 * offsets picks the alpha, beta and tC0 that decide which lines change and by how much. A portable
 * walk filters segment by segment, while an SSE2 walk takes eight lines at a time and returns to
 * the segment filter where an edge mixes bS 4 with lower strengths. Both share one signature, and
 * an atomic function pointer, initially the portable walk, decides which one deblockMacroblock
 * runs.
 */
#include "codecs/h264/H264Deblocking.h"

#include "codecs/h264/H264Transform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq {

// Table 8-16.
const uint8_t kDeblockAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
                                   5,  6,  7,  8,  9,  10, 12, 13, 15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
                                   50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Looked up with QP plus offset B, while alpha and tC0 use QP plus offset A. Alpha and beta are
// both zero below index 16, so either index under 16 turns the filter off for that edge.
const uint8_t kDeblockBeta[52] = {0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                                  2, 3, 3, 3, 3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Table 8-17.
const uint8_t kDeblockTc0[52][3] = {
    {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},  {0, 0, 1},  {0, 0, 1},  {0, 0, 1},   {0, 0, 1},   {0, 1, 1},   {0, 1, 1},   {1, 1, 1},
    {1, 1, 1},  {1, 1, 1},  {1, 1, 1},  {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 2, 3},
    {1, 2, 3},  {2, 2, 3},  {2, 2, 4},  {2, 3, 4},   {2, 3, 4},   {3, 3, 5},   {3, 4, 6},   {3, 4, 6},
    {4, 5, 7},  {4, 5, 8},  {4, 6, 9},  {5, 7, 10},  {6, 8, 11},  {6, 8, 13},  {7, 10, 14}, {8, 11, 16},
    {9, 12, 18}, {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

// q0p is the first sample on the q side; step moves across the edge and lineStep along it. Luma
// with bS 4 can read four samples on each side, luma with a lower bS three, and chroma two, so
// that many must exist around q0p. The caller has to drop bS 0 beforehand, because here it would
// be filtered like any value below 4. tc0 is not used for bS 4.
void filterEdgeSegment(uint8_t* q0p, int32_t step, int32_t lineStep, int32_t lines, bool chroma, int32_t bS,
                       int32_t alpha, int32_t beta, int32_t tc0) {
    // Each line is judged on its own, so neighbouring lines of a segment may be filtered
    // differently or not at all.
    for (int32_t l = 0; l < lines; ++l) {
        uint8_t* s = q0p + l * lineStep;
        // The samples are copied before anything is written, so all the formulas below work on
        // unfiltered values.
        const int32_t p0 = s[-step], p1 = s[-2 * step], q0 = s[0], q1 = s[step];
        // A large step is taken for real picture detail and kept. The limits themselves are
        // excluded: with alpha 12, a p0/q0 difference of 11 can be filtered and one of 12 cannot.
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        if (chroma) {
            if (bS < 4) {
                // Chroma does not look at p2 and q2, so the bound is simply tC0 + 1; even with tC0
                // 0 a sample can move by one.
                const int32_t tc = tc0 + 1;
                const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
                s[-step] = clip1(p0 + delta);
                s[0] = clip1(q0 - delta);
            } else {
                // The weights 2, 1 and 1 add up to 4, so the result stays within 0..255 and needs
                // no clip.
                s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
                s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
            }
            continue;
        }
        // Read only after the chroma branch has left the iteration, as chroma uses just two
        // samples per side.
        const int32_t p2 = s[-3 * step], q2 = s[2 * step];
        const int32_t ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
        if (bS < 4) {
            // Each flat side widens the bound by one, giving tC0 to tC0 + 2.
            const int32_t tc = tc0 + (ap < beta) + (aq < beta);
            // Example with 60 60 60 | 70 70 70, tC0 1 and beta 4: raw is (40 - 10 + 4) >> 3 = 4,
            // the bound is 3, so p0 becomes 63 and q0 67.
            const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            s[-step] = clip1(p0 + delta);
            s[0] = clip1(q0 - delta);
            // p1 moves towards the mean of p2 and the edge average by at most tC0, so it cannot
            // leave 0..255 and needs no clip1. In the example above (60 + 65 - 120) >> 1 = 2 is
            // cut to 1, giving 61.
            if (ap < beta) s[-2 * step] = static_cast<uint8_t>(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1, -tc0, tc0));
            if (aq < beta) s[step] = static_cast<uint8_t>(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1, -tc0, tc0));
        } else {
            // The long smoothing also asks for a small step: with alpha 12 the limit is 3 + 2 = 5,
            // so a difference of 4 passes and 5 does not.
            const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
            // p3 and q3 feed the outermost averages but are not changed themselves.
            const int32_t p3 = s[-4 * step], q3 = s[3 * step];
            // The two sides are decided separately, so one may get three new samples while the
            // other changes only the sample next to the edge.
            if (ap < beta && small) {
                s[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                s[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
                s[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            } else {
                s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            }
            if (aq < beta && small) {
                s[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                s[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
                s[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            } else {
                s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
            }
        }
    }
}

namespace {

// Turns a QP and the two offsets into the thresholds of one segment and runs the sample filter. QP
// 24 with zero offsets and bS 1 gives alpha 12, beta 4 and tC0 1.
void filterSegment(uint8_t* q0, int32_t step, int32_t lineStep, int32_t lines, bool chroma, int32_t bS,
                   int32_t qpAv, int32_t offsetA, int32_t offsetB) {
    // This also keeps bS - 1 below from becoming a negative column.
    if (bS == 0) return;
    // The offsets can push the sum past either end of the 52-entry tables, hence the clamp.
    const int32_t indexA = std::clamp(qpAv + offsetA, 0, 51);
    const int32_t indexB = std::clamp(qpAv + offsetB, 0, 51);
    const int32_t alpha = kDeblockAlpha[indexA];
    const int32_t beta = kDeblockBeta[indexB];
    // With either threshold at zero no line can pass the strict comparisons, so the walk over the
    // samples is skipped.
    if (alpha == 0 || beta == 0) return;
    // The tC0 table has columns for bS 1 to 3 only, so bS 4 must not index it; it passes 0, which
    // that branch does not read.
    filterEdgeSegment(q0, step, lineStep, lines, chroma, bS, alpha, beta, bS < 4 ? kDeblockTc0[indexA][bS - 1] : 0);
}

} // namespace

// In both strength arrays entry 4 * r + c belongs to the 4x4 block in row r and column c: bsV
// holds the strength of its left edge, bsH that of its top edge. Edge 0 reads up to four luma
// samples of the left or upper neighbour and can rewrite three, so those samples must be there
// whenever its strengths are not zero. The chroma stride is taken as half the luma stride.
void filterMacroblockEdges(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int32_t lumaStride, int32_t filterOffsetA, int32_t filterOffsetB, const H264DeblockQp& qp) {
    const int32_t s = lumaStride;
    const int32_t cs = lumaStride / 2;
    for (int edge = 0; edge < 4; ++edge) {
        // Edge 0 lies between two macroblocks and has QPs of its own; the inner edges use the
        // current macroblock's.
        const int32_t qpL = edge == 0 ? qp.leftQp : qp.qp;
        const int32_t qpC = edge == 0 ? qp.leftQpC : qp.qpC;
        for (int row = 0; row < 4; ++row) {
            const int32_t bS = bsV[4 * row + edge];
            filterSegment(y + 4 * row * s + 4 * edge, 1, s, 4, false, bS, qpL, filterOffsetA, filterOffsetB);
            // Chroma has half the size, so only luma edges 0 and 2 have a counterpart, at chroma
            // columns 0 and 4. Each luma segment of four lines covers two chroma lines and lends
            // them its bS.
            if ((edge & 1) == 0) {
                uint8_t* off = nullptr;
                for (uint8_t* plane : {cb, cr}) {
                    off = plane + 2 * row * cs + 2 * edge;
                    filterSegment(off, 1, cs, 2, true, bS, qpC, filterOffsetA, filterOffsetB);
                }
            }
        }
    }
    // Must start after all the vertical edges are done, since it filters samples they may have
    // changed. The step across the edge is now the stride and the step along it is 1.
    for (int edge = 0; edge < 4; ++edge) {
        const int32_t qpL = edge == 0 ? qp.topQp : qp.qp;
        const int32_t qpC = edge == 0 ? qp.topQpC : qp.qpC;
        for (int col = 0; col < 4; ++col) {
            const int32_t bS = bsH[4 * edge + col];
            filterSegment(y + 4 * edge * s + 4 * col, s, 1, 4, false, bS, qpL, filterOffsetA, filterOffsetB);
            if ((edge & 1) == 0)
                for (uint8_t* plane : {cb, cr})
                    filterSegment(plane + 2 * edge * cs + 2 * col, cs, 1, 2, true, bS, qpC, filterOffsetA,
                                  filterOffsetB);
        }
    }
}

namespace {

#if defined(__SSE2__)
// Sixteen bits leave room for signed differences and for the largest weighted sum, 8 * 255 + 4 =
// 2044.
struct EdgeLines {
    __m128i p2, p1, p0, q0, q1, q2; // eight lines, one sample each in 16-bit lanes
};

// One of the two differences is the positive one, or both are zero, so the signed maximum is the
// distance.
inline __m128i absDiff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }

// The upper bound is applied last, so when low exceeds high the result is high.
inline __m128i clamp3(__m128i v, __m128i low, __m128i high) { return _mm_min_epi16(_mm_max_epi16(v, low), high); }

// The mask must be all ones or all zeros in each lane, as the compare instructions leave it.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The luma filter for bS below 4 (clause 8.7.2.3) on eight lines; tc0 is -1 in the lanes of
// segments with bS 0, which stay as they are.
inline __attribute__((always_inline)) void normalLuma(EdgeLines& v, __m128i alpha, __m128i beta, __m128i tc0) {
    const __m128i zero = _mm_setzero_si128();
    // tC0 must be above -1, which leaves out the bS 0 lanes. A tC0 of 0 stays in, because flat
    // sides can still raise the bound to 1 or 2.
    const __m128i filtered = _mm_and_si128(
        _mm_and_si128(_mm_cmplt_epi16(absDiff(v.p0, v.q0), alpha), _mm_cmplt_epi16(absDiff(v.p1, v.p0), beta)),
        _mm_and_si128(_mm_cmplt_epi16(absDiff(v.q1, v.q0), beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1))));
    if (_mm_movemask_epi8(filtered) == 0) return;
    const __m128i ap = _mm_cmplt_epi16(absDiff(v.p2, v.p0), beta);
    const __m128i aq = _mm_cmplt_epi16(absDiff(v.q2, v.q0), beta);
    // A true compare is -1 in its lane, so subtracting the masks adds one per flat side: 1 - (-1)
    // - (-1) = 3.
    const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
    // The shift has to be arithmetic, as the sum is negative when q0 is well below p0.
    const __m128i raw = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v.q0, v.p0), 2), _mm_sub_epi16(v.p1, v.q1)),
                      _mm_set1_epi16(4)),
        3);
    const __m128i delta = clamp3(raw, _mm_sub_epi16(zero, tc), tc);
    // The instruction rounds up, which matches (p0 + q0 + 1) >> 1 of the segment filter.
    const __m128i average = _mm_avg_epu16(v.p0, v.q0);
    // In bS 0 lanes the bounds are crossed, 1 and -1, and the clamped value is meaningless; the
    // final select discards it.
    const __m128i minusTc0 = _mm_sub_epi16(zero, tc0);
    const __m128i p1 = _mm_add_epi16(
        v.p1, clamp3(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(v.p2, average), _mm_slli_epi16(v.p1, 1)), 1),
                     minusTc0, tc0));
    const __m128i q1 = _mm_add_epi16(
        v.q1, clamp3(_mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(v.q2, average), _mm_slli_epi16(v.q1, 1)), 1),
                     minusTc0, tc0));
    const __m128i low = zero, high = _mm_set1_epi16(255);
    const __m128i p0 = clamp3(_mm_add_epi16(v.p0, delta), low, high);
    const __m128i q0 = clamp3(_mm_sub_epi16(v.q0, delta), low, high);
    // The fields are overwritten only here, once all results have been computed from the
    // unfiltered samples. A flat side alone is not enough for p1 or q1 to change; the line itself
    // must be filtered too.
    v.p1 = select(_mm_and_si128(filtered, ap), p1, v.p1);
    v.q1 = select(_mm_and_si128(filtered, aq), q1, v.q1);
    v.p0 = select(filtered, p0, v.p0);
    v.q0 = select(filtered, q0, v.q0);
}

// The luma filter for bS 4 (clause 8.7.2.4) on eight lines with p3 and q3 beside them.
void strongLuma(EdgeLines& v, __m128i p3, __m128i q3, __m128i alpha, __m128i beta) {
    const __m128i d = absDiff(v.p0, v.q0);
    const __m128i filtered =
        _mm_and_si128(_mm_cmplt_epi16(d, alpha),
                      _mm_and_si128(_mm_cmplt_epi16(absDiff(v.p1, v.p0), beta), _mm_cmplt_epi16(absDiff(v.q1, v.q0), beta)));
    if (_mm_movemask_epi8(filtered) == 0) return;
    const __m128i small = _mm_cmplt_epi16(d, _mm_add_epi16(_mm_srai_epi16(alpha, 2), _mm_set1_epi16(2)));
    // Contained in the filtered mask, so a lane that failed the thresholds cannot take the long
    // smoothing.
    const __m128i strongP = _mm_and_si128(_mm_and_si128(filtered, small), _mm_cmplt_epi16(absDiff(v.p2, v.p0), beta));
    const __m128i strongQ = _mm_and_si128(_mm_and_si128(filtered, small), _mm_cmplt_epi16(absDiff(v.q2, v.q0), beta));
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
    const __m128i centre = _mm_add_epi16(v.p0, v.q0); // p0 + q0
    // p side: p2 + 2 p1 + 2 p0 + 2 q0 + q1, p2 + p1 + p0 + q0, 2 p3 + 3 p2 + p1 + p0 + q0, and the
    // weak form 2 p1 + p0 + q1; the q side mirrored.
    const __m128i p0s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(v.p2, v.q1), _mm_slli_epi16(_mm_add_epi16(v.p1, centre), 1)), four), 3);
    const __m128i p1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v.p2, v.p1), _mm_add_epi16(centre, two)), 2);
    // 3 p2 is built as 2 (p3 + p2) + p2. All the sums here are non-negative, so logical shifts
    // will do.
    const __m128i p2s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p3, v.p2), 1), _mm_add_epi16(v.p2, v.p1)),
                      _mm_add_epi16(centre, four)),
        3);
    const __m128i p0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.p1, 1), v.p0), _mm_add_epi16(v.q1, two)), 2);
    const __m128i q0s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(v.q2, v.p1), _mm_slli_epi16(_mm_add_epi16(v.q1, centre), 1)), four), 3);
    const __m128i q1s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v.q2, v.q1), _mm_add_epi16(centre, two)), 2);
    const __m128i q2s = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q3, v.q2), 1), _mm_add_epi16(v.q2, v.q1)),
                      _mm_add_epi16(centre, four)),
        3);
    const __m128i q0w = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.q1, 1), v.q0), _mm_add_epi16(v.p1, two)), 2);
    // Every candidate was computed for all eight lanes beforehand; the masks now pick one per
    // lane.
    v.p2 = select(strongP, p2s, v.p2);
    v.p1 = select(strongP, p1s, v.p1);
    // Three outcomes: the long form in strong lanes, the weak form in other filtered lanes, the
    // old sample elsewhere.
    v.p0 = select(strongP, p0s, select(filtered, p0w, v.p0));
    v.q2 = select(strongQ, q2s, v.q2);
    v.q1 = select(strongQ, q1s, v.q1);
    v.q0 = select(strongQ, q0s, select(filtered, q0w, v.q0));
}

// Reads exactly eight bytes, with no alignment needed, and widens them with zeros.
inline __m128i load8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Packing saturates to 0..255; both halves hold the same bytes and only the low eight are written.
inline void store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

// Eight rows of eight bytes (the low halves of in) into eight columns (the low halves of out).
inline __attribute__((always_inline)) void transpose8x8(const __m128i in[8], __m128i out[8]) {
    // Interleaving bytes, then words, then double words gathers each column from the eight rows.
    // Only the low halves of the inputs are used, so callers may pass registers with leftovers in
    // the high half.
    const __m128i a0 = _mm_unpacklo_epi8(in[0], in[1]), a1 = _mm_unpacklo_epi8(in[2], in[3]);
    const __m128i a2 = _mm_unpacklo_epi8(in[4], in[5]), a3 = _mm_unpacklo_epi8(in[6], in[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                          _mm_unpackhi_epi32(b1, b3)};
    // Each c holds two whole columns, the even one low and the odd one high, so the odd one is
    // shifted down.
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = c[i];
        out[2 * i + 1] = _mm_srli_si128(c[i], 8);
    }
}

// The tC0 of each lane: lanes 0-3 from the first segment, lanes 4-7 from the second.
inline __m128i laneTc0(int32_t first, int32_t second) {
    // The intrinsic takes the highest lane first, which is why the second segment is listed before
    // the first.
    return _mm_set_epi16(int16_t(second), int16_t(second), int16_t(second), int16_t(second), int16_t(first),
                         int16_t(first), int16_t(first), int16_t(first));
}

// A luma vertical edge of 16 rows at q (column of q0), two batches of eight rows.
void lumaVerticalEdge(uint8_t* q, int32_t s, __m128i alpha, __m128i beta, const int32_t tc0[4]) {
    for (int half = 0; half < 2; ++half) {
        // Starting four columns left of q0 makes columns 0 to 7 equal p3 p2 p1 p0 q0 q1 q2 q3.
        uint8_t* at = q + 8 * half * s - 4;
        __m128i rows[8], cols[8];
        for (int r = 0; r < 8; ++r) rows[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + r * s));
        transpose8x8(rows, cols);
        const __m128i zero = _mm_setzero_si128();
        EdgeLines v{_mm_unpacklo_epi8(cols[1], zero), _mm_unpacklo_epi8(cols[2], zero), _mm_unpacklo_epi8(cols[3], zero),
                    _mm_unpacklo_epi8(cols[4], zero), _mm_unpacklo_epi8(cols[5], zero), _mm_unpacklo_epi8(cols[6], zero)};
        // Eight rows span two segments of four, so the first half takes tC0 entries 0 and 1, the
        // second 2 and 3.
        normalLuma(v, alpha, beta, laneTc0(tc0[2 * half], tc0[2 * half + 1]));
        cols[2] = _mm_packus_epi16(v.p1, v.p1);
        cols[3] = _mm_packus_epi16(v.p0, v.p0);
        cols[4] = _mm_packus_epi16(v.q0, v.q0);
        cols[5] = _mm_packus_epi16(v.q1, v.q1);
        transpose8x8(cols, rows);
        // Whole eight-byte rows are stored, so the unchanged outer samples are rewritten with
        // their old values; nothing else may be modifying them meanwhile.
        for (int r = 0; r < 8; ++r) _mm_storel_epi64(reinterpret_cast<__m128i*>(at + r * s), rows[r]);
    }
}

// A luma vertical edge of 16 rows whose four segments all have bS 4.
void lumaVerticalStrongEdge(uint8_t* q, int32_t s, __m128i alpha, __m128i beta) {
    for (int half = 0; half < 2; ++half) {
        uint8_t* at = q + 8 * half * s - 4;
        __m128i rows[8], cols[8];
        for (int r = 0; r < 8; ++r) rows[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + r * s));
        transpose8x8(rows, cols);
        const __m128i zero = _mm_setzero_si128();
        EdgeLines v{_mm_unpacklo_epi8(cols[1], zero), _mm_unpacklo_epi8(cols[2], zero), _mm_unpacklo_epi8(cols[3], zero),
                    _mm_unpacklo_epi8(cols[4], zero), _mm_unpacklo_epi8(cols[5], zero), _mm_unpacklo_epi8(cols[6], zero)};
        // Columns 0 and 7, p3 and q3, are only inputs and go back unchanged with the rows.
        strongLuma(v, _mm_unpacklo_epi8(cols[0], zero), _mm_unpacklo_epi8(cols[7], zero), alpha, beta);
        cols[1] = _mm_packus_epi16(v.p2, v.p2);
        cols[2] = _mm_packus_epi16(v.p1, v.p1);
        cols[3] = _mm_packus_epi16(v.p0, v.p0);
        cols[4] = _mm_packus_epi16(v.q0, v.q0);
        cols[5] = _mm_packus_epi16(v.q1, v.q1);
        cols[6] = _mm_packus_epi16(v.q2, v.q2);
        transpose8x8(cols, rows);
        for (int r = 0; r < 8; ++r) _mm_storel_epi64(reinterpret_cast<__m128i*>(at + r * s), rows[r]);
    }
}

// A luma horizontal edge of 16 columns whose four segments all have bS 4.
void lumaHorizontalStrongEdge(uint8_t* q, int32_t s, __m128i alpha, __m128i beta) {
    for (int half = 0; half < 2; ++half) {
        uint8_t* at = q + 8 * half;
        // Rows in memory already are the lanes the filter wants, so horizontal edges need no
        // transpose.
        EdgeLines v{load8(at - 3 * s), load8(at - 2 * s), load8(at - s), load8(at), load8(at + s), load8(at + 2 * s)};
        strongLuma(v, load8(at - 4 * s), load8(at + 3 * s), alpha, beta);
        store8(at - 3 * s, v.p2);
        store8(at - 2 * s, v.p1);
        store8(at - s, v.p0);
        store8(at, v.q0);
        store8(at + s, v.q1);
        store8(at + 2 * s, v.q2);
    }
}

// A luma horizontal edge of 16 columns at q (row of q0), two batches of eight columns.
void lumaHorizontalEdge(uint8_t* q, int32_t s, __m128i alpha, __m128i beta, const int32_t tc0[4]) {
    for (int half = 0; half < 2; ++half) {
        uint8_t* at = q + 8 * half;
        EdgeLines v{load8(at - 3 * s), load8(at - 2 * s), load8(at - s), load8(at), load8(at + s), load8(at + 2 * s)};
        normalLuma(v, alpha, beta, laneTc0(tc0[2 * half], tc0[2 * half + 1]));
        // p2 and q2 are not stored, as the filter for bS below 4 leaves them alone.
        store8(at - 2 * s, v.p1);
        store8(at - s, v.p0);
        store8(at, v.q0);
        store8(at + s, v.q1);
    }
}

// The chroma filter for bS below 4 on eight lines: only p0 and q0 change; tc is tC0 + 1 per
// lane, 0 in the lanes of segments with bS 0, whose Δ is thereby 0.
inline void normalChroma(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta, __m128i tc) {
    const __m128i filtered = _mm_and_si128(
        _mm_cmplt_epi16(absDiff(p0, q0), alpha),
        _mm_and_si128(_mm_cmplt_epi16(absDiff(p1, p0), beta), _mm_cmplt_epi16(absDiff(q1, q0), beta)));
    if (_mm_movemask_epi8(filtered) == 0) return;
    const __m128i zero = _mm_setzero_si128();
    const __m128i raw = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)), _mm_set1_epi16(4)),
        3);
    // Delta is zeroed outside the filtered lanes, so the add and clip below leave those samples as
    // they were.
    const __m128i delta = _mm_and_si128(filtered, clamp3(raw, _mm_sub_epi16(zero, tc), tc));
    const __m128i high = _mm_set1_epi16(255);
    p0 = clamp3(_mm_add_epi16(p0, delta), zero, high);
    q0 = clamp3(_mm_sub_epi16(q0, delta), zero, high);
}

// The chroma filter for bS 4 on eight lines: p0 and q0 from p1, p0, q0 and q1.
inline void strongChroma(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta) {
    // There is no strength test here, so it may only be used when all four segments have bS 4.
    const __m128i filtered = _mm_and_si128(
        _mm_cmplt_epi16(absDiff(p0, q0), alpha),
        _mm_and_si128(_mm_cmplt_epi16(absDiff(p1, p0), beta), _mm_cmplt_epi16(absDiff(q1, q0), beta)));
    if (_mm_movemask_epi8(filtered) == 0) return;
    const __m128i two = _mm_set1_epi16(2);
    const __m128i p0s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
    const __m128i q0s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
    p0 = select(filtered, p0s, p0);
    q0 = select(filtered, q0s, q0);
}

// Either chroma filter; tc is unused by the bS 4 one.
template <bool Strong>
inline void chromaLines(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i alpha, __m128i beta, __m128i tc) {
    // Chosen at compile time, which lets both filters share the loading and storing code of the
    // two edge functions.
    if constexpr (Strong) strongChroma(p1, p0, q0, q1, alpha, beta);
    else normalChroma(p1, p0, q0, q1, alpha, beta, tc);
}

// The tc of each lane of a chroma edge: lanes 2i and 2i + 1 from segment i.
inline __m128i laneTc(const int32_t tc[4]) {
    return _mm_set_epi16(int16_t(tc[3]), int16_t(tc[3]), int16_t(tc[2]), int16_t(tc[2]), int16_t(tc[1]), int16_t(tc[1]),
                         int16_t(tc[0]), int16_t(tc[0]));
}

// A chroma vertical edge of 8 rows at q (column of q0).
template <bool Strong>
void chromaVerticalEdge(uint8_t* q, int32_t cs, __m128i alpha, __m128i beta, __m128i tc) {
    __m128i rows[8];
    for (int r = 0; r < 8; ++r) {
        int32_t v;
        // Copies p1 p0 q0 q1 of one row; memcpy avoids any alignment requirement.
        std::memcpy(&v, q - 2 + r * cs, 4);
        rows[r] = _mm_cvtsi32_si128(v);
    }
    // Eight rows of p1 p0 q0 q1 into the columns p1 | p0 and q0 | q1.
    const __m128i a0 = _mm_unpacklo_epi8(rows[0], rows[1]), a1 = _mm_unpacklo_epi8(rows[2], rows[3]);
    const __m128i a2 = _mm_unpacklo_epi8(rows[4], rows[5]), a3 = _mm_unpacklo_epi8(rows[6], rows[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpacklo_epi16(a2, a3);
    const __m128i p = _mm_unpacklo_epi32(b0, b1), qq = _mm_unpackhi_epi32(b0, b1);
    const __m128i zero = _mm_setzero_si128();
    __m128i p0 = _mm_unpackhi_epi8(p, zero), q0 = _mm_unpacklo_epi8(qq, zero);
    chromaLines<Strong>(_mm_unpacklo_epi8(p, zero), p0, q0, _mm_unpackhi_epi8(qq, zero), alpha, beta, tc);
    // Row r's p0 and q0 as the 16-bit word r.
    const __m128i pairs = _mm_unpacklo_epi8(_mm_packus_epi16(p0, p0), _mm_packus_epi16(q0, q0));
    uint16_t words[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), pairs);
    // On this little-endian platform the low byte of each word is p0, so two bytes written at q -
    // 1 land on p0 and q0, and p1 and q1 are not touched.
    for (int r = 0; r < 8; ++r) std::memcpy(q - 1 + r * cs, &words[r], 2);
}

// A chroma horizontal edge of 8 columns at q (row of q0).
template <bool Strong>
void chromaHorizontalEdge(uint8_t* q, int32_t cs, __m128i alpha, __m128i beta, __m128i tc) {
    __m128i p0 = load8(q - cs), q0 = load8(q);
    chromaLines<Strong>(load8(q - 2 * cs), p0, q0, load8(q + cs), alpha, beta, tc);
    store8(q - cs, p0);
    store8(q, q0);
}

// Whole luma edges with bS below 4 eight lines at a time, and their chroma edges eight lines of
// Cb, then of Cr, at a time; edges holding a bS 4 segment through the segment filter; all in the
// order of the portable walk.
void deblockMacroblockWide(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int32_t lumaStride, int32_t offsetA, int32_t offsetB, const H264DeblockQp& qp) {
    const int32_t s = lumaStride, cs = lumaStride / 2;
    for (int direction = 0; direction < 2; ++direction) {
        const uint8_t* bs = direction == 0 ? bsV : bsH;
        __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bs));
        // All sixteen strengths zero means there is nothing to do in this direction, for luma or
        // chroma.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())) == 0xFFFF) continue;
        // The four strengths of each edge as the bytes of one word: the columns of a vertical
        // edge are gathered by a transpose of the 4 x 4 bytes.
        if (direction == 0) {
            const __m128i t = _mm_unpacklo_epi8(all, _mm_srli_si128(all, 4));                      // 0 4 1 5 ..
            const __m128i u = _mm_unpacklo_epi8(_mm_srli_si128(all, 8), _mm_srli_si128(all, 12)); // 8 12 9 13 ..
            all = _mm_unpacklo_epi16(t, u); // 0 4 8 12 1 5 9 13 ...
        }
        // For horizontal edges the strengths already lie edge by edge, so the bytes are used as
        // loaded.
        uint32_t edges[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(edges), all);
        for (int edge = 0; edge < 4; ++edge) {
            const int32_t qpL = edge == 0 ? (direction == 0 ? qp.leftQp : qp.topQp) : qp.qp;
            const int32_t qpC = edge == 0 ? (direction == 0 ? qp.leftQpC : qp.topQpC) : qp.qpC;
            const uint32_t word = edges[edge];
            if (!word) continue;
            // A strength of 4 or more is a byte with a bit above the lowest two.
            const bool strong = (word & 0xFCFCFCFCu) != 0;
            int32_t segment[4];
            // The lowest byte is the top or left segment.
            for (int i = 0; i < 4; ++i) segment[i] = int32_t((word >> (8 * i)) & 0xFF);
            uint8_t* q = direction == 0 ? y + 4 * edge : y + 4 * edge * s;
            const int32_t indexA = std::clamp(qpL + offsetA, 0, 51), indexB = std::clamp(qpL + offsetB, 0, 51);
            const int32_t alpha = kDeblockAlpha[indexA], beta = kDeblockBeta[indexB];
            // The strong vector filters apply bS 4 to all their lanes, so they need all four
            // segments at 4.
            if (word == 0x04040404u) {
                if (alpha && beta) {
                    const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
                    if (direction == 0) lumaVerticalStrongEdge(q, s, a, b);
                    else lumaHorizontalStrongEdge(q, s, a, b);
                }
            } else if (strong) {
                // A mixed edge such as 4 4 2 0 needs different formulas along its length, so each
                // segment goes through the scalar filter, which looks up its own thresholds.
                for (int i = 0; i < 4; ++i)
                    if (direction == 0) filterSegment(q + 4 * i * s, 1, s, 4, false, segment[i], qpL, offsetA, offsetB);
                    else filterSegment(q + 4 * i, s, 1, 4, false, segment[i], qpL, offsetA, offsetB);
            } else if (alpha && beta) {
                int32_t tc0[4];
                // Strength 0 is marked with -1 because 0 is a real tC0: bS 1 at index 20 has tC0 0
                // and still filters.
                for (int i = 0; i < 4; ++i) tc0[i] = segment[i] ? kDeblockTc0[indexA][segment[i] - 1] : -1;
                const __m128i a = _mm_set1_epi16(int16_t(alpha)), b = _mm_set1_epi16(int16_t(beta));
                if (direction == 0) lumaVerticalEdge(q, s, a, b, tc0);
                else lumaHorizontalEdge(q, s, a, b, tc0);
            }
            // Odd luma edges have no chroma counterpart. The test comes after the luma work, which
            // those edges still need.
            if (edge & 1) continue;
            if (!strong) {
                // The chroma QP may differ from the luma one, so the thresholds are looked up and
                // checked for zero again.
                const int32_t indexAC = std::clamp(qpC + offsetA, 0, 51), indexBC = std::clamp(qpC + offsetB, 0, 51);
                const int32_t alphaC = kDeblockAlpha[indexAC], betaC = kDeblockBeta[indexBC];
                if (!alphaC || !betaC) continue;
                int32_t tc[4];
                // Index 30 with bS 3 gives 2 + 1 = 3. A bS 0 segment gets a bound of 0, so its
                // samples cannot move.
                for (int i = 0; i < 4; ++i) tc[i] = segment[i] ? kDeblockTc0[indexAC][segment[i] - 1] + 1 : 0;
                const __m128i a = _mm_set1_epi16(int16_t(alphaC)), b = _mm_set1_epi16(int16_t(betaC)), t = laneTc(tc);
                for (uint8_t* plane : {cb, cr})
                    if (direction == 0) chromaVerticalEdge<false>(plane + 2 * edge, cs, a, b, t);
                    else chromaHorizontalEdge<false>(plane + 2 * edge * cs, cs, a, b, t);
                continue;
            }
            if (word == 0x04040404u) {
                const int32_t indexAC = std::clamp(qpC + offsetA, 0, 51), indexBC = std::clamp(qpC + offsetB, 0, 51);
                const int32_t alphaC = kDeblockAlpha[indexAC], betaC = kDeblockBeta[indexBC];
                if (!alphaC || !betaC) continue;
                const __m128i a = _mm_set1_epi16(int16_t(alphaC)), b = _mm_set1_epi16(int16_t(betaC));
                // The last argument only fills the tc parameter, which the bS 4 filter does not
                // read.
                for (uint8_t* plane : {cb, cr})
                    if (direction == 0) chromaVerticalEdge<true>(plane + 2 * edge, cs, a, b, a);
                    else chromaHorizontalEdge<true>(plane + 2 * edge * cs, cs, a, b, a);
                continue;
            }
            // Mixed edges again go segment by segment, two chroma lines each. Cb and Cr do not
            // depend on one another, so finishing one plane first gives the same result as
            // alternating.
            for (uint8_t* plane : {cb, cr})
                for (int i = 0; i < 4; ++i) {
                    if (direction == 0)
                        filterSegment(plane + 2 * i * cs + 2 * edge, 1, cs, 2, true, segment[i], qpC, offsetA, offsetB);
                    else
                        filterSegment(plane + 2 * edge * cs + 2 * i, cs, 1, 2, true, segment[i], qpC, offsetA, offsetB);
                }
        }
    }
}
#endif

// A function-local static is initialised once, on first use, even with several threads. It starts
// with the portable walk, so macroblocks can be filtered before any kernel has been selected.
std::atomic<H264DeblockMacroblockFn>& deblockSlot() {
    static std::atomic<H264DeblockMacroblockFn> slot{filterMacroblockEdges};
    return slot;
}

} // namespace

// Only the bit of value 4 matters, and only in builds with SSE2; every other case gets the
// portable walk.
H264DeblockMacroblockFn deblockKernelFor(uint32_t features) {
#if defined(__SSE2__)
    if (features & 4) return deblockMacroblockWide;
#else
    (void)features;
#endif
    return filterMacroblockEdges;
}

// Only the low eight bits of features are passed on. The release store pairs with the acquire load
// in deblockMacroblock; a call already running finishes with the kernel it loaded.
void selectDeblockKernel(uint32_t features) { deblockSlot().store(deblockKernelFor(features & 0xFF), std::memory_order_release); }

// The kernel is loaded once per call, so one macroblock is filtered by a single implementation
// even if the selection changes meanwhile.
void deblockMacroblock(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t lumaStride,
                       int32_t filterOffsetA, int32_t filterOffsetB, const H264DeblockQp& qp) {
    deblockSlot().load(std::memory_order_acquire)(bsV, bsH, y, cb, cr, lumaStride, filterOffsetA, filterOffsetB, qp);
}

} // namespace vq
