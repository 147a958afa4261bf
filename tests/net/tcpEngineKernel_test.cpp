// The own TCP engine against the Linux kernel's TCP at the other end of a veth pair, in a
// network namespace of the test's own. The harness is the test's: a layer on the ethernet layer
// hands the kernel's TCP segments, echo requests and neighbour solicitations for the stack's
// address to the tcp layer (the engine's only way in), the engine's answers leave through the
// ip layer and lwIP, and the test ticks the engine's connections itself. Needs root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "emulation/impair.h"
#include "emulation/raw.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/tcpEngine.h"
#include "tcpTestUtil.h"
#include "vethPeerUtil.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <thread>

namespace vq {
namespace {

using test::netnsFixture;

// Takes the frames that belong to the engine from the ethernet layer (filed under a key that
// comes before every address) and feeds them to the tcp layer as the ip layer would pass them
// up: the whole frame, the read offset at the transport header.
class engineTap : public protocol {
public:
    engineTap(tcp* layer, bool v6, const uint8_t* host) : protocol("tap"), target(layer), ipv6(v6)
    {
        std::memcpy(own, host, v6 ? 16 : 4);
    }
    int getIndex(std::string& key, msg& packet) override
    {
        if (!wanted(packet)) return 0;
        key = "!engine";
        return 1;
    }
    int sendUp(msg& packet) override
    {
        if (!wanted(packet)) return 2;
        const uint8_t* header = packet.getData(-1);
        auto copy = std::make_unique<msg>(packet);
        std::string source, destination;
        if (ipv6) {
            ipv6ToText(header + 8, source);
            ipv6ToText(header + 24, destination);
            compressIpv6Text(source);
            compressIpv6Text(destination);
        } else {
            ipv4ToText(header + 12, source);
            ipv4ToText(header + 16, destination);
        }
        copy->setL3Source(source);
        copy->setL3Destination(destination);
        copy->setReadOffset(packet.getReadOffset() + (ipv6 ? 40 : 20));
        const uint8_t next = ipv6 ? header[6] : header[9];
        copy->setProtocol(next == 6 ? "tcp" : ipv6 ? "icmp6" : "icmp");
        fed++;
        target->in(std::move(copy), true);
        return 2;
    }
    std::atomic<int> fed{0};

private:
    // TCP to the stack's address, echo requests to it and (IPv6) solicitations for it.
    bool wanted(msg& packet)
    {
        const uint8_t* h = packet.getData(-1);
        const int n = packet.getLength(-1);
        if (!h) return false;
        if (!ipv6) {
            if (packet.getProtocol() != "ip" || n < 28 || h[0] != 0x45) return false;
            if (std::memcmp(h + 16, own, 4) != 0) return false;
            return h[9] == 6 || (h[9] == 1 && h[20] == 8);
        }
        if (packet.getProtocol() != "ipv6" || n < 48 || (h[0] >> 4) != 6) return false;
        if (h[6] == 6) return std::memcmp(h + 24, own, 16) == 0;
        if (h[6] != 58) return false;
        if (h[40] == 128) return std::memcmp(h + 24, own, 16) == 0;
        return h[40] == 135 && n >= 64 && std::memcmp(h + 48, own, 16) == 0;
    }
    tcp* target;
    bool ipv6;
    uint8_t own[16] = {};
};

class engineKernelBase : public ::testing::Test {
protected:
    // With `impaired`, an impair layer lies between the interface and the ethernet layer.
    void setUpFor(bool ipv6, bool impaired = false)
    {
        v6 = ipv6;
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "engine kernel tests skipped: " << why;
        for (const char* tool : {"tcpdump", "tshark", "ethtool", "ping"})
            if (!test::toolPresent(tool)) GTEST_SKIP() << tool << " missing";
        if (!ns.addVethPair("vqa", "vqb", 1500)) GTEST_SKIP() << "cannot create a veth pair";
        // The engine and lwIP check every checksum: the kernel end computes its own.
        if (ns.run("ethtool -K vqb tx off rx off >/dev/null 2>&1") != 0) GTEST_SKIP() << "no checksum offload control";
        if (v6) {
            ns.run("sysctl -qw net.ipv6.conf.vqb.disable_ipv6=0");
            ns.run("ip -6 addr add 2001:db8::1/64 dev vqb nodad");
        } else {
            ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
            ns.run("ip addr add 192.0.2.1/24 dev vqb");
        }
        ns.run("ip link set lo up");
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;

        phy = std::make_unique<lowLevelIf>();
        phy->init();
        ASSERT_TRUE(phy->open("vqa"));
        eth = std::make_unique<ethernet>(1);
        if (impaired) {
            lossy = std::make_unique<impair>();
            phy->addProtocol("impair", lossy.get());
            lossy->addProtocol("02:00:00:00:00:10", eth.get());
            ASSERT_TRUE(lossy->init());
        } else {
            phy->addProtocol("02:00:00:00:00:10", eth.get());
        }
        layer = std::make_unique<ip>(v6);
        eth->addProtocol(v6 ? "2001:db8::10" : "192.0.2.10", layer.get());
        if (!v6) layer->setMask("255.255.255.0");
        tcpLayer = std::make_unique<tcp>();
        layer->addProtocol("tcp/8080", tcpLayer.get());
        data = std::make_unique<raw>();
        tcpLayer->addProtocol("raw", data.get());
        events.attach(*tcpLayer);
        events.attach(*data);
        uint8_t own[16] = {};
        layer->stringToAddress(layer->getName(), own);
        tap = std::make_unique<engineTap>(tcpLayer.get(), v6, own);
        eth->addProtocol("!engine", tap.get());
        ASSERT_TRUE(eth->init());
        ASSERT_TRUE(layer->init());
        ASSERT_TRUE(phy->listen());
        {
            std::lock_guard g(tcpLayer->engineLock());
            v6 ? tcpEngine6ResetConnections() : tcpEngineResetConnections();
        }
    }
    void TearDown() override
    {
        stopTicks();
        if (tcpLayer) tcpLayer->close();
        if (lossy) lossy->close();
        if (phy) phy->close();
        if (layer) layer->close();
        if (tcpLayer) {
            std::lock_guard g(tcpLayer->engineLock());
            v6 ? tcpEngine6Init() : tcpEngineInit();
        }
        if (eth && tap) eth->removeProtocol("!engine");
        if (tcpLayer && data) tcpLayer->removeProtocol("raw");
        if (layer && tcpLayer) layer->removeProtocol("tcp/8080");
        tcpLayer.reset();
        if (!folder.empty()) test::shell("rm -rf " + folder);
    }

    // Ticks every engine connection of the layer every `ms` milliseconds until stopped.
    void startTicks(int ms)
    {
        ticking = true;
        ticker = std::thread([this, ms] {
            while (ticking) {
                tcpLayer->engineTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        });
    }
    void stopTicks()
    {
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }
    void listen(uint16_t port)
    {
        std::lock_guard g(tcpLayer->engineLock());
        v6 ? tcpEngine6Listen(htons(port)) : tcpEngineListen(htons(port));
    }

    // A kernel socket connected (or connecting) to the stack.
    int kernelConnect(uint16_t port, bool wait = true)
    {
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage to{};
        socklen_t size;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, "2001:db8::10", &a->sin6_addr);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, "192.0.2.10", &a->sin_addr);
            size = sizeof *a;
        }
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connectResult = ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0 ? 0 : errno;
        (void)wait;
        return fd;
    }
    static int localPort(int fd)
    {
        sockaddr_storage a{};
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    static std::string receive(int fd, size_t count, int ms = 5000)
    {
        std::string got;
        test::within(ms, [&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[256];
                ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, size_t(n));
            }
            return got.size() >= count;
        });
        return got;
    }
    std::string keyFor(int port, const char* local = "8080")
    {
        return std::string(v6 ? "2001:db8::1:" : "192.0.2.1:") + std::to_string(port) + "-" +
               (v6 ? "2001:db8::10:" : "192.0.2.10:") + local;
    }

    bool v6 = false;
    netnsFixture ns;
    std::string folder;
    std::unique_ptr<lowLevelIf> phy;
    std::unique_ptr<impair> lossy;
    std::unique_ptr<ethernet> eth;
    std::unique_ptr<ip> layer;
    std::unique_ptr<tcp> tcpLayer;
    std::unique_ptr<raw> data;
    std::unique_ptr<engineTap> tap;
    test::eventLog events;
    std::atomic<bool> ticking{false};
    std::thread ticker;
    int connectResult = 0;
};

// Both variants.
class engineKernel : public engineKernelBase, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { setUpFor(GetParam()); }
};

// IPv4 only: the state machine is the same in both variants.
class engineKernel4 : public engineKernelBase {
protected:
    void SetUp() override { setUpFor(false); }
};

INSTANTIATE_TEST_SUITE_P(variants, engineKernel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ipv6" : "ipv4"; });

TEST_P(engineKernel, theKernelConnectsToAListeningEngineAndDataFlowsBothWays)
{
    test::capture peer(folder, "vqb");
    ASSERT_TRUE(peer.ready) << test::readWholeFile(peer.log);
    listen(8080);
    startTicks(20);

    int fd = kernelConnect(8080);
    ASSERT_EQ(connectResult, 0) << std::strerror(connectResult);
    const int port = localPort(fd);
    const std::string key = keyFor(port);
    ASSERT_TRUE(events.waitFor({"connected " + key}, 5000));

    // The SYN+ACK as the kernel's end saw it (sent again when the kernel's ACK came later than
    // the engine's first retransmission time, three ticks).
    ASSERT_TRUE(peer.waitFrames("tcp.flags.syn==1 && tcp.flags.ack==1", 1));
    auto synAck = peer.fields("tcp.flags.syn==1 && tcp.flags.ack==1", "-e tcp.options.mss_val -e tcp.window_size_value");
    ASSERT_FALSE(synAck.empty());
    for (const auto& values : synAck) EXPECT_EQ(values, v6 ? "3926\t3926" : "3946\t3946");

    ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
    EXPECT_TRUE(events.waitFor({"data 68656C6C6F"}, 5000));

    std::string reply;
    tcpLayer->setAccessId(key);
    ASSERT_TRUE(tcpLayer->query({"Send", "414243"}, reply));
    EXPECT_EQ(reply, "sent");
    EXPECT_EQ(receive(fd, 3), "ABC");

    ::close(fd);
    EXPECT_TRUE(events.waitFor({"terminated " + key}, 5000));
    EXPECT_TRUE(test::within(5000, [&] { return events.count({"terminated " + key}) == 2; }));
    // The record goes once the engine has raised "terminated" for both ends.
    EXPECT_TRUE(test::within(5000, [&] { return tcpLayer->engineKeys().empty(); }));

    // Every segment the engine sent carries valid checksums. tcpdump may lag behind the
    // connection: it stops once the engine's FIN, its last segment but the final ACK, is in.
    const std::string engineSegments = std::string(v6 ? "ipv6.src==2001:db8::10" : "ip.src==192.0.2.10") + " && tcp";
    EXPECT_TRUE(peer.waitFrames(engineSegments + " && tcp.flags.fin==1", 1, 20000));
    peer.stop();
    auto fromEngine = peer.fields(engineSegments, "-e tcp.checksum.status", "-o tcp.check_checksum:TRUE");
    ASSERT_GE(fromEngine.size(), 3u) << test::outputOf("tshark -r " + peer.file + " 2>&1");
    for (const auto& status : fromEngine) EXPECT_EQ(status, "1");   // "good"
}

TEST_P(engineKernel, echoRequestsAndSolicitationsAreAnsweredByTheEngine)
{
    const std::string command = std::string("ping ") + (v6 ? "-6 2001:db8::10" : "192.0.2.10") + " -c 2 -i 0.2 -W 2";
    EXPECT_EQ(test::shell(command + " >/dev/null 2>&1"), 0) << command;
    EXPECT_GE(tap->fed.load(), v6 ? 3 : 2);   // both requests (and the solicitation) went to the engine
}

TEST_F(engineKernel4, aSynToAPortNobodyListensOnIsRefused)
{
    test::capture peer(folder, "vqb");
    ASSERT_TRUE(peer.ready);
    int fd = kernelConnect(8081);
    EXPECT_EQ(connectResult, ECONNREFUSED);
    ::close(fd);
    ASSERT_TRUE(peer.waitFrames("tcp.flags.reset==1", 1));
    auto syn = peer.fields("tcp.flags.syn==1", "-e tcp.seq_raw");
    auto reset = peer.fields("tcp.flags.reset==1", "-e tcp.flags -e tcp.seq_raw -e tcp.ack_raw");
    ASSERT_FALSE(syn.empty());
    ASSERT_FALSE(reset.empty());
    const unsigned long sequence = std::stoul(syn[0]);
    EXPECT_EQ(reset[0], "0x0014\t0\t" + std::to_string((sequence + 1) & 0xffffffffu));
}

TEST_F(engineKernel4, anActiveOpenSendsItsSynOnTheSecondTickAndCarriesData)
{
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    fcntl(server, F_SETFL, O_NONBLOCK);

    void* connection = nullptr;
    {
        std::lock_guard g(tcpLayer->engineLock());
        tcpEngine.currentLayer = tcpLayer.get();
        const uint8_t remote[4] = {192, 0, 2, 1};
        connection = tcpEngineConnect(remote, htons(9000));
    }
    ASSERT_NE(connection, nullptr);
    tcpLayer->engineRun(kindTimer, connection);
    int accepted = -1;
    EXPECT_FALSE(test::within(300, [&] { return (accepted = ::accept(server, nullptr, nullptr)) >= 0; }));
    tcpLayer->engineRun(kindTimer, connection);
    ASSERT_TRUE(test::within(3000, [&] { return (accepted = ::accept(server, nullptr, nullptr)) >= 0; }));
    // The key names the layer's own port, whatever local port the active open took.
    const std::string key = "192.0.2.1:9000-192.0.2.10:8080";
    ASSERT_TRUE(events.waitFor({"connected " + key}, 3000));

    startTicks(20);
    ASSERT_EQ(::send(accepted, "ping", 4, 0), 4);
    EXPECT_TRUE(events.waitFor({"data 70696E67"}, 5000));
    std::string reply;
    tcpLayer->setAccessId(key);
    ASSERT_TRUE(tcpLayer->query({"Send", "706F6E67"}, reply));
    fcntl(accepted, F_SETFL, 0);
    EXPECT_EQ(receive(accepted, 4), "pong");
    ::close(accepted);
    ::close(server);
}

TEST_F(engineKernel4, unacknowledgedDataIsRepeatedWithBackOffAndGivenUp)
{
    if (!test::toolPresent("nft")) GTEST_SKIP() << "nft missing";
    test::capture peer(folder, "vqb");
    ASSERT_TRUE(peer.ready);
    listen(8080);
    startTicks(20);
    int fd = kernelConnect(8080);
    ASSERT_EQ(connectResult, 0);
    const std::string key = keyFor(localPort(fd));
    ASSERT_TRUE(events.waitFor({"connected " + key}, 5000));
    stopTicks();

    // The kernel's acknowledgements never leave its end from now on.
    ASSERT_EQ(test::shell("nft add table inet vqengine && nft add chain inet vqengine out "
                          "'{ type filter hook output priority 0; }' && "
                          "nft add rule inet vqengine out tcp sport " + std::to_string(localPort(fd)) + " drop"),
              0);
    tcpLayer->setAccessId(key);
    std::string reply;
    ASSERT_TRUE(tcpLayer->query({"Send", "44415441"}, reply));

    tcpEngineConnection* c = nullptr;
    {
        std::lock_guard g(tcpLayer->engineLock());
        for (auto& each : tcpEngine.connections)
            if (each.state == engineEstablished) c = &each;
    }
    ASSERT_NE(c, nullptr);
    int rto = 0;
    {
        std::lock_guard g(tcpLayer->engineLock());
        rto = c->timer;   // set from rto by the last acknowledgement
    }
    std::vector<int> repeatedAt, timers;
    int lastRetransmissions = 0;
    for (int n = 1; n <= 400; ++n) {
        tcpLayer->engineRun(kindTimer, c);
        std::lock_guard g(tcpLayer->engineLock());
        if (c->state == engineClosed) break;
        if (c->retransmissions != lastRetransmissions) {
            lastRetransmissions = c->retransmissions;
            repeatedAt.push_back(n);
            timers.push_back(c->timer);
        }
    }
    EXPECT_EQ(timers, (std::vector<int>{3, 6, 12, 24, 48, 48, 48, 48}));
    ASSERT_EQ(repeatedAt.size(), 8u);
    EXPECT_EQ(repeatedAt[0], rto + 1);                 // rto ticks after the first sending
    EXPECT_EQ(repeatedAt[1] - repeatedAt[0], 4);       // then 3, 6 and 12 ticks
    EXPECT_EQ(repeatedAt[2] - repeatedAt[1], 7);
    EXPECT_EQ(repeatedAt[3] - repeatedAt[2], 13);
    EXPECT_TRUE(events.waitFor({"terminated " + key}, 3000));
    EXPECT_EQ(tcpLayer->getRefusedBytes(), 4u);   // the data given up is counted, never dropped silently

    // The kernel's end saw the segment nine times, then the reset.
    EXPECT_TRUE(peer.waitFrames("tcp.flags.reset==1", 1));
    auto copies = peer.fields("ip.src==192.0.2.10 && tcp.len==4", "-e tcp.seq_raw");
    ASSERT_EQ(copies.size(), 9u);
    for (const auto& s : copies) EXPECT_EQ(s, copies[0]);
    test::shell("nft delete table inet vqengine");
    ::close(fd);
}

// The layer's own tick drives the engine: a megabyte handed to Send reaches the kernel whole
// through an impair layer that loses 1 % of the frames each way, and "sent" means queued.
class engineKernelLossy : public engineKernelBase {
protected:
    void SetUp() override { setUpFor(false, true); }
};

TEST_F(engineKernelLossy, aMegabyteSentThroughLossArrivesWhole)
{
    test::capture peer(folder, "vqb");
    ASSERT_TRUE(peer.ready) << test::readWholeFile(peer.log);
    ASSERT_TRUE(tcpLayer->init());   // starts the layer's tick on the interface's timer
    tcpLayer->setEventCallback(nullptr, nullptr);
    listen(8080);
    int fd = kernelConnect(8080);
    ASSERT_EQ(connectResult, 0) << std::strerror(connectResult);
    const std::string key = keyFor(localPort(fd));
    ASSERT_TRUE(test::within(5000, [&] { return tcpLayer->engineKeys().size() == 1; }));
    ASSERT_TRUE(lossy->set("TX_Loss", "1"));
    ASSERT_TRUE(lossy->set("RX_Loss", "1"));

    std::string payload(1 << 20, '\0');
    std::mt19937 random{7};
    for (auto& c : payload) c = char(random());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto reader = std::async(std::launch::async, [&] {
        std::string got;
        char buffer[16384];
        while (got.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) got.append(buffer, size_t(n));
        }
        return got;
    });

    // Send answers "sent" once the data is queued; a full queue refuses it, and it is offered
    // again a little later.
    tcpLayer->setAccessId(key);
    size_t offset = 0, refusals = 0;
    const size_t piece = 4000;
    while (offset < payload.size() && std::chrono::steady_clock::now() < deadline) {
        const size_t count = std::min(piece, payload.size() - offset);
        std::string reply;
        if (tcpLayer->query({"Send", bytesToHexText(reinterpret_cast<const uint8_t*>(payload.data()) + offset, count)},
                            reply)) {
            ASSERT_EQ(reply, "sent");
            offset += count;
        } else {
            ++refusals;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(offset, payload.size()) << "Send stopped taking data";
    EXPECT_GT(refusals, 0u);   // a megabyte does not fit the connection's queue at once
    const std::string got = reader.get();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload) << "the bytes that arrived differ";
    ::close(fd);

    // Frames were lost on the way: the kernel's end saw segments again whose acknowledgement
    // the impair layer had dropped.
    peer.stop();
    EXPECT_FALSE(peer.fields("ip.src==192.0.2.10 && tcp.analysis.retransmission", "-e frame.number").empty());
}

} // namespace
} // namespace vq
