// Configurations of udp, tcp, impairment, echo, raw, QUIC, Markov, capacity, bind, DHCP and
// router elements read by a link and applied to a real agent in a network namespace of the
// test's own, with the Linux kernel at the other end of a veth pair: the layers equal those of
// the matching "new" lines, the element defaults reach the layers, datagrams come back from the
// echo through the impairment (delayed, or about half of them lost), the tcp layer accepts and
// connects, its actions follow its live connections, it connects again at once when its layers
// are made again, dhclient leases from the DHCP element and the router joins its two ip layers.
// Needs root.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "elements/network/tcpElement.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace vq::test {
namespace {

const char* const peerEnd = "vqp";
const char* const agentEnd = "vqa";
const char* const peerAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// One block of a configuration file as the editor writes it.
std::string block(int id, int parentId, const std::string& type, const std::string& name,
                  const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",100,100,0,255,0," + type + " layer," + type + ",80,25," +
           std::to_string(parentId) + ",0,0\nGroup_Name:STACK\nType:" + type + "\nName=" + name + "\n" + parameters +
           "-!-!-!-!-\n";
}

// The interface, Ethernet and ip1 blocks (ids 0, 1, 2) every configuration here starts with.
std::string hostBlocks() {
    return block(0, -1, "phy", agentEnd, "Exact_Match=1\n") +
           block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
           block(2, 1, "ip", "ip1",
                 "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                 "Avoid_L3_Overlapping=0\n");
}

// The layers of "list prot" without instance numbers and addresses in memory: one line per
// layer with its description and the tag below it.
std::vector<std::string> layersOf(const std::string& listing) {
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) out.push_back(m[1].str() + " on " + m[2].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A socket of the peer's kernel.
struct peerSocket {
    explicit peerSocket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~peerSocket() {
        if (fd >= 0) ::close(fd);
    }
    static sockaddr_in address(const char* text, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    }
    bool bindTo(const char* text, uint16_t port) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = address(text, port);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool sendTo(const std::string& data, uint16_t port) {
        sockaddr_in a = address(stackAddress, port);
        return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(data.size());
    }
    bool connectTo(uint16_t port) {
        sockaddr_in a = address(stackAddress, port);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Bytes received within the time; empty on time-out, "<eof>" when the peer closed.
    std::string receive(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return std::string();
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return "<eof>";
        return n < 0 ? std::string() : std::string(buffer, size_t(n));
    }
    int fd;
};

class transportStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        const std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "transport stack tests skipped: " << why;
        if (!haveTool("ethtool")) GTEST_SKIP() << "ethtool missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair(peerEnd, agentEnd, 1500)) GTEST_SKIP() << "cannot create a veth pair";
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (ns.run(std::string("ethtool -K ") + peerEnd + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + peerAddress + "/24 dev " + peerEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        entered = true;

        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        link = std::make_unique<recordingClient>();
        link->setAddress("127.0.0.1:" + std::to_string(agent->port()));
        link->launch();
        link->connect();
        ASSERT_TRUE(link->waitState(clientConnected));
        ASSERT_TRUE(link->refreshInterfaces());
        ASSERT_NE(link->findElement(agentEnd), nullptr);
    }
    void TearDown() override {
        link.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        if (entered) ns.leave();
        tempHome::TearDown();
    }

    // Reads the file into the link's tree, checks every element of the interface's stack as the
    // editor does before an apply, and applies it.
    void apply(const std::string& configuration) {
        const std::string path = root + "/stack.cfg";
        ASSERT_TRUE(writeFile(path, configuration));
        std::string error;
        ASSERT_TRUE(link->loadConfigurationFile(path, false, &error)) << error;
        networkElement* itf = link->findElement(agentEnd);
        ASSERT_NE(itf, nullptr);
        std::function<void(networkElement*)> check = [&](networkElement* e) {
            ASSERT_TRUE(e->validate(error)) << e->getRawName() << ": " << error;
            for (networkElement* child : e->getChildren()) check(child);
        };
        check(itf);
        ASSERT_TRUE(link->applyConfiguration(error)) << error;
    }
    std::string ask(const std::string& line) {
        std::string reply;
        link->sendRequest(reply, line, false, nullptr, nullptr);
        return reply;
    }
    template <class T>
    T* element(const std::string& name) {
        return dynamic_cast<T*>(link->findElement(name));
    }
    // The element's "new" line, typed again after "remove".
    void typeAgain(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            std::string reply;
            ASSERT_TRUE(link->sendRequest(reply, line, false, nullptr, nullptr)) << line << " => " << reply;
        }
    }
    // The ARP entry of the stack, so that the first datagram is not held up by resolution.
    void resolveStack() {
        peerSocket probe(SOCK_DGRAM);
        ASSERT_TRUE(eventually([&] {
            probe.sendTo("arp", 9);
            return commandOutput(std::string("ip neigh show ") + stackAddress).find("lladdr") != std::string::npos;
        })) << "the stack does not answer ARP";
    }

    netnsFixture ns;
    bool entered = false;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<recordingClient> link;
};


// u1 7000 -> i1 (TX_Delay 300) -> x1; t1 8080 (Listen) -> r1; u2 7001#4/2 carrying q1, and m1 -> c1 -> b1
// (bound to u1).
std::string emulatedPathFile() {
    return hostBlocks() + block(3, 2, "udp", "u1", "Port=7000\n") + block(4, 3, "impair", "i1", "TX_Delay=300\n") +
           block(5, 4, "echo", "x1", "") + block(6, 2, "tcp", "t1", "Port=8080\nListen=1\n") +
           block(7, 6, "raw", "r1", "") +
           block(8, 2, "udp", "u2", "Port=7001\nPort_Range=4\nPort_Skip=2\nDest_Port=5000\n") +
           block(9, 8, "quic", "q1", "") + block(10, 8, "markovImpair", "m1", "") +
           block(11, 10, "capacity", "c1", "") + block(12, 11, "bind", "b1", "Bindee=u1\n");
}

TEST_F(transportStacks, anEmulatedPathBuildsWhatItsNewLinesBuild) {
    ASSERT_NO_FATAL_FAILURE(apply(emulatedPathFile()));
    EXPECT_EQ(ask("get \"i1\" \"TX_Delay\""), "300");
    EXPECT_EQ(ask("get \"u2\" \"Dest_Port\""), "5000");
    // The element defaults, not the layers' own.
    EXPECT_EQ(ask("get \"m1\" \"Apply_Upstream\""), "1");
    EXPECT_EQ(ask("get \"c1\" \"Max_Rate_Bps_Upstream\""), "8192000");
    ASSERT_NO_FATAL_FAILURE(resolveStack());

    // A datagram comes back from the echo, held up by the impairment on its way down.
    peerSocket udp(SOCK_DGRAM);
    ASSERT_TRUE(udp.bindTo(peerAddress, 0));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(udp.sendTo("hello echo", 7000));
    EXPECT_EQ(udp.receive(5000), "hello echo");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(290));

    // The tcp layer listens since phase 5.
    peerSocket tcp(SOCK_STREAM);
    EXPECT_TRUE(tcp.connectTo(8080)) << strerror(errno);

    const std::vector<std::string> applied = layersOf(ask("list prot"));
    ASSERT_EQ(ask("remove"), "done");
    ASSERT_NO_FATAL_FAILURE(typeAgain({std::string("activate if 0 \"") + agentEnd + "\"",
                                       std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
                                       "new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0",
                                       "new/\"u1\" \"ip1\" udp 7000", "new/\"i1\" \"u1\" \"impair\"",
                                       "new/\"x1\" \"i1\" echo 0", "new/\"t1\" \"ip1\" tcp 8080",
                                       "new/\"r1\" \"t1\" \"raw\"", "new/\"u2\" \"ip1\" udp 7001#4/2",
                                       "new/\"q1\" \"u2\" \"quic\"", "new/\"m1\" \"u2\" \"markovImpair\"",
                                       "new/\"c1\" \"m1\" \"capacity\"", "new/\"b1\" \"c1\" bind \"u1\""}));
    EXPECT_EQ(applied, layersOf(ask("list prot")));
    for (const char* tag : {"/u1", "/i1", "/x1", "/t1", "/r1", "/u2", "/q1", "/m1", "/c1", "/b1"})
        EXPECT_TRUE(std::any_of(applied.begin(), applied.end(),
                                [&](const std::string& l) { return l.find(tag) != std::string::npos; }))
            << tag;
}

TEST_F(transportStacks, aLossyImpairmentReturnsAboutHalfOfTheDatagrams) {
    ASSERT_NO_FATAL_FAILURE(apply(hostBlocks() + block(3, 2, "udp", "u1", "Port=7000\n") +
                                  block(4, 3, "impair", "i1", "RX_Loss=50\n") + block(5, 4, "echo", "x1", "")));
    EXPECT_EQ(toInt(ask("get \"i1\" \"RX_Loss\"").c_str()), 50);
    ASSERT_NO_FATAL_FAILURE(resolveStack());
    peerSocket udp(SOCK_DGRAM);
    ASSERT_TRUE(udp.bindTo(peerAddress, 0));
    int back = 0;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(udp.sendTo("datagram " + std::to_string(i), 7000));
        while (!udp.receive(0).empty()) ++back;
        if (i % 20 == 19) sleepMs(10);
    }
    while (!udp.receive(500).empty()) ++back;
    EXPECT_GE(back, 50);
    EXPECT_LE(back, 150);
}

std::vector<std::string> offeredActions(tcpElement& t) {
    t.refreshActions();
    std::vector<std::string> names;
    for (const auto& action : t.getActions())
        if (t.isActionAvailable(*action)) names.push_back(action->name);
    return names;
}

TEST_F(transportStacks, tcpActionsFollowTheLayersConnections) {
    ASSERT_NO_FATAL_FAILURE(
        apply(hostBlocks() + block(3, 2, "tcp", "t1", "Port=8080\nListen=1\nConnect_Address=192.0.2.1\n")));
    auto* t = element<tcpElement>("t1");
    ASSERT_NE(t, nullptr);
    ASSERT_NO_FATAL_FAILURE(resolveStack());
    EXPECT_EQ(offeredActions(*t), (std::vector<std::string>{"Inject_Raw_Data", "reset", "Connect [192.0.2.1:8000]",
                                                            "Listen"}));

    // Connect reaches a listener of the peer; then the layer's own connection is up and the
    // action is gone.
    peerSocket listener(SOCK_STREAM);
    ASSERT_TRUE(listener.bindTo(peerAddress, 8000));
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    EXPECT_TRUE(t->runAction("Connect [192.0.2.1:8000]"));
    pollfd p{listener.fd, POLLIN, 0};
    // lwIP sends its first retransmission of the SYN after three seconds.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no connection from the stack";
    peerSocket accepted(SOCK_STREAM);
    ::close(accepted.fd);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted.fd, 0);
    std::vector<std::string> offered;
    EXPECT_TRUE(eventually([&] {
        offered = offeredActions(*t);
        return std::none_of(offered.begin(), offered.end(),
                            [](const std::string& n) { return n.rfind("Connect", 0) == 0; });
    })) << ::testing::PrintToString(offered);

    // Two connections of the peer: one Disconnect entry each.
    peerSocket a(SOCK_STREAM), b(SOCK_STREAM);
    ASSERT_TRUE(a.connectTo(8080)) << strerror(errno);
    ASSERT_TRUE(b.connectTo(8080)) << strerror(errno);
    auto entryOf = [](peerSocket& s) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &length);
        return std::string("Disconnect [") + stackAddress + "/8080-" + peerAddress + "/" +
               std::to_string(ntohs(local.sin_port)) + "]";
    };
    const std::string entryOfA = entryOf(a), entryOfB = entryOf(b);
    auto offers = [&](const std::string& name) {
        return std::find(offered.begin(), offered.end(), name) != offered.end();
    };
    ASSERT_TRUE(eventually([&] {
        offered = offeredActions(*t);
        return offers(entryOfA) && offers(entryOfB);
    })) << ::testing::PrintToString(offered);
    EXPECT_TRUE(offers("Disconnect_All"));

    // Picking one entry closes exactly that connection.
    EXPECT_TRUE(t->runAction(entryOfA));
    EXPECT_EQ(a.receive(5000), "<eof>");
    EXPECT_EQ(b.receive(300), "");
    EXPECT_TRUE(eventually([&] {
        offered = offeredActions(*t);
        return !offers(entryOfA) && offers(entryOfB);
    })) << ::testing::PrintToString(offered);

    // Disconnect_All ends the rest.
    EXPECT_TRUE(t->runAction("Disconnect_All"));
    EXPECT_EQ(b.receive(5000), "<eof>");
    EXPECT_EQ(accepted.receive(5000), "<eof>");
}

// A tcp layer "t1" on the stack of the fixture, made by its "new" lines, that connects to
// a listener of the peer.
class tcpReconnects : public transportStacks {
protected:
    void SetUp() override {
        transportStacks::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Made inside the namespace: a socket stays in the namespace it was made in.
        listener = std::make_unique<peerSocket>(SOCK_STREAM);
        ASSERT_TRUE(listener->bindTo(peerAddress, 8000));
        ASSERT_EQ(::listen(listener->fd, 16), 0);
    }
    void TearDown() override {
        listener.reset();
        transportStacks::TearDown();
    }
    void make() {
        typeAgain({std::string("activate if 0 \"") + agentEnd + "\"",
                   std::string("new/\"e1\" \"") + agentEnd + "\" ethernet 02:00:00:00:00:10",
                   "new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0", "new/\"t1\" \"ip1\" tcp 8080"});
    }
    std::string connections() { return ask("get \"t1\" stats \"Connections\""); }
    // Connects from the layer: the peer's end of the connection (fd -1 when none arrived) and
    // the stack's local port.
    std::pair<std::unique_ptr<peerSocket>, int> connect() {
        auto accepted = std::make_unique<peerSocket>(SOCK_STREAM);
        ::close(accepted->fd);
        accepted->fd = -1;
        const std::string reply = ask("query \"t1\" \"Connect\" \"192.0.2.1\" \"8000\"");
        EXPECT_EQ(reply.find("connecting"), std::string::npos) << "no connection opened: " << reply;
        pollfd p{listener->fd, POLLIN, 0};
        // lwIP sends its first retransmission of the SYN after three seconds.
        if (::poll(&p, 1, 10000) != 1) return {std::move(accepted), 0};
        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        accepted->fd = ::accept(listener->fd, reinterpret_cast<sockaddr*>(&remote), &length);
        return {std::move(accepted), ntohs(remote.sin_port)};
    }
    // The stack ends the connection and the peer closes its end after it. The peer's end is
    // gone once the stack has acknowledged the peer's FIN: from then on the stack's end waits in
    // TIME_WAIT (before it, the stack's end still closing goes with its interface).
    void disconnect(peerSocket& accepted) {
        EXPECT_EQ(ask("query \"t1\" \"Disconnect_All\""), "all disconnected");
        EXPECT_EQ(accepted.receive(5000), "<eof>");
        ::shutdown(accepted.fd, SHUT_WR);
        EXPECT_TRUE(eventually([&] {
            tcp_info info{};
            socklen_t size = sizeof info;
            return ::getsockopt(accepted.fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
        })) << "the stack did not acknowledge the peer's FIN";
        ::close(accepted.fd);
        accepted.fd = -1;
        EXPECT_TRUE(eventually([&] { return connections() == "0"; })) << connections();
    }

    std::unique_ptr<peerSocket> listener;
};

// How the stack's first connection ends before its layers go.
enum class firstEnd { leftOpen, closedByStack, closedByPeer };

// The layers are removed and made again, and Connect goes at once to the same listener as
// before: lwIP keeps its connections per process, and the new tcp layer draws its local ports
// from the same range as the old one, whatever state the old connection is left in.
TEST_F(tcpReconnects, afterTheLayersWereMadeAgain) {
    for (firstEnd end : {firstEnd::leftOpen, firstEnd::closedByStack, firstEnd::closedByPeer}) {
        SCOPED_TRACE(int(end));
        ASSERT_NO_FATAL_FAILURE(make());
        ASSERT_NO_FATAL_FAILURE(resolveStack());
        auto [first, firstPort] = connect();
        ASSERT_GE(first->fd, 0) << "no first connection from the stack";
        ASSERT_TRUE(eventually([&] { return connections() == "1"; })) << connections();
        if (end == firstEnd::closedByStack) {
            // The stack's end of it waits in TIME_WAIT: the new connection takes another port.
            ASSERT_NO_FATAL_FAILURE(disconnect(*first));
        } else if (end == firstEnd::closedByPeer) {
            ::close(first->fd);
            first->fd = -1;
            EXPECT_TRUE(eventually([&] { return connections() == "0"; })) << connections();
        }

        ASSERT_EQ(ask("remove"), "done");
        ASSERT_NO_FATAL_FAILURE(make());
        auto [second, secondPort] = connect();
        ASSERT_GE(second->fd, 0) << "no connection from the stack made again";
        EXPECT_TRUE(eventually([&] { return connections() == "1"; })) << connections();
        if (end == firstEnd::closedByStack) {
            EXPECT_NE(secondPort, firstPort);
        }
        ASSERT_EQ(ask("remove"), "done");
    }
}

// Connect and Disconnect in turn more often than the layer's range has ports: once every port
// waits in TIME_WAIT towards the same listener, the connection on the port drawn next gives way.
TEST_F(tcpReconnects, moreOftenThanTheRangeHasPorts) {
    ASSERT_NO_FATAL_FAILURE(make());
    ASSERT_NO_FATAL_FAILURE(resolveStack());
    std::set<int> ports;
    for (int round = 0; round < 14; ++round) {
        SCOPED_TRACE(round);
        auto [accepted, port] = connect();
        ASSERT_GE(accepted->fd, 0) << "no connection from the stack";
        ports.insert(port);
        ASSERT_NO_FATAL_FAILURE(disconnect(*accepted));
    }
    // Local ports from 1024 to 1034.
    EXPECT_EQ(ports.size(), 11u);
    EXPECT_EQ(*ports.begin(), 1024);
    EXPECT_EQ(*ports.rbegin(), 1034);
}

// The "name=value" lines a client's script wrote.
std::map<std::string, std::string> scriptValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t equal = line.find('=');
        if (equal != std::string::npos) values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return values;
}

TEST_F(transportStacks, dhclientLeasesFromTheDhcpElement) {
    if (!haveTool("dhclient")) GTEST_SKIP() << "dhclient missing";
    ASSERT_NO_FATAL_FAILURE(apply(hostBlocks() + block(3, 2, "udp", "u67", "Port=67\n") +
                                  block(4, 3, "dhcp", "d1",
                                        "Address=192.0.2.100\nRange=3\nNetmask=255.255.255.0\nDNS=192.0.2.53\n"
                                        "Domain_Name=example.test\nLease=600\n")));
    EXPECT_EQ(ask("get \"d1\" \"Lease\""), "600");
    // A script that only records the lease; its own lease and pid files.
    const std::string script = root + "/record.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n";
        for (const char* v : {"reason", "new_ip_address", "new_subnet_mask", "new_domain_name_servers",
                              "new_domain_name", "new_dhcp_lease_time"})
            out << "echo \"" << v << "=$" << v << "\" >> " << script << ".out\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    {
        child client("dhclient -d -1 -sf " + script + " -lf " + root + "/leases -pf " + root + "/dhclient.pid " +
                     peerEnd + " >" + root + "/dhclient.log 2>&1");
        ASSERT_TRUE(client.started());
        EXPECT_TRUE(eventually([&] { return readFile(script + ".out").find("reason=BOUND") != std::string::npos; },
                               30000))
            << readFile(root + "/dhclient.log") << readFile(script + ".out");
    }
    auto values = scriptValues(script + ".out");
    const std::string leased = values["new_ip_address"];
    EXPECT_TRUE(leased == "192.0.2.100" || leased == "192.0.2.101" || leased == "192.0.2.102") << leased;
    EXPECT_EQ(values["new_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(values["new_domain_name_servers"], "192.0.2.53");
    EXPECT_EQ(values["new_domain_name"], "example.test");
    EXPECT_EQ(values["new_dhcp_lease_time"], "600");
}

TEST_F(transportStacks, theRouterJoinsItsTwoIpLayers) {
    ASSERT_NO_FATAL_FAILURE(apply(hostBlocks() +
                                  block(3, 1, "ip", "ip2",
                                        "DHCP=0\nAddress=198.51.100.10\nMask=255.255.255.0\n"
                                        "Default_Gateway=198.51.100.1\n") +
                                  block(4, 2, "router", "r", "WAN_Interface=ip2\nNAT=1\n")));
    const std::string definition = ask("get \"r\" \"cfg\"");
    EXPECT_NE(definition.find("ip1"), std::string::npos) << definition;
    EXPECT_NE(definition.find("ip2"), std::string::npos) << definition;
    EXPECT_EQ(ask("get \"r\" \"NAT\""), "1");
}

} // namespace
} // namespace vq::test
