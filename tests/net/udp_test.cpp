// The udp layer's ports and ranges, its demultiplexing and header handling, and its parameters.
#include <gtest/gtest.h>

#include "net/udp.h"
#include "net/udpTestLayers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {
namespace {

using test::appLayer;
using test::downTaker;

// A udp layer named after its base port, linked on a layer below that stands for the ip layer.
struct udpOnBelow {
    downTaker below{"ipbelow"};
    udp layer;
    udpOnBelow(const std::string& name, int32_t range = 1, int32_t skip = 1)
    {
        layer.setPortRange(range);
        layer.setPortSkip(skip);
        below.addProtocol(name, &layer);
    }
};

std::unique_ptr<msg> datagramTo(uint16_t destination, std::vector<uint8_t> payload = {'h', 'i'},
                                uint16_t source = 40000)
{
    std::vector<uint8_t> b = {uint8_t(source >> 8), uint8_t(source), uint8_t(destination >> 8), uint8_t(destination),
                              uint8_t((8 + payload.size()) >> 8), uint8_t(8 + payload.size()), 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    auto m = std::make_unique<msg>();
    m->setData(b.data(), int(b.size()));
    m->setProtocol("udp");
    return m;
}

struct claimCase {
    uint16_t base;
    int32_t range, skip;
    uint16_t port;
    bool claimed;
};

TEST(udpPorts, rangeClaimsEveryStepAndRefusesTheRest)
{
    const claimCase cases[] = {
        {5060, 10, 2, 5060, true},  {5060, 10, 2, 5062, true},  {5060, 10, 2, 5078, true},
        {5060, 10, 2, 5080, false}, {5060, 10, 2, 5061, false}, {5060, 10, 2, 5059, false},
        {5118, 3, 2, 5118, true},   {5118, 3, 2, 5120, true},   {5118, 3, 2, 5122, true},
        {5118, 3, 2, 5124, false},  {65534, 3, 1, 0, true},     {5060, 1, 1, 5060, true},
        {5060, 1, 1, 5061, false},
    };
    for (const auto& c : cases) {
        udpOnBelow s("udp/" + std::to_string(c.base), c.range, c.skip);
        auto packet = datagramTo(c.port);
        std::string key;
        int result = s.layer.getIndex(key, *packet);
        EXPECT_EQ(result, c.claimed ? 1 : 0) << c.base << "#" << c.range << "/" << c.skip << " port " << c.port;
        if (c.claimed) {
            EXPECT_EQ(key, "udp/" + std::to_string(c.base));
        }
    }
}

TEST(udpPorts, portsOfTheRangeAndTheirPositions)
{
    udpOnBelow s("udp/5060", 10, 2);
    EXPECT_EQ(s.layer.portFromName(), 5060);
    EXPECT_EQ(s.layer.portAt(9), 5078);
    EXPECT_EQ(s.layer.indexOfPort(5078), 9);
    EXPECT_EQ(s.layer.indexOfPort(5080), -1);
    EXPECT_EQ(s.layer.indexOfPort(5061), -1);
}

TEST(udpPorts, otherTagsShortPacketsAndBlockedLayersAreRefused)
{
    udpOnBelow s("udp/5060");
    std::string key;
    auto tcp = datagramTo(5060);
    tcp->setProtocol("tcp");
    EXPECT_EQ(s.layer.getIndex(key, *tcp), 0);

    auto shortOne = std::make_unique<msg>();
    const uint8_t three[] = {0x13, 0xc4, 0x13};
    shortOne->setData(three, 3);
    shortOne->setProtocol("udp");
    EXPECT_EQ(s.layer.getIndex(key, *shortOne), 0);

    s.layer.setBlocked(true, false);
    EXPECT_EQ(s.layer.getIndex(key, *datagramTo(5060)), 0);
}

TEST(udpReceive, headerIsStrippedPortsFilledAndFillerCut)
{
    udpOnBelow s("udp/5060", 3, 2);
    appLayer app;
    s.layer.addProtocol("app", &app);
    // Length field 20 (12 payload bytes) inside a 46-byte area, as in a minimum-size Ethernet frame.
    std::vector<uint8_t> payload(12, 'x');
    auto packet = datagramTo(5062, payload, 1234);
    std::vector<uint8_t> area(46, 0);
    std::copy(packet->getData(0), packet->getData(0) + 20, area.begin());
    packet->setData(area.data(), int(area.size()));
    EXPECT_TRUE(s.layer.in(std::move(packet), true));
    ASSERT_EQ(app.got.size(), 1u);
    EXPECT_EQ(app.got[0].payload, payload);
    EXPECT_EQ(app.got[0].l4Source, "1234");
    // The instance's base port, also for the other ports of the range.
    EXPECT_EQ(app.got[0].l4Destination, "5060");
}

TEST(udpReceive, longerLengthFieldKeepsTheBytesAndMalformedHeadersAreDropped)
{
    udpOnBelow s("udp/5060");
    appLayer app;
    s.layer.addProtocol("app", &app);
    auto longer = datagramTo(5060, {'a', 'b', 'c'});
    longer->getData(0)[5] = 200;
    s.layer.in(std::move(longer), true);
    ASSERT_EQ(app.got.size(), 1u);
    EXPECT_EQ(test::textOf(app.got[0].payload), "abc");

    auto belowHeader = datagramTo(5060, {'a'});
    belowHeader->getData(0)[5] = 7;
    EXPECT_FALSE(s.layer.in(std::move(belowHeader), true));
    const uint8_t five[] = {0, 1, 0x13, 0xc4, 0};
    auto truncated = std::make_unique<msg>();
    truncated->setData(five, 5);
    EXPECT_FALSE(s.layer.in(std::move(truncated), true));
    EXPECT_EQ(app.got.size(), 1u);
}

TEST(udpReceive, unknownKeyMarksThePacketAsUdpWithoutLoopingTheLookup)
{
    // The ip layer files the udp layer under another key than the one it answers with.
    downTaker below("ipbelow");
    udp layer;
    below.addProtocol("elsewhere", &layer);
    layer.setInstanceName("udp/5060");
    auto packet = datagramTo(5060);
    packet->setProtocol("udp");
    EXPECT_FALSE(below.in(std::move(packet), false));
}

TEST(udpParameters, listingHasThePortLinesAndEndsWithoutLineEnd)
{
    udpOnBelow s("udp/5060", 10, 2);
    EXPECT_TRUE(s.layer.set("Dest_Port", "7000"));
    EXPECT_FALSE(s.layer.set("Port_Range", "4"));
    EXPECT_EQ(s.layer.getPortRange(), 10);
    std::string listing = s.layer.get();
    const std::string id = s.layer.getId();
    const std::string expected = "read " + id + " Port 5060\nread " + id + " Port_Range 10\nset " + id +
                                 " Dest_Port 7000\nread " + id + " OS_Transport 0\nread " + id + " Port_Skip 2";
    ASSERT_GE(listing.size(), expected.size());
    EXPECT_EQ(listing.substr(listing.size() - expected.size()), expected);
    EXPECT_EQ(listing[listing.size() - expected.size() - 1], '\n');

    // Single values read as the listing shows them, the one read on the packet path directly.
    std::string value;
    EXPECT_TRUE(s.layer.parameterValue("Dest_Port", value));
    EXPECT_EQ(value, "7000");
    EXPECT_TRUE(s.layer.parameterValue("Port_Skip", value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(s.layer.parameterValue("No_Such_Parameter", value));
}

TEST(udpParameters, definitionsAndAddressTexts)
{
    struct {
        const char* name;
        bool empty;
    } cases[] = {{"udp/53", true}, {"udp/68", true}, {"udp", true}, {"udp/5060", false}};
    for (const auto& c : cases) {
        udpOnBelow s(c.name);
        EXPECT_EQ(s.layer.getDefinition().empty(), c.empty) << c.name;
    }
    udpOnBelow plain("udp");
    EXPECT_EQ(plain.layer.portFromName(), 0);
    EXPECT_EQ(plain.layer.portText(), "");

    udp layer;
    uint8_t two[2] = {};
    EXPECT_TRUE(layer.stringToAddress("5060", two));
    EXPECT_EQ(two[0], 0x13);
    EXPECT_EQ(two[1], 0xc4);
    std::string text;
    EXPECT_TRUE(layer.addressToString(two, text));
    EXPECT_EQ(text, "5060");
    uint8_t one[1] = {};
    EXPECT_FALSE(layer.stringToAddress("5060", one));
    EXPECT_FALSE(layer.addressToString(one, text));
    EXPECT_EQ(layer.getHeaderSize(), 8);
}

TEST(udpSend, withoutEndpointsNothingIsSent)
{
    udpOnBelow s("udp/5060");
    auto packet = std::make_unique<msg>();
    packet->setData("abc", 3);
    packet->setL3Destination("10.0.0.1");
    EXPECT_EQ(s.layer.down(nullptr, std::move(packet)), 0);
    EXPECT_TRUE(s.below.sent.empty());
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// Claims nothing itself (only a lookup under its key reaches it) and keeps the protocol tag of
// what it got.
class icmpStandIn : public protocol {
public:
    icmpStandIn() : protocol("icmp") {}
    int getIndex(std::string&, msg&) override { return 0; }
    int sendUp(msg& packet) override
    {
        tags.push_back(packet.getProtocol());
        return 2;
    }
    std::vector<std::string> tags;
};

TEST(udpLayer, aDatagramNoUdpLayerIsFiledUnderGoesToTheIcmpLayerMarkedAsUdp)
{
    test::downTaker below{"ipbelow"};
    udp layer;
    // Filed under another key than its own name, the layer's key finds nothing below.
    below.addProtocol("a-udp", &layer);
    layer.setName("udp/5060");
    icmpStandIn icmp;
    below.addProtocol("icmp", &icmp);
    below.in(datagramTo(5060), false);
    ASSERT_EQ(icmp.tags.size(), 1u);
    EXPECT_EQ(icmp.tags[0], "udp");
}

} // namespace
} // namespace vq
