// The picture pool, decoded pictures, reference lists, reference marking and picture order
// counts.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq {
namespace {

using test::TestDecoder;
using test::TraceCapture;

TEST(H264ImageFormatTest, Layouts) {
    struct Case {
        uint32_t fourcc;
        int32_t stride, luma, u, v, result;
    };
    const std::vector<Case> cases = {
        {makeFourcc('S', 'G', 'V', '2'), 240, 7712, 51856, 64336, 1},
        {makeFourcc('I', '4', '2', '0'), 176, 0, 25344, 31680, 1},
        {makeFourcc('Y', 'V', '1', '2'), 176, 0, 25344, 31680, 1},
        {makeFourcc('S', 'G', 'V', '1'), 208, 3344, 4 * 208 + 208 * 176 + 8, 4 * 208 + 208 * 176 / 4 + 208 * 176 + 8, 1},
        {makeFourcc('U', 'Y', 'V', 'Y'), 176 * 12 / 8, 1, 0, 2, 1},
        {makeFourcc('A', 'B', 'C', 'D'), 176, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CVideoImageFormatH264 f;
        f.SetSize(176, 144);
        TraceCapture trace;
        f.SetFormat(c.fourcc, 12, 1, 0);
        EXPECT_EQ(f.ComputeLayout(c.fourcc), c.result);
        EXPECT_EQ(f.stride, c.stride);
        EXPECT_EQ(f.lumaOffset, c.luma);
        EXPECT_EQ(f.uOffset, c.u);
        EXPECT_EQ(f.vOffset, c.v);
        EXPECT_EQ(trace.count("Format not supported for setting default value"), c.result ? 0u : 2u);
    }
}

VED264DEC_CImage sequencePicture(int32_t w, int32_t h) {
    VED264DEC_CImage p(w + 64, h + 64);
    p.format.SetFormat(makeFourcc('S', 'G', 'V', '2'), 12, 1, 0);
    p.format.SetSize(w, h);
    return p;
}

TEST(H264PictureTest, BordersRepeatTheEdgeSamples) {
    VED264DEC_CImage p = sequencePicture(32, 16);
    const CVideoImageFormatH264& f = p.format;
    uint8_t* y = p.samples + f.lumaOffset;
    for (int32_t r = 0; r < 16; ++r)
        for (int32_t c = 0; c < 32; ++c) y[r * f.stride + c] = uint8_t(r * 32 + c);
    uint8_t* u = p.samples + f.uOffset;
    u[0] = 7;
    u[15 + 7 * (f.stride / 2)] = 9;
    extendBorders(&p);
    EXPECT_EQ(y[-24], y[0]);
    EXPECT_EQ(y[-24 - 24 * f.stride], y[0]) << "top-left corner";
    EXPECT_EQ(y[31 + 23 * f.stride], y[31 + 15 * f.stride]) << "below the last row";
    EXPECT_EQ(y[31 + 24 + (15 + 24) * f.stride], y[31 + 15 * f.stride]) << "bottom-right corner";
    EXPECT_EQ(y[-25], 128) << "the outer 8 samples are left alone";
    EXPECT_EQ(u[-16 - 16 * (f.stride / 2)], 7);
    EXPECT_EQ(u[15 + 16 + (7 + 16) * (f.stride / 2)], 9);
    extendBorders(nullptr);
}

// The worker pipeline fills the margins band by band as its rows become final: the bands of a
// picture, every one extended, give the picture extendBorders gives, margins and all.
TEST(H264PictureTest, BandByBandBordersEqualTheWholePictures) {
    VED264DEC_CImage whole = sequencePicture(48, 48), banded = sequencePicture(48, 48);
    ASSERT_EQ(whole.sampleBytes(), banded.sampleBytes());
    uint32_t noise = 3;
    for (size_t i = 0; i < whole.sampleBytes(); ++i) {
        noise = noise * 1103515245u + 12345u;
        whole.samples[i] = banded.samples[i] = uint8_t(noise >> 24);
    }
    extendBorders(&whole);
    for (int32_t band = 0; band < 3; ++band) EXPECT_TRUE(extendBorderBand(&banded, band)) << band;
    EXPECT_EQ(std::memcmp(whole.samples, banded.samples, whole.sampleBytes()), 0);
    EXPECT_FALSE(extendBorderBand(&banded, 3)) << "below the picture";
    EXPECT_FALSE(extendBorderBand(nullptr, 0));
}

TEST(H264PictureTest, ResizeCopyAndEmptyPictures) {
    VED264DEC_CImage empty(0, 0);
    EXPECT_EQ(empty.samples, nullptr);

    VED264DEC_CImage p(96, 80);
    ASSERT_NE(p.samples, nullptr);
    EXPECT_EQ(p.samples[0], 128);
    p.samples[0] = 1;
    p.resize(64, 64);
    EXPECT_EQ(p.samples[0], 1) << "a smaller size keeps the buffer";
    EXPECT_EQ(p.allocWidth, 64u);
    p.resize(200, 200);
    EXPECT_EQ(p.samples[0], 128) << "a larger one starts grey";

    VED264DEC_CImage source(96, 80);
    source.damage = 100;
    source.frameNum = 9;
    source.longTerm = 1;
    source.samples[5] = 3;
    p.damage = 20;
    p.copyFrom(&source);
    EXPECT_EQ(p.damage, 20);
    EXPECT_EQ(p.frameNum, 9);
    EXPECT_EQ(p.longTerm, 1u);
    EXPECT_EQ(p.samples[5], 3);
    p.copyFrom(nullptr);
    EXPECT_EQ(p.frameNum, 9);
}

TEST(H264PoolTest, SizeLimits) {
    TraceCapture trace;
    VED264DEC_CImagePoolH264 big(40, 80, 80);
    EXPECT_EQ(big.count, 31);
    VED264DEC_CImagePoolH264 pool(30, 80, 80);
    pool.Grow(3, 80, 80);
    EXPECT_EQ(trace.count("Pool size changed from 30 to 33."), 1u);
    EXPECT_EQ(pool.count, 31);
    VED264DEC_CImagePoolH264 none(0, 80, 80);
    EXPECT_EQ(none.Advance(), nullptr);
    EXPECT_EQ(trace.count("attention nbimage dans imagepool < 0 0 31"), 1u);
}

TEST(H264PoolTest, AdvanceSkipsLongTermReferencesAndIsBounded) {
    VED264DEC_CImagePoolH264 pool(5, 80, 80);
    auto markLongTerm = [&](int32_t slot) {
        VED264DEC_CImage* p = pool.Get(slot - pool.current);
        p->reference = 1;
        p->longTerm = 1;
        p->longTermFrameIdx = slot;
    };
    // Probes from slot 0 at offsets 1, 3, 6, 10: slots 1, 3, 1, 0.
    markLongTerm(1);
    markLongTerm(3);
    VED264DEC_CImage* next = pool.Advance();
    EXPECT_EQ(pool.current, 0);
    EXPECT_FALSE(pool.reclaimedLongTerm);
    EXPECT_EQ(next->frameNum, -1);

    // Every slot a long-term reference: the one after the start gives up its mark.
    for (int32_t s = 0; s < 5; ++s) markLongTerm(s);
    TraceCapture trace;
    next = pool.Advance();
    EXPECT_EQ(pool.current, 1);
    EXPECT_TRUE(pool.reclaimedLongTerm);
    EXPECT_EQ(next->longTerm, 0u);
    EXPECT_EQ(next->reference, 0u);
    EXPECT_EQ(trace.all().size(), 1u);
    EXPECT_NE(trace.all()[0].find(" 1 "), std::string::npos) << "a warning";
}

// A decoder with an active 176 x 144 sequence whose pool pictures are set up by the test.
class H264ReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::SpsFields sps;
        sps.numRefFrames = 4;
        ASSERT_EQ(dec.decode(test::spsNal(sps)), 1000);
        ASSERT_EQ(dec.decode(test::ppsNal({})), 1000);
        ASSERT_EQ(dec.decode(test::sliceNal({})), 1000);
        pool().ResetAll();
        d().currentFrameNum = 5;
        d().currentPicture->frameNum = 5;
        d().currentPicture->reference = 1;
    }
    CDecoderH264& d() { return dec.d(); }
    VED264DEC_CImagePoolH264& pool() { return *dec.d().imagePool; }
    VED264DEC_CImage* at(int32_t distance) { return pool().Get(-distance); }
    void shortTerm(int32_t distance, int32_t frameNum) {
        at(distance)->reference = 1;
        at(distance)->frameNum = frameNum;
    }
    void longTerm(int32_t distance, int32_t idx) {
        at(distance)->reference = 1;
        at(distance)->longTerm = 1;
        at(distance)->longTermFrameIdx = idx;
        ++d().longTermCount;
    }
    std::vector<int32_t> list(int32_t n) {
        const int32_t* l = d().sliceTable[0].refList;
        return std::vector<int32_t>(l, l + n);
    }
    void mark(std::vector<H264MarkingEntry> ops) {
        for (size_t i = 0; i < ops.size(); ++i) d().markingList[i] = ops[i];
        d().markingCount = uint32_t(ops.size());
        d().adaptiveMarking = 1;
        d().computePicNums();
        d().executeMarking();
    }

    TestDecoder dec;
};

TEST_F(H264ReferenceTest, DefaultListWithoutMarkingOrReordering) {
    d().numRefIdxActiveMinus1 = 1;
    EXPECT_EQ(d().buildRefList(5, 0), 0);
    EXPECT_EQ(list(3), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(H264ReferenceTest, InitialListPutsLongTermEntriesLastByIndex) {
    shortTerm(1, 4);
    longTerm(2, 4);
    longTerm(3, 1);
    d().numRefIdxActiveMinus1 = 2;
    d().markingExecuted = 1;
    d().buildRefList(5, 0);
    EXPECT_EQ(list(3), (std::vector<int32_t>{1, 3, 2}));
}

TEST_F(H264ReferenceTest, PicNumsWrapBelowTheCurrentFrameNum) {
    shortTerm(1, 4);
    shortTerm(2, 15); // before a wrap of MaxFrameNum 16
    d().computePicNums();
    EXPECT_EQ(at(1)->picNum, 4);
    EXPECT_EQ(at(2)->picNum, -1);
    d().currentFrameNum = -1; // after a reset: nothing wraps
    d().computePicNums();
    EXPECT_EQ(at(2)->picNum, 15);
}

TEST_F(H264ReferenceTest, ReorderingCommands) {
    shortTerm(1, 4);
    shortTerm(2, 3);
    shortTerm(3, 15);
    longTerm(4, 2);
    struct Case {
        const char* what;
        std::vector<H264ReorderingEntry> commands;
        int32_t currentFrameNum;
        std::vector<int32_t> expected;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"no change", {{3, 0}}, 5, {1, 2, 3, 4}, 0},
        {"picture 3 first", {{0, 1}, {3, 0}}, 5, {2, 1, 3, 4}, 0},
        {"long-term first", {{2, 2}, {3, 0}}, 5, {4, 1, 2, 3}, 0},
        {"wrap to picNum -1 (frame 15)", {{0, 5}, {3, 0}}, 5, {3, 1, 2, 4}, 0},
        {"upwards past MaxFrameNum", {{0, 5}, {1, 3}, {3, 0}}, 5, {3, 2, 1, 4}, 0},
        {"missing long-term picture", {{2, 9}, {3, 0}}, 5, {-1, 1, 2, 3}, 0},
        {"unknown command", {{4, 0}, {3, 0}}, 5, {1, 2, 3, 4}, 5},
    };
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.commands.size(); ++i) d().reorderingList[i] = c.commands[i];
        d().reorderingPresent = 1;
        d().numRefIdxActiveMinus1 = 3;
        EXPECT_EQ(d().buildRefList(c.currentFrameNum, 0), c.result) << c.what;
        EXPECT_EQ(list(4), c.expected) << c.what;
    }
    // With idc 0 and abs_diff_pic_num_minus1 0 at frame_num 0: picNumNoWrap 15, picNum -1.
    d().currentFrameNum = 0;
    d().reorderingList[0] = {0, 0};
    d().reorderingList[1] = {3, 0};
    d().buildRefList(0, 0);
    EXPECT_EQ(list(1), std::vector<int32_t>{3});
}

TEST_F(H264ReferenceTest, ReorderingPastTheListEnds) {
    shortTerm(1, 4);
    shortTerm(2, 3);
    d().numRefIdxActiveMinus1 = 0;
    d().reorderingPresent = 1;
    d().reorderingList[0] = {0, 0};
    d().reorderingList[1] = {0, 0};
    d().reorderingList[2] = {0, 0};
    d().reorderingList[3] = {3, 0};
    EXPECT_EQ(d().buildRefList(5, 0), h264code::kRefIdxPastList);
}

TEST_F(H264ReferenceTest, MarkingOperations) {
    // Operation 1: picture 4 (difference 0) is no reference any more and is the next reused.
    shortTerm(1, 4);
    shortTerm(2, 3);
    VED264DEC_CImage* four = at(1);
    VED264DEC_CImage* three = at(2);
    mark({{1, 0, 0}});
    EXPECT_EQ(four->reference, 0u);
    EXPECT_EQ(three->reference, 1u);
    EXPECT_EQ(pool().Get(1), four);
    EXPECT_EQ(at(1), three) << "the ring closes up behind it";
    EXPECT_EQ(d().markingCount, 0u);
    EXPECT_EQ(d().markingExecuted, 1);

    // Operation 3: picture 3 becomes long-term index 2, replacing an earlier index 2.
    longTerm(3, 2);
    VED264DEC_CImage* oldLong = at(3);
    mark({{3, 1, 2}});
    EXPECT_EQ(three->longTerm, 1u);
    EXPECT_EQ(three->longTermFrameIdx, 2);
    EXPECT_EQ(oldLong->reference, 0u);
    EXPECT_EQ(d().longTermCount, 1);

    // Operation 2 removes it again; unknown indexes do nothing.
    mark({{2, 7, 0}});
    EXPECT_EQ(d().longTermCount, 1);
    mark({{2, 2, 0}});
    EXPECT_EQ(three->reference, 0u);
    EXPECT_EQ(d().longTermCount, 0);

    // Operation 6: the current picture becomes long-term index 0.
    mark({{6, 0, 0}});
    EXPECT_EQ(d().currentPicture->longTerm, 1u);
    EXPECT_EQ(d().currentPicture->longTermFrameIdx, 0);
    EXPECT_EQ(d().longTermCount, 1);
}

TEST_F(H264ReferenceTest, MaxLongTermIndexAndMemoryReset) {
    longTerm(1, 0);
    longTerm(2, 1);
    longTerm(3, 2);
    VED264DEC_CImage* idx0 = at(1);
    mark({{4, 1, 0}}); // max_long_term_frame_idx_plus1 1: only index 0 stays
    EXPECT_EQ(d().maxLongTermFrameIdx, 0);
    EXPECT_EQ(d().longTermCount, 1);
    EXPECT_EQ(idx0->reference, 1u);
    EXPECT_EQ(pool().FindLongTerm(1), nullptr);
    EXPECT_EQ(pool().FindLongTerm(2), nullptr);

    shortTerm(3, 2);
    d().imageInfo.pocState.prevPocMsb = 32;
    mark({{5, 0, 0}});
    EXPECT_EQ(d().longTermCount, 0);
    EXPECT_EQ(d().currentFrameNum, 0);
    EXPECT_EQ(d().currentPicture->frameNum, 0);
    EXPECT_EQ(d().currentPicture->reference, 1u);
    EXPECT_EQ(idx0->reference, 0u);
    d().updatePoc();
    EXPECT_EQ(d().currentPoc, 0);
    EXPECT_EQ(d().currentPicture->poc, 0);
    EXPECT_EQ(d().imageInfo.pocState.prevPocMsb, 0);
    EXPECT_EQ(d().imageInfo.pocState.prevPocLsb, 0);
    EXPECT_EQ(d().imageInfo.pocState.mmco5Seen, 0);
}

struct PocStep {
    uint32_t nalType;
    bool reference;
    int32_t frameNum;
    int32_t pocLsb;
    int32_t expected;
};

void runPoc(const char* what, const H264SeqParameterSet& sps, const std::vector<PocStep>& steps) {
    CPocState s;
    for (size_t i = 0; i < steps.size(); ++i) {
        s.pocLsb = steps[i].pocLsb;
        EXPECT_EQ(computePoc(s, sps, steps[i].nalType, steps[i].reference, steps[i].frameNum), steps[i].expected)
            << what << " step " << i;
    }
}

TEST(H264PocTest, TypesZeroOneAndTwoWithWrap) {
    H264SeqParameterSet type0;
    type0.pic_order_cnt_type = 0;
    type0.MaxPicOrderCntLsb = 16;
    type0.MaxFrameNum = 16;
    runPoc("type 0", type0,
           {{5, true, 0, 0, 0}, {1, true, 1, 6, 6}, {1, true, 2, 12, 12}, {1, true, 3, 14, 14},
            {1, true, 4, 2, 18}, {1, false, 5, 4, 20}, {1, true, 5, 14, 14}, {1, true, 6, 1, 17}, {5, true, 0, 6, 6}});

    H264SeqParameterSet type1;
    type1.pic_order_cnt_type = 1;
    type1.MaxFrameNum = 16;
    type1.num_ref_frames_in_pic_order_cnt_cycle = 2;
    type1.offset_for_ref_frame[0] = 2;
    type1.offset_for_ref_frame[1] = 3;
    type1.offset_for_non_ref_pic = -1;
    runPoc("type 1", type1,
           {{5, true, 0, 0, 0}, {1, true, 1, 0, 2}, {1, true, 2, 0, 5}, {1, false, 3, 0, 4},
            {1, true, 15, 0, 37}, {1, true, 0, 0, 40}});

    H264SeqParameterSet type2;
    type2.pic_order_cnt_type = 2;
    type2.MaxFrameNum = 16;
    runPoc("type 2", type2,
           {{5, true, 0, 0, 0}, {1, true, 1, 0, 2}, {1, false, 3, 0, 5}, {1, true, 15, 0, 30},
            {1, true, 1, 0, 34}, {5, true, 0, 0, 0}});
}

} // namespace
} // namespace vq
