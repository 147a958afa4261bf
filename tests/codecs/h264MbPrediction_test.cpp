// P_Skip motion vectors from the records of the neighbouring macroblocks.
#include "codecs/h264/H264MacroblockDecoder.h"
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using Mv = std::array<int16_t, 2>;

// The defaults describe an inter neighbour in the current slice that stands still with reference
// 0. When intra is set, ref and mv are ignored.
struct NeighbourSetup {
    bool available = true;
    int32_t ref = 0;
    Mv mv{0, 0};
    bool intra = false;
};

struct SkipCase {
    const char* name;
    NeighbourSetup left, top, topRight, topLeft;
    Mv expected;
};

class H264PSkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(H264PSkipTest, VectorFromTheNeighbours) {
    const SkipCase& c = GetParam();
    test::TestDecoder dec;
    ASSERT_EQ(dec.decode(test::spsNal({})), 1000); // 11 x 9 macroblocks
    ASSERT_EQ(dec.decode(test::ppsNal({})), 1000);
    ASSERT_EQ(dec.decode(test::sliceNal({})), 1000); // the sequence starts; no macroblock data
    CDecoderH264& d = dec.d();
    // Address 12 has all four neighbours inside the picture: left 11, top 1, upper right 2 and
    // upper left 0.
    const uint32_t current = 11 + 1; // column 1, row 1
    auto setUp = [&](uint32_t address, const NeighbourSetup& n) {
        H264MbRecord& r = d.mbAt(address);
        // A missing neighbour is one stamped with another slice; its record still holds a vector,
        // which the prediction must not use.
        d.setSlice(r, n.available ? 0 : 1);
        r.kind = n.intra ? kMbKindIntra4x4 : kMbKindInter16x16;
        r.refIdx.fill(static_cast<int8_t>(n.intra ? -1 : n.ref));
        r.mv.fill(n.intra ? Mv{0, 0} : n.mv);
    };
    setUp(current - 1, c.left);
    setUp(current - 11, c.top);
    setUp(current - 10, c.topRight);
    setUp(current - 12, c.topLeft);
    // Neighbours count as available only against this slice number, so it has to be set before the
    // prediction runs.
    d.setSlice(d.mbAt(current), 0);
    d.macroblocks->predictPSkip(current);
    const H264MbRecord& r = d.mbAt(current);
    EXPECT_EQ(r.kind, kMbKindPSkip);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r.mv[size_t(i)], c.expected) << "block " << i;
        EXPECT_EQ(r.refIdx[size_t(i)], 0);
    }
}

// The median is taken per component: (4, 8, -4) and (0, 8, 2) give {4, 2}. In the first case only
// the top has reference 0, so its {8, 8} is taken instead of that median. With the upper right
// missing, {100, 100} steps in and the median is {8, 8}. A missing left, or a still one with
// reference 0, forces {0, 0}; an intra left has reference -1 and does not, so the top's {8, 4}
// wins.
INSTANTIATE_TEST_SUITE_P(
    Neighbours, H264PSkipTest,
    ::testing::Values(
        SkipCase{"OnlyOneNeighbourWithReferenceZero", {true, 1, {4, 0}}, {true, 0, {8, 8}}, {true, 1, {-4, 2}},
                 {true, 1, {0, 0}}, {8, 8}},
        SkipCase{"MedianOfThree", {true, 0, {4, 0}}, {true, 0, {8, 8}}, {true, 0, {-4, 2}}, {true, 0, {0, 0}}, {4, 2}},
        SkipCase{"UpperRightMissingTakesUpperLeft", {true, 0, {4, 0}}, {true, 0, {8, 8}}, {false, 0, {-4, 2}},
                 {true, 0, {100, 100}}, {8, 8}},
        SkipCase{"LeftInAnotherSlice", {false, 0, {4, 4}}, {true, 0, {8, 8}}, {true, 0, {8, 8}}, {true, 0, {8, 8}}, {0, 0}},
        SkipCase{"LeftStillWithReferenceZero", {true, 0, {0, 0}}, {true, 0, {8, 8}}, {true, 0, {8, 8}}, {true, 0, {8, 8}},
                 {0, 0}},
        SkipCase{"IntraNeighboursCountAsOtherReferences", {true, 0, {0, 0}, true}, {true, 0, {8, 4}},
                 {true, 0, {0, 0}, true}, {true, 0, {0, 0}}, {8, 4}}),
    [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq
