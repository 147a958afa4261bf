// The own TCP engine on its own: both variants answer segments, run the state machine, back
// off and give up as specified, answer echo requests and neighbour solicitations in place, and
// drop malformed input with their log texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "engineFrames.h"
#include "net/tcpEngine.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq {
namespace {

using test::bytes;
using test::segment;

const uint8_t peer4[16] = {192, 0, 2, 1};
const uint8_t host4[16] = {192, 0, 2, 10};
const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t host6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
const uint8_t ownLink[6] = {0x02, 0, 0, 0, 0, 0x10};

class engineTest;
engineTest* running = nullptr;

// The engine with a recording application, one variant at a time, under the variant's lock.
class engineTest : public ::testing::TestWithParam<bool> {
protected:
    struct call {
        uint8_t flags;
        std::string data;
    };

    void SetUp() override
    {
        v6 = GetParam();
        hold = std::unique_lock(v6 ? tcpEngine6Lock() : tcpEngineLock());
        tcpEngineGetCallbacks(savedApp, savedLog);
        tcpEngineSetCallbacks(&engineTest::app, &engineTest::logText);
        running = this;
        if (v6) {
            tcpEngine6Init();
            tcpEngine6ResetConnections();
            tcpEngine6SetIss(0x01020304);
            std::memcpy(tcpEngine6.hostAddress, host6, 16);
            std::memcpy(tcpEngine6.linkAddress, ownLink, 6);
            tcpEngine6.currentLayer = this;
        } else {
            tcpEngineInit();
            tcpEngineResetConnections();
            tcpEngineSetIss(0x01020304);
            std::memcpy(tcpEngine.hostAddress, host4, 4);
            tcpEngine.currentLayer = this;
        }
    }
    void TearDown() override
    {
        if (v6) {
            tcpEngine6Init();
            tcpEngine6.issFixed = false;
            tcpEngine6.currentLayer = nullptr;
        } else {
            tcpEngineInit();
            tcpEngine.issFixed = false;
            tcpEngine.currentLayer = nullptr;
        }
        tcpEngineSetCallbacks(savedApp, savedLog);
        running = nullptr;
    }

    static void app(bool ipv6)
    {
        engineTest* t = running;
        if (!t) return;
        uint8_t flags = ipv6 ? tcpEngine6.flags : tcpEngine.flags;
        std::string data;
        uint16_t length = ipv6 ? tcpEngine6.length : tcpEngine.length;
        const uint8_t* appData = ipv6 ? tcpEngine6.appData : tcpEngine.appData;
        if ((flags & flagNewData) && length) data.assign(reinterpret_cast<const char*>(appData), length);
        t->calls.push_back({flags, data});
        if (t->onCall) t->onCall(flags);
    }
    static void logText(void*, const char* text)
    {
        if (running) running->logs.push_back(text);
    }

    size_t H() const { return v6 ? 40 : 20; }
    const uint8_t* peer() const { return v6 ? peer6 : peer4; }
    const uint8_t* host() const { return v6 ? host6 : host4; }
    uint16_t mss() const { return v6 ? 3926 : 3946; }
    uint8_t* buffer() { return v6 ? tcpEngine6.buffer : tcpEngine.buffer; }
    uint16_t& length() { return v6 ? tcpEngine6.length : tcpEngine.length; }
    void process(uint8_t kind) { v6 ? tcpEngine6Process(kind) : tcpEngineProcess(kind); }
    void send(const std::string& text) { v6 ? tcpEngine6Send(text.data(), int(text.size())) : tcpEngineSend(text.data(), int(text.size())); }
    void listen(uint16_t port) { v6 ? tcpEngine6Listen(htons(port)) : tcpEngineListen(htons(port)); }

    // Feeds a frame; the answer's IP packet (empty when there is none).
    bytes feed(const bytes& frame)
    {
        std::memcpy(buffer(), frame.data(), frame.size());
        length() = uint16_t(frame.size());
        if (v6) tcpEngine6.current = nullptr;
        else tcpEngine.current = nullptr;
        process(kindInput);
        return answer();
    }
    bytes answer()
    {
        return bytes(buffer() + 14, buffer() + 14 + length());
    }
    // One tick of a connection.
    bytes tick(void* connection)
    {
        if (v6) tcpEngine6.current = static_cast<tcpEngine6Connection*>(connection);
        else tcpEngine.current = static_cast<tcpEngineConnection*>(connection);
        process(kindTimer);
        return answer();
    }
    void* firstOpen()
    {
        for (int i = 0; i < tcpEngineConnectionCount; ++i) {
            if (v6 && tcpEngine6.connections[i].state != engineClosed) return &tcpEngine6.connections[i];
            if (!v6 && tcpEngine.connections[i].state != engineClosed) return &tcpEngine.connections[i];
        }
        return nullptr;
    }
    uint8_t stateOf(void* c) { return v6 ? static_cast<tcpEngine6Connection*>(c)->state : static_cast<tcpEngineConnection*>(c)->state; }
    uint8_t timerOf(void* c) { return v6 ? static_cast<tcpEngine6Connection*>(c)->timer : static_cast<tcpEngineConnection*>(c)->timer; }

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

    // The TCP header of an answer, and whether its checksums hold.
    const uint8_t* tcpOf(const bytes& ipPacket) { return ipPacket.data() + H(); }
    bool checksumsHold(const bytes& p, uint8_t protocol = 6)
    {
        const uint8_t* source = p.data() + (v6 ? 8 : 12);
        const uint8_t* destination = p.data() + (v6 ? 24 : 16);
        if (!v6 && test::fold(test::sumWords(p.data(), 20)) != 0xffff) return false;
        return test::upperSum(v6, source, destination, protocol, p.data() + H(), p.size() - H()) == 0xffff;
    }

    // A passive open on port 8080 up to ESTABLISHED; the peer's next sequence number is 1001.
    void* establish()
    {
        listen(8080);
        segment syn = seg(0x02, 1000, 0);
        syn.options = {2, 4, 0x05, 0xb4};
        bytes synAck = feed(test::tcpFrame(syn));
        EXPECT_EQ(synAck.size(), H() + 24);
        feed(test::tcpFrame(seg(0x10, 1001, 0x01020305)));
        return firstOpen();
    }

    bool v6 = false;
    std::unique_lock<std::recursive_mutex> hold;
    tcpEngineAppFn savedApp = nullptr;
    tcpEngineLogFn savedLog = nullptr;
    std::vector<call> calls;
    std::vector<std::string> logs;
    std::function<void(uint8_t)> onCall;
};

INSTANTIATE_TEST_SUITE_P(variants, engineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

TEST_P(engineTest, aSegmentWithoutConnectionIsResetAndAResetIsNot)
{
    bytes reset = feed(test::tcpFrame(seg(0x02, 1000, 5555)));
    ASSERT_EQ(reset.size(), H() + 20);
    const uint8_t* tcp = tcpOf(reset);
    EXPECT_EQ(tcp[13], 0x14);
    EXPECT_EQ(test::be32(tcp + 4), 5555u);
    EXPECT_EQ(test::be32(tcp + 8), 1001u);
    EXPECT_EQ(test::be16(tcp), 8080);
    EXPECT_EQ(test::be16(tcp + 2), 40000);
    EXPECT_EQ(std::memcmp(reset.data() + (v6 ? 24 : 16), peer(), v6 ? 16 : 4), 0);
    EXPECT_EQ(std::memcmp(reset.data() + (v6 ? 8 : 12), host(), v6 ? 16 : 4), 0);
    EXPECT_TRUE(checksumsHold(reset));

    EXPECT_TRUE(feed(test::tcpFrame(seg(0x14, 1000, 5555))).empty());
    EXPECT_TRUE(calls.empty());
}

TEST_P(engineTest, aPassiveOpenCarriesDataBothWaysAndCloses)
{
    listen(8080);
    segment syn = seg(0x02, 1000, 0);
    syn.options = {2, 4, 0x05, 0xb4};
    // Link padding behind the packet is ignored.
    bytes frame = test::tcpFrame(syn);
    frame.resize(frame.size() + 6, 0);
    bytes synAck = feed(frame);
    ASSERT_EQ(synAck.size(), H() + 24);
    const uint8_t* tcp = tcpOf(synAck);
    EXPECT_EQ(tcp[13], 0x12);
    EXPECT_EQ(test::mssOption(tcp), mss());
    EXPECT_EQ(test::be16(tcp + 14), mss());
    EXPECT_EQ(test::be32(tcp + 4), 0x01020304u);
    EXPECT_EQ(test::be32(tcp + 8), 1001u);
    EXPECT_EQ(synAck[v6 ? 7 : 8], 64);
    EXPECT_TRUE(checksumsHold(synAck));
    EXPECT_TRUE(calls.empty());

    EXPECT_TRUE(feed(test::tcpFrame(seg(0x10, 1001, 0x01020305))).empty());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, flagConnected);

    // Data is delivered and answered with data of the application's.
    onCall = [&](uint8_t flags) {
        if (flags & flagNewData) send("world");
    };
    bytes reply = feed(test::tcpFrame(seg(0x18, 1001, 0x01020305, "hello")));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].data, "hello");
    ASSERT_EQ(reply.size(), H() + 25);
    EXPECT_EQ(tcpOf(reply)[13], 0x18);
    EXPECT_EQ(test::be32(tcpOf(reply) + 4), 0x01020305u);
    EXPECT_EQ(test::be32(tcpOf(reply) + 8), 1006u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + H() + 20), 5), "world");
    EXPECT_TRUE(checksumsHold(reply));
    onCall = nullptr;

    // A duplicate is answered with a pure acknowledgement of the current numbers.
    bytes duplicate = feed(test::tcpFrame(seg(0x18, 1001, 0x01020305, "hello")));
    ASSERT_EQ(duplicate.size(), H() + 20);
    EXPECT_EQ(tcpOf(duplicate)[13], 0x10);
    EXPECT_EQ(test::be32(tcpOf(duplicate) + 8), 1006u);

    feed(test::tcpFrame(seg(0x10, 1006, 0x0102030a)));
    EXPECT_EQ(calls.back().flags, flagAcked);

    // Urgent data is skipped.
    segment urgent = seg(0x38, 1006, 0x0102030a, "!!abc");
    urgent.urgent = 2;
    feed(test::tcpFrame(urgent));
    EXPECT_EQ(calls.back().data, "abc");

    // The peer's FIN: the application hears of it, the engine answers with its own FIN.
    bytes fin = feed(test::tcpFrame(seg(0x11, 1011, 0x0102030a)));
    EXPECT_EQ(calls.back().flags & flagClose, flagClose);
    ASSERT_EQ(fin.size(), H() + 20);
    EXPECT_EQ(tcpOf(fin)[13], 0x11);
    EXPECT_EQ(test::be32(tcpOf(fin) + 8), 1012u);
    void* c = firstOpen();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(stateOf(c), engineLastAck);
    size_t before = calls.size();
    EXPECT_TRUE(feed(test::tcpFrame(seg(0x10, 1012, 0x0102030b))).empty());
    EXPECT_EQ(stateOf(c), engineClosed);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().flags, flagClose);
}

TEST_P(engineTest, unacknowledgedDataBacksOffAndIsGivenUpAfterTheEighthRetransmission)
{
    void* c = establish();
    ASSERT_NE(c, nullptr);
    calls.clear();
    onCall = [&](uint8_t flags) {
        if (flags & (flagPoll | flagRetransmit)) send("0123456789");
    };
    bytes first = tick(c);
    ASSERT_EQ(first.size(), H() + 30);
    EXPECT_EQ(calls[0].flags, flagPoll);

    std::vector<int> timers;
    std::vector<int> gaps;
    int since = 0;
    bool gaveUp = false;
    for (int n = 0; n < 400 && !gaveUp; ++n) {
        bytes out = tick(c);
        ++since;
        if (out.empty()) continue;
        const uint8_t* tcp = tcpOf(out);
        if (tcp[13] == 0x14) {
            gaveUp = true;
            EXPECT_EQ(calls.back().flags, flagTimedOut);
            EXPECT_EQ(stateOf(c), engineClosed);
            break;
        }
        EXPECT_EQ(tcp[13], 0x18);
        EXPECT_EQ(out.size(), H() + 30);
        EXPECT_EQ(calls.back().flags, flagRetransmit);
        timers.push_back(timerOf(c));
        gaps.push_back(since);
        since = 0;
    }
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(timers, (std::vector<int>{3, 6, 12, 24, 48, 48, 48, 48}));
    // Each repetition follows the timer set at the one before; the first follows rto.
    EXPECT_EQ(gaps, (std::vector<int>{4, 4, 7, 13, 25, 49, 49, 49}));
    EXPECT_EQ(since, 49);
}

TEST_P(engineTest, anActiveOpenSendsItsSynOnTheSecondTickAndGivesUpAtTickOneHundred)
{
    void* c = v6 ? static_cast<void*>(tcpEngine6Connect(peer6, htons(9000)))
                 : static_cast<void*>(tcpEngineConnect(peer4, htons(9000)));
    ASSERT_NE(c, nullptr);
    std::vector<int> synTicks;
    int gaveUpAt = 0;
    for (int n = 1; n <= 120 && !gaveUpAt; ++n) {
        bytes out = tick(c);
        if (out.empty()) continue;
        const uint8_t* tcp = tcpOf(out);
        if (tcp[13] == 0x02) {
            synTicks.push_back(n);
            EXPECT_EQ(test::mssOption(tcp), mss());
            EXPECT_EQ(test::be16(tcp + 2), 9000);
            EXPECT_EQ(test::be16(tcp), 1024);
            EXPECT_TRUE(checksumsHold(out));
        } else if (tcp[13] == 0x14) {
            gaveUpAt = n;
        }
    }
    EXPECT_EQ(synTicks, (std::vector<int>{2, 6, 13, 26, 51}));
    EXPECT_EQ(gaveUpAt, 100);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().flags, flagTimedOut);
}

TEST_P(engineTest, anActiveOpenIsEstablishedBySynAck)
{
    void* c = v6 ? static_cast<void*>(tcpEngine6Connect(peer6, htons(9000)))
                 : static_cast<void*>(tcpEngineConnect(peer4, htons(9000)));
    tick(c);
    bytes syn = tick(c);
    ASSERT_FALSE(syn.empty());
    segment synAck = seg(0x12, 7000, 0x01020305);
    synAck.sourcePort = 9000;
    synAck.destinationPort = 1024;
    synAck.options = {2, 4, 0x02, 0x00};
    bytes ack = feed(test::tcpFrame(synAck));
    EXPECT_EQ(stateOf(c), engineEstablished);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().flags, flagConnected | flagNewData);
    // The peer's MSS option limits what the application may send.
    onCall = [&](uint8_t flags) {
        if (flags & flagPoll) send(std::string(1000, 'x'));
    };
    bytes data = tick(c);
    EXPECT_EQ(data.size(), H() + 20 + 512);
}

TEST_P(engineTest, theApplicationsCloseEndsInTimeWaitForOneHundredTwentyTicks)
{
    void* c = establish();
    onCall = [&](uint8_t flags) {
        if (flags & flagPoll) (v6 ? tcpEngine6.flags : tcpEngine.flags) = flagClose;
    };
    bytes fin = tick(c);
    ASSERT_EQ(fin.size(), H() + 20);
    EXPECT_EQ(tcpOf(fin)[13], 0x11);
    EXPECT_EQ(stateOf(c), engineFinWait1);
    onCall = nullptr;
    bytes ack = feed(test::tcpFrame(seg(0x11, 1001, 0x01020306)));
    EXPECT_EQ(tcpOf(ack)[13], 0x10);
    EXPECT_EQ(stateOf(c), engineTimeWait);
    for (int n = 1; n < 120; ++n) tick(c);
    EXPECT_EQ(stateOf(c), engineTimeWait);
    tick(c);
    EXPECT_EQ(stateOf(c), engineClosed);
}

TEST_P(engineTest, anEchoRequestIsAnsweredInPlace)
{
    bytes request = test::echoRequest(v6, peer(), host(), 77);
    bytes reply = feed(request);
    ASSERT_EQ(reply.size(), request.size() - 14);
    EXPECT_EQ(reply[H()], v6 ? 129 : 0);
    EXPECT_EQ(std::memcmp(reply.data() + (v6 ? 8 : 12), host(), v6 ? 16 : 4), 0);
    EXPECT_EQ(std::memcmp(reply.data() + (v6 ? 24 : 16), peer(), v6 ? 16 : 4), 0);
    if (v6) {
        EXPECT_TRUE(checksumsHold(reply, 58));
    } else {
        EXPECT_EQ(test::fold(test::sumWords(reply.data() + 20, reply.size() - 20)), 0xffff);
        EXPECT_EQ(reply[8], 64);                              // TTL as received
        EXPECT_EQ(test::be16(reply.data() + 4), 0x1234);      // identification as received
    }
}

TEST_P(engineTest, malformedInputIsDroppedWithItsLogText)
{
    listen(8080);
    struct mutation {
        const char* name;
        bool forV6;
        std::function<void(bytes&)> change;
        const char* log;
    };
    auto refreshTcp = [this](bytes& f) {
        uint8_t* ip = f.data() + 14;
        uint8_t* tcp = ip + H();
        const size_t upper = f.size() - 14 - H();
        tcp[16] = tcp[17] = 0;
        test::put16(tcp + 16, uint16_t(~test::upperSum(v6, ip + (v6 ? 8 : 12), ip + (v6 ? 24 : 16), 6, tcp, upper)));
    };
    auto refreshIp = [](bytes& f) {
        f[24] = f[25] = 0;
        test::put16(&f[24], uint16_t(~test::fold(test::sumWords(f.data() + 14, 20))));
    };
    const std::vector<mutation> cases = {
        {"version", false, [&](bytes& f) { f[14] = 0x46; }, "ip: invalid version or header length."},
        {"longer total length", false, [&](bytes& f) { test::put16(&f[16], uint16_t(f.size())); refreshIp(f); },
         "ip: packet shorter than reported in IP header."},
        {"truncated header", false, [&](bytes& f) { f.resize(14 + 12); }, "ip: packet shorter than reported in IP header."},
        {"fragment", false, [&](bytes& f) { f[20] = 0x20; refreshIp(f); }, "ip: fragment dropped."},
        {"offset", false, [&](bytes& f) { f[21] = 0x08; refreshIp(f); }, "ip: fragment dropped."},
        {"ip checksum", false, [&](bytes& f) { f[24] ^= 0x55; }, "ip: bad checksum."},
        {"udp", false, [&](bytes& f) { f[23] = 17; refreshIp(f); }, "ip: neither tcp nor icmp."},
        {"version 6", true, [&](bytes& f) { f[14] = 0x40; }, "ipv6: invalid version."},
        {"payload length", true, [&](bytes& f) { test::put16(&f[18], uint16_t(f.size())); }, "ip: packet shorter than reported in IP header."},
        {"truncated header 6", true, [&](bytes& f) { f.resize(14 + 30); }, "ip: packet shorter than reported in IP header."},
        {"udp 6", true, [&](bytes& f) { f[20] = 17; }, "ip: neither tcp nor icmp6."},
        {"tcp checksum", false, [&](bytes& f) { f.back() ^= 1; }, "tcp: bad checksum."},
        {"tcp checksum 6", true, [&](bytes& f) { f.back() ^= 1; }, "tcp: bad checksum."},
        {"data offset 0", false, [&](bytes& f) { f[14 + H() + 12] = 0x00; refreshTcp(f); }, "tcp: bad data offset."},
        {"data offset 4", true, [&](bytes& f) { f[14 + H() + 12] = 0x40; refreshTcp(f); }, "tcp: bad data offset."},
        {"data offset past", false, [&](bytes& f) { f[14 + H() + 12] = 0xf0; refreshTcp(f); }, "tcp: bad data offset."},
        {"data offset past 6", true, [&](bytes& f) { f[14 + H() + 12] = 0xf0; refreshTcp(f); }, "tcp: bad data offset."},
    };
    for (const auto& c : cases) {
        if (c.forV6 != v6) continue;
        logs.clear();
        bytes frame = test::tcpFrame(seg(0x02, 1000, 0, "abc"));
        c.change(frame);
        EXPECT_TRUE(feed(frame).empty()) << c.name;
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0], c.log) << c.name;
    }
    EXPECT_EQ(firstOpen(), nullptr);

    logs.clear();
    bytes other = test::echoRequest(v6, peer(), host(), 1);
    other[14 + H()] = v6 ? 1 : 13;
    EXPECT_TRUE(feed(other).empty());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], v6 ? "icmp: unknown ICMP message." : "icmp: not icmp echo.");

    // A packet for another address is dropped without a word.
    logs.clear();
    segment elsewhere = seg(0x02, 1000, 0);
    elsewhere.destination[v6 ? 15 : 3] = 99;
    EXPECT_TRUE(feed(test::tcpFrame(elsewhere)).empty());
    EXPECT_TRUE(logs.empty());
}

TEST(engineNeighbours, aSolicitationForTheHostIsAnsweredWithTheLinkAddress)
{
    std::lock_guard hold(tcpEngine6Lock());
    tcpEngineAppFn app;
    tcpEngineLogFn log;
    tcpEngineGetCallbacks(app, log);
    tcpEngineSetCallbacks(nullptr, nullptr);
    tcpEngine6Init();
    std::memcpy(tcpEngine6.hostAddress, host6, 16);
    std::memcpy(tcpEngine6.linkAddress, ownLink, 6);
    const uint8_t solicited[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 0x10};
    const uint8_t peerLink[6] = {0x02, 0, 0, 0, 0, 0x01};

    auto feed6 = [](const bytes& f) {
        std::memcpy(tcpEngine6.buffer, f.data(), f.size());
        tcpEngine6.length = uint16_t(f.size());
        tcpEngine6Process(kindInput);
        return bytes(tcpEngine6.buffer + 14, tcpEngine6.buffer + 14 + tcpEngine6.length);
    };
    bytes advert = feed6(test::neighbourSolicitation(peer6, solicited, host6, peerLink));
    ASSERT_EQ(advert.size(), 40u + 32u);
    EXPECT_EQ(advert[40], 136);
    EXPECT_EQ(advert[44], 0x40);
    EXPECT_EQ(advert[64], 2);
    EXPECT_EQ(std::memcmp(&advert[66], ownLink, 6), 0);
    EXPECT_EQ(std::memcmp(&advert[8], host6, 16), 0);
    EXPECT_EQ(std::memcmp(&advert[24], peer6, 16), 0);
    EXPECT_EQ(test::upperSum(true, &advert[8], &advert[24], 58, &advert[40], 32), 0xffff);
    EXPECT_EQ(tcpEngine6.neighbours[0].age, 0);
    EXPECT_EQ(std::memcmp(tcpEngine6.neighbours[0].linkAddress, peerLink, 6), 0);

    uint8_t otherTarget[16];
    std::memcpy(otherTarget, host6, 16);
    otherTarget[15] = 0x11;
    EXPECT_TRUE(feed6(test::neighbourSolicitation(peer6, solicited, otherTarget, peerLink)).empty());

    // Link-local multicast destinations are taken whatever the host's address.
    const uint8_t allNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(feed6(test::echoRequest(true, peer6, allNodes, 5)).empty());

    // With all eight entries taken, a new neighbour replaces the first.
    tcpEngine6NeighborInit();
    uint8_t address[16];
    std::memcpy(address, peer6, 16);
    for (int i = 0; i < 8; ++i) {
        address[15] = uint8_t(i + 1);
        tcpEngine6NeighborAdd(address, peerLink);
    }
    address[15] = 50;
    tcpEngine6NeighborAdd(address, ownLink);
    EXPECT_EQ(tcpEngine6.neighbours[0].address[15], 50);
    EXPECT_EQ(tcpEngine6.neighbours[1].address[15], 2);

    tcpEngine6Init();
    tcpEngineSetCallbacks(app, log);
}

} // namespace
} // namespace vq
