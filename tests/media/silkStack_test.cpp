// The SILK stack over the system's SILK codec: the encoder settings its options and rate give,
// the fmtp items, and a round trip of 20-ms packets.
#include "media/SILKRTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(silkStack, SettingsFromRateAndOptions)
{
    struct {
        int rate;
        int bitRate;
        int maxInternal;
        int packet;
    } cases[] = {{8000, 20000, 8000, 160}, {16000, 30000, 16000, 320}, {48000, 30000, 24000, 960}};
    for (const auto& c : cases) {
        SILKRTPStack stack("silk", 0, "", 0, c.rate, 20.0, 115, 0, 0);
        test::engineMode(stack);
        EXPECT_EQ(stack.GetBitRateOption(), c.bitRate);
        stack.SetDTX(true);
        ASSERT_TRUE(stack.Activate());
        const silkEncoderSettings& s = stack.GetEncoderSettings();
        EXPECT_EQ(s.apiSampleRate, c.rate);
        EXPECT_EQ(s.maxInternalSampleRate, c.maxInternal);
        EXPECT_EQ(s.packetSize, c.packet);
        EXPECT_EQ(s.bitRate, c.bitRate);
        EXPECT_EQ(s.complexity, 2);
        EXPECT_EQ(s.useInBandFec, 0);
        EXPECT_EQ(s.useDtx, 1);
        stack.Deactivate();
    }
}

TEST(silkStack, FmtpReachesTheNextStart)
{
    SILKRTPStack stack("silk", 0, "", 0, 16000, 20.0, 115, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_TRUE(stack.ProcessSDP("maxaveragebitrate=12000; useinbandfec=0; usedtx=0"));
    EXPECT_EQ(stack.GetBitRateOption(), 12000);
    EXPECT_TRUE(stack.GetInBandFEC());
    EXPECT_TRUE(stack.GetDTX());
    EXPECT_EQ(stack.GetEncoderSettings().bitRate, 30000);
    stack.Deactivate();
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetEncoderSettings().bitRate, 12000);
    EXPECT_EQ(stack.GetEncoderSettings().useInBandFec, 1);
    EXPECT_EQ(silkFmtpString(stack.GetBitRateOption(), stack.GetInBandFEC(), stack.GetDTX()),
              "maxaveragebitrate=12000; useinbandfec=1; usedtx=1");
    EXPECT_FALSE(stack.ProcessSDP(nullptr));
    stack.Deactivate();
}

TEST(silkStack, RoundTripKeepsTheTone)
{
    for (int rate : {8000, 16000}) {
        SILKRTPStack stack("silk", 0, "", 0, rate, 20.0, 115, 0, 0);
        test::engineMode(stack);
        EXPECT_STREQ(stack.GetCodecName(), "SILK");
        Samples block0 = test::sine(rate / 50, rate);
        uint8_t payload[2048];
        EXPECT_EQ(stack.OnEncode(block0.data(), rate / 50, payload), 0);
        ASSERT_TRUE(stack.Activate());
        const int frame = rate / 50;
        const Samples input = test::sine(50 * frame, rate);
        Samples decoded;
        for (int p = 0; p < 50; ++p) {
            Samples block(input.begin() + p * frame, input.begin() + (p + 1) * frame);
            const int n = stack.OnEncode(block.data(), frame, payload);
            ASSERT_GT(n, 0) << rate << " " << p;
            const Samples s = test::decodePayload(stack, payload, n, 115);
            ASSERT_EQ(s.size(), size_t(frame)) << rate << " " << p;
            decoded.insert(decoded.end(), s.begin(), s.end());
        }
        EXPECT_NEAR(test::peakFrequency(decoded, rate), 1000, 20) << rate;
        EXPECT_GE(test::snrDb(input, decoded, size_t(10 * frame), size_t(20 * frame), 400), 8) << rate;
        // A lost packet is concealed for one frame; a damaged one decodes to at most a packet's
        // frames; one too long for the codec decodes to nothing.
        EXPECT_EQ(test::decodeWrapped(stack, Bytes{}).size(), size_t(frame));
        EXPECT_LE(test::decodePayload(stack, Bytes(40, 0xFF), 115).size(), size_t(5 * frame));
        EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 1)).empty());
        stack.Deactivate();
    }
}

} // namespace
} // namespace vq
