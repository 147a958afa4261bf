// The G.728 stack: no coder of its own, so it does not start; its 5-octet framing with a
// stand-in coder.
#include "media/G728RTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(g728Stack, WithoutCoderItDoesNotStart)
{
    G728RTPStack stack("g728", 0, "", 0, 20.0, 15, 0, 0);
    test::engineMode(stack);
    EXPECT_STREQ(stack.GetCodecName(), "G.728");
    EXPECT_FALSE(stack.Activate());
    Samples block = test::sine(160, 8000);
    uint8_t payload[64];
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes(40, 1), 15).empty());
    G728RTPStack capped("g728", 0, "", 0, 60.0, 15, 0, 0);
    EXPECT_EQ(capped.GetPacketTime(), 40.0);
}

TEST(g728Stack, FramingWithAStandInCoder)
{
    G728RTPStack stack("g728", 0, "", 0, 20.0, 15, 0, 0);
    test::engineMode(stack);
    auto owned = std::make_unique<test::standInEngine>(5);
    test::standInEngine* coder = owned.get();
    stack.SetEngine(std::move(owned));
    ASSERT_TRUE(stack.Activate());
    Samples block(160);
    for (int i = 0; i < 160; ++i)
        block[size_t(i)] = int16_t(i);
    uint8_t payload[64];
    ASSERT_EQ(stack.OnEncode(block.data(), 160, payload), 40);
    // Frame k starts with sample 20k.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(payload[5 * k], 20 * k) << k;
    const Samples decoded = test::decodePayload(stack, payload, 40, 15);
    ASSERT_EQ(decoded.size(), 160u);
    EXPECT_EQ(coder->frames, std::vector<int>(8, 5));
    EXPECT_EQ(decoded[20], 20);
    EXPECT_EQ(decoded[25], -1);
    EXPECT_EQ(test::decodePayload(stack, payload, 43, 15).size(), 160u);
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(32767, 1)).size(), size_t(RTP_DECODE_CAPACITY / 20 * 20));
    stack.Deactivate();
}

} // namespace
} // namespace vq
