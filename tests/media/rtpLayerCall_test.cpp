// The call media of the rtp layer on a small stack of stand-in layers: a negotiated call leg's
// PCM encoded and sent with the leg's own SSRC, sequence numbers, timestamps and payload type;
// received RTP matched to its leg, counted, decoded and passed up, or hairpinned into another
// leg; negotiation and end of media with their events; the SDP offer of a set of layers.
#include "core/protocol.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"
#include "media/RTPStack.h"
#include "media/SRTPContext.h"
#include "net/ip.h"
#include "common/commandTools.h"
#include "common/frequencyPeak.h"
#include "common/tempFolder.h"
#include "net/udp.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <vector>

namespace vq {
namespace {

// The layer below: keeps what is sent down through it (the tick sends on the timer thread).
class captureLayer : public protocol {
public:
    captureLayer() : protocol("udp") {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard hold(lock);
        sent.push_back(std::move(packet));
        times.push_back(std::chrono::steady_clock::now());
        return 1;
    }
    size_t count()
    {
        std::lock_guard hold(lock);
        return sent.size();
    }
    std::vector<std::unique_ptr<msg>> take()
    {
        std::lock_guard hold(lock);
        return std::move(sent);
    }
    std::vector<std::chrono::steady_clock::time_point> sentTimes()
    {
        std::lock_guard hold(lock);
        return times;
    }
    std::mutex lock;
    std::vector<std::unique_ptr<msg>> sent;
    std::vector<std::chrono::steady_clock::time_point> times;
};

// A recorder above: keeps what the rtp layer passes up.
class upperLayer : public protocol {
public:
    upperLayer() : protocol("recorder") {}
    int getIndex(std::string& key, msg& packet) override
    {
        key = "pass";
        return protocol::getIndex(key, packet);
    }
    int sendUp(msg& packet) override
    {
        received.push_back({std::string(reinterpret_cast<const char*>(packet.getData(-1)), size_t(packet.getLength(-1))),
                            packet.getAccessId(), packet.getEventText()});
        return 2;
    }
    struct item {
        std::string bytes, access, eventText;
    };
    std::vector<item> received;
};

struct header {
    uint8_t pt;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp, ssrc;
};

header headerOf(const msg& packet)
{
    const uint8_t* b = packet.getData(-1);
    return {uint8_t(b[1] & 0x7F), (b[1] & 0x80) != 0, uint16_t(b[2] << 8 | b[3]),
            uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7],
            uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11]};
}

std::vector<uint8_t> rtpBytes(uint8_t pt, uint16_t sequence, uint32_t ssrc, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b(12);
    b[0] = 0x80;
    b[1] = pt;
    b[2] = uint8_t(sequence >> 8);
    b[3] = uint8_t(sequence);
    const uint32_t ts = uint32_t(sequence) * 160;
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = uint8_t(ts >> (24 - 8 * i));
        b[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// 20 ms of a 1000 Hz tone at 8000 Hz, 16-bit.
std::vector<uint8_t> tonePcm(size_t samples = 160)
{
    std::vector<uint8_t> out(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const auto v = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
        out[2 * i] = uint8_t(v & 0xFF);
        out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    return out;
}

template <class F> bool eventually(F&& done, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class rtpCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.setInstanceName("udp/4000");
        port.addProtocol("rtp/audio", &layer);
        layer.addProtocol("recorder", &above);
        layer.setTag("r1");
        layer.setMediaType("audio");
        layer.setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard hold(eventsLock);
                events.push_back(line);
            },
            nullptr);
        for (const char* name : {"g711u", "g711a", "rfc4733"}) {
            auto codec = makeCodecByClassName(name);
            ASSERT_TRUE(codec);
            layer.addCodec(codec);
            codec->createStack();
        }
    }
    void TearDown() override
    {
        layer.close();
        layer.removeProtocol("recorder");
        port.removeProtocol("rtp/audio");
    }
    // One call leg negotiated with PCMU at pt and telephone-event at 101.
    void negotiate(const std::string& peer, const std::string& remotePort, uint8_t pt = 0)
    {
        layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", remotePort,
                       {"PCMU/8000", "telephone-event/8000"}, {pt, 101}, {"", "0-15"}, peer);
    }
    void receiveFrom(const std::string& remotePort, const std::vector<uint8_t>& bytes)
    {
        msg packet;
        packet.setData(bytes.data(), int(bytes.size()));
        packet.setL3Source("192.0.2.1");
        packet.setL4Source(remotePort);
        EXPECT_EQ(layer.sendUp(packet), 2);
    }
    size_t countEvents(const std::string& text)
    {
        std::lock_guard hold(eventsLock);
        return size_t(std::count(events.begin(), events.end(), text));
    }
    std::string stat(const std::string& name, const std::string& access = "")
    {
        layer.setAccessId(access);
        std::string value;
        EXPECT_TRUE(layer.getStats(value, name)) << name;
        return value;
    }
    // Writes PCM down, to a leg (access id) or to the layer buffer.
    void writeDown(const std::vector<uint8_t>& pcm, const std::string& access = "")
    {
        auto packet = std::make_unique<msg>();
        packet->setData(pcm.data(), int(pcm.size()));
        packet->setAccessId(access);
        EXPECT_TRUE(layer.sendDown(std::move(packet)));
    }

    captureLayer port;
    rtp layer;
    upperLayer above;
    std::mutex eventsLock;
    std::vector<std::string> events;
};

TEST_F(rtpCall, NegotiationMovesPayloadTypesAndRaisesAdded)
{
    std::vector<rtpMediaLine> lines{{"PCMU/8000", "192.0.2.10", 4000, false, ""},
                                    {"telephone-event/8000", "192.0.2.10", 4000, false, ""}};
    layer.findCodec("telephone-event")->setPayloadTypeRx(96);
    layer.removeCodec(uint8_t(101));
    auto events96 = makeCodecByClassName("rfc4733");
    layer.addCodec(events96, 96);
    ASSERT_TRUE(layer.newMedia(&lines, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                               {"PCMU/8000", "telephone-event/8000"}, {0, 101}, {"", "0-15"}, "leg-a"));
    // The telephone-event entry moved from 96 to 101; pcma got no stream.
    EXPECT_EQ(stat("Codec_List"), "pcmu,pcma,telephone-event");
    ASSERT_TRUE(layer.findCodecInfo(101));
    EXPECT_FALSE(layer.findCodecInfo(96));
    EXPECT_EQ(layer.findCodecInfo(101)->getStreams().size(), 1u);
    EXPECT_EQ(layer.findCodecInfo(0)->getStreams().size(), 1u);
    EXPECT_TRUE(layer.findCodecInfo(8)->getStreams().empty());
    EXPECT_EQ(countEvents("event r1 added leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);
    EXPECT_EQ(countEvents("event r1/leg-a added leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);

    // An address 0.0.0.0 changes nothing; a leg on hold disables the matched codecs.
    layer.newMedia(nullptr, nullptr, "", 0, "0.0.0.0", "4000", "192.0.2.1", "6002", {"PCMU/8000"}, {0}, {}, "x");
    EXPECT_EQ(layer.findCodecInfo(0)->getStreams().size(), 1u);
    std::vector<rtpMediaLine> held{{"PCMA/8000", "192.0.2.10", 4000, true, ""}};
    layer.newMedia(&held, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6004", {"PCMA/8000"}, {8}, {}, "leg-b");
    EXPECT_FALSE(layer.findCodec("pcma")->isEnabled());
    EXPECT_TRUE(layer.findCodec("pcmu")->isEnabled());
}

TEST_F(rtpCall, AnswerFmtpOfOpusAndAmrFollowsTheOffer)
{
    // As the agent makes them: with their stacks.
    for (const auto& [name, pt] : {std::pair{"opus", 111}, std::pair{"amr", 97}}) {
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec->createStack()) << name;
        layer.addCodec(codec, uint8_t(pt));
    }
    std::vector<rtpMediaLine> lines{{"opus/48000/2", "192.0.2.10", 4000, false, ""},
                                    {"AMR/8000", "192.0.2.10", 4000, false, ""}};
    ASSERT_TRUE(layer.newMedia(&lines, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                               {"opus/48000/2", "AMR/8000"}, {111, 97},
                               {"useinbandfec=1; usedtx=1", "octet-align=1; mode-set=7"}, "leg-f"));
    // The codec's own rate (the offer names none) and the offer's DTX.
    EXPECT_EQ(lines[0].fmtp, "maxplaybackrate=8000; stereo=0; usedtx=1");
    EXPECT_EQ(lines[1].fmtp, "octet-align=1; robust-sorting=0; mode-set=7");
}

TEST_F(rtpCall, EndOfMediaRemovesOneLegOrAll)
{
    negotiate("leg-a", "6000");
    negotiate("leg-b", "6002");
    layer.linkHairpin({{"", "192.0.2.10", 4000, false, ""}}, {{"", "192.0.2.10", 4000, false, ""}});
    ASSERT_TRUE(layer.endMedia("192.0.2.10", "4000", "192.0.2.1", "6000", "leg-a"));
    EXPECT_EQ(countEvents("event r1 removed leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);
    EXPECT_EQ(countEvents("event r1/leg-a removed leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);
    ASSERT_EQ(layer.findCodecInfo(0)->getStreams().size(), 1u);
    EXPECT_EQ(layer.findCodecInfo(0)->getStreams()[0]->peerId, "leg-b");
    ASSERT_TRUE(layer.endMedia("", "", "", "", "all"));
    EXPECT_TRUE(layer.findCodecInfo(0)->getStreams().empty());
    EXPECT_TRUE(layer.findCodecInfo(101)->getStreams().empty());
    EXPECT_EQ(countEvents("event r1 removed all (192.0.2.10:4000/192.0.2.1:6002)\n"), 2u);
}

// Legs are found by peer id and received packets by their source while legs come and go: a
// look-up that found nothing finds the leg negotiated after it, an ended leg is found no more,
// and a new leg on the ended one's port gets its packets.
TEST_F(rtpCall, LegsAreFoundAsTheyComeAndGo)
{
    const std::vector<uint8_t> payload(160, 0xFF);
    EXPECT_FALSE(layer.findStream("leg-a"));
    negotiate("leg-a", "6000");
    const auto a = layer.findStream("leg-a");
    ASSERT_TRUE(a);
    EXPECT_EQ(layer.findStream("LEG-A"), a);
    EXPECT_EQ(a->remotePort, "6000");
    receiveFrom("6000", rtpBytes(0, 1, 0x11111111, payload));
    EXPECT_EQ(stat("Total_Count", "leg-a"), "1");

    ASSERT_TRUE(layer.endMedia("192.0.2.10", "4000", "192.0.2.1", "6000", "leg-a"));
    EXPECT_FALSE(layer.findStream("leg-a"));
    EXPECT_FALSE(layer.findStream("LEG-A"));
    negotiate("leg-c", "6000");
    negotiate("leg-a", "6002");
    const auto again = layer.findStream("leg-a");
    ASSERT_TRUE(again);
    EXPECT_NE(again, a);
    EXPECT_EQ(again->remotePort, "6002");
    receiveFrom("6000", rtpBytes(0, 2, 0x11111111, payload));
    receiveFrom("6002", rtpBytes(0, 7, 0x22222222, payload));
    EXPECT_EQ(stat("Total_Count", "leg-c"), "1");
    EXPECT_EQ(stat("Total_Count", "leg-a"), "1");
    EXPECT_EQ(a->receivedCount, 1);
}

// Many calls share one layer's send queue: the end of one leg drops that leg's queued packets
// only; every frame written for the other leg still leaves. A dialog without media on the
// layer ends nothing.
TEST_F(rtpCall, EndOfOneLegKeepsTheOtherLegsQueuedPackets)
{
    negotiate("leg-a", "6000");
    negotiate("leg-b", "6002");
    layer.enableCodecs(false);
    const auto pcm = tonePcm();
    constexpr int frames = 4;
    for (int i = 0; i < frames; ++i) {
        writeDown(pcm, "leg-a");
        writeDown(pcm, "leg-b");
    }
    // A last frame leaves once a sample follows it.
    writeDown({0, 0}, "leg-a");
    writeDown({0, 0}, "leg-b");
    layer.init();
    // The legs' frames are queued in pairs of equal deadlines: three or more queued hold
    // packets of both legs.
    ASSERT_TRUE(eventually([&] { return layer.sendQueueLength() >= 3; }, 10000)) << layer.sendQueueLength();
    ASSERT_TRUE(layer.endMedia("192.0.2.10", "4000", "192.0.2.9", "7000", "no-media"));
    ASSERT_TRUE(layer.endMedia("192.0.2.10", "4000", "192.0.2.1", "6000", "leg-a"));
    EXPECT_EQ(countEvents("event r1 removed leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);
    EXPECT_EQ(countEvents("event r1 removed no-media (192.0.2.10:4000/192.0.2.9:7000)\n"), 0u);
    auto toB = [&] {
        std::lock_guard hold(port.lock);
        return std::count_if(port.sent.begin(), port.sent.end(),
                             [](const auto& packet) { return packet->getL4Destination() == "6002"; });
    };
    EXPECT_TRUE(eventually([&] { return toB() >= frames; })) << toB();
    EXPECT_EQ(layer.sendQueueLength(), 0u);
    ASSERT_EQ(layer.findCodecInfo(0)->getStreams().size(), 1u);
    EXPECT_EQ(layer.findCodecInfo(0)->getStreams()[0]->peerId, "leg-b");
}

// A call starting on the layer leaves the packets the other calls have queued.
TEST_F(rtpCall, NewLegKeepsTheOtherLegsQueuedPackets)
{
    negotiate("leg-a", "6000");
    negotiate("leg-b", "6002");
    layer.enableCodecs(false);
    const auto pcm = tonePcm();
    constexpr int frames = 4;
    for (int i = 0; i < frames; ++i) {
        writeDown(pcm, "leg-a");
        writeDown(pcm, "leg-b");
    }
    writeDown({0, 0}, "leg-a");
    writeDown({0, 0}, "leg-b");
    layer.init();
    ASSERT_TRUE(eventually([&] { return layer.sendQueueLength() >= 3; }, 10000)) << layer.sendQueueLength();
    negotiate("leg-c", "6004");
    auto sentTo = [&](const std::string& remotePort) {
        std::lock_guard hold(port.lock);
        return std::count_if(port.sent.begin(), port.sent.end(),
                             [&](const auto& packet) { return packet->getL4Destination() == remotePort; });
    };
    EXPECT_TRUE(eventually([&] { return sentTo("6000") >= frames && sentTo("6002") >= frames; }))
        << sentTo("6000") << " " << sentTo("6002");
}

// The tick encodes what the layers above wrote: a leg's own buffer feeds that leg, the layer
// buffer every leg, each with its own SSRC, sequence and timestamp, and the second leg sends
// with the payload type it negotiated.
TEST_F(rtpCall, SendRoadPacketsPerLeg)
{
    negotiate("leg-a", "6000");
    negotiate("leg-b", "6002", 18); // a far end that numbered PCMU 18
    auto streams = layer.findCodecInfo(0)->getStreams();
    ASSERT_EQ(streams.size(), 2u);
    streams[0]->nextSequence = 65534;
    // As the sip layer does after negotiation: pcma, without a leg, takes nothing.
    layer.enableCodecs(false);
    layer.init();
    const auto pcm = tonePcm();
    for (int i = 0; i < 4; ++i)
        writeDown(pcm, "leg-a");
    // One more sample stays behind in a stream buffer, so a fourth frame needs company.
    writeDown({0, 0}, "leg-a");
    for (int i = 0; i < 2; ++i)
        writeDown(pcm);
    writeDown({0, 0});
    ASSERT_TRUE(eventually([&] { return port.count() >= 8; })) << port.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto sent = port.take();
    std::vector<header> toA, toB;
    for (const auto& packet : sent) {
        ASSERT_EQ(packet->getLength(-1), 12 + 160);
        EXPECT_EQ(packet->getProtocol(), "rtp");
        EXPECT_EQ(packet->getL3Source(), "192.0.2.10");
        EXPECT_EQ(packet->getL4Source(), "4000");
        (packet->getL4Destination() == "6000" ? toA : toB).push_back(headerOf(*packet));
    }
    ASSERT_EQ(toA.size(), 6u);
    ASSERT_EQ(toB.size(), 2u);
    for (size_t i = 0; i < toA.size(); ++i) {
        EXPECT_EQ(toA[i].pt, 0);
        EXPECT_EQ(toA[i].ssrc, streams[0]->ssrc);
        EXPECT_EQ(toA[i].sequence, uint16_t(65534 + i));
        EXPECT_EQ(toA[i].timestamp - toA[0].timestamp, 160u * i);
        // The first packet of the leg begins its talk spurt.
        EXPECT_EQ(toA[i].marker, i == 0) << i;
    }
    EXPECT_TRUE(toB[0].marker);
    EXPECT_FALSE(toB[1].marker);
    EXPECT_EQ(toB[0].pt, 18);
    EXPECT_EQ(toB[0].ssrc, streams[1]->ssrc);
    EXPECT_EQ(uint16_t(toB[1].sequence - toB[0].sequence), 1);
    EXPECT_NE(toA[0].ssrc, toB[0].ssrc);
}

// A leg whose offer lists one encoding twice (PCMU under 0 and again under 96) is one stream of
// the entry, with one "added" event: it gets one packet per frame, also when the entry holds a
// codec for each later leg.
TEST_F(rtpCall, ALegOfferingAnEncodingTwiceGetsEachFrameOnce)
{
    auto another = makeCodecByClassName("g711u");
    ASSERT_TRUE(another);
    another->createStack();
    layer.addCodec(another, 0);
    ASSERT_EQ(layer.findCodecInfo(0)->codecCount(), 2u);
    ASSERT_TRUE(layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000",
                               {"PCMU/8000", "PCMU/8000", "telephone-event/8000"}, {0, 96, 101}, {"", "", "0-15"},
                               "leg-a"));
    negotiate("leg-b", "6002");
    EXPECT_EQ(layer.findCodecInfo(0)->getStreams().size(), 2u);
    EXPECT_EQ(countEvents("event r1 added leg-a (192.0.2.10:4000/192.0.2.1:6000)\n"), 2u);
    layer.enableCodecs(false);
    layer.init();
    const auto pcm = tonePcm();
    for (int i = 0; i < 3; ++i)
        writeDown(pcm);
    writeDown({0, 0}); // the third frame needs company, as above
    ASSERT_TRUE(eventually([&] { return port.count() >= 6; })) << port.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<header> toA, toB;
    for (const auto& packet : port.take())
        (packet->getL4Destination() == "6000" ? toA : toB).push_back(headerOf(*packet));
    ASSERT_EQ(toA.size(), 3u);
    ASSERT_EQ(toB.size(), 3u);
    for (size_t i = 0; i < toA.size(); ++i) {
        EXPECT_EQ(toA[i].pt, 0);
        EXPECT_EQ(uint16_t(toA[i].sequence - toA[0].sequence), i);
        EXPECT_EQ(toA[i].timestamp - toA[0].timestamp, 160u * i);
    }
}

// A producer writing 20 ms of audio every 20 ms: each packet leaves at its own deadline, one
// packet time after the one before, not on the grid of the tick that encodes it; the
// timestamps follow the samples. Bounded for a busy machine: the mean gap over the run, and a
// share of the gaps within a millisecond of the packet time.
TEST_F(rtpCall, PacketsLeaveAtTheirOwnDeadlines)
{
    negotiate("leg-a", "6000");
    layer.enableCodecs(false);
    layer.init();
    const auto pcm = tonePcm();
    constexpr int frames = 60;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        writeDown(pcm, "leg-a");
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
    }
    ASSERT_TRUE(eventually([&] { return port.count() >= size_t(frames) - 1; })) << port.count();
    const auto times = port.sentTimes();
    const auto sent = port.take();
    std::vector<double> gaps;
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(headerOf(*sent[i]).timestamp - headerOf(*sent[i - 1]).timestamp, 160u) << i;
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    const double mean = std::chrono::duration<double, std::milli>(times.back() - times.front()).count() /
                        double(times.size() - 1);
    EXPECT_NEAR(mean, 20.0, 0.5);
    // Sent on the encoding tick's grid, no gap came within a millisecond of the packet time (18
    // and 24 ms at 20); at their own deadlines all do on an idle machine, and beside a CPU load
    // on two cores still a quarter or more.
    const auto close = std::count_if(gaps.begin(), gaps.end(), [](double g) { return std::abs(g - 20.0) < 1.0; });
    EXPECT_GE(close * 6, std::ptrdiff_t(gaps.size())) << close << " of " << gaps.size() << " gaps within 1 ms";
}

TEST_F(rtpCall, SignalRecordsBecomeTelephoneEvents)
{
    negotiate("leg-a", "6000");
    layer.init();
    std::vector<uint8_t> record(16, 0);
    record[0] = 1;
    record[4] = '5';
    record[8] = 40; // ms
    auto start = std::make_unique<msg>();
    start->setData(record.data(), 16);
    layer.sendDown(std::move(start));
    record[12] = 1;
    auto end = std::make_unique<msg>();
    end->setData(record.data(), 16);
    layer.sendDown(std::move(end));
    ASSERT_TRUE(eventually([&] { return port.count() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto sent = port.take();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < sent.size(); ++i) {
        const header h = headerOf(*sent[i]);
        EXPECT_EQ(h.pt, 101);
        EXPECT_EQ(h.marker, i == 0);
        ASSERT_EQ(sent[i]->getLength(-1), 16);
        const uint8_t* payload = sent[i]->getData(-1) + 12;
        EXPECT_EQ(payload[0], 5);
        EXPECT_EQ((payload[1] & 0x80) != 0, i > 0);
        // One event: one timestamp.
        EXPECT_EQ(h.timestamp, headerOf(*sent[0]).timestamp);
    }
}

TEST_F(rtpCall, ReceivedPacketsFindTheirLegAndGoUpDecoded)
{
    negotiate("leg-a", "6000");
    negotiate("leg-b", "6002");
    const std::vector<uint8_t> payload(160, 0xFF); // mu-law silence
    ASSERT_TRUE(layer.set("Watch", "1"));
    for (uint16_t s : {100, 101, 104})
        receiveFrom("6002", rtpBytes(0, s, 0xABCDEF01, payload));
    // The first packet of a leg reports the leg's figures at once, the next ones not within 5 s.
    EXPECT_EQ(countEvents("event r1 Stats leg-b Total_Count 1\n"), 1u);
    EXPECT_EQ(countEvents("event r1 Stats leg-b Far_End_SSRC *0xABCDEF01\n"), 1u);
    EXPECT_EQ(countEvents("event r1 Stats leg-b Total_Count 3\n"), 0u);
    // RTCP on the RTP port is no media.
    std::vector<uint8_t> report{0x80, 200, 0, 6};
    report.resize(28, 0);
    receiveFrom("6002", report);
    EXPECT_EQ(stat("Total_Count", "leg-b"), "3");
    EXPECT_EQ(stat("Lost_Count", "leg-b"), "2");
    EXPECT_EQ(stat("Far_End_SSRC", "leg-b"), "*0xABCDEF01");
    EXPECT_EQ(stat("Total_Count", "leg-a"), "0");
    ASSERT_EQ(above.received.size(), 3u);
    EXPECT_EQ(above.received[0].bytes.size(), 320u);
    EXPECT_EQ(above.received[0].access, "leg-b");
    // A late packet is received, not lost (RFC 3550 A.3: lost = expected - received), and so
    // is a duplicate, which makes up for one lost.
    receiveFrom("6002", rtpBytes(0, 103, 0xABCDEF01, payload));
    EXPECT_EQ(stat("Lost_Count", "leg-b"), "1");
    receiveFrom("6002", rtpBytes(0, 103, 0xABCDEF01, payload));
    EXPECT_EQ(stat("Lost_Count", "leg-b"), "0");
    EXPECT_EQ(stat("Far_End_Sequence", "leg-b"), "104");

    // A telephone event goes up as its key's tone with the event text.
    const std::vector<uint8_t> digit{5, 0x80 | 10, 0x01, 0x40};
    receiveFrom("6000", rtpBytes(101, 7, 0x1234, digit));
    ASSERT_EQ(above.received.size(), 6u);
    EXPECT_EQ(above.received.back().eventText, "e:5");
    EXPECT_EQ(above.received.back().access, "leg-a");
    // Unknown payload types are never decoded: counted as errors, not as received.
    receiveFrom("6000", rtpBytes(33, 8, 0x1234, payload));
    EXPECT_EQ(above.received.size(), 6u);
    EXPECT_EQ(stat("Total_Count", "leg-a"), "1");
    EXPECT_EQ(stat("Error_Count", "leg-a"), "1");
}

// The decoder gets the payload alone: CSRC list, header extension and padding stay out.
TEST_F(rtpCall, CsrcsExtensionAndPaddingStayOutOfTheDecodedPayload)
{
    negotiate("leg-a", "6000");
    std::vector<uint8_t> payload(8 + 8 + 160 + 4, 0xFF);
    payload[8] = 0xBE, payload[9] = 0xDE, payload[10] = 0, payload[11] = 1;
    payload.back() = 4;
    std::vector<uint8_t> packet = rtpBytes(0, 1, 0x1234, payload);
    packet[0] = 0xB2;
    receiveFrom("6000", packet);
    ASSERT_EQ(above.received.size(), 1u);
    EXPECT_EQ(above.received[0].bytes.size(), 320u);
}

// Two calls on one codec entry, each far end sending its own content: a codec whose decoder
// keeps state from packet to packet decodes each leg's packets as they decode alone, whatever
// the other leg's packets in between. The content is the codec's own coding of a tone of the
// leg's own, or, for a codec that only decodes, frames made up from a seed of the leg's own.
struct legDecoderCase {
    const char* className;
    const char* encoding;
    uint8_t pt;
};
void PrintTo(const legDecoderCase& c, std::ostream* out)
{
    *out << c.className;
}
const legDecoderCase legDecoderCases[] = {
    {"evrc", "EVRC/8000", 103}, {"ilbc", "iLBC/8000", 97},   {"g726", "G726-40/8000", 110},
    {"g729", "G729/8000", 18},  {"amr", "AMR/8000", 96},     {"opus", "opus/48000/2", 117},
    {"gsmfr", "GSM/8000", 3},   {"speex", "speex/8000", 100}, {"rfc4733", "telephone-event/8000", 101},
};

class rtpCallLegDecoders : public rtpCall, public testing::WithParamInterface<legDecoderCase> {
protected:
    // A fresh codec of the case's class with the format a leg agreed on.
    std::shared_ptr<baseCodec> freshCodec()
    {
        auto codec = makeCodecByClassName(GetParam().className);
        if (!codec || !codec->createStack())
            return nullptr;
        codec->setPayloadTypeRx(GetParam().pt);
        codec->setPayloadTypeTx(GetParam().pt);
        codec->processSdp("", GetParam().encoding, 0);
        codec->set("Sampling_Rate", std::to_string(codec->getEffectiveRate()));
        codec->reset();
        return codec;
    }
    // The payloads a far end sends.
    std::vector<std::vector<uint8_t>> farEnd(double hz, uint32_t seed, int count)
    {
        std::vector<std::vector<uint8_t>> payloads;
        auto next = [&] {
            seed = seed * 1103515245u + 12345u;
            return uint8_t(seed >> 16);
        };
        const std::string name = GetParam().className;
        if (name == "rfc4733") {
            // Digits of 60 ms, three packets each, the last an end packet.
            for (int p = 0; p < count; ++p) {
                const uint8_t digit = uint8_t((seed + uint32_t(p / 3)) % 12);
                const int part = p % 3;
                const uint16_t duration = uint16_t(160 * (part + 1));
                payloads.push_back({digit, uint8_t((part == 2 ? 0x80 : 0) | 10), uint8_t(duration >> 8),
                                    uint8_t(duration)});
            }
            return payloads;
        }
        if (name == "evrc") {
            // RFC 3558 bundles of two full-rate frames.
            for (int p = 0; p < count; ++p) {
                std::vector<uint8_t> payload{0x00, 0x01, 0x44};
                for (int i = 0; i < 2 * 22; ++i)
                    payload.push_back(next());
                payloads.push_back(payload);
            }
            return payloads;
        }
        if (name == "ilbc") {
            // 30 ms frames of 50 octets (the last bit unused).
            for (int p = 0; p < count; ++p) {
                std::vector<uint8_t> payload;
                for (int i = 0; i < 50; ++i)
                    payload.push_back(i == 49 ? next() & 0xFE : next());
                payloads.push_back(payload);
            }
            return payloads;
        }
        auto coder = freshCodec();
        if (!coder)
            return payloads;
        const int samples = coder->getPacketDuration() * 8;
        std::vector<int16_t> pcm(static_cast<size_t>(samples));
        std::vector<uint8_t> out(4000);
        for (int p = 0; p < count; ++p) {
            for (int i = 0; i < samples; ++i)
                pcm[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * hz * double(p * samples + i) / 8000));
            codecFrame in, coded;
            in.data = reinterpret_cast<uint8_t*>(pcm.data());
            in.length = samples * 2;
            coded.data = out.data();
            if (coder->encode(in, coded) <= 0)
                continue;
            payloads.emplace_back(coded.data, coded.data + coded.length);
        }
        return payloads;
    }
    // The packets decoded by a decoder of their own.
    std::string alone(const std::vector<std::vector<uint8_t>>& packets)
    {
        auto decoder = freshCodec();
        std::string pcm;
        std::vector<uint8_t> out(20000);
        for (const auto& packet : packets) {
            codecFrame in, decoded;
            std::memcpy(in.rtpHeader, packet.data(), 12);
            in.data = const_cast<uint8_t*>(packet.data() + 12);
            in.length = int32_t(packet.size() - 12);
            decoded.data = out.data();
            if (decoder->decode(in, decoded) > 0 && decoded.length > 0)
                pcm.append(reinterpret_cast<const char*>(decoded.data), size_t(decoded.length));
        }
        return pcm;
    }
};

TEST_P(rtpCallLegDecoders, EachLegDecodesAsItsPacketsAlone)
{
    const legDecoderCase& c = GetParam();
    auto codec = makeCodecByClassName(c.className);
    ASSERT_TRUE(codec);
    codec->createStack();
    if (!codec->isOffered())
        GTEST_SKIP() << c.className << ": codec not available";
    if (std::string(c.className) != "rfc4733")
        layer.addCodec(codec);
    const int count = 24;
    std::vector<std::vector<uint8_t>> packets[2];
    const double tones[2] = {400, 1300};
    const uint32_t seeds[2] = {3558, 5};
    for (int leg = 0; leg < 2; ++leg) {
        const auto payloads = farEnd(tones[leg], seeds[leg], count);
        ASSERT_EQ(payloads.size(), size_t(count));
        for (int p = 0; p < count; ++p)
            packets[leg].push_back(rtpBytes(c.pt, uint16_t(100 + p), 0x1000u + uint32_t(leg), payloads[size_t(p)]));
    }
    const std::string expected[2] = {alone(packets[0]), alone(packets[1])};
    ASSERT_FALSE(expected[0].empty());
    ASSERT_NE(expected[0], expected[1]);
    const char* peers[2] = {"leg-a", "leg-b"};
    const char* ports[2] = {"6000", "6002"};
    for (int leg = 0; leg < 2; ++leg)
        layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", ports[leg], {c.encoding}, {c.pt},
                       {""}, peers[leg]);
    for (int p = 0; p < count; ++p)
        for (int leg = 0; leg < 2; ++leg)
            receiveFrom(ports[leg], packets[leg][size_t(p)]);
    std::string got[2];
    for (const auto& item : above.received)
        for (int leg = 0; leg < 2; ++leg)
            if (item.access == peers[leg])
                got[leg] += item.bytes;
    for (int leg = 0; leg < 2; ++leg) {
        EXPECT_EQ(got[leg].size(), expected[leg].size()) << peers[leg];
        EXPECT_TRUE(got[leg] == expected[leg]) << peers[leg] << " decodes as the other leg's packets left it";
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, rtpCallLegDecoders, testing::ValuesIn(legDecoderCases),
                         [](const testing::TestParamInfo<legDecoderCase>& info) {
                             return std::string(info.param.className);
                         });

TEST_F(rtpCall, HairpinReencodesForTheOtherLeg)
{
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {},
                   "leg-a");
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.11", "4002", "192.0.2.2", "7000", {"PCMA/8000"}, {8}, {},
                   "leg-b");
    layer.linkHairpin({{"PCMU/8000", "192.0.2.10", 4000, false, ""}}, {{"PCMA/8000", "192.0.2.11", 4002, false, ""}});
    layer.init();
    const std::vector<uint8_t> payload(160, 0xEF);
    for (uint16_t s = 1; s <= 3; ++s)
        receiveFrom("6000", rtpBytes(0, s, 0x5555, payload));
    EXPECT_TRUE(above.received.empty());
    ASSERT_TRUE(eventually([&] { return port.count() >= 2; }));
    auto streams = layer.findCodecInfo(8)->getStreams();
    ASSERT_EQ(streams.size(), 1u);
    for (const auto& packet : port.take()) {
        EXPECT_EQ(packet->getL3Destination(), "192.0.2.2");
        EXPECT_EQ(packet->getL4Destination(), "7000");
        EXPECT_EQ(packet->getL3Source(), "192.0.2.11");
        const header h = headerOf(*packet);
        EXPECT_EQ(h.pt, 8);
        EXPECT_EQ(h.ssrc, streams[0]->ssrc);
    }
}

// Two calls bridged across rates: PCMU's 1000 Hz from leg a leaves leg b as G.722 (16 kHz) at
// 1000 Hz, read back by a G.722 codec object, not an octave up.
TEST_F(rtpCall, HairpinAcrossRatesKeepsThePitch)
{
    auto g722 = makeCodecByClassName("g722");
    ASSERT_TRUE(g722);
    g722->createStack();
    layer.addCodec(g722);
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {},
                   "leg-a");
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.11", "4002", "192.0.2.2", "7000", {"G722/8000"}, {9}, {},
                   "leg-b");
    layer.enableCodecs(false);
    layer.linkHairpin({{"PCMU/8000", "192.0.2.10", 4000, false, ""}}, {{"G722/8000", "192.0.2.11", 4002, false, ""}});
    layer.init();
    constexpr uint16_t packets = 40;
    for (uint16_t s = 1; s <= packets; ++s) {
        std::vector<uint8_t> payload(160);
        for (size_t k = 0; k < payload.size(); ++k)
            payload[k] = linearToUlaw(int16_t(8000 * std::sin(2 * std::numbers::pi * 1000 * double((s - 1) * 160 + k) / 8000)));
        receiveFrom("6000", rtpBytes(0, s, 0x5555, payload));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(eventually([&] { return port.count() >= packets - 5; })) << port.count();
    auto decoder = makeCodecByClassName("g722");
    ASSERT_TRUE(decoder);
    decoder->createStack();
    decoder->start();
    std::vector<int16_t> heard, samples(8192);
    for (const auto& packet : port.take()) {
        ASSERT_EQ(headerOf(*packet).pt, 9);
        codecFrame in, out;
        std::vector<uint8_t> bytes(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
        std::memcpy(in.rtpHeader, bytes.data(), 12);
        in.data = bytes.data() + 12;
        in.length = int32_t(bytes.size() - 12);
        out.data = reinterpret_cast<uint8_t*>(samples.data());
        const int made = decoder->decode(in, out);
        heard.insert(heard.end(), samples.begin(), samples.begin() + std::max(0, made / 2));
    }
    ASSERT_GT(heard.size(), 16000u * 0.5);
    // Past the first packets (the filters' delay), 16 kHz samples.
    const std::vector<int16_t> steady(heard.begin() + 3200, heard.end());
    EXPECT_NEAR(test::frequencyPeak(steady, 16000, 1500, 1200, 5), 1000, 10);
}

// Both legs of a call relayed through one port (a registrar anchoring the media on its one rtp
// layer) share the local address and port: the legs' own ids tell them apart, and each leg's
// audio leaves re-encoded towards the other leg's far end.
TEST_F(rtpCall, TwoLegsOnOneLocalPortAreHairpinnedByTheirLegs)
{
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMA/8000"}, {8}, {},
                   "leg-a");
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6010", {"PCMU/8000"}, {0}, {},
                   "leg-b");
    const std::vector<rtpMediaLine> onePort{{"", "192.0.2.10", 4000, false, ""}};
    layer.linkHairpin(onePort, onePort, "LEG-A", "leg-b");
    layer.init();
    const auto a = layer.findStream("leg-a"), b = layer.findStream("leg-b");
    ASSERT_TRUE(a && b);
    struct {
        const char* from;
        uint8_t pt;
        const char* to;
        uint8_t sentPt;
        uint32_t ssrc;
    } const cases[] = {{"6000", 8, "6010", 0, b->ssrc}, {"6010", 0, "6000", 8, a->ssrc}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        port.take();
        for (uint16_t s = 1; s <= 3; ++s)
            receiveFrom(c.from, rtpBytes(c.pt, s, 0x5555, std::vector<uint8_t>(160, 0xD5)));
        ASSERT_TRUE(eventually([&] { return port.count() >= 2; }));
        for (const auto& packet : port.take()) {
            EXPECT_EQ(packet->getL4Destination(), c.to);
            const header h = headerOf(*packet);
            EXPECT_EQ(h.pt, c.sentPt);
            EXPECT_EQ(h.ssrc, c.ssrc);
        }
    }
    EXPECT_TRUE(above.received.empty());
}

TEST_F(rtpCall, ClearStreamBufferEmptiesOneLegOrTheLayer)
{
    negotiate("leg-a", "6000");
    writeDown(std::vector<uint8_t>(100, 1), "leg-a");
    writeDown(std::vector<uint8_t>(50, 1));
    EXPECT_TRUE(layer.clearStreamBuffer("LEG-A"));
    EXPECT_EQ(layer.findStream("leg-a")->buffer->getCount(), 0u);
    EXPECT_EQ(layer.getStreamBuffer()->getCount(), 50u);
    EXPECT_TRUE(layer.clearStreamBuffer(""));
    EXPECT_EQ(layer.getStreamBuffer()->getCount(), 0u);
    EXPECT_FALSE(layer.clearStreamBuffer("nobody"));
}

// With "Negotiate_SRTP" the packets of a leg are protected with the layer's own key, which
// libsrtp opens.
TEST_F(rtpCall, SrtpLegSendsWhatLibsrtpOpens)
{
    layer.set("Negotiate_SRTP", "1");
    layer.init();
    std::string local;
    ASSERT_TRUE(layer.buildCryptoAttribute("audio", local));
    // The far end's attribute (any key: it keys what we receive).
    const std::string remote = "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    layer.newMedia(nullptr, nullptr, remote, 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {},
                   "leg-s");
    layer.enableCodecs(false);
    const auto pcm = tonePcm();
    writeDown(pcm, "leg-s");
    writeDown(pcm, "leg-s");
    ASSERT_TRUE(eventually([&] { return port.count() >= 1; }));
    auto sent = port.take();

    uint8_t keyAndSalt[30] = {};
    uint8_t key[16], salt[14];
    layer.getSrtpKeying("audio", key, salt);
    std::memcpy(keyAndSalt, key, 16);
    std::memcpy(keyAndSalt + 16, salt, 14);
    const bool initialisedHere = srtp_init() == srtp_err_status_ok;
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = keyAndSalt;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    std::vector<uint8_t> wire(sent[0]->getData(-1), sent[0]->getData(-1) + sent[0]->getLength(-1));
    ASSERT_EQ(wire.size(), 12u + 160u + 10u);
    int length = int(wire.size());
    EXPECT_EQ(srtp_unprotect(session, wire.data(), &length), srtp_err_status_ok);
    EXPECT_EQ(length, 12 + 160);
    srtp_dealloc(session);
    if (initialisedHere)
        srtp_shutdown();
}

// Telephone events of an SRTP leg go in the leg's own SRTP stream: every event packet opens in
// libsrtp with the leg's keys, whatever else the layer lists (a codec the call did not take, a
// decode-only one), in the suite the far end offered.
struct srtpEventCase {
    const char* name;
    const char* suite;
    void (*policy)(srtp_crypto_policy_t*);
    std::vector<const char*> moreCodecs; // listed besides PCMU, PCMA and telephone-event
    std::vector<std::string> encodings;  // what the leg agreed
    std::vector<uint8_t> payloadTypes;
};

const srtpEventCase srtpEventCases[] = {
    {"PcmaListedNotInTheCall", "AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, {},
     {"PCMU/8000", "telephone-event/8000"}, {0, 101}},
    {"DecodeOnlyIlbcListedBehind", "AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     {"ilbc"}, {"PCMU/8000", "telephone-event/8000"}, {0, 101}},
    {"DecodeOnlyIlbcOnTheLegToo", "AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default,
     {"ilbc"}, {"PCMU/8000", "iLBC/8000", "telephone-event/8000"}, {0, 97, 101}},
};

void PrintTo(const srtpEventCase& c, std::ostream* out)
{
    *out << c.name;
}

class rtpCallSrtpEvents : public rtpCall, public testing::WithParamInterface<srtpEventCase> {};

// libsrtp sessions of a test, let go however it ends.
struct libsrtpSessions {
    const bool initialised = srtp_init() == srtp_err_status_ok;
    std::vector<srtp_t> sessions;
    ~libsrtpSessions()
    {
        for (srtp_t s : sessions)
            srtp_dealloc(s);
        if (initialised)
            srtp_shutdown();
    }
    // A session of the RTP suite with the master key and salt (30 octets); null on failure.
    srtp_t add(void (*suite)(srtp_crypto_policy_t*), uint8_t* keyAndSalt, bool outbound)
    {
        srtp_policy_t policy{};
        suite(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = keyAndSalt;
        policy.window_size = 1024;
        srtp_t session = nullptr;
        if (srtp_create(&session, &policy) != srtp_err_status_ok)
            return nullptr;
        sessions.push_back(session);
        return session;
    }
};

TEST_P(rtpCallSrtpEvents, EveryEventPacketOpensWithTheLegsKeys)
{
    const srtpEventCase& c = GetParam();
    for (const char* name : c.moreCodecs) {
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec);
        layer.addCodec(codec);
        codec->createStack();
    }
    layer.set("Negotiate_SRTP", "1");
    layer.init();
    const std::string remote = std::string("1 ") + c.suite + " inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    std::vector<std::string> fmtps;
    for (const auto& encoding : c.encodings)
        fmtps.push_back(encoding.starts_with("telephone-event") ? "0-15" : "");
    layer.newMedia(nullptr, nullptr, remote, 0, "192.0.2.10", "4000", "192.0.2.1", "6000", c.encodings,
                   c.payloadTypes, fmtps, "leg-e");
    std::vector<uint8_t> record(16, 0);
    record[0] = 1;
    record[4] = '5';
    record[8] = 40; // ms
    for (uint8_t end : {0, 1}) {
        record[12] = end;
        auto packet = std::make_unique<msg>();
        packet->setData(record.data(), 16);
        layer.sendDown(std::move(packet));
    }
    ASSERT_TRUE(eventually([&] { return port.count() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto sent = port.take();

    uint8_t keyAndSalt[30] = {};
    uint8_t key[16], salt[14];
    layer.getSrtpKeying("audio", key, salt);
    std::memcpy(keyAndSalt, key, 16);
    std::memcpy(keyAndSalt + 16, salt, 14);
    libsrtpSessions srtp;
    srtp_t receiver = srtp.add(c.policy, keyAndSalt, false);
    ASSERT_NE(receiver, nullptr);
    size_t events = 0;
    for (const auto& packet : sent) {
        if (headerOf(*packet).pt != 101)
            continue;
        ++events;
        std::vector<uint8_t> wire(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
        int length = int(wire.size());
        ASSERT_EQ(srtp_unprotect(receiver, wire.data(), &length), srtp_err_status_ok)
            << "event packet " << events;
        ASSERT_EQ(length, 12 + 4);
        EXPECT_EQ(wire[12], 5);
    }
    EXPECT_GE(events, 4u);
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallSrtpEvents, testing::ValuesIn(srtpEventCases),
                         [](const testing::TestParamInfo<srtpEventCase>& info) { return info.param.name; });

// Two SRTP calls on one PCMU entry, each with its own far-end keys and suite: every packet
// either far end protects (in libsrtp, with its own keys) is authenticated, decrypted, counted
// and decoded on its own leg, and what the layer sends each leg opens in libsrtp with the
// layer's key in the suite that leg agreed.
struct srtpLegsCase {
    const char* name;
    const char* suites[2];
    void (*policies[2])(srtp_crypto_policy_t*);
    int tagLengths[2];
};

const srtpLegsCase srtpLegsCases[] = {
    {"OneSuite",
     {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_80"},
     {srtp_crypto_policy_set_rtp_default, srtp_crypto_policy_set_rtp_default},
     {10, 10}},
    {"TwoSuites",
     {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"},
     {srtp_crypto_policy_set_rtp_default, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32},
     {10, 4}},
};

void PrintTo(const srtpLegsCase& c, std::ostream* out)
{
    *out << c.name;
}

class rtpCallSrtpLegs : public rtpCall, public testing::WithParamInterface<srtpLegsCase> {};

TEST_P(rtpCallSrtpLegs, EachLegIsProtectedAndOpenedWithItsOwnKeys)
{
    const srtpLegsCase& c = GetParam();
    layer.set("Negotiate_SRTP", "1");
    layer.init();
    // Each far end's key and salt, and its attribute.
    const char* inlineKeys[2] = {"WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e"};
    uint8_t farKeys[2][30] = {{89, 83, 95, 95, 95, 115, 101, 109, 99, 116, 108, 32, 40, 41, 32,
                               123, 9, 50, 50, 48, 59, 125, 10, 125, 10, 117, 110, 108, 101, 115},
                              {}};
    for (int i = 0; i < 30; ++i)
        farKeys[1][i] = uint8_t(i + 1);
    const char* legs[2] = {"leg-a", "leg-b"};
    const char* ports[2] = {"6000", "6002"};
    for (int leg = 0; leg < 2; ++leg)
        layer.newMedia(nullptr, nullptr, std::string("1 ") + c.suites[leg] + " inline:" + inlineKeys[leg], 0,
                       "192.0.2.10", "4000", "192.0.2.1", ports[leg], {"PCMU/8000"}, {0}, {}, legs[leg]);
    layer.enableCodecs(false);

    uint8_t ours[30] = {};
    uint8_t key[16], salt[14];
    layer.getSrtpKeying("audio", key, salt);
    std::memcpy(ours, key, 16);
    std::memcpy(ours + 16, salt, 14);
    // The far ends' sending sessions and receiving sessions.
    libsrtpSessions srtp;
    srtp_t peers[4] = {};
    for (int i = 0; i < 4; ++i) {
        const int leg = i % 2;
        const bool sending = i < 2;
        peers[i] = srtp.add(c.policies[leg], sending ? farKeys[leg] : ours, sending);
        ASSERT_NE(peers[i], nullptr);
    }

    // The two far ends send in turn, from sequence numbers far apart.
    std::vector<uint8_t> payload(160);
    const auto pcm = tonePcm();
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(0x80 | (i & 0x3F)); // any mu-law codes
    const uint16_t firstSequence[2] = {100, 40000};
    const uint32_t ssrcs[2] = {0x11110001, 0x22220002};
    constexpr int perLeg = 6;
    for (int n = 0; n < perLeg; ++n)
        for (int leg = 0; leg < 2; ++leg) {
            std::vector<uint8_t> wire = rtpBytes(0, uint16_t(firstSequence[leg] + n), ssrcs[leg], payload);
            wire.resize(wire.size() + 16);
            int length = int(wire.size()) - 16;
            ASSERT_EQ(srtp_protect(peers[leg], wire.data(), &length), srtp_err_status_ok);
            wire.resize(size_t(length));
            receiveFrom(ports[leg], wire);
        }
    for (int leg = 0; leg < 2; ++leg) {
        EXPECT_EQ(stat("Total_Count", legs[leg]), std::to_string(perLeg)) << legs[leg];
        const auto decoded = std::count_if(above.received.begin(), above.received.end(), [&](const auto& item) {
            return item.access == legs[leg] && item.bytes.size() == 320;
        });
        EXPECT_EQ(decoded, perLeg) << legs[leg] << ": packets decrypted and decoded";
    }

    // What the layer sends each leg (a leg's last frame waits for company, as above).
    for (int n = 0; n < 4; ++n)
        for (const char* leg : legs)
            writeDown(pcm, leg);
    ASSERT_TRUE(eventually([&] { return port.count() >= 6; })) << port.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto sent = port.take();
    size_t opened[2] = {};
    for (const auto& packet : sent) {
        std::vector<uint8_t> wire(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
        const std::string& remote = packet->getL4Destination();
        const int leg = remote == "6000" ? 0 : remote == "6002" ? 1 : -1;
        ASSERT_GE(leg, 0) << "sent to " << remote;
        ASSERT_EQ(wire.size(), 12u + 160u + size_t(c.tagLengths[leg])) << legs[leg];
        int length = int(wire.size());
        EXPECT_EQ(srtp_unprotect(peers[2 + leg], wire.data(), &length), srtp_err_status_ok) << legs[leg];
        EXPECT_EQ(length, 12 + 160);
        ++opened[leg];
    }
    EXPECT_GE(opened[0], 3u);
    EXPECT_GE(opened[1], 3u);
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallSrtpLegs, testing::ValuesIn(srtpLegsCases),
                         [](const testing::TestParamInfo<srtpLegsCase>& info) { return info.param.name; });

// A far end's SRTP packets with CSRCs (a mixer's), header extensions (RFC 6464 audio level in
// one-octet elements, two-octet elements) and padding, protected by libsrtp: the leg opens each,
// and what goes up is the decoded payload alone, sample for sample. A packet whose extension
// runs into the tag is an error, never decoded.
struct srtpHeaderCase {
    const char* name;
    const char* suite;
    void (*policy)(srtp_crypto_policy_t*);
    uint8_t firstOctet;
    std::vector<uint8_t> words;  // CSRCs and extension, between the fixed header and the payload
    int padding;
};

const srtpHeaderCase srtpHeaderCases[] = {
    {"OneCsrc", "AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, 0x81, {0x0C, 0x5C, 0, 1}, 0},
    {"FifteenCsrcs", "AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 0x8F,
     std::vector<uint8_t>(60, 0x0C), 0},
    {"AudioLevel", "AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, 0x90,
     {0xBE, 0xDE, 0, 1, 0x10, 0x80 | 42, 0, 0}, 0},
    {"TwoOctetElements", "AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 0x90,
     {0x10, 0x00, 0, 2, 0x01, 0x01, 0x2A, 0x05, 0x03, 0xAA, 0xBB, 0xCC}, 0},
    {"CsrcsExtensionAndPadding", "AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_rtp_default, 0xB2,
     {0x0C, 0x5C, 0, 1, 0x0C, 0x5C, 0, 2, 0xBE, 0xDE, 0, 1, 0x10, 0x80 | 42, 0, 0}, 4},
};

void PrintTo(const srtpHeaderCase& c, std::ostream* out)
{
    *out << c.name;
}

class rtpCallSrtpHeaders : public rtpCall, public testing::WithParamInterface<srtpHeaderCase> {};

TEST_P(rtpCallSrtpHeaders, TheDecodedPayloadIsTheFarEndsPayload)
{
    const srtpHeaderCase& c = GetParam();
    layer.set("Negotiate_SRTP", "1");
    layer.init();
    uint8_t farKey[30];
    for (int i = 0; i < 30; ++i)
        farKey[i] = uint8_t(i + 1);
    layer.newMedia(nullptr, nullptr, std::string("1 ") + c.suite + " inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e",
                   0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {}, "leg-h");
    layer.enableCodecs(false);
    libsrtpSessions srtp;
    srtp_t farEnd = srtp.add(c.policy, farKey, true);
    ASSERT_NE(farEnd, nullptr);

    constexpr int packets = 3;
    std::vector<std::vector<uint8_t>> payloads;
    for (int n = 0; n < packets; ++n) {
        std::vector<uint8_t> payload(160);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 37 + n * 11);
        payloads.push_back(payload);
        std::vector<uint8_t> body = c.words;
        body.insert(body.end(), payload.begin(), payload.end());
        for (int i = 1; i <= c.padding; ++i)
            body.push_back(i == c.padding ? uint8_t(c.padding) : 0);
        std::vector<uint8_t> wire = rtpBytes(0, uint16_t(500 + n), 0x33330003, body);
        wire[0] = c.firstOctet;
        wire.resize(wire.size() + SRTP_MAX_TRAILER_LEN);
        int length = int(wire.size()) - SRTP_MAX_TRAILER_LEN;
        ASSERT_EQ(srtp_protect(farEnd, wire.data(), &length), srtp_err_status_ok);
        wire.resize(size_t(length));
        receiveFrom("6000", wire);
    }
    EXPECT_EQ(stat("Total_Count", "leg-h"), std::to_string(packets));
    EXPECT_EQ(stat("Error_Count", "leg-h"), "0");
    ASSERT_EQ(above.received.size(), size_t(packets));
    for (int n = 0; n < packets; ++n) {
        const std::string& bytes = above.received[size_t(n)].bytes;
        ASSERT_EQ(bytes.size(), 320u) << "packet " << n;
        std::vector<int16_t> samples(160);
        std::memcpy(samples.data(), bytes.data(), 320);
        for (size_t i = 0; i < 160; ++i)
            ASSERT_EQ(samples[i], ulawToLinear(payloads[size_t(n)][i])) << "packet " << n << " sample " << i;
    }

    // An extension that fits the datagram only with the tag counted: refused, counted as an error.
    std::vector<uint8_t> wire = rtpBytes(0, 600, 0x33330003, {0xBE, 0xDE, 0, 1, 0x10, 0x80, 0, 0, 1, 2, 3, 4});
    wire[0] = 0x90;
    wire.resize(wire.size() + SRTP_MAX_TRAILER_LEN);
    int length = int(wire.size()) - SRTP_MAX_TRAILER_LEN;
    ASSERT_EQ(srtp_protect(farEnd, wire.data(), &length), srtp_err_status_ok);
    wire.resize(size_t(length));
    wire[15] = 3;  // 12 + 4 + 12 octets of header within 20 + 4 + the tag
    receiveFrom("6000", wire);
    EXPECT_EQ(stat("Error_Count", "leg-h"), "1");
    EXPECT_EQ(stat("Total_Count", "leg-h"), std::to_string(packets));
    EXPECT_EQ(above.received.size(), size_t(packets));
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallSrtpHeaders, testing::ValuesIn(srtpHeaderCases),
                         [](const testing::TestParamInfo<srtpHeaderCase>& info) { return info.param.name; });

// An offered key with a lifetime and an MKI (libsrtp's srtp_protect_mki sends that MKI behind the
// payload): the call hears every packet of the far end, and the far end opens ours, which carry
// no MKI since our key announces none.
TEST_F(rtpCall, SrtpLegWithAnOfferedMkiHearsTheFarEndAndIsHeardThere)
{
    layer.set("Negotiate_SRTP", "1");
    layer.init();
    uint8_t farKey[30];
    for (int i = 0; i < 30; ++i)
        farKey[i] = uint8_t(i + 1);
    const std::string offered = "1 AES_CM_128_HMAC_SHA1_80 inline:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e|2^20|1:4";
    layer.newMedia(nullptr, nullptr, offered, 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {},
                   "leg-m");
    layer.enableCodecs(false);
    libsrtpSessions srtp;
    uint8_t mkiId[4] = {0, 0, 0, 1};
    srtp_master_key_t master{farKey, mkiId, 4};
    srtp_master_key_t* keys[1] = {&master};
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.keys = keys;
    policy.num_master_keys = 1;
    srtp_t farEnd = nullptr;
    ASSERT_EQ(srtp_create(&farEnd, &policy), srtp_err_status_ok);
    srtp.sessions.push_back(farEnd);

    constexpr int packets = 5;
    for (int n = 0; n < packets; ++n) {
        const std::vector<uint8_t> payload(160, uint8_t(0x10 + n));
        std::vector<uint8_t> wire = rtpBytes(0, uint16_t(700 + n), 0x44440004, payload);
        int length = int(wire.size());
        wire.resize(wire.size() + SRTP_MAX_TRAILER_LEN);
        ASSERT_EQ(srtp_protect_mki(farEnd, wire.data(), &length, 1, 0), srtp_err_status_ok);
        wire.resize(size_t(length));
        ASSERT_EQ(wire.size(), 12u + 160u + 4u + 10u);
        receiveFrom("6000", wire);
    }
    EXPECT_EQ(stat("Total_Count", "leg-m"), std::to_string(packets));
    EXPECT_EQ(stat("Error_Count", "leg-m"), "0");
    ASSERT_EQ(above.received.size(), size_t(packets));
    std::vector<int16_t> samples(160);
    std::memcpy(samples.data(), above.received[2].bytes.data(), 320);
    EXPECT_EQ(samples[0], ulawToLinear(0x12));

    writeDown(tonePcm(), "leg-m");
    writeDown(tonePcm(), "leg-m");
    ASSERT_TRUE(eventually([&] { return port.count() >= 1; }));
    auto sent = port.take();
    uint8_t keyAndSalt[30] = {};
    uint8_t key[16], salt[14];
    layer.getSrtpKeying("audio", key, salt);
    std::memcpy(keyAndSalt, key, 16);
    std::memcpy(keyAndSalt + 16, salt, 14);
    srtp_t receiver = srtp.add(srtp_crypto_policy_set_rtp_default, keyAndSalt, false);
    ASSERT_NE(receiver, nullptr);
    std::vector<uint8_t> wire(sent[0]->getData(-1), sent[0]->getData(-1) + sent[0]->getLength(-1));
    int length = int(wire.size());
    EXPECT_EQ(srtp_unprotect_mki(receiver, wire.data(), &length, 0), srtp_err_status_ok);
    EXPECT_EQ(length, 12 + 160);
}

// A video rtp layer of a call's session on a port of its own, with one codec of the class and a
// recorder above; let go however a test ends.
struct videoCallLayer {
    static constexpr int W = 176, H = 144;
    captureLayer port;
    rtp layer;
    upperLayer above;
    std::shared_ptr<baseCodec> codec;
    explicit videoCallLayer(const char* className) : codec(makeCodecByClassName(className))
    {
        port.setInstanceName("udp/5000");
        port.addProtocol("rtp/video", &layer);
        layer.addProtocol("recorder", &above);
        layer.setMediaType("video");
        if (codec && codec->createStack())
            layer.addCodec(codec);
    }
    ~videoCallLayer()
    {
        layer.close();
        layer.removeProtocol("recorder");
        port.removeProtocol("rtp/video");
    }
    std::string stat(const std::string& name, const std::string& leg)
    {
        layer.setAccessId(leg);
        std::string value;
        EXPECT_TRUE(layer.getStats(value, name)) << name;
        return value;
    }
    // The n-th picture of a moving pattern, 24-bit pixels.
    static void paint(std::vector<uint8_t>& picture, int n)
    {
        picture.resize(size_t(W) * H * 3);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint8_t* p = picture.data() + (size_t(y) * W + size_t(x)) * 3;
                p[0] = uint8_t(x * 2 + n * 4);
                p[1] = uint8_t(y + n * 3);
                p[2] = uint8_t((x / 16 + y / 16) % 2 ? 200 : 40);
            }
    }
    void sendPicture(int n)
    {
        std::vector<uint8_t> picture;
        paint(picture, n);
        auto down = std::make_unique<msg>();
        down->setData(picture.data(), int(picture.size()));
        down->setPicture(W, H);
        EXPECT_TRUE(layer.sendDown(std::move(down)));
    }
    void arrive(const std::vector<uint8_t>& bytes, const std::string& remotePort)
    {
        msg packet;
        packet.setData(bytes.data(), int(bytes.size()));
        packet.setL3Source("192.0.2.1");
        packet.setL4Source(remotePort);
        EXPECT_EQ(layer.sendUp(packet), 2);
    }
};

// Decodes one RTP packet (header and payload) with the codec; a picture that comes out is added.
void decodeVideoPacket(baseCodec& decoder, const uint8_t* packet, int length, std::vector<std::string>& pictures)
{
    // Room for the largest picture a decoder may put out, whatever the stream says.
    static std::vector<uint8_t> decoded(rtp::decodeBufferSize);
    codecFrame in, out;
    std::memcpy(in.rtpHeader, packet, 12);
    in.data = const_cast<uint8_t*>(packet + 12);
    in.length = length - 12;
    out.data = decoded.data();
    if (decoder.decode(in, out) > 0)
        pictures.emplace_back(reinterpret_cast<const char*>(out.data), size_t(out.length));
}

// A video call of an SRTP rtp layer (one video codec; the far end's keys from its crypto
// attribute, or handed in as DTLS-SRTP does), beside an audio call of the same session on the
// audio layer: every packet the video layer sends opens in libsrtp with the layer's video key in
// the agreed suite and decodes; every packet the far end protects in libsrtp is authenticated,
// decrypted and decoded, the pictures coming out as a decoder of the plain stream gives them,
// while a copy with a broken tag counts as an error and is not decoded; the audio call's packets
// open with the audio layer's audio key.
struct srtpVideoCase {
    const char* name;
    const char* codec;
    const char* encoding;
    uint8_t payloadType;
    const char* suite;  // the far end's attribute; none: its key and salt handed in (DTLS-SRTP)
    const char* cypher; // the layer's own suite ("SRTP_Cypher")
    void (*policy)(srtp_crypto_policy_t*);
    int tagLength;
};

const srtpVideoCase srtpVideoCases[] = {
    {"H264", "h264", "H264/90000", 96, "AES_CM_128_HMAC_SHA1_80", "0", srtp_crypto_policy_set_rtp_default, 10},
    {"H264Short", "h264", "H264/90000", 96, "AES_CM_128_HMAC_SHA1_32", "0",
     srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 4},
    {"Vp8Short", "vp8", "VP8/90000", 97, "AES_CM_128_HMAC_SHA1_32", "0", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32,
     4},
    {"H263", "h263", "H263/90000", 34, "AES_CM_128_HMAC_SHA1_80", "1", srtp_crypto_policy_set_rtp_default, 10},
    {"H264KeysFromDtls", "h264", "H264/90000", 96, nullptr, "1", srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, 4},
};

void PrintTo(const srtpVideoCase& c, std::ostream* out)
{
    *out << c.name;
}

class rtpCallSrtpVideo : public rtpCall, public testing::WithParamInterface<srtpVideoCase> {};

TEST_P(rtpCallSrtpVideo, EveryPacketOpensAndEveryPictureComesOutAsSent)
{
    const srtpVideoCase& c = GetParam();
    constexpr int PICTURES = 8;
    videoCallLayer video(c.codec);
    ASSERT_TRUE(video.layer.getCodecByIndex(0));
    for (rtp* media : {&layer, &video.layer}) {
        media->set("Negotiate_SRTP", "1");
        media->set("SRTP_Cypher", c.cypher);
        media->init();
    }
    uint8_t farKey[30];
    for (int i = 0; i < 30; ++i)
        farKey[i] = uint8_t(3 * i + 7);
    SRTPContext farEnd;
    farEnd.SetKey(farKey, farKey + 16);
    std::string inlineKey;
    ASSERT_TRUE(farEnd.GetKeyBase64(inlineKey));
    const std::string crypto = c.suite ? std::string("1 ") + c.suite + " inline:" + inlineKey : std::string();
    ASSERT_TRUE(video.layer.newMedia(nullptr, nullptr, crypto, 0, "192.0.2.10", "5000", "192.0.2.1", "7000",
                                     {c.encoding}, {c.payloadType}, {""}, "leg-v", c.suite ? nullptr : farKey,
                                     c.suite ? nullptr : farKey + 16));
    layer.newMedia(nullptr, nullptr, "1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", 0,
                   "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {}, "leg-a");
    layer.enableCodecs(false);

    uint8_t videoKey[30], audioKey[30];
    video.layer.getSrtpKeying("video", videoKey, videoKey + 16);
    layer.getSrtpKeying("audio", audioKey, audioKey + 16);
    // The far end's sending session and the sessions opening what the two layers send.
    libsrtpSessions peers;
    srtp_t farSender = peers.add(c.policy, farKey, true);
    srtp_t videoReceiver = peers.add(c.policy, videoKey, false);
    srtp_t audioReceiver = peers.add(srtp_crypto_policy_set_rtp_default, audioKey, false);
    ASSERT_TRUE(farSender && videoReceiver && audioReceiver);

    // The far end's stream in the clear, and the pictures a decoder of its own makes of it.
    auto farCoder = makeCodecByClassName(c.codec), farDecoder = makeCodecByClassName(c.codec);
    ASSERT_TRUE(farCoder && farCoder->createStack() && farDecoder && farDecoder->createStack());
    std::vector<uint8_t> picture;
    std::vector<std::vector<uint8_t>> plain;
    std::vector<std::string> expected;
    uint16_t sequence = 65530; // across a wrap of the sequence number
    for (int n = 0; n < PICTURES; ++n) {
        videoCallLayer::paint(picture, n);
        codecFrame in, out;
        in.data = picture.data();
        in.length = int32_t(picture.size());
        in.width = videoCallLayer::W;
        in.height = videoCallLayer::H;
        uint8_t unused[16];
        out.data = unused;
        farCoder->encode(in, out);
        for (codecFrame* f = &out; f && f->length > 0; f = f->next.get()) {
            std::vector<uint8_t> packet =
                rtpBytes(c.payloadType, sequence++, 0x5EED0001, std::vector<uint8_t>(f->data, f->data + f->length));
            const uint32_t timestamp = uint32_t(n) * 4500;
            for (int i = 0; i < 4; ++i)
                packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
            if (!f->next)
                packet[1] |= 0x80;
            decodeVideoPacket(*farDecoder, packet.data(), int(packet.size()), expected);
            plain.push_back(std::move(packet));
        }
    }
    ASSERT_GE(expected.size(), size_t(PICTURES - 3));

    // Protected by the far end; now and then a copy with a broken tag comes first.
    int broken = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        std::vector<uint8_t> wire = plain[i];
        int length = int(wire.size());
        wire.resize(wire.size() + 16);
        ASSERT_EQ(srtp_protect(farSender, wire.data(), &length), srtp_err_status_ok);
        wire.resize(size_t(length));
        if (i % 4 == 1) {
            std::vector<uint8_t> tampered = wire;
            tampered.back() ^= 0x01;
            video.arrive(tampered, "7000");
            ++broken;
        }
        video.arrive(wire, "7000");
    }
    EXPECT_EQ(video.stat("Total_Count", "leg-v"), std::to_string(plain.size()));
    EXPECT_EQ(video.stat("Error_Count", "leg-v"), std::to_string(broken));
    std::vector<std::string> cameOut;
    for (const auto& item : video.above.received)
        cameOut.push_back(item.bytes);
    EXPECT_EQ(cameOut.size(), expected.size()) << "pictures decoded of the far end's stream";
    EXPECT_TRUE(cameOut == expected) << "the pictures differ from those of the plain stream";

    // What the two layers send: pictures to the video call, speech to the audio call.
    for (int n = 0; n < PICTURES; ++n) {
        video.sendPicture(n);
        writeDown(tonePcm(), "leg-a");
    }
    ASSERT_TRUE(eventually([&] { return video.port.count() >= size_t(PICTURES) && port.count() >= 3; }))
        << video.port.count() << " video, " << port.count() << " audio packets";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ourDecoder = makeCodecByClassName(c.codec);
    ASSERT_TRUE(ourDecoder && ourDecoder->createStack());
    std::vector<std::string> pictures;
    size_t opened = 0;
    for (const auto& packet : video.port.take()) {
        std::vector<uint8_t> wire(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
        int length = int(wire.size());
        ASSERT_EQ(srtp_unprotect(videoReceiver, wire.data(), &length), srtp_err_status_ok) << "video packet " << opened;
        ASSERT_EQ(length, int(wire.size()) - c.tagLength);
        decodeVideoPacket(*ourDecoder, wire.data(), length, pictures);
        ++opened;
    }
    EXPECT_GE(pictures.size(), size_t(PICTURES - 3));
    for (const auto& p : pictures)
        EXPECT_EQ(p.size(), size_t(videoCallLayer::W) * videoCallLayer::H * 3);
    size_t speech = 0;
    for (const auto& packet : port.take()) {
        std::vector<uint8_t> wire(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
        int length = int(wire.size());
        EXPECT_EQ(srtp_unprotect(audioReceiver, wire.data(), &length), srtp_err_status_ok) << "audio packet";
        EXPECT_EQ(length, 12 + 160);
        ++speech;
    }
    EXPECT_GE(speech, 3u);
    farCoder->stop();
    farDecoder->stop();
    ourDecoder->stop();
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallSrtpVideo, testing::ValuesIn(srtpVideoCases),
                         [](const testing::TestParamInfo<srtpVideoCase>& info) { return info.param.name; });

// An SRTP video leg whose far end's attribute cannot be used (none at all, a key that is no
// base64, a suite the layer lacks) sends nothing in the clear: its pictures leave protected with
// the layer's own video key; and what it receives is dropped as an error, plain or protected,
// never decoded.
TEST(rtpCallSrtpVideoUnusable, NothingLeavesInTheClearAndNothingIsDecoded)
{
    const char* attributes[] = {"", "1 AES_CM_128_HMAC_SHA1_80 inline:@@@@not-a-key@@@@",
                                "1 NO_SUCH_SUITE inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"};
    for (const char* attribute : attributes) {
        SCOPED_TRACE(std::string("attribute \"") + attribute + "\"");
        videoCallLayer video("h264");
        ASSERT_TRUE(video.layer.getCodecByIndex(0));
        video.layer.set("Negotiate_SRTP", "1");
        video.layer.init();
        ASSERT_TRUE(video.layer.newMedia(nullptr, nullptr, attribute, 0, "192.0.2.10", "5000", "192.0.2.1", "7000",
                                         {"H264/90000"}, {96}, {""}, "leg-v"));
        uint8_t videoKey[30];
        video.layer.getSrtpKeying("video", videoKey, videoKey + 16);
        libsrtpSessions peers;
        srtp_t receiver = peers.add(srtp_crypto_policy_set_rtp_default, videoKey, false);
        ASSERT_TRUE(receiver);

        // A plain stream in, as a far end without SRTP would send it.
        auto farCoder = makeCodecByClassName("h264");
        ASSERT_TRUE(farCoder && farCoder->createStack());
        std::vector<uint8_t> picture;
        uint16_t sequence = 1;
        int packets = 0;
        for (int n = 0; n < 3; ++n) {
            videoCallLayer::paint(picture, n);
            codecFrame in, out;
            in.data = picture.data();
            in.length = int32_t(picture.size());
            in.width = videoCallLayer::W;
            in.height = videoCallLayer::H;
            uint8_t unused[16];
            out.data = unused;
            farCoder->encode(in, out);
            for (codecFrame* f = &out; f && f->length > 0; f = f->next.get(), ++packets) {
                std::vector<uint8_t> packet =
                    rtpBytes(96, sequence++, 0x5EED0002, std::vector<uint8_t>(f->data, f->data + f->length));
                if (!f->next)
                    packet[1] |= 0x80;
                video.arrive(packet, "7000");
            }
        }
        EXPECT_EQ(video.stat("Total_Count", "leg-v"), "0");
        EXPECT_EQ(video.stat("Error_Count", "leg-v"), std::to_string(packets));
        EXPECT_TRUE(video.above.received.empty());

        for (int n = 0; n < 3; ++n)
            video.sendPicture(n);
        ASSERT_TRUE(eventually([&] { return video.port.count() >= 3; })) << video.port.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& packet : video.port.take()) {
            std::vector<uint8_t> wire(packet->getData(-1), packet->getData(-1) + packet->getLength(-1));
            int length = int(wire.size());
            EXPECT_EQ(srtp_unprotect(receiver, wire.data(), &length), srtp_err_status_ok);
        }
        farCoder->stop();
    }
}

// "Source_Rate" 16000 before an 8000 Hz codec: each packet takes 40 ms of the source's samples
// down to 160.
TEST_F(rtpCall, SourceRateIsResampledToTheCodecRate)
{
    negotiate("leg-r", "6000");
    layer.enableCodecs(false);
    layer.set("Source_Rate", "16000");
    layer.init();
    for (int i = 0; i < 3; ++i)
        writeDown(tonePcm(320), "leg-r");
    writeDown({0, 0}, "leg-r");
    ASSERT_TRUE(eventually([&] { return port.count() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto sent = port.take();
    EXPECT_EQ(sent.size(), 3u);
    for (const auto& packet : sent)
        EXPECT_EQ(packet->getLength(-1), 12 + 160);
    EXPECT_EQ(layer.findStream("leg-r")->buffer->getCount(), 2u);
}

// The layer's own input (what the layers above write for every leg) reaches every call whole:
// two calls on two codecs, at two rates or two packet times, each get all of a written 440 Hz
// tone, a codec without a call takes none of it, and a leg that two codecs hold gets it once,
// in the first. Each far end's payloads are decoded by ffmpeg.
struct sharedInputLeg {
    const char* peer;
    std::vector<std::string> encodings;
    std::vector<uint8_t> types;
    // What the far end gets: the payload type, ffmpeg's input format, the packet time (ms) and
    // the payload bytes of a packet.
    uint8_t pt;
    const char* format;
    int ptime;
    size_t payload;
};
struct sharedInputCase {
    const char* name;
    std::vector<sharedInputLeg> legs;
    // Extra codec classes, and PCMA's packet time.
    std::vector<const char*> codecs;
    int pcmaPtime = 20;
    // Codecs without a call stay enabled.
    bool keepUnused = false;
};
void PrintTo(const sharedInputCase& c, std::ostream* out)
{
    *out << c.name;
}
const sharedInputLeg pcmuLeg{"leg-a", {"PCMU/8000"}, {0}, 0, "mulaw", 20, 160};
const sharedInputCase sharedInputCases[] = {
    {"PcmuAndPcma", {pcmuLeg, {"leg-b", {"PCMA/8000"}, {8}, 8, "alaw", 20, 160}}, {}},
    {"PcmuAndG722", {pcmuLeg, {"leg-b", {"G722/8000"}, {9}, 9, "g722", 20, 160}}, {"g722"}},
    {"PcmuAt20AndPcmaAt30", {pcmuLeg, {"leg-b", {"PCMA/8000"}, {8}, 8, "alaw", 30, 240}}, {}, 30},
    {"PcmaWithoutACall", {pcmuLeg}, {}, 20, true},
    {"OneLegOnPcmuAndPcma", {{"leg-a", {"PCMU/8000", "PCMA/8000"}, {0, 8}, 0, "mulaw", 20, 160}}, {}},
};

class rtpCallSharedInput : public rtpCall, public testing::WithParamInterface<sharedInputCase> {};

TEST_P(rtpCallSharedInput, EveryCallGetsAllOfTheLayersInput)
{
    const sharedInputCase& c = GetParam();
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    for (const char* name : c.codecs) {
        auto codec = makeCodecByClassName(name);
        ASSERT_TRUE(codec && codec->createStack()) << name;
        layer.addCodec(codec);
    }
    ASSERT_TRUE(layer.findCodec("pcma")->set("Packet_Duration", std::to_string(c.pcmaPtime)));
    for (size_t i = 0; i < c.legs.size(); ++i) {
        const auto& leg = c.legs[i];
        layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", std::to_string(6000 + 2 * i),
                       leg.encodings, leg.types, std::vector<std::string>(leg.types.size()), leg.peer);
    }
    if (!c.keepUnused)
        layer.enableCodecs(false);
    // 1.2 s of a 440 Hz tone at 8000 Hz, as a tone generator above writes it, and one sample
    // more, so that the last frame can leave.
    layer.set("Source_Rate", "8000");
    constexpr int frames = 60;
    std::vector<int16_t> tone(size_t(frames) * 160 + 1);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 8000));
    writeDown(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(tone.data()),
                                   reinterpret_cast<const uint8_t*>(tone.data() + tone.size())));
    layer.init();
    std::vector<size_t> expected;
    size_t total = 0;
    for (const auto& leg : c.legs) {
        expected.push_back(size_t(frames * 20 / leg.ptime));
        total += expected.back();
    }
    EXPECT_TRUE(eventually([&] { return port.count() >= total; })) << port.count() << " of " << total;
    // Nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto sent = port.take();
    test::tempDir folder;
    for (size_t i = 0; i < c.legs.size(); ++i) {
        const auto& leg = c.legs[i];
        std::vector<header> headers;
        std::string payloads;
        for (const auto& packet : sent) {
            if (packet->getL4Destination() != std::to_string(6000 + 2 * i))
                continue;
            headers.push_back(headerOf(*packet));
            EXPECT_EQ(size_t(packet->getLength(-1)), 12 + leg.payload) << leg.peer;
            payloads.append(reinterpret_cast<const char*>(packet->getData(-1)) + 12, size_t(packet->getLength(-1) - 12));
        }
        EXPECT_EQ(headers.size(), expected[i]) << leg.peer;
        for (size_t k = 0; k < headers.size(); ++k) {
            EXPECT_EQ(headers[k].pt, leg.pt) << leg.peer << " packet " << k;
            EXPECT_EQ(uint16_t(headers[k].sequence - headers[0].sequence), k) << leg.peer;
            EXPECT_EQ(headers[k].timestamp - headers[0].timestamp, uint32_t(8 * leg.ptime * k)) << leg.peer;
        }
        const std::string file = folder / (std::string(leg.peer) + ".payload");
        {
            std::ofstream out(file, std::ios::binary);
            out << payloads;
        }
        const std::string pcm = test::commandOutput(std::string("ffmpeg -v error -f ") + leg.format +
                                                    (std::string(leg.format) == "g722" ? "" : " -ar 8000 -ac 1") +
                                                    " -i '" + file + "' -ar 8000 -ac 1 -f s16le -");
        std::vector<int16_t> heard(pcm.size() / 2);
        std::memcpy(heard.data(), pcm.data(), heard.size() * 2);
        // The whole tone, its duration within a frame, ...
        EXPECT_NEAR(double(heard.size()), double(expected[i] * size_t(8 * leg.ptime)), 160.0) << leg.peer;
        ASSERT_GT(heard.size(), 2000u) << leg.peer;
        // ... at its pitch and without a seam: past the first 40 ms (the coders' and the
        // converters' delay), the samples are one sine of 440 Hz, fitted by least squares; a
        // frame missing or given twice breaks its phase at every seam.
        const std::vector<int16_t> middle(heard.begin() + 320, heard.end() - 160);
        const double hz = test::frequencyPeak(middle, 8000, 440, 30, 0.25);
        EXPECT_NEAR(hz, 440, 2) << leg.peer;
        EXPECT_GT(test::toneFitSnr(middle, 8000, {hz}), 20.0) << leg.peer;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, rtpCallSharedInput, testing::ValuesIn(sharedInputCases),
                         [](const testing::TestParamInfo<sharedInputCase>& info) { return info.param.name; });

// Without a telephone-event codec, digits the layers above write go out in band: each call, on
// its own codec, gets the digit's tone whole (five 20 ms records, the last with the end flag),
// one tone through all of its packets, then the silence that follows.
TEST_F(rtpCall, InBandDigitsReachEveryCallWhole)
{
    if (!test::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    ASSERT_TRUE(layer.removeCodec(uint8_t(101)));
    const char* formats[2] = {"mulaw", "alaw"};
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6000", {"PCMU/8000"}, {0}, {""}, "leg-a");
    layer.newMedia(nullptr, nullptr, "", 0, "192.0.2.10", "4000", "192.0.2.1", "6002", {"PCMA/8000"}, {8}, {""}, "leg-b");
    layer.enableCodecs(false);
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> record(16, 0);
        record[0] = 1;
        record[4] = '5';
        record[8] = 20;
        record[12] = i == 4;
        writeDown(record);
    }
    std::vector<uint8_t> silence(3 * 320 + 2, 0);
    writeDown(silence);
    layer.init();
    EXPECT_TRUE(eventually([&] { return port.count() >= 16; })) << port.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = port.take();
    test::tempDir folder;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(formats[k]);
        std::string payloads;
        for (const auto& packet : sent)
            if (packet->getL4Destination() == std::to_string(6000 + 2 * k))
                payloads.append(reinterpret_cast<const char*>(packet->getData(-1)) + 12, size_t(packet->getLength(-1) - 12));
        ASSERT_EQ(payloads.size(), 8u * 160);
        const std::string file = folder / formats[k];
        {
            std::ofstream out(file, std::ios::binary);
            out << payloads;
        }
        const std::string pcm = test::commandOutput(std::string("ffmpeg -v error -f ") + formats[k] +
                                                    " -ar 8000 -ac 1 -i '" + file + "' -f s16le -");
        ASSERT_EQ(pcm.size(), 8u * 320);
        const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
        // The key's 770 and 1336 Hz through the five tone packets, and nothing after them.
        const std::vector<int16_t> tone(samples, samples + 5 * 160), after(samples + 5 * 160, samples + 8 * 160);
        EXPECT_GT(test::toneFitSnr(tone, 8000, {770, 1336}), 20.0);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t v) { return std::abs(v) < 16; }));
    }
}

// The media tools above learn that media started and stopped; an audio layer opens the path
// with silence unless "Open_Media" is off.
class mediaTool : public protocol, public rtpMediaListener, public rtpAudioOutput {
public:
    explicit mediaTool(const std::string& type) : protocol(type) {}
    void onMediaState(protocol*, bool started) override { states.push_back(started); }
    bool sendAudio(const uint8_t*, int length) override
    {
        silence += length;
        return true;
    }
    bool playStream(const int16_t*, int, const std::string&, bool) override { return true; }
    int32_t getSamplingRate() override { return 8000; }
    std::vector<bool> states;
    int silence = 0;
};

TEST_F(rtpCall, MediaToolsHearOfStartAndEnd)
{
    mediaTool player("player"), audio("audio");
    layer.addProtocol("player", &player);
    layer.addProtocol("audio", &audio);
    negotiate("leg-t", "6000");
    EXPECT_EQ(player.states, (std::vector<bool>{true}));
    EXPECT_EQ(audio.silence, 3840);
    layer.set("Open_Media", "0");
    negotiate("leg-u", "6002");
    EXPECT_EQ(audio.silence, 3840);
    layer.endMedia("", "", "", "", "all");
    EXPECT_EQ(player.states, (std::vector<bool>{true, true, false}));
    layer.removeProtocol("audio");
    layer.removeProtocol("player");
}

// The offer of the layers: PCMU, PCMA and telephone-event per clock rate of the other offered
// codecs, each payload type once per call.
TEST(rtpSessionDescription, OfferInPayloadTypeOrderWithEventsPerRate)
{
    ip network(false);
    udp transport(false);
    rtp layer;
    network.setInstanceName("192.0.2.10");
    transport.setInstanceName("udp/4000");
    layer.setLower(&transport);
    transport.setLower(&network);
    layer.setMediaType("audio");
    for (const char* name : {"g711u", "g711a", "rfc4733"})
        layer.addCodec(makeCodecByClassName(name));

    bool same = true;
    std::vector<codecMediaOffer> offer;
    ASSERT_TRUE(rtp::buildSessionDescription({&layer}, same, offer));
    ASSERT_EQ(offer.size(), 3u);
    EXPECT_EQ(offer[0].payloadType, 0);
    EXPECT_EQ(offer[1].payloadType, 8);
    EXPECT_EQ(offer[2].payloadType, 101);
    EXPECT_EQ(offer[0].port, 4000);
    EXPECT_EQ(offer[0].address, "192.0.2.10");

    // A 16 kHz codec adds a second telephone-event description with the next free type.
    auto wide = makeCodecByClassName("g722");
    ASSERT_TRUE(wide);
    layer.addCodec(wide);
    const int32_t wideRate = wide->getEffectiveRate();
    ASSERT_TRUE(rtp::buildSessionDescription({&layer}, same, offer));
    std::vector<int> events;
    for (const auto& o : offer)
        if (o.rtpmapIndex == offer.back().rtpmapIndex)
            events.push_back(o.payloadType);
    if (wideRate != 8000) {
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], 101);
        EXPECT_EQ(events[1], 102);
    }
    // Not offered: left out.
    layer.findCodec("telephone-event")->setOffer(false);
    layer.findCodec("telephone-event")->setPayloadTypeRx(101);
    ASSERT_TRUE(rtp::buildSessionDescription({&layer}, same, offer));
    EXPECT_EQ(offer.size(), 3u);
    EXPECT_TRUE(same);
    // A layer without an address makes the whole offer fail.
    rtp bare;
    EXPECT_FALSE(rtp::buildSessionDescription({&layer, &bare}, same, offer));
    EXPECT_TRUE(offer.empty());
    layer.setLower(nullptr);
    transport.setLower(nullptr);
}

// Codecs whose coder this build lacks stay out of the offer, so no call agrees on them: with
// PCMU beside them, PCMU alone is offered; they are still listed, with "Offer" 0. iLBC and
// EVRC, which the codec library decodes, go along marked decode-only (for the answers that take
// them).
TEST(rtpSessionDescription, CodecsWithoutTheirCoderAreNotOffered)
{
    ip network(false);
    udp transport(false);
    rtp layer;
    network.setInstanceName("192.0.2.10");
    transport.setInstanceName("udp/4000");
    layer.setLower(&transport);
    transport.setLower(&network);
    layer.setMediaType("audio");
    for (const char* name : {"g728", "ilbc", "g7221", "evrc", "g718", "isac", "evs", "rta", "g711u"}) {
        auto codec = makeCodecByClassName(name);
        layer.addCodec(codec);
        codec->createStack();
    }
    bool same = true;
    std::vector<codecMediaOffer> offer;
    ASSERT_TRUE(rtp::buildSessionDescription({&layer}, same, offer));
    ASSERT_EQ(offer.size(), 3u);
    std::set<int> types;
    for (const codecMediaOffer& line : offer) {
        EXPECT_EQ(line.decodeOnly, line.payloadType != 0) << int(line.payloadType);
        types.insert(line.payloadType);
    }
    EXPECT_EQ(types, (std::set<int>{0, 97, 103}));
    EXPECT_NE(layer.findCodec("g728")->get(layer).find("codec g728 Offer 0"), std::string::npos);
    layer.setLower(nullptr);
    transport.setLower(nullptr);
}

} // namespace
} // namespace vq
