// Inside a network namespace made for the test: the interface rows and the route choice of the
// adapter helpers against `ip -j`, and the socket stack's local address by adapter position,
// bind-any and multi-home over several dummy links. The parent test builds the namespace and runs
// this program again inside it (`ip netns exec`), where the child tests compare.
#include "transportTestUtil.h"
#include "common/netSlot.h"

#include "framework/util/network.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <set>

namespace vq {
namespace {

using namespace transport_test;

const char* childFlag = "VQ_TRANSPORT_NETNS_CHILD";

bool run(const std::string& command)
{
    return shell(command + " >/dev/null 2>&1") == 0;
}

TEST(TransportNamespace, AdapterHelpersAndStacksInANamespace)
{
    if (getenv(childFlag))
        GTEST_SKIP() << "runs only outside the namespace";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a network namespace";
    const test::netSlot slot;   // the namespace name
    if (!slot.held())
        GTEST_SKIP() << "every test subnet is held by other test programs";
    const std::string name = slot.name("vqtransport");
    run("ip netns del " + name);
    if (!run("ip netns add " + name))
        GTEST_SKIP() << "cannot create a network namespace (ip netns add failed)";
    const std::string ns = "ip -n " + name + " ";
    bool ok = run(ns + "link set lo up");
    for (int i = 0; i < 5 && ok; ++i) {
        // A dummy link when the kernel has them, else one end of a veth pair (its peer up and
        // without addresses).
        const std::string link = "d" + std::to_string(i);
        const std::string mac = " address 02:00:00:ab:cd:0" + std::to_string(i + 1);
        if (!run(ns + "link add " + link + mac + " type dummy")) {
            ok = run(ns + "link add " + link + mac + " type veth peer name " + link + "p") &&
                 run(ns + "link set " + link + "p addrgenmode none") && run(ns + "link set " + link + "p up");
        }
        ok = ok && run(ns + "link set " + link + " addrgenmode none") &&
             run(ns + "link set " + link + " mtu " + std::to_string(1400 + i));
        if (ok && i < 4)
            ok = run(ns + "addr add 10.78." + std::to_string(i + 1) + ".2/24 dev " + link) &&
                 run(ns + "link set " + link + " up");
    }
    // The test's traffic needs no address resolution.
    ok = ok && run(ns + "route add default via 10.78.1.1 dev d0") &&
         run(ns + "route add 10.99.0.0/16 via 10.78.2.1 dev d1 src 10.78.2.2") &&
         run(ns + "neigh add 10.78.1.77 lladdr 02:00:00:00:00:77 dev d0");
    std::string output;
    int status = -1;
    if (ok) {
        char self[4096] = {};
        ok = readlink("/proc/self/exe", self, sizeof self - 1) > 0;
        output = commandOutput(std::string("env ") + childFlag + "=1 ip netns exec " + name + " " + self +
                               " --gtest_filter='TransportNamespaceChild.*' 2>&1; echo \"exit=$?\"");
        status = output.find("exit=0") != std::string::npos ? 0 : 1;
    }
    run("ip netns del " + name);
    ASSERT_TRUE(ok) << "setting up the namespace failed";
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 4 tests"), std::string::npos) << output;
}

// ---- inside the namespace

class TransportNamespaceChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv(childFlag))
            GTEST_SKIP() << "runs inside the namespace made by TransportNamespace.AdapterHelpersAndStacksInANamespace";
        networkStartup();
    }
};

// `ip -j ...` flattened by python3 into lines of blank-separated words.
std::vector<std::vector<std::string>> ipLines(const std::string& command, const std::string& program)
{
    const std::string flatten = "python3 -c 'import json,sys\n" + program + "'";
    std::istringstream lines(commandOutput(command + " | " + flatten));
    std::vector<std::vector<std::string>> result;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        result.push_back(row);
    }
    return result;
}

TEST_F(TransportNamespaceChild, InterfaceRowsMatchIpLink)
{
    // Some traffic out of d0.
    udpPeer sender(0, "10.78.1.2");
    for (int i = 0; i < 5; ++i)
        sender.sendTo(std::string(100, 'x'), 9, "10.78.1.77");

    std::vector<InterfaceInfoRow> table;
    ASSERT_EQ(iphlpGetInterfaceInfo(table), 0);
    const auto links = ipLines("ip -j -s link",
                               "for l in json.load(sys.stdin):\n"
                               "  s=l[\"stats64\"]; r=s[\"rx\"]; t=s[\"tx\"]\n"
                               "  print(l[\"ifindex\"], l[\"ifname\"], l[\"mtu\"], l.get(\"address\",\"-\"), "
                               "l[\"operstate\"].lower(), int(\"UP\" in l[\"flags\"]), l.get(\"link_type\"), "
                               "r[\"bytes\"], r[\"packets\"], r[\"errors\"], r[\"dropped\"], "
                               "t[\"bytes\"], t[\"packets\"], t[\"errors\"], t[\"dropped\"])");
    ASSERT_GE(links.size(), 6u);
    std::vector<std::pair<unsigned, std::string>> expected;
    for (const auto& l : links)
        if (l[6] != "loopback")
            expected.emplace_back(unsigned(std::stoul(l[0])), l[1]);
    std::vector<std::pair<unsigned, std::string>> got;
    for (const InterfaceInfoRow& row : table)
        got.emplace_back(row.index, row.name);
    EXPECT_EQ(got, expected);

    for (const auto& l : links) {
        IfRow row;
        row.index = unsigned(std::stoul(l[0]));
        ASSERT_EQ(iphlpGetIfEntry(row), 0) << l[1];
        EXPECT_EQ(row.name, l[1]);
        EXPECT_EQ(row.mtu, std::stoul(l[2])) << l[1];
        std::string mac;
        for (uint8_t byte : row.hardware) {
            char pair[4];
            std::snprintf(pair, sizeof pair, mac.empty() ? "%02x" : ":%02x", byte);
            mac += pair;
        }
        EXPECT_EQ(mac, l[3]) << l[1];
        EXPECT_EQ(row.operState, l[4]) << l[1];
        EXPECT_EQ(row.adminStatus, l[5] == "1" ? 1 : 2) << l[1];
        EXPECT_EQ(row.operStatus, l[5] == "1" && (l[4] == "up" || l[4] == "unknown") ? 5 : 0) << l[1];
        EXPECT_EQ(row.type, l[6] == "loopback" ? ADAPTER_TYPE_LOOPBACK : ADAPTER_TYPE_ETHERNET) << l[1];
        if (l[1] == "lo") {
            EXPECT_EQ(row.speed, 0u);
        }
        const uint64_t counters[] = {row.inOctets,  row.inPackets,  row.inErrors,  row.inDiscards,
                                     row.outOctets, row.outPackets, row.outErrors, row.outDiscards};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(counters[i], std::stoull(l[size_t(7 + i)])) << l[1] << " counter " << i;
        if (l[1] == "d0") {
            EXPECT_GE(row.outPackets, 5u);
        }
    }
    IfRow missing;
    missing.index = 999;
    EXPECT_EQ(iphlpGetIfEntry(missing), ENODEV);
}

TEST_F(TransportNamespaceChild, BestRouteMatchesIpRouteGet)
{
    for (const char* destination : {"10.99.1.1", "10.78.3.7", "8.8.8.8", "10.78.4.2"}) {
        const auto route = ipLines(std::string("ip -j route get ") + destination,
                                   "for r in json.load(sys.stdin):\n"
                                   "  print(r.get(\"gateway\",\"0.0.0.0\"), r[\"dev\"], r.get(\"prefsrc\",\"0.0.0.0\"))");
        ASSERT_EQ(route.size(), 1u) << destination;
        IpForwardRow row;
        ASSERT_EQ(iphlpGetBestRoute(inet_addr(destination), 0, row), 0) << destination;
        char hop[INET_ADDRSTRLEN], source[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &row.nextHop, hop, sizeof hop);
        inet_ntop(AF_INET, &row.preferredSource, source, sizeof source);
        EXPECT_EQ(hop, route[0][0]) << destination;
        EXPECT_EQ(row.index, if_nametoindex(route[0][1].c_str())) << destination;
        EXPECT_EQ(source, route[0][2]) << destination;
    }
    // Unbound helpers answer -200.
    releaseIpHelper();
    IpForwardRow row;
    std::vector<InterfaceInfoRow> table;
    IfRow entry;
    entry.index = 1;
    EXPECT_EQ(iphlpGetBestRoute(inet_addr("10.99.1.1"), 0, row), IPHLP_MISSING);
    EXPECT_EQ(iphlpGetInterfaceInfo(table), IPHLP_MISSING);
    EXPECT_EQ(iphlpGetIfEntry(entry), IPHLP_MISSING);
    networkStartup();
}

TEST_F(TransportNamespaceChild, LocalAddressByAdapterPosition)
{
    TransportStack stack("pos", 0, "10.78.1.1", 9, 0, 2, "");
    EXPECT_EQ(stack.GetLocalAddress(false), "10.78.3.2");
    ASSERT_TRUE(stack.Activate());
    const std::string port = std::to_string(stack.GetLocalPort());
    EXPECT_NE(commandOutput("ss -Huln 'sport = :" + port + "'").find("10.78.3.2:" + port), std::string::npos);
    stack.Deactivate();

    TransportStack any("any", 0, "10.78.1.1", 9, 0, 2, "");
    any.SetBindAnyUdp(true);
    ASSERT_TRUE(any.Activate());
    EXPECT_EQ(any.GetEffectiveLocalAddress(), "10.78.4.2");
    const std::string anyPort = std::to_string(any.GetLocalPort());
    EXPECT_NE(commandOutput("ss -Huln 'sport = :" + anyPort + "'").find("0.0.0.0:" + anyPort), std::string::npos);
    any.Deactivate();

    std::string local;
    EXPECT_TRUE(stack.GetLocalAddressFor("10.99.1.1", local));
    EXPECT_EQ(local, "10.78.2.2");
    EXPECT_TRUE(TransportStack::IsLocalAddress("10.78.3.2", false));
    EXPECT_TRUE(TransportStack::IsLocalAddress("[::1]", true));
    EXPECT_FALSE(TransportStack::IsLocalAddress("10.78.9.9", false));
}

TEST_F(TransportNamespaceChild, MultiHomeSendsAndReceivesOnEveryAdapter)
{
    udpPeer peer(0, "10.78.1.2");
    ASSERT_TRUE(peer.bound);
    // The namespace is new: every port is free on every address.
    const int port = 40000;
    recordingStack stack("multi", port, "10.78.1.2", peer.localPort, 0, 0, "");
    stack.SetMultiHome(true);
    ASSERT_TRUE(stack.Activate());
    ASSERT_NE(stack.GetChainedStack(), nullptr);
    // Every adapter sends its copy from its own address.
    stack.queue("everywhere", "10.78.1.2", peer.localPort);
    std::set<std::string> sources;
    for (int i = 0; i < 4; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        pollfd p{peer.fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        char buffer[64];
        ASSERT_EQ(recvfrom(peer.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 10);
        sources.insert(inet_ntoa(from.sin_addr));
    }
    EXPECT_EQ(sources, (std::set<std::string>{"10.78.1.2", "10.78.2.2", "10.78.3.2", "10.78.4.2"}));
    // What arrives at any of the addresses reaches the stack.
    EXPECT_EQ(stack.GetChainedStack()->GetLocalPort(), port);
    for (const char* address : {"10.78.1.2", "10.78.3.2"})
        peer.sendTo(address, uint16_t(port), address);
    const auto chunks = stack.waitChunks(2);
    ASSERT_EQ(chunks.size(), 2u);
    std::set<std::string> texts{chunks[0].data, chunks[1].data};
    EXPECT_EQ(texts, (std::set<std::string>{"10.78.1.2", "10.78.3.2"}));
    stack.Deactivate();
    EXPECT_EQ(stack.GetChainedStack(), nullptr);
}

} // namespace
} // namespace vq
