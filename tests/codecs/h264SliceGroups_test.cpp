// Slice-group maps of every map type on small pictures, against the formulas of the standard
// worked out by hand.
#include "codecs/h264/CFmoHandler.h"
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using Map = std::vector<uint8_t>;

struct MapCase {
    const char* name;
    uint32_t groupsMinus1, width, height;
    std::function<bool(CFmoHandler&, uint8_t*)> build;
    Map expected;
};

class H264SliceGroupMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(H264SliceGroupMapTest, MapFollowsTheFormula) {
    const MapCase& c = GetParam();
    CFmoHandler fmo;
    Map map(size_t(c.width) * c.height, 0xEE); // exactly the picture: a write past it shows
    ASSERT_EQ(fmo.Init(c.groupsMinus1, c.width, c.height, map.data()), 1);
    EXPECT_TRUE(c.build(fmo, map.data()));
    EXPECT_EQ(map, c.expected);
    EXPECT_TRUE(fmo.mapValid);
}

const int32_t kRuns[8] = {1, 0};
const int32_t kHugeRuns[8] = {100, 100};
const int32_t kTopLeft[8] = {5, 0};
const int32_t kBottomRight[8] = {6, 9};
const int32_t kPastTopLeft[8] = {2};
const int32_t kPastBottomRight[8] = {1003}; // column 3, row 250

INSTANTIATE_TEST_SUITE_P(
    MapTypes, H264SliceGroupMapTest,
    ::testing::Values(
        MapCase{"Interleaved", 1, 4, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildInterleaved(m, kRuns); },
                {0, 0, 1, 0, 0, 1, 0, 0}},
        MapCase{"InterleavedRunsPastThePicture", 1, 4, 2,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildInterleaved(m, kHugeRuns); }, Map(8, 0)},
        MapCase{"DispersedTwoGroups", 1, 3, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildDispersed(m); },
                {0, 1, 0, 1, 0, 1}},
        MapCase{"DispersedThreeGroups", 2, 4, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildDispersed(m); },
                {0, 1, 2, 0, 1, 2, 0, 1}},
        MapCase{"Foreground", 2, 4, 3,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildForeground(m, kTopLeft, kBottomRight); },
                {1, 1, 2, 2, 1, 0, 0, 2, 1, 1, 2, 2}},
        MapCase{"ForegroundBoxPastThePictureIsClipped", 1, 4, 3,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildForeground(m, kPastTopLeft, kPastBottomRight); },
                {1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}},
        MapCase{"BoxOutReachesTheTopLeftEdges", 1, 3, 3,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildBoxOut(m, 0, 4); }, {0, 0, 1, 0, 0, 1, 1, 1, 1}},
        MapCase{"BoxOutCounterClockwise", 1, 3, 3,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildBoxOut(m, 1, 3); }, {1, 1, 1, 1, 0, 1, 1, 0, 0}},
        MapCase{"BoxOutWholePicture", 1, 3, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildBoxOut(m, 0, 6); },
                Map(6, 0)},
        MapCase{"RasterScanReversed", 1, 3, 2,
                [](CFmoHandler& f, uint8_t* m) { return f.BuildRasterScan(m, 1, 2); }, {1, 1, 1, 1, 0, 0}},
        MapCase{"RasterScan", 1, 3, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildRasterScan(m, 0, 2); },
                {0, 0, 1, 1, 1, 1}},
        MapCase{"Wipe", 1, 3, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildWipe(m, 0, 3); }, {0, 0, 1, 0, 1, 1}},
        MapCase{"WipeReversed", 1, 3, 2, [](CFmoHandler& f, uint8_t* m) { return f.BuildWipe(m, 1, 2); },
                {1, 1, 0, 1, 1, 0}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST(H264SliceGroupMapTest, OneGroupIsAllZeroWithoutABuilder) {
    CFmoHandler fmo;
    Map map(6, 5);
    EXPECT_EQ(fmo.Init(0, 3, 2, map.data()), 1);
    EXPECT_EQ(map, Map(6, 0));
    EXPECT_TRUE(fmo.mapValid);
    EXPECT_EQ(fmo.mbCount[0], 6u);
    EXPECT_FALSE(fmo.BuildDispersed(map.data())); // nothing to build with one group
}

TEST(H264SliceGroupMapTest, MoreThanEightGroupsBuildNothing) {
    CFmoHandler fmo;
    Map map(6, 5);
    EXPECT_EQ(fmo.Init(8, 3, 2, map.data()), 0);
    EXPECT_FALSE(fmo.BuildDispersed(map.data()));
    EXPECT_EQ(map, Map(6, 5));
}

TEST(H264SliceGroupMapTest, ForegroundGroupCoveredByALowerOneIsInvalid) {
    test::TraceCapture trace;
    CFmoHandler fmo;
    Map map(12, 0);
    const int32_t topLeft[8] = {0, 5};
    const int32_t bottomRight[8] = {10, 5};
    ASSERT_EQ(fmo.Init(2, 4, 3, map.data()), 1);
    EXPECT_FALSE(fmo.BuildForeground(map.data(), topLeft, bottomRight));
    EXPECT_FALSE(fmo.mapValid);
    EXPECT_EQ(trace.count("Slice Group 1 does not contain any MB, violates 8.2.2.3 !"), 1u);
}

TEST(H264SliceGroupMapTest, GroupStatisticsOfAValidMap) {
    CFmoHandler fmo;
    Map map(8);
    ASSERT_EQ(fmo.Init(1, 4, 2, map.data()), 1);
    ASSERT_TRUE(fmo.BuildInterleaved(map.data(), kRuns));
    EXPECT_EQ(fmo.firstMb[0], 0);
    EXPECT_EQ(fmo.lastMb[0], 7);
    EXPECT_EQ(fmo.mbCount[0], 6u);
    EXPECT_EQ(fmo.firstMb[1], 2);
    EXPECT_EQ(fmo.lastMb[1], 5);
    EXPECT_EQ(fmo.mbCount[1], 2u);
}

} // namespace
} // namespace vq
