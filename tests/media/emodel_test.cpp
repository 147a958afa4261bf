// The integer E-model: the MOS curve, the delay and loss terms and the 14-octet rating block.
#include "media/EModel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using namespace vq;

TEST(EModel, MosFromR) {
    const std::pair<int, int> cases[] = {{94, 1138}, {80, 1036}, {50, 665}, {0, 260}, {92, 1128}, {54, 719}};
    for (auto [r, mos] : cases) EXPECT_EQ(mosFromR(r), mos) << r;
}

TEST(EModel, DelayImpairment) {
    const std::pair<int, int> cases[] = {{0, 0}, {174, 3}, {175, 4}, {184, 5}, {500, 40}, {1000, 40}};
    for (auto [d, id] : cases) EXPECT_EQ(delayImpairment(d), id) << d;
}

TEST(EModel, ImpairmentCurve) {
    EXPECT_EQ(impairmentCurve(10, 100, 16, 0, 0), 20u);      // below the break point: (x k1) >> 3
    EXPECT_EQ(impairmentCurve(200, 100, 0, 5, 16), 405u);    // above: k2 + x k3 / 8
    EXPECT_EQ(impairmentCurve(60000, 0, 0, 0, 8), 51200u);   // capped
    EXPECT_EQ(impairmentCurve(60000, 65535, 64, 0, 0), 51200u);
}

TEST(EModel, StackInputsDependOnDelayAlone) {
    struct delayCase {
        uint32_t Dn;
        uint8_t J;
        int adjustedR;
    };
    // Delay sum d10 x 5 + D1 + J x U; Dn is rounded to tens of ms.
    const delayCase cases[] = {{100, 5, 92}, {104, 5, 92}, {1000, 5, 54}, {0, 0, 94}, {344, 0, 91}, {345, 0, 90}};
    for (const auto& c : cases) {
        EModelRecord rec;
        rec.U = 10;
        rec.P = 2;
        rec.J = c.J;
        rec.Dn = c.Dn;
        eModelEstimate(rec);
        EXPECT_EQ(int(rec.R), 94) << c.Dn;
        EXPECT_EQ(int(rec.adjustedR), c.adjustedR) << c.Dn;
        EXPECT_EQ(rec.mos, mosFromR(c.adjustedR)) << c.Dn;
        // No counters: the burst loss reads 100 percent, yet with the curve 0 it costs nothing.
        EXPECT_EQ(rec.loss, 100) << c.Dn;
    }
}

TEST(EModel, GapLossLowersR) {
    EModelRecord rec;
    rec.U = 10;
    rec.P = 2;
    rec.k0 = 65535;   // the curve is x itself
    rec.k1 = 8;
    rec.GR = 950;
    rec.GL = 50;      // 5 percent lost in gaps
    EXPECT_EQ(eModelCore(rec), 89u);
    EXPECT_EQ(rec.R, 89);
    EXPECT_EQ(rec.adjustedR, 89);
    EXPECT_EQ(rec.gapLength, 20u);
    EXPECT_EQ(rec.burstLength, 0u);

    EModelRecord worse = rec;
    worse.GR = 900;
    worse.GL = 100;
    EXPECT_LT(eModelCore(worse), 89u);
}

TEST(EModel, ReportBlock) {
    EModelRecord rec;
    rec.R = 94;
    rec.adjustedR = 94;
    rec.mos = 1138;
    std::array<uint8_t, 16> block{};
    block.fill(0xEE);
    ASSERT_EQ(eModelReport(rec, block.data(), 16), 14);
    const std::vector<uint8_t> expected = {0, 8, 43, 14, 9, 12, 9, 151, 87, 100, 188, 120, 4, 114};
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 14), expected);
    EXPECT_EQ(block[14], 0xEE);

    // The top bit of the adjusted R travels in bit 0 of the R octet.
    rec.R = 150;
    rec.adjustedR = 200;
    ASSERT_EQ(eModelReport(rec, block.data(), 14), 14);
    EXPECT_EQ(block[10], 45);
    EXPECT_EQ(block[11], 32);
}

TEST(EModel, ReportFailures) {
    EModelRecord rec;
    std::array<uint8_t, 14> block{};
    block.fill(0xEE);
    EXPECT_EQ(eModelReport(rec, block.data(), 13), -5);
    EXPECT_EQ(eModelReport(rec, nullptr, 14), 14);
    EXPECT_EQ(eModelReport(rec, nullptr, 0), 14);
    EXPECT_EQ(eModelReport(rec, block.data(), 0x8000), -65522);
    EXPECT_EQ(eModelReport(rec, block.data(), 0x800E), -65522);
    EXPECT_EQ(block[0], 0xEE);
}
