#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/silk/rangeDecoder.h"
#include "codecs/silk/silkTables.h"
#include "codecs/silkStreamWriter.h"

using namespace vq;

namespace {

struct symbolCase {
    std::vector<uint8_t> payload;
    int symbol;
    int error;
};

TEST(SilkRangeDecoder, FirstSymbolOfHalfAndHalfTable)
{
    const uint16_t cdf[3] = {0, 32768, 65535};
    const symbolCase cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 0, 0},
        {{0xC0, 0x00, 0x00, 0x00}, 1, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, rangeErrorSearch},
    };
    for (const auto& c : cases) {
        rangeDecoder rc;
        initRangeDecoder(&rc, c.payload.data(), static_cast<int>(c.payload.size()));
        int s = -1;
        decodeSymbol(&s, &rc, cdf, 1);
        EXPECT_EQ(s, c.symbol);
        EXPECT_EQ(rc.error, c.error);
    }
}

TEST(SilkRangeDecoder, PayloadOverLimitSetsErrorAndDecodesZeros)
{
    std::vector<uint8_t> big(1025, 0xC0);
    rangeDecoder rc;
    initRangeDecoder(&rc, big.data(), 1025);
    EXPECT_EQ(rc.error, rangeErrorTooLong);
    int s = -1;
    const uint16_t cdf[3] = {0, 32768, 65535};
    decodeSymbol(&s, &rc, cdf, 1);
    EXPECT_EQ(s, 0);
}

TEST(SilkRangeDecoder, LengthRuleOfFreshDecoderIsTwoBitsOneByte)
{
    const uint8_t payload[1] = {0x7F};
    rangeDecoder rc;
    initRangeDecoder(&rc, payload, 1);
    int bytes = 0;
    EXPECT_EQ(rangeCoderLength(&rc, &bytes), 2);
    EXPECT_EQ(bytes, 1);
    checkRangeDecoderEnd(&rc);
    EXPECT_EQ(rc.error, 0);  // the fill bits of 0x7F are all set
    rangeDecoder bad;
    const uint8_t wrongFill[1] = {0x70};
    initRangeDecoder(&bad, wrongFill, 1);
    checkRangeDecoderEnd(&bad);
    EXPECT_EQ(bad.error, rangeErrorFillBits);
}

TEST(SilkRangeDecoder, WrittenSymbolsReadBackWithEndCheck)
{
    std::mt19937 rng(7);
    const uint16_t* cdfs[]
        = {gainDeltaCdf, shellCdf3 + shellOffsets[18], pulseCountCdf[4], lagCdf24, seedCdf};
    const int starts[] = {5, 9, 6, 128, 2};
    const int symbolsPerCdf[] = {45, 19, 20, 385, 4};
    for (int round = 0; round < 20; ++round) {
        test::rangeWriter w;
        std::vector<std::pair<int, int>> written;
        const int count = 1 + static_cast<int>(rng() % 300);
        for (int i = 0; i < count; ++i) {
            const int t = static_cast<int>(rng() % 5);
            int s;
            do
                s = static_cast<int>(rng() % static_cast<unsigned>(symbolsPerCdf[t]));
            while (cdfs[t][s] == cdfs[t][s + 1]);  // empty intervals cannot be coded
            w.symbol(s, cdfs[t]);
            written.emplace_back(t, s);
        }
        const std::vector<uint8_t> bytes = w.finish();
        rangeDecoder rc;
        initRangeDecoder(&rc, bytes.data(), static_cast<int>(bytes.size()));
        for (const auto& [t, s] : written) {
            int got = -1;
            decodeSymbol(&got, &rc, cdfs[t], starts[t]);
            ASSERT_EQ(got, s);
        }
        int used = 0;
        rangeCoderLength(&rc, &used);
        EXPECT_EQ(used, static_cast<int>(bytes.size()));
        checkRangeDecoderEnd(&rc);
        EXPECT_EQ(rc.error, 0);
    }
}

TEST(SilkRangeDecoder, PayloadCutShortIsDetected)
{
    std::mt19937 rng(3);
    int detected = 0;
    for (int round = 0; round < 40; ++round) {
        test::rangeWriter w;
        std::vector<int> written;
        for (int i = 0; i < 60; ++i) {
            const int s = static_cast<int>(rng() % 45);
            w.symbol(s, gainDeltaCdf);
            written.push_back(s);
        }
        std::vector<uint8_t> bytes = w.finish();
        bytes.pop_back();
        rangeDecoder rc;
        initRangeDecoder(&rc, bytes.data(), static_cast<int>(bytes.size()));
        bool same = true;
        for (size_t i = 0; i < written.size(); ++i) {
            int s;
            decodeSymbol(&s, &rc, gainDeltaCdf, 5);
            same &= s == written[i];
        }
        int used = 0;
        rangeCoderLength(&rc, &used);
        if (rc.error == 0) {
            if (used > rc.bufferLength)
                rc.error = rangeErrorFrameLength;
            else if (used == rc.bufferLength)
                checkRangeDecoderEnd(&rc);
        }
        // The shortened payload either fails the length or end check, or reads as other symbols;
        // the decoder never reads past its copy (bytes beyond it read as 0).
        detected += rc.error == rangeErrorFillBits || rc.error == rangeErrorFrameLength || !same;
    }
    EXPECT_EQ(detected, 40);
}

}  // namespace
