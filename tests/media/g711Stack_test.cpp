// The G.711 stacks: the companding tables against ffmpeg's coder, and the codec-engine mode in
// which a stack encodes and decodes on the caller's thread without any thread or socket.
#include "media/G711ALawRTPStack.h"
#include "media/G711MuLawRTPStack.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"
#include "rtpStackTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace vq {
namespace {

using test::Bytes;

int threadCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(g711Tables, MuLawExpansionOfTheCornerCodes)
{
    const std::pair<uint8_t, int16_t> cases[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0xFE, 8}};
    for (auto [code, value] : cases)
        EXPECT_EQ(ulawToLinear(code), value) << int(code);
}

// Every 16-bit sample against the segment coding of G.711 itself: the code's segment and step
// are the interval that holds the sample's magnitude (mu-law: the magnitude biased by 132 and
// capped; A-law: the magnitude in units of 8, one less below zero), and its sign bit the
// sample's.
TEST(g711Tables, EverySampleCodesIntoTheIntervalOfItsCode)
{
    for (int v = -32768; v <= 32767; ++v) {
        const auto sample = int16_t(v);
        {
            const uint8_t u = uint8_t(~linearToUlaw(sample));
            const int exponent = (u >> 4) & 7, step = u & 0x0F;
            const int biased = std::min(std::abs(v), 32635) + 132;
            const int low = (1 << (exponent + 7)) + (step << (exponent + 3));
            ASSERT_GE(biased, low) << v;
            ASSERT_LT(biased, low + (1 << (exponent + 3))) << v;
            ASSERT_EQ((u & 0x80) != 0, v < 0) << v;
        }
        {
            const uint8_t a = linearToAlaw(sample) ^ 0x55;
            const int segment = (a >> 4) & 7, step = a & 0x0F;
            const int magnitude = v >= 0 ? v >> 3 : -(v >> 3) - 1;
            const int low = segment == 0 ? step << 1 : (1 << (segment + 4)) + (step << segment);
            ASSERT_GE(magnitude, low) << v;
            ASSERT_LT(magnitude, low + (segment == 0 ? 2 : 1 << segment)) << v;
            ASSERT_EQ((a & 0x80) != 0, v >= 0) << v;
        }
    }
}

TEST(g711Tables, EveryCodeSurvivesDecodeAndEncode)
{
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(linearToAlaw(alawToLinear(uint8_t(c))), c) << c;
        // 0x7F is the negative zero of mu-law: it decodes to 0, which encodes as 0xFF.
        if (c != 0x7F) {
            EXPECT_EQ(linearToUlaw(ulawToLinear(uint8_t(c))), c) << c;
        }
    }
}

// Both laws against ffmpeg's G.711 coder: every code expands to the same sample, and every
// 16-bit value compresses to ffmpeg's code or its neighbour (ffmpeg rounds to the nearest code
// where the standard's segment coding truncates).
TEST(g711Tables, SameAsFfmpeg)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::tempDir dir;
    std::vector<int16_t> sweep;
    for (int v = -32768; v <= 32767; v += 3)
        sweep.push_back(int16_t(v));
    std::ofstream(dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(sweep.data()), std::streamsize(sweep.size() * 2));
    Bytes codes(256);
    for (int c = 0; c < 256; ++c)
        codes[size_t(c)] = uint8_t(c);
    std::ofstream(dir / "codes.raw", std::ios::binary).write(reinterpret_cast<const char*>(codes.data()), 256);
    struct law {
        const char* format;
        uint8_t (*encode)(int16_t);
        int16_t (*decode)(uint8_t);
    };
    const law laws[] = {{"mulaw", linearToUlaw, ulawToLinear}, {"alaw", linearToAlaw, alawToLinear}};
    auto readFile = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    };
    for (const law& l : laws) {
        const std::string f = l.format;
        test::commandOutput("ffmpeg -nostdin -loglevel error -f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" + " -f " + f +
                            " " + dir / (f + ".enc"));
        test::commandOutput("ffmpeg -nostdin -loglevel error -f " + f + " -ar 8000 -ac 1 -i " + dir / "codes.raw" +
                            " -f s16le " + dir / (f + ".dec"));
        const Bytes decoded = readFile(dir / (f + ".dec"));
        ASSERT_EQ(decoded.size(), 512u) << f;
        for (int c = 0; c < 256; ++c)
            EXPECT_EQ(l.decode(uint8_t(c)), int16_t(decoded[size_t(2 * c)] | decoded[size_t(2 * c + 1)] << 8))
                << f << " " << c;
        const Bytes theirs = readFile(dir / (f + ".enc"));
        ASSERT_EQ(theirs.size(), sweep.size()) << f;
        int differences = 0;
        for (size_t i = 0; i < sweep.size(); ++i) {
            const uint8_t ours = l.encode(sweep[i]);
            if (ours == theirs[i])
                continue;
            ++differences;
            // A neighbouring code: its value lies next to ffmpeg's choice around the input.
            const int mine = l.decode(ours), other = l.decode(theirs[i]);
            EXPECT_LE(std::abs(mine - other), std::abs(mine) / 8 + 16) << f << " " << sweep[i];
        }
        EXPECT_LT(differences, int(sweep.size() / 50)) << f;
    }
}

TEST(g711Stack, CodecEngineModeEncodesAndDecodesWithoutThreadOrSocket)
{
    const int before = threadCount();
    G711MuLawRTPStack stack("engine", 0, "", 0, 20, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetUdpSocket(), -1);
    EXPECT_EQ(threadCount(), before);

    int16_t pcm[160];
    for (int i = 0; i < 160; ++i)
        pcm[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    uint8_t payload[65536];
    ASSERT_EQ(stack.OnEncode(pcm, 160, payload), 160);
    for (int i = 0; i < 160; ++i)
        ASSERT_EQ(payload[i], linearToUlaw(pcm[i])) << i;

    Bytes packet = test::rtpDatagram(7, 1600, 0, 160);
    std::copy(payload, payload + 160, packet.begin() + 12);
    ASSERT_EQ(stack.UnprotectPacket(packet.data(), int(packet.size())), int(packet.size()));
    int16_t decoded[32768];
    ASSERT_EQ(stack.DecodeBuffer(packet.data(), int32_t(packet.size()), decoded), 160);
    for (int i = 0; i < 160; ++i) {
        EXPECT_EQ(decoded[i], ulawToLinear(payload[i])) << i;
        EXPECT_LE(std::abs(decoded[i] - pcm[i]), std::abs(pcm[i]) / 16 + 8) << i;
    }
    EXPECT_EQ(threadCount(), before);
    stack.Deactivate();
}

TEST(g711Stack, ALawStackCodesALaw)
{
    G711ALawRTPStack stack("alaw", 0, "", 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetPayloadType(), 8u);
    EXPECT_STREQ(stack.GetCodecName(), "G.711 ALaw");
    int16_t pcm[80];
    for (int i = 0; i < 80; ++i)
        pcm[i] = int16_t(i * 300 - 12000);
    uint8_t payload[65536];
    ASSERT_EQ(stack.OnEncode(pcm, 80, payload), 80);
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(payload[i], linearToAlaw(pcm[i])) << i;
    stack.Deactivate();
}

TEST(g711Stack, PayloadLengthsAtTheLimits)
{
    G711MuLawRTPStack stack("limits", 0, "", 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    std::vector<int16_t> out(40000, 1);
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {161, 161}, {32767, 32767}, {32768, 0}, {40000, 0}};
    Bytes frame(40000, 0xFF);
    for (auto [length, samples] : cases) {
        RTPData data(&stack, nullptr, 0, nullptr);
        data.SetPayload(frame.data(), length);
        EXPECT_EQ(stack.OnDecode(&data, out.data()), samples) << length;
    }
    stack.Deactivate();
}

TEST(g711Stack, PacketTimeIsCappedAndDefaulted)
{
    const std::pair<double, double> cases[] = {{80, 60}, {0, 20}, {30, 30}, {60, 60}};
    for (auto [asked, used] : cases) {
        G711MuLawRTPStack stack("ptime", 0, "", 0, asked);
        EXPECT_EQ(stack.GetPacketTime(), used) << asked;
    }
    G711MuLawRTPStack tiny("tiny", 0, "", 0, 0.5);
    test::engineMode(tiny);
    ASSERT_TRUE(tiny.Activate());
    EXPECT_EQ(tiny.GetTimerRate(), 1000u);
    EXPECT_EQ(tiny.SamplesPerPacket(8000), 8u);
    tiny.Deactivate();
}

} // namespace
} // namespace vq
