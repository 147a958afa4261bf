// The deblocking edge filters on single lines of samples.
#include "codecs/h264/H264Deblocking.h"

#include <gtest/gtest.h>

#include <array>

namespace vq {
namespace {

// p3 p2 p1 p0 | q0 q1 q2 q3 on one row; the filter gets q0.
using Line = std::array<uint8_t, 8>;

Line filtered(Line l, bool chroma, int32_t bS, int32_t alpha, int32_t beta, int32_t tc0) {
    filterEdgeSegment(l.data() + 4, 1, 0, 1, chroma, bS, alpha, beta, tc0);
    return l;
}

TEST(H264DeblockTest, NormalLumaFilterClipsTheStep) {
    const Line in{100, 100, 100, 100, 110, 110, 110, 110};
    EXPECT_EQ(filtered(in, false, 2, 20, 8, 1), (Line{100, 100, 101, 103, 107, 109, 110, 110}));
}

TEST(H264DeblockTest, ZeroAlphaOrBetaChangesNothing) {
    const Line in{100, 100, 100, 100, 102, 102, 102, 102};
    EXPECT_EQ(filtered(in, false, 2, 0, 8, 1), in);
    EXPECT_EQ(filtered(in, false, 2, 20, 0, 1), in);
    EXPECT_EQ(filtered(in, false, 4, 0, 8, 0), in);
}

TEST(H264DeblockTest, StrongFilter) {
    // A small step: three samples each side change.
    EXPECT_EQ(filtered({100, 100, 100, 100, 104, 104, 104, 104}, false, 4, 40, 8, 0),
              (Line{100, 101, 101, 102, 103, 103, 104, 104}));
    // A step of (alpha >> 2) + 2 or more: only p0 and q0 change.
    EXPECT_EQ(filtered({100, 100, 100, 100, 112, 112, 112, 112}, false, 4, 40, 8, 0),
              (Line{100, 100, 100, 103, 109, 112, 112, 112}));
}

TEST(H264DeblockTest, ChromaFiltersOnlyTheNearestSamples) {
    EXPECT_EQ(filtered({100, 100, 100, 100, 110, 110, 110, 110}, true, 2, 20, 8, 1),
              (Line{100, 100, 100, 102, 108, 110, 110, 110})); // tC = tC0 + 1 = 2
    EXPECT_EQ(filtered({100, 100, 100, 100, 110, 110, 110, 110}, true, 4, 20, 8, 0),
              (Line{100, 100, 100, 103, 108, 110, 110, 110}));
}

TEST(H264DeblockTest, LineOutsideTheThresholdsIsKept) {
    const Line in{100, 100, 100, 100, 130, 130, 130, 130}; // |p0 - q0| = 30 >= alpha 20
    EXPECT_EQ(filtered(in, false, 3, 20, 8, 2), in);
}

} // namespace
} // namespace vq
