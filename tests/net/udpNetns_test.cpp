// The udp and dns layers on a real link: an agent stack on one end of a veth pair (captured and
// injected through the interface), the kernel and its tools on the other end, in a network
// namespace of the test's own. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "net/dns.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/udp.h"
#include "net/udpTestLayers.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vq {
namespace {

using test::appLayer;
using test::netnsFixture;
using test::shell;

// phy "vqa" -> ethernet 02:00:00:00:00:01 -> ip 10.77.0.1 -> udp/5060 (10 ports, step 2) -> app,
// and udp/53 -> dns beside it; the peer end "vqb" holds 10.77.0.2.
class udpLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "network namespace tests skipped: " << why;
        if (!ns.addVethPair("vqa", "vqb", 1500)) GTEST_SKIP() << "network namespace tests skipped: no veth pair";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("ip link set lo up");
        // The kernel leaves checksums to the (virtual) hardware on a veth; lwIP checks them.
        if (ns.run("ethtool -K vqb tx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "cannot switch off checksum offloading on the peer end (ethtool)";
        if (ns.run("ip addr add 10.77.0.2/24 dev vqb") != 0) GTEST_SKIP() << "cannot address the peer end";
        if (!ns.enter()) GTEST_SKIP() << "network namespace tests skipped: cannot enter the namespace";
        entered = true;

        phy.init();
        ASSERT_TRUE(phy.open("vqa"));
        phy.addProtocol("02:00:00:00:00:01", &eth);
        ipLayer.setMask("255.255.255.0");
        ipLayer.addAddress("10.77.0.2");
        eth.addProtocol("10.77.0.1", &ipLayer);
        layer.setPortRange(10);
        layer.setPortSkip(2);
        ipLayer.addProtocol("udp/5060", &layer);
        layer.addProtocol("app", &app);
        ipLayer.addProtocol("udp/53", &udp53);
        udp53.addProtocol("dns", &client);
        ASSERT_TRUE(ipLayer.init());
        ASSERT_TRUE(layer.init());
        ASSERT_TRUE(udp53.init());
        ASSERT_TRUE(phy.listen());
    }
    void TearDown() override
    {
        if (!entered) return;
        if (dnsmasqPid > 0) ns.run("kill " + std::to_string(dnsmasqPid) + " 2>/dev/null");
        phy.close();
        layer.close();
        udp53.close();
        ipLayer.removeProtocol("udp/5060");
        ipLayer.removeProtocol("udp/53");
    }

    // A kernel UDP socket on the peer end (the test thread lives in the namespace).
    int peerSocket(uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

    netnsFixture ns;
    bool entered = false;
    int dnsmasqPid = 0;
    lowLevelIf phy;
    ethernet eth;
    ip ipLayer;
    udp layer;
    appLayer app;
    udp udp53{true};
    dns client;
};

TEST_F(udpLink, datagramsFromSocatAndNcReachTheLayerAbove)
{
    ASSERT_EQ(shell("printf 'from socat' | timeout 5 socat -u STDIN UDP-SENDTO:10.77.0.1:5064,bind=10.77.0.2:41000"), 0);
    ASSERT_TRUE(app.waitCount(1));
    // nc sends and waits; it is stopped once the datagram is in.
    ASSERT_EQ(shell("printf 'from nc' | timeout 3 nc -u -w1 -p 41001 10.77.0.1 5078 >/dev/null 2>&1; true"), 0);
    ASSERT_TRUE(app.waitCount(2));
    auto got = app.kept();
    EXPECT_EQ(test::textOf(got[0].payload), "from socat");
    EXPECT_EQ(got[0].l4Destination, "5064");
    EXPECT_EQ(got[0].l4Source, "41000");
    EXPECT_EQ(got[0].l3Source, "10.77.0.2");
    EXPECT_EQ(test::textOf(got[1].payload), "from nc");
    EXPECT_EQ(got[1].l4Destination, "5078");
    EXPECT_EQ(got[1].l4Source, "41001");
}

TEST_F(udpLink, sendingReachesThePeerFromTheSourcePort)
{
    int peer = peerSocket(7000);
    auto packet = std::make_unique<msg>();
    packet->setData("to the kernel", 13);
    packet->setL3Destination("10.77.0.2");
    packet->setL4Destination("7000");
    packet->setL4Source("5066");
    EXPECT_EQ(layer.down(nullptr, std::move(packet)), 1);
    char buffer[64] = {};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = ::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ::close(peer);
    ASSERT_EQ(got, 13) << "nothing arrived at the peer";
    EXPECT_EQ(std::string(buffer, 13), "to the kernel");
    EXPECT_EQ(ntohs(from.sin_port), 5066);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.77.0.1");
}

TEST_F(udpLink, datagramToAClosedPortBringsBackPortUnreachable)
{
    int peer = peerSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5061);   // between two ports of the range
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    char buffer[8];
    ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    int error = errno;
    ::close(peer);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(error, ECONNREFUSED) << "the kernel saw no ICMP port unreachable";
}

TEST_F(udpLink, namesResolveThroughDnsmasqAndStayCached)
{
    if (shell("command -v dnsmasq >/dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq is not installed";
    std::string pidFile = "/tmp/vq-dnsmasq-" + std::to_string(getpid()) + ".pid";
    ASSERT_EQ(ns.run("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --interface=vqb "
                     "--except-interface=lo --listen-address=10.77.0.2 --port=53 --pid-file=" +
                     pidFile + " --address=/quill.test/10.1.2.3 --address=/other.test/10.4.5.6"),
              0);
    FILE* f = std::fopen(pidFile.c_str(), "r");
    if (f) {
        if (std::fscanf(f, "%d", &dnsmasqPid) != 1) dnsmasqPid = 0;
        std::fclose(f);
    }
    std::remove(pidFile.c_str());

    std::string address;
    ASSERT_TRUE(client.query({"quill.test"}, address));
    EXPECT_EQ(address, "10.1.2.3");
    ASSERT_TRUE(client.query({"other.test"}, address));
    EXPECT_EQ(address, "10.4.5.6");

    // With the server gone, known names are still answered from the table.
    ns.run("kill " + std::to_string(dnsmasqPid));
    dnsmasqPid = 0;
    address.clear();
    EXPECT_TRUE(client.query({"quill.test"}, address));
    EXPECT_EQ(address, "10.1.2.3");
}

} // namespace
} // namespace vq
