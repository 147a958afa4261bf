// The encoder's intra mode decisions on flat, gradient and edge blocks, their tie rules and the
// kernel each 4x4 block is decided with.
#include "codecs/h264/H264EncIntra.h"
#include "codecs/h264/H264EncoderState.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq {
namespace {

// A 4x4 block at row 1, column 1 of a 5 x 9 area whose row 0 and column 0 hold its neighbours.
struct Area4x4 {
    static constexpr int32_t kStride = 16;
    uint8_t samples[6 * kStride] = {};
    uint8_t* block() { return samples + kStride + 1; }
    void fill(uint8_t v) { std::memset(samples, v, sizeof samples); }
};

constexpr Intra4x4Kernel kAllKernels[] = {Intra4x4Kernel::Full,    Intra4x4Kernel::NoTopRight,
                                          Intra4x4Kernel::NoTopLeft, Intra4x4Kernel::TopOnly,
                                          Intra4x4Kernel::LeftOnly, Intra4x4Kernel::None};

TEST(H264EncIntraTest, FlatBlockChoosesThePredictedDcInEveryKernel) {
    Area4x4 a;
    a.fill(128);
    for (H264EncKernelSet set : {H264EncKernelSet::Plain, H264EncKernelSet::Sse2})
        for (Intra4x4Kernel k : kAllKernels) {
            uint16_t dc = 0;
            const uint32_t r =
                intra4x4Decide(k, set, a.block(), Area4x4::kStride, a.block(), Area4x4::kStride, 2, 20, &dc);
            EXPECT_EQ(r & 15, 2u) << int(k);
            EXPECT_EQ(r >> 4, 5u) << "a quarter of the mode cost";
            EXPECT_EQ(dc, 128);
        }
}

TEST(H264EncIntraTest, EqualCostsAreResolvedByTheKernelSetsOrder) {
    Area4x4 a;
    a.fill(90);
    uint16_t dc = 0;
    EXPECT_EQ(intra4x4Decide(Intra4x4Kernel::Full, H264EncKernelSet::Plain, a.block(), 16, a.block(), 16, 2, 0, &dc) &
                  15,
              4u);
    EXPECT_EQ(intra4x4Decide(Intra4x4Kernel::Full, H264EncKernelSet::Sse2, a.block(), 16, a.block(), 16, 2, 0, &dc) &
                  15,
              2u);
    EXPECT_EQ(intra4x4Decide(Intra4x4Kernel::LeftOnly, H264EncKernelSet::Plain, a.block(), 16, a.block(), 16, 2, 0,
                             &dc) &
                  15,
              8u);
}

TEST(H264EncIntraTest, StripesAndEdgesFindTheirDirection) {
    struct Case {
        const char* name;
        Intra4x4Kernel kernel;
        uint32_t mode;
    };
    const Case cases[] = {{"vertical stripes", Intra4x4Kernel::Full, 0},
                          {"horizontal stripes", Intra4x4Kernel::Full, 1},
                          {"vertical stripes, top only", Intra4x4Kernel::TopOnly, 0},
                          {"diagonal edge", Intra4x4Kernel::Full, 4}};
    for (const Case& c : cases) {
        Area4x4 a;
        a.fill(0);
        uint8_t* b = a.block();
        const std::string name = c.name;
        for (int y = -1; y < 4; ++y)
            for (int x = -1; x < 8; ++x) {
                uint8_t v;
                if (name.rfind("vertical", 0) == 0) v = (x & 1) ? 200 : 30;
                else if (name.rfind("horizontal", 0) == 0) v = (y & 1) ? 200 : 30;
                else v = x > y ? 220 : x < y ? 20 : 120;
                b[y * Area4x4::kStride + x] = v;
            }
        uint16_t dc = 0;
        const uint32_t r = intra4x4Decide(c.kernel, H264EncKernelSet::Plain, b, Area4x4::kStride, b, Area4x4::kStride,
                                          2, 8, &dc);
        EXPECT_EQ(r & 15, c.mode) << c.name;
        if (c.mode < 2) {
            EXPECT_EQ(r >> 4, 8u) << c.name << ": a perfect prediction costs only its mode";
        }
    }
}

TEST(H264EncIntraTest, NoneKernelPredicts128) {
    Area4x4 a;
    a.fill(0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) a.block()[y * Area4x4::kStride + x] = uint8_t(130);
    uint16_t dc = 0;
    const uint32_t r =
        intra4x4Decide(Intra4x4Kernel::None, H264EncKernelSet::Plain, a.block(), 16, a.block(), 16, 2, 40, &dc);
    EXPECT_EQ(r, (32u + 10u) << 4 | 2u);
    EXPECT_EQ(dc, 128);
}

TEST(H264EncIntraTest, BlockKernelsFollowTheNeighbourMacroblocks) {
    const uint8_t all = kAvailLeft | kAvailTop | kAvailTopLeft | kAvailTopRight;
    struct Case {
        int block;
        uint8_t available;
        Intra4x4Kernel kernel;
    };
    const Case cases[] = {
        {0, all, Intra4x4Kernel::Full},
        {0, kAvailLeft | kAvailTop, Intra4x4Kernel::NoTopLeft},
        {0, kAvailTop | kAvailTopLeft, Intra4x4Kernel::TopOnly},
        {0, kAvailLeft | kAvailTopLeft, Intra4x4Kernel::LeftOnly},
        {0, 0, Intra4x4Kernel::None},
        {1, kAvailLeft, Intra4x4Kernel::LeftOnly},
        {4, all, Intra4x4Kernel::Full},
        {5, all, Intra4x4Kernel::Full},
        {5, kAvailLeft | kAvailTop | kAvailTopLeft, Intra4x4Kernel::NoTopRight},
        {5, kAvailLeft, Intra4x4Kernel::LeftOnly},
        {2, kAvailTop, Intra4x4Kernel::TopOnly},
        {10, all, Intra4x4Kernel::Full},
        {3, all, Intra4x4Kernel::NoTopRight},
        {13, all, Intra4x4Kernel::NoTopRight},
        {6, 0, Intra4x4Kernel::Full},
        {14, 0, Intra4x4Kernel::Full},
    };
    for (const Case& c : cases)
        EXPECT_EQ(intra4x4KernelFor(c.block, c.available), c.kernel) << "block " << c.block << " " << int(c.available);
}

// A macroblock at (16, 16) of a 48 x 48 reconstructed area with its source beside it.
struct Area16x16 {
    static constexpr int32_t kStride = 48;
    uint8_t recon[48 * 48] = {};
    uint8_t source[256] = {};
    uint8_t* mb() { return recon + 16 * kStride + 16; }
};

TEST(H264EncIntraTest, Intra16x16DecisionsByNeighbours) {
    Area16x16 a;
    // Vertical and horizontal predictions equally far from a flat source: vertical wins.
    std::memset(a.recon, 100, sizeof a.recon);
    std::memset(a.source, 110, sizeof a.source);
    uint8_t dc = 0;
    const uint8_t all = kAvailLeft | kAvailTop | kAvailTopLeft;
    uint32_t r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, all, &dc);
    EXPECT_EQ(r & 3, 0u);
    EXPECT_EQ(r >> 2, 256u * 10);
    EXPECT_EQ(dc, 100);
    r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, 0, &dc);
    EXPECT_EQ(r, (256u * 18) << 2 | 2u);
    EXPECT_EQ(dc, 128);
    // A plane: the neighbours and the source follow one ramp; plane mode fits exactly, but not
    // without the top-left neighbour.
    for (int y = -1; y < 16; ++y)
        for (int x = -1; x < 16; ++x) a.mb()[y * Area16x16::kStride + x] = uint8_t(60 + 4 * x + 3 * y);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) a.source[16 * y + x] = uint8_t(60 + 4 * x + 3 * y);
    r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, all, &dc);
    EXPECT_EQ(r & 3, 3u);
    EXPECT_LT(r >> 2, 64u);
    r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, kAvailLeft | kAvailTop, &dc);
    EXPECT_NE(r & 3, 3u);
    // Left only: the first column matching the left neighbours does not make it horizontal when
    // the other columns hold the left neighbours' mean.
    for (int y = 0; y < 16; ++y) {
        a.mb()[y * Area16x16::kStride - 1] = uint8_t(40 + 8 * y);
        for (int x = 0; x < 16; ++x) a.source[16 * y + x] = uint8_t(x == 0 ? 40 + 8 * y : 100);
    }
    r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, kAvailLeft, &dc);
    EXPECT_EQ(r & 3, 2u);
    EXPECT_EQ(dc, 100);
    // Equal costs of horizontal and DC go to horizontal, the lower mode.
    for (int y = 0; y < 16; ++y) a.mb()[y * Area16x16::kStride - 1] = 100;
    r = intra16x16Decide(a.source, 16, a.mb(), Area16x16::kStride, kAvailLeft, &dc);
    EXPECT_EQ(r & 3, 1u);
}

TEST(H264EncIntraTest, ChromaDecisionsByNeighbours) {
    Area16x16 a;
    std::memset(a.recon, 70, sizeof a.recon);
    uint8_t source[64];
    std::memset(source, 80, sizeof source);
    uint16_t costs[4] = {};
    uint8_t dc[4] = {};
    chromaDecide(source, 8, a.mb(), Area16x16::kStride, kAvailLeft, costs, dc);
    chromaDecide(source, 8, a.mb(), Area16x16::kStride, kAvailLeft, costs, dc);
    EXPECT_EQ(costs[2], 65535);
    EXPECT_EQ(costs[3], 65535);
    EXPECT_EQ(costs[0], costs[1]);
    EXPECT_EQ(chromaModeOf(costs), 0) << "DC before horizontal at equal cost";
    for (int q = 0; q < 4; ++q) EXPECT_EQ(dc[q], 70);
    // Rows that follow the left column make horizontal the cheapest.
    for (int y = 0; y < 8; ++y) {
        a.mb()[y * Area16x16::kStride - 1] = uint8_t(20 + 25 * y);
        std::memset(source + 8 * y, 20 + 25 * y, 8);
    }
    std::memset(costs, 0, sizeof costs);
    chromaDecide(source, 8, a.mb(), Area16x16::kStride, kAvailLeft | kAvailTop | kAvailTopLeft, costs, dc);
    EXPECT_EQ(chromaModeOf(costs), 1);
    EXPECT_EQ(costs[1], 0);
}

} // namespace
} // namespace vq
