// The scans of inter macroblock records: the sixteen-lane forms against the block-at-a-time ones
// on random records, and a hand-set macroblock whose strengths are known.
#include "codecs/h264/CDecoderH264.h"
#include "codecs/h264/H264MotionScan.h"

#include <gtest/gtest.h>

#include <random>

namespace vq {
namespace {

struct RecordShape {
    const char* name;
    int32_t vectorSpread; // components drawn from [-spread, spread], or the int16 ends when 0
    int32_t refs;         // reference indices drawn from [0, refs)
    uint32_t codedPercent;
    uint32_t intraNeighbourPercent;
};

H264MbRecord randomRecord(std::mt19937& rng, const RecordShape& shape, bool mayBeIntra) {
    H264MbRecord r;
    r.sliceStamp = 0;
    r.kind = mayBeIntra && rng() % 100 < shape.intraNeighbourPercent ? kMbKindIntra4x4 : kMbKindInter16x16;
    // Blocks share motion in 8x8 quadrants or in the whole macroblock often, as partitions do.
    const uint32_t grouping = rng() % 3;
    for (size_t k = 0; k < 16; ++k) {
        const size_t owner = grouping == 0 ? k : grouping == 1 ? (k & 0b1010) : 0;
        if (owner != k) {
            r.mv[k] = r.mv[owner];
            r.refIdx[k] = r.refIdx[owner];
        } else {
            for (auto& c : r.mv[k])
                c = shape.vectorSpread ? int16_t(int32_t(rng() % (2 * shape.vectorSpread + 1)) - shape.vectorSpread)
                                       : int16_t((rng() & 1 ? INT16_MAX : INT16_MIN) + int32_t(rng() % 4) - 1);
            r.refIdx[k] = int8_t(rng() % uint32_t(shape.refs));
        }
        r.coefficientCounts[k] = rng() % 100 < shape.codedPercent ? uint8_t(1 + rng() % 16) : 0;
    }
    return r;
}

TEST(H264MotionScanTest, WideFormsGiveTheBlockResults) {
    const RecordShape shapes[] = {
        {"small vectors, one reference", 5, 1, 20, 10},
        {"wide vectors, three references", 300, 3, 40, 20},
        {"skipped-like, nothing coded", 2, 1, 0, 0},
        {"everything coded", 8, 2, 100, 0},
        {"vectors at the int16 ends", 0, 2, 10, 10},
    };
    std::mt19937 rng(2024);
    for (const RecordShape& shape : shapes) {
        for (int round = 0; round < 400; ++round) {
            const H264MbRecord r = randomRecord(rng, shape, false);
            const H264MbRecord left = randomRecord(rng, shape, true), top = randomRecord(rng, shape, true);
            const H264MbRecord* l = round % 4 == 1 ? nullptr : &left;
            const H264MbRecord* t = round % 4 == 2 ? nullptr : &top;
            uint8_t v0[16], h0[16], v1[16], h1[16];
            const bool any0 = interStrengthsPortable(r, l, t, v0, h0);
            const bool any1 = interStrengths(r, l, t, v1, h1);
            for (int k = 0; k < 16; ++k) {
                ASSERT_EQ(v0[k], v1[k]) << shape.name << ", round " << round << ", vertical edge of block " << k;
                ASSERT_EQ(h0[k], h1[k]) << shape.name << ", round " << round << ", horizontal edge of block " << k;
            }
            ASSERT_EQ(any0, any1) << shape.name << ", round " << round;
            ASSERT_EQ(uniformMotionAreasPortable(r), uniformMotionAreas(r)) << shape.name << ", round " << round;
        }
    }
}

// Block 5 is coded; block 6 moves by 4 quarter samples, block 9 by 3, block 10 by the widest
// difference an int16 can hold; block 15 uses another reference. The left neighbour is intra,
// the upper one inter with a coded block 13 and a vector 4 away at block 15.
TEST(H264MotionScanTest, HandSetMacroblockStrengths) {
    H264MbRecord r, left, top;
    r.kind = top.kind = kMbKindInter16x16;
    left.kind = kMbKindIntra16x16;
    r.coefficientCounts[5] = 2;
    r.mv[6] = {4, 0};
    r.mv[9] = {0, -3};
    r.mv[10] = {INT16_MIN, 0};
    r.mv[11] = {INT16_MIN, 0};
    r.mv[14] = {INT16_MIN, 0};
    r.mv[15] = {INT16_MIN, 0};
    r.refIdx[15] = 1;
    top.coefficientCounts[13] = 1;
    top.mv[15] = {0, 4};
    const uint8_t wantV[16] = {4, 0, 0, 0, 4, 2, 2, 1, 4, 0, 1, 0, 4, 0, 1, 1};
    const uint8_t wantH[16] = {0, 2, 0, 1, 0, 2, 1, 0, 0, 2, 1, 1, 0, 0, 0, 1};
    for (auto fn : {&interStrengthsPortable, &interStrengths}) {
        uint8_t v[16], h[16];
        EXPECT_TRUE(fn(r, &left, &top, v, h));
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(wantV[k], v[k]) << "vertical edge of block " << k;
            EXPECT_EQ(wantH[k], h[k]) << "horizontal edge of block " << k;
        }
        // Without neighbours the macroblock edges stay.
        fn(r, nullptr, nullptr, v, h);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(0, v[4 * k] | h[k]);
    }
    // Quadrant 0 alone keeps one vector (block 6 moved, 10, 11, 14 and 15 differ from block 0).
    H264MbRecord sameRef = r;
    sameRef.refIdx[15] = 0; // blocks 10, 11, 14 and 15 share one vector and now one reference
    for (auto fn : {&uniformMotionAreasPortable, &uniformMotionAreas}) {
        EXPECT_EQ(1u, fn(r));
        EXPECT_EQ(1u | 8u, fn(sameRef));
        EXPECT_EQ(31u, fn(H264MbRecord{}));
    }
}

} // namespace
} // namespace vq
