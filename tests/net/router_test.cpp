// The router pair between two ip layers on test wires (lwIP sends what the router forwards):
// forwarding both ways, port and identifier translation with its own counters and correct
// checksums, replies translated back, and the texts the pair lists and defines itself with.
#include <gtest/gtest.h>

#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <sys/socket.h>

#include "engineFrames.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/ipTestUtil.h"
#include "net/netTestLayers.h"
#include "net/router.h"

#include "lwip/etharp.h"
#include "lwip/tcpip.h"

#include <memory>
#include <thread>

namespace vq {
namespace {

using test::bytes;
using test::lockedWire;

const uint8_t hostA[4] = {192, 0, 2, 1};
const uint8_t hostB[4] = {198, 51, 100, 1};
const uint8_t outer[4] = {198, 51, 100, 10};
const bytes macA = {0x02, 0, 0, 0, 0x01, 0x01};
const bytes macB = {0x02, 0, 0, 0, 0x02, 0x01};
const bytes macR1 = {0x02, 0, 0, 0, 0x01, 0x10};
const bytes macR2 = {0x02, 0, 0, 0, 0x02, 0x10};

// A datagram with (or without) its checksum.
bytes udpDatagram(const uint8_t* source, const uint8_t* destination, uint16_t sourcePort, uint16_t destinationPort,
                  bool withChecksum = true)
{
    bytes u(8, 0);
    test::put16(&u[0], sourcePort);
    test::put16(&u[2], destinationPort);
    for (char c : std::string("payload")) u.push_back(uint8_t(c));
    test::put16(&u[4], uint16_t(u.size()));
    if (withChecksum) test::put16(&u[6], uint16_t(~test::upperSum(false, source, destination, 17, u.data(), u.size())));
    return u;
}

bytes icmpMessage(uint8_t type, uint16_t identifier)
{
    bytes m(8, 0);
    m[0] = type;
    test::put16(&m[4], identifier);
    test::put16(&m[6], 3);
    for (int i = 0; i < 16; ++i) m.push_back(uint8_t(i));
    test::put16(&m[2], uint16_t(~test::fold(test::sumWords(m.data(), m.size()))));
    return m;
}

bytes tcpSegment(const uint8_t* source, const uint8_t* destination, uint16_t sourcePort, uint16_t destinationPort)
{
    test::segment s;
    std::memcpy(s.source, source, 4);
    std::memcpy(s.destination, destination, 4);
    s.sourcePort = sourcePort;
    s.destinationPort = destinationPort;
    bytes frame = test::tcpFrame(s);
    return bytes(frame.begin() + 34, frame.end());
}

// An Ethernet frame carrying an IPv4 packet.
bytes frameTo(const bytes& toMac, const bytes& fromMac, const uint8_t* source, const uint8_t* destination,
              uint8_t protocol, const bytes& upper)
{
    bytes f = test::frameOf(false, source, destination, protocol, upper);
    std::memcpy(&f[0], toMac.data(), 6);
    std::memcpy(&f[6], fromMac.data(), 6);
    return f;
}

struct seen {
    uint8_t source[4];
    uint8_t destination[4];
    uint8_t protocol;
    bytes upper;
};

bool readFrame(const bytes& f, seen& out)
{
    if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) return false;
    const uint8_t* ip = f.data() + 14;
    const size_t total = test::be16(ip + 2);
    if (total < 20 || 14 + total > f.size()) return false;
    std::memcpy(out.source, ip + 12, 4);
    std::memcpy(out.destination, ip + 16, 4);
    out.protocol = ip[9];
    out.upper.assign(ip + 20, ip + total);
    return test::fold(test::sumWords(ip, 20)) == 0xffff;
}

bool checksumHolds(const seen& s)
{
    if (s.protocol == 1) return test::fold(test::sumWords(s.upper.data(), s.upper.size())) == 0xffff;
    if (s.protocol == 17 && test::be16(&s.upper[6]) == 0) return true;
    return test::upperSum(false, s.source, s.destination, s.protocol, s.upper.data(), s.upper.size()) == 0xffff;
}

struct side {
    lockedWire wire;
    ethernet eth{1};
    std::unique_ptr<ip> layer;
    router pairLayer;

    void build(const std::string& mac, const std::string& address)
    {
        wire.addProtocol(mac, &eth);
        layer = std::make_unique<ip>(false);
        eth.addProtocol(address, layer.get());
        layer->setMask("255.255.255.0");
        eth.init();
        ASSERT_TRUE(layer->init());
    }
};

void pin(const uint8_t* address, const bytes& mac)
{
    ip4_addr_t a;
    std::memcpy(&a.addr, address, 4);
    struct eth_addr e;
    std::memcpy(e.addr, mac.data(), 6);
    LOCK_TCPIP_CORE();
    etharp_add_static_entry(&a, &e);
    UNLOCK_TCPIP_CORE();
}

struct routerPair : ::testing::Test {
    side inner, outside;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(inner.build("02:00:00:00:01:10", "192.0.2.10"));
        ASSERT_NO_FATAL_FAILURE(outside.build("02:00:00:00:02:10", "198.51.100.10"));
        inner.layer->addProtocol("router", &inner.pairLayer);
        outside.layer->addProtocol("router", &outside.pairLayer);
        outside.pairLayer.setSecondary(true);
        inner.pairLayer.setPeer(&outside.pairLayer);
        outside.pairLayer.setPeer(&inner.pairLayer);
        pin(hostA, macA);
        pin(hostB, macB);
    }
    void TearDown() override
    {
        inner.layer->close();
        outside.layer->close();
        inner.layer->removeProtocol("router");
        outside.layer->removeProtocol("router");
    }

    // What left a wire for an address with the protocol, after the frames counted before.
    bool waitForwarded(lockedWire& wire, const uint8_t* to, uint8_t protocol, seen& out, size_t after, int ms = 3000)
    {
        for (int waited = 0; waited <= ms; waited += 10) {
            auto frames = wire.frames();
            for (size_t i = after; i < frames.size(); ++i) {
                seen s;
                if (readFrame(frames[i], s) && s.protocol == protocol && std::memcmp(s.destination, to, 4) == 0) {
                    out = s;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    seen outward(uint8_t protocol, const bytes& upper)
    {
        const size_t before = outside.wire.frames().size();
        inner.wire.in(test::packetOfBytes(frameTo(macR1, macA, hostA, hostB, protocol, upper)));
        seen out{};
        EXPECT_TRUE(waitForwarded(outside.wire, hostB, protocol, out, before));
        return out;
    }
    seen inward(const uint8_t* destination, uint8_t protocol, const bytes& upper)
    {
        const size_t before = inner.wire.frames().size();
        outside.wire.in(test::packetOfBytes(frameTo(macR2, macB, hostB, destination, protocol, upper)));
        seen out{};
        EXPECT_TRUE(waitForwarded(inner.wire, hostA, protocol, out, before));
        return out;
    }
};

TEST_F(routerPair, withoutTranslationPacketsPassBothWaysUnchanged)
{
    seen out = outward(17, udpDatagram(hostA, hostB, 5000, 7));
    EXPECT_EQ(std::memcmp(out.source, hostA, 4), 0);
    EXPECT_EQ(test::be16(&out.upper[0]), 5000);
    EXPECT_TRUE(checksumHolds(out));

    seen echo = outward(1, icmpMessage(8, 77));
    EXPECT_EQ(test::be16(&echo.upper[4]), 77);

    // Into the primary side's subnet from the other side: forwarded with its own source.
    seen back = inward(hostA, 17, udpDatagram(hostB, hostA, 7, 5000));
    EXPECT_EQ(std::memcmp(back.source, hostB, 4), 0);
    EXPECT_TRUE(checksumHolds(back));

    // Outside the primary subnet: not forwarded.
    const uint8_t elsewhere[4] = {203, 0, 113, 5};
    const size_t before = inner.wire.frames().size();
    outside.wire.in(test::packetOfBytes(frameTo(macR2, macB, hostB, elsewhere, 17, udpDatagram(hostB, elsewhere, 7, 9))));
    seen none{};
    EXPECT_FALSE(waitForwarded(inner.wire, elsewhere, 17, none, before, 300));
}

TEST_F(routerPair, translationGivesEachFlowItsPortAndTranslatesRepliesBack)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    seen first = outward(17, udpDatagram(hostA, hostB, 5000, 7));
    EXPECT_EQ(std::memcmp(first.source, outer, 4), 0);
    EXPECT_EQ(test::be16(&first.upper[0]), 2048);
    EXPECT_TRUE(checksumHolds(first));
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 5000, 7)).upper[0]), 2048);
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 5001, 7)).upper[0]), 2049);
    // A datagram without checksum keeps none.
    seen plain = outward(17, udpDatagram(hostA, hostB, 5002, 7, false));
    EXPECT_EQ(test::be16(&plain.upper[0]), 2050);
    EXPECT_EQ(test::be16(&plain.upper[6]), 0);

    // ICMP identifiers and TCP ports count on their own.
    seen echo = outward(1, icmpMessage(8, 77));
    EXPECT_EQ(test::be16(&echo.upper[4]), 2048);
    EXPECT_TRUE(checksumHolds(echo));
    seen syn = outward(6, tcpSegment(hostA, hostB, 40000, 80));
    EXPECT_EQ(test::be16(&syn.upper[0]), 2048);
    EXPECT_TRUE(checksumHolds(syn));

    // Replies to the outer address and a translated port reach the inner host.
    seen reply = inward(outer, 17, udpDatagram(hostB, outer, 7, 2049));
    EXPECT_EQ(test::be16(&reply.upper[2]), 5001);
    EXPECT_TRUE(checksumHolds(reply));
    seen echoReply = inward(outer, 1, icmpMessage(0, 2048));
    EXPECT_EQ(test::be16(&echoReply.upper[4]), 77);
    EXPECT_TRUE(checksumHolds(echoReply));
    seen synAck = inward(outer, 6, tcpSegment(hostB, outer, 80, 2048));
    EXPECT_EQ(test::be16(&synAck.upper[2]), 40000);
    EXPECT_TRUE(checksumHolds(synAck));

    EXPECT_EQ(inner.pairLayer.lookupNat({"udp", "192.0.2.1", "5001"}).port, "2049");
}

TEST_F(routerPair, aTranslationInUseIsNeverHandedOutAgain)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    inner.pairLayer.addNatPair({"udp", "192.0.2.99", "1"}, {"udp", "198.51.100.10", "2048"});
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 6000, 7)).upper[0]), 2049);
}

TEST_F(routerPair, thePairListsItsTranslationAndDefinesItselfOnThePrimarySide)
{
    inner.layer->setTag("ip1");
    outside.layer->setTag("ip2");
    const std::string id = inner.pairLayer.getId();
    EXPECT_EQ(inner.pairLayer.get().substr(inner.pairLayer.get().rfind('\n') + 1), "set " + id + " NAT 0");
    inner.pairLayer.set("NAT", "1");
    const std::string listing = inner.pairLayer.get();
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "set " + id + " NAT 1");
    EXPECT_EQ(outside.pairLayer.getDefinition(), "");
    EXPECT_EQ(inner.pairLayer.getDefinition(), "new \"ip1\" router \"ip2\"");
    std::string key;
    msg plain;
    plain.setProtocol("udp");
    EXPECT_EQ(inner.pairLayer.getIndex(key, plain), 0);
    plain.setProtocol("udprouter");
    EXPECT_EQ(inner.pairLayer.getIndex(key, plain), 1);
    EXPECT_EQ(key, "pass");
}

} // namespace
} // namespace vq
