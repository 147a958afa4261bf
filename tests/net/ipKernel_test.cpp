// The ip layer against real peers: the Linux kernel at the other end of a veth pair in a
// network namespace of the test's own (arping, ping, ping -6, a DHCP lease from dnsmasq), and
// two stacks on one virtual Ethernet medium that resolve each other by ARP.
#include <gtest/gtest.h>

#include <arpa/inet.h>   // the system's socket headers before lwIP's
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "net/ethernet.h"
#include "net/ip.h"
#include "net/ipTestUtil.h"

#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "link/lowLevelVirtualIf.h"
#include "core/util/platform.h"

#include "lwip/etharp.h"
#include "lwip/ip4.h"
#include "lwip/tcpip.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace vq {
namespace {

using test::netnsFixture;

// Polls until the test holds, for at most ms.
template <typename Test>
bool eventually(Test test, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return test();
}

// A child process started by the test and ended by it.
class child {
public:
    explicit child(const std::vector<std::string>& words)
    {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~child()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

struct kernelPeer : ::testing::Test {
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "kernel peer tests skipped: " << why;
        if (test::shell("command -v arping >/dev/null && command -v ethtool >/dev/null && "
                        "command -v ping >/dev/null") != 0)
            GTEST_SKIP() << "kernel peer tests skipped: arping, ping or ethtool missing";
        if (!ns.addVethPair("vqk", "vqs", 1500)) GTEST_SKIP() << "kernel peer tests skipped: no veth pair";
        ns.run("ethtool -K vqk tx off rx off >/dev/null 2>&1");
        ns.run("ip addr add 192.168.21.1/24 dev vqk");
        ns.run("ip -6 addr add 2001:db8:21::1/64 dev vqk nodad");
        if (!ns.enter()) GTEST_SKIP() << "kernel peer tests skipped: cannot enter the namespace";
        entered = true;

        phy.init();
        ASSERT_TRUE(phy.open("vqs"));
        phy.addProtocol("02:00:00:00:21:10", &eth);
        eth.setRange(8);
        eth.init();
        ASSERT_TRUE(phy.listen());
    }
    void TearDown() override
    {
        for (ip* layer : layers) layer->close();
        if (entered) phy.close();
        ns.leave();
    }
    ip& addLayer(bool ipv6, const std::string& address)
    {
        auto& holder = owned.emplace_back(std::make_unique<ip>(ipv6));
        eth.addProtocol(address, holder.get());
        holder->setMask("255.255.255.0");
        layers.push_back(holder.get());
        return *holder;
    }

    netnsFixture ns;
    bool entered = false;
    lowLevelIf phy;
    ethernet eth;
    std::vector<ip*> layers;
    std::vector<std::unique_ptr<ip>> owned;   // outlive TearDown
};

TEST_F(kernelPeer, arpingAndPingAreAnsweredByLwip)
{
    ip& range = addLayer(false, "192.168.21.10");
    range.setRange(3);
    std::atomic<int> ifup{0};
    range.setEventCallback(
        [&](const std::string& line, void*) {
            if (line.find("ifup 192.168.21.10") != std::string::npos) ++ifup;
        },
        nullptr);
    ip& six = addLayer(true, "2001:db8:21::10");
    ASSERT_TRUE(range.init());
    ASSERT_TRUE(six.init());
    EXPECT_EQ(ifup, 3);

    for (const char* address : {"192.168.21.10", "192.168.21.11", "192.168.21.12"})
        EXPECT_EQ(ns.run(std::string("arping -q -c 1 -w 3 -I vqk ") + address), 0) << address;
    EXPECT_NE(ns.run("arping -q -c 1 -w 1 -I vqk 192.168.21.13"), 0);

    EXPECT_EQ(ns.run("ping -q -c 2 -W 3 192.168.21.10 >/dev/null"), 0);
    EXPECT_EQ(ns.run("ping -q -c 1 -W 3 192.168.21.12 >/dev/null"), 0);
    // The IPv6 address is tentative for about a second (duplicate address detection).
    EXPECT_TRUE(eventually([&] { return ns.run("ping -6 -q -c 1 -W 1 2001:db8:21::10 >/dev/null") == 0; }, 15000));
}

TEST_F(kernelPeer, aDhcpLayerLeasesAnAddressFromDnsmasq)
{
    if (test::shell("command -v dnsmasq >/dev/null") != 0) GTEST_SKIP() << "dnsmasq missing";
    std::string folder = privateTempFolder();
    ASSERT_FALSE(folder.empty());
    std::string leases = folder + "/ip-test-" + std::to_string(getpid()) + ".leases";
    std::string pidFile = folder + "/ip-test-" + std::to_string(getpid()) + ".pid";
    std::remove(leases.c_str());
    child server({"ip", "netns", "exec", ns.name, "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0",
                  "--interface=vqk", "--bind-interfaces", "--dhcp-range=192.168.21.100,192.168.21.110,255.255.255.0,1h",
                  "--dhcp-leasefile=" + leases, "--pid-file=" + pidFile, "--log-facility=/dev/null"});
    ASSERT_TRUE(server.started());

    ip& client = addLayer(false, "0.0.0.0");
    client.setDhcp(true);
    std::atomic<int> ifup{0};
    client.setEventCallback(
        [&](const std::string& line, void*) {
            if (line.find("ifup 192.168.21.1") != std::string::npos) ++ifup;
        },
        nullptr);
    test::newAddressWatcher watcher;
    client.subscribeNewAddress(&watcher);
    EXPECT_EQ(watcher.count, 0);
    ASSERT_TRUE(client.init());

    ASSERT_TRUE(eventually([&] { return client.getName() != "0.0.0.0"; }, 30000)) << "no lease";
    const std::string leased = client.getName();
    EXPECT_EQ(leased.rfind("192.168.21.1", 0), 0u) << leased;
    EXPECT_GE(ifup, 1);
    EXPECT_GE(watcher.count, 1);
    EXPECT_EQ(client.getMask(), "255.255.255.0");
    // Registered on the ethernet layer under the new address, answering there.
    EXPECT_EQ(eth.findUpperByName(leased), &client);
    EXPECT_EQ(ns.run("ping -q -c 1 -W 3 " + leased + " >/dev/null"), 0);
    std::remove(leases.c_str());
    std::remove(pidFile.c_str());
}

// A broadcast frame on the virtual medium reaches the other stack and never comes back to
// the ethernet layer that sent it.
TEST(virtualEthernet, aSenderDoesNotReceiveItsOwnFrames)
{
    lowLevelEthernetIf medium;
    medium.init();
    medium.open("Virtual-Ethernet");
    ethernet ethA, ethB;
    medium.addProtocol("02:00:00:00:32:01", &ethA);
    medium.addProtocol("02:00:00:00:32:02", &ethB);
    auto upstream = [](protocol& layer) {
        std::string value;
        layer.getStats(value, "Upstream_Packet_Count");
        return value;
    };
    for (int i = 0; i < 3; ++i) {
        auto frame = std::make_unique<msg>();
        const uint8_t payload[28] = {0, 1, 8, 0, 6, 4, 0, 1};
        frame->setData(payload, sizeof payload);
        frame->setProtocol("arp");
        frame->setL2Destination("ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(ethA.down(nullptr, std::move(frame)), 1);
    }
    EXPECT_TRUE(eventually([&] { return upstream(ethB) == "3" && medium.queuedFrames() == 0; }, 5000));
    medium.shutdown();
    EXPECT_EQ(upstream(ethA), "0");
    medium.detachAll();
}

// Two stacks, each with its own gateway, in one agent: traffic from one stack's address to an
// address on no stack's subnet leaves through that stack, whichever stack came last; an address
// on a stack's subnet is reached through that stack.
TEST(virtualEthernet, offSubnetTrafficLeavesThroughTheStackOfItsSource)
{
    lowLevelEthernetIf medium;
    medium.init();
    medium.open("Virtual-Ethernet");
    ethernet ethA, ethB;
    ip a(false), b(false);
    medium.addProtocol("02:00:00:00:33:01", &ethA);
    medium.addProtocol("02:00:00:00:33:02", &ethB);
    ethA.addProtocol("10.41.0.1", &a);
    ethB.addProtocol("10.42.0.1", &b);
    a.setMask("255.255.255.0");
    b.setMask("255.255.255.0");
    a.setDefaultGateway("10.41.0.254");
    b.setDefaultGateway("10.42.0.254");
    ethA.init();
    ethB.init();
    ASSERT_TRUE(a.init());
    ASSERT_TRUE(b.init());   // added last: lwIP's default interface
    auto route = [](const char* from, const char* to) {
        ip4_addr_t source, destination;
        ip4addr_aton(from, &source);
        ip4addr_aton(to, &destination);
        LOCK_TCPIP_CORE();
        struct netif* n = ip4_route_src(&source, &destination);
        UNLOCK_TCPIP_CORE();
        return n;
    };
    struct netif* ownA = a.getNetif(0);
    struct netif* ownB = b.getNetif(0);
    ASSERT_TRUE(ownA && ownB);
    EXPECT_EQ(route("10.41.0.1", "198.51.100.7"), ownA);
    EXPECT_EQ(route("10.42.0.1", "198.51.100.7"), ownB);
    EXPECT_EQ(route("10.41.0.1", "10.42.0.9"), ownB);
    EXPECT_EQ(route("10.42.0.1", "10.41.0.9"), ownA);
    a.close();
    b.close();
    medium.shutdown();
}

// Two stacks on one subnet in one agent: traffic from each stack's address to an address of the
// subnet leaves through that stack, not through the first one lwIP finds on the subnet; traffic
// without a source of a stack goes where lwIP's own search sends it.
TEST(virtualEthernet, sameSubnetTrafficLeavesThroughTheStackOfItsSource)
{
    lowLevelEthernetIf medium;
    medium.init();
    medium.open("Virtual-Ethernet");
    ethernet ethA, ethB;
    ip a(false), b(false);
    medium.addProtocol("02:00:00:00:34:01", &ethA);
    medium.addProtocol("02:00:00:00:34:02", &ethB);
    ethA.addProtocol("10.43.0.1", &a);
    ethB.addProtocol("10.43.0.2", &b);
    for (ip* layer : {&a, &b}) {
        layer->setMask("255.255.255.0");
        layer->setDefaultGateway("10.43.0.254");
    }
    ethA.init();
    ethB.init();
    ASSERT_TRUE(a.init());
    ASSERT_TRUE(b.init());
    auto route = [](const char* from, const char* to) {
        ip4_addr_t source, destination;
        ip4addr_aton(from, &source);
        ip4addr_aton(to, &destination);
        LOCK_TCPIP_CORE();
        struct netif* n = ip4_route_src(&source, &destination);
        UNLOCK_TCPIP_CORE();
        return n;
    };
    struct netif* ownA = a.getNetif(0);
    struct netif* ownB = b.getNetif(0);
    ASSERT_TRUE(ownA && ownB);
    struct row {
        const char* from;
        const char* to;
        struct netif* through;
    };
    const row rows[] = {
        {"10.43.0.1", "10.43.0.9", ownA}, {"10.43.0.2", "10.43.0.9", ownB},       // a peer on the subnet
        {"10.43.0.2", "10.43.0.1", ownB}, {"10.43.0.1", "10.43.0.2", ownA},       // each other
        {"10.43.0.2", "198.51.100.7", ownB}, {"10.43.0.1", "198.51.100.7", ownA},  // by each one's gateway
    };
    for (const row& r : rows) EXPECT_EQ(route(r.from, r.to), r.through) << r.from << " -> " << r.to;
    a.close();
    b.close();
    medium.shutdown();
}

// Two stacks on one virtual medium: the first one's datagram makes lwIP ask for the second
// one's MAC address, and the second one's lwIP answers.
TEST(virtualEthernet, twoStacksResolveEachOtherByArp)
{
    lowLevelEthernetIf medium;
    medium.init();
    medium.open("Virtual-Ethernet");
    ethernet ethA, ethB;
    ip a(false), b(false);
    medium.addProtocol("02:00:00:00:31:01", &ethA);
    medium.addProtocol("02:00:00:00:31:02", &ethB);
    ethA.addProtocol("10.31.0.1", &a);
    ethB.addProtocol("10.31.0.2", &b);
    for (ip* layer : {&a, &b}) layer->setMask("255.255.255.0");
    ethA.init();
    ethB.init();
    ASSERT_TRUE(a.init());
    ASSERT_TRUE(b.init());

    auto known = [&]() {
        LOCK_TCPIP_CORE();
        struct eth_addr* mac = nullptr;
        const ip4_addr_t* address = nullptr;
        ip4_addr_t wanted;
        IP4_ADDR(&wanted, 10, 31, 0, 2);
        bool found = etharp_find_addr(a.getNetif(0), &wanted, &mac, &address) >= 0 && mac &&
                     std::memcmp(mac->addr, "\x02\x00\x00\x00\x31\x02", 6) == 0;
        UNLOCK_TCPIP_CORE();
        return found;
    };
    EXPECT_FALSE(known());
    auto datagram = std::make_unique<msg>();
    const uint8_t payload[12] = {0x30, 0x39, 0x00, 0x09, 0x00, 0x0c, 0, 0, 'h', 'e', 'l', 'o'};
    datagram->setData(payload, sizeof payload);
    datagram->setProtocol("udp");
    datagram->setL3Destination("10.31.0.2");
    a.setProtocolNumber(17);
    EXPECT_EQ(a.down(nullptr, std::move(datagram)), 1);
    EXPECT_TRUE(eventually(known, 5000));
    a.close();
    b.close();
    medium.shutdown();
}

} // namespace
} // namespace vq
