// An agent stack (capture interface, ethernet, ip, icmp) on one end of a veth pair, the Linux
// kernel on the other end, in a network namespace of the test's own: pings to the kernel raise
// "pingResult" and feed the listing's RTT and Loss_Rate, and the DHCP commands drive a dnsmasq
// lease on the kernel end. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"
#include "net/icmp.h"
#include "net/ip.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vq {
namespace {

using test::netnsFixture;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls a condition for at most ms milliseconds.
bool eventually(const std::function<bool()>& test, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return test();
}

struct vethStack : ::testing::Test {
    netnsFixture ns;
    std::unique_ptr<lowLevelIf> phy;
    std::unique_ptr<ethernet> eth;
    std::unique_ptr<ip> layer;
    std::unique_ptr<icmp> pinger;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::string folder;   // private files of dnsmasq
    pid_t dnsmasq = -1;

    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "veth ping tests skipped: " << why;
        if (!ns.addVethPair("vqa", "vqb", 1500)) GTEST_SKIP() << "veth ping tests skipped: cannot create veth pairs";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        // The kernel leaves UDP checksums of a veth to the hardware that is not there; lwIP
        // checks them, so the kernel end computes them itself.
        if (ns.run("ethtool -K vqb tx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "veth ping tests skipped: ethtool cannot turn off checksum offload";
        if (ns.run("ip addr add 192.168.21.1/24 dev vqb") != 0)
            GTEST_SKIP() << "veth ping tests skipped: cannot address the kernel end";
        if (!ns.enter()) GTEST_SKIP() << "veth ping tests skipped: cannot enter the namespace";
        char pattern[] = "/tmp/vq-icmp-XXXXXX";
        if (mkdtemp(pattern)) folder = pattern;
    }

    // The stack on vqa: an address, or DHCP when the address is empty.
    void build(const std::string& address)
    {
        phy = std::make_unique<lowLevelIf>();
        phy->init();
        ASSERT_TRUE(phy->open("vqa"));
        eth = std::make_unique<ethernet>(1);
        phy->addProtocol("02:00:00:00:00:10", eth.get());
        layer = std::make_unique<ip>(false);
        eth->addProtocol(address.empty() ? "0.0.0.0" : address, layer.get());
        if (address.empty()) layer->setDhcp(true);
        else {
            layer->setMask("255.255.255.0");
            layer->setDefaultGateway("192.168.21.1");
        }
        layer->setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(lock);
                events.push_back(line);
                changed.notify_all();
            },
            nullptr);
        pinger = std::make_unique<icmp>();
        layer->addProtocol("icmp", pinger.get());
        ASSERT_TRUE(eth->init());
        ASSERT_TRUE(layer->init());
        ASSERT_TRUE(phy->listen());
    }

    // The identifiers and times of the "pingResult" events so far.
    std::vector<std::pair<int, int>> results()
    {
        std::lock_guard g(lock);
        std::vector<std::pair<int, int>> out;
        for (auto& line : events) {
            size_t at = line.find("pingResult ");
            if (at == std::string::npos) continue;
            int id = -1, ms = -1;
            if (std::sscanf(line.c_str() + at, "pingResult %d %d", &id, &ms) == 2) out.emplace_back(id, ms);
        }
        return out;
    }
    bool waitResults(size_t count, int ms = 5000)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (auto& line : events)
                if (line.find("pingResult ") != std::string::npos) ++n;
            return n >= count;
        });
    }
    bool sawEvent(const std::string& text)
    {
        std::lock_guard g(lock);
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
    }

    std::string query(const std::vector<std::string>& words)
    {
        std::string answer;
        EXPECT_TRUE(layer->query(words, answer)) << words[0];
        return answer;
    }

    std::string leases() { return readFile(folder + "/leases"); }
    // The expiry time of the lease of an address, or empty.
    std::string expiryOf(const std::string& address)
    {
        std::istringstream in(leases());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string expiry, mac, leased;
            fields >> expiry >> mac >> leased;
            if (leased == address) return expiry;
        }
        return std::string();
    }

    // dnsmasq in the namespace, in the foreground as a child of the test: it gets SIGKILL when
    // the test process ends, even when the test is killed before its tear-down.
    bool startDnsmasq()
    {
        if (folder.empty()) return false;
        const std::string leaseFile = "--dhcp-leasefile=" + folder + "/leases";
        std::vector<std::string> args = {"ip", "netns", "exec", ns.name, "dnsmasq", "--keep-in-foreground",
                                         "--conf-file=/dev/null", "--port=0", "--user=root", "--group=root",
                                         "--interface=vqb", "--bind-interfaces", "--no-ping",
                                         "--dhcp-range=192.168.21.50,192.168.21.60,255.255.255.0,2m",
                                         leaseFile, "--pid-file="};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        dnsmasq = fork();
        if (dnsmasq == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) {
                dup2(quiet, 1);
                dup2(quiet, 2);
            }
            execvp("ip", argv.data());
            _exit(127);
        }
        if (dnsmasq < 0) return false;
        return eventually([&] { return access((folder + "/leases").c_str(), F_OK) == 0; }, 3000);
    }

    void TearDown() override
    {
        // The capture stops first: no frame is on its way up while the interfaces go.
        if (phy) phy->close();
        if (layer) layer->close();
        if (layer && pinger) layer->removeProtocol("icmp");
        if (dnsmasq > 0) {
            kill(dnsmasq, SIGTERM);
            waitpid(dnsmasq, nullptr, 0);
        }
        if (!folder.empty()) test::shell("rm -rf " + folder);
    }
};

TEST_F(vethStack, pingsToTheKernelRaisePingResultAndFeedRttAndLoss)
{
    build("192.168.21.10");
    const std::string first = query({"Ping", "192.168.21.1"});
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(waitResults(1)) << "no pingResult for " << first;
    auto got = results();
    EXPECT_EQ(std::to_string(got[0].first), first);
    EXPECT_GE(got[0].second, 0);

    EXPECT_EQ(query({"Ping 192.168.21.1 3"}), "3");
    ASSERT_TRUE(waitResults(4));
    got = results();
    std::set<int> identifiers;
    for (auto& [id, ms] : got) identifiers.insert(id);
    EXPECT_EQ(identifiers.size(), 4u);
    EXPECT_FALSE(waitResults(5, 500));   // three requests, no more

    const std::string id = layer->getId();
    std::string listing = layer->get();
    EXPECT_NE(listing.find("read " + id + " RTT "), std::string::npos) << listing;
    EXPECT_NE(listing.find("read " + id + " Loss_Rate 0.000000"), std::string::npos) << listing;

    // An address nobody answers stays pending and counts as lost.
    query({"Ping", "192.168.21.99"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listing = layer->get();
    EXPECT_NE(listing.find("read " + id + " Loss_Rate 0.200000"), std::string::npos) << listing;
    layer->reset();
    EXPECT_NE(layer->get().find("read " + id + " Loss_Rate 0.000000"), std::string::npos);
}

TEST_F(vethStack, dhcpCommandsReleaseGetAndRenewTheLeaseOfDnsmasq)
{
    if (test::shell("command -v dnsmasq >/dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_TRUE(startDnsmasq());
    build("");
    ASSERT_TRUE(eventually([&] { return layer->getName() != "0.0.0.0"; }, 15000)) << "no lease";
    std::string address = layer->getName();
    ASSERT_TRUE(eventually([&] { return !expiryOf(address).empty(); }, 3000)) << leases();

    EXPECT_EQ(query({"Release_IP"}), "released");
    EXPECT_EQ(layer->getName(), "0.0.0.0");
    EXPECT_TRUE(sawEvent("ifdown 0.0.0.0"));
    EXPECT_EQ(eth->findUpperByName("0.0.0.0"), layer.get());
    EXPECT_TRUE(eventually([&] { return expiryOf(address).empty(); }, 5000)) << leases();

    EXPECT_EQ(query({"Get_IP"}), "issued");
    ASSERT_TRUE(eventually([&] { return layer->getName() != "0.0.0.0"; }, 15000)) << "no new lease";
    address = layer->getName();
    ASSERT_TRUE(eventually([&] { return !expiryOf(address).empty(); }, 3000)) << leases();
    EXPECT_EQ(eth->findUpperByName(address), layer.get());

    const std::string before = expiryOf(address);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // the expiry counts whole seconds
    EXPECT_EQ(query({"Renew_IP"}), "renewed");
    EXPECT_TRUE(eventually([&] { return expiryOf(address) != before && !expiryOf(address).empty(); }, 5000))
        << leases();
    EXPECT_EQ(layer->getName(), address);
}

} // namespace
} // namespace vq
