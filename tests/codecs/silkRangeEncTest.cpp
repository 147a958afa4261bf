#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/silk/rangeDecoder.h"
#include "codecs/silk/rangeEncoder.h"
#include "codecs/silk/silkEncoderCoding.h"
#include "codecs/silk/silkPulses.h"
#include "codecs/silk/silkTables.h"
#include "codecs/silkStreamWriter.h"

using namespace vq;

namespace {

struct cdfRef {
    const uint16_t* cdf;
    int symbols;
};

// A selection of the codec's CDFs, large and small, skewed and flat.
const cdfRef tables[] = {
    {rateCdf, 4},
    {typeOffsetCdf, 4},
    {typeOffsetJointCdf[3], 4},
    {gainFirstCdf[0], 64},
    {gainFirstCdf[1], 64},
    {gainDeltaCdf, 45},
    {nlsfInterpCdf, 5},
    {seedCdf, 4},
    {vadFlagCdf, 2},
    {terminationCdf, 4},
    {lagCdf16, 257},
    {lagCdf24, 385},
    {contourCdf, 34},
    {ltpGainCdf2, 40},
    {pulseCountCdf[0], 20},
    {pulseCountCdf[9], 20},
    {shellCdf3 + 120, 17},  // a split of 16 pulses
    {lsbCdf, 2},
};

// Draws a symbol with the probability its CDF gives it (never one with an empty interval).
int draw(std::mt19937& rng, const uint16_t* cdf, int symbols)
{
    const int u = static_cast<int>(rng() % 65535);
    for (int s = 0; s < symbols; ++s)
        if (u < cdf[s + 1])
            return s;
    return symbols - 1;
}

std::vector<uint8_t> finished(rangeEncoder& rc, int* bits = nullptr)
{
    int bytes = 0;
    const int used = rangeCoderLength(&rc, &bytes);
    if (bits)
        *bits = used;
    finishRangeEncoder(&rc);
    return std::vector<uint8_t>(rc.buffer, rc.buffer + bytes);
}

TEST(SilkRangeEncoder, FreshEncoderFinishesWithOnePaddedByte)
{
    rangeEncoder rc;
    initRangeEncoder(&rc);
    int bits = 0;
    const std::vector<uint8_t> out = finished(rc, &bits);
    EXPECT_EQ(bits, 2);
    EXPECT_EQ(out, std::vector<uint8_t>({0x7F}));
}

TEST(SilkRangeEncoder, SymbolsDrawnFromTheTablesDecodeBackWithinTheIdealLength)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        rangeEncoder rc;
        initRangeEncoder(&rc);
        std::vector<int> which, symbols;
        double idealBits = 0;
        for (int n = 0; n < 3000; ++n) {
            const int t = static_cast<int>(rng() % std::size(tables));
            const int s = draw(rng, tables[t].cdf, tables[t].symbols);
            which.push_back(t);
            symbols.push_back(s);
            idealBits -= std::log2((tables[t].cdf[s + 1] - tables[t].cdf[s]) / 65535.0);
            encodeSymbol(&rc, s, tables[t].cdf);
            if (rc.bufferIndex > 1000)
                break;
        }
        ASSERT_EQ(rc.error, 0);
        const std::vector<uint8_t> out = finished(rc);
        EXPECT_LE(static_cast<double>(out.size()), idealBits / 8 * 1.02 + 4) << seed;

        rangeDecoder dec;
        initRangeDecoder(&dec, out.data(), static_cast<int>(out.size()));
        for (size_t i = 0; i < symbols.size(); ++i) {
            const cdfRef& t = tables[which[i]];
            int s = -1;
            decodeSymbol(&s, &dec, t.cdf, t.symbols / 2 > 0 ? t.symbols / 2 : 1);
            ASSERT_EQ(s, symbols[i]) << "symbol " << i << " seed " << seed;
        }
        int bytes = 0;
        rangeCoderLength(&dec, &bytes);
        EXPECT_EQ(bytes, static_cast<int>(out.size()));
        checkRangeDecoderEnd(&dec);
        EXPECT_EQ(dec.error, 0);
    }
}

TEST(SilkRangeEncoder, OverflowStopsAtTheCapacityAndIgnoresLaterSymbols)
{
    rangeEncoder rc;
    initRangeEncoder(&rc);
    // Symbol 0 of lagCdf24 costs about 8 bits: 1100 of them need more than 1024 bytes.
    for (int n = 0; n < 1100; ++n)
        encodeSymbol(&rc, 0, lagCdf24);
    EXPECT_EQ(rc.error, rangeErrorOverflow);
    EXPECT_EQ(rc.bufferIndex, silkMaxPayloadBytes);
    const uint32_t base = rc.base;
    encodeSymbol(&rc, 3, lagCdf24);
    EXPECT_EQ(rc.base, base);
    finishRangeEncoder(&rc);  // nothing written past the buffer (sanitizer build)
    EXPECT_EQ(rc.bufferIndex, silkMaxPayloadBytes);
}

struct pulseCase {
    const char* name;
    int signalType;
    int quantOffsetType;
    int frameLength;
    std::vector<int> pulses;  // repeated over the frame
};

TEST(SilkPulseEncoder, PulsesDecodeBackThroughTheDecoder)
{
    const pulseCase cases[] = {
        {"silence", 1, 0, 320, {0}},
        {"sparse", 0, 1, 160, {0, 0, 1, 0, -1, 0, 0, 0, 0, 0, 0, 2}},
        {"all twos: one escape", 1, 1, 240, {2, -2}},
        {"loud: two escapes", 0, 0, 480, {7, -5, 0, 3, 9, 1, -12, 4}},
        {"largest magnitudes", 1, 0, 320, {127, -127, -128, 0}},
    };
    for (const pulseCase& c : cases) {
        std::vector<int8_t> pulses(static_cast<size_t>(c.frameLength));
        for (size_t i = 0; i < pulses.size(); ++i)
            pulses[i] = static_cast<int8_t>(c.pulses[i % c.pulses.size()]);
        rangeEncoder rc;
        initRangeEncoder(&rc);
        int level = -1;
        silk::encodePulses(
            &rc, c.signalType, c.quantOffsetType, pulses.data(), c.frameLength, &level);
        ASSERT_EQ(rc.error, 0) << c.name;
        const std::vector<uint8_t> out = finished(rc);

        rangeDecoder dec;
        initRangeDecoder(&dec, out.data(), static_cast<int>(out.size()));
        silk::pulseFrameInfo info {c.signalType, c.quantOffsetType, -1};
        std::vector<int32_t> decoded(static_cast<size_t>(c.frameLength));
        silk::decodePulses(&dec, &info, decoded.data(), c.frameLength);
        EXPECT_EQ(dec.error, 0) << c.name;
        EXPECT_EQ(info.rateLevelIndex, level) << c.name;
        for (size_t i = 0; i < pulses.size(); ++i)
            ASSERT_EQ(decoded[i], pulses[i]) << c.name << " sample " << i;
        int bytes = 0;
        rangeCoderLength(&dec, &bytes);
        EXPECT_EQ(bytes, static_cast<int>(out.size())) << c.name;
    }
}

TEST(SilkPulseEncoder, SilentFrameCodesTheCheapestLevelAndOneZeroCountPerBlock)
{
    const std::vector<int8_t> pulses(320, 0);
    for (int signalType : {0, 1}) {
        rangeEncoder rc;
        initRangeEncoder(&rc);
        int level = -1;
        silk::encodePulses(&rc, signalType, 0, pulses.data(), 320, &level);
        EXPECT_EQ(level, 0);
        rangeEncoder expected;
        initRangeEncoder(&expected);
        encodeSymbol(&expected, 0, rateLevelCdf[signalType]);
        for (int b = 0; b < 20; ++b)
            encodeSymbol(&expected, 0, pulseCountCdf[0]);
        EXPECT_EQ(finished(rc), finished(expected));
    }
}

// Packets of several frames written by the product's frame coder are byte for byte those of the
// test writer, whose packets the decoder reads back.
TEST(SilkFrameEncoder, FramesCodeInTheDecodersReadingOrder)
{
    for (int rateIndex = 0; rateIndex < 4; ++rateIndex) {
        std::mt19937 rng(static_cast<unsigned>(40 + rateIndex));
        const int rateKHz = rateTableKHz[rateIndex];
        const int frameLength = 20 * rateKHz;
        std::vector<test::testFrame> frames;
        rangeEncoder rc;
        initRangeEncoder(&rc);
        silk::frameCodingContext context {rateKHz, 0, 0, 1};
        for (int n = 0; n < 3; ++n) {
            test::testFrame f = test::speechLikeFrame(rng, rateIndex, 8 + n, n == 0);
            std::vector<int8_t> pulses(f.pulses.begin(), f.pulses.end());
            silk::frameIndices ix {};
            ix.signalType = f.signalType;
            ix.quantOffsetType = f.quantOffsetType;
            std::memcpy(ix.gainIndices, f.gainIndices, sizeof ix.gainIndices);
            std::memcpy(ix.nlsfIndices, f.nlsfIndices, sizeof ix.nlsfIndices);
            ix.nlsfInterpCoefQ2 = f.interp;
            ix.lagIndex = f.lagIndex;
            ix.contourIndex = f.contourIndex;
            ix.periodicityIndex = f.periodicity;
            std::memcpy(ix.ltpIndex, f.ltpIndices, sizeof ix.ltpIndex);
            ix.ltpScaleIndex = f.ltpScaleIndex;
            ix.seed = f.seed;
            context.framesInPacket = n;
            context.vadFlag = f.vadFlag;
            silk::encodeFrameParameters(&rc, &ix, &context, pulses.data(), frameLength);
            encodeSymbol(&rc, n < 2 ? 1 : 0, terminationCdf);
            f.rateLevel = ix.rateLevelIndex;
            frames.push_back(f);
        }
        ASSERT_EQ(rc.error, 0);
        EXPECT_EQ(finished(rc), test::writePacket(frames)) << "rate " << rateKHz;
    }
}

}  // namespace
