// UDP datagrams longer than the link's MTU, sent by the Linux kernel at the other end of a veth
// pair (IPv4 and IPv6, so they arrive in fragments), reach the udp layer whole: its "recv" and
// "data" lines and its statistics carry every byte. Needs root; skipped otherwise.
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "fx121k";
const char* const agentEnd = "fx121s";

std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Sends one datagram from the kernel end to the address and port; true when the kernel took it.
bool kernelSends(const std::string& address, uint16_t port, const std::string& data) {
    const bool six = address.find(':') != std::string::npos;
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ssize_t sent = -1;
    if (six) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
        sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    return sent == ssize_t(data.size());
}

class fragmentedDatagrams : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "fragment tests skipped: " << why;
        if (shell("command -v ethtool >/dev/null && command -v ping >/dev/null") != 0)
            GTEST_SKIP() << "fragment tests skipped: ethtool or ping missing";
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "fragment tests skipped: no veth pair";
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "fragment tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add 192.168.37.1/24 dev ") + kernelEnd);
        ns.run(std::string("ip -6 addr add fd00:37::1/64 dev ") + kernelEnd + " nodad");
        if (!ns.enter()) GTEST_SKIP() << "fragment tests skipped: cannot enter the namespace";
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        session->ok(std::string("new/fe1 ") + agentEnd + " ethernet 02:00:00:00:37:10");
        session->ok("new/fh4 fe1 ip 192.168.37.10 192.168.37.1 255.255.255.0");
        session->ok("new/fh6 fe1 ipv6 fd00:37::10/64");
        session->ok("new/fu4 fh4 udp 21630");
        session->ok("new/fu6 fh6 udp 21630");
        ASSERT_TRUE(eventually([&] { return ns.run("ping -q -c 1 -W 1 192.168.37.10 >/dev/null 2>&1") == 0; }))
            << "the IPv4 stack does not answer";
        ASSERT_TRUE(eventually([&] { return ns.run("ping -6 -q -c 1 -W 1 fd00:37::10 >/dev/null 2>&1") == 0; }))
            << "the IPv6 stack does not answer";
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
    }

    netnsFixture ns;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(fragmentedDatagrams, arriveWholeThroughTheUdpLayer) {
    struct row {
        const char* layer;
        const char* address;
    };
    for (const row& r : {row{"fu4", "192.168.37.10"}, row{"fu6", "fd00:37::10"}}) {
        for (size_t size : {size_t(1473), size_t(3000), size_t(9000)}) {
            std::string data(size, '\0');
            for (size_t i = 0; i < size; ++i) data[i] = char('a' + (i * 7 + size + r.address[0]) % 26);
            ASSERT_TRUE(kernelSends(r.address, 21630, data)) << r.layer << " " << size;
            // The layer's own lines (not those of its peer): its name, then the text.
            const std::string own = "event " + std::string(r.layer) + " ";
            const std::string line = session->waitEvent(own + "data " + hexOf(data) + "\n", 20000);
            EXPECT_EQ(line.rfind(own, 0), 0u) << r.layer << " " << size;
            bool counted = false;
            for (const std::string& e : session->allEvents())
                counted = counted || e == own + "recv " + std::to_string(size) + "\n";
            EXPECT_TRUE(counted) << r.layer << " " << size;
        }
    }
}

// The largest datagrams IPv6 carries without jumbograms: one whose reassembled packet would exceed
// 65535 bytes (header included) cannot be held and is dropped fragment by fragment, the agent
// stays up, and what comes after it still arrives.
TEST_F(fragmentedDatagrams, tooLongToReassembleAreDroppedNotFatal) {
    const std::string own = "event fu6 ";
    for (size_t size : {size_t(65487), size_t(65488), size_t(65500), size_t(65527)})
        ASSERT_TRUE(kernelSends("fd00:37::10", 21630, std::string(size, char('a' + size % 26)))) << size;
    const std::string after = "after the long ones";
    ASSERT_TRUE(kernelSends("fd00:37::10", 21630, after));
    EXPECT_NE(session->waitEvent(own + "data " + hexOf(after) + "\n", 20000), "");
    std::vector<std::string> sizes;
    for (const std::string& e : session->allEvents())
        if (e.rfind(own + "recv ", 0) == 0) sizes.push_back(e.substr(own.size() + 5));
    EXPECT_EQ(sizes, (std::vector<std::string>{"65487\n", std::to_string(after.size()) + "\n"}));
    EXPECT_NE(session->ok("get prot").find("fu6"), std::string::npos);
}

// A datagram whose hex text is longer than an event line may be: the "data" line holds as many
// whole bytes as fit, ends with its line end, and the framing around it stays intact, for the
// layer's own line and for the one of its peer.
TEST_F(fragmentedDatagrams, longDataLinesAreCutAtAWholeByte) {
    for (size_t size : {size_t(32000), size_t(40000), size_t(65000)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = char('A' + (i * 11 + size) % 26);
        ASSERT_TRUE(kernelSends("192.168.37.10", 21630, data)) << size;
        const std::string hex = hexOf(data);
        // The "data" lines of this datagram (its first bytes tell it from the others).
        auto dataLines = [&] {
            std::vector<std::string> found;
            for (const std::string& e : session->allEvents()) {
                const size_t at = e.find(" data ");
                if (e.rfind("event fu4", 0) == 0 && at != std::string::npos && e.compare(at + 6, 20, hex, 0, 20) == 0)
                    found.push_back(e);
            }
            return found;
        };
        for (int i = 0; i < 100 && dataLines().size() < 2; ++i) session->collect(200);
        const std::vector<std::string> lines = dataLines();
        for (const std::string& e : lines) {
            EXPECT_LE(e.size(), 65535u) << size;
            ASSERT_EQ(e.back(), '\n') << size;
            const size_t at = e.find(" data ");
            const std::string carried = e.substr(at + 6, e.size() - at - 7);
            EXPECT_EQ(carried.size() % 2, 0u) << size;
            EXPECT_EQ(carried, hex.substr(0, carried.size())) << size;
            // Cut only where one more byte would not have fitted.
            if (carried != hex) {
                EXPECT_GT(e.size() + 2, 65535u) << size;
            }
        }
        EXPECT_EQ(lines.size(), 2u) << size;   // the layer's own line and its peer's
        // The next reply on the session comes framed as one.
        EXPECT_NE(session->ok("get prot").find("fu4"), std::string::npos) << size;
    }
}

} // namespace
} // namespace vq::test
