// The rtp layer driven through a small stack of stand-in layers: which datagrams it claims, what
// a received packet does to its stream, what the layers above write down, the codec list and
// codec sharing, its listing, status text, definition, statistics, file list and SRTP attribute.
#include "agent/tempHome.h"
#include "core/protocol.h"
#include "core/util/textTokens.h"
#include "media/codec/codecCatalogue.h"
#include "media/layers/rtp.h"
#include "net/ip.h"
#include "net/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vq {
namespace {

// The layer below: keeps what is sent down through it.
class captureLayer : public protocol {
public:
    explicit captureLayer(const std::string& type) : protocol(type) {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        sent.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> sent;
};

// A layer above, or a sip layer that is told of address changes.
class standInUpper : public protocol {
public:
    standInUpper() : protocol("recorder") {}
    void onNotification(const std::string& name, protocol*, void*) override { notified.push_back(name); }
    std::vector<std::string> notified;
};

std::unique_ptr<msg> packetOf(const std::vector<uint8_t>& bytes)
{
    auto packet = std::make_unique<msg>();
    packet->setData(bytes.data(), int(bytes.size()));
    return packet;
}

// A fixed RTP header with the sequence number, and a payload of n bytes.
std::vector<uint8_t> rtpBytes(uint16_t sequence, uint32_t ssrc = 0x0A0B0C0D, size_t payload = 160)
{
    std::vector<uint8_t> b(12 + payload, 0xFF);
    b[0] = 0x80;
    b[1] = 0;
    b[2] = uint8_t(sequence >> 8);
    b[3] = uint8_t(sequence);
    std::memset(&b[4], 0, 4);
    for (int i = 0; i < 4; ++i)
        b[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    return b;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class rtpLayerStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        port.setInstanceName("udp/4000");
        port.addProtocol("rtp/audio", &layer);
        layer.setTag("r1");
        layer.setMediaType("audio");
        layer.setBuffering(false);
        layer.setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard hold(eventsLock);
                events.push_back(line);
            },
            nullptr);
    }
    void TearDown() override
    {
        layer.close();
        port.removeProtocol("rtp/audio");
    }
    std::shared_ptr<rtpInfo> addStream(const std::string& codecName, const std::string& peer)
    {
        auto entry = layer.findCodecInfo(layer.findCodec(codecName)->getPayloadTypeRx());
        auto stream = std::make_shared<rtpInfo>();
        stream->peerId = peer;
        stream->localAddress = "192.0.2.10";
        stream->localPort = "4000";
        stream->remoteAddress = "192.0.2.1";
        stream->remotePort = "5004";
        entry->addStream(stream);
        return stream;
    }
    std::string stat(const std::string& name)
    {
        std::string value;
        EXPECT_TRUE(layer.getStats(value, name)) << name;
        return value;
    }
    void receive(const std::vector<uint8_t>& bytes)
    {
        auto packet = packetOf(bytes);
        EXPECT_EQ(layer.sendUp(*packet), 2);
    }

    size_t countEvents(const std::string& text)
    {
        std::lock_guard hold(eventsLock);
        return size_t(std::count(events.begin(), events.end(), text));
    }

    captureLayer port{"udp"};
    rtp layer;
    std::mutex eventsLock; // the tick raises events on the timer thread
    std::vector<std::string> events;
};

// STUN, ZRTP and DTLS (first octet below 64, RFC 7983) are left to the layers beside this one;
// every other datagram is claimed, one of another RTP version too, to be counted as an error.
TEST_F(rtpLayerStack, ClaimsEveryDatagramButStunZrtpAndDtls)
{
    struct {
        std::vector<uint8_t> bytes;
        bool claimed;
    } cases[] = {
        {{0x00, 1, 2}, false}, {{0x16, 3, 1}, false}, {{0x3F}, false}, {{}, false}, {{0x40, 0}, true},
        {{0x7F}, true},        {{0x80, 0}, true},     {{0x90}, true},  {{0xFF}, true},
    };
    for (const auto& c : cases) {
        auto packet = packetOf(c.bytes);
        std::string key;
        EXPECT_EQ(layer.getIndex(key, *packet), 1);
        EXPECT_EQ(key == "rtp/audio", c.claimed) << int(c.bytes.empty() ? -1 : c.bytes[0]);
        if (!c.claimed) {
            EXPECT_EQ(key, std::string(1, '\0'));
        }
    }
}

TEST_F(rtpLayerStack, WithoutStreamOrHeaderNothingHappens)
{
    ASSERT_TRUE(layer.addCodec(makeCodecByClassName("g711u")));
    receive(rtpBytes(1));
    addStream("pcmu", "call-a");
    receive(std::vector<uint8_t>(11, 0x80));
    EXPECT_EQ(stat("Total_Count"), "0");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(layer.receiveQueueLength(), 0u);
}

TEST_F(rtpLayerStack, ReceivedPacketsCountAgainstTheirStream)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    layer.addCodec(makeCodecByClassName("rfc4733"));
    auto stream = addStream("pcmu", "Call-A");
    // The same call leg held by the telephone-event entry too: it is the one that takes packets
    // (the last entry with a stream), and the all-streams figures count the leg once.
    layer.findCodecInfo(101)->addStream(stream);

    // The wrap counts no loss; a forward gap of n counts n - 1 lost.
    for (uint16_t sequence : {65534, 65535, 0, 1, 10, 12, 20})
        receive(rtpBytes(sequence, 0xDEADBEEF));
    EXPECT_EQ(stream->receivedCount, 7);
    EXPECT_EQ(stream->lostCount, 16);
    EXPECT_EQ(stat("Total_Count"), "7");
    EXPECT_EQ(stat("Lost_Count"), "16");
    EXPECT_EQ(stat("Far_End_Sequence"), "20");
    EXPECT_EQ(stat("Far_End_SSRC"), "*0xDEADBEEF");
    // One stream by its peer id (case does not count).
    layer.setAccessId("call-a");
    EXPECT_EQ(stat("Total_Count"), "7");
    EXPECT_EQ(layer.getPeerId(), "");
    // The first packet after silence raises "vad", once.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "event r1 vad Call-A\n");
    EXPECT_EQ(events[1], "event r1/Call-A vad\n");
}

// The validity checks of RFC 3550 A.1: what fails them is discarded and counted as an error,
// never as received.
TEST_F(rtpLayerStack, InvalidDatagramsAreDiscardedAndCountedAsErrors)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    addStream("pcmu", "leg");
    auto with = [](std::vector<uint8_t> b, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        for (auto [at, value] : changes)
            b[at == size_t(-1) ? b.size() - 1 : at] = value;
        return b;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } invalid[] = {
        {"15 CSRCs in a 12-octet packet", with(rtpBytes(1, 1, 0), {{0, 0x8F}})},
        {"CSRC list beyond the packet", with(rtpBytes(1, 1, 8), {{0, 0x83}})},
        {"extension beyond the packet", with(rtpBytes(1, 1, 160), {{0, 0x90}, {14, 0x00}, {15, 0xFF}})},
        {"extension header cut off", with(rtpBytes(1, 1, 2), {{0, 0x90}})},
        {"padding beyond the packet", with(rtpBytes(1, 1, 160), {{0, 0xA0}, {size_t(-1), 200}})},
        {"padding count 0", with(rtpBytes(1, 1, 160), {{0, 0xA0}, {size_t(-1), 0}})},
        {"version 1", with(rtpBytes(1, 1, 160), {{0, 0x40}})},
        {"payload type not negotiated", with(rtpBytes(1, 1, 160), {{1, 8}})},
        {"a 60 KB datagram", rtpBytes(1, 1, 60000)},
        {"a 5-octet datagram", {0x80, 0x00, 0x00, 0x01, 0x02}},
    };
    int errors = 0;
    for (const auto& c : invalid) {
        receive(c.bytes);
        EXPECT_EQ(stat("Error_Count"), std::to_string(++errors)) << c.name;
        EXPECT_EQ(stat("Total_Count"), "0") << c.name;
    }
    // With CSRCs, an extension and padding inside the packet it is valid.
    std::vector<uint8_t> valid = rtpBytes(2, 1, 8 + 8 + 160 + 4);
    valid[0] = 0xB2;
    valid[20] = 0xBE, valid[21] = 0xDE, valid[22] = 0, valid[23] = 1;
    valid.back() = 4;
    receive(valid);
    EXPECT_EQ(stat("Total_Count"), "1");
    EXPECT_EQ(stat("Error_Count"), std::to_string(errors));
}

// Loss_Rate is the per cent of the expected packets that were lost.
TEST_F(rtpLayerStack, LossRateIsLostOverExpected)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    addStream("pcmu", "leg");
    EXPECT_EQ(stat("Loss_Rate"), "0");
    int lost = 0;
    for (uint16_t sequence = 1; sequence <= 250; ++sequence) {
        if (sequence % 10 == 5 && lost < 24) {
            ++lost;
            continue;
        }
        receive(rtpBytes(sequence));
    }
    EXPECT_EQ(stat("Lost_Count"), "24");
    EXPECT_EQ(stat("Total_Count"), "226");
    EXPECT_EQ(stat("Loss_Rate"), "10"); // 9.6 %
}

// Lost_Count is expected - received (RFC 3550 A.3): packets that arrive after a later one are
// received, whatever their order; only sequence numbers that never come are lost.
TEST_F(rtpLayerStack, ReorderedPacketsAreNotLost)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    const struct {
        const char* name;
        std::vector<uint16_t> order;
        int lost, rate;
    } cases[] = {
        {"pairs swapped", {1, 3, 2, 5, 4, 7, 6, 9, 8, 10}, 0, 0},
        {"one four places late", {1, 2, 4, 5, 6, 7, 3, 8, 9, 10}, 0, 0},
        {"late across the wrap", {65533, 65535, 0, 65534, 2, 1, 3}, 0, 0},
        {"one never comes, one late", {1, 2, 4, 6, 5, 7, 8, 9, 10}, 1, 10},
        {"two never come", {1, 2, 5, 6, 7, 8, 9, 10}, 2, 20},
    };
    for (const auto& c : cases) {
        auto stream = addStream("pcmu", c.name);
        for (uint16_t sequence : c.order)
            receive(rtpBytes(sequence, 0x5EED0000u + uint32_t(c.order.size())));
        EXPECT_EQ(stat("Total_Count"), std::to_string(c.order.size())) << c.name;
        EXPECT_EQ(stream->lostCount, c.lost) << c.name;
        EXPECT_EQ(stat("Loss_Rate"), std::to_string(c.rate)) << c.name;
        layer.findCodecInfo(0)->setStreams({});
    }
}

TEST_F(rtpLayerStack, TickReportsSilenceUntilClosed)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    auto stream = addStream("pcmu", "leg");
    receive(rtpBytes(1));
    ASSERT_EQ(countEvents("event r1 vad leg\n"), 1u);
    layer.init();
    {
        // The last packet came long ago.
        std::lock_guard hold(layer.getCodecMap().lock);
        stream->lastPacketTime = int64_t(std::time(nullptr)) - 10;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countEvents("event r1 silence leg\n") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(countEvents("event r1 silence leg\n"), 1u);
    EXPECT_EQ(countEvents("event r1/leg silence\n"), 1u);

    // Once closed, no tick runs: a stream gone quiet stays unreported.
    layer.close();
    receive(rtpBytes(2));
    {
        std::lock_guard hold(layer.getCodecMap().lock);
        stream->lastPacketTime = int64_t(std::time(nullptr)) - 10;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(countEvents("event r1 silence leg\n"), 1u);
}

TEST_F(rtpLayerStack, FirstSequenceZeroIsASequenceLikeAnyOther)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    auto stream = addStream("pcmu", "x");
    receive(rtpBytes(0));
    receive(rtpBytes(5));
    EXPECT_EQ(stream->lostCount, 4);
}

TEST_F(rtpLayerStack, LoopbackEchoesToEveryStream)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    layer.addCodec(makeCodecByClassName("g711a"));
    auto a = addStream("pcmu", "a");
    auto b = addStream("pcma", "b");
    b->remotePort = "6000";
    ASSERT_TRUE(layer.set("Loopback", "1"));
    const auto bytes = rtpBytes(7);
    receive(bytes);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[1]->getL4Destination(), "6000");
    for (const auto& sent : port.sent) {
        EXPECT_EQ(sent->getProtocol(), "rtp");
        EXPECT_EQ(sent->getL3Source(), "192.0.2.10");
        EXPECT_EQ(sent->getL4Source(), "4000");
        EXPECT_EQ(sent->getL3Destination(), "192.0.2.1");
        ASSERT_EQ(sent->getLength(-1), int(bytes.size()));
        EXPECT_EQ(std::memcmp(sent->getData(-1), bytes.data(), bytes.size()), 0);
    }
    EXPECT_EQ(a->receivedCount + b->receivedCount, 0); // nothing decoded
}

TEST_F(rtpLayerStack, MediaWrittenDownGoesIntoItsStreamBuffer)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    auto stream = addStream("pcmu", "Leg-1");

    // A signal record is one record; 17 bytes are 17 data bytes.
    std::vector<uint8_t> record(16, 0);
    record[0] = 1;
    record[4] = '5';
    EXPECT_TRUE(layer.sendDown(packetOf(record)));
    EXPECT_TRUE(layer.sendDown(packetOf(std::vector<uint8_t>(17, 3))));
    // To one call leg through its peer id; to an unknown one nowhere.
    auto toLeg = packetOf(std::vector<uint8_t>(40, 9));
    toLeg->setAccessId("LEG-1");
    EXPECT_TRUE(layer.sendDown(std::move(toLeg)));
    auto lost = packetOf(std::vector<uint8_t>(40, 9));
    lost->setAccessId("nobody");
    EXPECT_TRUE(layer.sendDown(std::move(lost)));
    // Too large for a stream buffer: straight to the encoder, not stored.
    EXPECT_TRUE(layer.sendDown(packetOf(std::vector<uint8_t>(70000, 1))));

    // The layer buffer got the record and the 17 bytes; the stream buffer the 40 bytes.
    EXPECT_EQ(stream->buffer->getCount(), 40u);
    streamBuffer& own = *layer.getStreamBuffer();
    EXPECT_EQ(own.getCount(), 18u);
    uint8_t back[16] = {};
    ASSERT_TRUE(own.readRecord(back));
    EXPECT_EQ(back[4], '5');
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(rtpLayerStack, CaptureReplayGoesStraightOutOnTheFirstStream)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    addStream("pcmu", "a");
    auto packet = packetOf({0xEE, 0xEE, 0x80, 0x00, 0x11});
    packet->setReadOffset(2);
    packet->setProtocol("pcap");
    EXPECT_TRUE(layer.sendDown(std::move(packet)));
    ASSERT_EQ(port.sent.size(), 1u);
    const msg& out = *port.sent[0];
    EXPECT_EQ(out.getProtocol(), "rtp");
    EXPECT_EQ(out.getReadOffset(), 0);
    ASSERT_EQ(out.getLength(-1), 3);
    EXPECT_EQ(out.getData(-1)[0], 0x80);
    EXPECT_EQ(out.getData(-1)[2], 0x11);
    EXPECT_EQ(out.getL3Destination(), "192.0.2.1");
    EXPECT_EQ(out.getL4Destination(), "5004");
}

TEST_F(rtpLayerStack, FullStreamBufferRefusesTheWrite)
{
    layer.init();
    const std::vector<uint8_t> chunk(60000, 1);
    EXPECT_TRUE(layer.sendDown(packetOf(chunk)));
    EXPECT_FALSE(layer.sendDown(packetOf(chunk)));
}

TEST_F(rtpLayerStack, ListingInItsOrder)
{
    layer.addCodec(makeCodecByClassName("g711a"));
    layer.addCodec(makeCodecByClassName("g711u"));
    ASSERT_TRUE(layer.set("addfile", "a.raw+first"));
    const auto lines = linesOf(layer.get());
    std::vector<std::string> rtpLines;
    bool started = false;
    for (const auto& line : lines) {
        started = started || line == "set r1 Buffering 0";
        if (started && line.find(" codec ") == std::string::npos)
            rtpLines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "set r1 Buffering 0",          "read r1 Codecs pcmu pcma", "set r1 Loopback 0",
        "read r1 Media_Type audio",    "set r1 addfile \"a.raw+first\"", "set r1 Source_Rate 0",
        "set r1 Open_Media 1",         "set r1 Mime_Lowercase 0",  "set r1 Negotiate_SRTP 0",
    };
    EXPECT_EQ(rtpLines, expected);
    // The codec listings sit between Media_Type and the file list, pcmu's first.
    const std::string text = layer.get();
    const size_t pcmu = text.find("set r1 codec pcmu Enabled 1");
    const size_t pcma = text.find("set r1 codec pcma Enabled 1");
    EXPECT_LT(text.find("Media_Type"), pcmu);
    EXPECT_LT(pcmu, pcma);
    EXPECT_LT(pcma, text.find("addfile"));
    EXPECT_NE(text.back(), '\n');

    ASSERT_TRUE(layer.set("Negotiate_SRTP", "1"));
    const auto withSrtp = linesOf(layer.get());
    ASSERT_GE(withSrtp.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(withSrtp.end() - 3, withSrtp.end()),
              (std::vector<std::string>{"set r1 SRTP_Authentication 1", "set r1 Encrypt_RTCP 1", "set r1 SRTP_Cypher 0"}));
}

TEST_F(rtpLayerStack, RouteToAudioOnlyOnVideoLayers)
{
    EXPECT_FALSE(layer.set("Route_To_Audio", "1"));
    EXPECT_EQ(layer.get().find("Route_To_Audio"), std::string::npos);
    layer.setMediaType("video");
    EXPECT_TRUE(layer.set("Route_To_Audio", "0"));
    EXPECT_NE(layer.get().find("set r1 Route_To_Audio 0"), std::string::npos);
    EXPECT_FALSE(layer.set("No_Such_Parameter", "1"));
}

TEST_F(rtpLayerStack, SrtpSwitchTellsTheSipLayerOnlyOnChange)
{
    standInUpper sip;
    layer.setSip(&sip);
    layer.set("Negotiate_SRTP", "0");
    layer.set("Negotiate_SRTP", "1");
    layer.set("Negotiate_SRTP", "1");
    layer.set("Negotiate_SRTP", "0");
    EXPECT_EQ(sip.notified, (std::vector<std::string>{"NewAddress", "NewAddress"}));
    layer.setSip(nullptr);
}

TEST_F(rtpLayerStack, StatusTextAndDefinition)
{
    const std::string bare = layer.describe();
    EXPECT_EQ(bare.find('['), std::string::npos);
    EXPECT_TRUE(layer.getDefinition().find("\n") == std::string::npos);

    layer.addCodec(makeCodecByClassName("rfc4733"));
    layer.addCodec(makeCodecByClassName("g711u"));
    auto ilbc = makeCodecByClassName("ilbc");
    ilbc->setPayloadTypeRx(98);
    layer.addCodec(ilbc);
    EXPECT_EQ(layer.describe(), bare + "[ pcmu(0) iLBC(98) telephone-event(101) ]");
    // The layer below is untagged: its instance number names it. A codec that takes a dynamic
    // payload type carries it; the case of a name survives the command reader in quotes.
    EXPECT_EQ(layer.getDefinition(), "new/r1 " + std::to_string(port.getInstanceId()) +
                                         " rtp audio 0\nnew \"r1\" codec pcmu\nnew \"r1\" codec \"iLBC\" 98"
                                         "\nnew \"r1\" codec telephone-event 101");
    EXPECT_EQ(stat("Codec_List"), "pcmu,iLBC,telephone-event");

    // The option word carries what the creation command set: SRTP with its three values, and
    // codec sharing.
    layer.set("Negotiate_SRTP", "1");
    layer.set("SRTP_Authentication", "0");
    layer.set("SRTP_Cypher", "2");
    layer.setPassive(true);
    const std::string definition = layer.getDefinition();
    EXPECT_EQ(definition.substr(0, definition.find('\n')),
              "new/r1 " + std::to_string(port.getInstanceId()) + " rtp audio 3,0,2,1");
}

TEST_F(rtpLayerStack, StatisticNamesFollowTheBase)
{
    const auto names = linesOf(stat(""));
    ASSERT_GE(names.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 8, names.end()),
              (std::vector<std::string>{"RX_Queue", "TX_Queue", "Codec_List", "Lost_Count", "Far_End_Sequence",
                                        "Far_End_SSRC", "Loss_Rate", "Total_Count"}));
    EXPECT_EQ(stat("RX_Queue"), "0");
    EXPECT_EQ(stat("Far_End_SSRC"), "*0x0");
    EXPECT_EQ(stat("Codec_List"), "");
    EXPECT_TRUE(layer.isPacketStat("Far_End_SSRC"));
    EXPECT_FALSE(layer.isPacketStat("Codec_List"));
}

TEST_F(rtpLayerStack, RemovingCodecsByName)
{
    layer.addCodec(makeCodecByClassName("g711u"));
    layer.addCodec(makeCodecByClassName("g711a"));
    EXPECT_FALSE(layer.removeCodec(std::string("gsm")));
    EXPECT_FALSE(layer.removeCodec(uint8_t(9)));
    EXPECT_TRUE(layer.removeCodec(std::string("pcma")));
    EXPECT_EQ(stat("Codec_List"), "pcmu");
}

TEST_F(rtpLayerStack, CryptoAttributeFollowsTheSuiteAndFlags)
{
    std::string attribute;
    EXPECT_FALSE(layer.buildCryptoAttribute("audio", attribute));
    layer.set("Negotiate_SRTP", "1");
    struct {
        const char* cypher;
        const char* suite;
    } suites[] = {{"0", "AES_CM_128_HMAC_SHA1_80"}, {"2", "F8_128_HMAC_SHA1_80"}, {"3", "AES_CM_128_HMAC_SHA1_32"}};
    for (const auto& s : suites) {
        layer.set("SRTP_Cypher", s.cypher);
        ASSERT_TRUE(layer.buildCryptoAttribute("audio", attribute));
        EXPECT_EQ(attribute.rfind(std::string("1 ") + s.suite + " inline:", 0), 0u) << attribute;
    }
    layer.set("SRTP_Authentication", "0");
    layer.set("Encrypt_RTCP", "0");
    ASSERT_TRUE(layer.buildCryptoAttribute("audio", attribute));
    const std::string tail = " UNAUTHENTICATED_SRTP UNENCRYPTED_SRTCP";
    ASSERT_GE(attribute.size(), tail.size());
    EXPECT_EQ(attribute.substr(attribute.size() - tail.size()), tail);

    // Audio and video have their own key pairs; DTLS-SRTP replaces the audio pair.
    layer.init();
    uint8_t audioKey[16], audioSalt[14], videoKey[16], videoSalt[14];
    layer.getSrtpKeying("audio", audioKey, audioSalt);
    layer.getSrtpKeying("VIDEO", videoKey, videoSalt);
    EXPECT_NE(std::memcmp(audioKey, videoKey, 16), 0);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    layer.setSrtpMasterKey(key);
    layer.getSrtpKeying("audio", audioKey, audioSalt);
    EXPECT_EQ(std::memcmp(audioKey, key, 16), 0);
}

TEST(rtpLayerSharing, SharedCodecReachesSiblingsWithUppersOnly)
{
    captureLayer port("udp");
    port.setInstanceName("udp/4000");
    rtp first, withUpper, withoutUpper;
    port.addProtocol("rtp/audio", &first);
    port.addProtocol("rtp/audio", &withUpper);
    port.addProtocol("rtp/audio", &withoutUpper);
    standInUpper above, aboveFirst;
    withUpper.addProtocol("recorder", &above);
    first.addProtocol("recorder", &aboveFirst);
    first.setPassive(true);
    withUpper.setPassive(true); // both sharing: a shared add does not come back

    auto codec = makeCodecByClassName("g711u");
    ASSERT_TRUE(first.addCodec(codec));
    EXPECT_EQ(first.findCodec("pcmu"), codec);
    EXPECT_EQ(withUpper.findCodec("pcmu"), codec);
    EXPECT_EQ(withoutUpper.findCodec("pcmu"), nullptr);
    EXPECT_EQ(first.findCodecInfo(0)->codecCount(), 1u);
    EXPECT_EQ(withUpper.findCodecInfo(0)->codecCount(), 1u);

    withUpper.removeProtocol("recorder");
    first.removeProtocol("recorder");
    for (const auto& [key, layer] : port.getUppers())
        port.removeProtocol(key);
}

// The address and port the codecs' media descriptions carry come from the ip and udp layers below.
TEST(rtpLayerAddress, FromTheIpAndUdpLayersBelow)
{
    ip network(false);
    udp port(false);
    rtp layer;
    network.setInstanceName("0.0.0.0");
    port.setInstanceName("udp/4000");
    port.setPortRange(3);
    port.setPortSkip(2);
    std::string address, portText;
    int addressRange = 0, addressSkip = 0, portRange = 0, portSkip = 0;
    // Nothing below.
    EXPECT_FALSE(layer.getL3L4Add(address, addressRange, addressSkip, portText, portRange, portSkip));
    layer.setLower(&port);
    port.setLower(&network);
    // An ip layer still waiting for its address.
    EXPECT_FALSE(layer.getL3L4Add(address, addressRange, addressSkip, portText, portRange, portSkip));
    network.setInstanceName("192.0.2.10");
    ASSERT_TRUE(layer.getL3L4Add(address, addressRange, addressSkip, portText, portRange, portSkip));
    EXPECT_EQ(address, "192.0.2.10");
    EXPECT_EQ(portText, "4000");
    EXPECT_EQ(portRange, 3);
    EXPECT_EQ(portSkip, 2);
    EXPECT_EQ(addressRange, network.getRange());
    // A udp layer without its port in the name.
    port.setInstanceName("udp");
    EXPECT_FALSE(layer.getL3L4Add(address, addressRange, addressSkip, portText, portRange, portSkip));
    layer.setLower(nullptr);
    port.setLower(nullptr);
}

// The values each codec gives the SIP stack for its media description.
TEST(rtpLayerAddress, CodecsDescribeTheirMedia)
{
    ip network(false);
    udp port(false);
    rtp layer;
    network.setInstanceName("0.0.0.0");
    port.setInstanceName("udp/4000");
    port.setPortRange(3);
    port.setPortSkip(2);
    layer.setLower(&port);
    port.setLower(&network);

    auto pcmu = makeCodecByClassName("g711u");
    auto events = makeCodecByClassName("rfc4733");
    signaltrans tones;
    codecMediaOffer offer;
    EXPECT_FALSE(pcmu->buildMedia(layer, offer)); // no address yet
    network.setInstanceName("192.0.2.10");

    pcmu->set("Packet_Duration", "30");
    ASSERT_TRUE(pcmu->buildMedia(layer, offer));
    EXPECT_EQ(offer.rtpmapIndex, 10);
    EXPECT_EQ(offer.rate, 8000);
    EXPECT_FALSE(offer.mimeLowercase);
    EXPECT_EQ(offer.mediaType, "audio");
    EXPECT_EQ(offer.profile, "RTP/AVP");
    EXPECT_EQ(offer.packetTime, 30);
    EXPECT_EQ(offer.payloadType, 0);
    EXPECT_EQ(offer.address, "192.0.2.10");
    EXPECT_EQ(offer.port, 4000);
    EXPECT_EQ(offer.portStep, 2);
    EXPECT_EQ(offer.portCount, 3);
    EXPECT_EQ(offer.crypto, "");

    // The telephone-event codec: its own rtpmap, always in lower case, at the layer's packet time.
    ASSERT_TRUE(events->buildMedia(layer, offer));
    EXPECT_EQ(offer.rtpmapIndex, 100);
    EXPECT_TRUE(offer.mimeLowercase);
    EXPECT_EQ(offer.packetTime, 20);
    EXPECT_EQ(offer.payloadType, 101);
    EXPECT_FALSE(tones.buildMedia(layer, offer)); // never offered

    layer.set("Negotiate_SRTP", "1");
    layer.set("Mime_Lowercase", "1");
    ASSERT_TRUE(pcmu->buildMedia(layer, offer));
    EXPECT_EQ(offer.profile, "RTP/SAVP");
    EXPECT_TRUE(offer.mimeLowercase);
    EXPECT_EQ(offer.crypto.rfind("1 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << offer.crypto;
    layer.setLower(nullptr);
    port.setLower(nullptr);
}

class rtpLayerFiles : public test::tempHome {};

TEST_F(rtpLayerFiles, FileListNumbersAndPayloadFiles)
{
    rtp layer;
    ASSERT_TRUE(layer.set("addfile", "a.raw+first"));
    ASSERT_TRUE(layer.set("addfile", "b.raw+second"));
    EXPECT_FALSE(layer.set("addfile", "no plus here"));
    std::string list;
    ASSERT_TRUE(layer.query({"filelist"}, list));
    EXPECT_EQ(list, "1) path:a.raw desc:first\n2) path:b.raw desc:second");
    ASSERT_TRUE(layer.set("delfile", "1"));
    EXPECT_FALSE(layer.set("delfile", "1"));
    // The next number is the list's size plus one: 2, which is taken, so b.raw stays.
    ASSERT_TRUE(layer.set("addfile", "c.raw+third"));
    ASSERT_TRUE(layer.query({"filelist"}, list));
    EXPECT_EQ(list, "2) path:b.raw desc:second");
    // A description with quotes and a backslash is listed escaped and read back as it was set.
    {
        rtp quoted;
        ASSERT_TRUE(quoted.set("addfile", "d.raw+say \"hi\" a\\b"));
        EXPECT_NE(quoted.get().find(" addfile \"d.raw+say \\\"hi\\\" a\\\\b\"\n"), std::string::npos) << quoted.get();
        EXPECT_EQ(lookupListingValue(quoted.get(), "addfile"), "d.raw+say \"hi\" a\\b");
    }

    // A number from the list names its file; any other word is the file name itself. Names
    // resolve inside the home folder.
    std::string result;
    EXPECT_FALSE(layer.query({"loadpayloadstart", "2"}, result));
    std::filesystem::create_directories(home());
    ASSERT_TRUE(writeFile(home() + "b.raw", "payloads"));
    ASSERT_TRUE(writeFile(home() + "c.raw", "payloads"));
    ASSERT_TRUE(layer.query({"loadpayloadstart", "2"}, result));
    EXPECT_EQ(result, "started");
    ASSERT_TRUE(layer.query({"loadpayloadstart", "c.raw"}, result));
    ASSERT_TRUE(layer.query({"loadpayloadstop"}, result));
    EXPECT_EQ(result, "stopped");
    EXPECT_FALSE(layer.query({"loadpayloadstop"}, result));

    ASSERT_TRUE(layer.query({"savepayloadstart", "saved.bin"}, result));
    EXPECT_TRUE(exists(home() + "saved.bin"));
    ASSERT_TRUE(layer.query({"savepayloadstop"}, result));
    // Outside the home and temporary folders nothing is opened.
    EXPECT_FALSE(layer.query({"savepayloadstart", "/etc/vq-payloads.bin"}, result));
    EXPECT_FALSE(layer.query({"savepayloadstart", "../escape.bin"}, result));
    EXPECT_FALSE(exists("/etc/vq-payloads.bin"));
}

// Saved frames come back in order and repeat; a record too long for a frame is skipped whole, so
// the one after it is read in step; a cut record or an empty file gives nothing, without a hang.
TEST_F(rtpLayerFiles, PayloadFilesSaveAndReplayFrames)
{
    std::filesystem::create_directories(home());
    rtp layer;
    std::string result;
    uint8_t frame[rtp::payloadRecordLimit];
    int32_t length = 0;
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
    EXPECT_FALSE(layer.savePayloadFrame(frame, 3));

    ASSERT_TRUE(layer.query({"savepayloadstart", "frames.bin"}, result));
    const std::vector<uint8_t> tooLong(2000, 0xEE);
    EXPECT_TRUE(layer.savePayloadFrame(reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_TRUE(layer.savePayloadFrame(tooLong.data(), int32_t(tooLong.size())));
    EXPECT_TRUE(layer.savePayloadFrame(reinterpret_cast<const uint8_t*>("xy"), 2));
    ASSERT_TRUE(layer.query({"savepayloadstop"}, result));

    ASSERT_TRUE(layer.query({"loadpayloadstart", "frames.bin"}, result));
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(layer.readPayloadFrame(frame, length) ? std::string(reinterpret_cast<char*>(frame), size_t(length))
                                                            : "-");
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "-", "xy", "abc", "-"}));

    // A long record cut short at the end of the file; a short record cut short; an empty file.
    std::string cut = readFile(home() + "frames.bin");
    cut.resize(4 + 3 + 4 + 10);
    ASSERT_TRUE(writeFile(home() + "cut.bin", cut));
    ASSERT_TRUE(writeFile(home() + "cutshort.bin", cut.substr(0, 4 + 2)));
    ASSERT_TRUE(writeFile(home() + "empty.bin", ""));
    ASSERT_TRUE(layer.query({"loadpayloadstart", "cut.bin"}, result));
    EXPECT_TRUE(layer.readPayloadFrame(frame, length));
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
    EXPECT_TRUE(layer.readPayloadFrame(frame, length)); // from the start again
    EXPECT_EQ(length, 3);
    ASSERT_TRUE(layer.query({"loadpayloadstart", "cutshort.bin"}, result));
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
    ASSERT_TRUE(layer.query({"loadpayloadstart", "empty.bin"}, result));
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
    EXPECT_FALSE(layer.readPayloadFrame(frame, length));
}

} // namespace
} // namespace vq
