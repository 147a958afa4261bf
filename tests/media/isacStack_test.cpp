// The iSAC and RT Audio stacks without their coders in the system: they do not start; with a
// stand-in coder, iSAC's gathering of 10-ms steps into 30-ms frames, and the two coder header
// octets that RT Audio payloads leave out.
#include "media/RTAudioRTPStack.h"
#include "media/iSACRTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

// Answers 0 for two steps and a 30-byte frame on every third; -1 once failing is set.
class gatheringCoder : public test::standInEngine {
public:
    gatheringCoder() : standInEngine(30) {}
    int EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int rate) override
    {
        steps.push_back(count);
        if (failing)
            return -1;
        if (++gathered < 3)
            return 0;
        gathered = 0;
        return standInEngine::EncodeFrame(samples, count, frame, maxBytes, rate);
    }
    int gathered = 0;
    bool failing = false;
    std::vector<int> steps;
};

TEST(isacStack, WithoutCodersNoneStarts)
{
    iSACRTPStack isac("isac", 0, "", 0, 10.0, 118, 0, 0);
    RTAudioRTPStack rta("rta", 0, "", 0, false, 20.0, 112, 0, 0);
    test::engineMode(isac);
    test::engineMode(rta);
    EXPECT_FALSE(isac.Activate());
    EXPECT_FALSE(rta.Activate());
    EXPECT_STREQ(isac.GetCodecName(), "iSAC");
    EXPECT_STREQ(rta.GetCodecName(), "RTAudio");
    Samples block = test::sine(320, 16000);
    uint8_t payload[256];
    EXPECT_EQ(isac.OnEncode(block.data(), 160, payload), 0);
    EXPECT_EQ(rta.OnEncode(block.data(), 160, payload), 0);
    EXPECT_TRUE(test::decodePayload(isac, Bytes(30, 1), 118).empty());
    EXPECT_TRUE(test::decodePayload(rta, Bytes(22, 1), 112).empty());
}

TEST(isacStack, TenMillisecondStepsMakeOneFrameEveryThird)
{
    iSACRTPStack stack("isac", 0, "", 0, 10.0, 118, 0, 0);
    test::engineMode(stack);
    EXPECT_FALSE(stack.SetSampleRate(44100));
    EXPECT_EQ(stack.GetSampleRate(), 16000);
    auto* coder = new gatheringCoder;
    stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
    ASSERT_TRUE(stack.Activate());
    Samples block = test::sine(960, 16000);
    uint8_t payload[256];
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 0);
    EXPECT_EQ(stack.OnEncode(block.data(), 160, payload), 30);
    // A 60-ms block: six steps, two frames one after the other.
    EXPECT_EQ(stack.OnEncode(block.data(), 960, payload), 60);
    EXPECT_EQ(coder->steps, std::vector<int>(9, 160));
    coder->failing = true;
    EXPECT_EQ(stack.OnEncode(block.data(), 960, payload), 0);
    EXPECT_EQ(coder->steps.size(), 10u);
    EXPECT_EQ(test::decodePayload(stack, Bytes(30, 1), 118).size(), 480u);
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 1)).empty());
    EXPECT_TRUE(stack.SetSampleRate(32000));
    EXPECT_EQ(test::decodePayload(stack, Bytes(30, 1), 118).size(), 960u);
    stack.Deactivate();
}

// Records the frames it is given to decode, whole, as the coder sees them.
class rtaCoder : public test::standInEngine {
public:
    rtaCoder() : standInEngine(0) {}
    int EncodeFrame(const int16_t*, int count, uint8_t* frame, int maxBytes, int) override
    {
        counts.push_back(count);
        // The coder's frame: two header octets, then numbered octets.
        frame[0] = 0xAA;
        frame[1] = 0xBB;
        for (int i = 2; i < maxBytes; ++i)
            frame[i] = uint8_t(i - 1);
        return maxBytes;
    }
    void DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count) override
    {
        frames.push_back(bytes);
        given.emplace_back(frame, frame + bytes + 2);
        for (int i = 0; i < count; ++i)
            samples[i] = int16_t(i);
    }
    std::vector<int> counts;
    std::vector<Bytes> given;
};

TEST(isacStack, RTAudioDropsAndRestoresTheHeaderOctets)
{
    struct {
        bool wide;
        double ptime;
        int samples;
        int bytes;
    } cases[] = {{false, 20, 160, 22}, {false, 40, 320, 44}, {true, 20, 320, 45}, {false, 60, 320, 44}};
    for (const auto& c : cases) {
        RTAudioRTPStack stack("rta", 0, "", 0, c.wide, c.ptime, 112, 0, 0);
        test::engineMode(stack);
        auto* coder = new rtaCoder;
        stack.SetEngine(std::unique_ptr<SpeechFrameEngine>(coder));
        ASSERT_TRUE(stack.Activate());
        EXPECT_EQ(stack.GetSampleRate(), c.wide ? 16000u : 8000u);
        EXPECT_EQ(coder->startedRate, c.wide ? 18000 : 8800);
        EXPECT_EQ(stack.FrameSamples(), c.samples);
        EXPECT_EQ(stack.FrameBytes(), c.bytes);
        Samples block = test::sine(2 * c.samples, int(stack.GetSampleRate()), 300);
        uint8_t payload[256];
        ASSERT_EQ(stack.OnEncode(block.data(), 2 * c.samples, payload), 2 * c.bytes);
        EXPECT_EQ(coder->counts, std::vector<int>(2, c.samples));
        // Both frames without their header octets.
        EXPECT_EQ(payload[0], 1);
        EXPECT_EQ(payload[c.bytes - 1], c.bytes);
        EXPECT_EQ(payload[c.bytes], 1);

        Bytes received(size_t(c.bytes), 0);
        for (int i = 0; i < c.bytes; ++i)
            received[size_t(i)] = uint8_t(0x40 + i);
        EXPECT_EQ(test::decodePayload(stack, received, 112).size(), size_t(c.samples));
        ASSERT_EQ(coder->given.size(), 1u);
        Bytes expected{0x40, 0};
        expected.insert(expected.end(), received.begin(), received.end());
        EXPECT_EQ(coder->given[0], expected);
        EXPECT_EQ(coder->frames, std::vector<int>{c.bytes});
        stack.Deactivate();
    }
}

} // namespace
} // namespace vq
