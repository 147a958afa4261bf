// Two router pairs of agent stacks in a line, both translating, between Linux hosts in network
// namespaces of the test's own: A (192.0.2.1) - r1 - 203.0.113.0/24 - r2 - B (198.51.100.1).
// traceroute from A shows both routers, a ping that runs out of TTL is answered by the router
// where it does, a ping of 3000 bytes (in fragments) is answered, a datagram to a closed port
// brings the port unreachable back to A, and an idle translation is gone after its time-out.
// Needs root; skipped otherwise.
#include "agentTestUtil.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"
#include "net/vethPeerUtil.h"

#include <unistd.h>

#include <fstream>

namespace vq::test {
namespace {

class routersInALine : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "router tests skipped: " << why;
        for (const char* tool : {"ethtool", "ping", "python3", "tcpdump", "tshark"})
            if (!toolPresent(tool)) GTEST_SKIP() << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        for (auto& [peer, end, address, router] :
             {std::tuple{&a, "la", "192.0.2.1/24", "192.0.2.10"}, {&b, "lb", "198.51.100.1/24", "198.51.100.10"}}) {
            *peer = ns.slotName(std::string("vq") + end);
            shell("ip netns del " + *peer + " >/dev/null 2>&1");
            ASSERT_EQ(shell("ip netns add " + *peer), 0);
            const std::string agentSide = std::string(end) + "1", peerSide = std::string(end) + "2";
            ASSERT_EQ(ns.run("ip link add " + agentSide + " type veth peer name " + peerSide), 0);
            ASSERT_EQ(ns.run("ip link set " + peerSide + " netns " + *peer), 0);
            ns.run("ip link set " + agentSide + " up");
            const std::string inPeer = in(*peer);
            shell(inPeer + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
            shell(inPeer + "ip link set lo up");
            shell(inPeer + "ip link set " + peerSide + " up");
            shell(inPeer + "ip addr add " + address + " dev " + peerSide);
            shell(inPeer + "ip route add default via " + router);
            if (shell(inPeer + "ethtool -K " + peerSide + " tx off >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "no checksum offload control";
        }
        // The link between the routers: both ends belong to the agent.
        if (!ns.addVethPair("lm1", "lm2", 1500)) GTEST_SKIP() << "cannot create a veth pair";
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-routers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;

        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        for (const char* device : {"la1", "lm1", "lm2", "lb1"})
            ASSERT_TRUE(session->command(std::string("activate if 0 ") + device, reply)) << reply;
        for (const char* line : {"new/e1 la1 ethernet 02:00:00:00:01:10", "new/e2 lm1 ethernet 02:00:00:00:03:10",
                                 "new/e3 lm2 ethernet 02:00:00:00:03:20", "new/e4 lb1 ethernet 02:00:00:00:02:10",
                                 "new/ip1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0",
                                 "new/ip2 e2 ip 203.0.113.1 203.0.113.2 255.255.255.0",
                                 "new/ip3 e3 ip 203.0.113.2 203.0.113.1 255.255.255.0",
                                 "new/ip4 e4 ip 198.51.100.10 198.51.100.1 255.255.255.0", "new/r1 ip1 router ip2",
                                 "new/r2 ip3 router ip4"}) {
            const std::string made = session->ok(line);
            ASSERT_NE(made.find(std::string(line).substr(3, std::string(line).find(' ') - 3)), std::string::npos)
                << line << ": " << made;
        }
        EXPECT_EQ(session->ok("set r1 \"NAT\" 1"), "ok");
        EXPECT_EQ(session->ok("set r2 \"NAT\" 1"), "ok");
        const std::string reach = in(a) + "ping -c 1 -W 1 198.51.100.1 >/dev/null 2>&1";
        ASSERT_TRUE(eventually([&] { return shell(reach) == 0; }, 30000)) << "A does not reach B";
    }
    void TearDown() override
    {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        for (const std::string* peer : {&a, &b})
            if (!peer->empty()) shell("ip netns del " + *peer + " >/dev/null 2>&1");
        if (!folder.empty()) shell("rm -rf " + folder);
    }
    static std::string in(const std::string& peer) { return "ip netns exec " + peer + " "; }

    netnsFixture ns;
    std::string a, b, folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(routersInALine, tracerouteShowsBothRoutersAndAnExpiredPingIsAnsweredWhereItExpires)
{
    if (!toolPresent("traceroute")) GTEST_SKIP() << "traceroute missing";
    const std::string route = outputOf(in(a) + "traceroute -n -q 1 -w 5 -m 5 198.51.100.1 2>&1");
    EXPECT_NE(route.find(" 1  192.0.2.10 "), std::string::npos) << route;
    EXPECT_NE(route.find(" 2  203.0.113.2 "), std::string::npos) << route;
    EXPECT_NE(route.find(" 3  198.51.100.1 "), std::string::npos) << route;

    const std::string expired = outputOf(in(a) + "ping -c 1 -W 5 -t 1 198.51.100.1 2>&1");
    EXPECT_NE(expired.find("From 192.0.2.10 icmp_seq=1 Time to live exceeded"), std::string::npos) << expired;
    const std::string second = outputOf(in(a) + "ping -c 1 -W 5 -t 2 198.51.100.1 2>&1");
    EXPECT_NE(second.find("From 203.0.113.2 icmp_seq=1 Time to live exceeded"), std::string::npos) << second;
}

TEST_F(routersInALine, aLargePingIsAnsweredAndAClosedPortRefusesThroughBothTranslations)
{
    EXPECT_EQ(shell(in(a) + "ping -c 2 -i 0.3 -W 5 -s 3000 198.51.100.1 >/dev/null 2>&1"), 0);

    std::ofstream(folder + "/closed.py") << "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                            "s.settimeout(10)\ns.connect(('198.51.100.1', 9999))\ns.send(b'x')\n"
                                            "try:\n    s.recv(10)\n    print('answered')\n"
                                            "except ConnectionRefusedError:\n    print('refused')\n"
                                            "except socket.timeout:\n    print('silence')\n";
    EXPECT_EQ(outputOf(in(a) + "python3 " + folder + "/closed.py 2>&1"), "refused\n");
}

TEST_F(routersInALine, anIdleTranslationIsGoneAfterItsTimeOut)
{
    EXPECT_EQ(session->ok("set r1 \"UDP_Timeout\" 5"), "ok");
    capture between(folder, "lm2");
    ASSERT_TRUE(between.ready);
    std::ofstream(folder + "/echo.py") << "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "s.bind(('0.0.0.0', 9000))\nwhile True:\n    d, a = s.recvfrom(100)\n"
                                          "    s.sendto(d, a)\n";
    // One flow from port 5000: two datagrams at once, then one after twice the time-out.
    std::ofstream(folder + "/ask.py") << "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                         "s.bind(('0.0.0.0', 5000))\ns.settimeout(10)\n"
                                         "for text, pause in (('one', 0), ('two', 11), ('three', 0)):\n"
                                         "    s.sendto(text.encode(), ('198.51.100.1', 9000))\n"
                                         "    print(s.recvfrom(100)[0].decode())\n    time.sleep(pause)\n";
    shellChild echo(in(b) + "python3 " + folder + "/echo.py");
    ASSERT_TRUE(within(30000, [&] { return shell(in(b) + "ss -lun | grep -q ':9000 '") == 0; }));
    EXPECT_EQ(outputOf(in(a) + "python3 " + folder + "/ask.py 2>&1"), "one\ntwo\nthree\n");

    ASSERT_TRUE(between.waitFrames("udp.dstport==9000", 3, 30000));
    between.stop();
    auto ports = between.fields("udp.dstport==9000", "-e udp.srcport");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], ports[1]) << "the flow keeps its translation while it is used";
    EXPECT_NE(ports[2], ports[0]) << "the idle translation was not dropped";
}

} // namespace
} // namespace vq::test
