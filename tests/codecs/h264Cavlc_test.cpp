// CAVLC residual blocks read from hand-made bit strings, and the code tables as prefix codes.
#include "codecs/h264/H264Cavlc.h"
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

// A bit reader over the given bits, followed by a stop bit so that reads past them show.
BitReader readerOf(const std::string& bitString) {
    test::BitWriter w;
    for (char c : bitString)
        if (c == '0' || c == '1') w.u(1, uint32_t(c == '1'));
    w.trailing();
    const auto bytes = w.bytes();
    BitReader r;
    r.alloc(64);
    r.loadNalPayload(bytes.data(), uint32_t(bytes.size()));
    return r;
}

TEST(H264CavlcTest, EveryTableIsAPrefixCodeTheLookupHolds) {
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(coeffTokenTable(c).wellFormed()) << "class " << c;
    EXPECT_TRUE(chromaDcCoeffTokenTable().wellFormed());
    for (int tc = 1; tc <= 15; ++tc) EXPECT_TRUE(totalZerosTable(tc).wellFormed()) << "TotalCoeff " << tc;
    for (int tc = 1; tc <= 3; ++tc) EXPECT_TRUE(chromaDcTotalZerosTable(tc).wellFormed());
    for (int z = 1; z <= 7; ++z) EXPECT_TRUE(runBeforeTable(z).wellFormed()) << "zerosLeft " << z;
}

struct BlockCase {
    const char* name;
    const char* bits;
    int32_t nC, maxNumCoeff;
    int32_t totalCoeff;
    std::vector<std::pair<int, int16_t>> coefficients; // raster position, value
    int64_t bitsLeft;                                   // after the block, stop bit included
};

class H264CavlcBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(H264CavlcBlockTest, BlockIsPlacedAsCoded) {
    const BlockCase& c = GetParam();
    BitReader r = readerOf(c.bits);
    const int64_t before = r.remainingBits();
    int16_t out[16];
    std::fill(out, out + 16, int16_t(77));
    EXPECT_EQ(readCavlcBlock(r, c.nC, c.maxNumCoeff, out), c.totalCoeff);
    int16_t expected[16] = {};
    for (auto [pos, v] : c.coefficients) expected[pos] = v;
    const int n = c.nC < 0 ? 4 : 16;
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], expected[i]) << "position " << i;
    if (c.totalCoeff >= 0) {
        EXPECT_EQ(before - r.remainingBits(), before - c.bitsLeft) << "bits consumed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, H264CavlcBlockTest,
    ::testing::Values(
        BlockCase{"NoCoefficients", "1", 0, 16, 0, {}, 8 - 1},
        BlockCase{"FixedLengthTokenThreeMeansNone", "000011", 8, 16, 0, {}, 8 - 6},
        // One trailing one, negative, one zero before it: scan position 1.
        BlockCase{"OneTrailingOne", "01 1 011", 0, 16, 1, {{1, -1}}, 8 - 6},
        // The same block as an AC block starts at scan position 1: position 2 is raster 4.
        BlockCase{"AcBlockStartsAtScanPositionOne", "01 1 011", 0, 15, 1, {{4, -1}}, 8 - 6},
        // Four chroma DC coefficients: three trailing ones (+ + -), then +2, no total_zeros.
        BlockCase{"ChromaDcWithFourCoefficients", "0000000 001 001", -1, 4, 4, {{0, 2}, {1, -1}, {2, 1}, {3, 1}}, 16 - 13},
        // Two trailing ones with total_zeros 14 do not fit an AC block.
        BlockCase{"ZerosPastTheBlockEndIt", "001 00 000000", 0, 15, -1, {}, 0},
        // nC 8: TotalCoeff 1, no trailing one; level prefix 4 with suffixLength 0 is levelCode 4,
        // plus 2 for a first level after fewer than three trailing ones: +4; then 15 zeros.
        BlockCase{"FirstLevelAfterFewTrailingOnesGrows", "000000 00001 000000001", 8, 16, 1, {{15, 4}}, 24 - 20}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq
