// Two stacks of one agent on one subnet, each on a wire of its own (two veth pairs whose kernel
// ends are ports of one bridge in a network namespace of the test's own): each stack reaches the
// kernel's listening socket, and tshark on both wires sees each stack's packets leave on its own
// wire only, with its own MAC address. Needs root and tshark; skipped otherwise.
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace vq::test {
namespace {

struct station {
    const char* wire;        // the agent's end
    const char* kernelEnd;   // its peer, a port of the bridge
    const char* mac;
    const char* address;
    uint8_t macBytes[6];
    uint8_t addressBytes[4];
};

const station stations[] = {
    {"vqs1", "vqk1", "02:00:00:00:38:01", "192.168.38.10", {2, 0, 0, 0, 0x38, 1}, {192, 168, 38, 10}},
    {"vqs2", "vqk2", "02:00:00:00:38:02", "192.168.38.11", {2, 0, 0, 0, 0x38, 2}, {192, 168, 38, 11}},
};

class twoStacksOneSubnet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "two-stack tests skipped: " << why;
        if (shell("command -v ethtool >/dev/null && command -v tcpdump >/dev/null && command -v tshark >/dev/null") != 0)
            GTEST_SKIP() << "two-stack tests skipped: ethtool, tcpdump or tshark missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (ns.run("ip link add br38 type bridge >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "two-stack tests skipped: cannot create a bridge";
        for (const station& s : stations) {
            if (!ns.addVethPair(s.kernelEnd, s.wire, 1500)) GTEST_SKIP() << "two-stack tests skipped: no veth pair";
            ns.run(std::string("ip link set ") + s.kernelEnd + " master br38");
            // lwIP checks every checksum; the kernel leaves those of a veth to absent hardware.
            ns.run(std::string("ethtool -K ") + s.kernelEnd + " tx off rx off >/dev/null 2>&1");
        }
        ns.run("ethtool -K br38 tx off >/dev/null 2>&1");
        ns.run("ip link set br38 up");
        ns.run("ip addr add 192.168.38.1/24 dev br38");
        if (!ns.enter()) GTEST_SKIP() << "two-stack tests skipped: cannot enter the namespace";
        char pattern[] = "/tmp/vq-twostacks-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        if (!folder.empty()) shell("rm -rf " + folder);
    }

    // tcpdump on the kernel end of each wire; each frame is written as it comes (-U), so
    // stopping the capture loses none.
    void captureBothWires(std::vector<std::unique_ptr<child>>& captures) {
        for (const station& s : stations) {
            const std::string base = folder + "/" + s.kernelEnd;
            captures.push_back(std::make_unique<child>(std::string("tcpdump --immediate-mode -n -U -Z root -i ") +
                                                       s.kernelEnd + " -w " + base + ".pcap 2>" + base + ".log"));
            ASSERT_TRUE(captures.back()->started());
            ASSERT_TRUE(eventually([&] { return readFile(base + ".log").find("listening on") != std::string::npos; }))
                << readFile(base + ".log");
        }
    }
    // The captures have read what the wires carried once the counts stop growing.
    void stopOnceQuiet(std::vector<std::unique_ptr<child>>& captures) {
        for (const station& s : stations) {
            const std::string file = folder + "/" + s.kernelEnd + ".pcap";
            size_t last = 0;
            eventually([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const size_t now = readPcapFrames(file).size();
                const bool still = now > 0 && now == last;
                last = now;
                return still;
            });
        }
        for (auto& c : captures) c->stop();
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// A kernel socket listening on the bridge's address.
int listenOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "192.168.38.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The address of the next connection the socket accepts within the time ("" when none).
std::string acceptedFrom(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::string();
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &length);
    if (c < 0) return std::string();
    ::close(c);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

TEST_F(twoStacksOneSubnet, eachStackSendsByItsOwnSourceAddressOnItsOwnWire) {
    std::vector<std::unique_ptr<child>> captures;
    ASSERT_NO_FATAL_FAILURE(captureBothWires(captures));
    int n = 0;
    for (const station& s : stations) {
        ++n;
        const std::string k = std::to_string(n);
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + s.wire, reply)) << reply;
        session->ok("new/te" + k + " " + s.wire + " ethernet " + s.mac);
        session->ok("new/th" + k + " te" + k + " ip " + s.address + " 192.168.38.254 255.255.255.0");
        session->ok("new/tt" + k + " th" + k + " tcp 4100" + k);
    }
    const int listening = listenOn(18838);
    ASSERT_GE(listening, 0);
    // The second stack first: lwIP's first interface on the subnet is the first stack's.
    for (int i : {2, 1}) {
        const std::string k = std::to_string(i);
        std::string reply;
        session->command("query tt" + k + " \"Connect 192.168.38.1 18838\"", reply);
        EXPECT_EQ(acceptedFrom(listening, 20000), stations[i - 1].address) << "stack " << i << ": " << reply;
    }
    ::close(listening);
    stopOnceQuiet(captures);

    // Each stack's connection request leaves on its own wire, never on the other one, and every
    // packet of a stack's address carries that stack's MAC address. (The bridge answers ARP with
    // the MAC addresses of its ports as well, so later segments may also be forwarded to the other
    // port; the connection request goes to the address of the bridge itself.)
    for (size_t w = 0; w < 2; ++w) {
        const std::vector<frame> frames = readPcapFrames(folder + "/" + stations[w].kernelEnd + ".pcap");
        int ownRequests = 0, otherRequests = 0;
        for (const frame& f : frames) {
            if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) continue;
            for (size_t s = 0; s < 2; ++s) {
                if (!std::equal(f.begin() + 26, f.begin() + 30, stations[s].addressBytes)) continue;
                EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, stations[s].macBytes))
                    << "a packet of " << stations[s].address << " from another MAC address on " << stations[w].kernelEnd;
                const bool request = (f[47] & 0x12) == 0x02;   // SYN without ACK
                if (request) ++(s == w ? ownRequests : otherRequests);
            }
        }
        EXPECT_GT(ownRequests, 0) << "no connection request of " << stations[w].address << " on "
                                  << stations[w].kernelEnd << " (" << frames.size() << " frames)";
        EXPECT_EQ(otherRequests, 0) << "the other stack's connection request on " << stations[w].kernelEnd;
    }
}

// The same over IPv6: two stacks on the prefix 2001:db8:38::/64, each connecting to the bridge's
// address, which lwIP finds on-link through either interface.
TEST_F(twoStacksOneSubnet, eachIpv6StackSendsByItsOwnSourceAddressOnItsOwnWire) {
    ASSERT_EQ(shell("sysctl -qw net.ipv6.conf.br38.disable_ipv6=0"), 0);
    ASSERT_EQ(shell("ip -6 addr add 2001:db8:38::1/64 dev br38 nodad"), 0);
    const char* const addresses[] = {"2001:db8:38::10", "2001:db8:38::11"};
    std::vector<std::unique_ptr<child>> captures;
    ASSERT_NO_FATAL_FAILURE(captureBothWires(captures));
    for (int n = 1; n <= 2; ++n) {
        const station& s = stations[n - 1];
        const std::string k = std::to_string(n);
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + s.wire, reply)) << reply;
        session->ok("new/te" + k + " " + s.wire + " ethernet " + s.mac);
        session->ok("new/th" + k + " te" + k + " ipv6 " + addresses[n - 1] + " 2001:db8:38::fe ffff:ffff:ffff:ffff::");
        session->ok("new/tt" + k + " th" + k + " tcp 4100" + k);
    }
    const int listening = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(18839);
    inet_pton(AF_INET6, "2001:db8:38::1", &a.sin6_addr);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    auto acceptedFrom6 = [&](int ms) {
        pollfd p{listening, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::string();
        sockaddr_in6 from{};
        socklen_t length = sizeof from;
        const int c = ::accept(listening, reinterpret_cast<sockaddr*>(&from), &length);
        if (c < 0) return std::string();
        ::close(c);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
        return std::string(text);
    };
    // The second stack first: lwIP's first interface on the prefix is the first stack's. The
    // addresses may still be tentative for a moment: a refused or lost attempt is tried again.
    for (int i : {2, 1}) {
        const std::string k = std::to_string(i);
        std::string from, reply;
        for (int attempt = 0; attempt < 5 && from.empty(); ++attempt) {
            session->command("query tt" + k + " \"Connect 2001:db8:38::1 18839\"", reply);
            from = acceptedFrom6(6000);
        }
        EXPECT_EQ(from, addresses[i - 1]) << "stack " << i << ": " << reply;
    }
    ::close(listening);
    stopOnceQuiet(captures);
    // Each stack's connection requests leave on its own wire only, with its own MAC address.
    uint8_t bytes[2][16];
    for (int i = 0; i < 2; ++i) inet_pton(AF_INET6, addresses[i], bytes[i]);
    for (size_t w = 0; w < 2; ++w) {
        const std::vector<frame> frames = readPcapFrames(folder + "/" + stations[w].kernelEnd + ".pcap");
        int ownRequests = 0, otherRequests = 0;
        for (const frame& f : frames) {
            if (f.size() < 74 || f[12] != 0x86 || f[13] != 0xdd || f[20] != 6) continue;
            for (size_t s = 0; s < 2; ++s) {
                if (!std::equal(f.begin() + 22, f.begin() + 38, bytes[s])) continue;
                EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 12, stations[s].macBytes))
                    << "a packet of " << addresses[s] << " from another MAC address on " << stations[w].kernelEnd;
                if ((f[67] & 0x12) == 0x02) ++(s == w ? ownRequests : otherRequests);
            }
        }
        EXPECT_GT(ownRequests, 0) << "no connection request of " << addresses[w] << " on " << stations[w].kernelEnd
                                  << " (" << frames.size() << " frames)";
        EXPECT_EQ(otherRequests, 0) << "the other stack's connection request on " << stations[w].kernelEnd;
    }
}

} // namespace
} // namespace vq::test
