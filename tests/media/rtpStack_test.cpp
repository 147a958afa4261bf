// The RTP stack without the network: the receive list and its checks, the RFC 3550 source
// state, both playout disciplines, telephone events, RFC 2198, SRTP, transmit activity and
// the call-quality figures. Datagrams enter through the receive path the packet thread uses.
#include "media/EModel.h"
#include "media/RTPStack.h"
#include "media/SRTPContext.h"

#include "rtpStackTools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <random>

namespace vq {
namespace {

using test::Bytes;
using test::feed;
using test::recordingStack;
using test::rtpDatagram;

struct engineStack : recordingStack {
    engineStack() : recordingStack("rx", 0, "", 0, 20, 0)
    {
        test::engineMode(*this);
        EXPECT_TRUE(Activate());
    }
    ~engineStack() override { Deactivate(); }
};

TEST(rtpStackReceive, ListFollowsSerialOrder)
{
    struct {
        std::vector<uint16_t> arriving, queued;
    } cases[] = {
        {{10, 12, 11}, {10, 11, 12}},
        // Across the wrap 0 follows 65535.
        {{65535, 0}, {65535, 0}},
        {{0, 65535}, {65535, 0}},
        {{65534, 1, 65535, 0}, {65534, 65535, 0, 1}},
        {{5, 5, 4}, {4, 5, 5}},
    };
    for (const auto& c : cases) {
        engineStack stack;
        for (uint16_t seq : c.arriving)
            feed(stack, rtpDatagram(seq, seq * 160u));
        EXPECT_EQ(stack.QueuedSequences(), c.queued);
        EXPECT_EQ(stack.GetQueuedCount(), int(c.queued.size()));
    }
}

TEST(rtpStackReceive, MalformedDatagramsAreDropped)
{
    auto withFirstOctet = [](uint8_t first, int payload) {
        Bytes b = rtpDatagram(1, 0, 0, payload);
        b[0] = first;
        return b;
    };
    Bytes padTooLong = withFirstOctet(0xA0, 4);
    padTooLong.back() = 9;
    Bytes extensionOutside = withFirstOctet(0x90, 8);
    extensionOutside[14] = 0;
    extensionOutside[15] = 5;
    const Bytes cases[] = {
        Bytes(11, 0x80),              // shorter than the fixed header
        withFirstOctet(0x8F, 20),     // 15 CSRC identifiers in 32 octets
        withFirstOctet(0x90, 2),      // extension header cut
        extensionOutside,             // extension longer than the datagram
        padTooLong,                   // padding count larger than the payload
    };
    engineStack stack;
    for (const Bytes& datagram : cases)
        feed(stack, datagram);
    EXPECT_EQ(stack.GetQueuedCount(), 0);
    EXPECT_EQ(stack.GetRemoteSSRC(), 0u);
    Bytes padded = withFirstOctet(0xA0, 4);
    padded.back() = 4;
    feed(stack, padded);
    EXPECT_EQ(stack.GetQueuedCount(), 1);
}

TEST(rtpStackReceive, FullListDropsFromTheSeventeenth)
{
    engineStack stack;
    stack.SetBufferCapacity(15);
    for (uint16_t seq = 0; seq < 20; ++seq)
        feed(stack, rtpDatagram(seq, seq * 160u));
    EXPECT_EQ(stack.GetQueuedCount(), 16);
}

TEST(rtpStackStatistics, SourceBecomesValidAfterTwoInSequence)
{
    engineStack stack;
    feed(stack, rtpDatagram(1000, 0));
    rtpSourceState s = stack.GetSourceState();
    EXPECT_EQ(s.maxSeq, 1000);
    EXPECT_EQ(s.probation, 1u);
    EXPECT_EQ(s.received, 0u);
    feed(stack, rtpDatagram(1001, 160));
    s = stack.GetSourceState();
    EXPECT_EQ(s.probation, 0u);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.baseSeq, 1001u);
    EXPECT_EQ(stack.GetCumulativeLost(), 0);
}

TEST(rtpStackStatistics, WrapAddsACycle)
{
    engineStack stack;
    stack.SetBufferCapacity(0);
    for (uint32_t i = 0; i < 20; ++i)
        feed(stack, rtpDatagram(uint16_t(65530 + i), i * 160));
    EXPECT_EQ(stack.GetSourceState().cycles, 65536u);
    EXPECT_EQ(stack.GetExtendedMaxSeq(), 65536u + 13);
    EXPECT_EQ(stack.GetCumulativeLost(), 0);
}

TEST(rtpStackStatistics, LargeJumpRestartsOnlyWhenFollowed)
{
    engineStack stack;
    stack.SetBufferCapacity(0);
    for (uint16_t seq = 100; seq < 110; ++seq)
        feed(stack, rtpDatagram(seq, 0));
    feed(stack, rtpDatagram(5000, 0));
    EXPECT_EQ(stack.GetSourceState().maxSeq, 109);
    feed(stack, rtpDatagram(200, 0));
    feed(stack, rtpDatagram(7000, 0));
    feed(stack, rtpDatagram(7001, 0));
    const rtpSourceState s = stack.GetSourceState();
    EXPECT_EQ(s.baseSeq, 7001u);
    EXPECT_EQ(s.maxSeq, 7001);
    EXPECT_EQ(s.received, 1u);
}

TEST(rtpStackStatistics, LossCountsAndReportInterval)
{
    engineStack stack;
    stack.SetBufferCapacity(0);
    for (uint16_t seq = 1; seq <= 100; ++seq)
        if (seq % 20 != 0)
            feed(stack, rtpDatagram(seq, seq * 160u));
    EXPECT_EQ(stack.GetCumulativeLost(), 4);  // 20, 40, 60, 80 (100 never arrived: not lost yet)
    uint8_t fraction = 0;
    int32_t cumulative = 0;
    stack.GetReportLoss(fraction, cumulative);
    EXPECT_EQ(cumulative, 4);
    EXPECT_EQ(fraction, 4 * 256 / 98);
    for (uint16_t seq = 101; seq <= 150; ++seq)
        feed(stack, rtpDatagram(seq, seq * 160u));
    stack.GetReportLoss(fraction, cumulative);
    EXPECT_EQ(cumulative, 5);
    EXPECT_EQ(fraction, 256 / 51);
    EXPECT_EQ(stack.GetFractionLost(), 5u * 256 / 150);
}

TEST(rtpStackPlayout, MissingPacketIsPlayedInPlaceOnceOldEnough)
{
    engineStack stack;
    stack.SetClock(1000);
    feed(stack, rtpDatagram(6, 960));
    EXPECT_TRUE(stack.PlayOut());
    EXPECT_EQ(stack.GetExpectedSequence(), 7);
    feed(stack, rtpDatagram(8, 1280));
    EXPECT_FALSE(stack.PlayOut());  // 8 is younger than the jitter time
    EXPECT_EQ(stack.decoded, (std::vector<uint16_t>{6}));
    stack.SetClock(1000 + 125);
    EXPECT_TRUE(stack.PlayOut());
    EXPECT_EQ(stack.decoded, (std::vector<uint16_t>{6, 8, 8}));
    EXPECT_EQ(stack.GetLostCount(), 1u);
    EXPECT_EQ(stack.GetQueuedCount(), 0);
}

TEST(rtpStackPlayout, SwappedPairIsPlayedInOrder)
{
    engineStack stack;
    for (uint16_t seq : {1, 2, 4, 3, 5})
        feed(stack, rtpDatagram(seq, seq * 160u));
    while (stack.PlayOut()) {
    }
    EXPECT_EQ(stack.decoded, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(stack.GetLostCount(), 0u);
}

TEST(rtpStackPlayout, BufferedDisciplineWaitsForTheDepth)
{
    engineStack stack;
    stack.SetPlayoutMode(true);
    ASSERT_EQ(stack.GetJitterDepth(), 6);
    for (uint16_t seq = 1; seq <= 6; ++seq)
        feed(stack, rtpDatagram(seq, seq * 160u));
    stack.PlayOut();
    EXPECT_TRUE(stack.decoded.empty());
    feed(stack, rtpDatagram(7, 7 * 160));
    stack.PlayOut();
    EXPECT_EQ(stack.decoded, (std::vector<uint16_t>{1, 2, 3, 4}));
    stack.PlayOut();
    EXPECT_EQ(stack.decoded.size(), 5u);
}

// Passes that find the buffer empty lose nothing; a gap in the numbering loses its packet.
TEST(rtpStackPlayout, BufferedDisciplineCountsGapsNotEmptyPasses)
{
    engineStack stack;
    stack.SetPlayoutMode(true);
    uint16_t seq = 1;
    for (int burst = 0; burst < 3; ++burst) {
        for (int i = 0; i < 8; ++i, ++seq)
            if (seq != 12)
                feed(stack, rtpDatagram(seq, seq * 160u));
        for (int pass = 0; pass < 20; ++pass)
            stack.PlayOut();
    }
    EXPECT_EQ(stack.decoded.size(), 23u);
    EXPECT_EQ(stack.GetLostCount(), 1u);
}

TEST(rtpStackPlayout, JitterTimeSetsTheDepth)
{
    engineStack stack;
    const std::pair<uint32_t, int> cases[] = {{200, 6}, {60, 3}, {125, 6}, {10, 0}};
    for (auto [ms, depth] : cases) {
        stack.SetJitterTime(ms);
        EXPECT_EQ(stack.GetJitterDepth(), depth) << ms;
    }
}

TEST(rtpStackPlayout, TelephoneEventIsReportedOnce)
{
    engineStack stack;
    stack.SetRxTelephoneEventPayloadType(101);
    for (int i = 0; i < 5; ++i)
        feed(stack, test::eventDatagram(uint16_t(40 + i), 8000, 101, 5, i >= 2, 160 * (i + 1)));
    while (stack.PlayOut()) {
    }
    EXPECT_EQ(stack.digits, "5");
    // The event is played as an in-band digit, one packet of samples per event packet.
    EXPECT_EQ(stack.played.size(), 5u * 160);
}

TEST(rtpStackRedundancy, ThirdPacketCarriesTwoOlderBlocks)
{
    recordingStack sender("tx", 0, "", 0, 20, 0);
    test::engineMode(sender);
    test::sentPackets sent;
    sent.attach(sender);
    sender.SetRedundancy(true, 99, 3);
    ASSERT_TRUE(sender.Activate());
    std::vector<int16_t> block(160);
    for (int frame = 0; frame < 3; ++frame) {
        std::fill(block.begin(), block.end(), int16_t(1000 * (frame + 1)));
        sender.PushAudio(block.data(), 160, 0);
    }
    ASSERT_EQ(sent.packets.size(), 3u);
    const Bytes& third = sent.packets[2];
    EXPECT_EQ(third[1] & 0x7F, 99);
    ASSERT_EQ(third.size(), 12u + 4 + 4 + 1 + 3 * 160);
    const uint8_t* p = third.data() + 12;
    const uint8_t headers[] = {0x80, 0x05, 0x00, 0xA0, 0x80, 0x02, 0x80, 0xA0, 0x00};  // 320, 160; length 160
    EXPECT_EQ(0, std::memcmp(p, headers, sizeof headers));
    EXPECT_EQ(p[9], linearToUlaw(1000));
    EXPECT_EQ(p[9 + 160], linearToUlaw(2000));
    EXPECT_EQ(p[9 + 320], linearToUlaw(3000));

    // The receiving side takes the primary out of it.
    recordingStack receiver("rx", 0, "", 0, 20, 0);
    receiver.SetRedundancy(true, 99, 3);
    RTPData packet(&receiver, third.data(), int(third.size()), nullptr);
    ASSERT_TRUE(receiver.RemoveRedundancy(&packet));
    ASSERT_EQ(packet.GetPayloadLength(true), 160);
    EXPECT_EQ(packet.GetPayload()[0], linearToUlaw(3000));
    sender.Deactivate();
}

TEST(rtpStackRedundancy, LevelOneIsOneHeaderOctet)
{
    recordingStack sender("tx", 0, "", 0, 20, 0);
    test::engineMode(sender);
    test::sentPackets sent;
    sent.attach(sender);
    sender.SetRedundancy(true, 0, 1);
    ASSERT_TRUE(sender.Activate());
    std::vector<int16_t> block(160, 0);
    sender.PushAudio(block.data(), 160, 0);
    sender.PushAudio(block.data(), 160, 0);
    ASSERT_EQ(sent.packets.size(), 2u);
    EXPECT_EQ(sent.packets[1].size(), 12u + 1 + 160);
    EXPECT_EQ(sent.packets[1][12], 0x00);
    sender.SetRedundancy(true, 0, 9);
    EXPECT_EQ(sender.GetRedundancyLevel(), 5u);
    sender.Deactivate();
}

TEST(rtpStackRedundancy, ReceivedPayloadsAreCheckedBeforeUse)
{
    struct {
        Bytes payload;
        int primary;  // -1: refused
    } cases[] = {
        // One header of length 33, 50 octets after the 5 header octets: a primary of 17.
        {[] {
             Bytes b{0x80, 0x00, 0x00, 33, 0x00};
             b.resize(55, 0x55);
             return b;
         }(),
         17},
        {{0x00, 1, 2, 3}, 3},
        {Bytes(30, 0x80), -1},                                    // five redundant headers
        {{0x80, 0x00, 0x00, 40, 0x00, 1, 2, 3}, -1},              // block longer than what remains
        {{0x80, 0x00, 0x00}, -1},                                  // header cut
        {{0x80, 0x00, 0x00, 2, 0x80, 0x00, 0x00, 2}, -1},         // no primary header
    };
    recordingStack receiver("rx", 0, "", 0, 20, 0);
    receiver.SetRedundancy(true, 99, 3);
    for (const auto& c : cases) {
        Bytes datagram = rtpDatagram(1, 0, 99, 0);
        datagram.insert(datagram.end(), c.payload.begin(), c.payload.end());
        RTPData packet(&receiver, datagram.data(), int(datagram.size()), nullptr);
        const bool ok = receiver.RemoveRedundancy(&packet);
        EXPECT_EQ(ok, c.primary >= 0) << c.payload.size();
        if (ok) {
            EXPECT_EQ(packet.GetPayloadLength(true), c.primary);
        }
    }
}

// A codec that sends nothing for every second block.
struct skippingStack : recordingStack {
    using recordingStack::recordingStack;
    int calls = 0;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override
    {
        return ++calls % 2 == 0 ? 0 : recordingStack::OnEncode(samples, count, out);
    }
};

TEST(rtpStackSend, TimestampAdvancesForEveryBlockSequenceForEveryPacket)
{
    skippingStack sender("tx", 0, "", 0, 20, 0);
    test::engineMode(sender);
    test::sentPackets sent;
    sent.attach(sender);
    ASSERT_TRUE(sender.Activate());
    std::vector<int16_t> block(160, 100);
    for (int i = 0; i < 5; ++i)
        sender.PushAudio(block.data(), 160, 0);
    ASSERT_EQ(sent.packets.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(uint16_t(test::seqOf(sent.packets[i]) - test::seqOf(sent.packets[i - 1])), 1);
        EXPECT_EQ(test::tsOf(sent.packets[i]) - test::tsOf(sent.packets[i - 1]), 320u);
    }
    // The first packet of the stream starts a talk spurt.
    EXPECT_EQ(sent.packets[0][1] & 0x80, 0x80);
    EXPECT_EQ(sent.packets[1][1] & 0x80, 0);
    sender.Deactivate();
    EXPECT_EQ(sender.MixEncoded(block.data(), 160), -1);
}

TEST(rtpStackSend, PaddingRoundsToFourOctets)
{
    recordingStack stack("pad", 0, "", 0);
    uint8_t buffer[16] = {};
    EXPECT_EQ(stack.PadPayload(buffer, 10), 12);
    EXPECT_EQ(buffer[10], 0);
    EXPECT_EQ(buffer[11], 2);
    EXPECT_EQ(stack.PadPayload(buffer, 12), 12);
}

// A codec stack that asks for the transmit activity first, as the checking codecs do; its
// frames are what the activity check encoded.
struct vadStack : RTPStack {
    vadStack() : RTPStack("vad", 0, "", 0, 0, 20, 0, 0) {}
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override
    {
        int length = 0;
        if (!CheckTxActivity(samples, count, out, length))
            return 0;
        return length;
    }
    void TXSpeechDetection() override { ++speechDetections; }
    int speechDetections = 0;
};

TEST(rtpStackSend, VoiceActivityGatesAndMarksTalkSpurts)
{
    vadStack sender;
    test::engineMode(sender);
    sender.SetTxVAD(true);
    sender.SetComfortNoiseAware(true);
    test::sentPackets sent;
    sent.attach(sender);
    ASSERT_TRUE(sender.Activate());
    std::vector<int16_t> silence(160, 3), voice(160);
    for (int i = 0; i < 160; ++i)
        voice[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 500 * i / 8000.0));
    for (int i = 0; i < 3; ++i)
        sender.PushAudio(silence.data(), 160, 0);
    EXPECT_TRUE(sent.packets.empty());
    sender.PushAudio(voice.data(), 160, 0);
    sender.PushAudio(voice.data(), 160, 0);
    ASSERT_EQ(sent.packets.size(), 2u);
    EXPECT_EQ(sender.speechDetections, 1);
    EXPECT_EQ(sent.packets[0][1], 0x80);  // marker, payload type 0
    EXPECT_EQ(sent.packets[1][1], 0x00);
    EXPECT_EQ(sent.packets[0].size(), 12u + 160);
    // Silence after a short hangover: one comfort-noise packet, then nothing.
    for (int i = 0; i < 8; ++i)
        sender.PushAudio(silence.data(), 160, 0);
    const size_t count = sent.packets.size();
    ASSERT_GT(count, 2u);
    EXPECT_LE(count, 6u);
    EXPECT_EQ(sent.packets.back()[1] & 0x7F, 13);
    for (size_t i = 0; i + 1 < count; ++i)
        EXPECT_EQ(sent.packets[i][1] & 0x7F, 0) << i;
    for (int i = 0; i < 8; ++i)
        sender.PushAudio(silence.data(), 160, 0);
    EXPECT_EQ(sent.packets.size(), count);
    sender.Deactivate();
}

double meanPower(const int16_t* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return count ? sum / double(count) : 0;
}

// Steady white noise pushed for 3 s: with noise reduction the later packets carry far less of it.
TEST(rtpStackSend, NoiseReductionLowersSteadyNoise)
{
    auto sentPower = [](bool reduce) {
        recordingStack sender("nr", 0, "", 0, 20, 0);
        test::engineMode(sender);
        sender.SetTxNoiseReduction(reduce);
        test::sentPackets sent;
        sent.attach(sender);
        EXPECT_TRUE(sender.Activate());
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0, 800);
        std::vector<int16_t> block(160);
        for (int n = 0; n < 150; ++n) {
            for (auto& x : block)
                x = int16_t(std::clamp(noise(random), -32768.0, 32767.0));
            sender.PushAudio(block.data(), 160, 0);
        }
        sender.Deactivate();
        std::vector<int16_t> tail;
        for (size_t i = 100; i < sent.packets.size(); ++i)
            for (size_t k = 12; k < sent.packets[i].size(); ++k)
                tail.push_back(ulawToLinear(sent.packets[i][k]));
        return meanPower(tail.data(), tail.size());
    };
    const double plain = sentPower(false), reduced = sentPower(true);
    EXPECT_NEAR(plain, 800.0 * 800.0, 800.0 * 800.0 * 0.2);
    EXPECT_LT(reduced, plain / 4);  // at least 6 dB less
}

// The far end's audio comes back as pure echo in what is pushed: the canceller takes it out.
TEST(rtpStackSend, EchoOfTheReceivedAudioIsCancelled)
{
    auto echoLeft = [](bool cancel) {
        engineStack stack;
        stack.Deactivate();
        stack.SetEchoCancellation(cancel);
        EXPECT_TRUE(stack.Activate());
        EXPECT_EQ(stack.GetEchoCanceller() != nullptr, cancel);
        test::sentPackets sent;
        sent.attach(stack);
        std::mt19937 random(5);
        std::normal_distribution<double> speech(0, 3000);
        double power = 0;
        for (uint16_t seq = 1; seq <= 250; ++seq) {
            Bytes packet = rtpDatagram(seq, seq * 160u);
            for (size_t k = 12; k < packet.size(); ++k)
                packet[k] = linearToUlaw(int16_t(std::clamp(speech(random), -32768.0, 32767.0)));
            feed(stack, packet);
            stack.PlayOut();
            std::vector<int16_t> echo(stack.played.end() - 160, stack.played.end());
            stack.PushAudio(echo.data(), 160, 0);
            if (seq > 200)
                for (size_t k = 12; k < sent.packets.back().size(); ++k)
                    power += double(ulawToLinear(sent.packets.back()[k])) * ulawToLinear(sent.packets.back()[k]);
        }
        return power;
    };
    const double kept = echoLeft(false), cancelled = echoLeft(true);
    EXPECT_LT(cancelled, kept / 10);  // at least 10 dB of echo return loss enhancement
}

struct srtpPair {
    uint8_t key[16], salt[14];
    srtpPair()
    {
        for (int i = 0; i < 16; ++i)
            key[i] = uint8_t(i * 7 + 1);
        for (int i = 0; i < 14; ++i)
            salt[i] = uint8_t(i * 13 + 5);
    }
};

TEST(rtpStackSrtp, ProtectedPacketsAreCheckedAndDecrypted)
{
    srtpPair keys;
    engineStack sender, receiver;
    ASSERT_TRUE(sender.InitiateSrtp(0, 10, keys.key, keys.salt, true, true));
    char attribute[256];
    ASSERT_TRUE(sender.GetTxSrtpContext()->MakeCryptoAttribute(false, attribute, sizeof attribute));
    ASSERT_TRUE(receiver.NegotiateSrtp(attribute, false, nullptr, nullptr));

    for (uint16_t seq = 1; seq <= 3; ++seq) {
        Bytes packet = rtpDatagram(seq, seq * 160u, 0, 160, false, 0x11223344, uint8_t(seq));
        packet.resize(packet.size() + 16);
        const int n = sender.ProtectPacket(packet.data(), 12 + 160);
        ASSERT_EQ(n, 12 + 160 + 10);
        packet.resize(size_t(n));
        EXPECT_NE(packet[12], uint8_t(seq));
        if (seq == 2)
            packet[40] ^= 1;  // tampered: dropped, never decoded
        feed(receiver, packet);
    }
    EXPECT_EQ(receiver.QueuedSequences(), (std::vector<uint16_t>{1, 3}));
    receiver.SetPlayOnMissing(false);
    receiver.SetClock(1000);
    while (receiver.PlayOut()) {
    }
    ASSERT_EQ(receiver.played.size(), 2u * 160);
    EXPECT_EQ(receiver.played[0], ulawToLinear(1));
    EXPECT_EQ(receiver.played[160], ulawToLinear(3));
}

TEST(rtpStackQuality, DeactivationWritesTheQualityLine)
{
    recordingStack stack("q", 0, "", 0, 20, 0);
    test::engineMode(stack);
    stack.SetQoSEnabled(true);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetQualityLine(), "");
    stack.Deactivate();
    const std::string line = stack.GetQualityLine();
    EXPECT_EQ(line.rfind("Calculated QoS: MOS ", 0), 0u) << line;
    EXPECT_NE(line.find(" - RawR "), std::string::npos);
    EXPECT_GT(stack.GetMOS(), 4.0);
}

// The estimate takes the delay terms only (its loss curve is left at 0): a stream with 2 %
// random loss scores as a clean one, R 94 and the MOS of R 94 with no delay.
TEST(rtpStackQuality, RandomLossScoresByTheEModelTable)
{
    auto score = [](double loss) {
        engineStack stack;
        stack.SetQoSEnabled(true);
        std::mt19937 random(7);
        std::bernoulli_distribution drop(loss);
        for (uint16_t seq = 1; seq <= 1000; ++seq) {
            if (!drop(random))
                feed(stack, rtpDatagram(seq, seq * 160u));
            stack.SetClock(stack.GetClock() + 200);
            stack.PlayOut();
        }
        stack.CalculateQoS();
        stack.CalculateQoS();
        return std::make_tuple(stack.GetMOS(), int(stack.GetRawR()), int(stack.GetAdjustedR()), stack.GetLostCount(),
                               stack.GetCumulativeLost());
    };
    const auto [cleanMos, cleanR, cleanAdjusted, cleanLost, cleanCumulative] = score(0);
    const auto [mos, r, adjusted, lost, cumulative] = score(0.02);
    EXPECT_EQ(cleanLost, 0u);
    EXPECT_EQ(cleanCumulative, 0);
    EXPECT_NEAR(lost, 20, 10);
    EXPECT_EQ(int32_t(lost), cumulative);
    EXPECT_EQ(r, 94);
    EXPECT_EQ(adjusted, 94);
    EXPECT_DOUBLE_EQ(mos, mosFromR(94) / 256.0);
    EXPECT_DOUBLE_EQ(mos, cleanMos);
    EXPECT_EQ(cleanR, r);
    EXPECT_EQ(cleanAdjusted, adjusted);
}

} // namespace
} // namespace vq
