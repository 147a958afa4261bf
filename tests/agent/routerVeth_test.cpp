// Two router pairs of agent stacks in a line, both translating, between Linux hosts in network
// namespaces of the test's own: A (192.0.2.1) - r1 - 203.0.113.0/24 - r2 - B (198.51.100.1).
// traceroute from A shows both routers, a ping that runs out of TTL is answered by the router
// where it does, a ping of 3000 bytes (in fragments) is answered, a datagram to a closed port
// brings the port unreachable back to A, and an idle translation is gone after its time-out. With
// one translating router between them, a ping and a TCP connection from B reach A and are
// answered, and more flows from A than the router has ports leave an older flow whole.
// Needs root; skipped otherwise.
#include "agentTestUtil.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"
#include "net/router.h"
#include "net/vethPeerUtil.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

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
        if (!lined()) {
            // One router between A and B.
            for (const char* device : {"la1", "lb1"})
                ASSERT_TRUE(session->command(std::string("activate if 0 ") + device, reply)) << reply;
            for (const char* line : {"new/e1 la1 ethernet 02:00:00:00:01:10", "new/e4 lb1 ethernet 02:00:00:00:02:10",
                                     "new/ip1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0",
                                     "new/ip4 e4 ip 198.51.100.10 198.51.100.1 255.255.255.0", "new/r1 ip1 router ip4"})
                ASSERT_FALSE(session->ok(line).empty()) << line;
            EXPECT_EQ(session->ok("set r1 \"NAT\" 1"), "ok");
        } else {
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
        }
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
    // Two routers in a line; one (r1 between A and B, translating) for the fixture below.
    virtual bool lined() const { return true; }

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

// One translating router between A (inner) and B (outer): A - r1 - B.
class oneTranslatingRouter : public routersInALine {
protected:
    bool lined() const override { return false; }
};

// From the outer side (B) to the inner host (A), through the translating router: a ping and a
// TCP connection are answered, and A sees B's own address.
TEST_F(oneTranslatingRouter, aPingAndATcpConnectionFromOutsideAreAnswered)
{
    EXPECT_EQ(shell(in(b) + "ping -c 2 -i 0.3 -W 5 192.0.2.1 >/dev/null 2>&1"), 0);

    std::ofstream(folder + "/serve.py") << "import socket\ns = socket.socket()\n"
                                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                           "s.bind(('0.0.0.0', 8000))\ns.listen(1)\nc, a = s.accept()\n"
                                           "c.sendall(('hello ' + a[0]).encode())\nc.close()\n";
    std::ofstream(folder + "/connect.py") << "import socket\ns = socket.create_connection(('192.0.2.1', 8000), 10)\n"
                                             "s.settimeout(10)\nprint(s.recv(100).decode())\n";
    shellChild server(in(a) + "python3 " + folder + "/serve.py");
    ASSERT_TRUE(within(30000, [&] { return shell(in(a) + "ss -ltn | grep -q ':8000 '") == 0; }));
    EXPECT_EQ(outputOf(in(b) + "python3 " + folder + "/connect.py 2>&1"), "hello 198.51.100.1\n");
}

// 130,000 flows from behind the router, far more than it has ports: it translates as many
// as it can and drops the others; afterwards a flow opened before them loses none of 2,000
// datagrams, and the agent is idle again within a second.
TEST_F(oneTranslatingRouter, afterMoreFlowsThanPortsAnOldFlowLosesNothingAndTheAgentIdles)
{
    std::ofstream(folder + "/echo.py") << "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "s.bind(('0.0.0.0', 9000))\nwhile True:\n    d, a = s.recvfrom(100)\n"
                                          "    s.sendto(d, a)\n";
    // One datagram after another from port 5000, each awaited for a second: the count answered.
    std::ofstream(folder + "/steady.py") << "import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                            "s.bind(('192.0.2.1', 5000))\ns.settimeout(1)\ngot = 0\n"
                                            "for i in range(int(sys.argv[1])):\n"
                                            "    s.sendto(str(i).encode(), ('198.51.100.1', 9000))\n"
                                            "    try:\n        while s.recvfrom(100)[0] != str(i).encode(): pass\n"
                                            "        got += 1\n    except socket.timeout:\n        pass\n"
                                            "print(got)\n";
    // One datagram of each flow, from each source address and 43,334 ports.
    std::ofstream(folder + "/flood.py") << "import socket, sys, time\nn = 0\nfor a in sys.argv[1:]:\n"
                                           "    for port in range(10000, 53334):\n"
                                           "        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                           "        s.bind((a, port))\n"
                                           "        s.sendto(b'x', ('198.51.100.1', 9001))\n        s.close()\n"
                                           "        n += 1\n        if n % 200 == 0: time.sleep(0.002)\nprint(n)\n";
    shellChild echo(in(b) + "python3 " + folder + "/echo.py");
    ASSERT_TRUE(within(30000, [&] { return shell(in(b) + "ss -lun | grep -q ':9000 '") == 0; }));
    for (const char* extra : {"192.0.2.2/24", "192.0.2.3/24"})
        ASSERT_EQ(shell(in(a) + "ip addr add " + extra + " dev la2"), 0);
    EXPECT_EQ(outputOf(in(a) + "python3 " + folder + "/steady.py 1 2>&1"), "1\n");

    auto* r1 = dynamic_cast<router*>(protocol::findByTag("r1"));
    ASSERT_NE(r1, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Every port of the router is taken (the few the flood's drops left over do not matter). A
    // slow machine drops part of a flood on its way into the agent: the same flows again get
    // translations for those dropped, a few rounds at most.
    size_t translations = 0;
    for (int round = 0; round < 5 && translations <= 60000u; ++round) {
        EXPECT_EQ(outputOf(in(a) + "python3 " + folder + "/flood.py 192.0.2.1 192.0.2.2 192.0.2.3 2>&1"), "130002\n");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        translations = r1->natCount();
    }
    const double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(translations, 60000u);

    auto cpuSeconds = [] {
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + 1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
    };
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double busy = cpuSeconds() - before;
    // An idle agent waits: far below one core's second even on a loaded machine.
    EXPECT_LT(busy, 0.3) << "CPU seconds in the second after the flood";
    EXPECT_EQ(outputOf(in(a) + "python3 " + folder + "/steady.py 2000 2>&1"), "2000\n");
    std::cout << "flows sent in " << sent << " s, translations " << translations << ", CPU " << busy
              << " s in the second after\n";
}

} // namespace
} // namespace vq::test
