#include "codecs/h264/H264Deblocking.h"

#include "codecs/h264/H264Transform.h"

#include <algorithm>
#include <cstdlib>

namespace vq {

// Table 8-16.
const uint8_t kDeblockAlpha[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
                                   5,  6,  7,  8,  9,  10, 12, 13, 15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
                                   50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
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

void filterEdgeSegment(uint8_t* q0p, int32_t step, int32_t lineStep, int32_t lines, bool chroma, int32_t bS,
                       int32_t alpha, int32_t beta, int32_t tc0) {
    for (int32_t l = 0; l < lines; ++l) {
        uint8_t* s = q0p + l * lineStep;
        const int32_t p0 = s[-step], p1 = s[-2 * step], q0 = s[0], q1 = s[step];
        if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
        if (chroma) {
            if (bS < 4) {
                const int32_t tc = tc0 + 1;
                const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
                s[-step] = clip1(p0 + delta);
                s[0] = clip1(q0 - delta);
            } else {
                s[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
                s[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
            }
            continue;
        }
        const int32_t p2 = s[-3 * step], q2 = s[2 * step];
        const int32_t ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
        if (bS < 4) {
            const int32_t tc = tc0 + (ap < beta) + (aq < beta);
            const int32_t delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
            s[-step] = clip1(p0 + delta);
            s[0] = clip1(q0 - delta);
            if (ap < beta) s[-2 * step] = static_cast<uint8_t>(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1, -tc0, tc0));
            if (aq < beta) s[step] = static_cast<uint8_t>(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1, -tc0, tc0));
        } else {
            const bool small = std::abs(p0 - q0) < ((alpha >> 2) + 2);
            const int32_t p3 = s[-4 * step], q3 = s[3 * step];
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

void filterSegment(uint8_t* q0, int32_t step, int32_t lineStep, int32_t lines, bool chroma, int32_t bS,
                   int32_t qpAv, int32_t offsetA, int32_t offsetB) {
    if (bS == 0) return;
    const int32_t indexA = std::clamp(qpAv + offsetA, 0, 51);
    const int32_t indexB = std::clamp(qpAv + offsetB, 0, 51);
    const int32_t alpha = kDeblockAlpha[indexA];
    const int32_t beta = kDeblockBeta[indexB];
    if (alpha == 0 || beta == 0) return;
    filterEdgeSegment(q0, step, lineStep, lines, chroma, bS, alpha, beta, bS < 4 ? kDeblockTc0[indexA][bS - 1] : 0);
}

} // namespace

void filterMacroblockEdges(const uint8_t* bsV, const uint8_t* bsH, uint8_t* y, uint8_t* cb, uint8_t* cr,
                           int32_t lumaStride, int32_t filterOffsetA, int32_t filterOffsetB, const H264DeblockQp& qp) {
    const int32_t s = lumaStride;
    const int32_t cs = lumaStride / 2;
    for (int edge = 0; edge < 4; ++edge) {
        const int32_t qpL = edge == 0 ? qp.leftQp : qp.qp;
        const int32_t qpC = edge == 0 ? qp.leftQpC : qp.qpC;
        for (int row = 0; row < 4; ++row) {
            const int32_t bS = bsV[4 * row + edge];
            filterSegment(y + 4 * row * s + 4 * edge, 1, s, 4, false, bS, qpL, filterOffsetA, filterOffsetB);
            if ((edge & 1) == 0) {
                uint8_t* off = nullptr;
                for (uint8_t* plane : {cb, cr}) {
                    off = plane + 2 * row * cs + 2 * edge;
                    filterSegment(off, 1, cs, 2, true, bS, qpC, filterOffsetA, filterOffsetB);
                }
            }
        }
    }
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

} // namespace vq
