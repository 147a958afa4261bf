// Residual scaling and inverse transforms, and intra prediction at the edges of what is available.
#include "codecs/h264/H264IntraPrediction.h"
#include "codecs/h264/H264Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vq {
namespace {

// At QP 28 the scale is 16 (28 % 6 = 4) and the left shift is 28 / 6 - 2 = 2. Equal inputs leave
// only the DC output, because the signs of every other basis function cancel.
TEST(H264IntraTransformTest, LumaDcAllOnesAtQp28) {
    int16_t dc[16];
    std::fill(dc, dc + 16, int16_t(1));
    intra16x16DcTransform(dc, 28);
    EXPECT_EQ(dc[0], 1024); // 16 after the transform, (16 x 16) << 2
    for (int i = 1; i < 16; ++i) EXPECT_EQ(dc[i], 0) << i;
}

// A lone DC level spreads unchanged to all sixteen outputs. Below QP 12 the shift goes right and
// needs its rounding term: 10 >> 2 alone would give 2, not 3.
TEST(H264IntraTransformTest, LumaDcBelowQp12RoundsItsShift) {
    int16_t dc[16] = {1};
    intra16x16DcTransform(dc, 0); // every value is 1 x 10, (10 + 2) >> 2
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dc[i], 3) << i;
}

TEST(H264IntraTransformTest, ChromaDcShiftsAroundQp6) {
    struct Case {
        int32_t qpC;
        int16_t expected;
    };
    // The scaled value is halved after the left shift by QP_C / 6: 10 >> 1 = 5, 18 >> 1 = 9, (10
    // << 1) >> 1 = 10 and (11 << 2) >> 1 = 22.
    for (const Case c : {Case{0, 5}, Case{5, 9}, Case{6, 10}, Case{13, 22}}) {
        int16_t dc[4] = {1, 0, 0, 0};
        chromaDcTransform(dc, c.qpC);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(dc[i], c.expected) << "QP_C " << c.qpC;
    }
}

TEST(H264IntraTransformTest, OneDcCoefficientAddsFourAtQp28) {
    int16_t block[16] = {1};
    dequantize4x4(block, 28, false);
    // 1 x (16 << 4) = 256, which the inverse transform rounds to (256 + 32) >> 6 = 4 on each
    // sample.
    EXPECT_EQ(block[0], 256);
    // Rows are 8 samples apart but the block is 4 wide, so columns 4 to 7 reveal a write past the
    // block.
    std::vector<uint8_t> samples(4 * 8, 100);
    addInverseTransform4x4(block, samples.data(), 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(samples[size_t(8 * y + x)], x < 4 ? 104 : 100);
}

TEST(H264IntraTransformTest, DequantisationScalesByPositionClass) {
    int16_t block[16];
    std::fill(block, block + 16, int16_t(1));
    dequantize4x4(block, 7, true); // m 1: 11, 18, 14; shift 1
    EXPECT_EQ(block[0], 1);        // the DC is kept
    // The scale depends on the parity of column and row: both even takes 11 << 1, both odd
    // (position 5) 18 << 1, and mixed (1 and 4) 14 << 1.
    EXPECT_EQ(block[2], 22);
    EXPECT_EQ(block[5], 36);
    EXPECT_EQ(block[1], 28);
    EXPECT_EQ(block[4], 28);
}

// Every QP and position against the clause's product, levels at the ends of their range included
// (the product is cut to 16 bits as the reconstruction reads it).
TEST(H264IntraTransformTest, DequantisationAtEveryQpEqualsTheScaledLevels) {
    const int16_t levels[16] = {1, -1, 7, -300, 2047, -2048, 32767, -32768, 0, 513, -77, 4, 12000, -9000, 3, 255};
    for (int32_t qp = 0; qp <= 51; ++qp)
        for (bool keepDc : {false, true}) {
            int16_t block[16];
            std::copy(levels, levels + 16, block);
            dequantize4x4(block, qp, keepDc);
            for (int i = 0; i < 16; ++i) {
                // The largest magnitude, 32768 x (23 << 8) at QP 51, still fits int32. The cast
                // then keeps the low 16 bits: 32767 at position 6 and QP 0 gives 425971, stored as
                // 32755.
                const int32_t product = int32_t(levels[i]) * (levelScaleAt(qp % 6, i) << (qp / 6));
                const int16_t expected = keepDc && i == 0 ? levels[0] : static_cast<int16_t>(product);
                ASSERT_EQ(block[i], expected) << "QP " << qp << ", position " << i << (keepDc ? ", DC kept" : "");
            }
        }
}

// A 16 x 16 area of a plane with a margin of 8 samples around a block at (8, 8).
struct Plane {
    static constexpr int kStride = 32;
    std::vector<uint8_t> s = std::vector<uint8_t>(kStride * 32, 0);
    // Coordinates are relative to the block and may run from -8 to 23 each way; at(-1, -1) is
    // index 7 * 32 + 7 = 231.
    uint8_t* at(int x, int y) { return s.data() + (8 + y) * kStride + 8 + x; }
};

TEST(H264IntraPredictionTest, FourByFourModeWithoutItsSamplesWritesNothing) {
    Plane p;
    *p.at(0, 0) = 42;
    H264IntraAvailability none;
    EXPECT_FALSE(predictIntra4x4(p.at(0, 0), Plane::kStride, 0, none)); // vertical needs the top row
    EXPECT_FALSE(predictIntra4x4(p.at(0, 0), Plane::kStride, 4, none));
    // Intra 4x4 modes end at 8, so 9 is refused as no mode at all.
    EXPECT_FALSE(predictIntra4x4(p.at(0, 0), Plane::kStride, 9, none));
    EXPECT_EQ(*p.at(0, 0), 42);
    // DC is the one mode that needs no neighbours: it falls back to mid-grey, 128.
    EXPECT_TRUE(predictIntra4x4(p.at(0, 0), Plane::kStride, 2, none));
    EXPECT_EQ(*p.at(3, 3), 128);
}

TEST(H264IntraPredictionTest, DiagonalDownLeftRepeatsTheLastTopSampleWithoutTopRight) {
    Plane p;
    for (int x = 0; x < 8; ++x) *p.at(x, -1) = uint8_t(10 * (x + 1)); // top-right holds 50..80
    H264IntraAvailability a;
    a.top = true;
    // The plane really holds 50..80 to the upper right, so a predictor that ignored the flag would
    // give 78 here as well.
    ASSERT_TRUE(predictIntra4x4(p.at(0, 0), Plane::kStride, 3, a));
    EXPECT_EQ(*p.at(3, 3), 40); // (40 + 3 x 40 + 2) >> 2 from the repeated sample
    a.topRight = true;
    ASSERT_TRUE(predictIntra4x4(p.at(0, 0), Plane::kStride, 3, a));
    EXPECT_EQ(*p.at(3, 3), 78); // (70 + 3 x 80 + 2) >> 2
}

TEST(H264IntraPredictionTest, SixteenBySixteenDcFromTheLeftOnly) {
    Plane p;
    for (int y = 0; y < 16; ++y) *p.at(-1, y) = uint8_t(y < 8 ? 10 : 21);
    for (int x = 0; x < 16; ++x) *p.at(x, -1) = 200; // not available: ignored
    H264IntraAvailability a;
    a.left = true;
    uint8_t out[256];
    ASSERT_TRUE(predictIntra16x16(out, p.at(0, 0), Plane::kStride, 2, a));
    // (248 + 8) >> 4 = 16. Had the upper row of 200 been counted, the result would be (248 + 3200
    // + 16) >> 5 = 108.
    EXPECT_EQ(out[0], (8 * 10 + 8 * 21 + 8) >> 4);
    EXPECT_EQ(out[255], out[0]);
}

TEST(H264IntraPredictionTest, ChromaDcWithOnlyTheUpperSamples) {
    Plane p;
    for (int x = 0; x < 8; ++x) *p.at(x, -1) = uint8_t(x < 4 ? 20 : 60);
    H264IntraAvailability a;
    a.top = true;
    uint8_t out[64];
    ASSERT_TRUE(predictIntraChroma(out, p.at(0, 0), Plane::kStride, 0, a));
    // Each 4x4 block has its own mean; a single mean over the whole upper row would give 40
    // everywhere.
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[8 * 4 + 0], 20); // lower-left block: its own column's upper samples
    EXPECT_EQ(out[8 * 4 + 4], 60);
    EXPECT_EQ(out[4], 60);
    H264IntraAvailability none;
    ASSERT_TRUE(predictIntraChroma(out, p.at(0, 0), Plane::kStride, 0, none));
    EXPECT_EQ(out[63], 128);
}

TEST(H264IntraPredictionTest, PlaneOnAFlatNeighbourhoodIsFlat) {
    Plane p;
    // Starting at -1 sets the corner too, which the plane gradients read. With both gradients
    // zero, each luma sample is (16 x (100 + 100) + 16) >> 5 = 100.
    for (int i = -1; i < 16; ++i) {
        *p.at(i, -1) = 100;
        *p.at(-1, i) = 100;
    }
    H264IntraAvailability all{true, true, true, false};
    uint8_t luma[256], chroma[64];
    ASSERT_TRUE(predictIntra16x16(luma, p.at(0, 0), Plane::kStride, 3, all));
    ASSERT_TRUE(predictIntraChroma(chroma, p.at(0, 0), Plane::kStride, 3, all));
    for (uint8_t v : luma) EXPECT_EQ(v, 100);
    for (uint8_t v : chroma) EXPECT_EQ(v, 100);
}

} // namespace
} // namespace vq
