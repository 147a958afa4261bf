// The full-stream media of the RTP stack without the network: the digit sender and its
// telephone events, local tones, receive mixing of a ring, receive silence detection, digit
// patterns and collection, voice recordings as WAV files, file playback with repeats, its
// progress and spoken text, and the names the stack classes report.
#include "framework/util/fileArchive.h"
#include "media/G711ALawRTPStack.h"
#include "media/H261RTPStack.h"
#include "media/H263RTPStack.h"
#include "media/H264RTPStack.h"
#include "media/MPARTPStack.h"
#include "media/RTPStack.h"
#include "media/ToneEngine.h"
#include "media/VP8VideoRTPStack.h"
#include "media/VideoRTPStack.h"
#include "media/ffmpegBinding.h"

#include "core/util/files.h"

#include "common/frequencyPeak.h"
#include "common/tempFolder.h"
#include "rtpStackTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vq {
namespace {

using test::Bytes;
using test::feed;

// A G.711 stack in codec-engine mode that keeps what it sends, plays, detects and collects.
struct mediaStack : test::recordingStack {
    explicit mediaStack(const char* name = "m") : recordingStack(name, 0, "", 0, 20, 0)
    {
        test::engineMode(*this);
        sent.attach(*this);
        EXPECT_TRUE(Activate());
    }
    ~mediaStack() override { Deactivate(); }
    // The base's digit handling (patterns, stop digits) stays in force.
    void OnDigitDetected(char digit) override { RTPStack::OnDigitDetected(digit); }
    void RXSilenceDetection() override { changes.push_back('s'); }
    void RXSpeechDetection() override { changes.push_back('v'); }
    void DoneCollecting(const char* digits) override { collected.push_back(digits); }
    void StopPlayback() override
    {
        ++playbackStops;
        RTPStack::StopPlayback();
    }
    void OnPlaybackProgress(int value) override { progress.push_back(value); }
    test::sentPackets sent;
    std::string changes;
    std::vector<std::string> collected;
    std::vector<int> progress;
    int playbackStops = 0;
};

struct eventFields {
    int pt, marker, event, end, duration;
    uint16_t seq;
    uint32_t ts;
};

eventFields fieldsOf(const Bytes& p)
{
    eventFields f{};
    f.pt = p[1] & 0x7F;
    f.marker = p[1] >> 7;
    f.seq = test::seqOf(p);
    f.ts = test::tsOf(p);
    if (p.size() >= 16) {
        f.event = p[12];
        f.end = p[13] >> 7;
        f.duration = p[14] << 8 | p[15];
    }
    return f;
}

// Sends one digit: ticks while on for the given count, stops, ticks until idle; answers the
// number of ticks spent in the guard state after the last packet.
int sendDigit(mediaStack& s, char digit, int onTicks)
{
    s.SendDTMF(digit, true);
    for (int i = 0; i < onTicks; ++i)
        s.DTMFTick();
    s.StopDTMF();
    size_t packets = s.sent.packets.size();
    int quiet = 0;
    for (int i = 0; i < 100 && s.GetDTMFState() != DTMF_STATE_IDLE; ++i) {
        s.DTMFTick();
        if (s.sent.packets.size() == packets)
            ++quiet;
        packets = s.sent.packets.size();
    }
    return quiet;
}

std::vector<eventFields> eventsOf(const mediaStack& s, int pt)
{
    std::vector<eventFields> out;
    for (const Bytes& p : s.sent.packets)
        if ((p[1] & 0x7F) == pt)
            out.push_back(fieldsOf(p));
    return out;
}

TEST(rtpStackDtmf, DigitIsSentAsGrowingEventsThenThreeEndsThenGuard)
{
    mediaStack s;
    s.SetTelephoneEventPayloadType(101);
    const uint32_t ts0 = s.GetTimestamp();
    const int guard = sendDigit(s, '5', 7);
    const auto events = eventsOf(s, 101);
    // Seven ticks on, then three end packets; nothing in band.
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events.size(), s.sent.packets.size());
    EXPECT_EQ(events[0].marker, 1);
    EXPECT_EQ(events[0].end, 0);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, 5);
        EXPECT_EQ(events[i].duration, int(160 * (i + 1))) << i;
        EXPECT_EQ(events[i].ts, ts0) << i;
        EXPECT_EQ(events[i].end, i >= 7 ? 1 : 0) << i;
        if (i > 0) {
            EXPECT_EQ(events[i].marker, 0);
            EXPECT_EQ(uint16_t(events[i].seq - events[i - 1].seq), 1) << i;
        }
    }
    // The timestamp moves on by the last duration once the last end packet is out.
    EXPECT_EQ(s.GetTimestamp(), ts0 + 1600);
    EXPECT_EQ(guard, 10);
    // The local tone was played while the digit went out.
    EXPECT_EQ(s.played.size(), 10u * 160);
}

TEST(rtpStackDtmf, SameSequenceEndPacketsShareOneNumberAndOnePacketOfDuration)
{
    mediaStack s;
    s.SetTelephoneEventPayloadType(101);
    s.SetEventSameSequence(true);
    sendDigit(s, '#', 4);
    const auto events = eventsOf(s, 101);
    ASSERT_EQ(events.size(), 7u);
    for (const auto& e : events) {
        EXPECT_EQ(e.event, 11);
        EXPECT_EQ(e.duration, 160);
    }
    EXPECT_EQ(events[4].seq, events[5].seq);
    EXPECT_EQ(events[5].seq, events[6].seq);
    EXPECT_EQ(uint16_t(events[4].seq - events[3].seq), 1);
}

TEST(rtpStackDtmf, CallingToneCharacterIsAnEventWithoutTone)
{
    mediaStack s;
    s.SetTelephoneEventPayloadType(101);
    sendDigit(s, '$', 2);
    const auto events = eventsOf(s, 101);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].event, 36);
    EXPECT_TRUE(s.played.empty());
    EXPECT_EQ(events.size(), s.sent.packets.size());
}

TEST(rtpStackDtmf, WithoutEventsTheDigitGoesInBandAndStopsAtOnce)
{
    mediaStack s;
    s.SendDTMF('5', false);
    for (int i = 0; i < 8; ++i)
        s.DTMFTick();
    s.StopDTMF();
    EXPECT_EQ(s.GetDTMFState(), DTMF_STATE_IDLE);
    ASSERT_EQ(s.sent.packets.size(), 8u);
    std::vector<int16_t> samples;
    for (size_t i = 0; i < s.sent.packets.size(); ++i) {
        const Bytes& p = s.sent.packets[i];
        EXPECT_EQ(p[1] & 0x7F, 0);
        // In-band packets follow the sample clock.
        if (i > 0) {
            EXPECT_EQ(test::tsOf(p) - test::tsOf(s.sent.packets[i - 1]), 160u);
        }
        for (size_t k = 12; k < p.size(); ++k)
            samples.push_back(ulawToLinear(p[k]));
    }
    EXPECT_NEAR(test::frequencyPeak(samples, 8000, 770, 20), 770, 3);
    EXPECT_NEAR(test::frequencyPeak(samples, 8000, 1336, 20), 1336, 3);
    // Our detector reads the digit once the tone is followed by silence.
    samples.resize(samples.size() + 1600, 0);
    ToneEngine detector(256, 0, nullptr);
    std::string digits;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        int dtmf = 0, cng = 0;
        char digit = 0;
        if (detector.Detect(samples.data() + at, 160, &dtmf, &cng, &digit) && dtmf == 1)
            digits.push_back(digit);
    }
    EXPECT_EQ(digits, "5");
}

TEST(rtpStackDtmf, SecondDigitWhileOneIsSentIsIgnored)
{
    mediaStack s;
    s.SetTelephoneEventPayloadType(101);
    s.SendDTMF('1', false);
    s.DTMFTick();
    s.SendDTMF('9', false);
    s.DTMFTick();
    const auto events = eventsOf(s, 101);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, 1);
}

TEST(rtpStackDtmf, TimingFollowsTheDigitDuration)
{
    struct row {
        uint32_t ms;
        bool fixed;
        int on, end;
    };
    for (const row& r : {row{200, false, 5, 5}, row{150, false, 3, 4}, row{200, true, 5, 3}, row{10, false, 0, 1}}) {
        mediaStack s;
        s.SetFixedEndPackets(r.fixed);
        s.SetDTMFTiming(r.ms);
        EXPECT_EQ(s.GetOnPackets(), r.on) << r.ms;
        EXPECT_EQ(s.GetEndPackets(), r.end) << r.ms;
    }
}

TEST(rtpStackDtmf, Rfc2833SwitchSetsTheSentEventType)
{
    mediaStack s;
    s.SetRFC2833(true);
    EXPECT_EQ(s.GetTelephoneEventPayloadType(), 101u);
    s.SetRFC2833(false);
    EXPECT_EQ(s.GetTelephoneEventPayloadType(), 0u);
    s.SetTelephoneEventPayloadType(96);
    s.SetRFC2833(true);
    EXPECT_EQ(s.GetTelephoneEventPayloadType(), 96u);
}

TEST(rtpStackTones, CallingToneIsOneThousandOneHundredHertzOnForHalfASecond)
{
    mediaStack s;
    s.StartCNG();
    std::vector<int16_t> samples;
    // 3.5 s of ticks: 0.5 s of tone, 3 s of silence.
    for (int i = 0; i < 175; ++i)
        s.ToneFrame();
    ASSERT_EQ(s.sent.packets.size(), 175u);
    for (const Bytes& p : s.sent.packets)
        for (size_t k = 12; k < p.size(); ++k)
            samples.push_back(ulawToLinear(p[k]));
    const std::vector<int16_t> on(samples.begin(), samples.begin() + 4000);
    EXPECT_NEAR(test::frequencyPeak(on, 8000, 1100, 20), 1100, 3);
    int loudAfter = 0;
    // The on part ends with the block in which its time has passed.
    for (size_t i = 4200; i < samples.size(); ++i)
        loudAfter += std::abs(samples[i]) > 100;
    EXPECT_EQ(loudAfter, 0);
    // While the tone plays, pushed audio gives way to it.
    std::vector<int16_t> pushed(160, 3000);
    s.PushAudio(pushed.data(), 160, 0);
    EXPECT_EQ(s.sent.packets.size(), 175u);
    s.StopCNG();
    EXPECT_TRUE(s.IsToneIdle());
    s.ToneFrame();
    EXPECT_EQ(s.sent.packets.size(), 175u);
    s.PushAudio(pushed.data(), 160, 0);
    EXPECT_EQ(s.sent.packets.size(), 176u);
}

// ---- receive: mixing, silence, skipping -----------------------------------------------------

// A G.711 packet whose samples alternate between +a and -a (µ-law codes).
Bytes alternating(uint16_t seq, uint8_t positive, uint8_t negative, uint32_t ssrc = 0x11223344)
{
    Bytes b = test::rtpDatagram(seq, uint32_t(seq) * 160, 0, 160, false, ssrc);
    for (size_t i = 12; i < b.size(); ++i)
        b[i] = (i % 2) ? positive : negative;
    return b;
}

void play(RTPStack& s)
{
    while (s.PlayOut()) {
    }
}

TEST(rtpStackMixing, PcmMixKeepsTheLoudestAndHalvesTheOthers)
{
    const int16_t a[2] = {100, -100}, b[2] = {1000, 30000}, c[2] = {-400, 30000};
    const int16_t* buffers[3] = {a, b, c};
    const int32_t levels[3] = {100, 300, 200};
    int16_t out[2];
    mixPcmBuffers(3, buffers, levels, out, 2, 1);
    EXPECT_EQ(out[0], 1000 + 50 - 200);
    // 30000 + 15000 - 50 saturates instead of wrapping.
    EXPECT_EQ(out[1], 32767);
    mixPcmBuffers(3, buffers, levels, out, 2, 0);
    EXPECT_EQ(out[0], 700);
    const int16_t low[1] = {-30000}, low2[1] = {-30000};
    const int16_t* both[2] = {low, low2};
    const int32_t same[2] = {5, 5};
    mixPcmBuffers(2, both, same, out, 1, 0);
    EXPECT_EQ(out[0], -32768);
}

TEST(rtpStackMixing, RingMixersPlayTheirOwnAudioWithTheOthersAndNonMixersStayQuiet)
{
    mediaStack a("a"), b("b"), c("c");
    a.SetRingIndex(1);
    b.SetRingIndex(2);
    c.SetRingIndex(3);
    a.LinkStack(&b);
    ASSERT_EQ(a.GetLinkedStack(), &b);
    a.SetMixer(true);
    b.SetMixer(true);
    // µ-law 0x9F is about +2000, 0x1F about -2000; 0x8F about +4000.
    feed(b, alternating(1, 0x8F, 0x0F));
    play(b);
    feed(a, alternating(1, 0x9F, 0x1F));
    play(a);
    ASSERT_EQ(a.played.size(), 160u);
    ASSERT_EQ(b.played.size(), 160u);
    const int16_t aOwn = ulawToLinear(0x9F), bOwn = ulawToLinear(0x8F);
    // a hears b's frame (the louder, unshifted) plus its own.
    EXPECT_EQ(a.played[1], aOwn + bOwn);
    // b played before a had a frame: its own block alone.
    EXPECT_EQ(b.played[1], bOwn);
    // A stack of the ring that is not its mixer plays nothing.
    c.LinkStack(&a);
    feed(c, alternating(1, 0x9F, 0x1F));
    play(c);
    EXPECT_TRUE(c.played.empty());
    c.UnlinkStack();
    a.UnlinkStack();
}

TEST(rtpStackMixing, EachStackSendsTheInputWithWhatTheOthersReceivedOnce)
{
    mediaStack a("a"), b("b");
    a.LinkStack(&b);
    std::vector<int16_t> input(160, 300);
    const auto push = [&] {
        std::vector<int16_t> block = input;
        a.PushAudio(block.data(), 160, 0);
    };
    // The odd samples of the payload carry the first value, the even ones the second.
    const auto sample = [](const mediaStack& s, size_t packet, size_t k) { return s.sent.packets.at(packet)[12 + k]; };
    feed(b, alternating(1, 0x8F, 0x0F));
    play(b);
    push();
    ASSERT_EQ(a.sent.packets.size(), 1u);
    ASSERT_EQ(b.sent.packets.size(), 1u);
    // a sends the input with b's received frame; a received nothing for b to send.
    EXPECT_EQ(sample(a, 0, 1), linearToUlaw(int16_t(300 + ulawToLinear(0x8F))));
    EXPECT_EQ(sample(a, 0, 0), linearToUlaw(int16_t(300 + ulawToLinear(0x0F))));
    EXPECT_EQ(sample(b, 0, 1), linearToUlaw(300));
    // A frame is sent once; the next block is the input alone.
    push();
    EXPECT_EQ(sample(a, 1, 1), linearToUlaw(300));
    // What a receives goes out through b.
    feed(a, alternating(1, 0x9F, 0x1F));
    play(a);
    push();
    EXPECT_EQ(sample(b, 2, 1), linearToUlaw(int16_t(300 + ulawToLinear(0x9F))));
    EXPECT_EQ(sample(a, 2, 1), linearToUlaw(300));
    // Without mixing, a stack sends its input alone.
    a.SetNoMixing(true);
    feed(b, alternating(2, 0x8F, 0x0F));
    play(b);
    push();
    EXPECT_EQ(sample(a, 3, 1), linearToUlaw(300));
    a.UnlinkStack();
}

// A µ-law packet of a tone: `samples` samples at the rate, timestamps stepping by them.
Bytes toneAtRate(uint16_t seq, double hz, double rate, size_t samples, uint32_t ssrc)
{
    Bytes b = test::rtpDatagram(seq, uint32_t(seq * samples), 0, int(samples), false, ssrc);
    for (size_t i = 0; i < samples; ++i)
        b[12 + i] = linearToUlaw(int16_t(6000 * std::sin(2 * M_PI * hz * double(seq * samples + i) / rate)));
    return b;
}

// A ring of an 8 kHz stack (a, the mixer) and a 16 kHz one (b): each hears the other at the
// pitch it was made at. a sends its 440 Hz input with b's received 1000 Hz and plays b's 1000 Hz;
// b sends a's input at 440 Hz in its own rate, not an octave off.
TEST(rtpStackMixing, StacksAtTwoRatesInARingKeepEachOthersPitch)
{
    mediaStack a("a"), b("b");
    b.SetSampleRate(16000);
    a.SetRingIndex(1);
    b.SetRingIndex(2);
    a.LinkStack(&b);
    a.SetMixer(true);
    for (uint16_t i = 1; i <= 50; ++i) {
        feed(b, toneAtRate(i, 1000, 16000, 320, 0xB));
        play(b);
        feed(a, toneAtRate(i, 0, 8000, 160, 0xA));
        play(a);
        std::vector<int16_t> input(160);
        for (size_t k = 0; k < input.size(); ++k)
            input[k] = int16_t(6000 * std::sin(2 * M_PI * 440 * double(i * 160 + k) / 8000));
        a.PushAudio(input.data(), 160, 0);
    }
    const auto decoded = [](const mediaStack& s) {
        std::vector<int16_t> out;
        for (const Bytes& p : s.sent.packets)
            for (size_t k = 12; k < p.size(); ++k)
                out.push_back(ulawToLinear(p[k]));
        // Past the first packets (the conversions' delay).
        return std::vector<int16_t>(out.begin() + std::min<long>(long(out.size()), 1600), out.end());
    };
    const std::vector<int16_t> aSent = decoded(a), bSent = decoded(b);
    const std::vector<int16_t> aPlayed(a.played.begin() + std::min<long>(long(a.played.size()), 800), a.played.end());
    ASSERT_GE(aSent.size(), 4000u);
    ASSERT_GE(bSent.size(), 4000u);
    ASSERT_GE(aPlayed.size(), 4000u);
    // Each search spans the octave a rate mistake would give.
    EXPECT_NEAR(test::frequencyPeak(aSent, 8000, 1400, 700, 2), 1000, 3);
    EXPECT_NEAR(test::frequencyPeak(aSent, 8000, 440, 100, 2), 440, 3);
    EXPECT_NEAR(test::frequencyPeak(aPlayed, 8000, 1400, 700, 2), 1000, 3);
    EXPECT_NEAR(test::frequencyPeak(bSent, 16000, 660, 330, 2), 440, 3);
    a.UnlinkStack();
}

TEST(rtpStackMixing, ReaderThatFellBehindGetsTheNewestSixteenFrames)
{
    mediaStack owner("o"), reader("r");
    reader.SetRingIndex(7);
    for (uint16_t i = 1; i <= 20; ++i) {
        feed(owner, alternating(i, uint8_t(0x80 + i), uint8_t(i)));
        play(owner);
    }
    std::vector<int16_t> frame;
    int got = 0;
    while (owner.GetFrameFor(&reader, true, frame))
        ++got;
    EXPECT_EQ(got, 16);
    EXPECT_FALSE(owner.GetFrameFor(&reader, true, frame));
    // The transmit-side cursor of the same reader is its own.
    EXPECT_TRUE(owner.GetFrameFor(&reader, false, frame));
    EXPECT_EQ(frame[1], ulawToLinear(0x80 + 5));
}

TEST(rtpStackReceive, SilenceAndSpeechSwitchAfterTheConfiguredRuns)
{
    mediaStack s;
    uint16_t seq = 1;
    // Five speech blocks are not enough; the sixth switches to speech.
    for (int i = 0; i < 5; ++i)
        feed(s, alternating(seq++, 0x9F, 0x1F));
    play(s);
    EXPECT_EQ(s.changes, "");
    feed(s, alternating(seq++, 0x9F, 0x1F));
    play(s);
    EXPECT_EQ(s.changes, "v");
    // A constant block counts as silence: only deviation from the mean is speech.
    for (int i = 0; i < 6; ++i)
        feed(s, alternating(seq++, 0x9F, 0x9F));
    play(s);
    EXPECT_EQ(s.changes, "vs");
}

TEST(rtpStackReceive, InBandDigitsOfTheFarEndAreDetected)
{
    mediaStack sender("tx"), receiver("rx");
    receiver.StartCollecting("??", 100000);
    for (char digit : {'4', '9'}) {
        sender.SendDTMF(digit, false);
        for (int i = 0; i < 8; ++i)
            sender.DTMFTick();
        sender.StopDTMF();
        std::vector<int16_t> quiet(160, 0);
        for (int i = 0; i < 10; ++i)
            sender.PushAudio(quiet.data(), 160, 0);
    }
    uint16_t seq = 1;
    for (Bytes p : sender.sent.packets) {
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        ++seq;
        feed(receiver, p);
        play(receiver);
        receiver.CollectTick();
    }
    EXPECT_EQ(receiver.GetReceivedDigits(), "49");
    ASSERT_EQ(receiver.collected.size(), 1u);
    EXPECT_EQ(receiver.collected[0], "49");
}

TEST(rtpStackReceive, DecodedAudioIsSentOnByEveryStackOfTheForwardList)
{
    // A stack whose encoder leaves its input block overwritten.
    struct scribbler : mediaStack {
        using mediaStack::mediaStack;
        int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override
        {
            const int32_t n = mediaStack::OnEncode(samples, count, out);
            std::fill(samples, samples + count, int16_t(0));
            return n;
        }
    };
    mediaStack a("a"), c("c");
    scribbler b("b");
    a.UpdateForwardList(&b, false, false);
    a.UpdateForwardList(&c, false, false);
    ASSERT_EQ(a.GetForwardStacks(), (std::vector<TransportStack*>{&b, &c}));
    const Bytes in = alternating(1, 0x9F, 0x1F);
    feed(a, in);
    play(a);
    EXPECT_EQ(a.played.size(), 160u);
    for (mediaStack* s : {static_cast<mediaStack*>(&b), &c}) {
        ASSERT_EQ(s->sent.packets.size(), 1u) << s->GetName();
        // Every stack re-encodes the decoded block itself, whatever the one before did to it.
        EXPECT_EQ(Bytes(s->sent.packets[0].begin() + 12, s->sent.packets[0].end()), Bytes(in.begin() + 12, in.end()))
            << s->GetName();
    }
    EXPECT_TRUE(a.sent.packets.empty());
}

// A block of a 500 Hz tone.
std::vector<int16_t> toneBlock(int count)
{
    std::vector<int16_t> b(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        b[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 500 * i / 8000.0));
    return b;
}

TEST(rtpStackReceive, RepeatedFrameTravelsAsAnIndexAndIsRebuiltFromTheHistory)
{
    mediaStack sender("tx"), receiver("rx"), plain("plain");
    sender.SetFrameRepetition(true, 0.5, 120);
    receiver.SetFrameRepetition(true, 0.5, 120);
    std::vector<int16_t> tone = toneBlock(160);
    for (int i = 0; i < 2; ++i) {
        std::vector<int16_t> block = tone;
        sender.PushAudio(block.data(), 160, 0);
    }
    ASSERT_EQ(sender.sent.packets.size(), 2u);
    const Bytes& frame = sender.sent.packets[0];
    const Bytes& index = sender.sent.packets[1];
    EXPECT_EQ(frame[1] & 0x7F, 0);
    EXPECT_EQ(frame.size(), 12u + 160);
    // The repeat is the 2-byte index of the frame before, least significant byte first.
    EXPECT_EQ(index[1] & 0x7F, 120);
    ASSERT_EQ(index.size(), 12u + 2);
    EXPECT_EQ(index[12], 1);
    EXPECT_EQ(index[13], 0);
    EXPECT_EQ(test::seqOf(index), uint16_t(test::seqOf(frame) + 1));
    EXPECT_EQ(test::tsOf(index), test::tsOf(frame) + 160);
    for (mediaStack* s : {&receiver, &plain}) {
        feed(*s, frame);
        feed(*s, index);
        play(*s);
    }
    // Without frame repetition the index packet is not played.
    EXPECT_EQ(plain.played.size(), 160u);
    ASSERT_EQ(receiver.played.size(), 320u);
    // The rebuilt frame is the one decoded before (averaged with itself).
    EXPECT_EQ(std::vector<int16_t>(receiver.played.begin() + 160, receiver.played.end()),
              std::vector<int16_t>(receiver.played.begin(), receiver.played.begin() + 160));
    EXPECT_NE(std::count(receiver.played.begin(), receiver.played.end(), int16_t(0)), 320);
    // An index past the history rebuilds nothing.
    Bytes bad = index;
    bad[2] = uint8_t((test::seqOf(index) + 1) >> 8);
    bad[3] = uint8_t(test::seqOf(index) + 1);
    bad[12] = 0x2C;
    bad[13] = 0x01;
    feed(receiver, bad);
    play(receiver);
    EXPECT_EQ(receiver.played.size(), 320u);
}

TEST(rtpStackReceive, SilenceTestLooksAtDeviationFromTheMean)
{
    mediaStack s;
    std::vector<int16_t> block(160, 1000);
    EXPECT_TRUE(s.IsSilent(block.data(), 160, false));
    block[17] = 1300;
    EXPECT_FALSE(s.IsSilent(block.data(), 160, false));
    std::vector<int16_t> offset(160, 500);
    EXPECT_TRUE(s.IsSilent(offset.data(), 160, true));
    EXPECT_EQ(offset[0], 0);
}

TEST(rtpStackReceive, SkippedFramesAreNotPlayed)
{
    mediaStack s;
    s.SetSkipFrames(2);
    for (uint16_t i = 1; i <= 4; ++i)
        feed(s, alternating(i, 0x9F, 0x1F));
    play(s);
    EXPECT_EQ(s.played.size(), 2u * 160);
    EXPECT_EQ(s.GetSkipFrames(), 0);
}

TEST(rtpStackReceive, ComfortNoiseOfAnAwareStackIsOnePacketOfSilence)
{
    mediaStack s;
    s.SetComfortNoiseAware(true);
    s.SetSecondPayloadType(13);
    feed(s, test::rtpDatagram(1, 0, 13, 1, false, 0x11223344, 0x40));
    play(s);
    ASSERT_EQ(s.played.size(), 160u);
    EXPECT_EQ(std::count(s.played.begin(), s.played.end(), 0), 160);
}

// ---- digits, collection and voice recording -------------------------------------------------

Bytes event(uint16_t seq, uint32_t ts, int code, bool end)
{
    return test::eventDatagram(seq, ts, 101, code, end, 160);
}

TEST(rtpStackDigits, CollectionEndsOnAPatternOfReceivedEventsOrOnItsTime)
{
    mediaStack s;
    s.SetRxTelephoneEventPayloadType(101);
    s.StartCollecting("##|???", 1000);
    uint16_t seq = 1;
    for (int code : {1, 7, 3}) {
        feed(s, event(seq++, uint32_t(code) * 1000, code, true));
        play(s);
        s.CollectTick();
    }
    ASSERT_EQ(s.collected.size(), 1u);
    EXPECT_EQ(s.collected[0], "173");
    EXPECT_TRUE(s.IsNotCollecting());

    s.ClearReceivedDigits();
    s.StartCollecting("#", 100);
    for (int i = 0; i < 5; ++i)
        s.CollectTick();
    EXPECT_EQ(s.collected.size(), 1u);
    s.CollectTick();
    ASSERT_EQ(s.collected.size(), 2u);
    EXPECT_EQ(s.collected[1], "");
}

TEST(rtpStackDigits, ReceivedDigitsStopAtTheirCapacity)
{
    mediaStack s;
    for (int i = 0; i < 9000; ++i)
        s.OnDigitDetected('1');
    EXPECT_EQ(s.GetReceivedDigits().size(), 8191u);
}

// Runs the test body inside a scratch folder, where a voice recording must leave nothing of its
// own.
struct inFolder {
    test::tempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    inFolder() { std::filesystem::current_path(dir.path); }
    ~inFolder() { std::filesystem::current_path(previous); }
};

Bytes readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(rtpStackRecording, StopDigitEndsTheRecordingWithoutItsBeep)
{
    inFolder folder;
    mediaStack s;
    const std::string path = folder.dir / "message.wav";
    ASSERT_TRUE(s.StartVoiceRecording(path.c_str(), false));
    s.SetStopRecordingDigits("#");
    std::vector<int16_t> block(4400);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i * 7);
    s.RecordFrame(block.data(), 4400);
    EXPECT_FALSE(s.IsNotRecording());
    s.OnDigitDetected('#');
    EXPECT_TRUE(s.IsNotRecording());
    const Bytes wav = readAll(path);
    ASSERT_EQ(wav.size(), 44u + 4000);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), 4036u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 8000u);
    EXPECT_EQ(le32(wav, 28), 16000u);
    EXPECT_EQ(le32(wav, 40), 4000u);
    EXPECT_EQ(std::memcmp(wav.data() + 44, block.data(), 4000), 0);
    // The WAV is made in the private temporary folder, never in the current one, and goes once
    // it is copied over the recording.
    for (const auto& entry : std::filesystem::directory_iterator(folder.dir.path))
        EXPECT_NE(entry.path().filename().string().rfind("audio", 0), 0u) << entry.path();
    EXPECT_EQ(s.GetLastVoiceWav(), "");
}

// A campaign of voice recordings, with and without the beep, leaves each recording as its WAV
// and none of the working WAVs in the private temporary folder.
TEST(rtpStackRecording, VoiceRecordingsLeaveNoWorkingFiles)
{
    test::privateTempScope scope;
    inFolder folder;
    mediaStack s;
    std::vector<int16_t> block(8000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i * 3);
    for (int n = 0; n < 20; ++n) {
        const std::string path = folder.dir / ("message" + std::to_string(n) + ".wav");
        ASSERT_TRUE(s.StartVoiceRecording(path.c_str(), false));
        s.RecordFrame(block.data(), int(block.size()));
        s.EndVoiceRecording(n % 2 == 1);
        const Bytes wav = readAll(path);
        ASSERT_EQ(wav.size(), 44u + (n % 2 == 1 ? 16000 - 4800 : 16000)) << path;
        EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    }
    for (const std::string& name : scope.entries())
        EXPECT_NE(name.rfind("audio", 0), 0u) << name;
}

TEST(rtpStackRecording, RecordingShorterThanTheBeepIsAnEmptyWav)
{
    inFolder folder;
    mediaStack s;
    const std::string path = folder.dir / "short.wav";
    ASSERT_TRUE(s.StartVoiceRecording(path.c_str(), false));
    std::vector<int16_t> block(1000, 5);
    s.RecordFrame(block.data(), 1000);
    s.EndVoiceRecording(true);
    const Bytes wav = readAll(path);
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 4), 36u);
    EXPECT_EQ(le32(wav, 40), 0u);
}

TEST(rtpStackRecording, FileThatCannotBeCreatedStartsNothing)
{
    inFolder folder;
    mediaStack s;
    EXPECT_FALSE(s.StartVoiceRecording((folder.dir / "missing/folder/x.wav").c_str(), false));
    EXPECT_TRUE(s.IsNotRecording());
}

TEST(rtpStackRecording, ReceivedSilenceAfterSpeechOrTheLimitEndsIt)
{
    inFolder folder;
    mediaStack s;
    const std::string path = folder.dir / "m.wav";
    ASSERT_TRUE(s.StartVoiceRecording(path.c_str(), false));
    uint16_t seq = 1;
    // Speech for 2 s of stack clock, then silence: 5 s of it end the recording.
    for (int i = 0; i < 100; ++i) {
        s.SetClock(uint32_t(i) * 20);
        feed(s, alternating(seq++, 0x9F, 0x1F));
        play(s);
    }
    ASSERT_FALSE(s.IsNotRecording());
    int silentBlocks = 0;
    for (uint32_t t = 2000; t <= 8000 && !s.IsNotRecording(); t += 20, ++silentBlocks) {
        s.SetClock(t);
        feed(s, alternating(seq++, 0x9F, 0x9F));
        play(s);
    }
    EXPECT_TRUE(s.IsNotRecording());
    // The switch to silence takes six blocks; then more than 5000 ms must pass.
    EXPECT_GE(silentBlocks, 250);
    EXPECT_LE(silentBlocks, 260);
    EXPECT_EQ(readAll(path).size(), 44u + size_t(100 + silentBlocks) * 320);

    s.SetMaxRecordingTime(1000);
    s.SetRecordingSilenceTimeout(0);
    s.SetClock(0);
    ASSERT_TRUE(s.StartVoiceRecording(path.c_str(), false));
    std::vector<int16_t> quiet(160, 0);
    s.SetClock(1000);
    s.RecordFrame(quiet.data(), 160);
    EXPECT_FALSE(s.IsNotRecording());
    s.SetClock(1001);
    s.RecordFrame(quiet.data(), 160);
    EXPECT_TRUE(s.IsNotRecording());
}

TEST(rtpStackReceive, DumpsHoldTheDecodedPcmAndThePayloads)
{
    mediaStack s;
    s.SetSavePcmIncoming(true);
    s.SetSaveRawIncoming(true);
    const std::string pcm = s.GetPcmDumpPath(), raw = s.GetRawDumpPath();
    ASSERT_FALSE(pcm.empty());
    ASSERT_NE(pcm, raw);
    for (uint16_t i = 1; i <= 3; ++i) {
        feed(s, alternating(i, 0x9F, 0x1F));
        play(s);
    }
    const Bytes payloads = readAll(raw), samples = readAll(pcm);
    ASSERT_EQ(payloads.size(), 3u * 160);
    EXPECT_EQ(payloads[1], 0x9F);
    ASSERT_EQ(samples.size(), 3u * 320);
    int16_t second;
    std::memcpy(&second, samples.data() + 2, 2);
    EXPECT_EQ(second, ulawToLinear(0x9F));
    std::filesystem::remove(pcm);
    std::filesystem::remove(raw);
}

// A stand-in scorer: the score tells how many samples each file held and that they match.
struct scorerCall {
    static inline std::vector<int16_t> reference, degraded;
    static inline int rate = 0;
    static float score(const std::string& ref, const std::string& deg, int r)
    {
        rate = r;
        for (auto [path, out] : {std::pair{&ref, &reference}, std::pair{&deg, &degraded}}) {
            const Bytes b = readAll(*path);
            out->resize(b.size() / 2);
            std::memcpy(out->data(), b.data(), out->size() * 2);
        }
        return 3.25f;
    }
};

TEST(rtpStackRecording, QualityCaptureScoresWhatWasSentAgainstWhatWasDecoded)
{
    mediaStack s;
    EXPECT_FALSE(s.FinishQualityCapture());
    setQualityScorer(&scorerCall::score);
    ASSERT_TRUE(s.StartQualityCapture());
    EXPECT_TRUE(s.IsQualityCapture());
    std::vector<int16_t> block(160, 1234);
    s.PushAudio(block.data(), 160, 0);
    s.PushAudio(block.data(), 160, 0);
    feed(s, alternating(1, 0x9F, 0x1F));
    play(s);
    ASSERT_TRUE(s.FinishQualityCapture());
    EXPECT_FALSE(s.IsQualityCapture());
    EXPECT_DOUBLE_EQ(s.GetQualityScore(), 3.25);
    EXPECT_EQ(scorerCall::rate, 8000);
    ASSERT_EQ(scorerCall::reference.size(), 320u);
    EXPECT_EQ(scorerCall::reference[0], 1234);
    ASSERT_EQ(scorerCall::degraded.size(), 160u);
    EXPECT_EQ(scorerCall::degraded[1], ulawToLinear(0x9F));
    // Without a scorer the capture scores -5; the files are gone either way.
    setQualityScorer(nullptr);
    ASSERT_TRUE(s.StartQualityCapture());
    ASSERT_TRUE(s.FinishQualityCapture());
    EXPECT_DOUBLE_EQ(s.GetQualityScore(), -5.0);
}

TEST(rtpStackQuality, ACaptureThatFindsNoFreeNameRemovesNoFileOfAnotherOwner)
{
    mediaStack s;
    // Every name the output capture could take is in use for the next 110 seconds.
    std::string folder;
    getTempPath(folder);
    const long long now = static_cast<long long>(::time(nullptr));
    std::vector<std::string> taken;
    for (long long t = now; t < now + 110; ++t) {
        taken.push_back(folder + "fileout" + std::to_string(t) + ".raw");
        std::ofstream(taken.back()) << "theirs";
    }
    EXPECT_FALSE(s.StartQualityCapture());
    EXPECT_FALSE(s.IsQualityCapture());
    for (const std::string& path : taken) {
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        std::filesystem::remove(path);
    }
}

// ---- recording of both directions -----------------------------------------------------------

std::vector<int16_t> wavSamples(const std::string& path)
{
    const Bytes b = readAll(path);
    std::vector<int16_t> out;
    if (b.size() < 44)
        return out;
    out.resize((b.size() - 44) / 2);
    std::memcpy(out.data(), b.data() + 44, out.size() * 2);
    return out;
}

// Records in both directions: received blocks from the packets fed, sent ones pushed. Each
// block waits more than half a packet time, so every one is recorded.
void recordBothWays(mediaStack& s, int blocks, int16_t sent)
{
    std::vector<int16_t> block(160, sent);
    for (int i = 0; i < blocks; ++i) {
        feed(s, alternating(uint16_t(i + 1), 0x9F, 0x1F));
        play(s);
        s.PushAudio(block.data(), 160, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
}

TEST(rtpStackRecording, RawRecordsAreHalvedAndStretchedToFortyFourThousand)
{
    mediaStack s;
    ASSERT_TRUE(s.StartAudioRecording("", "", "", 8, false, 7, true, nullptr));
    ASSERT_TRUE(s.IsRecordingAudio());
    recordBothWays(s, 3, 1000);
    const std::string rx = s.GetRxRecordPath(), tx = s.GetTxRecordPath(), mix = s.GetMixRecordPath();
    s.FinishRecording();
    EXPECT_FALSE(s.IsRecordingAudio());
    for (const std::string& path : {rx, tx, mix}) {
        const Bytes b = readAll(path);
        // Three records of a 32-bit count 880 and 880 samples.
        ASSERT_EQ(b.size(), 3u * (4 + 880 * 2)) << path;
        EXPECT_EQ(le32(b, 0), 880u);
    }
    const Bytes t = readAll(tx);
    int16_t first;
    std::memcpy(&first, t.data() + 4, 2);
    EXPECT_EQ(first, 500);
    const Bytes m = readAll(mix);
    const Bytes r = readAll(rx);
    // Samples 0-4 stretch the first sample, 5-10 the second.
    for (size_t k : {size_t(0), size_t(4), size_t(5), size_t(10)}) {
        int16_t mixed, received;
        std::memcpy(&mixed, m.data() + 4 + 2 * k, 2);
        std::memcpy(&received, r.data() + 4 + 2 * k, 2);
        EXPECT_EQ(mixed, received + 500) << k;
    }
    for (const std::string& path : {rx, tx, mix})
        std::filesystem::remove(path);
}

// 20 ms of a tone as a PCMU datagram.
Bytes tonePacket(uint16_t seq, double hz, uint32_t ssrc)
{
    Bytes b = test::rtpDatagram(seq, uint32_t(seq) * 160, 0, 160, false, ssrc);
    for (int i = 0; i < 160; ++i)
        b[12 + size_t(i)] = linearToUlaw(int16_t(6000 * std::sin(2 * M_PI * hz * (seq * 160 + i) / 8000.0)));
    return b;
}

// The samples of the records of an audio recording file.
std::vector<int16_t> recordedSamples(const Bytes& file)
{
    std::vector<int16_t> out;
    for (size_t at = 0; at + 4 <= file.size();) {
        const size_t n = le32(file, at);
        at += 4;
        for (size_t k = 0; k < n && at + 2 <= file.size(); ++k, at += 2) {
            int16_t v;
            std::memcpy(&v, file.data() + at, 2);
            out.push_back(v);
        }
    }
    return out;
}

// A ring of three: the far ends of b and c send 440 Hz and 1000 Hz. a sends its (silent) input
// with both tones, plays both as the ring's mixer, and its recording holds both in the received
// and in the mixed file.
TEST(rtpStackRecording, ThreeStackRingMixesAndRecordsBothTones)
{
    mediaStack a("a"), b("b"), c("c");
    a.SetRingIndex(1);
    b.SetRingIndex(2);
    c.SetRingIndex(3);
    a.LinkStack(&b);
    c.LinkStack(&a);
    a.SetMixer(true);
    a.SetRecordUpsampling(false);
    ASSERT_TRUE(a.StartAudioRecording("", "", "", 8, false, 7, true, nullptr));
    const std::vector<int16_t> silence(160, 0);
    for (uint16_t i = 1; i <= 50; ++i) {
        feed(b, tonePacket(i, 440, 0xB));
        play(b);
        feed(c, tonePacket(i, 1000, 0xC));
        play(c);
        feed(a, tonePacket(i, 0, 0xA));
        play(a);
        std::vector<int16_t> input = silence;
        a.PushAudio(input.data(), 160, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    const std::string rx = a.GetRxRecordPath(), mix = a.GetMixRecordPath(), tx = a.GetTxRecordPath();
    a.FinishRecording();
    std::vector<int16_t> sent;
    for (const Bytes& p : a.sent.packets)
        for (size_t k = 12; k < p.size(); ++k)
            sent.push_back(ulawToLinear(p[k]));
    const std::vector<int16_t> received = recordedSamples(readAll(rx)), mixed = recordedSamples(readAll(mix));
    const struct {
        const char* name;
        const std::vector<int16_t>& samples;
    } heard[] = {{"sent", sent}, {"played", a.played}, {"received recording", received}, {"mixed recording", mixed}};
    for (const auto& h : heard) {
        ASSERT_GE(h.samples.size(), 8000u) << h.name;
        EXPECT_NEAR(test::frequencyPeak(h.samples, 8000, 440), 440, 2) << h.name;
        EXPECT_NEAR(test::frequencyPeak(h.samples, 8000, 1000), 1000, 2) << h.name;
    }
    c.UnlinkStack();
    a.UnlinkStack();
    for (const std::string& path : {rx, tx, mix})
        std::filesystem::remove(path);
}

TEST(rtpStackRecording, MixerOfATwoStackRingRecordsAllThreeParties)
{
    mediaStack a("a"), b("b");
    a.LinkStack(&b);
    a.SetMixer(true);
    a.SetRecordUpsampling(false);
    ASSERT_TRUE(a.StartAudioRecording("", "", "", 8, false, 7, true, nullptr));
    std::vector<int16_t> block(160, 1000);
    for (uint16_t i = 1; i <= 3; ++i) {
        feed(b, alternating(i, 0x8F, 0x0F));
        play(b);
        feed(a, alternating(i, 0x9F, 0x1F));
        play(a);
        std::vector<int16_t> input = block;
        a.PushAudio(input.data(), 160, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    const std::string rx = a.GetRxRecordPath(), tx = a.GetTxRecordPath(), mix = a.GetMixRecordPath();
    a.FinishRecording();
    const Bytes r = readAll(rx), t = readAll(tx), m = readAll(mix);
    for (const Bytes* f : {&r, &t, &m}) {
        ASSERT_EQ(f->size(), 3u * (4 + 160 * 2));
        EXPECT_EQ(le32(*f, 0), 160u);
    }
    const auto at = [](const Bytes& f, size_t k) {
        int16_t v;
        std::memcpy(&v, f.data() + 4 + 2 * k, 2);
        return v;
    };
    // Received: both far ends mixed; sent: the local input; the mix: all three.
    const int both = ulawToLinear(0x9F) + ulawToLinear(0x8F);
    EXPECT_EQ(at(r, 1), both / 2);
    EXPECT_EQ(at(t, 1), 500);
    EXPECT_EQ(at(m, 1), both / 2 + 500);
    for (const std::string& path : {rx, tx, mix})
        std::filesystem::remove(path);
    a.UnlinkStack();
}

TEST(rtpStackRecording, BothDirectionsAndTheirMixBecomeWavFiles)
{
    test::tempDir dir;
    mediaStack s;
    struct result {
        int calls = 0;
        bool ok = false;
    } got;
    s.SetConversionCallback([](void* user, void*, bool ok) {
        auto* r = static_cast<result*>(user);
        ++r->calls;
        r->ok = ok;
    }, 0, &got, nullptr);
    const std::string mix = dir / "mix.wav", tx = dir / "tx.wav", rx = dir / "rx.wav";
    ASSERT_TRUE(s.StartAudioRecording(mix.c_str(), tx.c_str(), rx.c_str(), 8, false, 7, false, nullptr));
    recordBothWays(s, 10, 2000);
    const std::string rawMix = s.GetMixRecordPath();
    s.FinishRecording();
    s.WaitConversion();
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(got.ok);
    const auto m = wavSamples(mix), t = wavSamples(tx), r = wavSamples(rx);
    ASSERT_EQ(m.size(), 1600u);
    ASSERT_EQ(t.size(), 1600u);
    ASSERT_EQ(r.size(), 1600u);
    for (size_t i : {size_t(0), size_t(1), size_t(800), size_t(1599)}) {
        EXPECT_EQ(t[i], 1000) << i;
        EXPECT_EQ(m[i], t[i] + r[i]) << i;
    }
    EXPECT_EQ(r[1], ulawToLinear(0x9F) / 2);
    // The raw mix stays beside its WAV copy.
    EXPECT_TRUE(std::filesystem::exists(rawMix + ".wav"));
    std::filesystem::remove(rawMix);
    std::filesystem::remove(rawMix + ".wav");
    std::filesystem::remove(s.GetRxRecordPath());
    std::filesystem::remove(s.GetRxRecordPath() + ".wav");
    std::filesystem::remove(s.GetTxRecordPath());
    std::filesystem::remove(s.GetTxRecordPath() + ".wav");
}

TEST(rtpStackRecording, AFileThatCannotBeMadeLeavesNoneOfTheOthersBehind)
{
    mediaStack s;
    // Only two more descriptors can be opened: the third record file fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    const bool started = s.StartAudioRecording("", "", "", 8, false, 7, true, nullptr);
    const std::string mix = s.GetMixRecordPath(), rx = s.GetRxRecordPath();
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(fillers.empty());
    EXPECT_FALSE(started);
    EXPECT_FALSE(s.IsRecordingAudio());
    for (const std::string& path : {mix, rx})
        EXPECT_TRUE(path.empty() || !std::filesystem::exists(path)) << path;
}

// ---- playback ---------------------------------------------------------------------------------

// A WAV file of count samples at 8000 Hz.
void writeWav(const std::string& path, int count)
{
    Bytes b(44 + size_t(count) * 2);
    writeVoiceWavHeader(b.data(), uint32_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        const int16_t v = int16_t((i % 16) * 1000 - 8000);
        b[44 + size_t(i) * 2] = uint8_t(v);
        b[45 + size_t(i) * 2] = uint8_t(uint16_t(v) >> 8);
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(rtpStackPlayback, RepeatsPlayTheFileThatManyTimes)
{
    test::tempDir dir;
    const std::string path = dir / "five.wav";
    writeWav(path, 800);
    struct row {
        int repeats;
        size_t packets;
    };
    for (const row& r : {row{1, 5}, row{3, 15}}) {
        mediaStack s;
        s.SetPlaybackRepeats(r.repeats);
        ASSERT_TRUE(s.StartPlayback(path.c_str(), nullptr));
        for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
            s.PlayFileFrame();
        EXPECT_TRUE(s.IsPlaybackIdle());
        EXPECT_EQ(s.sent.packets.size(), r.packets) << r.repeats;
        EXPECT_EQ(s.playbackStops, 1);
        ASSERT_FALSE(s.sent.packets.empty());
        // The file's samples are what goes out.
        EXPECT_EQ(ulawToLinear(s.sent.packets[0][12 + 3]), ulawToLinear(linearToUlaw(-5000)));
    }
    mediaStack endless;
    endless.SetPlaybackRepeats(0);
    ASSERT_TRUE(endless.StartPlayback(path.c_str(), nullptr));
    for (int i = 0; i < 40; ++i)
        endless.PlayFileFrame();
    EXPECT_FALSE(endless.IsPlaybackIdle());
    EXPECT_GE(endless.sent.packets.size(), 30u);
    endless.StopPlaybackAll();
    EXPECT_TRUE(endless.IsPlaybackIdle());
}

TEST(rtpStackPlayback, StopDigitEndsThePlaybackAndAMissingFileIsRefused)
{
    test::tempDir dir;
    const std::string path = dir / "long.wav";
    writeWav(path, 8000);
    mediaStack s;
    EXPECT_FALSE(s.StartPlayback((dir / "none.wav").c_str(), nullptr));
    ASSERT_TRUE(s.StartPlayback(path.c_str(), nullptr));
    s.SetStopPlaybackDigits("#");
    s.PlayFileFrame();
    s.OnDigitDetected('1');
    EXPECT_FALSE(s.IsPlaybackIdle());
    s.OnDigitDetected('#');
    EXPECT_TRUE(s.IsPlaybackIdle());
    EXPECT_EQ(s.playbackStops, 1);
}

TEST(rtpStackPlayback, FileAddressPlaysTheLocalFileInPlaceAndKeepsIt)
{
    test::tempDir dir;
    const std::string path = dir / "local.wav";
    writeWav(path, 800);
    for (const std::string prefix : {"file://", "FILE://"}) {
        mediaStack s;
        ASSERT_TRUE(s.StartPlayback((prefix + path).c_str(), nullptr)) << prefix;
        EXPECT_EQ(s.GetPlaybackPath(), path);
        for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
            s.PlayFileFrame();
        EXPECT_EQ(s.sent.packets.size(), 5u) << prefix;
        EXPECT_TRUE(std::filesystem::exists(path)) << prefix;
    }
    mediaStack s;
    EXPECT_FALSE(s.StartPlayback(("file://" + dir / "none.wav").c_str(), nullptr));
    EXPECT_TRUE(s.IsPlaybackIdle());
}

TEST(rtpStackPlayback, ProgressIsReportedPerFrameFromZeroAndEndsWithOneHundredFifty)
{
    test::tempDir dir;
    const std::string path = dir / "five.wav";
    writeWav(path, 800);
    mediaStack s;
    // Five frames of audio and the pass that meets the end.
    const std::vector<int> expected{1, 2, 3, 4, 5, 6, 150};
    for (int run = 0; run < 2; ++run) {
        s.progress.clear();
        s.SetPlaybackProgressReporting(true);
        ASSERT_TRUE(s.StartPlayback(path.c_str(), nullptr));
        for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
            s.PlayFileFrame();
        // A new playback counts from 0 again.
        EXPECT_EQ(s.progress, expected) << run;
        EXPECT_FALSE(s.GetPlaybackProgressReporting());
    }
    // Without the switch nothing is reported.
    s.progress.clear();
    ASSERT_TRUE(s.StartPlayback(path.c_str(), nullptr));
    for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
        s.PlayFileFrame();
    EXPECT_TRUE(s.progress.empty());
}

// A speaker that writes a WAV file of one sample per character of the text, at 0x1000.
struct fakeSpeaker {
    static inline std::string heard;
    static inline std::string folder;
    static inline int made = 0;
    static bool speak(const std::string& text, std::string& path)
    {
        heard = text;
        path = folder + "/spoken" + std::to_string(++made) + ".wav";
        Bytes b(44 + text.size() * 320);
        writeVoiceWavHeader(b.data(), uint32_t(text.size() * 320));
        for (size_t i = 0; i < text.size() * 160; ++i)
            b[44 + 2 * i + 1] = 0x10;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return true;
    }
};

TEST(rtpStackPlayback, SpokenTextIsPlayedThenItsFileRemoved)
{
    test::tempDir dir;
    fakeSpeaker::folder = dir.path;
    mediaStack s;
    // Without a speaker the source stays as given, which no file is.
    setSpeechSynthesizer(nullptr);
    EXPECT_FALSE(s.StartPlayback("tts://hello", nullptr));
    setSpeechSynthesizer(&fakeSpeaker::speak);
    ASSERT_TRUE(s.StartPlayback("tts://two", nullptr));
    EXPECT_EQ(fakeSpeaker::heard, "two");
    const std::string spoken = s.GetPlaybackPath();
    EXPECT_TRUE(std::filesystem::exists(spoken));
    for (int i = 0; i < 100 && !s.IsPlaybackIdle(); ++i)
        s.PlayFileFrame();
    // Three characters: three packets of the spoken samples.
    ASSERT_EQ(s.sent.packets.size(), 3u);
    EXPECT_EQ(ulawToLinear(s.sent.packets[2][12]), ulawToLinear(linearToUlaw(0x1000)));
    EXPECT_FALSE(std::filesystem::exists(spoken));
    setSpeechSynthesizer(nullptr);
}

TEST(rtpStackPlayback, FreedPartnerIsForgottenByTheStackThatNamedIt)
{
    test::tempDir dir;
    const std::string path = dir / "long.wav";
    writeWav(path, 8000);
    mediaStack s;
    {
        mediaStack other("p");
        ASSERT_TRUE(s.StartPlayback(path.c_str(), &other));
        EXPECT_EQ(s.GetPartnerStack(), &other);
        EXPECT_EQ(other.GetPartnerStack(), &s);
        EXPECT_FALSE(other.IsPlaybackIdle());
    }
    EXPECT_EQ(s.GetPartnerStack(), nullptr);
    // Ending the playback reaches no freed partner.
    s.StopPlaybackAll();
    EXPECT_TRUE(s.IsPlaybackIdle());
    {
        mediaStack named("q");
        s.SetPartnerStack(&named);
    }
    EXPECT_EQ(s.GetPartnerStack(), nullptr);
    // The partner outlives a stack that named it, and forgets it.
    auto first = std::make_unique<mediaStack>("f");
    mediaStack second("g");
    ASSERT_TRUE(first->StartPlayback(path.c_str(), &second));
    first.reset();
    EXPECT_EQ(second.GetPartnerStack(), nullptr);
    second.StopPlaybackAll();
    EXPECT_TRUE(second.IsPlaybackIdle());
}

// ---- names ------------------------------------------------------------------------------------

TEST(rtpStackNames, EveryClassReportsItsCodecNameAndClock)
{
    struct named : RTPStack {
        named() : RTPStack("n", 0, "", 0, 0, 20, 0, 0) {}
    } plain;
    G711ALawRTPStack alaw("a", 0, "", 0);
    test::recordingStack mulaw("u", 0, "", 0, 20, 0);
    VideoRTPStack video("v", 0, "", 0, 176, 144, 96, 0, 0);
    H261RTPStack h261("h1", 0, "", 0, 176, 144);
    H263RTPStack h263("h3", 0, "", 0, 2);
    H264RTPStack h264("h4", 0, "", 0, 176, 144);
    MPARTPStack mpa("mpa", 0, "", 0);
    VP8VideoRTPStack vp8("vp8", 0, "", 0, 176, 144);
    const std::pair<RTPStack*, const char*> rows[] = {
        {&plain, "Speech"}, {&alaw, "G.711 ALaw"}, {&mulaw, "G.711 MuLaw"}, {&video, "Video"}, {&h261, "H.261"},
        {&h263, "H.263"},   {&h264, "H.264"},      {&mpa, "MPA"},           {&vp8, "VP8"},
    };
    for (const auto& [stack, name] : rows)
        EXPECT_STREQ(stack->GetCodecName(), name);
    EXPECT_EQ(mpa.GetClockRate(), 90000u);
    EXPECT_EQ(alaw.GetClockRate(), 8000u);
}

void logThrough(RTPStack* stack, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    stackLibraryLog(stack, 32, format, arguments);
    va_end(arguments);
}

TEST(rtpStackNames, LibraryMessagesReachTheStacksLogCut)
{
    struct loggingStack : test::recordingStack {
        loggingStack() : recordingStack("log", 0, "", 0, 20, 0) { SetDebugLevel(2); }
        void WriteLogLine(const std::string& line) override { lines.push_back(line); }
        std::vector<std::string> lines;
    } stack;
    logThrough(&stack, "slice %d of %s", 3, "frame");
    ASSERT_FALSE(stack.lines.empty());
    EXPECT_NE(stack.lines.back().find("slice 3 of frame"), std::string::npos) << stack.lines.back();
    const std::string longText(3000, 'x');
    logThrough(&stack, "%s", longText.c_str());
    EXPECT_NE(stack.lines.back().find(std::string(1023, 'x')), std::string::npos);
    EXPECT_EQ(stack.lines.back().find(std::string(1024, 'x')), std::string::npos);
}

} // namespace
} // namespace vq
