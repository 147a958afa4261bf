// The G.722 stack: frame sizes, the 8000-Hz RTP clock, and its payloads against ffmpeg's G.722
// coder in both directions and against spandsp called directly.
#include "media/G722RTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

// 50 packets of 20 ms encoded by the stack, concatenated.
Bytes encodeStream(G722RTPStack& stack, const Samples& input)
{
    Bytes stream;
    uint8_t payload[2048];
    for (int p = 0; p < PACKETS; ++p) {
        Samples block(input.begin() + p * 320, input.begin() + (p + 1) * 320);
        const int n = stack.OnEncode(block.data(), 320, payload);
        EXPECT_EQ(n, 160) << p;
        stream.insert(stream.end(), payload, payload + std::max(0, n));
    }
    return stream;
}

TEST(g722Stack, FramesClockAndTimestamp)
{
    G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    test::engineMode(stack);
    EXPECT_EQ(stack.GetSampleRate(), 16000u);
    EXPECT_EQ(stack.GetClockRate(), 8000u);
    EXPECT_STREQ(stack.GetCodecName(), "G.722");
    ASSERT_TRUE(stack.Activate());

    Samples block = test::sine(640, 16000);
    uint8_t payload[1024];
    EXPECT_EQ(stack.OnEncode(block.data(), 320, payload), 160);
    EXPECT_EQ(stack.OnEncode(block.data(), 640, payload), 320);
    EXPECT_EQ(test::decodePayload(stack, payload, 160, 9).size(), 320u);
    EXPECT_EQ(test::decodePayload(stack, payload, 320, 9).size(), 640u);
    // A partial frame at the end is not read.
    EXPECT_EQ(test::decodePayload(stack, payload, 250, 9).size(), 320u);
    EXPECT_EQ(test::decodePayload(stack, payload, 0, 9).size(), 0u);

    const uint32_t before = stack.GetTimestamp();
    stack.AdvanceTimestamp(320);
    EXPECT_EQ(stack.GetTimestamp() - before, 160u);
    stack.Deactivate();
}

TEST(g722Stack, PtimeIsCappedAt40)
{
    G722RTPStack stack("g722", 0, "", 0, 80.0, 9, 0, 0);
    EXPECT_EQ(stack.GetPacketTime(), 40.0);
}

// A payload that decodes to more than one decode may hold stops at the last whole frame that fits.
TEST(g722Stack, LongPayloadIsCutAtTheOutputCapacity)
{
    G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Bytes big(30000, 0x55);
    EXPECT_EQ(test::decodePayload(stack, big, 9).size(), size_t(RTP_DECODE_CAPACITY / 320 * 320));
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 0x55)).empty());
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(32767, 0x55)).size(), size_t(RTP_DECODE_CAPACITY / 320 * 320));
    stack.Deactivate();
}

// Activation after Deactivate starts from fresh coder state: the same input gives the same bytes.
TEST(g722Stack, ReactivationStartsFreshState)
{
    G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    test::engineMode(stack);
    const Samples input = test::sine(PACKETS * 320, 16000);
    ASSERT_TRUE(stack.Activate());
    const Bytes first = encodeStream(stack, input);
    stack.Deactivate();
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(encodeStream(stack, input), first);
    stack.Deactivate();
    uint8_t payload[256];
    Samples block = test::sine(320, 16000);
    EXPECT_EQ(stack.OnEncode(block.data(), 320, payload), 0);
}

TEST(g722Stack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 320, 16000);
    const Bytes stream = encodeStream(stack, input);
    test::writeBytes(dir / "ours.g722", stream.data(), stream.size());
    EXPECT_EQ(test::ffmpeg("-f g722 -i " + dir / "ours.g722" + " -f s16le -ar 16000 " + dir / "out.raw"), "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size() - 320);
    EXPECT_NEAR(test::peakFrequency(decoded, 16000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 12000), 20);
    stack.Deactivate();
}

TEST(g722Stack, FfmpegDecodedByOursAndBitExactWithSpandsp)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 320, 16000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 16000 -ac 1 -i " + dir / "in.raw" + " -c:a g722 -f g722 " + dir / "their.g722"),
              "");
    const Bytes theirs = test::readBytes(dir / "their.g722");
    ASSERT_GE(theirs.size(), size_t(PACKETS - 1) * 160);

    G722RTPStack stack("g722", 0, "", 0, 20.0, 9, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    g722_decode_state_t* direct = g722_decode_init(nullptr, 64000, 0);
    Samples decoded;
    for (size_t p = 0; p + 160 <= theirs.size(); p += 160) {
        const Samples ours = test::decodePayload(stack, theirs.data() + p, 160, 9);
        ASSERT_EQ(ours.size(), 320u);
        int16_t reference[320];
        ASSERT_EQ(g722_decode(direct, reference, theirs.data() + p, 160), 320);
        ASSERT_TRUE(std::equal(ours.begin(), ours.end(), reference)) << "packet " << p / 160;
        decoded.insert(decoded.end(), ours.begin(), ours.end());
    }
    g722_decode_free(direct);
    EXPECT_NEAR(test::peakFrequency(decoded, 16000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 12000), 20);
    stack.Deactivate();
}

} // namespace
} // namespace vq
