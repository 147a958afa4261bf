// The encoder's inter tools: matching costs of every kernel member, the prediction of chosen
// partitions from the padded reference, vector prediction, the P-macroblock decision and the
// inter boundary strengths.
#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncoderState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

} // namespace
} // namespace vq
