// Slice data made bit by bit: where a slice starts, and the macroblock values that end it.
#include "codecs/h264/H264MacroblockDecoder.h"
#include "h264TestStreams.h"

#include <gtest/gtest.h>

#include <functional>

namespace vq {
namespace {

using test::BitWriter;

// An IDR I slice of the default test sequence (176 x 144) with the given macroblock data.
std::vector<uint8_t> idrSlice(uint32_t firstMb, const std::function<void(BitWriter&)>& macroblocks) {
    BitWriter w;
    w.ue(firstMb).ue(7).ue(0).u(4, 0).ue(0); // first_mb, I, PPS 0, frame_num, idr_pic_id
    w.u(1, 0).u(1, 0).se(0);                 // marking flags, slice_qp_delta
    macroblocks(w);
    w.trailing();
    return test::nalUnit(0x65, w.bytes());
}

// mb_type I_NxN, every 4x4 mode as predicted, then the given chroma mode and cbp code 3 (none).
void intraNxN(BitWriter& w, uint32_t chromaMode) {
    w.ue(0);
    for (int i = 0; i < 16; ++i) w.u(1, 1);
    w.ue(chromaMode).ue(3);
}

class H264SliceDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dec.decode(test::spsNal({})), 1000);
        ASSERT_EQ(dec.decode(test::ppsNal({})), 1000);
    }
    int32_t code(const std::vector<uint8_t>& nal) {
        H264OutputPicture* out = nullptr;
        return dec.d().decodeNalUnit(nal.data(), int32_t(nal.size()), 0, &out);
    }
    test::TestDecoder dec;
    test::TraceCapture trace;
};

TEST_F(H264SliceDataTest, FirstMacroblockPastThePictureIsRefused) {
    EXPECT_EQ(code(idrSlice(99, [](BitWriter& w) { intraNxN(w, 0); })), h264code::kFirstMbOutside);
    EXPECT_EQ(trace.count("mbNum too high : seq parameter set is pb false"), 1u);
    EXPECT_EQ(dec.d().decodedMbCount, 0u);
    // The last macroblock decodes; the picture is not complete.
    EXPECT_EQ(code(idrSlice(98, [](BitWriter& w) { intraNxN(w, 0); })), h264code::kNoPicture);
    EXPECT_EQ(dec.d().decodedMbCount, 1u);
    EXPECT_EQ(dec.d().sliceOf(dec.d().mbAt(98)), 1);
}

struct EndCase {
    const char* name;
    std::function<void(BitWriter&)> accepted;
    std::function<void(BitWriter&)> refused;
};

class H264MacroblockEndTest : public H264SliceDataTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(H264MacroblockEndTest, ValueEndsTheSliceWhereItsNeighbourPasses) {
    // Two macroblocks: the first accepted, the second refused; the slice keeps the first only.
    const EndCase& c = GetParam();
    code(idrSlice(0, [&](BitWriter& w) {
        c.accepted(w);
        c.refused(w);
        c.accepted(w);
    }));
    EXPECT_EQ(dec.d().decodedMbCount, 1u);
    EXPECT_EQ(dec.d().sliceOf(dec.d().mbAt(0)), 0);
    EXPECT_EQ(dec.d().sliceOf(dec.d().mbAt(1)), -1) << "the refused macroblock is left for concealment";
    EXPECT_EQ(dec.d().sliceOf(dec.d().mbAt(2)), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, H264MacroblockEndTest,
    ::testing::Values(
        EndCase{"ChromaModeAboveThreeInIntra4x4", [](BitWriter& w) { intraNxN(w, 3); },
                [](BitWriter& w) { intraNxN(w, 4); }},
        // I_16x16_0_0_0, chroma DC prediction, then mb_qp_delta and an empty DC block.
        EndCase{"QpDeltaOutsideItsRange", [](BitWriter& w) { w.ue(1).ue(0).se(25).u(1, 1); },
                [](BitWriter& w) { w.ue(1).ue(0).se(26).u(1, 1); }},
        EndCase{"CodedBlockPatternCodeAbove47", [](BitWriter& w) { intraNxN(w, 0); },
                [](BitWriter& w) {
                    w.ue(0);
                    for (int i = 0; i < 16; ++i) w.u(1, 1);
                    w.ue(0).ue(48);
                }},
        EndCase{"PcmMacroblock", [](BitWriter& w) { intraNxN(w, 0); }, [](BitWriter& w) { w.ue(25); }},
        EndCase{"MbTypeAbove25", [](BitWriter& w) { intraNxN(w, 0); }, [](BitWriter& w) { w.ue(26); }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(H264SliceDataTest, PcmIsTraced) {
    code(idrSlice(0, [](BitWriter& w) { w.ue(25); }));
    EXPECT_EQ(trace.count("PCM Mode not supported !"), 1u);
    EXPECT_EQ(dec.d().decodedMbCount, 0u);
}

TEST_F(H264SliceDataTest, QpDeltaWrapsAroundTheRange) {
    // slice QP 26; +25 gives 51, then +1 wraps to 0, then -1 back to 51.
    code(idrSlice(0, [](BitWriter& w) {
        for (int32_t delta : {25, 1, -1}) w.ue(1).ue(0).se(delta).u(1, 1);
    }));
    ASSERT_EQ(dec.d().decodedMbCount, 3u);
    EXPECT_EQ(dec.d().mbAt(0).qp, 51);
    EXPECT_EQ(dec.d().mbAt(1).qp, 0);
    EXPECT_EQ(dec.d().mbAt(2).qp, 51);
    EXPECT_EQ(dec.d().mbAt(2).qpC, 39);
}

} // namespace
} // namespace vq
