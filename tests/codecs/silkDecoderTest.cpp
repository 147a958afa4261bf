#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/silk/silkCodec.h"
#include "codecs/silk/silkDecoderState.h"
#include "codecs/silkStreamWriter.h"

using namespace vq;

namespace {

// A caller-allocated decoder, sized through the interface.
class decoder {
public:
    decoder()
    {
        int size = 0;
        EXPECT_EQ(silkGetDecoderSize(&size), 0);
        memory_.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
        state_ = reinterpret_cast<silkDecoderState*>(memory_.get());
        EXPECT_EQ(silkInitDecoder(state_), 0);
    }
    // One call; the samples delivered go to `out`.
    int call(
        const std::vector<uint8_t>& packet, int apiRate, std::vector<int16_t>& out, int lost = 0)
    {
        settings.apiSampleRate = apiRate;
        int16_t buf[silkMaxOutputFrame + 16];
        std::fill(std::begin(buf), std::end(buf), int16_t {0x5A5A});
        int16_t count = -1;
        const int r = silkDecode(state_, &settings, lost, packet.empty() ? nullptr : packet.data(),
            static_cast<int>(packet.size()), buf, &count);
        lastCount = count;
        EXPECT_GE(count, 0);
        EXPECT_LE(count, silkMaxOutputFrame);
        for (int i = count; i < silkMaxOutputFrame + 16; ++i)
            EXPECT_EQ(buf[i], 0x5A5A) << "written past the frame";
        out.assign(buf, buf + std::max<int>(count, 0));
        return r;
    }
    // Decodes all frames of a packet; returns the sum of the results.
    int packet(const std::vector<uint8_t>& packet, int apiRate, std::vector<int16_t>& out,
        int* calls = nullptr)
    {
        out.clear();
        int sum = 0, n = 0;
        do {
            std::vector<int16_t> frame;
            sum += call(packet, apiRate, frame);
            out.insert(out.end(), frame.begin(), frame.end());
            ++n;
        } while (settings.moreFrames && n < 10);
        if (calls)
            *calls = n;
        return sum;
    }
    silkDecoderState* state() { return state_; }
    silkDecoderSettings settings {};
    int lastCount = 0;

private:
    std::unique_ptr<uint64_t[]> memory_;
    silkDecoderState* state_ = nullptr;
};

std::vector<uint8_t> speechPacket(std::mt19937& rng, int rateIndex, int index, int frames = 1,
    int termination = 0, const std::vector<uint8_t>& lbrr = {}, int vad = 1)
{
    std::vector<test::testFrame> f;
    for (int i = 0; i < frames; ++i) {
        f.push_back(test::speechLikeFrame(rng, rateIndex, index * frames + i, i == 0));
        f.back().vadFlag = vad;
    }
    return test::writePacket(f, termination, lbrr);
}

double energy(const std::vector<int16_t>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    double e = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

TEST(SilkDecoder, VersionAndFreshState)
{
    EXPECT_STREQ(silkGetVersion(), "1.0.8");
    decoder d;
    std::vector<int16_t> out;
    // A fresh decoder runs at 24 kHz until a packet names another rate.
    EXPECT_EQ(d.call({}, 24000, out, 1), 0);
    EXPECT_EQ(out.size(), 480u);
    EXPECT_EQ(d.state()->framesDecoded, 0);
    EXPECT_EQ(d.settings.frameSize, 480);
}

TEST(SilkDecoder, InterfaceResultsAndSampleCounts)
{
    std::mt19937 rng(1);
    const std::vector<uint8_t> p16 = speechPacket(rng, 2, 0);
    struct interfaceCase {
        const char* name;
        std::vector<uint8_t> packet;
        int apiRate;
        int result;
        size_t samples;
    };
    const interfaceCase cases[] = {
        {"16 kHz at 16000", p16, 16000, 0, 320},
        {"16 kHz at 44100", p16, 44100, 0, 882},
        {"16 kHz at 8000", p16, 8000, 0, 160},
        {"16 kHz at 48000", p16, 48000, 0, 960},
        {"API rate 96000", p16, 96000, silkErrorApiRate, 0},
        {"API rate 7999", p16, 7999, silkErrorApiRate, 0},
        {"payload of 1025 bytes", std::vector<uint8_t>(1025, 0x55), 16000, silkErrorPayloadTooLong,
            480 * 16000 / 24000},
        {"empty payload", {}, 16000, silkErrorPayloadCorrupt, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decoder d;
        std::vector<int16_t> out;
        EXPECT_EQ(d.call(c.packet, c.apiRate, out), c.result);
        EXPECT_EQ(out.size(), c.samples);
    }
}

TEST(SilkDecoder, NegativeLengthIsConcealed)
{
    decoder d;
    std::vector<int16_t> out;
    const uint8_t byte = 0;
    int16_t samples[silkMaxOutputFrame];
    int16_t count = 0;
    d.settings.apiSampleRate = 24000;
    EXPECT_EQ(
        silkDecode(d.state(), &d.settings, 0, &byte, -3, samples, &count), silkErrorPayloadCorrupt);
    EXPECT_EQ(count, 480);
}

TEST(SilkDecoder, OutOfRangeApiRateStillConsumesTheFrame)
{
    std::mt19937 rng(2);
    const std::vector<uint8_t> p = speechPacket(rng, 2, 0, 2);
    decoder d;
    std::vector<int16_t> out;
    EXPECT_EQ(d.call(p, 96000, out), silkErrorApiRate);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.call(p, 16000, out), 0);  // the second frame
    EXPECT_EQ(d.settings.moreFrames, 0);
    EXPECT_EQ(d.settings.framesPerPacket, 2);
}

TEST(SilkDecoder, RateChangeDuringUndeliveredFrameResetsTheResampler)
{
    std::mt19937 rng(12);
    decoder d;
    std::vector<int16_t> out;
    EXPECT_EQ(d.call(speechPacket(rng, 2, 0), 48000, out), 0);  // 16 kHz to 48 kHz
    EXPECT_EQ(out.size(), 960u);
    EXPECT_EQ(d.call(speechPacket(rng, 3, 1), 96000, out), silkErrorApiRate);  // switches to 24 kHz
    EXPECT_EQ(d.call(speechPacket(rng, 3, 2), 48000, out), 0);  // now 24 kHz to 48 kHz
    EXPECT_EQ(out.size(), 960u);
}

TEST(SilkDecoder, MultiFramePacketNeedsOneCallPerFrame)
{
    for (int frames = 1; frames <= 5; ++frames) {
        std::mt19937 rng(static_cast<unsigned>(frames));
        const std::vector<uint8_t> p = speechPacket(rng, 1, 0, frames);
        decoder d;
        std::vector<int16_t> out;
        int calls = 0;
        EXPECT_EQ(d.packet(p, 12000, out, &calls), 0);
        EXPECT_EQ(calls, frames);
        EXPECT_EQ(out.size(), static_cast<size_t>(240 * frames));
        EXPECT_EQ(d.settings.framesPerPacket, frames);
        silkPacketInfo info;
        silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
        EXPECT_EQ(info.corrupt, 0);
        EXPECT_EQ(info.framesInPacket, frames);
        EXPECT_EQ(info.internalRateKHz, 12);
    }
}

TEST(SilkDecoder, SixthFrameMakesThePacketCorrupt)
{
    std::mt19937 rng(6);
    const std::vector<uint8_t> p = speechPacket(rng, 0, 0, 6);
    decoder d;
    std::vector<int16_t> out;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.call(p, 8000, out), 0);
    EXPECT_EQ(d.settings.moreFrames, 1);
    EXPECT_EQ(d.call(p, 8000, out), silkErrorPayloadCorrupt);
    EXPECT_EQ(d.settings.moreFrames, 0);
    EXPECT_EQ(out.size(), 160u);
    silkPacketInfo info;
    silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
    EXPECT_EQ(info.corrupt, 1);
    EXPECT_EQ(info.framesInPacket, 0);
    // The next packet decodes normally.
    EXPECT_EQ(d.packet(speechPacket(rng, 0, 1), 8000, out), 0);
}

TEST(SilkDecoder, CorruptPacketIsConcealedAndTheNextOneDecodes)
{
    std::mt19937 rng(9);
    decoder d;
    std::vector<int16_t> out;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(d.packet(speechPacket(rng, 2, i), 16000, out), 0);
    // An 8 kHz packet cut in half: the rate switch inside it is undone.
    std::vector<uint8_t> cut = speechPacket(rng, 0, 3);
    cut.resize(cut.size() / 2);
    EXPECT_EQ(d.call(cut, 16000, out), silkErrorPayloadCorrupt);
    EXPECT_EQ(out.size(), 320u);
    EXPECT_EQ(d.state()->internalRateKHz, 16);
    EXPECT_EQ(d.state()->lossCount, 1);
    EXPECT_EQ(d.packet(speechPacket(rng, 2, 4), 16000, out), 0);
    EXPECT_EQ(out.size(), 320u);
    EXPECT_EQ(d.state()->lossCount, 0);
    // A real rate change goes through and re-initialises the output resampler.
    EXPECT_EQ(d.packet(speechPacket(rng, 0, 5), 16000, out), 0);
    EXPECT_EQ(d.state()->internalRateKHz, 8);
    EXPECT_EQ(d.state()->lpcOrder, 10);
    EXPECT_EQ(out.size(), 320u);
}

TEST(SilkDecoder, LagBeyondTheFrameAt12kHzIsConcealed)
{
    test::testFrame f;
    f.rateIndex = 1;
    f.signalType = 0;
    f.lagIndex = 192;  // largest lag, and contour 0 adds 9 in the last subframe: 225 + 16 + 2 > 240
    f.contourIndex = 0;
    f.gainIndices[0] = 20;
    const std::vector<uint8_t> p = test::writePacket({f});
    decoder d;
    std::vector<int16_t> out;
    EXPECT_EQ(d.call(p, 12000, out), silkErrorPayloadCorrupt);
    EXPECT_EQ(out.size(), 240u);
    f.lagIndex = 190;  // 223 + 18 = 241 still too long
    EXPECT_EQ(d.call(test::writePacket({f}), 12000, out), silkErrorPayloadCorrupt);
    f.lagIndex = 189;  // 222 + 18 = 240 fits
    EXPECT_EQ(d.call(test::writePacket({f}), 12000, out), 0);
}

TEST(SilkDecoder, LbrrDataIsFoundAndTracked)
{
    std::mt19937 rng(4);
    const std::vector<uint8_t> lbrr = speechPacket(rng, 2, 9);
    const std::vector<uint8_t> p = speechPacket(rng, 2, 0, 2, 2, lbrr);
    silkPacketInfo info;
    silkGetPacketInfo(p.data(), static_cast<int>(p.size()), &info);
    EXPECT_EQ(info.corrupt, 0);
    EXPECT_EQ(info.framesInPacket, 2);
    EXPECT_EQ(info.internalRateKHz, 16);
    EXPECT_EQ(info.lbrrFlag, 1);
    EXPECT_EQ(info.vadFlags[0], 1);
    EXPECT_EQ(info.vadFlags[1], 1);

    struct lbrrCase {
        int offset;
        size_t bytes;
    };
    for (const auto& c :
        {lbrrCase {1, lbrr.size()}, lbrrCase {2, 0}, lbrrCase {0, 0}, lbrrCase {3, 0}}) {
        std::vector<uint8_t> got(silkMaxPacketBytes, 0xEE);
        int16_t bytes = -1;
        silkExtractLbrr(p.data(), static_cast<int>(p.size()), c.offset, got.data(), &bytes);
        EXPECT_EQ(static_cast<size_t>(bytes), c.bytes) << "offset " << c.offset;
        if (c.bytes) {
            EXPECT_TRUE(std::equal(lbrr.begin(), lbrr.end(), got.begin()));
        }
    }

    decoder d;
    std::vector<int16_t> out;
    EXPECT_EQ(d.packet(p, 16000, out), 0);
    EXPECT_EQ(d.settings.inBandFecOffset, 1);
    // The LBRR payload is a packet of its own.
    EXPECT_EQ(d.packet(lbrr, 16000, out), 0);
    EXPECT_EQ(d.settings.inBandFecOffset, 1);
    const std::vector<uint8_t> p3 = speechPacket(rng, 2, 1, 1, 3, lbrr);
    EXPECT_EQ(d.packet(p3, 16000, out), 0);
    EXPECT_EQ(d.settings.inBandFecOffset, 2);
    for (int i = 0; i < 11; ++i)
        d.packet(speechPacket(rng, 2, 2 + i), 16000, out);
    EXPECT_EQ(d.settings.inBandFecOffset, 0);
}

TEST(SilkDecoder, SilentUnvoicedFrameStillHasDitheredExcitation)
{
    for (int offsetType : {0, 1}) {
        test::testFrame f;
        f.rateIndex = 2;
        f.signalType = 1;
        f.quantOffsetType = offsetType;
        f.seed = 2;
        decoder d;
        std::vector<int16_t> out;
        ASSERT_EQ(d.call(test::writePacket({f}), 16000, out), 0);
        const int offset = offsetType ? 256 : 100;
        int negative = 0;
        for (int i = 0; i < 320; ++i) {
            ASSERT_EQ(std::abs(d.state()->excitationQ10[i]), offset) << "sample " << i;
            negative += d.state()->excitationQ10[i] < 0;
        }
        EXPECT_GT(negative, 100);
        EXPECT_LT(negative, 220);
    }
}

TEST(SilkDecoder, OutputHighPassOfSilenceIsPlusOne)
{
    int16_t x[64] = {};
    int32_t s[2] = {};
    const int16_t a[2] = {-16127, 7940};
    const int16_t b[3] = {8000, -16000, 8000};
    silk::biquad(x, b, a, s, x, 64);
    for (int v : x)
        EXPECT_EQ(v, 1);
}

TEST(SilkConcealment, LostFramesAfterSpeechFade)
{
    std::mt19937 rng(21);
    decoder d;
    std::vector<int16_t> out;
    std::vector<double> good;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(d.packet(speechPacket(rng, 2, i), 16000, out), 0);
        good.push_back(energy(out));
    }
    std::vector<double> lost;
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(d.call({}, 16000, out, 1), 0);
        EXPECT_EQ(out.size(), 320u);
        lost.push_back(energy(out));
    }
    EXPECT_GT(lost[0], 0.0);
    // Each further lost frame is attenuated more; after a dozen frames little is left.
    for (size_t i = 2; i < lost.size(); ++i)
        EXPECT_LT(lost[i], lost[i - 1] * 1.1) << "lost frame " << i;
    EXPECT_LT(lost.back(), lost[0] * 0.1);
    EXPECT_EQ(d.state()->lossCount, 12);
    // The concealment lag never exceeds 18 ms.
    EXPECT_LE(d.state()->plcState.pitchLagQ8, 18 * 16 * 256);
}

// From the second lost frame on, the noise weight falls by its attenuation once per subframe (four
// times per frame), and the single pitch tap by 31130/32768 per subframe.
TEST(SilkConcealment, AttenuationPerLostFrame)
{
    struct attenuationCase {
        const char* name;
        int goodFrames;  // the speech-like stream's last frame is voiced after 8, unvoiced after 12
        double noisePerSubframe;
        bool pitchPart;
    };
    const attenuationCase cases[] = {
        {"after voiced speech", 8, 26214.0 / 32768, true},
        {"after unvoiced speech", 12, 29491.0 / 32768, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(21);
        decoder d;
        std::vector<int16_t> out;
        for (int i = 0; i < c.goodFrames; ++i)
            ASSERT_EQ(d.packet(speechPacket(rng, 2, i), 16000, out), 0);
        const silkConcealmentState& plc = d.state()->plcState;
        if (c.pitchPart) {
            EXPECT_GE(plc.ltpCoefQ14[2], 11469);
            EXPECT_LE(plc.ltpCoefQ14[2], 15565);
        } else {
            EXPECT_EQ(plc.ltpCoefQ14[2], 0);
            EXPECT_EQ(plc.pitchLagQ8, 18 * 16 * 256);
        }
        std::vector<double> noise, tap;
        for (int i = 0; i < 4; ++i) {
            d.call({}, 16000, out, 1);
            noise.push_back(plc.randScaleQ14);
            tap.push_back(plc.ltpCoefQ14[2]);
        }
        const double perFrame = std::pow(c.noisePerSubframe, 4);
        for (size_t i = 2; i < noise.size(); ++i)
            EXPECT_NEAR(noise[i] / noise[i - 1], perFrame, 0.01) << "lost frame " << i;
        if (c.pitchPart) {
            for (size_t i = 1; i < tap.size(); ++i)
                EXPECT_NEAR(tap[i] / tap[i - 1], std::pow(31130.0 / 32768, 4), 0.01);
        }
    }
}

TEST(SilkConcealment, GlueRampsALouderFrameAndLeavesAQuieterOne)
{
    decoder d;
    silkDecoderState* s = d.state();
    silkDecoderFrameControl ctrl {};
    std::vector<int16_t> signal(320, 1000);
    // Concealed frame a quarter of the amplitude: energy ratio 1/16, so the ramp starts near 0.25.
    std::vector<int16_t> concealed(320, 250);
    s->lossCount = 1;
    silk::glueFrames(s, &ctrl, concealed.data(), 320);
    s->lossCount = 0;
    silk::glueFrames(s, &ctrl, signal.data(), 320);
    EXPECT_NEAR(signal[0], 250, 20);
    EXPECT_NEAR(signal[319], 1000, 60);  // the integer slope stops just short of unity
    for (size_t i = 1; i < signal.size(); ++i)
        EXPECT_GE(signal[i], signal[i - 1]);
    EXPECT_EQ(s->plcState.lastFrameLost, 0);

    std::vector<int16_t> quiet(320, 100);
    std::vector<int16_t> loud(320, 2000);
    s->lossCount = 1;
    silk::glueFrames(s, &ctrl, loud.data(), 320);
    s->lossCount = 0;
    silk::glueFrames(s, &ctrl, quiet.data(), 320);
    for (int v : quiet)
        EXPECT_EQ(v, 100);
}

double lostTailEnergy(int gainIndex)
{
    std::mt19937 rng(33);
    decoder d;
    std::vector<int16_t> out;
    for (int i = 0; i < 30; ++i) {
        test::testFrame f = test::speechLikeFrame(rng, 2, 8, true);  // unvoiced background
        f.signalType = 1;
        f.gainIndices[0] = gainIndex;
        f.vadFlag = 0;
        d.packet(test::writePacket({f}), 16000, out);
    }
    double tail = 0;
    for (int i = 0; i < 40; ++i) {
        d.call({}, 16000, out, 1);
        if (i >= 30)
            tail += energy(out);
    }
    return tail;
}

TEST(SilkComfortNoise, NoiseFollowsTheLevelOfTheBackground)
{
    const double quiet = lostTailEnergy(20);
    const double loud = lostTailEnergy(36);  // 16 gain steps, about 20 dB louder
    EXPECT_GT(quiet, 0.0);
    EXPECT_GT(loud, quiet * 10);
}

TEST(SilkComfortNoise, NothingIsAddedWithoutBackground)
{
    decoder d;
    silkDecoderState* s = d.state();
    silkDecoderFrameControl ctrl {};
    s->lossCount = 1;
    std::vector<int16_t> signal(480, 7);
    silk::comfortNoise(s, &ctrl, signal.data(), 480);
    for (int v : signal)
        EXPECT_EQ(v, 7);
    // After reset the smoothed NLSFs are evenly spaced.
    EXPECT_EQ(s->cngState.smoothNlsfQ15[0], 1927);
    EXPECT_EQ(s->cngState.smoothNlsfQ15[15], 30832);
}

}  // namespace
