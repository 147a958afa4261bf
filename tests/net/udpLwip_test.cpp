// The udp layer over lwIP endpoints, on an ip layer whose frames go to a recording wire: binding
// on the announced address, receiving datagrams with their events, and sending from the endpoint
// of the source port.
#include <gtest/gtest.h>

#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ethernet.h"
#include "net/ip.h"
#include "net/netTestLayers.h"
#include "net/udp.h"
#include "net/udpTestLayers.h"

#include "lwip/tcpip.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

using test::appLayer;
using test::bytes;
using test::netWire;

constexpr uint8_t ownMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t peerMac[6] = {0x02, 0, 0, 0, 0, 0x99};

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// An Ethernet/IPv4/UDP frame from 10.0.0.2 to 10.0.0.1 (UDP checksum left out).
bytes frameTo(uint16_t port, const std::string& payload, uint16_t sourcePort = 40000)
{
    bytes f(ownMac, ownMac + 6);
    f.insert(f.end(), peerMac, peerMac + 6);
    f.insert(f.end(), {0x08, 0x00});
    size_t total = 28 + payload.size();
    bytes iph = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    uint16_t c = checksum(iph.data(), iph.size());
    iph[10] = uint8_t(c >> 8);
    iph[11] = uint8_t(c);
    f.insert(f.end(), iph.begin(), iph.end());
    size_t ulen = 8 + payload.size();
    f.insert(f.end(), {uint8_t(sourcePort >> 8), uint8_t(sourcePort), uint8_t(port >> 8), uint8_t(port),
                       uint8_t(ulen >> 8), uint8_t(ulen), 0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A wire that records frames under a lock (lwIP's thread sends them).
class lockedWire : public netWire {
public:
    std::mutex m;
    std::atomic<bool> broken{false};   // the link takes nothing
    int sendDown(std::unique_ptr<msg> packet) override
    {
        if (broken) return 0;
        std::lock_guard g(m);
        return netWire::sendDown(std::move(packet));
    }
    std::vector<bytes> frames()
    {
        std::lock_guard g(m);
        return sent;
    }
};

struct lwipStack : ::testing::Test {
    lockedWire wire;
    ethernet eth;
    ip ipLayer;
    udp layer;
    appLayer app;
    std::mutex eventMutex;
    std::vector<std::string> events;

    void build(int32_t range, int32_t skip, uint16_t base = 5060)
    {
        wire.addProtocol("02:00:00:00:00:01", &eth);
        ipLayer.setMask("255.255.255.0");
        eth.addProtocol("10.0.0.1", &ipLayer);
        layer.setPortRange(range);
        layer.setPortSkip(skip);
        key = "udp/" + std::to_string(base);
        ipLayer.addProtocol(key, &layer);
        layer.addProtocol("app", &app);
        layer.setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(eventMutex);
                events.push_back(line);
            },
            nullptr);
        ASSERT_TRUE(ipLayer.init());
        ASSERT_TRUE(layer.init());
    }
    std::string key;
    void TearDown() override
    {
        layer.close();
        // The ip layer reports its interfaces going down to the layers above it as it goes.
        ipLayer.removeProtocol(key);
    }
    std::vector<std::string> eventLines()
    {
        std::lock_guard g(eventMutex);
        return events;
    }
    // The UDP datagrams that left on the wire: source port, destination port and payload.
    std::vector<std::tuple<int, int, std::string>> datagramsOut(int atLeast)
    {
        std::vector<std::tuple<int, int, std::string>> out;
        for (int i = 0; i < 200; ++i) {
            out.clear();
            for (const bytes& f : wire.frames()) {
                if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17) continue;
                size_t at = 14 + size_t(f[14] & 0x0f) * 4;
                int length = f[at + 4] << 8 | f[at + 5];
                out.emplace_back(f[at] << 8 | f[at + 1], f[at + 2] << 8 | f[at + 3],
                                 std::string(f.begin() + long(at + 8), f.begin() + long(at) + length));
            }
            if (int(out.size()) >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
};

TEST_F(lwipStack, rangeIsBoundWithoutTheReservedPortsAndRebindingReplacesTheEndpoints)
{
    build(4, 1, 5351);
    const std::vector<uint16_t> expected = {5351, 5352, 5354};   // 5353 is left to the mDNS responder
    EXPECT_EQ(layer.endpointPorts(), expected);
    layer.onNotification("NewAddress", &ipLayer, nullptr);
    layer.onNotification("NewAddress", &ipLayer, nullptr);
    EXPECT_EQ(layer.endpointPorts(), expected);
    layer.onNotification("Other", &ipLayer, nullptr);
    EXPECT_EQ(layer.endpointPorts(), expected);
    layer.close();
    EXPECT_TRUE(layer.endpointPorts().empty());
}

TEST_F(lwipStack, datagramReachesTheLayerAboveWithRecvAndDataEvents)
{
    build(10, 2);
    EXPECT_EQ(layer.endpointPorts().size(), 10u);
    auto frame = test::packetOfBytes(frameTo(5078, "Hi!", 41000));
    wire.in(std::move(frame), true);
    ASSERT_TRUE(app.waitCount(1));
    auto got = app.kept()[0];
    EXPECT_EQ(test::textOf(got.payload), "Hi!");
    EXPECT_EQ(got.l3Source, "10.0.0.2");
    EXPECT_EQ(got.l3Destination, "10.0.0.1");
    EXPECT_EQ(got.l4Source, "41000");
    EXPECT_EQ(got.l4Destination, "5078");
    EXPECT_EQ(got.accessId, "10.0.0.2+41000");
    EXPECT_EQ(layer.getPeerKey(), "10.0.0.2+41000");

    const std::string id = layer.getId();
    const std::string peer = id + "/10.0.0.1+5078-0.0.0.0+0";
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.size() < 4; ++i) {
        lines = eventLines();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> expected = {"event " + id + " recv 3\n", "event " + peer + " recv 3\n",
                                               "event " + id + " data 486921\n", "event " + peer + " data 486921\n"};
    EXPECT_EQ(lines, expected);
}

// The received datagram's lines where they are written: to the agent's callback, and into the
// layer's log at level 7 without one; under "No_Events" none, and the datagram still climbs.
TEST_F(lwipStack, receivedDataIsReportedAsHexWhereverItsLinesAreWritten)
{
    build(1, 1);
    const std::string log = ::testing::TempDir() + "udpReceivedData.log";
    const std::string id = layer.getId();
    const std::string peer = id + "/10.0.0.1+5060-0.0.0.0+0";
    const std::string payload("\x00\x7f\x80\xff" "a", 5);
    const struct {
        const char* noEvents;
        bool callback, logging;
        bool lines;
    } rows[] = {{"0", true, false, true}, {"1", true, true, false}, {"0", false, true, true}};
    size_t delivered = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("No_Events ") + row.noEvents + (row.callback ? " callback" : "") +
                     (row.logging ? " log" : ""));
        ASSERT_TRUE(layer.set("No_Events", row.noEvents));
        if (!row.callback) layer.setEventCallback(nullptr, nullptr);
        if (row.logging) {
            layer.setLogFile(logFileHandle::open(log));
            layer.setLogLevel(7);
        }
        {
            std::lock_guard g(eventMutex);
            events.clear();
        }
        wire.in(test::packetOfBytes(frameTo(5060, payload, 41000)), true);
        ASSERT_TRUE(app.waitCount(++delivered));
        const std::vector<std::string> expected = {"event " + id + " recv 5\n", "event " + peer + " recv 5\n",
                                                   "event " + id + " data 007F80FF61\n",
                                                   "event " + peer + " data 007F80FF61\n"};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (row.callback) {
            EXPECT_EQ(eventLines(), row.lines ? expected : std::vector<std::string>{});
        }
        if (row.logging) {
            layer.setLogLevel(0);
            layer.setLogFile(nullptr);
            std::string text;
            if (FILE* f = std::fopen(log.c_str(), "r")) {
                char chunk[4096];
                size_t n;
                while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
                std::fclose(f);
            }
            for (const std::string& line : expected) {
                EXPECT_EQ(text.find(line.substr(0, line.size() - 1)) != std::string::npos, row.lines)
                    << line << text;
            }
        }
    }
    std::remove(log.c_str());
}

// An upper layer that makes the udp layer bind afresh while a datagram climbs to it, which
// removes the endpoint that received the datagram.
class rebindingApp : public appLayer {
public:
    udp* below = nullptr;
    ip* network = nullptr;
    int sendUp(msg& packet) override
    {
        below->onNotification("NewAddress", network, nullptr);
        return appLayer::sendUp(packet);
    }
};

TEST_F(lwipStack, endpointRemovedDuringTheDeliveryStillNamesTheEvents)
{
    build(1, 1);
    rebindingApp rebinder;
    rebinder.below = &layer;
    rebinder.network = &ipLayer;
    layer.removeProtocol("app");
    layer.addProtocol("app", &rebinder);
    wire.in(test::packetOfBytes(frameTo(5060, "Hi!")), true);
    ASSERT_TRUE(rebinder.waitCount(1));
    const std::string peerLine = "event " + layer.getId() + "/10.0.0.1+5060-0.0.0.0+0 data 486921\n";
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && std::find(lines.begin(), lines.end(), peerLine) == lines.end(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lines = eventLines();
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), peerLine), lines.end());
    EXPECT_EQ(layer.endpointPorts(), std::vector<uint16_t>{5060});
    layer.removeProtocol("app");
}

TEST_F(lwipStack, datagramToAClosedPortIsAnsweredWithPortUnreachable)
{
    build(10, 2);
    wire.in(test::packetOfBytes(frameTo(5061, "closed")), true);
    bool unreachable = false;
    for (int i = 0; i < 200 && !unreachable; ++i) {
        for (const bytes& f : wire.frames())
            if (f.size() >= 36 && f[23] == 1 && f[34] == 3 && f[35] == 3) unreachable = true;
        if (!unreachable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(unreachable) << "no ICMP port unreachable left on the wire";
    EXPECT_TRUE(app.kept().empty());
}

TEST_F(lwipStack, sendingLeavesFromTheEndpointOfTheSourcePort)
{
    build(3, 2);
    auto send = [&](const std::string& text, const std::string& sourcePort) {
        auto m = std::make_unique<msg>();
        m->setData(text.data(), int(text.size()));
        m->setL3Destination("255.255.255.255");
        m->setL4Destination("7000");
        m->setL4Source(sourcePort);
        return layer.down(nullptr, std::move(m));
    };
    EXPECT_EQ(send("third", "5064"), 1);
    EXPECT_EQ(send("first", ""), 1);
    EXPECT_EQ(send("outside", "5066"), 0);
    EXPECT_EQ(send("between", "5061"), 0);
    auto out = datagramsOut(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::make_tuple(5064, 7000, std::string("third")));
    EXPECT_EQ(out[1], std::make_tuple(5060, 7000, std::string("first")));
    auto lines = eventLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event " + layer.getId() + "/10.0.0.1+5064-0.0.0.0+0 sent 5\n"),
              lines.end());
}

// A datagram that does not leave is reported as not sent, without a "sent" event: when the
// link below refuses the frame, and when it is too large for UDP (Inject_Raw_Data and a script's
// Send included).
TEST_F(lwipStack, aDatagramThatDoesNotLeaveIsNotReportedAsSent)
{
    build(1, 1);
    auto send = [&](const std::string& text) {
        auto m = std::make_unique<msg>();
        m->setData(text.data(), int(text.size()));
        m->setL3Destination("255.255.255.255");
        m->setL4Destination("7000");
        return layer.down(nullptr, std::move(m));
    };
    auto sentEvents = [&] {
        auto lines = eventLines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find(" sent ") != std::string::npos; });
    };
    wire.broken = true;
    EXPECT_EQ(send("lost"), 0);
    EXPECT_EQ(sentEvents(), 0);

    wire.broken = false;
    std::string reply;
    for (const size_t size : {size_t(65508), size_t(65535), size_t(70000)}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(layer.query({"Inject_Raw_Data", "empty", "255.255.255.255", "7000", std::string(size, 'x')}, reply));
        // The refusal tells why.
        EXPECT_EQ(reply, "not sent: udp " + layer.getId() + ": a datagram of " + std::to_string(size) +
                             " bytes is longer than UDP carries (65507)");
        EXPECT_EQ(sentEvents(), 0);
        EXPECT_EQ(send(std::string(size, 'x')), 0);
        EXPECT_EQ(sentEvents(), 0);
    }

    // A script's send ("Send,<hex>,<address>,<port>") above that size is refused as well, and
    // one that leaves is answered "ok".
    const auto hexSend = [&](size_t size) {
        std::string hex;
        for (size_t i = 0; i < size; ++i) hex += "7a";
        return layer.query({"Send," + hex + ",255.255.255.255,7000"}, reply);
    };
    reply.clear();
    EXPECT_FALSE(hexSend(70000));
    EXPECT_NE(reply.find("longer than UDP carries"), std::string::npos) << reply;
    EXPECT_EQ(sentEvents(), 0);
    EXPECT_TRUE(hexSend(3));
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(sentEvents(), 2);

    // The largest datagram IPv4 carries leaves in fragments and is reported.
    std::string largest(65507, 'y');
    EXPECT_TRUE(layer.query({"Inject_Raw_Data", "empty", "255.255.255.255", "7000", largest}, reply));
    EXPECT_EQ(reply, "65507 bytes sent");
    EXPECT_EQ(sentEvents(), 4);   // own and peer event of each datagram that left
}

// A udp layer that goes before its ip layer leaves the ip layer's "NewAddress" list, so the next
// address change does not reach it.
TEST_F(lwipStack, aUdpLayerThatGoesLeavesTheAddressNotifications)
{
    build(1, 1);
    auto extra = std::make_unique<udp>();
    ipLayer.addProtocol("udp/6000", extra.get());
    ASSERT_TRUE(extra->init());
    auto subscribed = [&](protocol* p) {
        auto lists = ipLayer.getSubscribers();
        auto& list = lists["NewAddress"];
        return std::find(list.begin(), list.end(), p) != list.end();
    };
    EXPECT_TRUE(subscribed(extra.get()));
    ipLayer.removeProtocol("udp/6000");
    protocol* gone = extra.get();
    extra.reset();
    EXPECT_FALSE(subscribed(gone));
    EXPECT_TRUE(subscribed(&layer));
    ipLayer.setName("10.0.0.1");   // announces the address to the layers still subscribed
    EXPECT_EQ(layer.endpointPorts(), std::vector<uint16_t>{5060});
}

// A udp layer with a listener above it is removed, as the agent removes layers, while
// datagrams for it arrive through lwIP: nothing reaches the layers once they are gone.
TEST_F(lwipStack, aUdpLayerRemovedUnderTrafficIsNeverReachedAfterwards)
{
    build(1, 1);
    for (int round = 0; round < 100; ++round) {
        auto extra = std::make_unique<udp>();
        auto listener = std::make_unique<appLayer>();
        ipLayer.addProtocol("udp/6000", extra.get());
        extra->addProtocol("app", listener.get());
        ASSERT_TRUE(extra->init());
        std::atomic<bool> stop{false};
        std::atomic<int> injected{0};
        std::thread traffic([&] {
            while (!stop) {
                wire.in(test::packetOfBytes(frameTo(6000, "round")), true);
                ++injected;
            }
        });
        while (injected < 5)
            std::this_thread::yield();
        // The agent's order: the layer stops, closes its endpoints (lwIP delivers to it no
        // more), leaves the layer below and the registry, and goes.
        extra->terminate();
        extra->close();
        ipLayer.removeProtocol("udp/6000");
        extra->retire();
        extra.reset();
        listener.reset();
        stop = true;
        traffic.join();
    }
    // The layer that stays still receives.
    wire.in(test::packetOfBytes(frameTo(5060, "after")), true);
    ASSERT_TRUE(app.waitCount(1));
}

// A destination port is a 16-bit number: anything else is refused and the port kept.
TEST(udpLayer, aDestinationPortOutOfRangeIsRefused)
{
    udp layer;
    const std::string id = layer.getId();
    ASSERT_TRUE(layer.set("Dest_Port", "7001"));
    for (const char* value : {"70000", "-1", "99999", "65536", "5060x", "", "abc"}) {
        EXPECT_FALSE(layer.set("Dest_Port", value)) << value;
        EXPECT_NE(layer.get().find("set " + id + " Dest_Port 7001\n"), std::string::npos) << value;
    }
    for (const char* value : {"0", "65535", "5060"}) {
        EXPECT_TRUE(layer.set("Dest_Port", value)) << value;
        EXPECT_NE(layer.get().find("set " + id + " Dest_Port " + std::string(value) + "\n"), std::string::npos) << value;
    }
}

TEST_F(lwipStack, missingDestinationPortAndAddressComeFromTheParameters)
{
    build(1, 1);
    ipLayer.setDestAddress("255.255.255.255");
    layer.set("Dest_Port", "7001");
    auto m = std::make_unique<msg>();
    m->setData("dp", 2);
    EXPECT_EQ(layer.down(nullptr, std::move(m)), 1);
    auto out = datagramsOut(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::make_tuple(5060, 7001, std::string("dp")));
}

// Datagrams that leave through lwIP are counted as sent on the udp layer, once each, whether a
// layer above sent them or the layer itself; one that does not leave is not counted.
TEST_F(lwipStack, datagramsThatLeaveAreCountedAsSentOnTheLayer)
{
    build(1, 1);
    auto datagram = [](const std::string& text) {
        auto m = std::make_unique<msg>();
        m->setData(text.data(), int(text.size()));
        m->setL3Destination("255.255.255.255");
        m->setL4Destination("7000");
        return m;
    };
    auto stat = [](protocol& l, const char* name) {
        std::string value;
        EXPECT_TRUE(l.getStats(value, name));
        return value;
    };
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "0");
    EXPECT_EQ(layer.down(&app, datagram("from-app")), 1);
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "1");
    EXPECT_EQ(stat(app, "Downstream_Packet_Count"), "1");   // the sender still counts its own
    EXPECT_EQ(layer.down(nullptr, datagram("own")), 1);
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "2");

    wire.broken = true;
    EXPECT_EQ(layer.down(&app, datagram("lost")), 0);
    EXPECT_EQ(layer.down(nullptr, datagram("lost")), 0);
    std::string reply;
    EXPECT_FALSE(layer.query({"Inject_Raw_Data", "empty", "255.255.255.255", "7000", "lost"}, reply));
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "2");

    wire.broken = false;
    EXPECT_TRUE(layer.query({"Inject_Raw_Data", "empty", "255.255.255.255", "7000", "xyz"}, reply));
    EXPECT_EQ(stat(layer, "Downstream_Packet_Count"), "3");
    EXPECT_NE(stat(layer, "Downstream_Last_Packet").find("78 79 7A"), std::string::npos)
        << stat(layer, "Downstream_Last_Packet");
    EXPECT_EQ(datagramsOut(3).size(), 3u);
}

// The ip layer books each datagram it sends once, with the datagram's own bytes, when its frame
// leaves: a broadcast at once, a unicast once lwIP has resolved the next hop (the ARP exchange
// before it is the link's, not the ip layer's), and nothing that the link refuses.
TEST_F(lwipStack, theIpLayerBooksEachDatagramWhenItsFrameLeaves)
{
    build(1, 1);
    auto send = [&](const std::string& text, const std::string& destination) {
        auto m = std::make_unique<msg>();
        m->setData(text.data(), int(text.size()));
        m->setL3Destination(destination);
        m->setL4Destination("7000");
        return layer.down(nullptr, std::move(m));
    };
    // The IPv4 datagrams on the wire against the ip layer's bookings, read together under lwIP's
    // core lock (frames leave and are booked under it).
    auto bookingsMatchTheWire = [&](size_t datagramsExpected) {
        LOCK_TCPIP_CORE();
        std::string count;
        EXPECT_TRUE(ipLayer.getStats(count, "Downstream_Packet_Count"));
        const bytes last = ipLayer.getLastDownPacket().bytes;
        const std::vector<bytes> frames = wire.frames();
        UNLOCK_TCPIP_CORE();
        std::vector<bytes> datagrams;
        for (const bytes& f : frames)
            if (f.size() > 14 && f[12] == 0x08 && f[13] == 0x00) datagrams.emplace_back(f.begin() + 14, f.end());
        EXPECT_EQ(datagrams.size(), datagramsExpected);
        EXPECT_EQ(count, std::to_string(datagrams.size()));
        if (!datagrams.empty()) {
            EXPECT_EQ(last, datagrams.back());
        }
    };

    ASSERT_EQ(send("to all", "255.255.255.255"), 1);
    bookingsMatchTheWire(1);
    EXPECT_EQ(ipLayer.getLastDownPacket().getLength(), 20 + 8 + 6);

    // A unicast datagram waits for the peer's address; the ARP request is not the ip layer's.
    ASSERT_EQ(send("to one", "10.0.0.2"), 1);
    auto arpRequested = [&] {
        for (const bytes& f : wire.frames())
            if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) return true;
        return false;
    };
    ASSERT_TRUE(arpRequested());
    bookingsMatchTheWire(1);

    // The answer lets it leave, and it is booked then.
    bytes arp = {0, 1, 0x08, 0x00, 6, 4, 0, 2};
    arp.insert(arp.end(), peerMac, peerMac + 6);
    arp.insert(arp.end(), {10, 0, 0, 2});
    arp.insert(arp.end(), ownMac, ownMac + 6);
    arp.insert(arp.end(), {10, 0, 0, 1});
    wire.in(test::packetOfBytes(test::frameOf(bytes(ownMac, ownMac + 6), bytes(peerMac, peerMac + 6), 0x0806, arp)),
            true);
    auto out = datagramsOut(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], std::make_tuple(5060, 7000, std::string("to one")));
    bookingsMatchTheWire(2);

    // A datagram the link refuses has not been sent.
    wire.broken = true;
    EXPECT_EQ(send("lost", "255.255.255.255"), 0);
    wire.broken = false;
    bookingsMatchTheWire(2);
}

} // namespace
} // namespace vq
