// The iLBC stack without an iLBC coder in the system: it does not start; with a stand-in coder,
// the frame modes of the packet time and of what arrives, and the payload lengths of RFC 3952;
// over the codec library's decoder, the samples ffmpeg's own iLBC decoding gives.
#include "media/iLBCRTPStack.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"
#include "media/codec/codecCatalogue.h"
#include "media/ffmpegAudioEngine.h"

#include <gtest/gtest.h>

#include <random>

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

// No library of this system encodes iLBC, so the frames are made up: bytes of a fixed random
// sequence with the empty-frame indicator (the last bit) clear. Whatever they decode to, our
// receive path must give ffmpeg's samples for them: packets of one and of several frames, a lost
// packet (concealed as a frame with the indicator set), in both modes, and a 950-octet payload
// read in the mode the far end's fmtp announced.
TEST(ilbcStack, ReceivesWhatFfmpegDecodesFromTheSameFrames)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    const struct {
        int mode;
        const char* fmtp;
        std::vector<int> packets;   // frames in each packet, 0 for a lost one
    } cases[] = {
        {20, "", {1, 3, 0, 2, 3}},
        {30, "", {1, 3, 0, 2, 3}},
        {20, "mode=20", {25, 1}},
        {30, "mode=30", {19, 0, 1}},
    };
    std::mt19937 random(3952);
    test::tempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.fmtp);
        const int bytes = iLBCRTPStack::FrameBytes(c.mode);
        // The stack starts in the other mode: the payloads and the fmtp must set it.
        iLBCRTPStack stack("ilbc", 0, "", 0, c.mode == 20 ? 30.0 : 20.0, 97, 0, 0);
        test::engineMode(stack);
        stack.SetEngine(ffmpegAudioEngine::ilbc());
        ASSERT_TRUE(stack.Activate());
        EXPECT_FALSE(stack.CanEncode());
        stack.ProcessSDP(c.fmtp);
        std::string file = c.mode == 20 ? "#!iLBC20\n" : "#!iLBC30\n";
        Samples ours;
        bool first = true;
        for (const int frames : c.packets) {
            Bytes payload(size_t(frames * bytes));
            for (uint8_t& b : payload)
                b = uint8_t(random());
            for (int f = 1; f <= frames; ++f)
                payload[size_t(f * bytes - 1)] &= 0xFE;
            std::string lost(size_t(bytes), '\0');
            lost.back() = 1;
            file += frames ? std::string(payload.begin(), payload.end()) : lost;
            // A loss before anything arrived would conceal in the stack's first mode.
            ASSERT_TRUE(frames > 0 || !first);
            first = false;
            const Samples got = test::decodePayload(stack, payload, 97);
            EXPECT_EQ(got.size(), size_t(std::max(frames, 1) * iLBCRTPStack::FrameSamples(c.mode)));
            ours.insert(ours.end(), got.begin(), got.end());
        }
        EXPECT_EQ(stack.GetFrameMode(), c.mode);
        stack.Deactivate();
        test::writeFile(folder / "frames.lbc", file);
        const std::string expected =
            test::commandOutput("ffmpeg -v error -f ilbc -i '" + (folder / "frames.lbc") + "' -f s16le -");
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(ours.size() * 2, expected.size());
        EXPECT_EQ(std::memcmp(ours.data(), expected.data(), expected.size()), 0);
        // Made-up frames still decode to sound, not to silence.
        EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](int16_t v) { return v != 0; }));
    }
}

// The codec classes over the library's decoders (iLBC, EVRC): offered, decode-only, started,
// they code nothing.
TEST(ilbcStack, DecodeOnlyCodecClassesSendNothing)
{
    for (const char* name : {"ilbc", "evrc"}) {
        SCOPED_TRACE(name);
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec);
        EXPECT_FALSE(codec->isDecodeOnly());
        ASSERT_TRUE(codec->createStack());
        EXPECT_TRUE(codec->isOffered());
        EXPECT_TRUE(codec->isDecodeOnly());
        EXPECT_TRUE(codec->start());
        std::vector<int16_t> pcm = test::sine(480, 8000);
        std::vector<uint8_t> payload(4096, 0xAA);
        codecFrame in, out;
        in.data = reinterpret_cast<uint8_t*>(pcm.data());
        in.length = int32_t(pcm.size() * 2);
        out.data = payload.data();
        EXPECT_EQ(codec->encode(in, out), 0);
        codec->stop();
    }
}

} // namespace
} // namespace vq
