// The AAC stack: gathering PCM into 1024-sample frames, the RFC 3640 AU headers it writes and
// reads (several units, lengths that do not fit), and its fmtp items; with a stand-in coder.
#include "media/AACRTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

struct startedStack {
    AACRTPStack stack{"aac", 0, "", 0, 8000, 20.0, 113, 0, 0};
    test::standInEngine* coder = new test::standInEngine(20);
    startedStack()
    {
        test::engineMode(stack);
        stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
        EXPECT_TRUE(stack.Activate());
    }
    ~startedStack() { stack.Deactivate(); }
};

TEST(aacStack, WithoutCoderNothingIsCoded)
{
    AACRTPStack stack("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
    test::engineMode(stack);
    EXPECT_STREQ(stack.GetCodecName(), "AAC");
    Samples block = test::sine(160, 8000);
    uint8_t payload[64];
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_TRUE(test::decodePayload(stack, Bytes{0, 16, 0, 0x10, 1, 2}, 113).empty());
    EXPECT_FALSE(stack.Activate());
    EXPECT_EQ(stack.GetGathered(), 0);
}

TEST(aacStack, SeventhBlockCodesTheFirstFrame)
{
    startedStack s;
    Samples input = test::sine(160 * 7, 8000, 300);
    uint8_t payload[64];
    for (int b = 0; b < 6; ++b)
        EXPECT_EQ(s.stack.OnEncode(input.data() + 160 * b, 160, payload), 0) << b;
    EXPECT_FALSE(s.stack.IsMarkNext());
    ASSERT_EQ(s.stack.OnEncode(input.data() + 960, 160, payload), 24);
    EXPECT_TRUE(s.stack.IsMarkNext());
    // AU-headers-length 16 bits; one header: size 20, index 0; then the unit.
    EXPECT_EQ(Bytes(payload, payload + 4), (Bytes{0x00, 0x10, 0x00, 0xA0}));
    EXPECT_EQ(payload[4 + 1], uint8_t(input[1]));
    EXPECT_EQ(s.stack.GetGathered(), 96);
    // The 96 samples kept start the next frame.
    Samples rest(1000, 0);
    ASSERT_EQ(s.stack.OnEncode(rest.data(), 1000, payload), 24);
    EXPECT_EQ(payload[4], uint8_t(input[1024]));
    EXPECT_EQ(s.stack.GetGathered(), 72);

    startedStack exact;
    Samples frame(1024, 5);
    EXPECT_EQ(exact.stack.OnEncode(frame.data(), 1024, payload), 0);
    EXPECT_EQ(exact.stack.GetGathered(), 1024);
}

TEST(aacStack, AccessUnitsOfAPayload)
{
    startedStack s;
    struct {
        Bytes payload;
        std::vector<int> units;
    } cases[] = {
        {{0, 16, 0, 0x18, 1, 2, 3}, {3}},
        {{0, 32, 0, 0x10, 0, 0x08, 1, 2, 3}, {2, 1}},
        {{0, 16, 0, 0x20, 1, 2, 3}, {}},        // the unit runs past the payload
        {{0, 48, 0, 0x08, 0, 0x08, 1, 2}, {}},  // the headers run past the payload
        {{0, 12, 0, 0x08, 1}, {}},              // no whole header
        {{0, 16, 0, 0x00, 1}, {}},              // an empty unit
        {{0}, {}},
    };
    for (const auto& c : cases) {
        s.coder->frames.clear();
        const Samples out = test::decodePayload(s.stack, c.payload, 113);
        EXPECT_EQ(out.size(), c.units.size() * 1024) << c.payload.size();
        EXPECT_EQ(s.coder->frames, c.units) << c.payload.size();
    }
    EXPECT_TRUE(test::decodeWrapped(s.stack, Bytes(32768, 0)).empty());
    // 40 one-octet units: as many as one decode holds.
    Bytes many{0x02, 0x80};
    for (int u = 0; u < 40; ++u)
        many.insert(many.end(), {0, 0x08});
    many.insert(many.end(), 40, 7);
    EXPECT_EQ(test::decodePayload(s.stack, many, 113).size(), size_t(RTP_DECODE_CAPACITY));
}

TEST(aacStack, LatmLengthsAndUnits)
{
    startedStack s;
    s.stack.SetLATM(true);
    struct {
        int unit;
        Bytes length;
    } sizes[] = {{20, {20}}, {255, {255, 0}}, {300, {255, 45}}, {600, {255, 255, 90}}};
    Samples frame(1025, 3);
    uint8_t payload[8192];
    for (const auto& c : sizes) {
        s.coder->speechBytes = c.unit;
        ASSERT_EQ(s.stack.OnEncode(frame.data(), 1025, payload), int(c.length.size()) + c.unit) << c.unit;
        EXPECT_EQ(Bytes(payload, payload + c.length.size()), c.length) << c.unit;
        s.coder->frames.clear();
        EXPECT_EQ(test::decodePayload(s.stack, payload, int(c.length.size()) + c.unit, 113).size(), 1024u);
        EXPECT_EQ(s.coder->frames, std::vector<int>{c.unit});
        s.stack.OnEncode(frame.data(), 0, payload);
    }
    struct {
        Bytes payload;
        std::vector<int> units;
    } cases[] = {
        {{2, 1, 2, 1, 9}, {2, 1}},
        {{3, 1, 2}, {}},       // the unit runs past the payload
        {{255, 255}, {}},      // the length never ends
        {{0, 1}, {}},          // an empty unit
    };
    for (const auto& c : cases) {
        s.coder->frames.clear();
        EXPECT_EQ(test::decodePayload(s.stack, c.payload, 113).size(), c.units.size() * 1024) << c.payload.size();
        EXPECT_EQ(s.coder->frames, c.units) << c.payload.size();
    }
}

// The configuration in the far end's "config" reaches the decoder: an AudioSpecificConfig as it
// is (RFC 3640), or taken out of a StreamMuxConfig (LATM, RFC 6416), where our own fmtp carries
// ours exactly as ffmpeg writes it.
TEST(aacStack, FarEndConfigReachesTheDecoder)
{
    struct configSink : test::standInEngine {
        using test::standInEngine::standInEngine;
        void SetDecoderConfig(const std::vector<uint8_t>& c) override { config = c; }
        std::vector<uint8_t> config;
    };
    const std::vector<uint8_t> wide = {0x14, 0x10}; // AAC-LC, 16000 Hz, one channel
    std::string wideHex;
    for (uint8_t b : AACRTPStack::StreamMuxConfig(wide)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        wideHex += two;
    }
    struct {
        bool latm;
        std::string fmtp;
        std::vector<uint8_t> config;
    } cases[] = {
        {true, "profile-level-id=40; cpresent=0; config=40002b103fc0", {0x15, 0x88}},
        {true, "cpresent=0;config=" + wideHex, wide},
        {false, "profile-level-id=1; config=1588", {0x15, 0x88}},
        {true, "config=zz02b103fc0", {}},
        {true, "config=c0", {}}, // audioMuxVersion 1
    };
    for (const auto& c : cases) {
        AACRTPStack stack("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
        auto* sink = new configSink(20);
        stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(sink));
        stack.SetLATM(c.latm);
        stack.ProcessSDP(c.fmtp.c_str());
        EXPECT_EQ(sink->config, c.config) << c.fmtp;
    }
    AACRTPStack ours("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
    EXPECT_EQ(ours.GetLatmFmtp(), "profile-level-id=40;cpresent=0;config=40002b103fc0");
}

TEST(aacStack, FmtpProfileAndBitRate)
{
    struct {
        const char* fmtp;
        bool accepted;
        int bitRate;
    } cases[] = {
        {"profile-level-id=1; bitrate=24000", true, 24000},
        {"profile-level-id=2; bitrate=24000", false, 16000},
        {"bitrate=24000; profile-level-id=2", false, 24000},
        {"", false, 16000},
    };
    for (const auto& c : cases) {
        AACRTPStack stack("aac", 0, "", 0, 8000, 20.0, 113, 0, 0);
        EXPECT_EQ(stack.ProcessSDP(c.fmtp), c.accepted) << c.fmtp;
        EXPECT_EQ(stack.GetBitRateOption(), c.bitRate) << c.fmtp;
    }
    // The bit rate reaches the coder at the next start.
    startedStack s;
    EXPECT_EQ(s.coder->startedRate, 16000);
    s.stack.ProcessSDP("bitrate=32000");
    s.stack.Deactivate();
    ASSERT_TRUE(s.stack.Activate());
    EXPECT_EQ(s.coder->startedRate, 32000);
}

} // namespace
} // namespace vq
