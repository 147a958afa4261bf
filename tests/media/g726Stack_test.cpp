// The G.726 stack: the code word packing in both orders against spandsp's own packers, the input
// scaling, the decoded sample counts, and its payloads against ffmpeg's G.726 coder.
#include "media/G726RTPStack.h"
#include "media/codec/codecCatalogue.h"

#include "codecStackTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g726.h>
}

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

constexpr int PACKETS = 50;

TEST(g726Packing, KnownGroups)
{
    struct packCase {
        int rateIndex;
        std::vector<uint8_t> codes;
        Bytes packed;
    };
    const packCase cases[] = {
        {2, {1, 2, 3, 4, 5, 6, 7, 8}, {0x21, 0x43, 0x65, 0x87}},
        {0, {1, 2, 3, 0, 0, 1, 2, 3}, {0x39, 0xE4}},
        {1, {7, 7, 7, 7, 7, 7, 7, 7}, {0xFF, 0xFF, 0xFF}},
        // c0 = 1 in bits 0-4, c1 = 0x1F across bytes 0 and 1, c7 = 0x10 in the top bits of byte 4.
        {3, {1, 0x1F, 0, 0, 0, 0, 0, 0x10}, {0xE1, 0x03, 0x00, 0x00, 0x80}},
    };
    for (const packCase& c : cases) {
        Bytes out(8, 0xAA);
        ASSERT_EQ(G726RTPStack::PackCodes(c.codes.data(), out.data(), c.rateIndex, 8), int(c.packed.size()));
        out.resize(c.packed.size());
        EXPECT_EQ(out, c.packed) << "rate index " << c.rateIndex;
        std::vector<uint8_t> back(8, 0xAA);
        G726RTPStack::UnpackCodes(c.packed.data(), back.data(), c.rateIndex, int(c.packed.size()));
        EXPECT_EQ(back, c.codes) << "rate index " << c.rateIndex;
    }
    EXPECT_EQ(G726RTPStack::BytesPerGroup(4), 0);
    EXPECT_EQ(G726RTPStack::BytesPerGroup(-1), 0);
}

// Both orders against spandsp's packers on the same code words: RFC 3551 is spandsp's "right"
// packing, the AAL2 order its "left" packing.
TEST(g726Packing, BothOrdersMatchSpandsp)
{
    const Samples input = test::sine(160, 8000);
    for (int index = 0; index < 4; ++index) {
        const int rate = 16000 + 8000 * index;
        auto encodeWith = [&](int packing) {
            g726_state_t* s = g726_init(nullptr, rate, G726_ENCODING_LINEAR, packing);
            Bytes out(200);
            out.resize(size_t(g726_encode(s, out.data(), input.data(), 160)));
            g726_free(s);
            return out;
        };
        const Bytes codes = encodeWith(G726_PACKING_NONE);
        ASSERT_EQ(codes.size(), 160u);
        for (bool aal2 : {false, true}) {
            Bytes ours(200);
            ours.resize(size_t(G726RTPStack::PackCodes(codes.data(), ours.data(), index, 160, aal2)));
            EXPECT_EQ(ours, encodeWith(aal2 ? G726_PACKING_LEFT : G726_PACKING_RIGHT))
                << "rate index " << index << " aal2 " << aal2;
            std::vector<uint8_t> back(160);
            G726RTPStack::UnpackCodes(ours.data(), back.data(), index, int(ours.size()), aal2);
            EXPECT_EQ(back, codes) << "rate index " << index << " aal2 " << aal2;
        }
    }
}

TEST(g726Packing, PartialGroupReadsZeros)
{
    const Bytes payload = {0x21, 0x43, 0x65}; // one byte short of a 32 kbit/s group
    std::vector<uint8_t> codes(8, 0xAA);
    G726RTPStack::UnpackCodes(payload.data(), codes.data(), 2, 3);
    EXPECT_EQ(codes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(g726Stack, EncodeSizesScalingAndDecodeCounts)
{
    struct rateCase {
        int rateIndex;
        int bytesPer20ms;
        size_t samplesOf20Bytes;
    };
    const rateCase cases[] = {{0, 40, 80}, {1, 60, 53}, {2, 80, 40}, {3, 100, 32}};
    for (const rateCase& c : cases) {
        G726RTPStack stack("g726", 0, "", 0, c.rateIndex, 20.0, 110, 0, 0);
        test::engineMode(stack);
        ASSERT_TRUE(stack.Activate());
        Samples block(160, 300);
        uint8_t payload[256];
        EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), c.bytesPer20ms) << c.rateIndex;
        // The block is coded at two thirds of its level, in the caller's buffer.
        EXPECT_EQ(block, Samples(160, 200));
        EXPECT_EQ(test::decodePayload(stack, payload, 20, 110).size(), c.samplesOf20Bytes) << c.rateIndex;
        EXPECT_TRUE(test::decodePayload(stack, payload, 0, 110).empty());
        stack.Deactivate();
    }
    G726RTPStack stack("g726", 0, "", 0, 3, 80.0, 110, 0, 0);
    EXPECT_EQ(stack.GetPacketTime(), 40.0);
    EXPECT_STREQ(stack.GetCodecName(), "G.726");
}

TEST(g726Stack, NoRateNoCoding)
{
    G726RTPStack stack("g726", 0, "", 0, 3, 20.0, 110, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    stack.SetCompressionRate(7);
    Samples block(160, 300);
    uint8_t payload[256];
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes(20, 1), 110).empty());
    stack.Deactivate();
    // 26215 octets at 5 bits are 41944 samples: more than one decode holds, so none.
    stack.SetCompressionRate(3);
    ASSERT_TRUE(stack.Activate());
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(26215, 1)).empty());
    EXPECT_EQ(test::decodeWrapped(stack, Bytes(20475, 1)).size(), 32760u);
    stack.Deactivate();
}

// 50 packets of our 20-ms payloads at every rate, decoded by ffmpeg; at 32 kbit/s the SNR bound.
TEST(g726Stack, OursDecodedByFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000);
    for (int index = 0; index < 4; ++index) {
        G726RTPStack stack("g726", 0, "", 0, index, 20.0, 110, 0, 0);
        test::engineMode(stack);
        ASSERT_TRUE(stack.Activate());
        Bytes stream;
        for (int p = 0; p < PACKETS; ++p) {
            Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
            uint8_t payload[256];
            const int n = stack.OnEncode(block.data(), 160, payload);
            ASSERT_EQ(n, 20 * (index + 2));
            stream.insert(stream.end(), payload, payload + n);
        }
        stack.Deactivate();
        const std::string name = "ours" + std::to_string(index);
        test::writeBytes(dir / (name + ".g726"), stream.data(), stream.size());
        EXPECT_EQ(test::ffmpeg("-f g726le -code_size " + std::to_string(index + 2) + " -ar 8000 -i " +
                               dir / (name + ".g726") + " -f s16le " + dir / (name + ".raw")),
                  "");
        const Samples decoded = test::readSamples(dir / (name + ".raw"));
        ASSERT_EQ(decoded.size(), input.size()) << index;
        EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20) << index;
        // 20 dB is the bound at 32 kbit/s. At 40 kbit/s spandsp's and ffmpeg's coders agree less
        // (about 15-17 dB across, in either direction, against about 42 dB each with itself), so
        // the other rates are held to 10 dB.
        const double snr = test::snrDb(input, decoded, 800, 6400);
        EXPECT_GE(snr, index == 2 ? 20 : 10) << index;
    }
}

TEST(g726Stack, FfmpegDecodedByOursAndBitExactWithSpandsp)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    EXPECT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" +
                           " -c:a adpcm_g726le -code_size 4 -f g726le " + dir / "their.g726"),
              "");
    const Bytes theirs = test::readBytes(dir / "their.g726");
    ASSERT_GE(theirs.size(), size_t(PACKETS - 1) * 80);

    G726RTPStack stack("g726", 0, "", 0, 2, 20.0, 110, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    g726_state_t* direct = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    Samples decoded;
    for (size_t p = 0; p + 80 <= theirs.size(); p += 80) {
        const Samples ours = test::decodePayload(stack, theirs.data() + p, 80, 110);
        ASSERT_EQ(ours.size(), 160u);
        int16_t reference[160];
        ASSERT_EQ(g726_decode(direct, reference, theirs.data() + p, 80), 160);
        ASSERT_TRUE(std::equal(ours.begin(), ours.end(), reference)) << "packet " << p / 80;
        decoded.insert(decoded.end(), ours.begin(), ours.end());
    }
    g726_free(direct);
    EXPECT_NEAR(test::peakFrequency(decoded, 8000), 1000, 20);
    EXPECT_GE(test::snrDb(input, decoded, 800, 6400), 20);
    stack.Deactivate();
}

// "Compression_Rate" set on a running codec (the controller activates first, then pushes the
// settings; a call's answer names the rate): what it sends from then on is code of that rate,
// which ffmpeg's decoder reads at that rate, and it decodes what ffmpeg's coder makes at it.
TEST(g726Stack, RateSetWhileCodingRebuildsTheCoder)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    const Samples input = test::sine(PACKETS * 160, 8000, 440);
    test::writeBytes(dir / "in.raw", input.data(), input.size() * 2);
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        auto codec = makeCodecByClassName("g726");
        ASSERT_TRUE(codec->createStack());
        ASSERT_TRUE(codec->start());
        // The default is 40 kbit/s; 40 itself is reached from 32.
        if (index == 3) {
            ASSERT_TRUE(codec->set("Compression_Rate", "2"));
        }
        ASSERT_TRUE(codec->set("Compression_Rate", std::to_string(index)));
        const std::string size = std::to_string(index + 2);

        Bytes stream;
        for (int p = 0; p < PACKETS; ++p) {
            Samples block(input.begin() + p * 160, input.begin() + (p + 1) * 160);
            uint8_t payload[256];
            codecFrame in, out;
            in.data = reinterpret_cast<uint8_t*>(block.data());
            in.length = 320;
            out.data = payload;
            ASSERT_EQ(codec->encode(in, out), 20 * (index + 2));
            stream.insert(stream.end(), payload, payload + out.length);
        }
        test::writeBytes(dir / "ours.g726", stream.data(), stream.size());
        ASSERT_EQ(test::ffmpeg("-f g726le -code_size " + size + " -ar 8000 -i " + dir / "ours.g726" + " -f s16le " +
                               dir / "ours.raw"),
                  "");
        const Samples heard = test::readSamples(dir / "ours.raw");
        EXPECT_NEAR(test::peakFrequency(heard, 8000), 440, 5);
        // The two coders' bounds across (g726Stack.OursDecodedByFfmpeg).
        EXPECT_GE(test::snrDb(input, heard, 800, 6400), index == 2 ? 20 : 10);

        ASSERT_EQ(test::ffmpeg("-f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -c:a adpcm_g726le -code_size " +
                               size + " -f g726le " + dir / "theirs.g726"),
                  "");
        const Bytes theirs = test::readBytes(dir / "theirs.g726");
        const size_t packet = size_t(20 * (index + 2));
        Samples decoded;
        for (size_t at = 0; at + packet <= theirs.size(); at += packet) {
            codecFrame received, frame;
            std::vector<uint8_t> payload(theirs.begin() + long(at), theirs.begin() + long(at + packet));
            received.data = payload.data();
            received.length = int32_t(packet);
            received.rtpHeader[0] = 0x80;
            received.rtpHeader[1] = codec->getPayloadTypeRx();
            Samples samples(1024);
            frame.data = reinterpret_cast<uint8_t*>(samples.data());
            ASSERT_EQ(codec->decode(received, frame), 320);
            decoded.insert(decoded.end(), samples.begin(), samples.begin() + 160);
        }
        ASSERT_GE(decoded.size(), input.size() / 2);
        EXPECT_NEAR(test::peakFrequency(decoded, 8000), 440, 5);
        EXPECT_GE(test::snrDb(input, decoded, 800, 3200), index == 2 ? 20 : 10);
        rtp layer;
        EXPECT_NE(codec->get(layer).find("Compression_Rate " + std::to_string(index)),
                  std::string::npos);
    }
}

} // namespace
} // namespace vq
