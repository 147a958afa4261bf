// The G.729 stack: frame kinds and payload sizes, the Annex B silence frames and marker, the
// annexes without an engine, and its payloads against ffmpeg's decoder and bcg729's encoder.
#include "media/IntelG729RTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

TEST(g729Stack, PayloadSizesAndFrameKinds)
{
    IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
    test::engineMode(stack);
    EXPECT_STREQ(stack.GetCodecName(), "G.729");
    ASSERT_TRUE(stack.Activate());
    Samples block = test::sine(160, 8000);
    uint8_t payload[64];
    ASSERT_EQ(stack.OnEncode(block.data(), 160, payload), 20);
    struct decodeCase {
        int length;
        size_t samples;
    };
    // 12: a speech frame and a trailing SID; 15 and 11: the partial rest is not read.
    const decodeCase cases[] = {{20, 160}, {10, 80}, {12, 160}, {2, 80}, {15, 80}, {11, 80}, {1, 0}, {0, 0}};
    for (const decodeCase& c : cases)
        EXPECT_EQ(test::decodePayload(stack, payload, c.length, 18).size(), c.samples) << c.length;
    // 30000 octets would be 240000 samples: cut at the last whole frame that fits.
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(30000, 0x5A)).size(), size_t(RTP_DECODE_CAPACITY / 80 * 80));
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 0x5A)).empty());
    stack.Deactivate();
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);

    IntelG729RTPStack capped("g729", 0, "", 0, 90.0, 18, 0, 0, 0, 0);
    EXPECT_EQ(capped.GetPacketTime(), 60.0);
}

TEST(g729Stack, AnnexesWithoutEngineDoNotStart)
{
    for (int annex : {0, 1}) {
        IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
        test::engineMode(stack);
        annex == 0 ? stack.SetAnnexD(1) : stack.SetAnnexE(1);
        EXPECT_FALSE(stack.Activate()) << annex;
        Samples block = test::sine(160, 8000);
        uint8_t payload[64];
        EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
        EXPECT_TRUE(test::decodePayload(stack, payload, 10, 18).empty());
    }
}

TEST(g729Stack, ProcessSDPReadsAnnexB)
{
    struct sdpCase {
        const char* fmtp;
        bool result;
        uint8_t vad;
    };
    const sdpCase cases[] = {{"", false, 1}, {"bitrate=8000", true, 1}, {"annexb=no", true, 0},
                             {"AnnexB=YES", true, 1}, {"x=1; annexb = yes", true, 1}, {"annexb=1", true, 0}};
    for (const sdpCase& c : cases) {
        IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 1, 0);
        EXPECT_EQ(stack.ProcessSDP(c.fmtp), c.result) << c.fmtp;
        EXPECT_EQ(stack.GetVAD(), c.vad) << c.fmtp;
    }
}

// Speech, a second of silence, speech: the silence goes out as SID frames and empty blocks,
// and the first speech packet after it asks for the marker bit.
TEST(g729Stack, AnnexBSilenceFramesAndMarker)
{
    IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.ProcessSDP("annexb=yes"));
    ASSERT_TRUE(stack.Activate());
    const Samples tone = test::sine(8000, 8000);
    Samples input(tone.begin(), tone.begin() + 4000);
    input.resize(input.size() + 8000, 0);
    input.insert(input.end(), tone.begin(), tone.begin() + 4000);
    int sids = 0, empties = 0, talkspurts = 0;
    bool silent = true; // a call starts in silence: its first speech packet is marked too
    for (size_t p = 0; p + 160 <= input.size(); p += 160) {
        Samples block(input.begin() + long(p), input.begin() + long(p) + 160);
        uint8_t payload[64];
        const int n = stack.OnEncode(block.data(), 160, payload);
        ASSERT_TRUE(n == 0 || n == 2 || n == 10 || n == 12 || n == 20) << n;
        if (n == 2) {
            ++sids;
            EXPECT_EQ(test::decodePayload(stack, payload, 2, 18).size(), 80u);
        }
        empties += n == 0;
        if (n >= 10) {
            EXPECT_EQ(stack.IsMarkNext(), silent) << p;
            talkspurts += silent;
        }
        silent = n < 10;
    }
    EXPECT_GT(sids, 0);
    EXPECT_GT(empties, 0);
    EXPECT_EQ(talkspurts, 2);
    stack.Deactivate();
}

TEST(g729Stack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    Bytes stream;
    for (int p = 0; p < PACKETS; ++p) {
        Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
        uint8_t payload[64];
        const int n = stack.OnEncode(block.data(), 160, payload);
        ASSERT_EQ(n, 20);
        stream.insert(stream.end(), payload, payload + n);
    }
    stack.Deactivate();
    test::writeBytes(dir / "ours.g729", stream.data(), stream.size());
    EXPECT_EQ(test::ffmpeg("-f g729 -i " + dir / "ours.g729" + " -f s16le -ar 8000 " + dir / "out.raw"), "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size() - 160);
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5600), 10);
}

// bcg729's own encoder makes the frames; the stack decodes them as bcg729's decoder does.
TEST(g729Stack, EncoderFramesDecodedAsTheLibraryDoes)
{
    const Samples input = test::sine(PACKETS * 160, 8000);
    bcg729EncoderChannelContextStruct* encoder = initBcg729EncoderChannel(0);
    bcg729DecoderChannelContextStruct* direct = initBcg729DecoderChannel();
    IntelG729RTPStack stack("g729", 0, "", 0, 20.0, 18, 0, 0, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    Samples decoded;
    for (int p = 0; p < PACKETS; ++p) {
        uint8_t payload[20];
        Samples reference(160);
        for (int f = 0; f < 2; ++f) {
            uint8_t length = 0;
            bcg729Encoder(encoder, input.data() + p * 160 + f * 80, payload + f * 10, &length);
            ASSERT_EQ(length, 10);
            bcg729Decoder(direct, payload + f * 10, 10, 0, 0, 0, reference.data() + f * 80);
        }
        const Samples ours = test::decodePayload(stack, payload, 20, 18);
        ASSERT_EQ(ours, reference) << p;
        decoded.insert(decoded.end(), ours.begin(), ours.end());
    }
    closeBcg729EncoderChannel(encoder);
    closeBcg729DecoderChannel(direct);
    stack.Deactivate();
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5600), 10);
}

} // namespace
} // namespace vq
