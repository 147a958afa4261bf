// The G.718 stack with a stand-in coder: plain and draft payloads from G.192 frames, the layer
// identifiers, CRC-8, the "layers" parameter, and payloads cut short.
#include "media/G718RTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

// Codes a frame as the configured number of bits, bit i = the low bit of sample i mod count; decoding
// writes 1000 for every 1 bit and -1000 for every 0 bit, 0 after the frame's bits.
struct standInG718 : G718Engine {
    bool Start(int, int frameBits, int interoperable, bool) override
    {
        bits = frameBits;
        startedInteroperable = interoperable;
        return true;
    }
    void Stop() override {}
    void Encode(const int16_t* samples, int count, uint16_t* g192) override
    {
        g192[0] = badSync ? 0x6B20 : G192_SYNC_GOOD;
        g192[1] = uint16_t(bits);
        for (int i = 0; i < bits; ++i)
            g192[2 + i] = (samples[i % count] & 1) ? G192_BIT_1 : G192_BIT_0;
    }
    void Decode(const uint16_t* g192, int16_t* samples, int count) override
    {
        decodedBits.push_back(g192[1]);
        for (int i = 0; i < count; ++i)
            samples[i] = i < g192[1] ? (g192[2 + i] == G192_BIT_1 ? 1000 : -1000) : 0;
    }
    int bits = 0;
    int startedInteroperable = 0;
    bool badSync = false;
    std::vector<int> decodedBits;
};

struct g718Stack : G718RTPStack {
    explicit g718Stack(int rate) : G718RTPStack("g718", 0, "", 0, rate, 8000, 20, 114, 0, 0)
    {
        test::engineMode(*this);
        auto coder = std::make_unique<standInG718>();
        engine = coder.get();
        SetEngine(std::move(coder));
    }
    standInG718* engine;
};

Samples pattern(int n)
{
    Samples s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        s[size_t(i)] = int16_t((i * 7 / 3) & 0xFF);
    return s;
}

TEST(g718Stack, PlainPayloads)
{
    {
        g718Stack stack(4);
        ASSERT_TRUE(stack.Activate());
        EXPECT_EQ(stack.engine->startedInteroperable, -1);
        Samples block = pattern(320);
        uint8_t out[256];
        ASSERT_EQ(stack.OnEncode(block.data(), 320, out), 80) << "a 40-ms block codes its first 20 ms";
        const Samples decoded = test::decodeWrapped(stack, Bytes(out, out + 80));
        ASSERT_EQ(decoded.size(), 160u);
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(decoded[size_t(i)], (block[size_t(i)] & 1) ? 1000 : -1000) << i;
        EXPECT_TRUE(test::decodeWrapped(stack, Bytes(81, 0)).empty()) << "above 640 bits";
        EXPECT_EQ(test::decodeWrapped(stack, Bytes{}).size(), 160u) << "no data still gives a frame";
        EXPECT_EQ(stack.engine->decodedBits.back(), 0);
        stack.engine->bits = 0;
        EXPECT_EQ(stack.OnEncode(block.data(), 160, out), 0) << "a frame of 0 bits is not sent";
        stack.engine->bits = 640;
        stack.engine->badSync = true;
        EXPECT_EQ(stack.OnEncode(block.data(), 160, out), 0);
    }
    g718Stack stack(7);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.engine->startedInteroperable, 2);
    Samples ones(160, 1);
    uint8_t out[256];
    ASSERT_EQ(stack.OnEncode(ones.data(), 160, out), 32);
    EXPECT_EQ(out[31], 0xF8) << "253 bits: the last 3 bits are 0";

    G718RTPStack bare("g718", 0, "", 0, 4, 8000, 20, 114, 0, 0);
    test::engineMode(bare);
    EXPECT_FALSE(bare.Activate());
}

TEST(g718Stack, DraftPayloads)
{
    g718Stack stack(0);
    stack.SetUseDraft(true);
    ASSERT_TRUE(stack.Activate());
    Samples block = pattern(480);
    uint8_t out[512];
    const int n = stack.OnEncode(block.data(), 320, out);
    ASSERT_EQ(n, 44);
    EXPECT_EQ(out[1], 0x04);
    EXPECT_EQ(out[22], 0x04);
    EXPECT_EQ(out[0], stack.ComputeCrc(out + 1, 21));
    EXPECT_EQ(out[43], stack.ComputeCrc(out + 22, 21));
    const Samples decoded = test::decodeWrapped(stack, Bytes(out, out + n));
    ASSERT_EQ(decoded.size(), 320u);
    for (int i = 0; i < 320; ++i)
        ASSERT_EQ(decoded[size_t(i)], (block[size_t(i % 160 + (i / 160) * 160)] & 1) ? 1000 : -1000) << i;

    const int three = stack.OnEncode(block.data(), 480, out);
    ASSERT_EQ(three, 1 + 21 + 22 + 22);
    struct draftCase {
        const char* what;
        Bytes payload;
        size_t samples;
    };
    Bytes nr = Bytes(out, out + three);
    nr[1] |= 0x01;
    const draftCase cases[] = {
        {"three frames", Bytes(out, out + three), 480},
        {"the last frame's CRC missing", Bytes(out, out + three - 1), 320},
        {"the second frame cut short", Bytes(out, out + 30), 160},
        {"NR other than 0", nr, 0},
        {"the CRC alone", Bytes(out, out + 1), 0},
        {"LID 0 means 160 bits", Bytes{0x00, 0x00}, 0},
    };
    for (const draftCase& c : cases)
        EXPECT_EQ(test::decodeWrapped(stack, c.payload).size(), c.samples) << c.what;

    EXPECT_EQ(G718RTPStack::BitsToLayerId(253), 16);
    EXPECT_EQ(G718RTPStack::BitsToLayerId(132), 0);
    EXPECT_EQ(G718RTPStack::LayerIdToBits(21), 35);
    EXPECT_EQ(G718RTPStack::LayerIdToBits(0), 160);

    stack.SetPacketTime(60);
    stack.SetUseDraft(false);
    EXPECT_EQ(stack.GetPacketTime(), 20);
}

TEST(g718Stack, CrcRateAndLayers)
{
    g718Stack stack(0);
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(stack.ComputeCrc(digits, 9), 0x37);
    const uint8_t one = 0x01;
    EXPECT_EQ(stack.ComputeCrc(&one, 1), 0x1D);
    EXPECT_EQ(stack.GetBitRate(), 8000);
    stack.SetCompressionRate(13);
    EXPECT_EQ(stack.GetBitRate(), 23850);
    stack.SetCompressionRate(14);
    EXPECT_EQ(stack.GetBitRate(), 0);

    struct layersCase {
        int before;
        const char* fmtp;
        int after;
    };
    const layersCase cases[] = {{4, "layers=1,2,3", 2}, {9, "layers=1", 7}, {3, "layers=1", 0},
                                {3, "layers=7", 3},     {0, "layers=1,2,3,4,5", 4}, {9, "layers=", 7}};
    for (const layersCase& c : cases) {
        g718Stack s(c.before);
        EXPECT_TRUE(s.ProcessSDP(c.fmtp)) << c.fmtp;
        EXPECT_EQ(s.GetCompressionRate(), c.after) << c.fmtp;
    }
    EXPECT_EQ(g718FmtpString(3), "layers=1,2,3,4");
    EXPECT_EQ(g718FmtpString(9), "layers=1");
}

} // namespace
} // namespace vq
