// The encoder's rate control on its own: quantiser steps, starting QPs, row QP limits, the
// picture-rate estimate with timestamps that do not advance, and a zero bit rate.
#include "codecs/h264/H264EncRateControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vq {
namespace {

TEST(H264EncRateControlTest, QstepsAndQps) {
    const std::pair<double, int32_t> cases[] = {{1.0, 4}, {224, 51}, {0.6, 0}, {0.625, 0}, {1.125, 5}, {2.0, 10},
                                                {500, 51}, {NAN, 0}};
    for (auto [q, qp] : cases) EXPECT_EQ(qstepToQp(q), qp) << q;
    for (int32_t qp = 0; qp <= 51; ++qp) EXPECT_EQ(qstepToQp(qstepOf(qp)), qp) << qp;
    EXPECT_EQ(qstepOf(51), 224);
}

TEST(H264EncRateControlTest, StartingQpsByBitsPerSample) {
    struct Case {
        uint32_t width, lines;
        double bits;
        int32_t qp;
    };
    const Case cases[] = {{176, 144, 12800, 20}, {352, 288, 11733, 35}, {176, 144, 2000, 35},  {176, 144, 5000, 25},
                          {704, 576, 500000, 20}, {704, 576, 200000, 25}, {352, 288, 100000, 20},
                          {704, 576, 700000, 10}, {0, 0, 100, 10}};
    for (const Case& c : cases) EXPECT_EQ(initialQp(c.width, c.lines, c.bits), c.qp) << c.width << " " << c.bits;
    FrameRateControl rc;
    rcInit(rc, 384000, 200, 176, 144, false);
    EXPECT_EQ(rc.bufferSize, 76800u);
    EXPECT_EQ(rc.pictureQp, 23);
    EXPECT_EQ(rc.row.rows, 9);
    EXPECT_EQ(rc.row.warmupRows, 1);
    // An IDR start takes the QP from the bits per sample alone, 5 higher with the buffer over half full.
    rcStartPicture(rc, true, 0);
    EXPECT_EQ(rc.pictureQp, 20);
    EXPECT_EQ(rc.row.pictureQp, 20);
    rc.fullness = int32_t(rc.bufferSize / 2 + 1);
    rcStartPicture(rc, true, 40);
    EXPECT_EQ(rc.pictureQp, 25);
    EXPECT_EQ(rc.qpEstimate, 25);
}

// Feeds one picture of `rows` rows whose rows cost rowBits each.
bool codePicture(FrameRateControl& rc, bool idr, uint32_t ts, uint32_t rowBits, int32_t* minQp = nullptr,
                 int32_t* maxQp = nullptr) {
    rcStartPicture(rc, idr, ts);
    for (int32_t r = 0; r < rc.row.rows; ++r) {
        const int32_t qp = rcRowQp(rc, r);
        if (minQp) *minQp = std::min(*minQp, qp);
        if (maxQp) *maxQp = std::max(*maxQp, qp);
        if (r < rc.row.warmupRows) {
            EXPECT_EQ(qp, rc.row.pictureQp) << "warm-up row " << r;
        }
        EXPECT_GE(qp, std::max(rc.row.pictureQp - 6, 2));
        EXPECT_LE(qp, std::min(rc.row.pictureQp + 6, rc.qpCeiling));
        rcRowDone(rc, rowBits * 3 / 4, rowBits / 4, qp);
    }
    return rcEndPicture(rc, rc.row.rows * rowBits * 3 / 4, rc.row.rows * rowBits / 4);
}

TEST(H264EncRateControlTest, RowQpsStayNearThePictureQp) {
    FrameRateControl rc;
    rcInit(rc, 352000, 200, 352, 288, false);
    EXPECT_EQ(rc.row.warmupRows, 3);
    int32_t lowest = 99, highest = 0;
    ASSERT_TRUE(codePicture(rc, true, 0, 4000));
    for (uint32_t i = 1; i < 40; ++i) {
        // Rows far above the budget, then far below: the row QP moves, within its limits.
        ASSERT_TRUE(codePicture(rc, false, 40 * i, i < 20 ? 8000 : 100, &lowest, &highest));
        EXPECT_LE(rc.pictureQp, rc.qpCeiling);
    }
    EXPECT_LT(lowest, highest);
    EXPECT_GT(rc.pictureRate, 24.0);
    EXPECT_LT(rc.pictureRate, 26.0);
}

// Pictures 40 ms apart give 25 pictures/s and a 25th of the bit rate each, whatever the clock read
// at the first picture, a clock that wraps included.
TEST(H264EncRateControlTest, PictureRateIsCountedFromTheFirstPicture) {
    for (uint32_t first : {0u, 1000000000u, 4000000000u, 4294967295u - 200u}) {
        FrameRateControl rc;
        rcInit(rc, 352000, 200, 176, 144, false);
        ASSERT_TRUE(codePicture(rc, true, first, 3000));
        for (uint32_t i = 1; i < 20; ++i) ASSERT_TRUE(codePicture(rc, false, first + 40 * i, 1500));
        EXPECT_DOUBLE_EQ(rc.pictureRate, 25.0) << first;
        EXPECT_EQ(rc.nominalPerPicture, 352000 / 25) << first;
        EXPECT_EQ(rc.nominalTarget, 352000 / 25) << first;
    }
}

TEST(H264EncRateControlTest, TimestampsThatStayZeroKeepTargetsFinite) {
    FrameRateControl rc;
    rcInit(rc, 352000, 200, 176, 144, true);
    ASSERT_TRUE(codePicture(rc, true, 0, 3000));
    for (int i = 0; i < 30; ++i) {
        codePicture(rc, false, 0, 1500);
        EXPECT_EQ(rc.pictureRate, 0) << "no estimate from a mean interval of 0";
        EXPECT_EQ(rc.nominalTarget, 352000 * 40 / 1000);
        EXPECT_GE(rc.pictureQp, 0);
        EXPECT_LE(rc.pictureQp, 50);
    }
}

// A clock that jumps far ahead after the first picture, with pictures under budget: the
// per-picture estimate saturates and the credit of the spare bits is taken off it without
// overflowing.
TEST(H264EncRateControlTest, AHugeIntervalWithSpareBitsKeepsTheTargetsInRange) {
    FrameRateControl rc;
    rcInit(rc, 352000, 200, 176, 144, false);
    ASSERT_TRUE(codePicture(rc, true, 0, 3000));
    for (int i = 0; i < 20; ++i) {
        codePicture(rc, false, 4000000000u, 100);
        EXPECT_GE(rc.adjustedPerPicture, rc.nominalPerPicture / 2) << i;
        EXPECT_GE(rc.pictureQp, 0);
        EXPECT_LE(rc.pictureQp, 50);
    }
}

// Pictures that overflow the buffer are dropped while it drains, one picture's budget each, and at
// most three in a row once it is empty.
TEST(H264EncRateControlTest, SkippedRunsEndOnceTheEmptyBufferHasDroppedThree) {
    FrameRateControl rc;
    rcInit(rc, 352000, 200, 176, 144, true);
    ASSERT_TRUE(codePicture(rc, true, 0, 10000));
    uint32_t ts = 40;
    for (int i = 0; i < 20 && rc.fullness > 0; ++i, ts += 40) ASSERT_TRUE(codePicture(rc, false, ts, 0));
    ASSERT_EQ(rc.fullness, 0);
    auto runOfSkips = [&] {
        int run = 0;
        while (run < 20 && !codePicture(rc, false, ts, 100000)) {
            ++run;
            ts += 40;
        }
        ts += 40;
        return run;
    };
    EXPECT_EQ(runOfSkips(), 3) << "from an empty buffer";
    ASSERT_EQ(rc.fullness, int32_t(rc.bufferSize));
    EXPECT_EQ(rc.bufferSize / uint32_t(rc.nominalTarget), 5u);
    EXPECT_EQ(runOfSkips(), 5) << "from a full buffer of five pictures' budgets";
    FrameRateControl off;
    rcInit(off, 352000, 200, 176, 144, false);
    ASSERT_TRUE(codePicture(off, true, 0, 3000));
    EXPECT_TRUE(codePicture(off, false, 40, 100000));
}

TEST(H264EncRateControlTest, ZeroBitRateNeverDivides) {
    FrameRateControl rc;
    rcInit(rc, 0, 200, 176, 144, true);
    EXPECT_EQ(rc.bufferSize, 0u);
    codePicture(rc, true, 0, 3000);
    for (int i = 1; i < 12; ++i) {
        codePicture(rc, false, uint32_t(40 * i), 3000);
        EXPECT_LE(rc.pictureQp, 50);
    }
    FrameRateControl none;
    rcInit(none, 100000, 200, 176, 0, false);
    EXPECT_EQ(none.row.rows, 0);
    rcStartPicture(none, false, 40);
    EXPECT_EQ(rcRowQp(none, 0), none.pictureQp);
    EXPECT_TRUE(rcEndPicture(none, 100, 100));
}

} // namespace
} // namespace vq
