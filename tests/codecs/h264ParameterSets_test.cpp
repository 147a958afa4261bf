// Sequence and picture parameter sets: what is stored, what is refused and with which code.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::PpsFields;
using test::SpsFields;
using test::TestDecoder;
using test::TraceCapture;

// The internal code of one NAL unit, as the decoder object returns it.
int32_t codeOf(TestDecoder& dec, const std::vector<uint8_t>& nal) {
    H264OutputPicture* out = nullptr;
    return dec.d().decodeNalUnit(nal.data(), int32_t(nal.size()), 0, &out);
}

TEST(H264ParameterSetTest, SpsFieldsAreStored) {
    TestDecoder dec;
    SpsFields f;
    f.id = 31;
    f.level = 31;
    f.log2MaxFrameNumMinus4 = 12;
    f.pocType = 0;
    f.log2MaxPocLsbMinus4 = 2;
    f.numRefFrames = 16;
    f.gapsAllowed = true;
    f.widthMbsMinus1 = 256;
    f.heightMbsMinus1 = 17;
    EXPECT_EQ(codeOf(dec, test::spsNal(f)), h264code::kNoPicture);
    const H264SeqParameterSet& s = dec.d().spsTable[31];
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.level_idc, 31);
    EXPECT_EQ(s.MaxFrameNum, 65536);
    EXPECT_EQ(s.MaxPicOrderCntLsb, 64);
    EXPECT_EQ(s.num_ref_frames, 16);
    EXPECT_EQ(s.gaps_in_frame_num_value_allowed_flag, 1);
    EXPECT_EQ(s.pic_width_in_mbs_minus1, 256);
    EXPECT_EQ(s.pic_height_in_map_units_minus1, 17);
}

TEST(H264ParameterSetTest, SpsRefusals) {
    struct Case {
        const char* what;
        SpsFields fields;
        int32_t code;
    };
    auto with = [](auto change) {
        SpsFields f;
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"id 32", with([](SpsFields& f) { f.id = 32; }), h264code::kSetIdTooLarge},
        {"width 257 macroblocks", with([](SpsFields& f) { f.widthMbsMinus1 = 257; }), h264code::kOutOfRange},
        {"height 257 macroblocks", with([](SpsFields& f) { f.heightMbsMinus1 = 257; }), h264code::kOutOfRange},
        {"log2_max_frame_num_minus4 13", with([](SpsFields& f) { f.log2MaxFrameNumMinus4 = 13; }), h264code::kOutOfRange},
        {"log2_max_pic_order_cnt_lsb_minus4 13",
         with([](SpsFields& f) { f.pocType = 0; f.log2MaxPocLsbMinus4 = 13; }), h264code::kOutOfRange},
        {"pic_order_cnt_type 3", with([](SpsFields& f) { f.pocType = 3; }), h264code::kOutOfRange},
        {"num_ref_frames 17", with([](SpsFields& f) { f.numRefFrames = 17; }), h264code::kOutOfRange},
        {"256 offsets in the POC cycle",
         with([](SpsFields& f) { f.pocType = 1; f.refFrameOffsets.assign(256, 1); }), h264code::kOutOfRange},
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        // A good set with the same id is stored first; a refused one leaves it as it was.
        SpsFields good;
        good.id = c.fields.id < 32 ? c.fields.id : 0;
        ASSERT_EQ(codeOf(dec, test::spsNal(good)), h264code::kNoPicture);
        TraceCapture trace;
        EXPECT_EQ(codeOf(dec, test::spsNal(c.fields)), c.code) << c.what;
        const H264SeqParameterSet& s = dec.d().spsTable[good.id];
        EXPECT_EQ(s.valid, 1) << c.what;
        EXPECT_EQ(s.pic_width_in_mbs_minus1, 10) << c.what;
        EXPECT_EQ(s.pic_order_cnt_type, 2) << c.what;
        EXPECT_EQ(s.MaxFrameNum, 16) << c.what;
        if (c.code == h264code::kSetIdTooLarge) {
            EXPECT_EQ(trace.count("Not enough Set Par Set defined ! id=32, Max=32"), 1u);
        }
    }
}

TEST(H264ParameterSetTest, ResentSpsKeepsAbsentSyntaxAndRestartsTheActiveSequence) {
    TestDecoder dec;
    SpsFields type1;
    type1.pocType = 1;
    type1.refFrameOffsets = {3, -2};
    ASSERT_EQ(codeOf(dec, test::spsNal(type1)), h264code::kNoPicture);
    SpsFields type0;
    type0.pocType = 0;
    ASSERT_EQ(codeOf(dec, test::spsNal(type0)), h264code::kNoPicture);
    const H264SeqParameterSet& s = dec.d().spsTable[0];
    EXPECT_EQ(s.pic_order_cnt_type, 0);
    EXPECT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, 2);
    EXPECT_EQ(s.offset_for_ref_frame[1], -2);

    ASSERT_EQ(codeOf(dec, test::ppsNal({})), h264code::kNoPicture);
    test::SliceFields idr;
    idr.pocLsbBits = 4;
    codeOf(dec, test::sliceNal(idr));
    ASSERT_EQ(dec.d().activeSpsId, 0);
    EXPECT_EQ(dec.d().sequenceRestart, 0);

    TraceCapture trace;
    codeOf(dec, test::spsNal(type0));
    EXPECT_EQ(trace.count("Erasing SPS 0 !"), 1u);
    EXPECT_EQ(dec.d().sequenceRestart, 1);
    codeOf(dec, test::sliceNal(idr));
    EXPECT_EQ(trace.count("Initializing new sequence 0"), 1u);
    EXPECT_EQ(dec.d().sequenceRestart, 0);

    SpsFields other;
    other.id = 3;
    trace.clear();
    codeOf(dec, test::spsNal(other));
    EXPECT_EQ(trace.count("Erasing"), 0u);
    EXPECT_EQ(dec.d().spsTable[3].valid, 1);
}

TEST(H264ParameterSetTest, PpsFieldsAndRefusals) {
    TestDecoder dec;
    PpsFields f;
    f.id = 255;
    f.spsId = 31;
    f.numRefIdxMinus1 = 31;
    f.deblockingControl = true;
    f.redundantPicCnt = true;
    EXPECT_EQ(codeOf(dec, test::ppsNal(f)), h264code::kNoPicture);
    const H264PicParameterSet& p = dec.d().ppsTable[255];
    EXPECT_EQ(p.valid, 1);
    EXPECT_EQ(p.seq_parameter_set_id, 31);
    EXPECT_EQ(p.num_ref_idx_l0_active_minus1, 31);
    EXPECT_EQ(p.deblocking_filter_control_present_flag, 1);
    EXPECT_EQ(p.redundant_pic_cnt_present_flag, 1);

    struct Case {
        const char* what;
        std::vector<uint8_t> rbsp;
        int32_t code;
        bool keepsStored; // the valid set stored under id 0 survives
    };
    auto rbsp = [](auto write) {
        test::BitWriter w;
        write(w);
        w.u(8, 0xFF).trailing();
        return w.bytes();
    };
    const std::vector<Case> cases = {
        {"id 256", rbsp([](test::BitWriter& w) { w.ue(256); }), h264code::kSetIdTooLarge, true},
        {"SPS id 32", rbsp([](test::BitWriter& w) { w.ue(0).ue(32); }), h264code::kBadSpsId, true},
        {"CABAC", rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 1); }), h264code::kCabac, false},
        {"nine slice groups", rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 0).u(1, 0).ue(8); }),
         h264code::kOutOfRange, true},
        {"map type 7", rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 0).u(1, 0).ue(1).ue(7); }),
         h264code::kInvalidSet, true},
        {"slice_group_id beyond the groups",
         rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 0).u(1, 0).ue(2).ue(6).ue(1).u(2, 0).u(2, 3); }),
         h264code::kOutOfRange, true},
        {"num_ref_idx_l0_active_minus1 32",
         rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(32).ue(0); }), h264code::kBadPpsId, true},
        {"num_ref_idx_l1_active_minus1 32",
         rbsp([](test::BitWriter& w) { w.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(32); }), h264code::kBadPpsId, true},
    };
    for (const Case& c : cases) {
        TestDecoder d2;
        PpsFields stored;
        stored.numRefIdxMinus1 = 4;
        ASSERT_EQ(codeOf(d2, test::ppsNal(stored)), h264code::kNoPicture);
        TraceCapture trace;
        EXPECT_EQ(codeOf(d2, test::nalUnit(0x68, c.rbsp)), c.code) << c.what;
        EXPECT_EQ(d2.d().ppsTable[0].valid, c.keepsStored ? 1 : 0) << c.what;
        if (c.keepsStored) {
            EXPECT_EQ(d2.d().ppsTable[0].num_ref_idx_l0_active_minus1, 4) << c.what;
        }
        if (c.code == h264code::kInvalidSet) {
            EXPECT_EQ(trace.count("le FMO type est mauvais 7"), 1u);
        }
        if (c.code == h264code::kSetIdTooLarge) {
            EXPECT_EQ(trace.count("Picture Parameter Set. id=256, Max=256"), 1u);
        }
    }
}

TEST(H264ParameterSetTest, ExplicitSliceGroupMapReadsItsIdWidth) {
    TestDecoder dec;
    test::BitWriter w;
    // Three groups: two bits per slice_group_id, over 4 map units.
    w.ue(1).ue(0).u(1, 0).u(1, 0).ue(2).ue(6).ue(3);
    for (uint32_t g : {2u, 0u, 1u, 2u}) w.u(2, g);
    w.ue(0).ue(0).u(3, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0).trailing();
    EXPECT_EQ(codeOf(dec, test::nalUnit(0x68, w.bytes())), h264code::kNoPicture);
    const H264PicParameterSet& p = dec.d().ppsTable[1];
    EXPECT_EQ(p.valid, 1);
    EXPECT_EQ(p.slice_group_id, (std::vector<uint8_t>{2, 0, 1, 2}));
}

TEST(H264ParameterSetTest, DpbFramesByLevel) {
    struct Case {
        uint32_t level, widthMbsMinus1, heightMbsMinus1;
        int32_t frames;
    };
    const std::vector<Case> cases = {
        {30, 21, 17, 16}, // 352 x 288: 20 before the cap
        {10, 10, 8, 4},   // 176 x 144
        {31, 79, 44, 5},  // 1280 x 720
        {99, 10, 8, 0},   // unknown level
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        SpsFields f;
        f.level = c.level;
        f.widthMbsMinus1 = c.widthMbsMinus1;
        f.heightMbsMinus1 = c.heightMbsMinus1;
        codeOf(dec, test::spsNal(f));
        codeOf(dec, test::ppsNal({}));
        codeOf(dec, test::sliceNal({}));
        EXPECT_EQ(dec.d().computeDpbFrames(), c.frames) << c.level;
        EXPECT_EQ(dec.d().spsTable[0].dpbFrames, c.frames) << c.level;
    }
}

} // namespace
} // namespace vq
