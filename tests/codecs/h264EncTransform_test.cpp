// Forward transform and quantiser of the encoder against the standard's core transform and the
// decoder's inverse path, the chroma DC path and the coefficient cost.
#include "codecs/h264/H264Cavlc.h"
#include "codecs/h264/H264EncTransform.h"
#include "codecs/h264/H264Transform.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace vq {
namespace {

using Block = std::array<int16_t, 16>;

TEST(H264EncTransformTest, ForwardTransformGivesTheCoreTransformInScanOrder) {
    struct Case {
        const char* name;
        Block in, out;
    };
    const Case cases[] = {
        {"zero", {}, {}},
        {"constant 3", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {48}},
        {"one at 0", {1}, {1, 2, 2, 1, 4, 1, 1, 2, 2, 1, 2, 1, 2, 1, 1, 1}},
        {"one at 1", {0, 1}, {1, 1, 2, 1, 2, -1, -2, -2, 1, 1, 1, -1, -4, -2, -1, -2}},
    };
    for (const Case& c : cases) {
        Block b = c.in;
        forward4x4(b.data());
        EXPECT_EQ(b, c.out) << c.name;
    }
}

// Quantise, then scale and inverse-transform with the decoder's code: the round trip of random
// residuals stays within the quantiser's step.
TEST(H264EncTransformTest, QuantisedBlocksComeBackThroughTheDecodersInverse) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-60, 60);
    for (int qp : {7, 12, 20, 28, 36, 44, 51}) {
        const double step = 0.625 * std::pow(2.0, qp / 6.0);
        double squared = 0;
        int samples = 0;
        for (int n = 0; n < 200; ++n) {
            Block residual;
            for (auto& v : residual) v = int16_t(sample(random));
            Block coefficients = residual, levels{};
            forward4x4(coefficients.data());
            quantize4x4(coefficients.data(), levels.data(), forwardQuantMultipliers(qp), quantOffset(qp, true),
                        quantShift(qp));
            int16_t raster[16] = {};
            for (int k = 0; k < 16; ++k) raster[kZigZag4x4[k]] = levels[k];
            dequantize4x4(raster, qp, false);
            uint8_t pixels[16];
            std::fill(std::begin(pixels), std::end(pixels), uint8_t(128));
            addInverseTransform4x4(raster, pixels, 4);
            for (int i = 0; i < 16; ++i) {
                const double d = double(pixels[i] - 128) - residual[i];
                squared += d * d;
                ++samples;
            }
        }
        const double rms = std::sqrt(squared / samples);
        EXPECT_LT(rms, 0.6 * step + 0.6) << "QP " << qp;
    }
}

TEST(H264EncTransformTest, QuantiserIsSymmetricAndCountsLevels) {
    Block c{}, levels{};
    c[0] = 400;
    c[1] = -400;
    c[5] = 3;
    const int32_t count = quantize4x4(c.data(), levels.data(), forwardQuantMultipliers(28), quantOffset(28, false),
                                      quantShift(28));
    EXPECT_EQ(count, 2);
    EXPECT_GT(levels[0], 0);
    EXPECT_EQ(levels[1], -int(((400 * forwardQuantMultipliers(28)[1] + quantOffset(28, false)) >> quantShift(28))));
    EXPECT_EQ(levels[5], 0);
    // A level beyond what a CAVLC level code carries is held at the largest one.
    c = Block{};
    c[0] = -32000;
    quantize4x4(c.data(), levels.data(), forwardQuantMultipliers(0), quantOffset(0, true), quantShift(0));
    EXPECT_EQ(levels[0], -kMaxLevel);
}

TEST(H264EncTransformTest, Intra16x16DcRoundTripsThroughTheDecoder) {
    for (int qp : {10, 26, 40}) {
        int16_t dc[16];
        for (int i = 0; i < 16; ++i) dc[i] = int16_t(16 * (40 + 5 * i)); // DC coefficients of blocks of mean 40+5i
        int16_t levels[16];
        intra16x16DcQuantise(dc, levels, forwardQuantMultipliers(qp), quantOffset(qp, true), quantShift(qp));
        intra16x16DcTransform(levels, qp);
        for (int i = 0; i < 16; ++i) {
            const double mean = (levels[i] + 32) >> 6;
            EXPECT_NEAR(mean, 40 + 5 * i, 0.7 * 0.625 * std::pow(2.0, qp / 6.0) + 1) << "QP " << qp << " block " << i;
        }
    }
}

TEST(H264EncTransformTest, ChromaDcTakesTheDcOutOfItsBlocks) {
    int16_t component[64] = {};
    for (int k = 0; k < 4; ++k) {
        component[16 * k] = 160;
        component[16 * k + 1] = 7;
    }
    int16_t levels[4];
    const int32_t count =
        chromaDcQuantise(component, levels, forwardQuantMultipliers(20), quantOffset(20, true), quantShift(20));
    EXPECT_EQ(count, 1);
    EXPECT_GT(levels[0], 0);
    EXPECT_EQ(levels[1] | levels[2] | levels[3], 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(component[16 * k], 0);
        EXPECT_EQ(component[16 * k + 1], 7);
    }
}

TEST(H264EncTransformTest, DcOnlyChromaReconstruction) {
    uint8_t block[8 * 8];
    std::fill(std::begin(block), std::end(block), uint8_t(100));
    const int16_t zero[4] = {};
    chromaDcOnlyReconstruct(zero, block, 30, 8);
    for (uint8_t v : block) EXPECT_EQ(v, 100);
    // d0 = d1 = d2 = d3 for a lone c0: every block rises alike (by 100 here) and saturates.
    std::fill(std::begin(block), std::end(block), uint8_t(200));
    const int16_t large[4] = {40, 0, 0, 0};
    chromaDcOnlyReconstruct(large, block, 30, 8);
    for (uint8_t v : block) EXPECT_EQ(v, 255);
    // c0 = c1: the right-hand blocks (d1 = d3 = 0) keep the prediction.
    std::fill(std::begin(block), std::end(block), uint8_t(100));
    const int16_t half[4] = {2, 2, 0, 0};
    chromaDcOnlyReconstruct(half, block, 30, 8);
    EXPECT_GT(block[0], 100);
    EXPECT_EQ(block[4], 100);
    EXPECT_GT(block[32], 100);
    EXPECT_EQ(block[63], 100);
}

TEST(H264EncTransformTest, CoefficientCostWeighsIsolatedOnes) {
    struct Case {
        int position, value, first, cost;
    };
    const Case cases[] = {{0, 1, 0, 3}, {6, 1, 0, 0}, {3, -1, 0, 1}, {9, 2, 0, 8}, {1, 1, 1, 3}, {0, 5, 1, 0}};
    for (const Case& c : cases) {
        int16_t blocks[64] = {};
        blocks[c.position] = int16_t(c.value);
        EXPECT_EQ(coefficientCost(blocks, c.first), c.cost) << c.position << " " << c.value;
    }
    int16_t blocks[64] = {};
    blocks[0] = 1;
    blocks[1] = -1;
    blocks[16 + 2] = 1;
    EXPECT_EQ(coefficientCost(blocks, 0), 3 + 3 + 2);
}

} // namespace
} // namespace vq
