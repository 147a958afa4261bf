// The Opus stack: one Opus packet per block on the 48000-Hz RTP clock, the fmtp options, the
// decode into the output capacity, and its payloads against ffmpeg's libopus in Ogg files in
// both directions.
#include "media/OpusRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"
#include "oggTools.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

// An OpusHead for one channel at the rate, with the pre-skip in 48-kHz samples.
Bytes opusHead(int rate, int preSkip)
{
    Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    h.push_back(uint8_t(preSkip));
    h.push_back(uint8_t(preSkip >> 8));
    for (int i = 0; i < 4; ++i)
        h.push_back(uint8_t(rate >> (8 * i)));
    h.insert(h.end(), {0, 0, 0});
    return h;
}

Bytes opusTags()
{
    Bytes t = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 2, 0, 0, 0, 'v', 'q', 0, 0, 0, 0};
    return t;
}

TEST(opusStack, BlocksClockAndRestart)
{
    OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    test::engineMode(stack);
    EXPECT_EQ(stack.GetClockRate(), 48000u);
    EXPECT_EQ(stack.GetSampleRate(), 8000u);
    EXPECT_STREQ(stack.GetCodecName(), "Opus");
    Samples block = test::sine(160, 8000);
    uint8_t payload[4000];
    // Nothing is coded before the stack starts.
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes{0x08, 1, 2}, 117).empty());

    ASSERT_TRUE(stack.Activate());
    const int n = stack.OnEncode(block.data(), 160, payload);
    ASSERT_GT(n, 0);
    EXPECT_EQ(opus_packet_get_nb_samples(payload, n, 8000), 160);
    EXPECT_EQ(test::decodePayload(stack, payload, n, 117).size(), 160u);
    // A block that is no Opus frame size codes to nothing.
    EXPECT_EQ(stack.OnEncode(block.data(), 150, payload), 0);

    EXPECT_FALSE(stack.Activate());
    stack.Deactivate();
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    // A new rate reaches the coder after a stop.
    stack.SetSampleRate(16000);
    ASSERT_TRUE(stack.Activate());
    Samples wide = test::sine(320, 16000);
    EXPECT_EQ(opus_packet_get_nb_samples(payload, stack.OnEncode(wide.data(), 320, payload), 16000), 320);
    stack.Deactivate();
}

TEST(opusStack, FmtpRateAndDtx)
{
    struct {
        const char* fmtp;
        uint32_t rate;
        bool dtx;
    } cases[] = {
        {"maxplaybackrate=16000; usedtx=1", 16000, true},
        {"maxplaybackrate=12000", 8000, false},
        {"maxplaybackrate=48000;stereo=0", 48000, false},
        {"usedtx=0", 24000, true},
    };
    for (const auto& c : cases) {
        OpusRTPStack stack("opus", 0, "", 0, 24000, 20.0, 117, 0, 0);
        EXPECT_TRUE(stack.ProcessSDP(c.fmtp)) << c.fmtp;
        EXPECT_EQ(stack.GetSampleRate(), c.rate) << c.fmtp;
        EXPECT_EQ(stack.GetDTX(), c.dtx) << c.fmtp;
    }
    OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    EXPECT_FALSE(stack.ProcessSDP(""));
    stack.ProcessSDP("usedtx=0");
    EXPECT_EQ(opusFmtpString(int(stack.GetSampleRate()), stack.GetDTX()), "maxplaybackrate=8000; stereo=0; usedtx=1");
}

// A refused payload gives no samples and leaves the decoder able to go on; an empty one is
// concealed for one packet time; a 60-ms packet at a 20-ms packet time is decoded whole.
TEST(opusStack, DecodeErrorsLossAndLongPackets)
{
    OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    // Code 3 with a frame count of 0 is no Opus packet.
    EXPECT_TRUE(test::decodePayload(stack, Bytes{0x0B, 0x00}, 117).empty());
    EXPECT_EQ(test::decodeWrapped(stack, Bytes{}).size(), 160u);
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 0)).empty());

    OpusRTPStack sender("opus", 0, "", 0, 8000, 60.0, 117, 0, 0);
    test::engineMode(sender);
    ASSERT_TRUE(sender.Activate());
    Samples block = test::sine(480, 8000);
    uint8_t payload[4000];
    const int n = sender.OnEncode(block.data(), 480, payload);
    ASSERT_GT(n, 0);
    EXPECT_EQ(test::decodePayload(stack, payload, n, 117).size(), 480u);
    sender.Deactivate();
    stack.Deactivate();
}

TEST(opusStack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    std::vector<Bytes> packets;
    uint8_t payload[4000];
    for (int p = 0; p < PACKETS; ++p) {
        Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
        const int n = stack.OnEncode(block.data(), 160, payload);
        ASSERT_GT(n, 0) << p;
        packets.emplace_back(payload, payload + n);
    }
    stack.Deactivate();
    test::writeOgg(dir / "ours.opus", {opusHead(8000, 0), opusTags()}, packets, 960);
    EXPECT_EQ(test::ffmpeg("-c:a libopus -i " + dir / "ours.opus" + " -f s16le -ar 8000 -ac 1 " + dir / "out.raw"), "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size() - 480);
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5000, 400), 15);
}

TEST(opusStack, FfmpegDecodedByOurs)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" +
                           " -c:a libopus -b:a 24k -frame_duration 20 -f ogg " + dir / "their.opus"),
              "");
    const std::vector<Bytes> packets = test::readOggPackets(dir / "their.opus");
    ASSERT_GE(packets.size(), size_t(PACKETS));
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 8), (Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'}));

    OpusRTPStack stack("opus", 0, "", 0, 8000, 20.0, 117, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    Samples decoded;
    for (size_t p = 2; p < packets.size(); ++p) {
        const Samples s = test::decodePayload(stack, packets[p], 117);
        EXPECT_EQ(s.size(), 160u) << p;
        decoded.insert(decoded.end(), s.begin(), s.end());
    }
    stack.Deactivate();
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5000, 400), 15);
}

} // namespace
} // namespace vq
