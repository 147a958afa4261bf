#include "codecs/h264/H264MotionScan.h"

#include "codecs/h264/CDecoderH264.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq {

bool interStrengthsPortable(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top, uint8_t* bsV,
                            uint8_t* bsH) {
    uint32_t coded = 0;
    for (int k = 0; k < 16; ++k) coded |= uint32_t(r.coefficientCounts[static_cast<size_t>(k)] != 0) << k;
    // bS 1 or 0 from the motion of block p of mp and block q of this macroblock.
    auto motion = [&](const H264MbRecord& mp, int p, int q) -> uint8_t {
        if (mp.refIdx[static_cast<size_t>(p)] != r.refIdx[static_cast<size_t>(q)]) return 1;
        const auto& a = mp.mv[static_cast<size_t>(p)];
        const auto& b = r.mv[static_cast<size_t>(q)];
        return std::abs(a[0] - b[0]) >= 4 || std::abs(a[1] - b[1]) >= 4 ? 1 : 0;
    };
    // A macroblock edge to block p of the neighbour mp.
    auto edge = [&](const H264MbRecord& mp, int p, int q) -> uint8_t {
        if (isIntraKind(mp.kind)) return 4;
        if (mp.coefficientCounts[static_cast<size_t>(p)] || ((coded >> q) & 1)) return 2;
        return motion(mp, p, q);
    };
    // Inside the macroblock: where every block has the same reference and vector (skipped and
    // 16x16 macroblocks), only coded blocks make an edge strong.
    uint32_t differs = 0;
    const uint32_t first = vectorWord(r.mv[0]);
    for (size_t k = 1; k < 16; ++k) differs |= (vectorWord(r.mv[k]) ^ first) | uint8_t(r.refIdx[k] ^ r.refIdx[0]);
    const bool uniform = differs == 0;
    const uint32_t codedV = coded | (coded << 1), codedH = coded | (coded << 4);
    uint8_t any = 0;
    for (int q = 0; q < 16; ++q) {
        if (q & 3) bsV[q] = (codedV >> q) & 1 ? 2 : uniform ? 0 : motion(r, q - 1, q);
        else bsV[q] = left ? edge(*left, q + 3, q) : 0;
        if (q >= 4) bsH[q] = (codedH >> q) & 1 ? 2 : uniform ? 0 : motion(r, q - 4, q);
        else bsH[q] = top ? edge(*top, q + 12, q) : 0;
        any |= bsV[q] | bsH[q];
    }
    return any != 0;
}

uint32_t uniformMotionAreasPortable(const H264MbRecord& r) {
    auto same = [&](int bx, int by, int size) {
        const size_t first = static_cast<size_t>(4 * by + bx);
        uint32_t differs = 0;
        for (int yy = by; yy < by + size; ++yy)
            for (int xx = bx; xx < bx + size; ++xx) {
                const size_t i = static_cast<size_t>(4 * yy + xx);
                differs |= (vectorWord(r.mv[i]) ^ vectorWord(r.mv[first])) | uint8_t(r.refIdx[i] ^ r.refIdx[first]);
            }
        return differs == 0;
    };
    uint32_t areas = same(0, 0, 4) ? 16 : 0;
    for (int q = 0; q < 4; ++q)
        if (same(2 * (q & 1), 2 * (q >> 1), 2)) areas |= 1u << q;
    return areas;
}

#if defined(__SSE2__)
namespace {

inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Per 32-bit lane (one vector): all ones where a component of p and q differs by 4 or more.
// The saturating difference keeps the sign and a magnitude of at least 4, so the full range of
// the components is compared exactly.
inline __m128i vectorsApart(__m128i p, __m128i q) {
    const __m128i d = _mm_subs_epi16(p, q);
    const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(d, _mm_set1_epi16(3)), _mm_cmplt_epi16(d, _mm_set1_epi16(-3)));
    return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
}

// Strengths 2 (coded), else 1 (motion) or 0, of sixteen edges whose p blocks are given by pRef,
// pVectors (four rows of four) and pCoded beside this macroblock's.
inline __m128i strengths(__m128i coded, __m128i pCoded, __m128i ref, __m128i pRef, const __m128i* vectors,
                         const __m128i* pVectors) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i anyCoded = _mm_or_si128(coded, _mm_xor_si128(_mm_cmpeq_epi8(pCoded, zero), _mm_set1_epi8(-1)));
    const __m128i rows01 = _mm_packs_epi32(vectorsApart(pVectors[0], vectors[0]), vectorsApart(pVectors[1], vectors[1]));
    const __m128i rows23 = _mm_packs_epi32(vectorsApart(pVectors[2], vectors[2]), vectorsApart(pVectors[3], vectors[3]));
    const __m128i moved = _mm_or_si128(_mm_packs_epi16(rows01, rows23),
                                       _mm_xor_si128(_mm_cmpeq_epi8(pRef, ref), _mm_set1_epi8(-1)));
    return _mm_or_si128(_mm_and_si128(anyCoded, _mm_set1_epi8(2)), _mm_andnot_si128(anyCoded, _mm_and_si128(moved, _mm_set1_epi8(1))));
}

// The macroblock edge lanes (mask) of bs: 0 without a neighbour, 4 beside an intra one.
inline __m128i macroblockEdge(__m128i bs, __m128i mask, const H264MbRecord* n) {
    if (!n) return _mm_andnot_si128(mask, bs);
    if (isIntraKind(n->kind)) return _mm_or_si128(_mm_andnot_si128(mask, bs), _mm_and_si128(mask, _mm_set1_epi8(4)));
    return bs;
}

} // namespace

bool interStrengths(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top, uint8_t* bsV,
                    uint8_t* bsH) {
    // Missing neighbours read this macroblock; their lanes are cleared at the end.
    const H264MbRecord& l = left ? *left : r;
    const H264MbRecord& t = top ? *top : r;
    const __m128i zero = _mm_setzero_si128();
    const __m128i counts = load16(r.coefficientCounts.data());
    const __m128i coded = _mm_xor_si128(_mm_cmpeq_epi8(counts, zero), _mm_set1_epi8(-1));
    const __m128i ref = load16(r.refIdx.data());
    __m128i mv[4], lmv[4];
    for (int row = 0; row < 4; ++row) {
        mv[row] = load16(r.mv[static_cast<size_t>(4 * row)].data());
        lmv[row] = load16(l.mv[static_cast<size_t>(4 * row)].data());
    }
    const __m128i tmv3 = load16(t.mv[12].data());

    // Vertical edges: p is the block to the left, in the left macroblock for column 0.
    const __m128i column0 = _mm_set1_epi32(0xFF);
    auto besideLeft = [&](__m128i own, __m128i other) {
        return _mm_or_si128(_mm_andnot_si128(column0, _mm_slli_si128(own, 1)), _mm_and_si128(column0, _mm_srli_si128(other, 3)));
    };
    __m128i pmv[4];
    for (int row = 0; row < 4; ++row) pmv[row] = _mm_or_si128(_mm_slli_si128(mv[row], 4), _mm_srli_si128(lmv[row], 12));
    __m128i v = strengths(coded, besideLeft(counts, load16(l.coefficientCounts.data())), ref,
                          besideLeft(ref, load16(l.refIdx.data())), mv, pmv);
    v = macroblockEdge(v, column0, left);

    // Horizontal edges: p is the block above, in the upper macroblock for row 0.
    const __m128i row0 = _mm_srli_si128(_mm_set1_epi8(-1), 12);
    auto besideTop = [&](__m128i own, __m128i other) {
        return _mm_or_si128(_mm_slli_si128(own, 4), _mm_srli_si128(other, 12));
    };
    const __m128i above[4] = {tmv3, mv[0], mv[1], mv[2]};
    __m128i h = strengths(coded, besideTop(counts, load16(t.coefficientCounts.data())), ref,
                          besideTop(ref, load16(t.refIdx.data())), mv, above);
    h = macroblockEdge(h, row0, top);

    _mm_storeu_si128(reinterpret_cast<__m128i*>(bsV), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bsH), h);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, h), zero)) != 0xFFFF;
}
uint32_t uniformMotionAreas(const H264MbRecord& r) {
    // The vectors of one row of blocks to a register.
    __m128i rows[4];
    for (int row = 0; row < 4; ++row) rows[row] = load16(r.mv[static_cast<size_t>(4 * row)].data());
    const __m128i ref = load16(r.refIdx.data());
    // Whole macroblock: every vector and reference equal to those of block 0.
    const __m128i v0 = _mm_shuffle_epi32(rows[0], 0);
    const __m128i all = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(rows[0], v0), _mm_cmpeq_epi32(rows[1], v0)),
                                      _mm_and_si128(_mm_cmpeq_epi32(rows[2], v0), _mm_cmpeq_epi32(rows[3], v0)));
    const __m128i r0 = _mm_set1_epi8(r.refIdx[0]);
    uint32_t areas = _mm_movemask_epi8(all) == 0xFFFF && _mm_movemask_epi8(_mm_cmpeq_epi8(ref, r0)) == 0xFFFF ? 16 : 0;
    // Quadrants: lanes 0-1 and 2-3 of two rows against lane 0 and lane 2 of the upper one.
    for (int half = 0; half < 2; ++half) {
        const __m128i top = rows[2 * half], bottom = rows[2 * half + 1];
        const __m128i firsts = _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 2, 0, 0));
        const int vectors = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(top, firsts), _mm_cmpeq_epi32(bottom, firsts)));
        uint32_t refs;
        std::memcpy(&refs, r.refIdx.data() + 8 * half, 4);
        uint32_t below;
        std::memcpy(&below, r.refIdx.data() + 8 * half + 4, 4);
        const uint32_t leftRef = (refs & 0xFF) * 0x0101u, rightRef = ((refs >> 16) & 0xFF) * 0x01010000u;
        const uint32_t differs = (refs ^ (leftRef | rightRef)) | (below ^ (leftRef | rightRef));
        if ((vectors & 0x00FF) == 0x00FF && (differs & 0x0000FFFF) == 0) areas |= 1u << (2 * half);
        if ((vectors & 0xFF00) == 0xFF00 && (differs & 0xFFFF0000) == 0) areas |= 2u << (2 * half);
    }
    return areas;
}
#else
uint32_t uniformMotionAreas(const H264MbRecord& r) { return uniformMotionAreasPortable(r); }

bool interStrengths(const H264MbRecord& r, const H264MbRecord* left, const H264MbRecord* top, uint8_t* bsV,
                    uint8_t* bsH) {
    return interStrengthsPortable(r, left, top, bsV, bsH);
}
#endif

} // namespace vq
