// The ethernet layer over a test wire: demultiplexing up by EtherType and destination, the
// header built on the way down, padding, and its parameters.
#include <gtest/gtest.h>

#include "net/ethernet.h"
#include "net/netTestLayers.h"

#include <string>
#include <vector>

namespace vq {
namespace {

using test::bytes;
using test::frameOf;
using test::netWire;
using test::packetOfBytes;
using test::tagTaker;

const bytes ownMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xff};
const bytes peerMac = {0x02, 0x00, 0x00, 0x00, 0x99, 0x01};
const bytes bcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An ethernet layer on a wire with one taker per EtherType tag.
struct ethernetFixture : ::testing::Test {
    netWire wire;
    ethernet eth{1};
    tagTaker ip{"ip"}, arp{"arp"}, ipv6{"ipv6"}, ble{"ble"}, radio{"802154"};
    std::vector<std::string> events;

    void SetUp() override
    {
        wire.addProtocol("02:00:00:00:00:ff", &eth);
        eth.addProtocol("ip", &ip);
        eth.addProtocol("arp", &arp);
        eth.addProtocol("ipv6", &ipv6);
        eth.addProtocol("ble", &ble);
        eth.addProtocol("802154", &radio);
        eth.setEventCallback([this](const std::string& line, void*) { events.push_back(line); }, nullptr);
    }
    bool hasEvent(const std::string& text)
    {
        for (auto& e : events)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }
    int takers() { return int(ip.got.size() + arp.got.size() + ipv6.got.size() + ble.got.size() + radio.got.size()); }
    bytes sendDown(const bytes& payload, const std::string& tag, const std::string& destination,
                   const std::string& source = "")
    {
        auto p = packetOfBytes(payload);
        p->setProtocol(tag);
        p->setL2Destination(destination);
        p->setL2Source(source);
        size_t before = wire.sent.size();
        eth.down(nullptr, std::move(p));
        return wire.sent.size() > before ? wire.sent.back() : bytes();
    }
};

TEST_F(ethernetFixture, framesGoUpToTheLayerTheirEtherTypeNames)
{
    struct row {
        uint16_t etherType;
        tagTaker* taker;
        const char* tag;
    } rows[] = {{0x0800, &ip, "ip"}, {0x0806, &arp, "arp"}, {0x86DD, &ipv6, "ipv6"},
                {0x8890, &ble, "ble"}, {0x809A, &radio, "802154"}};
    const bytes payload = {0x45, 0x00, 0x01, 0x02, 0x03};
    for (const row& r : rows) {
        SCOPED_TRACE(r.tag);
        wire.in(packetOfBytes(frameOf(ownMac, peerMac, r.etherType, payload)));
        ASSERT_EQ(r.taker->got.size(), 1u);
        EXPECT_EQ(r.taker->got[0].payload, payload);
        EXPECT_EQ(r.taker->got[0].tag, r.tag);
        EXPECT_EQ(r.taker->got[0].l2Destination, "02:00:00:00:00:ff");
        EXPECT_EQ(r.taker->got[0].l2Source, "02:00:00:00:99:01");
    }
    EXPECT_EQ(takers(), 5);
    EXPECT_TRUE(hasEvent("dataup 19"));
}

TEST_F(ethernetFixture, unknownEtherTypeAndShortFramesAreNotPassedUp)
{
    wire.in(packetOfBytes(frameOf(ownMac, peerMac, 0x88cc, {1, 2, 3})));
    wire.in(packetOfBytes(bytes(ownMac.begin(), ownMac.end())));           // 6 bytes
    wire.in(packetOfBytes(bytes(13, 0x02)));                               // one short of a header
    wire.in(packetOfBytes(bytes()));
    EXPECT_EQ(takers(), 0);
    // A bare header is a frame with an empty payload.
    wire.in(packetOfBytes(frameOf(ownMac, peerMac, 0x0800, {})));
    ASSERT_EQ(ip.got.size(), 1u);
    EXPECT_TRUE(ip.got[0].payload.empty());
}

TEST(ethernetIndex, keysFollowDestinationRangeAndMulticast)
{
    netWire wire;
    ethernet eth(3);
    wire.addProtocol("02:00:00:00:00:ff", &eth);
    struct row {
        bytes destination;
        int result;
        std::string key;
    } rows[] = {
        {{0x02, 0, 0, 0, 0x00, 0xff}, 1, "02:00:00:00:00:ff"},
        {{0x02, 0, 0, 0, 0x01, 0x00}, 1, "02:00:00:00:00:ff"},   // member 1, carry into byte 4
        {{0x02, 0, 0, 0, 0x01, 0x01}, 1, "02:00:00:00:00:ff"},   // member 2
        {{0x02, 0, 0, 0, 0x01, 0x02}, 1, "02:00:00:00:01:02"},   // past the range
        {{0x02, 0, 0, 0, 0x00, 0xfe}, 1, "02:00:00:00:00:fe"},   // below Address
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 1, "02:00:00:00:00:ff"},
        {bcastMac, 2, "ff:ff:ff:ff:ff:ff"},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 2, "33:33:00:00:00:01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.key);
        auto p = packetOfBytes(frameOf(r.destination, peerMac, 0x0800, {}));
        std::string key;
        EXPECT_EQ(eth.getIndex(key, *p), r.result);
        EXPECT_EQ(key, r.key);
    }
    msg empty;
    std::string key = "untouched";
    EXPECT_EQ(eth.getIndex(key, empty), 0);
    auto shortFrame = packetOfBytes(bytes(ownMac));
    EXPECT_EQ(eth.getIndex(key, *shortFrame), 0);
}

TEST(ethernetIndex, broadcastAndIpv6MulticastReachEveryLayerUnicastOnlyItsOwner)
{
    netWire wire;
    ethernet a, b;
    tagTaker ipA("ip"), ipB("ip");
    wire.addProtocol("02:00:00:00:00:0a", &a);
    wire.addProtocol("02:00:00:00:00:0b", &b);
    a.addProtocol("ip", &ipA);
    b.addProtocol("ip", &ipB);

    wire.in(packetOfBytes(frameOf(bcastMac, peerMac, 0x0800, {1})));
    wire.in(packetOfBytes(frameOf({0x33, 0x33, 0, 0, 0, 1}, peerMac, 0x0800, {2})));
    EXPECT_EQ(ipA.got.size(), 2u);
    EXPECT_EQ(ipB.got.size(), 2u);

    wire.in(packetOfBytes(frameOf({0x02, 0, 0, 0, 0, 0x0b}, peerMac, 0x0800, {3})));
    EXPECT_EQ(ipA.got.size(), 2u);
    ASSERT_EQ(ipB.got.size(), 3u);
    EXPECT_EQ(ipB.got[2].payload, bytes{3});
}

TEST(ethernetUp, ownBroadcastIsDroppedOnlyBelowA6LowpanLayer)
{
    netWire wire;
    ethernet eth;
    tagTaker radio("802154");
    wire.addProtocol("02:00:00:00:00:ff", &eth);
    eth.addProtocol("802154", &radio);
    const bytes own = frameOf(bcastMac, ownMac, 0x809A, {7});

    wire.in(packetOfBytes(own));
    EXPECT_EQ(radio.got.size(), 1u);

    tagTaker lowpan("6lowpan");
    radio.addProtocol("6lowpan", &lowpan);
    wire.in(packetOfBytes(own));
    EXPECT_EQ(radio.got.size(), 1u);
    wire.in(packetOfBytes(frameOf(bcastMac, peerMac, 0x809A, {8})));   // someone else's
    EXPECT_EQ(radio.got.size(), 2u);
    radio.removeProtocol("6lowpan");
}

TEST_F(ethernetFixture, headerIsBuiltFromTagAndAddresses)
{
    const bytes payload(50, 0xab);
    bytes frame = sendDown(payload, "arp", "02:00:00:00:99:01");
    EXPECT_EQ(frame, frameOf(peerMac, ownMac, 0x0806, payload));
    EXPECT_TRUE(hasEvent("datadown 64"));

    EXPECT_EQ(sendDown(payload, "ipv6", "33:33:00:00:00:01"),
              frameOf({0x33, 0x33, 0, 0, 0, 1}, ownMac, 0x86DD, payload));
    // A tag that has no EtherType leaves zero.
    EXPECT_EQ(sendDown(payload, "udp", "02:00:00:00:99:01"), frameOf(peerMac, ownMac, 0x0000, payload));
    // No destination text: zero destination.
    EXPECT_EQ(sendDown(payload, "ip", ""), frameOf(bytes(6, 0), ownMac, 0x0800, payload));
    // Bytes that look like anything at all are payload: only the record beside a packet is
    // handed to lwIP.
    bytes lookalike = {0x05, 0x21, 0x05, 0x21};
    lookalike.resize(40);
    EXPECT_EQ(sendDown(lookalike, "ip", "02:00:00:00:99:01"),
              frameOf(peerMac, ownMac, 0x0800, [&] { bytes p = lookalike; p.resize(46); return p; }()));
}

TEST(ethernetDown, sourceInsideTheRangeIsKeptAnyOtherIsReplaced)
{
    netWire wire;
    ethernet eth(3);
    wire.addProtocol("02:00:00:00:00:ff", &eth);
    struct row {
        std::string source;
        bytes sent;
    } rows[] = {
        {"02:00:00:00:01:01", {0x02, 0, 0, 0, 0x01, 0x01}},
        {"02:00:00:00:01:00", {0x02, 0, 0, 0, 0x01, 0x00}},
        {"02:00:00:00:01:02", ownMac},
        {"02:00:00:00:99:01", ownMac},
        {"", ownMac},
        {"not a mac", ownMac},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.source);
        auto p = packetOfBytes(bytes(46, 1));
        p->setProtocol("ip");
        p->setL2Source(r.source);
        eth.down(nullptr, std::move(p));
        ASSERT_FALSE(wire.sent.empty());
        EXPECT_EQ(bytes(wire.sent.back().begin() + 6, wire.sent.back().begin() + 12), r.sent);
    }
}

TEST_F(ethernetFixture, shortFramesArePaddedTo60BytesUnlessPaddingIsOff)
{
    bytes frame = sendDown(bytes(28, 0x11), "arp", "ff:ff:ff:ff:ff:ff");
    ASSERT_EQ(frame.size(), 60u);
    EXPECT_EQ(bytes(frame.begin() + 42, frame.end()), bytes(18, 0));
    EXPECT_EQ(frame, [] { bytes f = frameOf(bcastMac, ownMac, 0x0806, bytes(28, 0x11)); f.resize(60); return f; }());
    EXPECT_EQ(sendDown(bytes(46, 2), "ip", "").size(), 60u);
    EXPECT_EQ(sendDown(bytes(100, 2), "ip", "").size(), 114u);

    EXPECT_TRUE(eth.set("Padding", "0"));
    EXPECT_EQ(sendDown(bytes(28, 0x11), "arp", "ff:ff:ff:ff:ff:ff").size(), 42u);
}

TEST_F(ethernetFixture, framesWithoutL2AddressesCarryZeroMacs)
{
    auto p = packetOfBytes(bytes(46, 3));
    p->setProtocol("ip");
    p->setL2Destination("02:00:00:00:99:01");
    p->setBlankMacs(true);
    eth.down(nullptr, std::move(p));
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(wire.sent[0], frameOf(bytes(6, 0), bytes(6, 0), 0x0800, bytes(46, 3)));
}

TEST_F(ethernetFixture, parametersAreListedSetAndDescribed)
{
    std::string id = eth.getId();
    std::string listing = eth.get();
    std::string tail = "set " + id + " PCAP_Filename \nset " + id + " PCAP_TempFilename \nset " + id +
                       " PCAP_Broadcast 0\nread " + id + " Range 1\nset " + id + " Padding 1\nread " + id +
                       " Address 02:00:00:00:00:ff";
    ASSERT_GE(listing.size(), tail.size() + 1);
    EXPECT_EQ(listing.substr(listing.size() - tail.size() - 1), "\n" + tail);

    EXPECT_EQ(eth.describe(), "02:00:00:00:00:ff");
    EXPECT_TRUE(eth.set("PCAP_Filename", "c:/caps/a.pcap"));
    EXPECT_TRUE(eth.set("PCAP_Broadcast", "5"));
    EXPECT_TRUE(eth.set("Padding", "0"));
    EXPECT_EQ(eth.describe(), "02:00:00:00:00:ff(c:/caps/a.pcap/1)");
    listing = eth.get();
    EXPECT_NE(listing.find("set " + id + " PCAP_Filename c:/caps/a.pcap\n"), std::string::npos);
    EXPECT_NE(listing.find("set " + id + " PCAP_Broadcast 1\n"), std::string::npos);
    EXPECT_NE(listing.find("set " + id + " Padding 0\n"), std::string::npos);
    EXPECT_TRUE(eth.set("PCAP_Broadcast", "0"));
    EXPECT_EQ(eth.describe(), "02:00:00:00:00:ff(c:/caps/a.pcap/0)");
    EXPECT_EQ(eth.getHeaderSize(), 14);
    // An upper-case name is kept as the lower-case Address.
    ethernet other;
    other.setName("02:AB:00:00:00:01");
    EXPECT_EQ(other.getAddress(), "02:ab:00:00:00:01");
}

} // namespace
} // namespace vq
