// The GSM full-rate stack: 33-octet frames with their signature, refused frames, and its payloads
// against ffmpeg's GSM decoder and against libgsm called directly on ffmpeg's frames.
#include "media/GSMFRRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <gsm/gsm.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

TEST(gsmfrStack, FramesAndSignature)
{
    GSMFRRTPStack stack("gsm", 0, "", 0, 20.0, 3, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_STREQ(stack.GetCodecName(), "GSM-FR");
    Samples block = test::sine(320, 8000);
    uint8_t payload[256];
    ASSERT_EQ(stack.OnEncode(block.data(), 160, payload), 33);
    EXPECT_EQ(payload[0] >> 4, 0xD);
    ASSERT_EQ(stack.OnEncode(block.data(), 320, payload), 66);
    EXPECT_EQ(payload[33] >> 4, 0xD);
    const Bytes sent(payload, payload + 66);
    EXPECT_EQ(test::decodePayload(stack, sent, 3).size(), 320u);
    // The payload is read, not changed; a partial frame at the end is not read.
    Bytes copy = sent;
    copy.resize(50);
    EXPECT_EQ(test::decodeWrapped(stack, copy).size(), 160u);
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 33), Bytes(sent.begin(), sent.begin() + 33));
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 0xD0)).empty());
    EXPECT_EQ(GSMFRRTPStack("gsm", 0, "", 0, 60.0).GetPacketTime(), 30.0);
    stack.Deactivate();
}

// A frame without the signature gives nothing and leaves the decoder's state as it was: the good
// frames after it decode as they would have without it.
TEST(gsmfrStack, WrongSignatureLeavesDecoderAlone)
{
    GSMFRRTPStack sender("gsm", 0, "", 0, 20.0, 3, 0, 0);
    test::engineMode(sender);
    ASSERT_TRUE(sender.Activate());
    Samples block = test::sine(320, 8000);
    uint8_t payload[256];
    ASSERT_EQ(sender.OnEncode(block.data(), 320, payload), 66);
    Bytes first(payload, payload + 33), second(payload + 33, payload + 66);
    Bytes bad = second;
    bad[0] = uint8_t((bad[0] & 0x0F) | 0xC0);

    GSMFRRTPStack clean("gsm", 0, "", 0, 20.0, 3, 0, 0), hit("gsm", 0, "", 0, 20.0, 3, 0, 0);
    test::engineMode(clean);
    test::engineMode(hit);
    ASSERT_TRUE(clean.Activate());
    ASSERT_TRUE(hit.Activate());
    test::decodePayload(clean, first, 3);
    test::decodePayload(hit, first, 3);
    EXPECT_TRUE(test::decodePayload(hit, bad, 3).empty());
    Bytes mixed = bad;
    mixed.insert(mixed.end(), second.begin(), second.end());
    EXPECT_EQ(test::decodePayload(hit, mixed, 3), test::decodePayload(clean, second, 3));
    sender.Deactivate();
    clean.Deactivate();
    hit.Deactivate();
}

TEST(gsmfrStack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    GSMFRRTPStack stack("gsm", 0, "", 0, 20.0, 3, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    Bytes stream;
    uint8_t payload[256];
    for (int p = 0; p < PACKETS; ++p) {
        Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
        ASSERT_EQ(stack.OnEncode(block.data(), 160, payload), 33);
        stream.insert(stream.end(), payload, payload + 33);
    }
    stack.Deactivate();
    test::writeBytes(dir / "ours.gsm", stream.data(), stream.size());
    EXPECT_EQ(test::ffmpeg("-f gsm -i " + dir / "ours.gsm" + " -f s16le -ar 8000 -ac 1 " + dir / "out.raw"), "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size());
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5000), 8);
}

TEST(gsmfrStack, FfmpegDecodedByOursBitExactWithLibgsm)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -c:a libgsm -f gsm " + dir / "their.gsm"),
              "");
    const Bytes theirs = test::readBytes(dir / "their.gsm");
    ASSERT_GE(theirs.size(), size_t(PACKETS) * 33);

    GSMFRRTPStack stack("gsm", 0, "", 0, 40.0, 3, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    gsm direct = gsm_create();
    Samples ours, reference;
    for (size_t at = 0; at + 66 <= theirs.size(); at += 66) {
        const Samples s = test::decodePayload(stack, theirs.data() + at, 66, 3);
        ASSERT_EQ(s.size(), 320u);
        ours.insert(ours.end(), s.begin(), s.end());
        for (int f = 0; f < 2; ++f) {
            Bytes frame(theirs.begin() + long(at) + 33 * f, theirs.begin() + long(at) + 33 * (f + 1));
            gsm_signal out[160];
            ASSERT_EQ(gsm_decode(direct, frame.data(), out), 0);
            reference.insert(reference.end(), out, out + 160);
        }
    }
    gsm_destroy(direct);
    stack.Deactivate();
    EXPECT_EQ(ours, reference);
    EXPECT_GE(test::snrDb(input, ours, 1600, 5000), 8);
}

} // namespace
} // namespace vq
