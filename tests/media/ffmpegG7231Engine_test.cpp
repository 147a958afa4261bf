// The G.723.1 stack on the codec library's coder: a tone survives our encoder and decoder, and
// ffmpeg decodes our frames to the same tone.
#include "media/G7231RTPStack.h"
#include "media/ffmpegG7231Engine.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

TEST(g723Engine, AToneRoundTripsAndFfmpegReadsOurFrames)
{
    G7231RTPStack stack("g7231", 0, "", 0, 0, 30.0, 4, 0, 0);
    test::engineMode(stack);
    stack.SetEngine(std::make_unique<ffmpegG7231Engine>());
    if (!stack.Activate()) GTEST_SKIP() << "the codec library has no G.723.1 coder here";
    const Samples tone = test::sine(8000, 8000);
    Bytes stream;
    Samples decoded;
    for (int at = 0; at + 240 <= int(tone.size()); at += 240) {
        uint8_t frame[64];
        Samples block(tone.begin() + at, tone.begin() + at + 240);
        ASSERT_EQ(stack.OnEncode(block.data(), 240, frame), 24);
        EXPECT_EQ(frame[0] & 3, 0) << "a 6.3 kbit/s frame";
        stream.insert(stream.end(), frame, frame + 24);
        const Samples out = test::decodePayload(stack, frame, 24, 4);
        ASSERT_EQ(out.size(), 240u);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    stack.Deactivate();
    EXPECT_NEAR(test::peakFrequency(Samples(decoded.begin() + 2400, decoded.end()), 8000), 1000, 20);

    if (!test::haveTool("ffmpeg")) return;
    test::tempDir dir;
    test::writeBytes(dir / "tone.g723", stream.data(), stream.size());
    ASSERT_EQ(test::ffmpeg("-f g723_1 -i " + (dir / "tone.g723") + " -f s16le -ac 1 -ar 8000 " + (dir / "tone.raw")), "");
    const Samples theirs = test::readSamples(dir / "tone.raw");
    ASSERT_GT(theirs.size(), 4000u);
    EXPECT_NEAR(test::peakFrequency(Samples(theirs.begin() + 2400, theirs.end()), 8000), 1000, 20);
}

// The library has no 5.3 kbit/s encoder: a stack asked for that rate codes 6.3 kbit/s frames,
// written whole, which decode as such.
TEST(g723Engine, TheLowerRateIsCodedAtTheHigherOne)
{
    G7231RTPStack stack("g7231", 0, "", 0, 1, 30.0, 4, 0, 0);
    test::engineMode(stack);
    stack.SetEngine(std::make_unique<ffmpegG7231Engine>());
    if (!stack.Activate()) GTEST_SKIP() << "the codec library has no G.723.1 coder here";
    const Samples tone = test::sine(4800, 8000);
    Samples decoded;
    for (int at = 0; at + 480 <= int(tone.size()); at += 480) {
        uint8_t payload[64];
        Samples block(tone.begin() + at, tone.begin() + at + 480);
        ASSERT_EQ(stack.OnEncode(block.data(), 480, payload), 48);
        EXPECT_EQ(payload[0] & 3, 0);
        EXPECT_EQ(payload[24] & 3, 0);
        const Samples out = test::decodePayload(stack, payload, 48, 4);
        ASSERT_EQ(out.size(), 480u);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    stack.Deactivate();
    EXPECT_NEAR(test::peakFrequency(Samples(decoded.begin() + 2400, decoded.end()), 8000), 1000, 20);
}

} // namespace
} // namespace vq
