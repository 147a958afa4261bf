// The router pair between two ip layers on test wires (lwIP sends what the router forwards):
// forwarding both ways, port and identifier translation with its own counters and correct
// checksums, replies translated back, and the texts the pair lists and defines itself with;
// TTLs and time exceeded, fragments (forwarded, cut to the MTU, or refused with "fragmentation
// needed"), ICMP errors translated with the datagram they quote, and translations that expire.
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

#include <atomic>
#include <chrono>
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

// An IPv4 packet with the header fields a router looks at.
struct ipFields {
    uint8_t ttl = 64;
    uint16_t identification = 0x1234;
    uint16_t flags = 0;   // DF, MF and the fragment offset in 8-byte units
};

bytes ipPacket(const uint8_t* source, const uint8_t* destination, uint8_t protocol, const bytes& upper,
               ipFields f = {})
{
    bytes h(20, 0);
    h[0] = 0x45;
    test::put16(&h[2], uint16_t(20 + upper.size()));
    test::put16(&h[4], f.identification);
    test::put16(&h[6], f.flags);
    h[8] = f.ttl;
    h[9] = protocol;
    std::memcpy(&h[12], source, 4);
    std::memcpy(&h[16], destination, 4);
    test::put16(&h[10], uint16_t(~test::fold(test::sumWords(h.data(), 20))));
    h.insert(h.end(), upper.begin(), upper.end());
    return h;
}

bytes frameOfPacket(const bytes& toMac, const bytes& fromMac, const bytes& packet)
{
    bytes f(14, 0);
    std::memcpy(&f[0], toMac.data(), 6);
    std::memcpy(&f[6], fromMac.data(), 6);
    f[13] = 0x00;
    f[12] = 0x08;
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

// An ICMP error of type and code quoting `quote` (the ICMP checksum set).
bytes icmpError(uint8_t type, uint8_t code, const bytes& quote)
{
    bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    m.insert(m.end(), quote.begin(), quote.end());
    test::put16(&m[2], uint16_t(~test::fold(test::sumWords(m.data(), m.size()))));
    return m;
}

struct seen {
    uint8_t source[4];
    uint8_t destination[4];
    uint8_t protocol;
    uint8_t ttl;
    uint16_t identification;
    uint16_t flags;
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
    out.ttl = ip[8];
    out.identification = test::be16(ip + 4);
    out.flags = test::be16(ip + 6);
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
    // Every frame that left a wire for an address with the protocol, once `count` have.
    std::vector<seen> waitAll(lockedWire& wire, const uint8_t* to, uint8_t protocol, size_t after, size_t count,
                              int ms = 3000)
    {
        std::vector<seen> out;
        for (int waited = 0; waited <= ms; waited += 10) {
            out.clear();
            auto frames = wire.frames();
            for (size_t i = after; i < frames.size(); ++i) {
                seen s;
                if (readFrame(frames[i], s) && s.protocol == protocol && std::memcmp(s.destination, to, 4) == 0)
                    out.push_back(s);
            }
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    // Hands an IPv4 packet to the router from the inner host A or the outer host B.
    void fromA(const bytes& packet) { inner.wire.in(test::packetOfBytes(frameOfPacket(macR1, macA, packet))); }
    void fromB(const bytes& packet) { outside.wire.in(test::packetOfBytes(frameOfPacket(macR2, macB, packet))); }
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


TEST_F(routerPair, forwardingLowersTheTtlAndAnExpiredPacketIsAnsweredWithTimeExceeded)
{
    const bytes probe = udpDatagram(hostA, hostB, 5000, 33434);
    const bytes inbound = udpDatagram(hostB, hostA, 7, 5000);
    const bytes reply = udpDatagram(hostB, outer, 7, 2048);
    struct step {
        const char* what;
        bool nat;
        bool fromInside;
        const uint8_t* to;   // where the packet is sent
        const bytes* upper;
    };
    for (const step& c : {step{"outward", false, true, hostB, &probe}, step{"translated", true, true, hostB, &probe},
                          step{"into the subnet", false, false, hostA, &inbound},
                          step{"translated back", true, false, outer, &reply}}) {
        SCOPED_TRACE(c.what);
        inner.pairLayer.set("NAT", c.nat ? "1" : "0");
        if (c.nat) outward(17, probe);   // the translation 5000 -> 2048
        const uint8_t* from = c.fromInside ? hostA : hostB;
        lockedWire& there = c.fromInside ? outside.wire : inner.wire;
        lockedWire& back = c.fromInside ? inner.wire : outside.wire;
        const uint8_t* arrivesAt = c.to == outer ? hostA : c.to;
        auto send = [&](const bytes& packet) { c.fromInside ? fromA(packet) : fromB(packet); };

        // TTL 2 leaves with 1 and a header checksum that holds (readFrame checks it).
        size_t before = there.frames().size();
        send(ipPacket(from, c.to, 17, *c.upper, {.ttl = 2}));
        seen passed{};
        ASSERT_TRUE(waitForwarded(there, arrivesAt, 17, passed, before));
        EXPECT_EQ(passed.ttl, 1);
        EXPECT_TRUE(checksumHolds(passed));

        // TTL 1 (and 0) stays here: time exceeded from the side it came in on, quoting the
        // packet as it was sent, header and 8 bytes.
        for (uint8_t ttl : {1, 0}) {
            before = there.frames().size();
            const size_t backBefore = back.frames().size();
            const bytes expired = ipPacket(from, c.to, 17, *c.upper, {.ttl = ttl, .identification = 0x4242});
            send(expired);
            seen error{};
            ASSERT_TRUE(waitForwarded(back, from, 1, error, backBefore)) << int(ttl);
            const uint8_t* answering = c.fromInside ? hostA : hostB;
            EXPECT_EQ(std::memcmp(error.destination, answering, 4), 0);
            const uint8_t ownInner[4] = {192, 0, 2, 10};
            EXPECT_EQ(std::memcmp(error.source, c.fromInside ? ownInner : outer, 4), 0);
            ASSERT_EQ(error.upper.size(), 8u + 20 + 8);
            EXPECT_EQ(error.upper[0], 11);
            EXPECT_EQ(error.upper[1], 0);
            EXPECT_TRUE(checksumHolds(error));
            EXPECT_EQ(bytes(error.upper.begin() + 8, error.upper.end()), bytes(expired.begin(), expired.begin() + 28));
            seen none{};
            EXPECT_FALSE(waitForwarded(there, arrivesAt, 17, none, before, 200));
        }
    }

    // An expired ICMP error is dropped without an answer.
    inner.pairLayer.set("NAT", "0");
    const size_t before = inner.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 1, icmpError(3, 3, ipPacket(hostB, hostA, 17, udpDatagram(hostB, hostA, 7, 9))),
                   {.ttl = 1}));
    seen none{};
    EXPECT_FALSE(waitForwarded(inner.wire, hostA, 1, none, before, 300));
}

TEST_F(routerPair, fragmentsFollowTheTranslationOfTheirFirstFragment)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    // A UDP datagram of 2908 bytes from A in two fragments.
    bytes datagram(8, 0);
    test::put16(&datagram[0], 6000);
    test::put16(&datagram[2], 7);
    for (int i = 0; i < 2900; ++i) datagram.push_back(uint8_t(i * 7));
    test::put16(&datagram[4], uint16_t(datagram.size()));
    test::put16(&datagram[6], uint16_t(~test::upperSum(false, hostA, hostB, 17, datagram.data(), datagram.size())));
    const bytes head(datagram.begin(), datagram.begin() + 1480), tail(datagram.begin() + 1480, datagram.end());
    size_t before = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 17, head, {.identification = 77, .flags = 0x2000}));
    fromA(ipPacket(hostA, hostB, 17, tail, {.identification = 77, .flags = 1480 / 8}));
    // A later fragment of a datagram whose first one never passed is not forwarded.
    fromA(ipPacket(hostA, hostB, 17, tail, {.identification = 78, .flags = 1480 / 8}));
    auto left = waitAll(outside.wire, hostB, 17, before, 2);
    ASSERT_EQ(left.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waitAll(outside.wire, hostB, 17, before, 3, 0).size(), 2u);
    bytes whole;
    for (const seen& f : left) {
        EXPECT_EQ(std::memcmp(f.source, outer, 4), 0);
        EXPECT_EQ(f.identification, 77);
        whole.insert(whole.end(), f.upper.begin(), f.upper.end());
    }
    EXPECT_EQ(left[0].flags, 0x2000);
    ASSERT_EQ(whole.size(), datagram.size());
    EXPECT_EQ(test::be16(&whole[0]), 2048);
    EXPECT_EQ(test::upperSum(false, outer, hostB, 17, whole.data(), whole.size()), 0xffff);

    // The answer, in fragments too, reaches A whole.
    bytes answer = whole;
    test::put16(&answer[0], 7);
    test::put16(&answer[2], 2048);
    test::put16(&answer[6], 0);
    test::put16(&answer[6], uint16_t(~test::upperSum(false, hostB, outer, 17, answer.data(), answer.size())));
    before = inner.wire.frames().size();
    const bytes answerHead(answer.begin(), answer.begin() + 1480), answerTail(answer.begin() + 1480, answer.end());
    fromB(ipPacket(hostB, outer, 17, answerHead, {.identification = 9, .flags = 0x2000}));
    fromB(ipPacket(hostB, outer, 17, answerTail, {.identification = 9, .flags = 1480 / 8}));
    auto back = waitAll(inner.wire, hostA, 17, before, 2);
    ASSERT_EQ(back.size(), 2u);
    bytes received;
    for (const seen& f : back) received.insert(received.end(), f.upper.begin(), f.upper.end());
    EXPECT_EQ(test::be16(&received[2]), 6000);
    EXPECT_EQ(test::upperSum(false, hostB, hostA, 17, received.data(), received.size()), 0xffff);
}

TEST_F(routerPair, aPacketLargerThanTheMtuIsCutUnlessItMayNotBe)
{
    const bytes big = [] {
        bytes m = icmpMessage(8, 5);
        m.resize(2980, 0xab);
        test::put16(&m[2], 0);
        test::put16(&m[2], uint16_t(~test::fold(test::sumWords(m.data(), m.size()))));
        return m;
    }();
    size_t before = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 1, big));
    auto pieces = waitAll(outside.wire, hostB, 1, before, 3);
    ASSERT_EQ(pieces.size(), 3u);
    bytes whole;
    for (const seen& p : pieces) {
        EXPECT_LE(p.upper.size() + 20, 1500u);
        whole.insert(whole.end(), p.upper.begin(), p.upper.end());
    }
    EXPECT_EQ(whole, big);

    // With "don't fragment": fragmentation needed, with the next hop's MTU, back to A.
    before = inner.wire.frames().size();
    const size_t outBefore = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 1, big, {.flags = 0x4000}));
    seen error{};
    ASSERT_TRUE(waitForwarded(inner.wire, hostA, 1, error, before));
    EXPECT_EQ(error.upper[0], 3);
    EXPECT_EQ(error.upper[1], 4);
    EXPECT_EQ(test::be16(&error.upper[6]), 1500);
    EXPECT_TRUE(checksumHolds(error));
    EXPECT_EQ(waitAll(outside.wire, hostB, 1, outBefore, 1, 200).size(), 0u);
}

TEST_F(routerPair, icmpErrorsAboutTranslatedPacketsAreTranslatedWithTheirQuote)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    const bytes udp = udpDatagram(hostA, hostB, 5000, 9);
    const bytes echo = icmpMessage(8, 77);
    const bytes tcp = tcpSegment(hostA, hostB, 40000, 80);
    struct flow {
        const char* what;
        uint8_t protocol;
        const bytes* upper;
        uint8_t errorType;
        size_t quoted;   // bytes of the transport quoted
        uint16_t innerPort;
    };
    for (const flow& f : {flow{"udp, quoted whole", 17, &udp, 3, udp.size(), 5000},
                          flow{"echo, time exceeded", 1, &echo, 11, 8, 77},
                          flow{"tcp, 8 bytes quoted", 6, &tcp, 3, 8, 40000}}) {
        SCOPED_TRACE(f.what);
        seen left = outward(f.protocol, *f.upper);
        // The error about what left, as B (or a router beyond) sends it to the outer address.
        bytes quote = ipPacket(outer, hostB, f.protocol, bytes(left.upper.begin(), left.upper.begin() + f.quoted),
                               {.ttl = 1});
        test::put16(&quote[2], uint16_t(20 + left.upper.size()));   // the datagram's own length
        test::put16(&quote[10], 0);
        test::put16(&quote[10], uint16_t(~test::fold(test::sumWords(quote.data(), 20))));
        const size_t before = inner.wire.frames().size();
        fromB(ipPacket(hostB, outer, 1, icmpError(f.errorType, 3, quote)));
        seen error{};
        ASSERT_TRUE(waitForwarded(inner.wire, hostA, 1, error, before));
        EXPECT_EQ(error.upper[0], f.errorType);
        EXPECT_TRUE(checksumHolds(error));   // the error's own checksum, over the rewritten quote
        const uint8_t* q = error.upper.data() + 8;
        EXPECT_EQ(std::memcmp(q + 12, hostA, 4), 0);
        EXPECT_EQ(test::fold(test::sumWords(q, 20)), 0xffff);
        EXPECT_EQ(test::be16(q + 20 + (f.protocol == 1 ? 4 : 0)), f.innerPort);
        if (f.protocol == 17) {
            EXPECT_EQ(test::upperSum(false, hostA, hostB, 17, q + 20, f.quoted), 0xffff);
        }
        if (f.protocol == 1) {
            EXPECT_EQ(bytes(q + 20, q + 28), bytes(echo.begin(), echo.begin() + 8));
        }
    }

    // The other way: A's port unreachable about B's datagram to a translated port leaves with the
    // outer address and port in the quote.
    seen delivered = inward(outer, 17, udpDatagram(hostB, outer, 9, 2048));
    bytes quote = ipPacket(hostB, hostA, 17, delivered.upper);
    const size_t before = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 1, icmpError(3, 3, quote)));
    seen error{};
    ASSERT_TRUE(waitForwarded(outside.wire, hostB, 1, error, before));
    EXPECT_EQ(std::memcmp(error.source, outer, 4), 0);
    EXPECT_TRUE(checksumHolds(error));
    const uint8_t* q = error.upper.data() + 8;
    EXPECT_EQ(std::memcmp(q + 16, outer, 4), 0);
    EXPECT_EQ(test::be16(q + 22), 2048);
    EXPECT_EQ(test::upperSum(false, hostB, outer, 17, q + 20, delivered.upper.size()), 0xffff);

    // About a datagram that came into the subnet untranslated, A's error leaves as it is.
    const bytes direct = icmpError(3, 3, ipPacket(hostB, hostA, 17, udpDatagram(hostB, hostA, 9, 6001)));
    const size_t directBefore = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 1, direct));
    seen passed{};
    ASSERT_TRUE(waitForwarded(outside.wire, hostB, 1, passed, directBefore));
    EXPECT_EQ(std::memcmp(passed.source, hostA, 4), 0);
    EXPECT_EQ(passed.upper, direct);

    // An error about a port that was never handed out stays with the router.
    bytes stray = ipPacket(outer, hostB, 17, udpDatagram(outer, hostB, 3999, 9));
    const size_t innerBefore = inner.wire.frames().size();
    fromB(ipPacket(hostB, outer, 1, icmpError(3, 3, stray)));
    seen none{};
    EXPECT_FALSE(waitForwarded(inner.wire, hostA, 1, none, innerBefore, 300));
}

TEST_F(routerPair, anIdleTranslationExpires)
{
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    inner.pairLayer.setClock([clock] { return clock->load(); });
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    auto tcpWith = [](uint8_t flags, const uint8_t* source, const uint8_t* destination, uint16_t from, uint16_t to) {
        bytes s = tcpSegment(source, destination, from, to);
        s[13] = flags;
        test::put16(&s[16], 0);
        test::put16(&s[16], uint16_t(~test::upperSum(false, source, destination, 6, s.data(), s.size())));
        return s;
    };
    struct flow {
        const char* what;
        uint8_t protocol;
        bytes first;     // from A
        bytes closing;   // from B to the translated port (empty: none)
        int64_t keptAfter, goneAfter;   // idle milliseconds
    };
    const uint8_t ack = 0x10, fin = 0x11, rst = 0x04;
    for (const flow& f :
         {flow{"udp", 17, udpDatagram(hostA, hostB, 5000, 7), {}, 59'000, 60'000},
          flow{"icmp", 1, icmpMessage(8, 77), {}, 59'000, 60'000},
          flow{"tcp", 6, tcpSegment(hostA, hostB, 40000, 80), {}, 7'199'000, 7'200'000},
          flow{"tcp reset", 6, tcpWith(ack, hostA, hostB, 40001, 80), tcpWith(rst, hostB, outer, 80, 0), 9'000, 10'000},
          flow{"tcp closed", 6, tcpWith(fin, hostA, hostB, 40002, 80), tcpWith(fin, hostB, outer, 80, 0), 9'000,
               10'000}}) {
        SCOPED_TRACE(f.what);
        seen left = outward(f.protocol, f.first);
        const uint16_t port = test::be16(&left.upper[f.protocol == 1 ? 4 : 0]);
        const std::string name = f.protocol == 1 ? "icmp" : f.protocol == 17 ? "udp" : "tcp";
        const router::natKey key{name, "192.0.2.1", std::to_string(test::be16(&f.first[f.protocol == 1 ? 4 : 0]))};
        if (!f.closing.empty()) {
            bytes closing = f.closing;
            test::put16(&closing[2], port);
            test::put16(&closing[16], 0);
            const uint16_t sum = test::upperSum(false, hostB, outer, 6, closing.data(), closing.size());
            test::put16(&closing[16], uint16_t(~sum));
            inward(outer, 6, closing);
        }
        const int64_t start = clock->load();
        clock->store(start + f.keptAfter);
        EXPECT_EQ(inner.pairLayer.lookupNat(key).port, std::to_string(port));
        clock->store(start + f.goneAfter);
        EXPECT_FALSE(inner.pairLayer.lookupNat(key).isSet());
        // An answer to the old port no longer reaches A.
        bytes late = f.protocol == 1 ? icmpMessage(0, port) : f.protocol == 17 ? udpDatagram(hostB, outer, 7, port)
                                                                                 : tcpWith(ack, hostB, outer, 80, port);
        const size_t before = inner.wire.frames().size();
        fromB(ipPacket(hostB, outer, f.protocol, late));
        seen none{};
        EXPECT_FALSE(waitForwarded(inner.wire, hostA, f.protocol, none, before, 200));
        clock->store(clock->load() + 1000);
    }
    EXPECT_EQ(inner.pairLayer.natCount(), 0u);
    // The time-outs are parameters in seconds, listed when they are not the usual ones.
    EXPECT_TRUE(inner.pairLayer.set("UDP_Timeout", "2"));
    EXPECT_FALSE(inner.pairLayer.set("TCP_Timeout", "0"));
    EXPECT_FALSE(inner.pairLayer.set("ICMP_Timeout", "5s"));
    EXPECT_EQ(inner.pairLayer.getTimeouts().udp, 2000);
    const std::string listing = inner.pairLayer.get();
    EXPECT_NE(listing.find("set " + inner.pairLayer.getId() + " UDP_Timeout 2\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("TCP_Timeout"), std::string::npos);
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "set " + inner.pairLayer.getId() + " NAT 1");
}

// With NAT set, a flow opened from the outer side reaches the inner host unchanged, and so do
// the inner host's answers on their way out: no translation of their own, or nothing opened
// from outside would ever be answered.
TEST_F(routerPair, answersToFlowsOpenedFromOutsideLeaveUnchanged)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    struct row {
        const char* what;
        uint8_t protocol;
        bytes in, out;        // from B to A, then A's answer
        size_t portAt;        // the source port or identifier of the answer
        uint16_t port;
    };
    const row rows[] = {
        {"ping", 1, icmpMessage(8, 2050), icmpMessage(0, 2050), 4, 2050},
        {"udp", 17, udpDatagram(hostB, hostA, 40000, 7), udpDatagram(hostA, hostB, 7, 40000), 0, 7},
        {"tcp", 6, tcpSegment(hostB, hostA, 40001, 80), tcpSegment(hostA, hostB, 80, 40001), 0, 80},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        inward(hostA, r.protocol, r.in);
        seen answer = outward(r.protocol, r.out);
        EXPECT_EQ(std::memcmp(answer.source, hostA, 4), 0);
        EXPECT_EQ(test::be16(&answer.upper[r.portAt]), r.port);
        EXPECT_TRUE(checksumHolds(answer));
    }
    // A flow the inner host opens itself is still translated.
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 7, 40999)).upper[0]), 2048);
}

// Once every port is taken a new flow is dropped at once and the flows that have a port keep
// theirs.
TEST_F(routerPair, whenThePortsRunOutNewFlowsAreDroppedCheaplyAndOldOnesGoOn)
{
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    for (int port = 1; port <= 65535; ++port)
        if (port != 60000) inner.pairLayer.addNatPair({"udp", "192.0.2.99", std::to_string(port)},
                                                      {"udp", "198.51.100.10", std::to_string(port)});
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 5000, 7)).upper[0]), 60000);

    const size_t before = outside.wire.frames().size();
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t port = 10000; port < 11000; ++port) fromA(ipPacket(hostA, hostB, 17, udpDatagram(hostA, hostB, port, 7)));
    fromA(ipPacket(hostA, hostB, 17, udpDatagram(hostA, hostB, 5000, 7)));
    std::vector<seen> left = waitAll(outside.wire, hostB, 17, before, 1);
    ASSERT_FALSE(left.empty());
    const seen old = left.back();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(test::be16(&old.upper[0]), 60000);
    // Each refusal costs a look at a counter, not a walk through every port: a thousand of them
    // take far below this bound (each took tens of milliseconds).
    EXPECT_LT(seconds, 5.0);
    for (const seen& s : waitAll(outside.wire, hostB, 17, before, 2, 300))
        EXPECT_EQ(test::be16(&s.upper[0]), 60000) << "a new flow left through a port";
}

// A counter that wrapped gives ports of the dynamic range only (49152 to 65535), never one of the
// services below it (53, 5060, ...).
TEST_F(routerPair, aWrappedCounterKeepsToTheDynamicPorts)
{
    auto clock = std::make_shared<std::atomic<int64_t>>(0);
    inner.pairLayer.setClock([clock] { return clock->load(); });
    ASSERT_TRUE(inner.pairLayer.set("NAT", "1"));
    for (int port = 2048; port <= 65535; ++port)
        if (port != 60000) inner.pairLayer.addNatPair({"udp", "192.0.2.99", std::to_string(port)},
                                                      {"udp", "198.51.100.10", std::to_string(port)});
    EXPECT_EQ(test::be16(&outward(17, udpDatagram(hostA, hostB, 5000, 7)).upper[0]), 60000);
    const size_t before = outside.wire.frames().size();
    fromA(ipPacket(hostA, hostB, 17, udpDatagram(hostA, hostB, 5001, 7)));
    for (const seen& s : waitAll(outside.wire, hostB, 17, before, 1, 300))
        EXPECT_GE(test::be16(&s.upper[0]), 49152) << "left through a port below the dynamic range";
    // Once the others expired, the next flows take ports of the dynamic range.
    clock->store(61'000);
    for (uint16_t port : {5002, 5003}) {
        const uint16_t given = test::be16(&outward(17, udpDatagram(hostA, hostB, port, 7)).upper[0]);
        EXPECT_GE(given, 49152) << port;
    }
}

} // namespace
} // namespace vq
