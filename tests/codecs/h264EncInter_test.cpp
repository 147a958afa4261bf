// The encoder's inter tools: matching costs of every kernel member, the prediction of chosen
// partitions from the padded reference, vector prediction, the P-macroblock decision and the
// inter boundary strengths.
#include "h264EncTestUtil.h"

#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncMacroblock.h"
#include "codecs/h264/H264EncoderState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <random>
#include <utility>
#include <vector>

namespace vq {
namespace {

constexpr int32_t kStride = 64;

// A 64 x 48 reference block with 16 rows and columns around the origin it hands out.
struct MatchPlane {
    std::vector<uint8_t> samples = std::vector<uint8_t>(kStride * 48);
    uint8_t* origin() { return samples.data() + 16 * kStride + 16; }
};

struct MemberCase {
    uint32_t features;
    bool cascade16, cascade8; // which sub-sample members predict by the averaging cascade
};

class H264EncMatchTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(H264EncMatchTest, FullSamplePositionsGiveTheExactSad) {
    const H264EncMatchKernels k = matchKernelsFor(GetParam().features);
    std::mt19937 rng(3);
    MatchPlane ref;
    for (auto& v : ref.samples) v = uint8_t(rng());
    uint8_t src[16 * 16];
    for (auto& v : src) v = uint8_t(rng());
    uint32_t exact = 0;
    const uint8_t* at = ref.origin() - kStride + 2; // one row up, two samples right
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) exact += uint32_t(std::abs(at[r * kStride + c] - src[16 * r + c]));
    EXPECT_EQ(k.sad16(at, kStride, src, 16, 16), exact);
    EXPECT_EQ(k.subSad16(ref.origin(), src, kStride, 16, 8, -4, 16), exact);
    EXPECT_EQ(k.subSad16(at, src, kStride, 16, 0, 0, 16), exact);
    uint32_t exact8 = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) exact8 += uint32_t(std::abs(at[r * kStride + c] - src[16 * r + c]));
    EXPECT_EQ(k.sad8(at, kStride, src, 16, 8), exact8);
    EXPECT_EQ(k.subSad8(ref.origin(), src, kStride, 16, 8, -4, 8), exact8);
}

TEST_P(H264EncMatchTest, LargestCostFitsEveryMember) {
    const H264EncMatchKernels k = matchKernelsFor(GetParam().features);
    MatchPlane ref;
    std::memset(ref.samples.data(), 255, ref.samples.size());
    uint8_t src[16 * 16] = {};
    EXPECT_EQ(k.sad16(ref.origin(), kStride, src, 16, 16), 65280u);
    EXPECT_EQ(k.subSad16(ref.origin(), src, kStride, 16, 3, 3, 16), 65280u);
    EXPECT_EQ(k.sad8(ref.origin(), kStride, src, 16, 16), 32640u);
    EXPECT_EQ(k.subSad8(ref.origin(), src, kStride, 16, 6, 1, 16), 32640u);
}

// Columns alternating 0, 1: at a quarter position the bilinear weights round the 0-1 pairs down
// to 0, the averaging cascade up to 1; at the centre each rounds its own way.
TEST_P(H264EncMatchTest, SubSamplesRoundAsTheMemberPredicts) {
    const MemberCase c = GetParam();
    const H264EncMatchKernels k = matchKernelsFor(c.features);
    MatchPlane ref;
    for (size_t i = 0; i < ref.samples.size(); ++i) ref.samples[i] = uint8_t(i & 1);
    uint8_t src[16 * 16] = {};
    EXPECT_EQ(k.subSad16(ref.origin(), src, kStride, 16, 1, 0, 16), c.cascade16 ? 256u : 128u);
    EXPECT_EQ(k.subSad8(ref.origin(), src, kStride, 16, 1, 0, 8), c.cascade8 ? 64u : 32u);

    std::mt19937 rng(11);
    for (auto& v : ref.samples) v = uint8_t(rng());
    for (auto& v : src) v = uint8_t(rng());
    const uint8_t* a = ref.origin();
    uint32_t bilinear = 0, averaged = 0;
    for (int r = 0; r < 16; ++r)
        for (int col = 0; col < 16; ++col) {
            const uint8_t* p = a + r * kStride + col;
            const int32_t s = src[16 * r + col];
            bilinear += uint32_t(std::abs(((p[0] + p[1] + p[kStride] + p[kStride + 1] + 2) >> 2) - s));
            const int32_t top = (p[0] + p[1] + 1) >> 1, bottom = (p[kStride] + p[kStride + 1] + 1) >> 1;
            averaged += uint32_t(std::abs(((top + bottom + 1) >> 1) - s));
        }
    EXPECT_EQ(k.subSad16(a, src, kStride, 16, 2, 2, 16), c.cascade16 ? averaged : bilinear);
}

INSTANTIATE_TEST_SUITE_P(Members, H264EncMatchTest,
                         ::testing::Values(MemberCase{0, false, false}, MemberCase{1, false, false},
                                           MemberCase{2, true, true}, MemberCase{4, true, false},
                                           MemberCase{6, true, true}));

// Vectors up to 13 samples outside the picture read the padded border directly; the samples
// equal those predicted from the bare picture, whose edges are extended sample by sample.
TEST(H264EncPartitionPredictionTest, PaddedBorderGivesTheEdgeExtendedPrediction) {
    const int32_t w = 32, h = 32, pad = 16, stride = w + 2 * pad;
    std::vector<uint8_t> padded(size_t(stride) * size_t(h + 2 * pad));
    std::mt19937 rng(5);
    uint8_t* pic = padded.data() + pad * stride + pad;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pic[y * stride + x] = uint8_t(rng());
    for (int y = -pad; y < h + pad; ++y)
        for (int x = -pad; x < w + pad; ++x)
            pic[y * stride + x] = pic[std::clamp(y, 0, h - 1) * stride + std::clamp(x, 0, w - 1)];
    const H264RefPlane bare{pic, stride, w, h};
    const H264RefPlane whole{padded.data(), stride, stride, h + 2 * pad};
    struct Case {
        uint32_t kind;
        EncoderPartition parts[4];
    };
    const Case cases[] = {
        {kMbP16x16, {{0, -4 * 13 - 3, -4 * 13 - 1}}},
        {kMbPSkip, {{0, 4 * 13 + 3, 4 * 13 + 2}}},
        {0x004103FF, {{0, -1, -1}, {0, 6, -9}}},
        {0x00420201, {{0, 0, 8}, {0, -52, 50}}},
        {0x008402FF, {{0, 1, 2}, {0, -3, 0}, {0, 4, 4}, {0, -55, 7}}},
    };
    for (const Case& c : cases)
        for (auto [mbX, mbY] : {std::pair{0, 0}, std::pair{16, 16}}) {
            uint8_t viaBorder[16 * 16], viaEdges[16 * 16];
            predictPartitionsLuma(c.kind, viaBorder, 16, whole, mbX + pad, mbY + pad, c.parts);
            predictPartitionsLuma(c.kind, viaEdges, 16, bare, mbX, mbY, c.parts);
            EXPECT_EQ(0, std::memcmp(viaBorder, viaEdges, sizeof viaBorder)) << std::hex << c.kind;
        }
}

// A full-sample vector moves the block; the chroma block moves by half of it.
TEST(H264EncPartitionPredictionTest, FullSampleVectorsCopyTheMovedBlocks) {
    const int32_t w = 48, h = 48;
    std::vector<uint8_t> luma(size_t(w * h)), cb(size_t(w * h / 4)), cr(size_t(w * h / 4));
    for (int i = 0; i < w * h; ++i) luma[size_t(i)] = uint8_t(i * 7 + i / w);
    for (int i = 0; i < w * h / 4; ++i) cb[size_t(i)] = uint8_t(i * 3), cr[size_t(i)] = uint8_t(i * 5 + 1);
    const EncoderPartition parts[4] = {{0, 8, -16}, {0, -4, 4}};
    uint8_t y[256], u[64], v[64];
    predictPartitionsLuma(0x00420201, y, 16, H264RefPlane{luma.data(), w, w, h}, 16, 16, parts);
    predictPartitionsChroma(0x00420201, u, v, 8, H264RefPlane{cb.data(), w / 2, w / 2, h / 2},
                            H264RefPlane{cr.data(), w / 2, w / 2, h / 2}, 16, 16, parts);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const int dx = c < 8 ? 2 : -1, dy = c < 8 ? -4 : 1;
            ASSERT_EQ(y[16 * r + c], luma[size_t((16 + r + dy) * w + 16 + c + dx)]) << r << "," << c;
        }
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            if (c >= 4) continue; // the right half moves by half a chroma sample
            ASSERT_EQ(u[8 * r + c], cb[size_t((8 + r - 2) * (w / 2) + 8 + c + 1)]);
            ASSERT_EQ(v[8 * r + c], cr[size_t((8 + r - 2) * (w / 2) + 8 + c + 1)]);
        }
}

// An encoder of 64x48 pictures (4 x 3 macroblocks) after its first picture, whose records the
// cases set up by hand.
class H264EncRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        enc.set(200, 0);
        enc.set(251, 12);
        enc.encode(std::string(64 * 48 * 3 / 2, char(128)), 64, 48);
        e = static_cast<H264EncoderState*>(enc.handle);
        ASSERT_TRUE(e->currentPicture);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                EncoderMacroblock& m = e->mbAt(x, y);
                m.kind = kMbP16x16;
                m.partitions[0] = EncoderPartition{0, 0, 0};
                m.sliceId = 0;
                m.codedBlocks = 0;
                m.qp = m.chromaQp = 30;
                m.available = uint8_t((x > 0 ? kAvailLeft : 0) | (y > 0 ? kAvailTop : 0) |
                                      (y > 0 && x < 3 ? kAvailTopRight : 0) | (x > 0 && y > 0 ? kAvailTopLeft : 0));
            }
    }
    void setMotion(int32_t x, int32_t y, int32_t refIdx, int16_t mvX, int16_t mvY, uint32_t cost = 100) {
        EncoderMacroblock& m = e->mbAt(x, y);
        m.kind = refIdx < 0 ? kMbIntra16x16 : kMbP16x16;
        m.partitions[0] = EncoderPartition{refIdx, mvX, mvY};
        m.cost = cost;
    }
    static std::pair<int32_t, int32_t> unpack(uint32_t v) { return {int16_t(v & 0xFFFF), int16_t(v >> 16)}; }

    test::TestEncoder enc;
    H264EncoderState* e = nullptr;
};

// Neighbours of macroblock (1, 1): A (0, 1), B (1, 0), C (2, 0), D (0, 0).
TEST_F(H264EncRecordTest, VectorPredictionFollowsTheNeighbours) {
    struct Case {
        const char* what;
        int32_t a[3], b[3], c[3], d[3]; // refIdx, x, y (refIdx -1: intra)
        uint8_t available;
        int32_t x, y;
        uint32_t cost;
    };
    const uint8_t all = kAvailLeft | kAvailTop | kAvailTopRight | kAvailTopLeft;
    const Case cases[] = {
        {"median", {0, 4, 0}, {0, 8, 4}, {0, -4, 12}, {0, 0, 0}, all, 4, 4, 10},
        {"only B refers to 0", {-1, 0, 0}, {0, 8, 4}, {-1, 0, 0}, {0, 0, 0}, all, 8, 4, 20},
        {"C missing: D instead", {0, 4, 0}, {0, 8, 4}, {0, 99, 99}, {0, -4, 12}, all & ~kAvailTopRight, 4, 4, 10},
        {"only A there", {0, 5, -3}, {0, 8, 4}, {0, 8, 4}, {0, 8, 4}, kAvailLeft, 5, -3, 10},
        {"nothing there", {0, 5, -3}, {0, 8, 4}, {0, 8, 4}, {0, 8, 4}, 0, 0, 0, 0},
        {"all intra", {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {0, 0, 0}, all, 0, 0, 0},
    };
    for (const Case& c : cases) {
        setMotion(0, 1, c.a[0], int16_t(c.a[1]), int16_t(c.a[2]), 10);
        setMotion(1, 0, c.b[0], int16_t(c.b[1]), int16_t(c.b[2]), 20);
        setMotion(2, 0, c.c[0], int16_t(c.c[1]), int16_t(c.c[2]), 30);
        setMotion(0, 0, c.d[0], int16_t(c.d[1]), int16_t(c.d[2]), 40);
        for (auto* n : {&e->mbAt(0, 1), &e->mbAt(1, 0), &e->mbAt(2, 0), &e->mbAt(0, 0)})
            if (n->kind == kMbIntra16x16) n->cost = 0;
        e->mbAt(1, 1).available = c.available;
        uint32_t cost = 12345;
        EXPECT_EQ(unpack(predict16x16(*e, 1, 1, 0, &cost)), std::pair(c.x, c.y)) << c.what;
        EXPECT_EQ(cost, c.cost) << c.what;
    }
}

// Halved partitions take the neighbour in their direction when it refers to the same picture;
// the later partitions see the earlier ones of their own macroblock.
TEST_F(H264EncRecordTest, HalvedPartitionsPredictFromTheirDirection) {
    setMotion(0, 1, 0, 4, 0);   // A
    setMotion(1, 0, 0, 8, 4);   // B
    setMotion(2, 0, 0, -4, 12); // C
    setMotion(0, 0, 0, 40, 40); // D
    EncoderMacroblock& m = e->mbAt(1, 1);
    m.partitions[0] = EncoderPartition{0, 20, -8};
    m.partitions[1] = EncoderPartition{0, -16, 4};
    m.partitions[2] = EncoderPartition{0, 2, 2};
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP16x8, 0, 0)), std::pair(8, 4)) << "upper: B";
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP16x8, 1, 0)), std::pair(4, 0)) << "lower: A";
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP8x16, 0, 0)), std::pair(4, 0)) << "left: A";
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP8x16, 1, 0)), std::pair(-4, 12)) << "right: C";
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP8x8Ref0, 3, 0)), std::pair(2, 2))
        << "last quadrant: median of its own quadrants 2, 1 and 0";
    setMotion(1, 0, -1, 0, 0);
    EXPECT_EQ(unpack(partitionPredictor(*e, 1, 1, kMbP16x8, 0, 0)), std::pair(0, 0))
        << "upper with an intra B: median of A, B and C";
}

TEST_F(H264EncRecordTest, SkipVectorIsZeroBesideAStillNeighbour) {
    setMotion(0, 1, 0, 8, 4);
    setMotion(1, 0, 0, 8, 4);
    setMotion(2, 0, 0, 8, 4);
    EncoderPartition v = skipVector(*e, 1, 1);
    EXPECT_EQ(std::tuple(v.refIdx, v.mvX, v.mvY), std::tuple(0, 8, 4));
    setMotion(1, 0, 0, 0, 0);
    v = skipVector(*e, 1, 1);
    EXPECT_EQ(std::tuple(v.mvX, v.mvY), std::tuple(0, 0)) << "top neighbour still with reference 0";
    setMotion(1, 0, -1, 0, 0);
    setMotion(2, 0, 0, -4, 12);
    v = skipVector(*e, 1, 1);
    EXPECT_EQ(std::tuple(v.mvX, v.mvY), std::tuple(0, 4)) << "an intra top neighbour is not still: median";
    e->mbAt(1, 1).available &= uint8_t(~kAvailLeft);
    v = skipVector(*e, 1, 1);
    EXPECT_EQ(std::tuple(v.mvX, v.mvY), std::tuple(0, 0)) << "left neighbour missing";
    // An intra top-right macroblock of another slice is missing, not intra: D takes its place,
    // as a decoder derives it.
    e->mbAt(1, 1).available = kAvailLeft | kAvailTop | kAvailTopLeft;
    setMotion(1, 0, 0, 4, 0);
    setMotion(2, 0, -1, 0, 0);
    e->mbAt(2, 0).sliceId = 7;
    setMotion(0, 0, 0, 12, 12);
    v = skipVector(*e, 1, 1);
    EXPECT_EQ(std::tuple(v.mvX, v.mvY), std::tuple(8, 4));
}

// The reference picture of the fixture with a smooth texture; the source is either the same
// picture or the picture moved by (dx, dy) samples.
class H264EncDecisionTest : public H264EncRecordTest {
protected:
    void texture(int32_t dx, int32_t dy) {
        e->referencePicture = e->currentPicture;
        uint8_t* ref = e->lumaOf(e->referencePicture);
        const int32_t s = e->lumaStride;
        auto sample = [](int32_t x, int32_t y) {
            return uint8_t(128 + 50 * std::sin(0.31 * x + 0.05 * y) + 50 * std::cos(0.23 * y - 0.04 * x));
        };
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x) ref[y * s + x] = sample(x, y);
        padReference(e->referencePicture->pixels, e->lumaOrigin, e->cbOrigin, e->crOrigin, s, 48);
        source.assign(64 * 48 * 3 / 2, 128);
        for (int32_t y = 0; y < 48; ++y)
            for (int32_t x = 0; x < 64; ++x)
                source[size_t(y * 64 + x)] = ref[(std::clamp(y + dy, -16, 63)) * s + std::clamp(x + dx, -16, 79)];
        e->sourceLuma = source.data();
    }
    uint32_t decide(int32_t x, int32_t y, int32_t qp) {
        MacroblockCodingRecord coding;
        EncoderMacroblock& m = e->mbAt(x, y);
        m.qp = uint8_t(qp);
        return pMacroblockDecision(*e, x, y, 0, m, coding, qp, 0);
    }
    std::vector<uint8_t> source;
};

TEST_F(H264EncDecisionTest, StillMacroblockIsSkippedAtOnce) {
    texture(0, 0);
    EXPECT_EQ(decide(1, 1, 12), kMbPSkip);
    EXPECT_EQ(e->mbAt(1, 1).cost, 0u);
    e->skipEnabled = 0;
    EXPECT_EQ(decide(1, 1, 12), kMbP16x16) << "no P_Skip without skipping";
    EXPECT_EQ(std::tuple(e->mbAt(1, 1).partitions[0].mvX, e->mbAt(1, 1).partitions[0].mvY), std::tuple(0, 0));
}

TEST_F(H264EncDecisionTest, SearchFindsTheMovement) {
    for (uint8_t fast : {1, 0}) {
        texture(3, -2);
        e->fastDecision = fast;
        for (auto [x, y] : {std::pair{1, 1}, std::pair{2, 1}}) {
            e->mbAt(x, y).partitions[0] = EncoderPartition{0, 0, 0};
            const uint32_t kind = decide(x, y, 26);
            const EncoderPartition& p = e->mbAt(x, y).partitions[0];
            EXPECT_EQ(kind, kMbP16x16) << int(fast);
            EXPECT_EQ(std::tuple(p.refIdx, p.mvX, p.mvY), std::tuple(0, 12, -8)) << int(fast);
        }
    }
}

// A skip vector beyond the window (more than 12 rows) is not usable; the searched vector wins.
TEST_F(H264EncDecisionTest, SkipVectorOutsideTheWindowIsNotTaken) {
    texture(3, -2);
    setMotion(0, 1, 0, 12, -4 * 14);
    setMotion(1, 0, 0, 12, -4 * 14);
    setMotion(2, 0, 0, 12, -4 * 14);
    EXPECT_EQ(decide(1, 1, 26), kMbP16x16);
    const EncoderPartition& p = e->mbAt(1, 1).partitions[0];
    EXPECT_EQ(std::tuple(p.mvX, p.mvY), std::tuple(12, -8));
}

TEST_F(H264EncRecordTest, BoundaryStrengthsOfInterMacroblocks) {
    uint8_t v[16], h[16];
    H264DeblockQp qp;
    boundaryStrengths(*e, 0, 0, false, v, h, qp);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(v[k] | h[k], 0) << "first macroblock, block " << k;
    EXPECT_EQ(qp.leftQp, 0);

    setMotion(0, 1, 0, 0, 0);
    setMotion(1, 1, 0, 3, 0);
    setMotion(1, 0, -1, 0, 0);
    e->mbAt(1, 0).qp = 20;
    boundaryStrengths(*e, 1, 1, false, v, h, qp);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[4 * i], 0) << "vectors 3 quarter samples apart";
        EXPECT_EQ(h[i], 4) << "intra macroblock above";
    }
    EXPECT_EQ(qp.topQp, 25);
    setMotion(1, 1, 0, 4, 0);
    e->mbAt(1, 1).codedBlocks = 1u << 2; // block (0, 1) in quadrant order
    boundaryStrengths(*e, 1, 1, false, v, h, qp);
    EXPECT_EQ(std::vector<int>(v, v + 16), (std::vector<int>{1, 0, 0, 0, 2, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(h[4], 2);
    EXPECT_EQ(h[8], 2);
    EXPECT_EQ(h[5], 0);
    e->mbAt(1, 0).sliceId = 3;
    boundaryStrengths(*e, 1, 1, true, v, h, qp);
    EXPECT_EQ(h[0] | h[1] | h[2] | h[3], 0) << "edge towards another slice with slice edges kept";
    EXPECT_EQ(qp.topQp, 25);
    e->mbAt(1, 1).kind = kMbIntra4x4;
    boundaryStrengths(*e, 1, 1, false, v, h, qp);
    EXPECT_EQ(std::vector<int>(v, v + 8), (std::vector<int>{4, 3, 3, 3, 4, 3, 3, 3}));
}

} // namespace
} // namespace vq
