// Network stacks built by the agent from "new" lines over a controller's TCP session, run against
// the Linux kernel at the other end of a veth pair in a network namespace of the test's own:
// capture files equal to tcpdump's, an impaired UDP echo, udp port ranges with ICMP port
// unreachable, pings from the stack and a TCP connection accepted by a listening tcp layer.
// Needs root; skipped otherwise.
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.168.31.1";
const char* const stackAddress = "192.168.31.10";

// A UDP socket of the kernel end, connected to a port of the stack.
class kernelUdp {
public:
    explicit kernelUdp(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, stackAddress, &to.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~kernelUdp() { ::close(fd); }
    bool send(const std::string& text) { return ::send(fd, text.data(), text.size(), 0) == ssize_t(text.size()); }
    // 1: a datagram (in `text`), 0: nothing in time, -1: an error such as ECONNREFUSED (in `error`).
    int receive(std::string& text, int ms, int* error = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return 0;
        char buffer[2048];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (error) *error = errno;
            return -1;
        }
        text.assign(buffer, size_t(got));
        return 1;
    }

private:
    int fd = -1;
};

// The kernel end sending UDP datagrams to a port of the stack at a steady rate, on a thread of
// its own (in the test's namespace), until it is stopped.
class udpFlood {
public:
    udpFlood(uint16_t port, int perSecond) : peer(port) {
        worker = std::thread([this, perSecond] {
            const int perMs = std::max(1, perSecond / 1000);
            auto next = std::chrono::steady_clock::now();
            while (!stopping) {
                for (int i = 0; i < perMs; ++i)
                    if (peer.send("flood " + std::to_string(sent))) ++sent;
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~udpFlood() { stop(); }
    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
    }
    std::atomic<long> sent{0};

private:
    kernelUdp peer;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class agentStacks : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "agent stack tests skipped: " << why;
        if (shell("command -v ethtool >/dev/null && command -v ping >/dev/null") != 0)
            GTEST_SKIP() << "agent stack tests skipped: ethtool or ping missing";
        // No IPv6 chatter from the kernel: the captures hold only what the tests send.
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500))
            GTEST_SKIP() << "agent stack tests skipped: cannot create a veth pair";
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "agent stack tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "agent stack tests skipped: cannot enter the namespace";
        entered = true;
        char pattern[] = "/tmp/vq-stacks-XXXXXX";
        if (mkdtemp(pattern)) folder = pattern;

        // The agent starts inside the namespace, so its interface list holds the veth ends.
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

    // The agent's interface for the veth end, listening -> ethernet "e1" -> ip "h1" with its
    // icmp layer "h1-icmp"; the kernel end is the gateway.
    void buildHost(const std::string& mac = "02:00:00:00:31:10") {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        std::string eth = session->ok(std::string("new/e1 ") + agentEnd + " ethernet " + mac);
        ASSERT_NE(eth.find("/e1"), std::string::npos) << eth;
        std::string host = session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress +
                                       " 255.255.255.0");
        int ipNumber = 0, icmpNumber = 0;
        ASSERT_EQ(std::sscanf(host.c_str(), "%d %d/h1", &ipNumber, &icmpNumber), 2) << host;
        EXPECT_EQ(icmpNumber, ipNumber + 1);
        // lwIP answers as soon as its interface is up; the first ping may wait for ARP.
        ASSERT_TRUE(eventually([&] {
            return ns.run(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0;
        })) << "the stack does not answer pings";
    }

    netnsFixture ns;
    bool entered = false;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};


// "Start_PCAP"/"Stop_PCAP" on the ethernet layer: capinfos and tshark read the file, and its
// frames are, byte for byte and in order, what tcpdump saw on the kernel end meanwhile.
TEST_F(agentStacks, ethernetCaptureEqualsTcpdumpOnThePeerEnd) {
    if (shell("command -v tcpdump >/dev/null && command -v capinfos >/dev/null && "
              "command -v tshark >/dev/null") != 0)
        GTEST_SKIP() << "tcpdump, capinfos or tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_TRUE(session->ok("set e1 \"PCAP_Filename\" agent.pcap").find("error") == std::string::npos);

    const std::string peerFile = folder + "/peer.pcap", peerLog = folder + "/tcpdump.log";
    child tcpdump(std::string("tcpdump -n -U -Z root -i ") + kernelEnd + " -w " + peerFile + " 2>" + peerLog);
    ASSERT_TRUE(tcpdump.started());
    ASSERT_TRUE(eventually([&] { return readFile(peerLog).find("listening on") != std::string::npos; }))
        << readFile(peerLog);

    EXPECT_EQ(session->ok("query e1 \"Start_PCAP\""), "started");
    EXPECT_EQ(ns.run(std::string("ping -q -c 3 -i 0.2 -W 2 ") + stackAddress + " >/dev/null"), 0);
    EXPECT_EQ(session->ok("query e1 \"Stop_PCAP\""), "stopped");
    // tcpdump writes each frame as it comes (-U): wait for the last reply, then stop it.
    eventually([&] {
        auto frames = readPcapFrames(peerFile);
        return std::count_if(frames.begin(), frames.end(), [](const frame& f) { return isIcmpEcho(f, 0); }) >= 3;
    });
    tcpdump.stop();

    const std::string ours = listed(session->ok("get e1"), "PCAP_TempFilename");
    ASSERT_FALSE(ours.empty());
    const std::vector<frame> agentFrames = readPcapFrames(ours);
    const std::vector<frame> peerFrames = readPcapFrames(peerFile);
    ASSERT_FALSE(agentFrames.empty());

    // Both tools read our file and count the same frames.
    std::string info = commandOutput("capinfos -c -M '" + ours + "' 2>&1");
    EXPECT_NE(info.find("Number of packets:   " + std::to_string(agentFrames.size())), std::string::npos) << info;
    std::string listing = commandOutput("tshark -r '" + ours + "' 2>/dev/null");
    EXPECT_EQ(size_t(std::count(listing.begin(), listing.end(), '\n')), agentFrames.size()) << listing;
    EXPECT_EQ(std::count_if(agentFrames.begin(), agentFrames.end(), [](const frame& f) { return isIcmpEcho(f, 8); }), 3);
    EXPECT_EQ(std::count_if(agentFrames.begin(), agentFrames.end(), [](const frame& f) { return isIcmpEcho(f, 0); }), 3);

    // Our frames are one unbroken run of the peer's (tcpdump ran before and after).
    auto first = std::find(peerFrames.begin(), peerFrames.end(), agentFrames.front());
    ASSERT_NE(first, peerFrames.end()) << "the first captured frame is not in tcpdump's capture";
    ASSERT_GE(size_t(peerFrames.end() - first), agentFrames.size());
    for (size_t i = 0; i < agentFrames.size(); ++i) EXPECT_EQ(agentFrames[i], *(first + long(i))) << "frame " << i;
}

// A UDP stream from the kernel through udp -> impair -> echo: every datagram comes back before
// impairment, about half of them with "RX_Loss" 50, and each one late with "TX_Delay" 300.
// A layer made with its MAC address in upper case is the same address: the stack answers ARP,
// ping and UDP. A text that is no MAC address makes no layer.
TEST_F(agentStacks, anUpperCaseMacAddressAnswersPingAndUdp) {
    ASSERT_NO_FATAL_FAILURE(buildHost("02:00:00:00:31:AA"));
    session->ok("new/u1 h1 udp 7000");
    session->ok("new/x1 u1 echo 0");
    kernelUdp peer(7000);
    std::string echoed;
    ASSERT_TRUE(peer.send("upper"));
    ASSERT_EQ(peer.receive(echoed, 5000), 1);
    EXPECT_EQ(echoed, "upper");
    EXPECT_EQ(ns.run(std::string("ip neigh show ") + stackAddress + " dev " + kernelEnd +
                     " | grep -q 02:00:00:00:31:aa"),
              0);
    std::string reply;
    EXPECT_FALSE(session->command(std::string("new/e2 ") + agentEnd + " ethernet 02:00:00:00:31", reply)) << reply;
}

// The index of a device in a "list if" answer, -1 when it is not listed.
int listedIndex(const std::string& listing, const std::string& device) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        int index = -1;
        char name[64] = "";
        if (std::sscanf(line.c_str(), "%d %63s", &index, name) == 2 && device == name) return index;
    }
    return -1;
}

// "list if" reads the host's devices again: a veth pair made after start-up is listed, one that
// is deleted again leaves the list unless a layer uses it, and the running stack on the first
// pair keeps its place in the list and keeps answering.
TEST_F(agentStacks, listIfOffersInterfacesMadeAfterStartUp) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    const int stackIndex = listedIndex(session->ok("list if"), agentEnd);
    ASSERT_GE(stackIndex, 0);
    EXPECT_EQ(listedIndex(session->ok("list if"), "vqn0"), -1);

    ASSERT_TRUE(ns.addVethPair("vqn0", "vqn1", 1500));
    ASSERT_TRUE(ns.addVethPair("vqm0", "vqm1", 1500));
    std::string listing = session->ok("list if");
    for (const char* device : {"vqn0", "vqn1", "vqm0", "vqm1"}) EXPECT_GE(listedIndex(listing, device), 0) << listing;
    EXPECT_EQ(listedIndex(listing, agentEnd), stackIndex) << listing;
    // The new interface is a capture interface like the others: a layer goes on it.
    std::string reply;
    ASSERT_TRUE(session->command("activate if 0 vqn0", reply)) << reply;
    EXPECT_NE(session->ok("new/e9 vqn0 ethernet 02:00:00:00:31:99").find("/e9"), std::string::npos);

    // Both pairs go: the one nothing uses leaves the list, the one under a layer stays.
    ASSERT_EQ(ns.run("ip link del vqm0"), 0);
    ASSERT_EQ(ns.run("ip link del vqn0"), 0);
    listing = session->ok("list if");
    EXPECT_EQ(listedIndex(listing, "vqm0"), -1) << listing;
    EXPECT_EQ(listedIndex(listing, "vqm1"), -1) << listing;
    EXPECT_EQ(listedIndex(listing, "vqn1"), -1) << listing;
    EXPECT_GE(listedIndex(listing, "vqn0"), 0) << listing;
    EXPECT_EQ(listedIndex(listing, agentEnd), stackIndex) << listing;
    EXPECT_NE(session->ok("list prot").find("e9"), std::string::npos);
    EXPECT_EQ(ns.run(std::string("ping -q -c 1 -W 2 ") + stackAddress + " >/dev/null 2>&1"), 0);
}

TEST_F(agentStacks, impairedEchoShowsTheConfiguredLossAndDelay) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_NE(session->ok("new/u1 h1 udp 7000").find("/u1"), std::string::npos);
    EXPECT_NE(session->ok("new/i1 u1 impair").find("/i1"), std::string::npos);
    EXPECT_NE(session->ok("new/x1 i1 echo 0").find("/x1"), std::string::npos);
    kernelUdp peer(7000);

    std::string got;
    for (int i = 0; i < 5; ++i) {
        std::string text = "ping " + std::to_string(i);
        ASSERT_TRUE(peer.send(text));
        ASSERT_EQ(peer.receive(got, 3000), 1) << "no echo of datagram " << i;
        EXPECT_EQ(got, text);
    }

    session->ok("set i1 \"RX_Loss\" 50");
    const int sent = 200;
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(peer.send("loss " + std::to_string(i)));
        usleep(2000);
    }
    int replies = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && peer.receive(got, 1000) == 1) ++replies;
    EXPECT_GT(replies, sent / 4) << replies << " of " << sent << " came back";
    EXPECT_LT(replies, sent * 3 / 4) << replies << " of " << sent << " came back";

    session->ok("set i1 \"RX_Loss\" 0");
    session->ok("set i1 \"TX_Delay\" 300");
    for (int i = 0; i < 3; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.send("late " + std::to_string(i)));
        ASSERT_EQ(peer.receive(got, 5000), 1) << "no delayed echo " << i;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got, "late " + std::to_string(i));
        EXPECT_GE(ms, 290) << "echo came back after " << ms << " ms";
        EXPECT_LT(ms, 5000);
    }
}

// "udp/5060#10/2" claims 5060, 5062 ... 5078: those datagrams reach the raw layer above, the ports
// between and after bring back ICMP port unreachable. "Ping" answers an id and raises "pingResult".
TEST_F(agentStacks, udpPortRangeAndPingFromTheStack) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_NE(session->ok("new/u2 h1 udp 5060#10/2").find("/u2"), std::string::npos);
    EXPECT_NE(session->ok("new/r2 u2 raw").find("/r2"), std::string::npos);

    for (uint16_t port : {5060, 5062, 5078}) {
        kernelUdp peer(port);
        std::string text = "to " + std::to_string(port);
        ASSERT_TRUE(peer.send(text));
        EXPECT_NE(session->waitEvent("event r2 data " + hexOf(text)), "") << "port " << port;
    }
    for (uint16_t port : {5061, 5080}) {
        kernelUdp peer(port);
        int error = 0, result = 0;
        std::string got;
        for (int attempt = 0; attempt < 3 && result != -1; ++attempt) {
            ASSERT_TRUE(peer.send("closed"));
            result = peer.receive(got, 2000, &error);
        }
        EXPECT_EQ(result, -1) << "port " << port;
        EXPECT_EQ(error, ECONNREFUSED) << "port " << port;
    }
    session->collect(200);
    EXPECT_EQ(session->countEvents("data " + hexOf("closed")), 0u);

    std::string id = session->ok(std::string("query h1 \"Ping\" ") + kernelAddress);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) << id;
    std::string result = session->waitEvent("pingResult " + id + " ");
    EXPECT_NE(result, "") << "no pingResult for " << id;
    EXPECT_NE(result.find("event h1 "), std::string::npos) << result;
}

// "tcp 8080" with "Listen" accepts a connection from the kernel: the layer reports it, the data
// the kernel sends arrives, and "Send" reaches the kernel's socket.
TEST_F(agentStacks, listeningTcpLayerAcceptsAKernelConnection) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_NE(session->ok("new/t1 h1 tcp 8080").find("/t1"), std::string::npos);
    EXPECT_EQ(session->ok("query t1 \"Listen\""), "listening");

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    inet_pton(AF_INET, stackAddress, &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength);
    const std::string peerPort = std::to_string(ntohs(own.sin_port));

    EXPECT_NE(session->waitEvent(std::string("connected ") + stackAddress + "+8080-" + kernelAddress + "+" + peerPort),
              "");
    ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_NE(session->waitEvent("data " + hexOf("hello")), "");
    EXPECT_EQ(session->ok("get t1 stats \"Connections\""), "1");

    session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
    session->ok("set t1 \"Dest_Port\" " + peerPort);
    EXPECT_EQ(session->ok("query t1 \"Send\" 414243"), "sent");
    char buffer[16] = {};
    std::string received;
    while (received.size() < 3) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, size_t(got));
    }
    EXPECT_EQ(received, "ABC");
    ::close(fd);
}


// The range form "address#count" with a DNS server: one ip layer answering on three addresses,
// its icmp layer and the udp/53 and dns helper layers, which resolve names through a dnsmasq on
// the kernel end.
TEST_F(agentStacks, addressRangeWithDnsHelpersAnswersPingsAndResolvesNames) {
    if (shell("command -v dnsmasq >/dev/null 2>&1") != 0) GTEST_SKIP() << "dnsmasq is not installed";
    ASSERT_NO_FATAL_FAILURE(buildHost());
    const std::string pidFile = folder + "/dnsmasq.pid";
    ASSERT_EQ(shell(std::string("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces "
                                "--interface=") + kernelEnd + " --except-interface=lo --listen-address=" +
                    kernelAddress + " --port=53 --pid-file=" + pidFile + " --address=/quill.test/10.1.2.3"),
              0);
    struct stopDnsmasq {
        std::string pidFile;
        ~stopDnsmasq() { shell("kill $(cat " + pidFile + ") 2>/dev/null"); }
    } stopper{pidFile};

    std::string reply = session->ok(std::string("new/r e1 ip 192.168.31.20#3 ") + kernelAddress +
                                    " 255.255.255.0 " + kernelAddress);
    int ipNumber = 0, icmpNumber = 0, udpNumber = 0, dnsNumber = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "%d %d %d %d/r", &ipNumber, &icmpNumber, &udpNumber, &dnsNumber), 4)
        << reply;
    EXPECT_EQ(session->ok("get " + std::to_string(udpNumber) + " tag"), "r-dnsudp");
    EXPECT_EQ(session->ok("get " + std::to_string(dnsNumber) + " tag"), "r-dnsraw");
    for (const char* address : {"192.168.31.20", "192.168.31.21", "192.168.31.22"})
        EXPECT_TRUE(eventually([&] {
            return ns.run(std::string("ping -q -c 1 -W 1 ") + address + " >/dev/null 2>&1") == 0;
        })) << address;
    EXPECT_NE(ns.run("ping -q -c 1 -W 1 192.168.31.23 >/dev/null 2>&1"), 0);

    EXPECT_EQ(session->ok("query r-dnsraw quill.test"), "10.1.2.3");
}

// A controller asks "list prot" and "list down" a thousand times while the kernel floods an
// echo stack with 20,000 datagrams a second: every reply arrives whole (events only between
// replies) and nothing waits for ever, although the listing walks the layers the events come
// through.
TEST_F(agentStacks, listingsStayWholeUnderAUdpFlood) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_NE(session->ok("new/u5 h1 udp 7005").find("/u5"), std::string::npos);
    EXPECT_NE(session->ok("new/x5 u5 echo 0").find("/x5"), std::string::npos);
    const std::string all = session->ok("list prot") + "\n";
    const std::string down = session->ok(std::string("list down ") + agentEnd) + "\n";
    ASSERT_NE(all, "\n");
    udpFlood flood(7005, 20000);
    ASSERT_TRUE(session->waitEvent("event u5 recv", waitMs) != "");
    for (int i = 0; i < 1000; ++i) {
        std::string reply;
        const bool listAll = i % 10 != 9;
        ASSERT_TRUE(session->command(listAll ? "list prot" : std::string("list down ") + agentEnd, reply)) << i;
        ASSERT_EQ(reply, listAll ? all : down) << "reply " << i;
    }
    flood.stop();
    EXPECT_GT(flood.sent.load(), 1000);
    EXPECT_GT(session->countEvents("event u5 sent"), 100u);
}

// A filter on the udp layer whose action removes every layer, the raising one included, fires
// while the kernel floods it: the layers go, nothing crashes, and the agent goes on serving.
TEST_F(agentStacks, anEventActionRemovingItsOwnLayerUnderAFlood) {
    ASSERT_NO_FATAL_FAILURE(buildHost());
    EXPECT_NE(session->ok("new/u6 h1 udp 7006").find("/u6"), std::string::npos);
    EXPECT_NE(session->ok("new/x6 u6 echo 0").find("/x6"), std::string::npos);
    session->ok("set u6 \"Set_Event_Filter\" \"recv+remove\"");
    udpFlood flood(7006, 20000);
    EXPECT_TRUE(eventually([] { return protocol::findByTag("u6") == nullptr; }));
    EXPECT_TRUE(eventually([] { return protocol::findByTag("h1") == nullptr; }));
    // The interface stays and still carries the flood; the agent answers.
    std::string reply;
    EXPECT_TRUE(session->command("ping 1", reply)) << reply;
    EXPECT_TRUE(session->command(std::string("list down ") + agentEnd, reply)) << reply;
    flood.stop();
    EXPECT_GT(flood.sent.load(), 0);
}

} // namespace
} // namespace vq::test
