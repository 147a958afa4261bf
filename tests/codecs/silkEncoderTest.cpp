#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkEncoderState.h"

using namespace vq;

namespace {

class encoder {
public:
    encoder()
    {
        int size = 0;
        silkGetEncoderSize(&size);
        memory_.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        state = reinterpret_cast<silkEncoderState*>(memory_.get());
        silkEncoderSettings readBack {};
        EXPECT_EQ(silkInitEncoder(state, &readBack), 0);
    }
    // Encodes samples; returns the result and stores the payload.
    int encode(const silkEncoderSettings& s, const std::vector<int16_t>& samples,
        std::vector<uint8_t>* payload, int capacity = 1024)
    {
        uint8_t buffer[1100];
        std::memset(buffer, 0xA5, sizeof buffer);
        int16_t bytes = static_cast<int16_t>(capacity);
        const int result = silkEncode(
            state, &s, samples.data(), static_cast<int>(samples.size()), buffer, &bytes);
        const int limit = capacity < 0 ? 0 : capacity;
        for (int i = limit; i < static_cast<int>(sizeof buffer); ++i)
            EXPECT_EQ(buffer[i], 0xA5) << "byte written past the capacity at " << i;
        payload->assign(buffer, buffer + (bytes > 0 ? bytes : 0));
        return result;
    }
    silkEncoderState* state;

private:
    std::unique_ptr<uint64_t[]> memory_;
};

silkEncoderSettings settingsFor(int apiRate, int packetMs = 20)
{
    return silkEncoderSettings {apiRate, 24000, apiRate * packetMs / 1000, 25000, 0, 2, 0, 0};
}

// A voiced sound: sawtooth at f Hz with a little noise, amplitude a.
std::vector<int16_t> sawtooth(int rate, double f, int samples, double a, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, a / 100);
    std::vector<int16_t> x(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double phase = std::fmod(i * f / rate, 1.0);
        x[static_cast<size_t>(i)]
            = static_cast<int16_t>(std::lround(a * (2 * phase - 1) + noise(rng)));
    }
    return x;
}

std::vector<int16_t> slice(const std::vector<int16_t>& x, size_t from, size_t count)
{
    return std::vector<int16_t>(
        x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(from + count));
}

struct settingsCase {
    const char* name;
    silkEncoderSettings settings;
    int samples;
    int result;
};

TEST(SilkEncoder, SettingsAreCheckedWithTheirCodesBeforeInputIsTaken)
{
    const silkEncoderSettings at16 {16000, 16000, 320, 20000, 0, 1, 0, 0};
    const silkEncoderSettings at8 {8000, 8000, 160, 20000, 0, 1, 0, 0};
    const settingsCase cases[] = {
        {"max internal 22050", {16000, 22050, 320, 20000, 0, 1, 0, 0}, 320, -2},
        {"api 11025", {11025, 16000, 220, 20000, 0, 1, 0, 0}, 220, -2},
        {"30 ms packets", {16000, 16000, 480, 20000, 0, 1, 0, 0}, 320, -3},
        {"loss 101 and complexity 3", {16000, 16000, 320, 20000, 101, 3, 0, 0}, 320, -11},
        {"30 ms packets and complexity 3", {16000, 16000, 480, 20000, 0, 3, 0, 0}, 320, -9},
        {"in-band FEC 2", {16000, 16000, 320, 20000, 0, 1, 2, 0}, 320, -7},
        {"DTX 2 returns alone", {16000, 16000, 320, 20000, 0, 3, 2, 2}, 320, -8},
        {"30 ms of a 20 ms packet", at8, 240, -1},
        {"15 ms of input", at8, 120, -1},
        {"negative count", at8, -160, -1},
    };
    const std::vector<int16_t> speech = sawtooth(16000, 150, 640, 8000);
    for (const settingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        encoder e;
        int16_t bytes = 1024;
        uint8_t payload[1024];
        EXPECT_EQ(
            silkEncode(e.state, &c.settings, speech.data(), c.samples, payload, &bytes), c.result);
        EXPECT_EQ(bytes, 0);

        // Nothing of the refused input stays behind: the next good call codes exactly what a fresh
        // encoder codes from the same good settings.
        const silkEncoderSettings& good = c.result == -1 ? at8 : at16;
        const std::vector<int16_t> input = slice(speech, 0, static_cast<size_t>(good.packetSize));
        encoder fresh;
        std::vector<uint8_t> afterError, expected;
        ASSERT_EQ(e.encode(good, input, &afterError), 0);
        ASSERT_EQ(fresh.encode(good, input, &expected), 0);
        EXPECT_EQ(afterError, expected);
        EXPECT_FALSE(expected.empty());
    }
}

TEST(SilkEncoder, HalfAPacketReportsNothingAndTheSecondHalfCompletesIt)
{
    encoder e;
    const silkEncoderSettings s = settingsFor(16000);
    const std::vector<int16_t> x = sawtooth(16000, 150, 320, 8000);
    std::vector<uint8_t> payload;
    EXPECT_EQ(e.encode(s, slice(x, 0, 160), &payload), 0);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(e.encode(s, slice(x, 160, 160), &payload), 0);
    EXPECT_FALSE(payload.empty());
}

// Packets of every packet size and several API rates decode with the decoder, frame by frame.
TEST(SilkEncoder, PacketsDecodeFrameByFrame)
{
    const struct {
        int apiRate;
        int packetMs;
        int bitRate;
        int internalKHz;
    } cases[] = {
        {8000, 20, 20000, 8},
        {16000, 60, 12000, 12},
        {44100, 40, 20000, 16},
        {48000, 100, 30000, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apiRate);
        encoder e;
        silkEncoderSettings s = settingsFor(c.apiRate, c.packetMs);
        s.bitRate = c.bitRate;
        const int tenMs = c.apiRate / 100;
        const std::vector<int16_t> x = sawtooth(c.apiRate, 140, 2 * c.packetMs * tenMs / 10, 6000);
        std::vector<std::vector<uint8_t>> packets;
        for (size_t at = 0; at + static_cast<size_t>(2 * tenMs) <= x.size();
             at += static_cast<size_t>(2 * tenMs)) {
            std::vector<uint8_t> payload;
            ASSERT_EQ(e.encode(s, slice(x, at, static_cast<size_t>(2 * tenMs)), &payload), 0);
            const bool packetEnds
                = ((at / static_cast<size_t>(2 * tenMs)) + 1) % static_cast<size_t>(c.packetMs / 20)
                == 0;
            EXPECT_EQ(!payload.empty(), packetEnds) << "at " << at;
            if (!payload.empty())
                packets.push_back(payload);
        }
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(e.state->internalRateKHz, c.internalKHz);

        int size = 0;
        silkGetDecoderSize(&size);
        std::unique_ptr<uint64_t[]> memory(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        auto* decoder = reinterpret_cast<silkDecoderState*>(memory.get());
        silkInitDecoder(decoder);
        for (const std::vector<uint8_t>& p : packets) {
            silkPacketInfo info {};
            silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
            EXPECT_EQ(info.corrupt, 0);
            EXPECT_EQ(info.framesInPacket, c.packetMs / 20);
            EXPECT_EQ(info.internalRateKHz, c.internalKHz);
            silkDecoderSettings ds {c.apiRate, 0, 0, 0, 0};
            int frames = 0;
            do {
                int16_t out[960];
                int16_t count = 0;
                ASSERT_EQ(
                    silkDecode(decoder, &ds, 0, p.data(), static_cast<int>(p.size()), out, &count),
                    0);
                EXPECT_EQ(count, c.apiRate / 50);
                ++frames;
            } while (ds.moreFrames);
            EXPECT_EQ(frames, c.packetMs / 20);
        }
    }
}

TEST(SilkEncoder, CapacityBelowThePacketReturnsMinus4AndNoBytes)
{
    const silkEncoderSettings s = settingsFor(16000);
    const std::vector<int16_t> x = sawtooth(16000, 150, 320, 8000);
    encoder reference;
    std::vector<uint8_t> packet;
    ASSERT_EQ(reference.encode(s, x, &packet), 0);
    const int size = static_cast<int>(packet.size());
    ASSERT_GT(size, 2);
    const struct {
        int capacity;
        int result;
    } cases[] = {{size, 0}, {size - 1, -4}, {0, -4}, {-5, -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        encoder e;
        std::vector<uint8_t> out;
        EXPECT_EQ(e.encode(s, x, &out, c.capacity), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, packet);
        } else {
            EXPECT_TRUE(out.empty());
        }
        // The next packet starts afresh.
        EXPECT_EQ(e.encode(s, x, &out), 0);
        EXPECT_FALSE(out.empty());
    }
}

TEST(SilkEncoder, SilenceWithDtxSendsSixOfEveryTwentyOneFrames)
{
    encoder e;
    silkEncoderSettings s = settingsFor(16000);
    s.useDtx = 1;
    const std::vector<int16_t> silence(320, 0);
    std::vector<int> sent;
    for (int frame = 1; frame <= 28; ++frame) {
        std::vector<uint8_t> payload;
        ASSERT_EQ(e.encode(s, silence, &payload), 0);
        if (!payload.empty())
            sent.push_back(frame);
    }
    EXPECT_EQ(sent, std::vector<int>({1, 2, 3, 4, 5, 21, 22, 23, 24, 25, 26}));
}

// With FEC on and 10 % loss, each packet of speech carries the redundant copy of the packet
// before; when the copy does not fit the capacity, the packet goes out without it.
TEST(SilkEncoder, InBandFecRidesOnTheNextPacket)
{
    silkEncoderSettings s = settingsFor(16000);
    s.bitRate = 20000;
    s.packetLossPercent = 10;
    s.useInBandFec = 1;
    s.maxInternalSampleRate = 16000;
    const std::vector<int16_t> x = sawtooth(16000, 150, 960, 12000);
    encoder e;
    std::vector<uint8_t> first, second;
    ASSERT_EQ(e.encode(s, slice(x, 0, 320), &first), 0);
    ASSERT_EQ(e.encode(s, slice(x, 320, 320), &second), 0);
    EXPECT_EQ(e.state->lbrrGainIncrease, 3);
    silkPacketInfo info {};
    silkGetPacketInfo(first.data(), static_cast<int>(first.size()), &info);
    EXPECT_EQ(info.lbrrFlag, 0);
    silkGetPacketInfo(second.data(), static_cast<int>(second.size()), &info);
    EXPECT_EQ(info.corrupt, 0);
    EXPECT_EQ(info.lbrrFlag, 1);
    uint8_t lbrr[1024];
    int16_t lbrrBytes = 0;
    silkExtractLbrr(second.data(), static_cast<int>(second.size()), 1, lbrr, &lbrrBytes);
    ASSERT_GT(lbrrBytes, 0);
    silkGetPacketInfo(lbrr, lbrrBytes, &info);
    EXPECT_EQ(info.corrupt, 0);
    EXPECT_EQ(info.framesInPacket, 1);

    // The same stream with room for the packet but not for the copy behind it.
    encoder tight;
    std::vector<uint8_t> a, b;
    ASSERT_EQ(tight.encode(s, slice(x, 0, 320), &a), 0);
    const int room = static_cast<int>(second.size()) - lbrrBytes;
    ASSERT_EQ(tight.encode(s, slice(x, 320, 320), &b, room), 0);
    ASSERT_FALSE(b.empty());
    EXPECT_LE(static_cast<int>(b.size()), room);
    silkGetPacketInfo(b.data(), static_cast<int>(b.size()), &info);
    EXPECT_EQ(info.corrupt, 0);
    EXPECT_EQ(info.lbrrFlag, 0);
}

TEST(SilkEncoder, ControlStepDerivesRateSnrAndFecSettings)
{
    const struct {
        int apiRate, maxRate, bitRate, complexity, loss, fec;
        int rateKHz, pitchLpcOrder, warpingQ16, lbrrEnabled;
        float snrDb;
    } cases[] = {
        {48000, 24000, 30000, 1, 0, 0, 24, 12, 983 * 24, 0, 0.5f * (43 + 5000.0f / 7000 * 4)},
        {48000, 24000, 12000, 0, 0, 0, 12, 6, 0, 0, 0.5f * 35},
        {16000, 24000, 100000, 2, 0, 0, 16, 16, 983 * 16, 0, 32.0f},
        {8000, 24000, 30000, 2, 0, 0, 8, 10, 7864, 0, 0.5f * (54 + 8000.0f / 78000 * 10)},
        {16000, 16000, 20000, 2, 10, 1, 16, 16, 983 * 16, 1, 0.5f * (39 + 3000.0f / 4000 * 4)},
        {16000, 16000, 20000, 2, 1, 1, 16, 16, 983 * 16, 0, 0.5f * (39 + 3000.0f / 4000 * 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitRate);
        encoder e;
        const silkEncoderSettings s {
            c.apiRate, c.maxRate, c.apiRate / 50, c.bitRate, c.loss, c.complexity, c.fec, 0};
        std::vector<uint8_t> payload;
        ASSERT_EQ(
            e.encode(s, std::vector<int16_t>(static_cast<size_t>(c.apiRate / 50), 0), &payload), 0);
        EXPECT_EQ(e.state->internalRateKHz, c.rateKHz);
        EXPECT_EQ(e.state->pitchLpcOrder, c.pitchLpcOrder);
        EXPECT_EQ(e.state->warpingQ16, c.warpingQ16);
        EXPECT_EQ(e.state->lbrrEnabled, c.lbrrEnabled);
        EXPECT_NEAR(e.state->snrDb, c.snrDb, 1e-4);
        EXPECT_FLOAT_EQ(e.state->fecSnrCompensation, c.lbrrEnabled ? 4.5f : 0.0f);

        silkEncoderSettings readBack {};
        EXPECT_EQ(silk::readEncoderSettings(e.state, &readBack), 0);
        EXPECT_EQ(readBack.packetSize, s.packetSize);
        EXPECT_EQ(readBack.complexity, c.complexity);
    }
}

// Steady 12000 bit/s at 24 kHz during silence: the bit-rate deficit accumulates for 116 control
// steps, the band then closes over 128 frames, and the encoder moves down to 16 kHz.
TEST(SilkEncoder, LowRateSwitchesDownAfterTheBandHasClosed)
{
    encoder e;
    silkEncoderSettings s {48000, 24000, 960, 30000, 0, 1, 0, 0};
    const std::vector<int16_t> quiet(960, 0);
    std::vector<uint8_t> payload;
    ASSERT_EQ(e.encode(s, quiet, &payload), 0);
    ASSERT_EQ(e.state->internalRateKHz, 24);
    s.bitRate = 12000;
    int switchedAt = 0;
    int closingFrom = 0;
    for (int step = 1; step <= 300 && switchedAt == 0; ++step) {
        ASSERT_EQ(e.encode(s, quiet, &payload), 0);
        ASSERT_FALSE(payload.empty());
        if (closingFrom == 0 && e.state->transitionLowPass.transitionFrameNo > 0)
            closingFrom = step;
        if (e.state->internalRateKHz != 24) {
            switchedAt = step;
            EXPECT_EQ(e.state->internalRateKHz, 16);
            silkPacketInfo info {};
            silkGetPacketInfo(payload.data(), static_cast<int>(payload.size()), &info);
            EXPECT_EQ(info.internalRateKHz, 16);
        }
    }
    EXPECT_EQ(closingFrom, 116);
    // Frames 116..242 pass the closing filter (counter 1..127); the 128th frame after the start is
    // coded at the lower rate.
    EXPECT_EQ(switchedAt, closingFrom + 127);
    EXPECT_EQ(e.state->transitionLowPass.transitionFrameNo, 0);
}

// A packet whose range coder overflows (here forced after its first frame) returns -9 and no bytes;
// the next frame starts a new packet that decodes.
TEST(SilkEncoder, RangeCoderOverflowRestartsThePacket)
{
    encoder e;
    const silkEncoderSettings s = settingsFor(16000, 40);
    const std::vector<int16_t> x = sawtooth(16000, 150, 320 * 6, 8000);
    std::vector<uint8_t> payload;
    ASSERT_EQ(e.encode(s, slice(x, 0, 320), &payload), 0);
    ASSERT_EQ(e.state->framesInPacket, 1);
    const int prevLag = e.state->prevLag;
    e.state->rangeCoder.error = rangeErrorOverflow;
    EXPECT_EQ(e.encode(s, slice(x, 320, 320), &payload), -9);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(e.state->framesInPacket, 0);
    EXPECT_EQ(e.state->prevLag, prevLag);

    ASSERT_EQ(e.encode(s, slice(x, 640, 320), &payload), 0);
    EXPECT_TRUE(payload.empty());
    ASSERT_EQ(e.encode(s, slice(x, 960, 320), &payload), 0);
    ASSERT_FALSE(payload.empty());
    silkPacketInfo info {};
    silkGetPacketInfo(payload.data(), static_cast<int>(payload.size()), &info);
    EXPECT_EQ(info.corrupt, 0);
    EXPECT_EQ(info.framesInPacket, 2);
}

}  // namespace
