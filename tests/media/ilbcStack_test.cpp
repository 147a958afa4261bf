// The iLBC stack without an iLBC coder in the system: it does not start; with a stand-in coder,
// the frame modes of the packet time and of what arrives, and the payload lengths of RFC 3952.
#include "media/iLBCRTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(ilbcStack, WithoutCoderDoesNotStart)
{
    iLBCRTPStack stack("ilbc", 0, "", 0, 30.0, 97, 0, 0);
    test::engineMode(stack);
    EXPECT_FALSE(stack.Activate());
    EXPECT_STREQ(stack.GetCodecName(), "iLBC");
    Samples block = test::sine(240, 8000);
    uint8_t payload[64];
    EXPECT_EQ(stack.OnEncode(block.data(), 240, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes(50, 1), 97).empty());
}

TEST(ilbcStack, EncoderModeFollowsPtime)
{
    struct {
        double ptime;
        double kept;
        int block;
        int bytes;
    } cases[] = {{20, 20, 160, 38}, {30, 30, 240, 50}, {40, 30, 240, 50}, {10, 10, 80, 50}};
    for (const auto& c : cases) {
        iLBCRTPStack stack("ilbc", 0, "", 0, c.ptime, 97, 0, 0);
        test::engineMode(stack);
        auto* coder = new test::standInEngine(60);
        stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
        ASSERT_TRUE(stack.Activate()) << c.ptime;
        EXPECT_EQ(stack.GetPacketTime(), c.kept);
        EXPECT_EQ(coder->startedRate, c.bytes == 38 ? 20 : 30) << c.ptime;
        Samples block = test::sine(c.block, 8000, 300);
        uint8_t payload[64] = {};
        EXPECT_EQ(stack.OnEncode(block.data(), c.block, payload), c.bytes) << c.ptime;
        // The coder saw the block, filled with silence up to a whole frame.
        EXPECT_EQ(payload[1], uint8_t(block[1])) << c.ptime;
        stack.Deactivate();
    }
}

TEST(ilbcStack, DecoderModeFollowsPayload)
{
    iLBCRTPStack stack("ilbc", 0, "", 0, 30.0, 97, 0, 0);
    test::engineMode(stack);
    auto* coder = new test::standInEngine(50);
    stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetFrameMode(), 30);
    EXPECT_EQ(coder->starts, 1);

    EXPECT_EQ(test::decodePayload(stack, Bytes(38, 7), 97).size(), 160u);
    EXPECT_EQ(stack.GetFrameMode(), 20);
    EXPECT_EQ(coder->starts, 2);
    EXPECT_EQ(coder->startedRate, 20);
    EXPECT_EQ(test::decodePayload(stack, Bytes(76, 7), 97).size(), 320u);
    EXPECT_EQ(coder->starts, 2);
    EXPECT_EQ(test::decodePayload(stack, Bytes(50, 7), 97).size(), 240u);
    EXPECT_EQ(stack.GetFrameMode(), 30);
    EXPECT_EQ(coder->starts, 3);
    // 950 octets are 25 frames of 38 or 19 of 50: read as 30-ms frames.
    EXPECT_EQ(test::decodePayload(stack, Bytes(950, 7), 97).size(), 19u * 240);
    // A length of neither kind is refused, without a restart; an empty payload conceals a frame.
    EXPECT_TRUE(test::decodePayload(stack, Bytes(40, 7), 97).empty());
    EXPECT_EQ(coder->starts, 3);
    coder->frames.clear();
    EXPECT_EQ(test::decodeWrapped(stack, Bytes{}).size(), 240u);
    EXPECT_EQ(coder->frames, std::vector<int>{0});
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 7)).empty());
    // The encoder keeps the packet time's mode whatever arrived.
    test::decodePayload(stack, Bytes(38, 7), 97);
    Samples block = test::sine(240, 8000);
    uint8_t payload[64];
    EXPECT_EQ(stack.OnEncode(block.data(), 240, payload), 50);
    stack.Deactivate();
    EXPECT_EQ(coder->stops, coder->starts);
}

} // namespace
} // namespace vq
