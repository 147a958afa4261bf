// The tcp layer over lwIP on an emulated host whose Ethernet is one end of a veth pair; the
// kernel at the other end runs ncat and socat. Needs root for the namespace and the capture.
#include <gtest/gtest.h>

#include "common/tempFolder.h"
#include "net/vethPeerUtil.h"
#include "emulation/echo.h"
#include "link/linkTestUtil.h"
#include "link/lowLevelIf.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/tcpLwipAccess.h"
#include "net/tcpTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <set>

namespace vq {
namespace {

using test::eventLog;
using test::streamTaker;

// One emulated host: interface, ethernet, ip and a tcp layer with a recording layer above.
struct host {
    lowLevelIf phy;
    ethernet eth;
    ip network{false};
    tcp layer;
    streamTaker app;
    eventLog events;

    // With `above`, that layer takes the place of the recording one.
    bool build(const std::string& device, const std::string& mac, const std::string& address, int port,
               protocol* above = nullptr)
    {
        phy.init();
        if (!phy.open(device)) return false;
        phy.addProtocol(mac, &eth);
        eth.addProtocol(address, &network);
        network.setMask("255.255.255.0");
        network.addProtocol("tcp/" + std::to_string(port), &layer);
        if (above)
            layer.addProtocol("pass", above);
        else
            layer.addProtocol("app", &app);
        app.subscribe("Connected", &layer);
        app.subscribe("Disconnected", &layer);
        events.attach(layer);
        return eth.init() && network.init() && layer.init() && phy.listen();
    }
    ~host()
    {
        layer.close();
        network.close();
        phy.close();
        phy.detachAll();
    }
    std::string query(std::vector<std::string> words)
    {
        std::string reply;
        EXPECT_TRUE(layer.query(words, reply));
        return reply;
    }
    std::string stat(const std::string& name)
    {
        std::string value;
        layer.getStats(value, name);
        return value;
    }
    bool waitStat(const std::string& name, const std::string& value, int ms = 5000)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (stat(name) == value) return true;
            usleep(10000);
        }
        return false;
    }
};

class tcpLwip : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "lwIP TCP tests skipped: " << why;
        for (int i = 0; i < 2; ++i) {
            std::string k = "vqk" + std::to_string(i), s = "vqs" + std::to_string(i);
            if (!ns.addVethPair(k, s, 1500)) GTEST_SKIP() << "lwIP TCP tests skipped: cannot create veth pairs";
            ns.run("ip addr add 10.9." + std::to_string(i) + ".1/24 dev " + k);
            // The kernel hands segments to the veth with checksums left to the hardware;
            // lwIP checks every checksum, so the kernel computes them.
            ns.run("ethtool -K " + k + " tx off >/dev/null 2>&1");
        }
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        if (!ns.enter()) GTEST_SKIP() << "lwIP TCP tests skipped: cannot enter the namespace";
    }
    // Runs a shell command inside the namespace on a thread of its own.
    std::future<int> background(const std::string& command)
    {
        return std::async(std::launch::async, [this, command] { return ns.run("sh -c '" + command + "'"); });
    }
    test::netnsFixture ns;
    test::tempDir dir;
};

// Each test listens on a port of its own: lwIP keeps the port of an actively closed connection
// in TIME_WAIT, and the tests of one run share one lwIP.

TEST_F(tcpLwip, listeningLayerAcceptsSendsAndDisconnects)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8080));
    EXPECT_EQ(a.query({"Listen"}), "listening");
    EXPECT_EQ(a.query({"Listen"}), "already listening");
    EXPECT_TRUE(a.events.waitFor({"listening"}));

    const std::string out = dir / "nc.out";
    auto peer = background("(printf hello; sleep 5) | timeout 10 ncat 10.9.0.2 8080 > " + out);
    ASSERT_TRUE(a.app.waitBytes(5)) << "nothing arrived from ncat";
    EXPECT_EQ(a.app.received(), "hello");
    EXPECT_TRUE(a.events.waitFor({"connected 10.9.0.2+8080-10.9.0.1+"}));
    EXPECT_TRUE(a.events.waitFor({"recv 5"}));
    EXPECT_TRUE(a.events.waitFor({"data 68656C6C6F"}));
    EXPECT_EQ(a.app.notifications.at(0), "Connected");
    EXPECT_EQ(a.app.notificationData.at(0), a.app.connections.at(0));   // the lwIP connection

    const std::string key = tcp::slashForm(a.app.lastAccessId());
    EXPECT_EQ(key.rfind("10.9.0.2/8080-10.9.0.1/", 0), 0u) << key;
    EXPECT_EQ(a.stat("Connections"), "1");
    EXPECT_EQ(a.stat("Connection_List"), key);
    EXPECT_EQ(a.stat("State"), "4");   // ESTABLISHED

    // Send completes its addresses from the ip layer and the layer's Dest_Port.
    a.network.setDestAddress("10.9.0.1");
    ASSERT_TRUE(a.layer.set("Dest_Port", key.substr(key.rfind('/') + 1)));
    EXPECT_EQ(a.query({"Send 414243"}), "sent");
    EXPECT_TRUE(a.events.waitFor({"sent 3"}));
    EXPECT_EQ(a.stat("Connections"), "1");   // the same connection carried it

    EXPECT_EQ(a.query({"Disconnect", "10.9.0.9/1-10.9.0.1/2"}), "none to disconnect");
    EXPECT_EQ(a.query({"Disconnect", key}), "disconnecting");
    EXPECT_TRUE(a.events.waitFor({"terminated " + tcp::plusForm(key)}));
    EXPECT_EQ(a.app.notifications.back(), "Disconnected");
    EXPECT_EQ(peer.get(), 0);
    EXPECT_EQ(test::readFile(out), "ABC");
    EXPECT_EQ(a.stat("Connections"), "0");
    EXPECT_EQ(a.query({"Disconnect_All"}), "none to disconnect");
}

TEST_F(tcpLwip, outgoingConnectionsSendTheirPendingDataOnceConnected)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8080));
    a.layer.setLocalPortRange(1024, 10);
    const std::string first = dir / "first.out", second = dir / "second.out";
    auto listener80 = background("timeout 10 socat -u TCP-LISTEN:80,bind=10.9.0.1 - > " + first);
    auto listener81 = background("timeout 10 socat -u TCP-LISTEN:81,bind=10.9.0.1 - > " + second);
    ASSERT_TRUE(test::waitListening(80) && test::waitListening(81));

    // Data for a new key opens a connection and waits for it, whole and in order.
    std::string big(3000, 'x');
    for (const std::string& part : {std::string("pending "), big, std::string(" more")}) {
        auto p = test::textPacket(part);
        p->setL3Destination("10.9.0.1");
        p->setL4Destination("80");
        EXPECT_EQ(a.layer.down(&a.app, std::move(p)), 1);
    }
    EXPECT_TRUE(a.events.waitFor({"connecting 10.9.0.2+1024-10.9.0.1+80"}));
    EXPECT_TRUE(a.events.waitFor({"connected 10.9.0.2+1024-10.9.0.1+80"}));

    // The Connect query opens a second connection; the first stays up.
    EXPECT_EQ(a.query({"Connect 10.9.0.1 81"}), "10.9.0.2+1025-10.9.0.1+81");
    EXPECT_TRUE(a.events.waitFor({"connected 10.9.0.2+1025-10.9.0.1+81"}));
    EXPECT_TRUE(a.app.waitFor([&] { return a.app.notifications.size() == 2; }));
    EXPECT_EQ(a.app.notifications, (std::vector<std::string>{"Connected", "Connected"}));
    // The first connection is listed under the key its data came with and under its own.
    EXPECT_EQ(a.stat("Connection_List"),
              "10.9.0.2/1024-10.9.0.1/80,10.9.0.2/1025-10.9.0.1/81,10.9.0.2/8080-10.9.0.1/80");
    EXPECT_EQ(a.stat("Connections"), "3");
    auto p = test::textPacket("over-81");
    p->setAccessId("10.9.0.2+1025-10.9.0.1+81");
    EXPECT_EQ(a.layer.down(&a.app, std::move(p)), 1);
    EXPECT_TRUE(a.events.waitFor({"sent 7"}));

    EXPECT_EQ(a.query({"Disconnect_All"}), "all disconnected");
    EXPECT_EQ(listener80.get(), 0);
    EXPECT_EQ(listener81.get(), 0);
    EXPECT_EQ(test::readFile(first), "pending " + big + " more");
    EXPECT_EQ(test::readFile(second), "over-81");
    EXPECT_EQ(a.stat("Connections"), "0");
    EXPECT_EQ(a.layer.getRefusedBytes(), 0u);
    // Each packet the layer took from above counts as sent on it; one it refuses does not.
    EXPECT_EQ(a.stat("Downstream_Packet_Count"), "4");
    auto refused = test::textPacket("refused");
    refused->setL3Destination("10.9.0.1");
    refused->setL4Destination("no-port");
    EXPECT_EQ(a.layer.down(&a.app, std::move(refused)), 0);
    EXPECT_EQ(a.stat("Downstream_Packet_Count"), "4");
}

TEST_F(tcpLwip, tenMegabytesThroughAListeningLayerArriveComplete)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8090));
    a.layer.setEventCallback(nullptr, nullptr);   // ten megabytes of hex events are not needed here
    EXPECT_EQ(a.query({"Listen"}), "listening");
    const std::string file = dir / "payload";
    std::string payload(10 * 1024 * 1024, '\0');
    std::mt19937 random(11);
    for (auto& c : payload) c = char(random());
    test::writeFile(file, payload);
    auto peer = background("timeout 120 socat -u OPEN:" + file + " TCP:10.9.0.2:8090");
    EXPECT_EQ(peer.get(), 0);
    ASSERT_TRUE(a.app.waitBytes(payload.size(), 120000)) << a.app.received().size() << " bytes arrived";
    EXPECT_EQ(std::hash<std::string>()(a.app.received()), std::hash<std::string>()(payload));
    EXPECT_TRUE(a.app.received() == payload);
}

// The receive window opens as the layer above takes the data, not before the data climbed: while
// the first delivery is still in the layer above, the window lacks exactly that data.
TEST_F(tcpLwip, theWindowOpensAsTheLayerAboveTakesTheData)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8095));
    EXPECT_EQ(a.query({"Listen"}), "listening");
    std::atomic<int> windowDuring{-1}, delivered{-1};
    tcp_pcb* connection = nullptr;
    a.app.onDelivery = [&](msg& packet) {
        if (windowDuring >= 0) return;
        connection = static_cast<tcp_pcb*>(packet.getConnection());
        // On lwIP's thread, inside the receive callback: the pcb is lwIP's to read here.
        delivered = packet.getLength(-1);
        windowDuring = int(connection->rcv_wnd);
    };
    auto peer = background("(printf hello-window; sleep 2) | timeout 10 ncat 10.9.0.2 8095");
    ASSERT_TRUE(a.app.waitBytes(12));
    EXPECT_EQ(delivered, 12);
    EXPECT_EQ(windowDuring, int(TCP_WND) - 12);
    LOCK_TCPIP_CORE();
    int after = connection ? int(connection->rcv_wnd) : -1;
    UNLOCK_TCPIP_CORE();
    EXPECT_EQ(after, int(TCP_WND));
    EXPECT_EQ(peer.get(), 0);
}

TEST_F(tcpLwip, twoStacksKeepTheirConnectionsApart)
{
    host a, b;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8070));
    ASSERT_TRUE(b.build("vqs1", "02:00:00:00:09:12", "10.9.1.2", 8070));
    EXPECT_EQ(a.query({"Listen"}), "listening");
    EXPECT_EQ(b.query({"Listen"}), "listening");
    auto toA = background("(printf to-a; sleep 6) | timeout 10 ncat 10.9.0.2 8070 > /dev/null");
    auto toB = background("(printf to-b; sleep 6) | timeout 10 ncat 10.9.1.2 8070 > " + dir / "b.out");
    ASSERT_TRUE(a.app.waitBytes(4));
    ASSERT_TRUE(b.app.waitBytes(4));
    EXPECT_EQ(a.app.received(), "to-a");
    EXPECT_EQ(b.app.received(), "to-b");
    EXPECT_EQ(a.stat("Connection_List").rfind("10.9.0.2/8070-10.9.0.1/", 0), 0u);
    EXPECT_EQ(b.stat("Connection_List").rfind("10.9.1.2/8070-10.9.1.1/", 0), 0u);

    // Closing one layer closes only its own connections.
    a.layer.close();
    EXPECT_EQ(a.stat("Connections"), "0");
    EXPECT_EQ(b.stat("Connections"), "1");
    EXPECT_EQ(b.stat("State"), "4");
    auto reply = test::textPacket("still-here");
    reply->setAccessId(b.app.lastAccessId());
    EXPECT_EQ(b.layer.down(&b.app, std::move(reply)), 1);
    EXPECT_TRUE(b.events.waitFor({"sent 10"}));
    EXPECT_EQ(b.query({"Disconnect_All"}), "all disconnected");
    EXPECT_EQ(toB.get(), 0);
    EXPECT_EQ(test::readFile(dir / "b.out"), "still-here");
    toA.get();
}

TEST_F(tcpLwip, layerDestroyedWhileListeningReleasesItsListener)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8080));
    // A layer that goes without being closed first gives its listening connection back to lwIP
    // (lwIP refuses to abort one), so another layer can listen on the port afterwards.
    for (int round = 0; round < 2; ++round) {
        auto extra = std::make_unique<tcp>();
        a.network.addProtocol("tcp/8060", extra.get());
        ASSERT_TRUE(extra->init());
        std::string reply;
        EXPECT_TRUE(extra->query({"Listen"}, reply));
        EXPECT_EQ(reply, "listening") << "round " << round;
        a.network.removeProtocol("tcp/8060");
        extra.reset();
    }
}

TEST_F(tcpLwip, peerResetRemovesTheConnection)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8080));
    // Nothing listens on port 9: the connect is refused and the connection is forgotten.
    auto p = test::textPacket("nobody");
    p->setL3Destination("10.9.0.1");
    p->setL4Destination("9");
    EXPECT_EQ(a.layer.down(&a.app, std::move(p)), 1);
    EXPECT_TRUE(a.events.waitFor({"error"}));
    EXPECT_EQ(a.stat("Connections"), "0");
    EXPECT_EQ(a.layer.getRefusedBytes(), 6u);
    // A later packet for the same key opens a new connection instead of using the freed one.
    auto again = test::textPacket("again");
    again->setL3Destination("10.9.0.1");
    again->setL4Destination("9");
    EXPECT_EQ(a.layer.down(&a.app, std::move(again)), 1);
    EXPECT_TRUE(a.events.waitFor({"error"}) && a.waitStat("Connections", "0"));
}

// A layer above that answers each request and ends its connection ("terminate", as the http
// layer does): the FIN leaves in the answer's own segment, not one round trip later, and of the
// hundreds of connections closed so, lwIP keeps at most 256 waiting in TIME_WAIT.
TEST_F(tcpLwip, connectionsEndedWithTheirAnswerCloseAtOnceAndLeaveFewWaiting)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8095));
    a.layer.setEventCallback(nullptr, nullptr);
    a.app.onDelivery = [&](msg& request) {
        auto answer = std::make_unique<msg>(request);
        answer->setData("answer", 6);
        answer->swapAddresses();
        answer->setEventText("terminate");
        a.layer.down(&a.app, std::move(answer));
    };
    ASSERT_EQ(a.query({"Listen"}), "listening");
    const std::string capture = dir / "fin.pcap", started = dir / "tcpdump.err";
    auto dump = background("timeout 60 tcpdump -U -n -i vqk0 -c 1 -w " + capture +
                           " \"tcp src port 8095 and tcp[tcpflags] & tcp-fin != 0\" 2>" + started);
    for (int waited = 0; waited < 10000 && test::shell("grep -qs listening " + started) != 0; waited += 20)
        usleep(20000);

    constexpr int connections = 300;
    int answered = 0;
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8095);
        inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
        std::string back;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::send(fd, "q", 1, MSG_NOSIGNAL) == 1) {
            char buffer[64];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) back.append(buffer, size_t(n));
            if (n == 0 && back == "answer") ++answered;
        }
        ::close(fd);
    }
    EXPECT_EQ(answered, connections);
    EXPECT_EQ(dump.get(), 0);
    EXPECT_EQ(test::shell("tcpdump -n -r " + capture + " 2>/dev/null | grep -q 'length 6'"), 0)
        << "the first FIN came without the answer";
    EXPECT_TRUE(a.waitStat("Connections", "0"));

    // One more connection's SYN: the bound is kept as new connections come.
    const int last = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8095);
    inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    EXPECT_EQ(::connect(last, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(last);
    int waiting = 0;
    {
        lwipCore core;
        for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) ++waiting;
    }
    EXPECT_LE(waiting, 256 + 1);
    EXPECT_GT(waiting, 0);
}

// Initial sequence numbers a peer cannot guess (RFC 6528): connections opened one after another
// within one timer tick neither start alike nor a constant step apart.
TEST_F(tcpLwip, connectionsStartAtSequenceNumbersNoPeerCanGuess)
{
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", 8096));
    a.layer.setEventCallback(nullptr, nullptr);
    ASSERT_EQ(a.query({"Listen"}), "listening");
    constexpr int connections = 12;
    const std::string capture = dir / "syn.txt", started = dir / "tcpdump.err";
    auto dump = background("timeout 30 tcpdump -l -S -n -i vqk0 -c " + std::to_string(connections) +
                           " \"tcp src port 8096 and tcp[tcpflags] & tcp-syn != 0\" >" + capture + " 2>" + started);
    for (int waited = 0; waited < 10000 && test::shell("grep -qs listening " + started) != 0; waited += 20)
        usleep(20000);
    for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8096);
        inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        ::close(fd);
    }
    EXPECT_EQ(dump.get(), 0);
    std::vector<uint32_t> starts;
    std::ifstream lines(capture);
    for (std::string line; std::getline(lines, line);)
        if (const size_t at = line.find(" seq "); at != std::string::npos)
            starts.push_back(uint32_t(std::stoul(line.substr(at + 5))));
    ASSERT_EQ(starts.size(), size_t(connections));
    std::set<uint32_t> distinct(starts.begin(), starts.end());
    EXPECT_EQ(distinct.size(), starts.size());
    std::set<uint32_t> steps;
    for (size_t i = 1; i < starts.size(); ++i) steps.insert(starts[i] - starts[i - 1]);
    EXPECT_GT(steps.size(), 1u) << "every connection starts one step after the one before";
}

// A peer that sends everything and then shuts its sending side gets every byte back from an
// echo above the layer, then the layer's FIN: the peer's FIN ends only the receive side.
class tcpLwipHalfClose : public tcpLwip, public ::testing::WithParamInterface<int> {};

TEST_P(tcpLwipHalfClose, everyByteComesBackThenTheFin)
{
    const size_t size = size_t(GetParam());
    const int port = 8200 + int(size / 10000);   // a port of its own per size
    echo answer;
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", port, &answer));
    a.layer.setEventCallback(nullptr, nullptr);   // the data events are not needed here
    ASSERT_EQ(a.query({"Listen"}), "listening");

    std::string payload(size, '\0');
    std::mt19937 random{unsigned(size)};
    for (auto& c : payload) c = char(random());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);

    auto writer = std::async(std::launch::async, [&] {
        size_t done = 0;
        while (done < payload.size()) {
            ssize_t n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return ::shutdown(fd, SHUT_WR) == 0;
    });
    std::string back;
    char buffer[16384];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) back.append(buffer, size_t(n));
    const int endError = n < 0 ? errno : 0;
    EXPECT_TRUE(writer.get());
    ::close(fd);

    EXPECT_EQ(n, 0) << "the stream ended with " << std::strerror(endError) << " instead of a FIN";
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload) << "the echoed bytes differ";
    EXPECT_TRUE(a.waitStat("Connections", "0"));
}

INSTANTIATE_TEST_SUITE_P(sizes, tcpLwipHalfClose, ::testing::Values(20000, 100000, 300000));

// An echo through random loss each way (nftables in the namespace): the layer's transfer ends
// byte-exact, within a bound of the kernel's own time for the same transfer and loss (a kernel
// echo in a second namespace, measured in the same run), and its SYN-ACK offered SACK and window
// scaling. Recovery that waited for the retransmission time-out took 20 to 50 seconds here.
class tcpLwipLoss : public tcpLwip, public ::testing::WithParamInterface<int> {
protected:
    struct transfer {
        bool whole = false;
        double seconds = 0;
        tcp_info info{};
    };
    // Connects, sends the payload while reading it back, and closes.
    static transfer echoThrough(const char* address, int port, const std::string& payload)
    {
        transfer result;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return result;
        timeval limit{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &to.sin_addr);
        const auto start = std::chrono::steady_clock::now();
        bool connected = false;
        for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            if (!connected) usleep(100000);   // the peer's listener may still be coming up
        }
        if (!connected) {
            ::close(fd);
            return result;
        }
        socklen_t size = sizeof result.info;
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &result.info, &size);
        auto writer = std::async(std::launch::async, [&] {
            size_t done = 0;
            while (done < payload.size()) {
                const ssize_t n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += size_t(n);
            }
            return true;
        });
        std::string back;
        back.reserve(payload.size());
        std::vector<char> buffer(65536);
        while (back.size() < payload.size()) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            back.append(buffer.data(), size_t(n));
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool sent = writer.get();
        ::close(fd);
        result.whole = sent && back == payload;
        return result;
    }
};

TEST_P(tcpLwipLoss, anEchoThroughLossEachWayEndsWholeNearTheKernelsTime)
{
    const int loss = GetParam();
    for (const char* tool : {"nft", "socat"})
        if (!test::toolPresent(tool)) GTEST_SKIP() << tool << " missing";
    // The kernel's echo: a second namespace behind vqk2.
    const std::string other = ns.slotName("vqlb");
    test::shell("ip netns del " + other + " >/dev/null 2>&1");
    ASSERT_EQ(test::shell("ip netns add " + other), 0);
    struct dropNamespace {
        std::string name;
        ~dropNamespace() { test::shell("ip netns del " + name + " >/dev/null 2>&1"); }
    } dropOther{other};
    const std::string inOther = "ip netns exec " + other + " ";
    ASSERT_EQ(ns.run("ip link add vqk2 type veth peer name vqs2 netns " + other), 0);
    ASSERT_EQ(ns.run("ip addr add 10.9.2.1/24 dev vqk2") + ns.run("ip link set vqk2 up"), 0);
    ASSERT_EQ(test::shell(inOther + "ip addr add 10.9.2.2/24 dev vqs2") + test::shell(inOther + "ip link set vqs2 up") +
                  test::shell(inOther + "ip link set lo up"),
              0);
    const int agentPort = 8300 + loss, kernelPort = 8400 + loss;
    test::shellChild kernelEcho(inOther + "socat TCP-LISTEN:" + std::to_string(kernelPort) +
                                ",bind=10.9.2.2,reuseaddr EXEC:cat");

    echo answer;
    host a;
    ASSERT_TRUE(a.build("vqs0", "02:00:00:00:09:02", "10.9.0.2", agentPort, &answer));
    a.layer.setEventCallback(nullptr, nullptr);
    ASSERT_EQ(a.query({"Listen"}), "listening");

    // The same loss on both echoes, each way, from the first data segment on (SYNs pass).
    const std::string ports = "{ " + std::to_string(agentPort) + ", " + std::to_string(kernelPort) + " }";
    const std::string rate = "numgen random mod 100 < " + std::to_string(loss);
    ASSERT_EQ(test::shell("nft add table inet vqloss && "
                          "nft add chain inet vqloss out '{ type filter hook output priority 0; }' && "
                          "nft add chain inet vqloss in '{ type filter hook input priority 0; }' && "
                          "nft add rule inet vqloss out 'tcp dport " + ports + " tcp flags & (syn | rst) == 0 " + rate + " drop' && "
                          "nft add rule inet vqloss in 'tcp sport " + ports + " tcp flags & (syn | rst) == 0 " + rate + " drop'"),
              0);
    struct dropTable {
        ~dropTable() { test::shell("nft delete table inet vqloss >/dev/null 2>&1"); }
    } dropRules;

    std::string payload(3 * 1024 * 1024, '\0');
    std::mt19937 random{unsigned(loss)};
    for (auto& c : payload) c = char(random());

    const transfer kernel = echoThrough("10.9.2.2", kernelPort, payload);
    ASSERT_TRUE(kernel.whole) << "the kernel's own echo failed";
    const transfer agent = echoThrough("10.9.0.2", agentPort, payload);
    EXPECT_TRUE(agent.whole) << "the echo through the layer differs or stopped after " << agent.seconds << " s";
    // A repair that is lost again still waits for a time-out (about 300 ms), which the kernel's
    // own recovery mostly avoids: the bound leaves room for a few of them per per cent of loss,
    // and for a loaded machine (this build runs sanitized; waiting for every time-out took about
    // 9 s per per cent).
    EXPECT_LT(agent.seconds, 5 * kernel.seconds + 4.0 * loss)
        << "the layer took " << agent.seconds << " s, the kernel " << kernel.seconds << " s";
    EXPECT_TRUE(agent.info.tcpi_options & TCPI_OPT_SACK) << "the SYN-ACK offered no SACK";
    EXPECT_TRUE(agent.info.tcpi_options & TCPI_OPT_WSCALE) << "the SYN-ACK offered no window scaling";
    EXPECT_EQ(agent.info.tcpi_snd_wscale, TCP_RCV_SCALE);
    std::cout << "loss " << loss << " %: layer " << agent.seconds << " s, kernel " << kernel.seconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(percent, tcpLwipLoss, ::testing::Values(2, 5));

} // namespace
} // namespace vq
