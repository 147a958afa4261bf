// The tcp layer over the own TCP engine, without a network: segments fed to the layer reach
// the engine, its answers go down to the ip layer tagged with their transport and addressed
// from their own headers, connections raise their events, data climbs with the engine key in
// dash form and goes down again through the layer's Send, and connection records outlive their
// connection in the packets that carry them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "engineFrames.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/tcpEngine.h"
#include "tcpTestUtil.h"

#include <memory>
#include <mutex>
#include <vector>

namespace vq {
namespace {

using test::bytes;
using test::segment;

// An ip layer that keeps what is sent down instead of handing it to lwIP.
class keepingIp : public ip {
public:
    explicit keepingIp(bool v6) : ip(v6) {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard g(m);
        sent.push_back(std::move(packet));
        return 1;
    }
    std::vector<std::unique_ptr<msg>> take()
    {
        std::lock_guard g(m);
        return std::move(sent);
    }
    std::mutex m;
    std::vector<std::unique_ptr<msg>> sent;
};

// Keeps every packet that climbs to it.
class keepingApp : public protocol {
public:
    keepingApp() : protocol("app") {}
    int getIndex(std::string& key, msg&) override
    {
        key = "app";
        return 1;
    }
    int sendUp(msg& packet) override
    {
        kept.push_back(std::make_unique<msg>(packet));
        return 2;
    }
    std::vector<std::unique_ptr<msg>> kept;
};

struct engineStack : ::testing::TestWithParam<bool> {
    void SetUp() override
    {
        v6 = GetParam();
        ipLayer = std::make_unique<keepingIp>(v6);
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol(v6 ? "2001:db8::10" : "192.0.2.10", ipLayer.get());
        layer = std::make_unique<tcp>();
        ipLayer->addProtocol("tcp/8080", layer.get());
        layer->addProtocol("app", &app);
        events.attach(*layer);
        std::lock_guard g(layer->engineLock());
        if (v6) {
            tcpEngine6ResetConnections();
            tcpEngine6SetIss(5000);
            tcpEngine6Listen(htons(8080));
        } else {
            tcpEngineResetConnections();
            tcpEngineSetIss(5000);
            tcpEngineListen(htons(8080));
        }
    }
    void TearDown() override
    {
        {
            std::lock_guard g(layer->engineLock());
            if (v6) {
                tcpEngine6Init();
                tcpEngine6.issFixed = false;
            } else {
                tcpEngineInit();
                tcpEngine.issFixed = false;
            }
        }
        layer->removeProtocol("app");
        ipLayer->removeProtocol("tcp/8080");
        layer.reset();
    }

    const uint8_t* peer() const { return v6 ? peer6 : peer4; }
    const uint8_t* host() const { return v6 ? host6 : host4; }
    std::string key() const { return v6 ? "2001:db8::1:40000-2001:db8::10:8080" : "192.0.2.1:40000-192.0.2.10:8080"; }

    segment seg(uint8_t flags, uint32_t sequence, uint32_t acknowledgement, const std::string& data = std::string())
    {
        segment s;
        s.v6 = v6;
        std::memcpy(s.source, peer(), 16);
        std::memcpy(s.destination, host(), 16);
        s.flags = flags;
        s.sequence = sequence;
        s.acknowledgement = acknowledgement;
        s.data.assign(data.begin(), data.end());
        return s;
    }
    // A frame as the ip layer passes it up: the whole frame, the read offset at the transport.
    void feed(const bytes& frame, const char* tag = "tcp")
    {
        auto packet = std::make_unique<msg>();
        packet->setData(frame.data(), int(frame.size()));
        packet->setReadOffset(14 + (v6 ? 40 : 20));
        packet->setProtocol(tag);
        packet->setL3Source(v6 ? "2001:db8::1" : "192.0.2.1");
        packet->setL3Destination(v6 ? "2001:db8::10" : "192.0.2.10");
        layer->in(std::move(packet), true);
    }

    static constexpr uint8_t peer4[16] = {192, 0, 2, 1};
    static constexpr uint8_t host4[16] = {192, 0, 2, 10};
    static constexpr uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr uint8_t host6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

    bool v6 = false;
    protocol wire{"phy"};
    ethernet eth{1};
    std::unique_ptr<keepingIp> ipLayer;
    std::unique_ptr<tcp> layer;
    keepingApp app;
    test::eventLog events;
};

INSTANTIATE_TEST_SUITE_P(variants, engineStack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

TEST_P(engineStack, aConnectionCarriesDataBothWaysAndItsRecordOutlivesIt)
{
    segment syn = seg(0x02, 1000, 0);
    syn.options = {2, 4, 0x05, 0xb4};
    feed(test::tcpFrame(syn));
    auto sent = ipLayer->take();
    ASSERT_EQ(sent.size(), 1u);
    const msg& synAck = *sent[0];
    EXPECT_EQ(synAck.getProtocol(), "tcp");
    ASSERT_EQ(synAck.getLength(-1), 24);
    EXPECT_EQ(synAck.getData(-1)[13], 0x12);
    EXPECT_EQ(test::mssOption(synAck.getData(-1)), v6 ? 3926 : 3946);
    EXPECT_EQ(synAck.getL3Source(), v6 ? "2001:db8::10" : "192.0.2.10");
    EXPECT_EQ(synAck.getL3Destination(), v6 ? "2001:db8::1" : "192.0.2.1");
    EXPECT_EQ(synAck.getL4Source(), "8080");
    EXPECT_EQ(synAck.getL4Destination(), "40000");
    EXPECT_EQ(synAck.getAccessId(), key());

    feed(test::tcpFrame(seg(0x10, 1001, 5001)));
    EXPECT_TRUE(ipLayer->take().empty());
    EXPECT_EQ(events.count({"connected " + key()}), 1);

    feed(test::tcpFrame(seg(0x18, 1001, 5001, "hello")));
    ASSERT_EQ(app.kept.size(), 1u);
    const msg& data = *app.kept[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.getData(-1)), size_t(data.getLength(-1))), "hello");
    EXPECT_EQ(data.getProtocol(), "pass");
    EXPECT_EQ(data.getAccessId(), key());
    EXPECT_EQ(data.getL3Source(), v6 ? "2001:db8::1" : "192.0.2.1");
    EXPECT_EQ(data.getL4Source(), "40000");
    ASSERT_NE(data.getConnection(), nullptr);
    auto pureAck = ipLayer->take();
    ASSERT_EQ(pureAck.size(), 1u);
    EXPECT_EQ(pureAck[0]->getData(-1)[13], 0x10);
    EXPECT_EQ(pureAck[0]->getConnection(), data.getConnection());

    std::string stats;
    ASSERT_TRUE(layer->getStats(stats, ""));
    EXPECT_NE(stats.find("\nConnection_List"), std::string::npos);
    ASSERT_TRUE(layer->getStats(stats, "Connection_List"));
    EXPECT_EQ(stats, key());

    // "Send" addressed to the idle connection leaves at once.
    std::string reply;
    layer->setAccessId(key());
    ASSERT_TRUE(layer->query({"Send", "414243"}, reply));
    EXPECT_EQ(reply, "sent");
    auto out = ipLayer->take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->getLength(-1), 23);
    EXPECT_EQ(out[0]->getData(-1)[13], 0x18);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0]->getData(-1) + 20), 3), "ABC");

    feed(test::tcpFrame(seg(0x11, 1006, 5004)));
    EXPECT_EQ(events.count({"terminated " + key()}), 2);   // the event and the peer event
    EXPECT_TRUE(layer->engineKeys().empty());
    auto* record = static_cast<tcpConnection*>(data.getConnection());
    EXPECT_EQ(record->key, v6 ? "2001:db8::1:40000/2001:db8::10:8080" : "192.0.2.1:40000/192.0.2.10:8080");
    EXPECT_EQ(record->remotePort, "40000");
}

// A peer whose segment size (its MSS option) or window is below the layer's 1400-byte chunks
// gets the data in segments of its size, every byte once and in order.
TEST_P(engineStack, dataGoesOutWholeInSegmentsOfThePeersSize)
{
    for (const bool byWindow : {false, true}) {
        SCOPED_TRACE(byWindow ? "small window" : "small MSS");
        const uint32_t peerIss = byWindow ? 3000 : 1000;
        segment syn = seg(0x02, peerIss, 0);
        syn.sourcePort = byWindow ? 40001 : 40000;
        syn.options = byWindow ? bytes{2, 4, 0x05, 0xb4} : bytes{2, 4, 0x02, 0x18};   // 1460 or 536
        feed(test::tcpFrame(syn));
        auto synAck = ipLayer->take();
        ASSERT_EQ(synAck.size(), 1u);
        const uint32_t ourIss = test::be32(synAck[0]->getData(-1) + 4);
        segment ack = seg(0x10, peerIss + 1, ourIss + 1);
        ack.sourcePort = syn.sourcePort;
        feed(test::tcpFrame(ack));
        if (byWindow) {
            // The window the peer announces once the connection stands.
            ack.window = 600;
            feed(test::tcpFrame(ack));
        }
        ASSERT_TRUE(ipLayer->take().empty());

        std::string data(3000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char('a' + i % 26);
        std::string hex;
        for (unsigned char c : data) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        std::string reply;
        const std::string port = byWindow ? "40001" : "40000";
        layer->setAccessId(v6 ? "2001:db8::1:" + port + "-2001:db8::10:8080" : "192.0.2.1:" + port + "-192.0.2.10:8080");
        ASSERT_TRUE(layer->query({"Send", hex}, reply));

        std::string received;
        for (int round = 0; round < 20 && received.size() < data.size(); ++round) {
            auto out = ipLayer->take();
            ASSERT_EQ(out.size(), 1u);
            const uint8_t* segmentBytes = out[0]->getData(-1);
            const int payload = out[0]->getLength(-1) - 20;
            ASSERT_GT(payload, 0);
            EXPECT_LE(payload, byWindow ? 600 : 536);
            ASSERT_EQ(test::be32(segmentBytes + 4), ourIss + 1 + received.size());
            received.append(reinterpret_cast<const char*>(segmentBytes + 20), size_t(payload));
            segment next = seg(0x10, peerIss + 1, uint32_t(ourIss + 1 + received.size()));
            next.sourcePort = syn.sourcePort;
            if (byWindow)
                next.window = 600;
            feed(test::tcpFrame(next));
        }
        EXPECT_EQ(received, data);
    }
}

// A layer above that answers the data delivered to it has its answer sent at once, after the
// acknowledgement of what it received (the delivery comes after the engine's run).
TEST_P(engineStack, anAnswerGivenDuringDeliveryLeavesAtOnceAfterTheAcknowledgement)
{
    class answeringApp : public protocol {
    public:
        answeringApp() : protocol("app") {}
        int getIndex(std::string& key, msg&) override
        {
            key = "app";
            return 1;
        }
        int sendUp(msg& packet) override
        {
            auto answer = std::make_unique<msg>();
            answer->setData(reinterpret_cast<const uint8_t*>("pong"), 4);
            answer->setAccessId(packet.getAccessId());
            getLower()->down(this, std::move(answer));
            return 2;
        }
    } answering;
    layer->removeProtocol("app");
    layer->addProtocol("app", &answering);

    segment syn = seg(0x02, 1000, 0);
    feed(test::tcpFrame(syn));
    ASSERT_EQ(ipLayer->take().size(), 1u);
    feed(test::tcpFrame(seg(0x10, 1001, 5001)));
    feed(test::tcpFrame(seg(0x18, 1001, 5001, "ping")));
    auto out = ipLayer->take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->getLength(-1), 20);
    EXPECT_EQ(test::be32(out[0]->getData(-1) + 8), 1005u);
    ASSERT_EQ(out[1]->getLength(-1), 24);
    EXPECT_EQ(test::be32(out[1]->getData(-1) + 4), 5001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[1]->getData(-1) + 20), 4), "pong");
    layer->removeProtocol("app");
    layer->addProtocol("app", &app);
}

TEST_P(engineStack, aResetForNoConnectionIsConsumedWithoutAnswer)
{
    feed(test::tcpFrame(seg(0x14, 1000, 1)));
    EXPECT_TRUE(ipLayer->take().empty());
    // A segment of the wrong tag is not taken by the layer at all.
    std::string key;
    msg udpPacket;
    udpPacket.setProtocol("udp");
    EXPECT_EQ(layer->getIndex(key, udpPacket), 0);
}

TEST_P(engineStack, anEchoRequestIsAnsweredAsIcmp)
{
    feed(test::echoRequest(v6, peer(), host(), 9), v6 ? "icmp6" : "icmp");
    auto sent = ipLayer->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getProtocol(), v6 ? "icmp6" : "icmp");
    EXPECT_EQ(sent[0]->getData(-1)[0], v6 ? 129 : 0);
    EXPECT_EQ(sent[0]->getL3Destination(), v6 ? "2001:db8::1" : "192.0.2.1");
}

} // namespace
} // namespace vq
