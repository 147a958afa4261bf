// The G.722.1 stack: no coder of its own, so it does not start; its 60- and 80-octet framing and
// the "bitrate" rule with a stand-in coder.
#include "media/G7221RTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(g7221Stack, WithoutCoderItDoesNotStart)
{
    G7221RTPStack stack("g7221", 0, "", 0, 20.0, 110, 0, 0);
    test::engineMode(stack);
    EXPECT_STREQ(stack.GetCodecName(), "G.7221");
    EXPECT_EQ(stack.GetSampleRate(), 16000u);
    EXPECT_FALSE(stack.Activate());
    Samples block = test::sine(320, 16000);
    uint8_t payload[128];
    EXPECT_EQ(stack.OnEncode(block.data(), 320, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes(60, 1), 110).empty());
}

TEST(g7221Stack, BitrateSelectsTheFrameSize)
{
    struct sdpCase {
        const char* fmtp;
        int frameBytes;
    };
    const sdpCase cases[] = {{"bitrate=24000", 60}, {"bitrate=32000", 80}, {"BitRate=48000", 80},
                             {"other=1", 60},       {"bitrate=24000x", 60}};
    for (const sdpCase& c : cases) {
        G7221RTPStack stack("g7221", 0, "", 0, 20.0, 110, 0, 0);
        EXPECT_TRUE(stack.ProcessSDP(c.fmtp));
        EXPECT_EQ(stack.FrameBytes(), c.frameBytes) << c.fmtp;
    }
    G7221RTPStack stack("g7221", 0, "", 0, 20.0, 110, 0, 0);
    EXPECT_FALSE(stack.ProcessSDP(""));
    stack.SetCompressionRate(5);
    EXPECT_EQ(stack.FrameBytes(), 60);
}

TEST(g7221Stack, FramingWithAStandInCoder)
{
    G7221RTPStack stack("g7221", 0, "", 0, 20.0, 110, 0, 0);
    test::engineMode(stack);
    auto owned = std::make_unique<test::standInEngine>(80);
    test::standInEngine* coder = owned.get();
    stack.SetEngine(std::move(owned));
    ASSERT_TRUE(stack.Activate());
    Samples block = test::sine(640, 16000);
    uint8_t payload[256];
    EXPECT_EQ(stack.OnEncode(block.data(), 320, payload), 60);
    EXPECT_EQ(stack.OnEncode(block.data(), 640, payload), 120);
    EXPECT_EQ(test::decodePayload(stack, payload, 120, 110).size(), 640u);
    EXPECT_EQ(test::decodePayload(stack, payload, 100, 110).size(), 320u);
    EXPECT_EQ(coder->frames.back(), 60);
    stack.SetCompressionRate(1);
    EXPECT_EQ(stack.OnEncode(block.data(), 640, payload), 160);
    EXPECT_EQ(test::decodePayload(stack, payload, 160, 110).size(), 640u);
    EXPECT_EQ(coder->frames.back(), 80);
    stack.Deactivate();
}

} // namespace
} // namespace vq
