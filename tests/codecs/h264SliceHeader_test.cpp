// Slice headers: waiting for an intra picture, frame_num gaps, the reordering and marking lists
// and SEI messages.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::SliceFields;
using test::SpsFields;
using test::TestDecoder;
using test::TraceCapture;

int32_t codeOf(TestDecoder& dec, const std::vector<uint8_t>& nal) {
    H264OutputPicture* out = nullptr;
    return dec.d().decodeNalUnit(nal.data(), int32_t(nal.size()), 0, &out);
}

// A decoder that has seen an SPS (176 x 144, MaxFrameNum 16), a PPS and an IDR slice.
void startSequence(TestDecoder& dec, SpsFields sps = {}, test::PpsFields pps = {}) {
    ASSERT_EQ(dec.decode(test::spsNal(sps)), 1000);
    ASSERT_EQ(dec.decode(test::ppsNal(pps)), 1000);
    SliceFields idr;
    idr.frameNumBits = int(sps.log2MaxFrameNumMinus4) + 4;
    ASSERT_EQ(dec.decode(test::sliceNal(idr)), 1000);
}

SliceFields pSlice(uint32_t frameNum, uint8_t header = 0x61) {
    SliceFields s;
    s.nalHeader = header;
    s.sliceType = 5;
    s.frameNum = frameNum;
    return s;
}

TEST(H264SliceHeaderTest, FirstSliceStartsTheSequence) {
    TestDecoder dec;
    TraceCapture trace;
    startSequence(dec);
    int32_t w = 0, h = 0;
    h264DecoderApi.getPictureSize(dec.handle, &w, &h);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    EXPECT_EQ(trace.count("Initializing new sequence 0"), 1u);
    EXPECT_EQ(trace.count("\t-> Format : 176 * 144"), 1u);
    EXPECT_EQ(trace.count("dynamic memory reallocation"), 1u);
    EXPECT_EQ(dec.d().picSizeInMbs, 99u);
    EXPECT_EQ(dec.d().mbRecords.size(), 13u * 11u);
    EXPECT_EQ(dec.d().lumaStride, 240);
    EXPECT_EQ(dec.d().blockOffsetLuma[3], 4 * 240 + 4);
    EXPECT_EQ(dec.d().blockOffsetCoef[15], 12 + 8 * 12);

    // A smaller sequence keeps the pool; a larger one rebuilds it.
    VED264DEC_CImagePoolH264* pool = dec.d().imagePool.get();
    SpsFields smaller;
    smaller.id = 1;
    smaller.widthMbsMinus1 = 5;
    smaller.heightMbsMinus1 = 5;
    test::PpsFields pps1;
    pps1.id = 1;
    pps1.spsId = 1;
    dec.decode(test::spsNal(smaller));
    dec.decode(test::ppsNal(pps1));
    SliceFields idr1;
    idr1.ppsId = 1;
    trace.clear();
    dec.decode(test::sliceNal(idr1));
    EXPECT_EQ(dec.d().imagePool.get(), pool);
    EXPECT_EQ(trace.count("dynamic memory reallocation"), 0u);
    h264DecoderApi.getPictureSize(dec.handle, &w, &h);
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 96);
    EXPECT_EQ(dec.d().currentPicture->format.stride, 96 + 64);

    SpsFields larger;
    larger.id = 2;
    larger.widthMbsMinus1 = 26;
    larger.heightMbsMinus1 = 14;
    test::PpsFields pps2;
    pps2.id = 2;
    pps2.spsId = 2;
    dec.decode(test::spsNal(larger));
    dec.decode(test::ppsNal(pps2));
    SliceFields idr2;
    idr2.ppsId = 2;
    trace.clear();
    dec.decode(test::sliceNal(idr2));
    EXPECT_EQ(trace.count("dynamic memory reallocation"), 1u);
    EXPECT_EQ(trace.count("nouvelle CImagePool avec 5 images de taille (496,304)"), 1u);
    EXPECT_EQ(dec.d().allocatedWidth, 432u);
    EXPECT_EQ(dec.d().allocatedHeight, 240u);
    h264DecoderApi.getPictureSize(dec.handle, &w, &h);
    EXPECT_EQ(w, 432);
    EXPECT_EQ(h, 240);
}

TEST(H264SliceHeaderTest, PSlicesWaitForIntraUntilARecoveryPoint) {
    TestDecoder dec;
    TraceCapture trace;
    dec.decode(test::spsNal({}));
    dec.decode(test::ppsNal({}));
    EXPECT_EQ(codeOf(dec, test::sliceNal(pSlice(0))), h264code::kAwaitingIntra);
    test::BitWriter recovery;
    recovery.ue(5).u(1, 1).u(1, 0).u(2, 0).trailing();
    std::vector<uint8_t> userData(16, 0x42);
    userData.push_back('x');
    EXPECT_EQ(dec.decode(test::seiNal({{6, recovery.bytes()}, {5, userData}})), 1000);
    EXPECT_EQ(trace.count("[H264 Decoder] : Starting gradual Intra Refresh over 5 images"), 1u);
    EXPECT_EQ(trace.count("Unsupported SEI Message : kSEIUserDataUnregistered"), 1u);
    EXPECT_EQ(dec.decode(test::sliceNal(pSlice(0))), 1000);

    h264DecoderApi.waitForIntra(dec.handle);
    EXPECT_EQ(codeOf(dec, test::sliceNal(pSlice(1))), h264code::kAwaitingIntra);
}

TEST(H264SliceHeaderTest, SeiMessagesAreConsumedToTheirDeclaredSize) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> messages;
        std::vector<std::string> traced;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"freeze and its release", {{13, {0x80}}, {14, {}}}, {}, 1000},
        {"long unknown payload", {{1, std::vector<uint8_t>(300, 0x11)}, {20, {1, 2}}},
         {"Unsupported SEI Message : kSEIPicTiming", "Unsupported SEI Message : \n"}, 1000},
        {"type above 255", {{300, {7}}}, {"Unsupported SEI Message : \n"}, 1000},
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        TraceCapture trace;
        EXPECT_EQ(dec.decode(test::seiNal(c.messages)), c.status) << c.what;
        for (const auto& t : c.traced) EXPECT_EQ(trace.count(t), 1u) << c.what << ": " << t;
    }
    // A payload size past the end of the NAL unit.
    TestDecoder dec;
    EXPECT_EQ(codeOf(dec, test::nalUnit(0x06, {0x05, 0x40, 0x11, 0x80})), h264code::kNoStopBit);
}

TEST(H264SliceHeaderTest, FrameNumGaps) {
    struct Case {
        const char* what;
        uint32_t from, to;
        bool gapsAllowed;
        bool message;
        int32_t fillers;
    };
    const std::vector<Case> cases = {
        {"15 to 0 wraps", 15, 0, false, false, 0},
        {"15 to 2 goes backwards", 15, 2, false, true, 0},
        {"7 to 10 loses two pictures", 7, 10, false, true, 2},
        {"7 to 10 where gaps are allowed", 7, 10, true, false, 2},
        {"7 to 8 is the next picture", 7, 8, false, false, 0},
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        SpsFields sps;
        sps.gapsAllowed = c.gapsAllowed;
        startSequence(dec, sps);
        for (uint32_t f = 1; f <= c.from; ++f) ASSERT_NE(dec.decode(test::sliceNal(pSlice(f))), 1) << c.what;
        TraceCapture trace;
        const int32_t status = dec.decode(test::sliceNal(pSlice(c.to)));
        const std::string gap = "Gap in FrameNum whereas gaps are not allowed -> Check for packet losses ! (" +
                                std::to_string(c.from) + "," + std::to_string(c.to) + ")";
        EXPECT_EQ(trace.count(gap), c.message ? 1u : 0u) << c.what;
        CDecoderH264& d = dec.d();
        EXPECT_EQ(d.currentFrameNum, int32_t(c.to)) << c.what;
        EXPECT_EQ(d.currentPicture->frameNum, int32_t(c.to)) << c.what;
        if (c.fillers == 0) {
            EXPECT_EQ(status, 1000) << c.what;
            continue;
        }
        // The last filler goes out at once, wholly damaged.
        ASSERT_EQ(status, 0) << c.what;
        ASSERT_NE(dec.picture, nullptr);
        EXPECT_EQ(dec.picture->damage, 100);
        EXPECT_EQ(dec.picture->planes[0].width, 176);
        EXPECT_EQ(dec.picture->planes[1].height, 72);
        for (int32_t i = 1; i <= c.fillers; ++i) {
            const VED264DEC_CImage* p = d.imagePool->Get(-i);
            EXPECT_EQ(p->frameNum, int32_t(c.to) - i) << c.what;
            EXPECT_EQ(p->damage, 100) << c.what;
            EXPECT_EQ(p->reference, 1u) << c.what;
        }
        // Every macroblock record, the border ring included, is free again.
        for (const H264MbRecord& r : d.mbRecords) {
            EXPECT_EQ(d.sliceOf(r), -1);
            EXPECT_EQ(r.kind, kMbKindInter16x16);
        }
        // The filler is handed out once.
        EXPECT_EQ(dec.decode(test::ppsNal({})), 1000);
    }
}

TEST(H264SliceHeaderTest, HugeGapFillsOnlyWhatThePoolHolds) {
    TestDecoder dec;
    SpsFields sps;
    sps.log2MaxFrameNumMinus4 = 12; // MaxFrameNum 65536
    startSequence(dec, sps);
    SliceFields s = pSlice(65000);
    s.frameNumBits = 16;
    EXPECT_EQ(dec.decode(test::sliceNal(s)), 0);
    CDecoderH264& d = dec.d();
    for (int32_t i = 1; i < d.imagePool->count; ++i) EXPECT_EQ(d.imagePool->Get(-i)->frameNum, 65000 - i);
}

TEST(H264SliceHeaderTest, ReorderingListHoldsTwentyNineEntries) {
    for (const auto& [commands, code] : std::vector<std::pair<size_t, int32_t>>{{28, h264code::kNoPicture},
                                                                               {29, h264code::kReorderingList}}) {
        TestDecoder dec;
        startSequence(dec);
        SliceFields s = pSlice(1);
        s.reordering.assign(commands, {0, 0});
        EXPECT_EQ(codeOf(dec, test::sliceNal(s)), code) << commands;
    }
}

TEST(H264SliceHeaderTest, MarkingOperationsAreCollectedPerPicture) {
    TestDecoder dec;
    startSequence(dec);
    SliceFields s = pSlice(1);
    s.marking = {{1, 0}, {3, 1, 2}, {4, 3}};
    ASSERT_EQ(codeOf(dec, test::sliceNal(s)), h264code::kNoPicture);
    CDecoderH264& d = dec.d();
    ASSERT_EQ(d.markingCount, 3u);
    EXPECT_EQ(d.markingList[1].operation, 3);
    EXPECT_EQ(d.markingList[1].operand1, 1);
    EXPECT_EQ(d.markingList[1].operand2, 2);
    EXPECT_EQ(d.markingList[2].operand1, 3);

    s.marking.assign(28, {2, 0});
    EXPECT_EQ(codeOf(dec, test::sliceNal(s)), h264code::kMarkingList) << "31 operations pending";
}

TEST(H264SliceHeaderTest, NonReferencePictureRemovesItself) {
    TestDecoder dec;
    startSequence(dec);
    TraceCapture trace;
    const SliceFields first = pSlice(1, 0x01);
    ASSERT_EQ(codeOf(dec, test::sliceNal(first)), h264code::kNoPicture);
    CDecoderH264& d = dec.d();
    EXPECT_EQ(d.markingCount, 1u);
    EXPECT_EQ(d.markingList[0].operation, 1);
    EXPECT_EQ(d.markingList[0].operand1, -1);
    EXPECT_EQ(d.adaptiveMarking, 1u);
    EXPECT_EQ(trace.count("Simulating a MMCO with current image deletion ..."), 0u);
    SliceFields second = first;
    second.firstMb = 50;
    ASSERT_EQ(codeOf(dec, test::sliceNal(second)), h264code::kNoPicture);
    EXPECT_EQ(trace.count("Simulating a MMCO with current image deletion ..."), 1u);
    EXPECT_EQ(d.markingCount, 2u);
}

TEST(H264SliceHeaderTest, RefusedSliceKinds) {
    struct Case {
        const char* what;
        uint32_t sliceType;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"B", 1, h264code::kUnsupportedSlice},
        {"B (all slices)", 6, h264code::kUnsupportedSlice},
        {"SP", 3, h264code::kUnsupportedSlice},
        {"SI", 9, h264code::kUnsupportedSlice},
        {"P", 0, h264code::kNoPicture},
    };
    for (const Case& c : cases) {
        TestDecoder dec;
        startSequence(dec);
        SliceFields s = pSlice(1);
        s.sliceType = c.sliceType;
        EXPECT_EQ(codeOf(dec, test::sliceNal(s)), c.code) << c.what;
    }
    TestDecoder dec;
    startSequence(dec);
    SliceFields missing = pSlice(1);
    missing.ppsId = 9;
    TraceCapture trace;
    EXPECT_EQ(codeOf(dec, test::sliceNal(missing)), h264code::kInvalidSet);
    EXPECT_EQ(trace.count("Missing or invalid PPS ! PicParameterSetID = 9"), 1u);
}

TEST(H264SliceHeaderTest, SliceQpIsKeptAndChromaQpClipped) {
    struct Case {
        int32_t delta;
        int32_t qp, qpc;
    };
    for (const Case& c : std::vector<Case>{{0, 26, 26}, {13, 39, 35}, {25, 51, 39}, {30, 56, 39}, {-30, -4, 0}}) {
        TestDecoder dec;
        startSequence(dec);
        SliceFields s = pSlice(1);
        s.qpDelta = c.delta;
        dec.decode(test::sliceNal(s));
        EXPECT_EQ(dec.d().sliceQp, c.qp) << c.delta;
        EXPECT_EQ(dec.d().sliceQpC, c.qpc) << c.delta;
    }
}

TEST(H264SliceHeaderTest, RedundantSliceIsSkippedOverDecodedMacroblocks) {
    for (const bool primaryDecoded : {false, true}) {
        TestDecoder dec;
        test::PpsFields pps;
        pps.redundantPicCnt = true;
        ASSERT_EQ(dec.decode(test::spsNal({})), 1000);
        ASSERT_EQ(dec.decode(test::ppsNal(pps)), 1000);
        SliceFields idr;
        idr.redundantPresent = true;
        ASSERT_EQ(dec.decode(test::sliceNal(idr)), 1000);
        if (primaryDecoded) dec.d().setSlice(dec.d().mbAt(0), 0);
        SliceFields redundant = pSlice(0, 0x01);
        redundant.redundantPresent = true;
        redundant.redundantPicCnt = 1;
        EXPECT_EQ(dec.decode(test::sliceNal(redundant)), 1000);
        EXPECT_EQ(dec.d().markingCount, primaryDecoded ? 0u : 1u) << "the slice's header was read through";
    }
}

TEST(H264SliceHeaderTest, PictureTimestamps) {
    // RFC 3984 mode: the packet's 90 kHz timestamp in milliseconds.
    TestDecoder rfc;
    startSequence(rfc);
    rfc.decode(test::sliceNal(pSlice(1)), 9000);
    EXPECT_EQ(rfc.d().currentPicture->format.timestampMs, 100u);

    // No-payload mode: derived from frame_num at 30000/1001 pictures per second.
    TestDecoder annexB;
    h264DecoderApi.setPayloadMode(annexB.handle, 0);
    ASSERT_EQ(annexB.decode(test::withStartCode(test::spsNal({}))), 1000);
    ASSERT_EQ(annexB.decode(test::withStartCode(test::ppsNal({}))), 1000);
    ASSERT_EQ(annexB.decode(test::withStartCode(test::sliceNal({}))), 1000);
    annexB.decode(test::withStartCode(test::sliceNal(pSlice(3))), 9000);
    annexB.decode(test::withStartCode(test::sliceNal(pSlice(3))), 9000);
    EXPECT_EQ(annexB.d().currentPicture->format.timestampMs, 3u * 1001 / 30 * 90 / 90);
}

TEST(H264SliceHeaderTest, EndOfSequenceResetsReferencesAndLowerIds) {
    TestDecoder dec;
    startSequence(dec);
    SpsFields high;
    high.id = 20;
    dec.decode(test::spsNal(high));
    EXPECT_EQ(dec.decode(test::nalUnit(0x0A, {})), 1000);
    CDecoderH264& d = dec.d();
    EXPECT_EQ(d.currentFrameNum, -1);
    EXPECT_EQ(d.spsTable[0].valid, 0);
    EXPECT_EQ(d.ppsTable[0].valid, 0);
    EXPECT_EQ(d.spsTable[20].valid, 1);
    // Sent again, the sets decode the same.
    startSequence(dec);
    EXPECT_EQ(d.currentFrameNum, 0);
}

} // namespace
} // namespace vq
