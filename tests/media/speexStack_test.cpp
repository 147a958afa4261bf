// The Speex stack: narrow-band frames per packet time, the decode of several frames and of
// refused payloads, and its payloads against ffmpeg's libspeex in Ogg files in both directions.
#include "media/SpeexRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"
#include "oggTools.h"

#include <gtest/gtest.h>

#include <speex/speex.h>
#include <speex/speex_header.h>

#include <cstdlib>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

Bytes speexHeader()
{
    SpeexHeader header;
    speex_init_header(&header, 8000, 1, &speex_nb_mode);
    header.frames_per_packet = 1;
    int size = 0;
    char* packet = speex_header_to_packet(&header, &size);
    Bytes b(packet, packet + size);
    speex_header_free(packet);
    return b;
}

Bytes speexComment() { return Bytes{2, 0, 0, 0, 'v', 'q', 0, 0, 0, 0}; }

TEST(speexStack, FramesPerPacketTime)
{
    struct {
        double ptime;
        int block;
        int frames;
    } cases[] = {{20, 160, 1}, {40, 320, 2}, {10, 80, 1}, {60, 320, 2}};
    for (const auto& c : cases) {
        SpeexRTPStack stack("speex", 0, "", 0, 8, c.ptime, 100, 0, 0);
        test::engineMode(stack);
        ASSERT_TRUE(stack.Activate());
        EXPECT_STREQ(stack.GetCodecName(), "Speex");
        Samples block = test::sine(c.block, 8000);
        uint8_t payload[2048];
        const int n = stack.OnEncode(block.data(), c.block, payload);
        // Quality 8 codes 300 bits a frame; fill ends the last octet.
        EXPECT_EQ(n, (300 * c.frames + 7) / 8) << c.ptime;
        EXPECT_EQ(test::decodePayload(stack, payload, n, 100).size(), size_t(160 * c.frames)) << c.ptime;
        stack.Deactivate();
    }
}

TEST(speexStack, LossAndRefusedPayloads)
{
    SpeexRTPStack stack("speex", 0, "", 0, 8, 20.0, 100, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(test::decodeWrapped(stack, Bytes{}).size(), 160u);
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 0x55)).empty());
    // Mode 12 is no narrow-band mode: nothing is decoded.
    EXPECT_TRUE(test::decodePayload(stack, Bytes{0x60, 0, 0, 0}, 100).empty());
    // A payload of many frames stops at the output capacity.
    SpeexRTPStack sender("speex", 0, "", 0, 0, 20.0, 100, 0, 0);
    test::engineMode(sender);
    ASSERT_TRUE(sender.Activate());
    Samples quiet(160 * 6, 0);
    uint8_t payload[2048];
    const int n = sender.OnEncode(quiet.data(), int(quiet.size()), payload);
    ASSERT_GT(n, 0);
    EXPECT_EQ(test::decodePayload(stack, payload, n, 100).size(), 960u);
    sender.Deactivate();
    stack.Deactivate();
}

TEST(speexStack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    SpeexRTPStack stack("speex", 0, "", 0, 8, 20.0, 100, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    const Samples input = test::sine(PACKETS * 160, 8000);
    std::vector<Bytes> packets;
    uint8_t payload[2048];
    for (int p = 0; p < PACKETS; ++p) {
        Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
        const int n = stack.OnEncode(block.data(), 160, payload);
        ASSERT_EQ(n, 38) << p;
        packets.emplace_back(payload, payload + n);
    }
    stack.Deactivate();
    test::writeOgg(dir / "ours.spx", {speexHeader(), speexComment()}, packets, 160);
    EXPECT_EQ(test::ffmpeg("-c:a libspeex -i " + dir / "ours.spx" + " -f s16le -ar 8000 -ac 1 " + dir / "out.raw"), "");
    const Samples decoded = test::readSamples(dir / "out.raw");
    ASSERT_GE(decoded.size(), input.size() - 320);
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5000, 400), 10);
}

TEST(speexStack, FfmpegDecodedByOurs)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -c:a libspeex -f ogg " + dir / "their.spx"),
              "");
    const std::vector<Bytes> packets = test::readOggPackets(dir / "their.spx");
    ASSERT_GE(packets.size(), size_t(PACKETS));
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 8), (Bytes{'S', 'p', 'e', 'e', 'x', ' ', ' ', ' '}));

    SpeexRTPStack stack("speex", 0, "", 0, 8, 20.0, 100, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    Samples decoded;
    for (size_t p = 2; p < packets.size(); ++p) {
        const Samples s = test::decodePayload(stack, packets[p], 100);
        EXPECT_EQ(s.size(), 160u) << p;
        decoded.insert(decoded.end(), s.begin(), s.end());
    }
    stack.Deactivate();
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 1600, 5000, 400), 10);
}

} // namespace
} // namespace vq
