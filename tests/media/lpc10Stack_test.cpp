// The LPC-10 stack: 54-bit frames laid end to end in the payload, and the same speech through
// spandsp's vocoder called directly on its own seven-octet frames.
#include "media/LPC10RTPStack.h"

#include "codecStackTools.h"

#include <gtest/gtest.h>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/lpc10.h>
}

namespace vq {
namespace {

using test::Bytes;
using test::Samples;

// A speech-like two-tone signal: 150 Hz and 900 Hz, switched on and off every 90 ms.
Samples twoTone(int count)
{
    const Samples low = test::sine(count, 8000, 150), high = test::sine(count, 8000, 900);
    Samples s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        s[size_t(i)] = int16_t((low[size_t(i)] + high[size_t(i)] / 2) * ((i / 720) % 4 != 3 ? 1 : 0) / 2);
    return s;
}

TEST(lpc10Stack, FrameBitsEndToEnd)
{
    struct {
        int samples;
        int bytes;
    } cases[] = {{180, 7}, {360, 14}, {540, 21}, {720, 27}, {160, 7}};
    for (const auto& c : cases) {
        LPC10RTPStack stack("lpc10", 0, "", 0, 22.5, 106, 0, 0);
        test::engineMode(stack);
        ASSERT_TRUE(stack.Activate());
        Samples block = twoTone(c.samples);
        uint8_t payload[64];
        std::fill(payload, payload + 64, uint8_t(0xFF));
        const int n = stack.OnEncode(block.data(), c.samples, payload);
        ASSERT_EQ(n, c.bytes) << c.samples;
        const int bits = (c.samples + 179) / 180 * 54;
        // The fill bits of the last octet are 0.
        EXPECT_EQ(payload[n - 1] & ((1 << (8 * n - bits)) - 1), 0) << c.samples;
        EXPECT_EQ(test::decodePayload(stack, payload, n, 106).size(), size_t(bits / 54 * 180)) << c.samples;
        stack.Deactivate();
    }
    // The second frame starts at bit 54: bit 6 of octet 6, the most significant bit counted as 0.
    uint8_t frame[7] = {0x80, 0, 0, 0, 0, 0, 0};
    uint8_t payload[14] = {};
    LPC10RTPStack::PutFrameBits(frame, payload, 54);
    EXPECT_EQ(payload[6], 0x02);
    uint8_t back[7];
    LPC10RTPStack::GetFrameBits(payload, 54, back);
    EXPECT_EQ(Bytes(back, back + 7), Bytes(frame, frame + 7));
}

TEST(lpc10Stack, SameAsSpandspOnItsOwnFrames)
{
    const Samples input = twoTone(180 * 40);
    LPC10RTPStack stack("lpc10", 0, "", 0, 45.0, 106, 0, 0);
    test::engineMode(stack);
    ASSERT_TRUE(stack.Activate());
    lpc10_encode_state_t* encoder = lpc10_encode_init(nullptr, 0);
    lpc10_decode_state_t* decoder = lpc10_decode_init(nullptr, 0);
    Samples ours, direct;
    for (int p = 0; p < 20; ++p) {
        Samples block(input.begin() + p * 360, input.begin() + (p + 1) * 360);
        uint8_t payload[64];
        ASSERT_EQ(stack.OnEncode(block.data(), 360, payload), 14);
        uint8_t frames[14];
        ASSERT_EQ(lpc10_encode(encoder, frames, block.data(), 360), 14);
        // The payload is the two frames' 54 bits, one after the other.
        for (int f = 0; f < 2; ++f) {
            uint8_t bits[7];
            LPC10RTPStack::GetFrameBits(payload, 54 * f, bits);
            EXPECT_EQ(Bytes(bits, bits + 7), Bytes(frames + 7 * f, frames + 7 * (f + 1))) << p;
        }
        const Samples s = test::decodePayload(stack, payload, 14, 106);
        ours.insert(ours.end(), s.begin(), s.end());
        int16_t out[360];
        ASSERT_EQ(lpc10_decode(decoder, out, frames, 14), 360);
        direct.insert(direct.end(), out, out + 360);
    }
    lpc10_encode_free(encoder);
    lpc10_decode_free(decoder);
    EXPECT_EQ(ours, direct);
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(32768, 1)).empty());
    EXPECT_TRUE(test::decodeWrapped(stack, Bytes(6, 1)).empty());
    stack.Deactivate();
}

} // namespace
} // namespace vq
