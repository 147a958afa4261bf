// The icmp and icmp6 layers on an ip layer whose sending is recorded: echo requests and their
// timing, echo answers, port unreachable, neighbour discovery, and replies taken in by lwIP
// going to the ip layer that sent the request. Also the ip layer's commands, listing,
// statistics, status and definition texts.
#include <gtest/gtest.h>

#include "net/ethernet.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/netTestLayers.h"

#include "core/util/addressText.h"
#include "core/util/platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vq {
namespace {

using test::bytes;

// An ip layer that keeps what the layers above send instead of handing it to lwIP.
class recordingIp : public ip {
public:
    explicit recordingIp(bool ipv6 = false) : ip(ipv6)
    {
        setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(lock);
                events.push_back(line);
            },
            nullptr);
    }
    struct sent {
        bytes data;
        std::string tag, l3Source, l3Destination;
    };
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard g(lock);
        sentPackets.push_back({test::bytesOf(*packet), packet->getProtocol(), packet->getL3Source(),
                               packet->getL3Destination()});
        changed.notify_all();
        return 1;
    }
    bool waitSent(size_t count, int ms = 5000)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return sentPackets.size() >= count; });
    }
    std::vector<sent> packets()
    {
        std::lock_guard g(lock);
        return sentPackets;
    }
    std::vector<std::string> eventLines()
    {
        std::lock_guard g(lock);
        return events;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<sent> sentPackets;
    std::vector<std::string> events;
};

bool checksumHolds(const bytes& message)
{
    return internetChecksum(message) == 0;
}

uint16_t big16(const bytes& b, size_t at)
{
    return uint16_t(b[at] << 8 | b[at + 1]);
}

// wire / ethernet (MAC 02:00:00:00:00:10) / ip / icmp or icmp6.
struct icmpStack : ::testing::Test {
    test::netWire wire;
    ethernet eth{1};
    recordingIp v4{false};
    icmp layer4;

    void SetUp() override
    {
        pingTables::clear();
        srand15(7);
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol("192.168.21.10", &v4);
        v4.addProtocol("icmp", &layer4);
    }
    void TearDown() override { pingTables::clear(); }

    static std::unique_ptr<msg> incoming(const bytes& message, const std::string& tag, const std::string& from,
                                         const std::string& to)
    {
        auto m = test::packetOfBytes(message);
        m->setProtocol(tag);
        m->setL3Source(from);
        m->setL3Destination(to);
        m->setL2Source("00:11:22:33:44:55");
        m->setL2Destination("02:00:00:00:00:10");
        return m;
    }
};

TEST_F(icmpStack, anEchoRequestCarriesItsIdentifierTheLettersAndAValidChecksum)
{
    const uint16_t id = layer4.ping("192.168.21.1");
    ASSERT_EQ(v4.packets().size(), 1u);
    const auto sent = v4.packets()[0];
    ASSERT_EQ(sent.data.size(), 40u);
    EXPECT_EQ(sent.data[0], 8);
    EXPECT_EQ(sent.data[1], 0);
    EXPECT_EQ(big16(sent.data, 4), id);
    EXPECT_EQ(big16(sent.data, 6), id);
    EXPECT_EQ(std::string(sent.data.begin() + 8, sent.data.end()), "abcdefghijklmnopqrstuvwabcdefghi");
    EXPECT_TRUE(checksumHolds(sent.data));
    EXPECT_EQ(sent.tag, "icmp");
    EXPECT_EQ(sent.l3Destination, "192.168.21.1");
    EXPECT_EQ(pingTables::pendingCount(), 1u);
    EXPECT_EQ(ip::findPingOwner(id), &v4);
}

TEST_F(icmpStack, echoRequestsAreAnsweredWithSwappedAddressesAndAValidChecksum)
{
    struct row {
        const char* what;
        size_t dataBytes;
    };
    for (row r : {row{"even", 32}, row{"odd", 33}, row{"one", 1}}) {
        bytes request = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
        for (size_t i = 0; i < r.dataBytes; ++i) request.push_back(uint8_t(0x41 + i));
        const uint16_t sum = internetChecksum(request);
        request[2] = uint8_t(sum >> 8);
        request[3] = uint8_t(sum);
        const size_t before = v4.packets().size();
        EXPECT_EQ(layer4.sendUp(*incoming(request, "icmp", "192.168.21.1", "192.168.21.10")), 2) << r.what;
        ASSERT_EQ(v4.packets().size(), before + 1) << r.what;
        const auto answer = v4.packets().back();
        ASSERT_EQ(answer.data.size(), request.size()) << r.what;
        EXPECT_EQ(answer.data[0], 0) << r.what;
        EXPECT_TRUE(checksumHolds(answer.data)) << r.what;
        EXPECT_TRUE(std::equal(request.begin() + 4, request.end(), answer.data.begin() + 4)) << r.what;
        EXPECT_EQ(answer.l3Destination, "192.168.21.1") << r.what;
        EXPECT_EQ(answer.l3Source, "192.168.21.10") << r.what;
    }
    // Too short to be an echo message, and another type: no answer.
    const size_t before = v4.packets().size();
    layer4.sendUp(*incoming({8, 0, 0}, "icmp", "192.168.21.1", "192.168.21.10"));
    layer4.sendUp(*incoming({13, 0, 0, 0, 0, 0, 0, 0}, "icmp", "192.168.21.1", "192.168.21.10"));
    EXPECT_EQ(v4.packets().size(), before);
}

TEST_F(icmpStack, aReplyThroughTheOwnStackIsTimedAndCountsInLossAndRtt)
{
    const uint16_t answered = layer4.ping("192.168.21.1");
    bytes reply = v4.packets()[0].data;
    reply[0] = 0;
    EXPECT_EQ(layer4.sendUp(*incoming(reply, "icmp", "192.168.21.1", "192.168.21.10")), 2);
    EXPECT_EQ(pingTables::resultCount(), 1u);
    EXPECT_EQ(pingTables::pendingCount(), 0u);
    EXPECT_EQ(layer4.lossRate(), 0.0);
    EXPECT_EQ(ip::findPingOwner(answered), nullptr);

    // A second reply of the same identifier is no longer pending: nothing changes.
    layer4.sendUp(*incoming(reply, "icmp", "192.168.21.1", "192.168.21.10"));
    EXPECT_EQ(pingTables::resultCount(), 1u);

    uint16_t lost = layer4.ping("192.168.21.1");
    while (lost == answered) lost = layer4.ping("192.168.21.1");
    EXPECT_DOUBLE_EQ(layer4.lossRate(), 0.5);
    EXPECT_GE(layer4.averageRtt(), 0.0);
    for (auto& line : v4.eventLines()) EXPECT_EQ(line.find("pingResult"), std::string::npos) << line;

    // Reset of any layer clears the figures of every layer.
    icmp6 elsewhere;
    elsewhere.reset();
    EXPECT_EQ(layer4.lossRate(), 0.0);
    EXPECT_EQ(layer4.averageRtt(), 0.0);
}

TEST_F(icmpStack, aReplyTakenInByLwipRaisesPingResultOnTheIpLayerThatSentTheRequest)
{
    // A second stack pings as well; each reply goes to the layer that sent its request.
    recordingIp other;
    icmp otherIcmp;
    eth.addProtocol("192.168.21.11", &other);
    other.addProtocol("icmp", &otherIcmp);
    const uint16_t mine = layer4.ping("192.168.21.1");
    uint16_t theirs = otherIcmp.ping("192.168.21.1");
    while (theirs == mine) theirs = otherIcmp.ping("192.168.21.1");
    const bytes reply = other.packets().back().data;
    bytes lwipReply = reply;
    lwipReply[0] = 0;

    icmp::lwipEchoReply(&v4, lwipReply.data(), lwipReply.size());   // whichever interface took it in
    auto lines = other.eventLines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find("pingResult " + std::to_string(theirs) + " ") != std::string::npos;
                            }),
              1);
    for (auto& line : v4.eventLines()) EXPECT_EQ(line.find("pingResult"), std::string::npos) << line;
    EXPECT_EQ(ip::findPingOwner(theirs), nullptr);

    // An identifier that is not pending raises nothing.
    icmp::lwipEchoReply(&v4, lwipReply.data(), lwipReply.size());
    lines = other.eventLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("pingResult") != std::string::npos; }),
              1);
    EXPECT_EQ(ip::findPingOwner(mine), &v4);
    other.removeProtocol("icmp");
    eth.removeProtocol("192.168.21.11");
}

TEST_F(icmpStack, aDatagramNoPortTookIsAnsweredWithPortUnreachable)
{
    bytes datagram = {0x45, 0, 0, 38, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 21, 1, 192, 168, 21, 10};
    const bytes udp = {0x30, 0x39, 0x13, 0x88, 0, 18, 0, 0, 'h', 'e', 'l', 'l', 'o', ' ', 'p', 'o', 'r', 't'};
    datagram.insert(datagram.end(), udp.begin(), udp.end());
    auto packet = incoming(datagram, "udp", "192.168.21.1", "192.168.21.10");
    packet->setReadOffset(20);
    EXPECT_EQ(layer4.sendUp(*packet), 2);
    ASSERT_EQ(v4.packets().size(), 1u);
    const auto answer = v4.packets()[0];
    ASSERT_EQ(answer.data.size(), 8 + 20 + udp.size());
    EXPECT_EQ(answer.data[0], 3);
    EXPECT_EQ(answer.data[1], 3);
    EXPECT_TRUE(std::all_of(answer.data.begin() + 4, answer.data.begin() + 8, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), answer.data.begin() + 8));
    EXPECT_TRUE(checksumHolds(answer.data));
    EXPECT_EQ(answer.tag, "icmp");
    EXPECT_EQ(answer.l3Destination, "192.168.21.1");

    // Without room for the IPv4 header before the datagram nothing is sent.
    auto cut = incoming(udp, "udp", "192.168.21.1", "192.168.21.10");
    EXPECT_EQ(layer4.sendUp(*cut), 2);
    EXPECT_EQ(v4.packets().size(), 1u);
}

// ---- icmp6 ----------------------------------------------------------------------------------

struct icmp6Stack : ::testing::Test {
    test::netWire wire;
    ethernet eth{1};
    recordingIp v6{true};
    icmp6 layer;

    void SetUp() override
    {
        pingTables::clear();
        wire.addProtocol("02:00:00:00:00:10", &eth);
        eth.addProtocol("fe80::10", &v6);
        v6.addProtocol("icmp6", &layer);
    }
    void TearDown() override { pingTables::clear(); }

    // The ICMPv6 checksum of a message from `from` to `to` holds.
    static bool checksumHolds6(const bytes& message, const std::string& from, const std::string& to)
    {
        bytes pseudo(40, 0);
        std::string a = from, b = to;
        textToIpv6Bytes(a, pseudo.data());
        textToIpv6Bytes(b, pseudo.data() + 16);
        pseudo[35] = uint8_t(message.size());
        pseudo[34] = uint8_t(message.size() >> 8);
        pseudo[39] = 58;
        pseudo.insert(pseudo.end(), message.begin(), message.end());
        return internetChecksum(pseudo) == 0;
    }
    static void textToIpv6Bytes(const std::string& text, uint8_t* out)
    {
        ASSERT_TRUE(textToIpv6(text.c_str(), out)) << text;
    }
};

bytes solicitation(const uint8_t target[16], uint8_t optionType)
{
    bytes m = {135, 0, 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), target, target + 16);
    m.insert(m.end(), {optionType, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    return m;
}

TEST_F(icmp6Stack, anEchoRequestHasItsSequenceNumberTheFixedDataAndThePseudoHeaderChecksum)
{
    const uint16_t id = layer.ping("fe80::1");
    ASSERT_EQ(v6.packets().size(), 1u);
    const auto sent = v6.packets()[0];
    ASSERT_EQ(sent.data.size(), 64u);
    EXPECT_EQ(sent.data[0], 128);
    EXPECT_EQ(big16(sent.data, 4), 0);
    EXPECT_EQ(big16(sent.data, 6), id);
    EXPECT_EQ(sent.data[8], 0xC1);
    EXPECT_EQ(sent.data[10], 0xB4);
    EXPECT_EQ(sent.data[24], 0x10);
    EXPECT_EQ(sent.data[63], 0x37);
    EXPECT_EQ(sent.tag, "icmp6");
    EXPECT_TRUE(checksumHolds6(sent.data, "fe80::10", "fe80::1"));
    EXPECT_EQ(ip::findPingOwner(id), &v6);

    bytes reply = sent.data;
    reply[0] = 129;
    icmp6::lwipEchoReply(&v6, reply.data(), reply.size());
    auto lines = v6.eventLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("pingResult " + std::to_string(id) + " "), std::string::npos) << lines[0];
}

TEST_F(icmp6Stack, aSolicitationForTheOwnAddressIsAnsweredAndAnAdvertisementIsLearnt)
{
    uint8_t own[16], other[16];
    textToIpv6Bytes("fe80::10", own);
    textToIpv6Bytes("fe80::99", other);
    auto ask = [&](const bytes& m) {
        auto p = icmpStack::incoming(m, "icmp6", "fe80::1", "ff02::1:ff00:10");
        return layer.sendUp(*p);
    };
    EXPECT_EQ(ask(solicitation(own, 1)), 2);
    ASSERT_EQ(v6.packets().size(), 1u);
    const auto answer = v6.packets()[0];
    ASSERT_EQ(answer.data.size(), 32u);
    EXPECT_EQ(answer.data[0], 136);
    EXPECT_EQ(answer.data[4], 0x60);
    EXPECT_TRUE(std::equal(own, own + 16, answer.data.begin() + 8));
    EXPECT_EQ(answer.data[24], 2);
    EXPECT_EQ(answer.data[25], 1);
    EXPECT_EQ(bytes(answer.data.begin() + 26, answer.data.end()), (bytes{0x02, 0, 0, 0, 0, 0x10}));
    EXPECT_EQ(answer.l3Destination, "fe80::1");
    EXPECT_TRUE(checksumHolds6(answer.data, "fe80::10", "fe80::1"));

    // Another target, or no source link-layer option: no answer.
    ask(solicitation(other, 1));
    ask(solicitation(own, 3));
    EXPECT_EQ(v6.packets().size(), 1u);

    bytes advert = solicitation(other, 2);
    advert[0] = 136;
    ask(advert);
    auto table = v6.getArpTable();
    bool learnt = false;
    for (auto& [key, entry] : table)
        if (entry.mac == "00:11:22:33:44:55" && v6.isSameAddress(entry.address, "fe80::99")) learnt = true;
    EXPECT_TRUE(learnt);
}

TEST_F(icmp6Stack, echoRequestsAreAnsweredAndOwnRepliesTimed)
{
    bytes request = {128, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3};
    layer.sendUp(*icmpStack::incoming(request, "icmp6", "fe80::1", "fe80::10"));
    ASSERT_EQ(v6.packets().size(), 1u);
    const auto answer = v6.packets()[0];
    EXPECT_EQ(answer.data[0], 129);
    EXPECT_TRUE(checksumHolds6(answer.data, "fe80::10", "fe80::1"));

    layer.ping("fe80::1");
    bytes reply = v6.packets().back().data;
    reply[0] = 129;
    layer.sendUp(*icmpStack::incoming(reply, "icmp6", "fe80::1", "fe80::10"));
    EXPECT_EQ(pingTables::resultCount(), 1u);
    EXPECT_EQ(pingTables::pendingCount(), 0u);
}

// ---- ip layer commands and texts ------------------------------------------------------------

TEST_F(icmpStack, pingCommandsAnswerTheIdentifierOrTheCountAndSendThatManyRequests)
{
    std::string answer;
    ASSERT_TRUE(v4.query({"Ping", "192.168.21.1"}, answer));
    ASSERT_EQ(v4.packets().size(), 1u);
    EXPECT_EQ(answer, std::to_string(big16(v4.packets()[0].data, 4)));

    answer.clear();
    ASSERT_TRUE(v4.query({"Ping 192.168.21.1 3"}, answer));
    EXPECT_EQ(answer, "3");
    ASSERT_TRUE(v4.waitSent(4));
    EXPECT_FALSE(v4.waitSent(5, 400));   // the job ends after its count
    for (auto& p : v4.packets()) EXPECT_EQ(p.l3Destination, "192.168.21.1");

    answer.clear();
    EXPECT_FALSE(v4.query({"Ping", "192.168.21.1", "0"}, answer));
    std::string ignored;
    ASSERT_TRUE(v4.query({"Ping", "192.168.21.1", "1"}, ignored));
    ASSERT_TRUE(v4.waitSent(5));

    // Without an icmp layer the words fall through to the base commands.
    recordingIp bare;
    EXPECT_FALSE(bare.query({"Ping", "192.168.21.1"}, answer));
    EXPECT_TRUE(bare.packets().empty());
}

TEST_F(icmpStack, dhcpCommandsNeedDhcpAndOneWord)
{
    std::string answer;
    EXPECT_FALSE(v4.query({"Release_IP"}, answer));   // no DHCP
    EXPECT_EQ(v4.getName(), "192.168.21.10");
    v4.setDhcp(true);
    EXPECT_FALSE(v4.query({"Release_IP", "now"}, answer));
    EXPECT_TRUE(v4.query({"Get_IP"}, answer));   // has an address: handled, nothing done
    EXPECT_EQ(answer, "");

    ASSERT_TRUE(v4.query({"Release_IP"}, answer));
    EXPECT_EQ(answer, "released");
    EXPECT_EQ(v4.getName(), "0.0.0.0");
    EXPECT_EQ(eth.findUpperByName("0.0.0.0"), &v4);
    EXPECT_EQ(eth.findUpperByName("192.168.21.10"), nullptr);
    EXPECT_EQ(v4.getLower(), &eth);

    answer.clear();
    ASSERT_TRUE(v4.query({"Release_IP"}, answer));
    EXPECT_EQ(answer, "released");
    ASSERT_TRUE(v4.query({"Get_IP"}, answer));
    EXPECT_EQ(answer, "issued");
    ASSERT_TRUE(v4.query({"Renew_IP"}, answer));
    EXPECT_EQ(answer, "renewed");
    v4.removeProtocol("icmp");
    eth.removeProtocol("0.0.0.0");
}

TEST_F(icmpStack, listingSettingAndStatistics)
{
    v4.setMask("255.255.255.0");
    v4.setDefaultGateway("192.168.21.1");
    v4.addAddress("192.168.21.2");
    v4.addAddress("192.168.21.3");
    EXPECT_TRUE(v4.set("Loopback", "1"));
    EXPECT_TRUE(v4.set("OS_ICMP", "true"));
    EXPECT_TRUE(v4.set("Protocol", "273"));
    EXPECT_TRUE(v4.set("Dest_Address", "192.168.21.7"));
    EXPECT_TRUE(v4.set("Domain_Name", "example.test"));

    const std::string id = v4.getId();
    std::string listing = v4.get();
    for (const std::string& line :
         {"set " + id + " Domain_Name example.test\n", "read " + id + " Range 1\n", "read " + id + " State up\n",
          "read " + id + " Address 192.168.21.10\n", "set " + id + " Dest_Address 192.168.21.7\n",
          "set " + id + " Protocol 17\n", "read " + id + " DHCP 0\n", "set " + id + " Loopback 1\n",
          "set " + id + " OS_ICMP 0\n", "set " + id + " Avoid_L3_Overlapping 1\n",
          "read " + id + " Mask 255.255.255.0\n", "read " + id + " DNS_Server 192.168.21.2\n",
          "read " + id + " Default_Gateway 192.168.21.1\n", "read " + id + " RTT 0.000000\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
    EXPECT_TRUE(listing.ends_with("read " + id + " Loss_Rate 0.000000")) << listing;
    EXPECT_NE(v4.get().find("DNS_Server 192.168.21.3\n"), std::string::npos);
    EXPECT_NE(v4.get().find("DNS_Server 192.168.21.2\n"), std::string::npos);

    std::string names;
    ASSERT_TRUE(v4.getStats(names, ""));
    EXPECT_TRUE(names.ends_with("\nIn_ARP_Packets\nOut_ARP_Packets")) << names;
    std::string value;
    ASSERT_TRUE(v4.getStats(value, "In_ARP_Packets"));
    EXPECT_EQ(value, "0");
    EXPECT_FALSE(v4.getStats(value, "No_Such_Statistic"));

    EXPECT_EQ(v4.describe(), "192.168.21.10 192.168.21.1 255.255.255.0 example.test 192.168.21.2 192.168.21.3");
    EXPECT_EQ(v4.getDefinition(), "new " + eth.getId() + " ip 192.168.21.10 192.168.21.1 255.255.255.0");
    v4.setDhcp(true);
    EXPECT_TRUE(v4.getDefinition().ends_with(" ip dhcp"));
    recordingIp v6(true);
    eth.addProtocol("fe80::10", &v6);
    EXPECT_EQ(v6.describe(), "fe80::10/64");
    EXPECT_EQ(v6.getDefinition(), "new " + eth.getId() + " ipv6 fe80::10/64");
    eth.removeProtocol("fe80::10");
}

TEST_F(icmpStack, resetOfTheIpLayerClearsThePingFiguresOnly)
{
    layer4.ping("192.168.21.1");
    EXPECT_DOUBLE_EQ(layer4.lossRate(), 1.0);
    v4.set("Loopback", "1");
    v4.reset();
    EXPECT_EQ(layer4.lossRate(), 0.0);
    EXPECT_TRUE(v4.getLoopback());
}

} // namespace
} // namespace vq
