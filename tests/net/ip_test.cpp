// The ip layer over an ethernet layer and a test wire: interfaces per address, events,
// demultiplexing keys, lwIP answering ARP, sender pinning, sending, overlap and close.
#include <gtest/gtest.h>

#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "net/ethernet.h"
#include "net/ip.h"
#include "net/ipTestUtil.h"
#include "net/netTestLayers.h"

#include "link/lowLevelIf.h"
#include "link/lowLevelVirtualIf.h"

#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

namespace vq {
namespace {

using test::frameBytes;
using test::lockedWire;
using test::newAddressWatcher;

constexpr uint64_t stackMac = 0x020000000010;
constexpr uint64_t peerMac = 0x001122334455;
constexpr uint8_t peerIp[4] = {192, 168, 21, 1};

// Runs fn under lwIP's core lock.
template <typename Fn>
auto underCore(Fn fn)
{
    LOCK_TCPIP_CORE();
    auto result = fn();
    UNLOCK_TCPIP_CORE();
    return result;
}

int staticEntriesFor(const uint8_t address[4], uint64_t mac)
{
    return underCore([&] {
        int found = 0;
        frameBytes wanted = test::macBytes(mac);
        for (size_t slot = 0; slot < ARP_TABLE_SIZE; ++slot) {
            ip4_addr_t* a;
            struct netif* n;
            struct eth_addr* e;
            if (etharp_get_entry(slot, &a, &n, &e) && std::memcmp(&a->addr, address, 4) == 0 &&
                std::memcmp(e->addr, wanted.data(), 6) == 0)
                ++found;
        }
        return found;
    });
}

bool listed(struct netif* wanted)
{
    return underCore([&] {
        struct netif* each;
        NETIF_FOREACH(each)
        {
            if (each == wanted) return true;
        }
        return false;
    });
}

// An IPv4 frame from the peer to dest, protocol 17, with a 20-byte header and 8 zero bytes.
frameBytes ipv4Frame(uint64_t sourceMac, const uint8_t source[4], const uint8_t destination[4])
{
    frameBytes f = test::macBytes(stackMac);
    test::append(f, test::macBytes(sourceMac));
    test::append(f, {0x08, 0x00, 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0});
    f.insert(f.end(), source, source + 4);
    f.insert(f.end(), destination, destination + 4);
    f.resize(14 + 28, 0);
    return f;
}

struct ipStack : ::testing::Test {
    lockedWire wire;
    ethernet eth{3};
    std::unique_ptr<ip> layer;
    newAddressWatcher watcher;
    std::mutex eventLock;
    std::vector<std::string> events;

    void build(const std::string& address, int range, bool ipv6 = false)
    {
        wire.addProtocol(std::string("02:00:00:00:00:10"), &eth);
        layer = std::make_unique<ip>(ipv6);
        eth.addProtocol(address, layer.get());
        layer->setRange(range);
        layer->setMask("255.255.255.0");
        layer->setDefaultGateway("192.168.21.1");
        layer->setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(eventLock);
                events.push_back(line);
            },
            nullptr);
        layer->subscribeNewAddress(&watcher);
        eth.init();
    }
    int countEvents(const std::string& text)
    {
        std::lock_guard g(eventLock);
        return int(std::count_if(events.begin(), events.end(),
                                 [&](const std::string& e) { return e.find(text) != std::string::npos; }));
    }
    void TearDown() override
    {
        if (layer) layer->close();
    }
};

TEST_F(ipStack, aRangeGetsOneUpInterfacePerAddressAndAnnouncesEach)
{
    build("192.168.21.10", 3);
    EXPECT_EQ(watcher.count, 1);   // subscribed while an address is present: told at once
    ASSERT_TRUE(layer->init());
    ASSERT_EQ(layer->netifCount(), 3u);
    for (int i = 0; i < 3; ++i) {
        struct netif* n = layer->getNetif(i);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(listed(n));
        uint8_t expected[4] = {192, 168, 21, uint8_t(10 + i)};
        EXPECT_EQ(std::memcmp(&netif_ip4_addr(n)->addr, expected, 4), 0) << i;
        EXPECT_EQ(ip4addr_ntoa(netif_ip4_netmask(n)), std::string("255.255.255.0"));
        EXPECT_EQ(ip4addr_ntoa(netif_ip4_gw(n)), std::string("192.168.21.1"));
        EXPECT_TRUE(netif_is_up(n) && netif_is_link_up(n));
        EXPECT_EQ(ip::getNetifLayer(n), layer.get());
    }
    EXPECT_EQ(layer->getNetif(3), nullptr);
    EXPECT_EQ(layer->getName(), "192.168.21.10");
    EXPECT_EQ(countEvents("ifup 192.168.21.10 ()"), 3);
    EXPECT_EQ(watcher.count, 1 + 3);
    newAddressWatcher late;
    layer->subscribeNewAddress(&late);   // an address is present: told at once
    EXPECT_EQ(late.count, 1);
}

TEST_F(ipStack, lwipAnswersArpForEveryAddressOfTheRangeAndPinsTheSender)
{
    build("192.168.21.10", 3);
    ASSERT_TRUE(layer->init());
    for (uint8_t last : {10, 11, 12}) {
        uint8_t target[4] = {192, 168, 21, last};
        wire.in(test::packetOfBytes(test::arpRequest(peerMac, peerIp, target)));
        EXPECT_TRUE(wire.waitFor([&](const frameBytes& f) { return test::isArpReplyFor(f, target); }))
            << int(last);
    }
    uint8_t other[4] = {192, 168, 21, 13};
    wire.in(test::packetOfBytes(test::arpRequest(peerMac, peerIp, other)));

    // An IPv4 frame makes its sender a static entry; a new sender replaces the pinned one.
    const uint8_t own[4] = {192, 168, 21, 10};
    const uint8_t first[4] = {192, 168, 21, 3};
    wire.in(test::packetOfBytes(ipv4Frame(peerMac + 2, first, own)));
    const uint8_t second[4] = {192, 168, 21, 2};
    wire.in(test::packetOfBytes(ipv4Frame(peerMac + 1, second, own)));
    // Posted frames are processed in order; wait for the second one.
    for (int i = 0; i < 200 && staticEntriesFor(second, peerMac + 1) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(staticEntriesFor(second, peerMac + 1), 1);
    EXPECT_EQ(staticEntriesFor(first, peerMac + 2), 0);
    EXPECT_FALSE(wire.waitFor([&](const frameBytes& f) { return test::isArpReplyFor(f, other); }, 200));

    layer->close();
    EXPECT_EQ(staticEntriesFor(second, peerMac + 1), 0);   // its own pinned entry went
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(listed(layer->getNetif(i)));
    EXPECT_FALSE(layer->interfacesReady());
}

// The layers of a graph are all closed before the first one is deleted: a "Ping" series must not
// call the icmp layer above once the layer is closed.
TEST_F(ipStack, closingEndsAPingSeries)
{
    build("192.168.21.10", 1);
    ASSERT_TRUE(layer->init());
    std::string result;
    ASSERT_TRUE(layer->query({"Ping", "192.168.21.1", "1000"}, result));
    EXPECT_EQ(result, "1000");
    uint64_t due = 0;
    ASSERT_TRUE(layer->getTimer().nextDue(due));
    EXPECT_TRUE(layer->close());
    EXPECT_FALSE(layer->getTimer().nextDue(due));
}

TEST_F(ipStack, sendDownUsesTheTransportNumberElseTheStickyProtocol)
{
    build("192.168.21.10", 1);
    ASSERT_TRUE(layer->init());
    // The peer's MAC is known from its frame, so lwIP sends at once.
    const uint8_t own[4] = {192, 168, 21, 10};
    wire.in(test::packetOfBytes(ipv4Frame(peerMac, peerIp, own)));
    for (int i = 0; i < 200 && staticEntriesFor(peerIp, peerMac) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto send = [&](const std::string& tag) {
        auto p = std::make_unique<msg>();
        const uint8_t payload[8] = {8, 0, 0, 0, 0, 1, 0, 1};
        p->setData(payload, 8);
        p->setProtocol(tag);
        p->setL3Destination("192.168.21.1");
        EXPECT_EQ(layer->down(nullptr, std::move(p)), 1);
    };
    auto sentWithProtocol = [&](int number) {
        return wire.waitFor([&](const frameBytes& f) {
            return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == number &&
                   std::equal(peerIp, peerIp + 4, f.begin() + 30) && f[22] == 255 &&
                   std::equal(f.begin(), f.begin() + 6, test::macBytes(peerMac).begin());
        });
    };
    send("icmp");
    EXPECT_TRUE(sentWithProtocol(1));
    EXPECT_EQ(layer->getProtocolNumber(), 1);
    // A packet tagged with a transport goes out with that transport's number; the stored
    // Protocol stays and serves every other tag.
    size_t before = wire.frames().size();
    send("udp");
    EXPECT_TRUE(wire.waitCount(before + 1));
    EXPECT_EQ(wire.frames().back()[23], 17);
    EXPECT_EQ(layer->getProtocolNumber(), 1);
    send("raw");
    EXPECT_TRUE(wire.waitCount(before + 2));
    EXPECT_EQ(wire.frames().back()[23], 1);
}

// lwIP reads the headers a frame announces without checking them against its length: a frame
// cut short (a 40-byte ARP request, an IPv4 frame without its whole header) never reaches it.
// Under the address sanitizer a cut ARP request would otherwise be a read past the buffer.
TEST_F(ipStack, framesShorterThanTheirHeadersNeverReachLwip)
{
    build("192.168.21.10", 1);
    ASSERT_TRUE(layer->init());
    const uint8_t own[4] = {192, 168, 21, 10};
    frameBytes arp = test::arpRequest(peerMac, peerIp, own);
    frameBytes ipv4 = ipv4Frame(peerMac, peerIp, own);
    frameBytes longHeader = ipv4;
    longHeader[14] = 0x4f;   // a 60-byte header in a 42-byte frame
    auto cut = [](const frameBytes& f, size_t n) {
        auto m = std::make_unique<msg>();
        m->setData(f.data(), int(n));
        return m;
    };
    for (size_t n = 1; n < 42; ++n) wire.in(cut(arp, n));
    for (size_t n = 1; n < 34; ++n) wire.in(cut(ipv4, n));
    wire.in(cut(longHeader, longHeader.size()));
    EXPECT_FALSE(wire.waitFor([&](const frameBytes& f) { return test::isArpReplyFor(f, own); }, 300));
    EXPECT_EQ(staticEntriesFor(peerIp, peerMac), 0);   // no cut IPv4 frame pinned its sender

    // The whole request, even without the filler of a minimum-size frame, is answered.
    wire.in(cut(arp, 42));
    EXPECT_TRUE(wire.waitFor([&](const frameBytes& f) { return test::isArpReplyFor(f, own); }));
}

// A layer pins the last IPv4 sender it saw as a static ARP entry; making room for it removes
// only its own earlier entry, never that of another host on the same link.
TEST_F(ipStack, pinningASenderLeavesTheOtherLayersEntries)
{
    build("192.168.21.10", 1);
    ip other(false);
    eth.addProtocol("192.168.21.20", &other);
    ASSERT_TRUE(layer->init());
    ASSERT_TRUE(other.init());
    const uint8_t own[4] = {192, 168, 21, 10}, otherOwn[4] = {192, 168, 21, 20};
    const uint8_t first[4] = {192, 168, 21, 3}, second[4] = {192, 168, 21, 4}, third[4] = {192, 168, 21, 5};
    auto waitPinned = [&](const uint8_t address[4], uint64_t mac) {
        for (int i = 0; i < 200 && staticEntriesFor(address, mac) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return staticEntriesFor(address, mac);
    };
    wire.in(test::packetOfBytes(ipv4Frame(peerMac + 3, first, otherOwn)));
    EXPECT_EQ(waitPinned(first, peerMac + 3), 1);
    wire.in(test::packetOfBytes(ipv4Frame(peerMac + 4, second, own)));
    EXPECT_EQ(waitPinned(second, peerMac + 4), 1);
    EXPECT_EQ(staticEntriesFor(first, peerMac + 3), 1);   // the other layer's entry stays
    wire.in(test::packetOfBytes(ipv4Frame(peerMac + 5, third, own)));
    EXPECT_EQ(waitPinned(third, peerMac + 5), 1);
    EXPECT_EQ(staticEntriesFor(second, peerMac + 4), 0);   // this layer's earlier entry went
    EXPECT_EQ(staticEntriesFor(first, peerMac + 3), 1);
    other.close();
    EXPECT_EQ(staticEntriesFor(first, peerMac + 3), 0);
    eth.removeProtocol("192.168.21.20");
}

// Nothing sent is never reported as sent: a layer without interfaces answers 0.
TEST_F(ipStack, sendDownWithoutInterfacesReportsFailure)
{
    build("192.168.21.10", 1);
    auto packet = std::make_unique<msg>();
    packet->setData("abcd", 4);
    packet->setL3Destination("192.168.21.1");
    EXPECT_EQ(layer->down(nullptr, std::move(packet)), 0);
}

// A layer closed or destroyed on lwIP's own thread (a reaction to something lwIP delivered)
// does not wait for that thread.
TEST_F(ipStack, closeAndDestructionOnLwipsThreadReturn)
{
    build("192.168.21.10", 2);
    ASSERT_TRUE(layer->init());
    std::promise<void> done;
    ip* target = layer.release();
    eth.removeProtocol("192.168.21.10");
    auto onLwip = [](void* arg) {
        auto* work = static_cast<std::pair<ip*, std::promise<void>*>*>(arg);
        work->first->close();
        delete work->first;
        work->second->set_value();
    };
    std::pair<ip*, std::promise<void>*> work{target, &done};
    ASSERT_EQ(tcpip_callback(onLwip, &work), ERR_OK);
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ipStack, aDhcpLayerWithoutAddressTakesUdpToAnyAddress)
{
    build("0.0.0.0", 1);
    layer->setDhcp(true);
    msg packet;
    uint8_t header[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 99};
    packet.setData(header, 28);
    std::string key;
    EXPECT_EQ(layer->getIndex(key, packet), 2);
}

// Over a virtual NB-IoT link the ip layer hands lwIP's packets to the nbiot layer below whole,
// also when lwIP gives one as a chain of buffers.
TEST(ipCellLink, packetsLeaveWholeAlsoFromABufferChain)
{
    struct cellLink : protocol {
        cellLink() : protocol("nbiot") {}
        std::vector<frameBytes> sent;
        int sendDown(std::unique_ptr<msg> packet) override
        {
            const uint8_t* p = packet->getData(-1);
            sent.emplace_back(p, p + packet->getLength(-1));
            return 1;
        }
    } link;
    std::shared_ptr<lowLevelVirtualNBIoTIf> medium = lowLevelIf::make<lowLevelVirtualNBIoTIf>();
    ip layer(false);
    medium->addProtocol("nbiot", &link);
    link.addProtocol("10.1.0.1", &layer);
    ASSERT_TRUE(layer.init());
    struct netif* interface = layer.getNetif(0);
    ASSERT_NE(interface, nullptr);

    frameBytes expected(300);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i);
    struct pbuf* head = pbuf_alloc(PBUF_RAW, 100, PBUF_RAM);
    struct pbuf* tail = pbuf_alloc(PBUF_RAW, 200, PBUF_RAM);
    ASSERT_TRUE(head && tail);
    std::memcpy(head->payload, expected.data(), 100);
    std::memcpy(tail->payload, expected.data() + 100, 200);
    pbuf_cat(head, tail);
    ip4_addr_t hop;
    IP4_ADDR(&hop, 10, 1, 0, 2);
    int8_t result = underCore([&] { return interface->output(interface, head, &hop); });
    pbuf_free(head);
    EXPECT_EQ(result, ERR_OK);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0], expected);
    layer.close();
    link.removeProtocol("10.1.0.1");
    medium->removeProtocol("nbiot");
}

// The demultiplexing key of a range layer, its IPv6 form and the checks of the packet length.
TEST(ipIndex, keysFollowTheRangeTheVersionAndThePacketLength)
{
    struct row {
        const char* address;
        bool ipv6;
        int range;
        int skip;
        std::vector<uint8_t> bytes;   // from the read offset on
        int result;
        const char* key;
    };
    auto v4 = [](std::array<uint8_t, 4> d) {
        std::vector<uint8_t> h = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1};
        h.insert(h.end(), d.begin(), d.end());
        return h;
    };
    auto v6 = [](const char* destination) {
        std::vector<uint8_t> h(40, 0);
        h[0] = 0x60;
        inet_pton(AF_INET6, destination, h.data() + 24);
        return h;
    };
    const std::vector<row> rows = {
        {"192.168.21.10", false, 3, 2, v4({192, 168, 21, 12}), 1, "192.168.21.10"},
        {"192.168.21.10", false, 3, 2, v4({192, 168, 21, 14}), 1, "192.168.21.10"},
        {"192.168.21.10", false, 3, 2, v4({192, 168, 21, 11}), 1, "192.168.21.11"},
        {"192.168.21.10", false, 1, 1, v4({239, 1, 1, 1}), 1, "192.168.21.10"},
        {"192.168.21.10", false, 1, 1, v4({255, 255, 255, 255}), 2, "255.255.255.255"},
        {"192.168.21.10", false, 1, 1, {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6}, 0, ""},   // cut short
        {"192.168.21.10", false, 1, 1, v6("2001::41:10"), 0, ""},                      // wrong version
        {"2001::41:10", true, 2, 1, v6("ff02::1:ff41:11"), 1, "2001::41:10"},
        {"2001::41:10", true, 1, 1, v6("ff02::1:ff41:11"), 0, "ff02:0:0:0:0:1:ff41:11"},
        {"2001::41:10", true, 2, 1, v6("2001::41:11"), 1, "2001::41:10"},
        {"2001::41:10", true, 1, 1, v6("ff02::1"), 1, "2001::41:10"},
        {"fe80::10", true, 1, 1, v6("ff02::2"), 1, "fe80::10"},
        {"2001::41:10", true, 1, 1, std::vector<uint8_t>(30, 0x60), 0, ""},   // cut short
        {"2001::41:10", true, 1, 1, v4({192, 168, 21, 10}), 0, ""},           // wrong version
    };
    for (const row& r : rows) {
        ip layer(r.ipv6);
        layer.setName(r.address);
        layer.setRange(r.range);
        layer.setSkip(r.skip);
        msg packet;
        packet.setData(r.bytes.data(), int(r.bytes.size()));
        packet.setProtocol(r.ipv6 ? "ipv6" : "ip");
        std::string key;
        SCOPED_TRACE(std::string(r.address) + " row result " + std::to_string(r.result));
        EXPECT_EQ(layer.getIndex(key, packet), r.result);
        if (*r.key) {
            EXPECT_EQ(key, r.key);
        }
    }
    ip layer(false);
    msg arp;
    arp.setProtocol("arp");
    std::string key;
    EXPECT_EQ(layer.getIndex(key, arp), 2);
}

// A unicast frame for an address nobody holds falls to the layer without an address.
TEST(ipIndex, anUnconfiguredLayerTakesWhatNobodyClaims)
{
    struct recordingIp : ip {
        int got = 0;
        int sendUp(msg&) override
        {
            ++got;
            return 2;
        }
    };
    test::lockedWire wire;
    ethernet eth;
    recordingIp configured, unconfigured;
    wire.addProtocol("02:00:00:00:00:10", &eth);
    eth.addProtocol("192.168.21.10", &configured);
    eth.addProtocol("0.0.0.0", &unconfigured);
    const uint8_t stranger[4] = {192, 168, 21, 77};
    // No lwIP interfaces: the layer's sendUp consumes the packet, but the key decides who gets it.
    std::string key = "192.168.21.77";
    msg packet;
    EXPECT_TRUE(unconfigured.onUnknownIndex(key, packet));
    EXPECT_EQ(key, "0.0.0.0");
    EXPECT_FALSE(unconfigured.onUnknownIndex(key, packet));   // looked up once, never again
    std::string other = "1.2.3.4";
    EXPECT_FALSE(configured.onUnknownIndex(other, packet));
    wire.in(test::packetOfBytes(ipv4Frame(peerMac, peerIp, stranger)));
    EXPECT_EQ(unconfigured.got, 1);
    EXPECT_EQ(configured.got, 0);
}

TEST_F(ipStack, overlappingAddressesAreReplacedOrRefused)
{
    struct row {
        bool allowRandom;
        std::vector<std::string> hostAddresses;
        bool refused;
    };
    std::vector<std::string> everyLastByte;
    for (int b = 0; b < 256; ++b) everyLastByte.push_back("192.168.21." + std::to_string(b));
    const std::vector<row> rows = {
        {false, {"192.168.21.10"}, true},
        {true, {"192.168.21.10"}, false},
        {true, everyLastByte, true},   // the bounded search gives up
    };
    for (const row& r : rows) {
        lowLevelIf device;
        ethernet link;
        ip layer(false);
        device.addProtocol("02:00:00:00:00:20", &link);
        link.addProtocol("192.168.21.10", &layer);
        device.getAddresses() = r.hostAddresses;
        layer.setAllowRandomAddresses(r.allowRandom);
        std::vector<std::string> seen;
        layer.setEventCallback([&](const std::string& line, void*) { seen.push_back(line); }, nullptr);
        ASSERT_TRUE(layer.init());
        auto has = [&](const std::string& text) {
            return std::any_of(seen.begin(), seen.end(),
                               [&](const std::string& e) { return e.find(text) != std::string::npos; });
        };
        SCOPED_TRACE(r.hostAddresses.size());
        if (r.refused) {
            EXPECT_TRUE(has("Overlapping Address. Enable random address support."));
            EXPECT_EQ(layer.getName(), "0.0.0.0");
            EXPECT_TRUE(has("ifdown 0.0.0.0 ()"));
        } else {
            EXPECT_FALSE(has("Fatal_Error"));
            EXPECT_NE(layer.getName(), "192.168.21.10");
            EXPECT_EQ(layer.getName().rfind("192.168.21.", 0), 0u);
            EXPECT_TRUE(has("ifup " + layer.getName()));
        }
        layer.close();
    }
}

TEST(ipHelpers, namesServersTableAndRetagging)
{
    ip layer(false);
    layer.setName("192.168.21.10");
    // The destination reads as the listing shows it, empty until set.
    std::string value = "x";
    EXPECT_TRUE(layer.parameterValue("Dest_Address", value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(layer.set("Dest_Address", "192.168.21.1"));
    EXPECT_TRUE(layer.parameterValue("Dest_Address", value));
    EXPECT_EQ(value, "192.168.21.1");
    EXPECT_NE(layer.get().find(" Dest_Address 192.168.21.1\n"), std::string::npos);
    std::string name = "127.0.0.1";
    EXPECT_TRUE(layer.translateAddress(name));
    EXPECT_EQ(name, "192.168.21.10");
    name = "10.0.0.1";
    EXPECT_FALSE(layer.translateAddress(name));
    EXPECT_EQ(name, "10.0.0.1");
    layer.setDomainName("example.test");
    name = "server";
    EXPECT_FALSE(layer.translateAddress(name));   // no dns layer above
    EXPECT_EQ(name, "server.example.test");
    bool six = false;
    EXPECT_TRUE(ip::isAddressLiteral("fe80::1", six));
    EXPECT_TRUE(six);
    EXPECT_FALSE(ip::isAddressLiteral("host.example", six));

    std::string server;
    EXPECT_FALSE(layer.nextDnsServer(server));
    layer.addAddress("10.0.0.53");
    layer.addAddress("10.0.0.54");
    std::vector<std::string> turns;
    for (int i = 0; i < 3; ++i) {
        layer.nextDnsServer(server);
        turns.push_back(server);
    }
    EXPECT_EQ(turns, (std::vector<std::string>{"10.0.0.53", "10.0.0.54", "10.0.0.53"}));

    layer.arpInsert("00:11:22:33:44:55", "192.168.21.1");
    layer.arpInsert("00:11:22:33:44:66", "192.168.21.1");
    EXPECT_EQ(layer.getArpTable().at("192.168.21.1").mac, "00:11:22:33:44:55");

    layer.setMask("255.255.255.0");
    layer.setDefaultGateway("192.168.21.1");
    EXPECT_FALSE(layer.isOffLink("192.168.21.99"));
    EXPECT_TRUE(layer.isOffLink("10.1.1.1"));
    EXPECT_TRUE(layer.isSameAddress("192.168.21.1", "192.168.21.1"));
    EXPECT_FALSE(layer.isSameAddress("192.168.21.1", "192.168.21.2"));

    struct retag {
        uint8_t number;
        int length;
        const char* tag;
        int offset;
    };
    for (const retag& r : std::vector<retag>{{1, 28, "icmp", 20}, {17, 28, "udp", 20}, {6, 40, "tcp", 20},
                                             {47, 28, "ip", 20}, {17, 12, "ip", 0}}) {
        msg packet;
        std::vector<uint8_t> bytes(size_t(r.length), 0);
        bytes[0] = 0x45;
        bytes[9] = r.number;
        packet.setData(bytes.data(), r.length);
        packet.setProtocol("ip");
        layer.retagByProtocol(packet);
        EXPECT_EQ(packet.getProtocol(), r.tag) << int(r.number);
        EXPECT_EQ(packet.getReadOffset(), r.offset) << int(r.number);
    }
}

TEST(ipHelpers, randomAddressChangesOnlyTheLastByte)
{
    ip v4(false), v6(true);
    for (int i = 0; i < 5; ++i) {
        std::string a = v4.pickRandomAddress("10.1.2.3");
        EXPECT_NE(a, "10.1.2.3");
        EXPECT_EQ(a.rfind("10.1.2.", 0), 0u);
        std::string b = v6.pickRandomAddress("2001:db8::5");
        uint8_t before[16], after[16];
        inet_pton(AF_INET6, "2001:db8::5", before);
        ASSERT_EQ(inet_pton(AF_INET6, b.c_str(), after), 1) << b;
        EXPECT_EQ(std::memcmp(before, after, 15), 0) << b;
        EXPECT_NE(before[15], after[15]);
    }
}

} // namespace
} // namespace vq
