// The G.723.1 stack: no coder of its own, so it does not start; its payload framing with a
// stand-in coder.
#include "media/G7231RTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(g723Stack, WithoutCoderItDoesNotStart)
{
    G7231RTPStack stack("g7231", 0, "", 0, 1, 30.0, 4, 0, 0);
    test::engineMode(stack);
    EXPECT_STREQ(stack.GetCodecName(), "G.7231");
    EXPECT_FALSE(stack.Activate());
    Samples block = test::sine(240, 8000);
    uint8_t payload[64];
    EXPECT_EQ(stack.OnEncode(block.data(), 240, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes(24, 1), 4).empty());
    stack.Deactivate();
}

TEST(g723Stack, FrameSizeOfAPayload)
{
    const std::pair<int, int> cases[] = {{24, 24}, {40, 20}, {120, 24}, {20, 20}, {48, 24},
                                         {60, 20}, {30, 0},  {0, 0},    {4, 0},   {23, 0}};
    for (auto [length, frame] : cases)
        EXPECT_EQ(G7231RTPStack::FrameBytesOf(length), frame) << length;
}

TEST(g723Stack, FramingWithAStandInCoder)
{
    G7231RTPStack stack("g7231", 0, "", 0, 1, 30.0, 4, 0, 0);
    test::engineMode(stack);
    auto owned = std::make_unique<test::standInEngine>(24, 4);
    test::standInEngine* coder = owned.get();
    stack.SetEngine(std::move(owned));
    ASSERT_TRUE(stack.ProcessSDP("annexa=yes"));
    ASSERT_TRUE(stack.Activate());
    EXPECT_TRUE(coder->silence);
    EXPECT_EQ(coder->startedRate, 1);

    // A coder of both rates: 20 octets at 5.3 kbit/s, 24 at 6.3 kbit/s.
    Samples block = test::sine(480, 8000);
    uint8_t payload[128];
    coder->speechBytes = 20;
    EXPECT_EQ(stack.OnEncode(block.data(), 240, payload), 20);
    stack.SetCompressionRate(0); // applies from the next frame
    coder->speechBytes = 24;
    EXPECT_EQ(stack.OnEncode(block.data(), 480, payload), 48);
    Samples quiet(480, 0);
    EXPECT_EQ(stack.OnEncode(quiet.data(), 480, payload), 8);

    struct decodeCase {
        int length;
        size_t samples;
        int frameBytes;
    };
    const decodeCase cases[] = {{24, 240, 24}, {40, 480, 20}, {120, 1200, 24}, {30, 0, 0}};
    for (const decodeCase& c : cases) {
        coder->frames.clear();
        EXPECT_EQ(test::decodePayload(stack, Bytes(size_t(c.length), 7), 4).size(), c.samples) << c.length;
        for (int bytes : coder->frames)
            EXPECT_EQ(bytes, c.frameBytes) << c.length;
    }
    // 20000 octets of 20-octet frames would be 240000 samples: cut at the capacity.
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(20000, 7)).size(), size_t(RTP_DECODE_CAPACITY / 240 * 240));
    stack.Deactivate();
    EXPECT_EQ(coder->stops, 1);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(coder->starts, 2);
}

} // namespace
} // namespace vq
