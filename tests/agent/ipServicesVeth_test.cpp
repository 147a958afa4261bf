// IP services of agent stacks built from "new" lines, against Linux peers over veth pairs in
// network namespaces of the test's own: a router pair between two networks (pings, a TCP
// transfer, address translation checked by tshark on the far side), a DHCP server leasing to
// busybox udhcpc, ISC dhclient and the system's own DHCP client, and link-local
// auto-configuration. Needs root; skipped otherwise.
#include "agentTestUtil.h"
#include "vethSession.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"
#include "net/dhcpLayer.h"
#include "net/vethPeerUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace vq::test {
namespace {

// The "name=value" lines a client's script wrote.
std::map<std::string, std::string> scriptValues(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream in(readWholeFile(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t equal = line.find('=');
        if (equal != std::string::npos) values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    return values;
}

// A shell script that appends the named variables of each run as "name=value" lines.
std::string writeScript(const std::string& folder, const std::string& name, const std::vector<std::string>& variables)
{
    const std::string path = folder + "/" + name;
    std::ofstream out(path);
    out << "#!/bin/sh\n";
    for (const auto& v : variables) out << "echo \"" << v << "=$" << v << "\" >> " << path << ".out\n";
    out.close();
    chmod(path.c_str(), 0755);
    return path;
}

// ---- the router pair ---------------------------------------------------------------------------

class routerNetworks : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "router tests skipped: " << why;
        for (const char* tool : {"ethtool", "ping", "socat", "python3", "tcpdump", "tshark"})
            if (!toolPresent(tool)) GTEST_SKIP() << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("ip link set lo up");
        for (auto& [peer, end, address, router] :
             {std::tuple{&a, "ra", "192.0.2.1/24", "192.0.2.10"}, {&b, "rb", "198.51.100.1/24", "198.51.100.10"}}) {
            *peer = ns.slotName(std::string("vq") + end);
            shell("ip netns del " + *peer + " >/dev/null 2>&1");
            ASSERT_EQ(shell("ip netns add " + *peer), 0);
            const std::string agentSide = std::string(end) + "1", peerSide = std::string(end) + "2";
            ASSERT_EQ(ns.run("ip link add " + agentSide + " type veth peer name " + peerSide), 0);
            ASSERT_EQ(ns.run("ip link set " + peerSide + " netns " + *peer), 0);
            ns.run("ip link set " + agentSide + " up");
            const std::string inPeer = "ip netns exec " + *peer + " ";
            shell(inPeer + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
            shell(inPeer + "ip link set lo up");
            shell(inPeer + "ip link set " + peerSide + " up");
            shell(inPeer + "ip addr add " + address + " dev " + peerSide);
            shell(inPeer + "ip route add default via " + router);
            if (shell(inPeer + "ethtool -K " + peerSide + " tx off >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "no checksum offload control";
        }
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-router-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;

        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 ra1", reply)) << reply;
        ASSERT_TRUE(session->command("activate if 0 rb1", reply)) << reply;
        ASSERT_NE(session->ok("new/e1 ra1 ethernet 02:00:00:00:01:10").find("/e1"), std::string::npos);
        ASSERT_NE(session->ok("new/e2 rb1 ethernet 02:00:00:00:02:10").find("/e2"), std::string::npos);
        ASSERT_NE(session->ok("new/ip1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0").find("/ip1"), std::string::npos);
        ASSERT_NE(session->ok("new/ip2 e2 ip 198.51.100.10 198.51.100.1 255.255.255.0").find("/ip2"),
                  std::string::npos);
        router = session->ok("new/r1 ip1 router ip2");
        ASSERT_NE(router.find("/r1"), std::string::npos);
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
    std::string in(const std::string& peer) { return "ip netns exec " + peer + " "; }

    netnsFixture ns;
    std::string a, b, folder, router;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(routerNetworks, pingsAndATcpTransferPassBothWaysWithoutTranslation)
{
    capture seenByB(folder, "rb2", b);
    ASSERT_TRUE(seenByB.ready) << readWholeFile(seenByB.log);
    EXPECT_TRUE(eventually([&] { return shell(in(a) + "ping -c 1 -W 1 198.51.100.1 >/dev/null 2>&1") == 0; }))
        << "A does not reach B";
    EXPECT_EQ(shell(in(b) + "ping -c 2 -i 0.2 -W 2 192.0.2.1 >/dev/null 2>&1"), 0) << "B does not reach A";

    // 200 kB from A to B and back on one connection.
    ASSERT_EQ(shell("head -c 200000 /dev/urandom > " + folder + "/data"), 0);
    shellChild echo(in(b) + "socat TCP-LISTEN:7000,reuseaddr EXEC:cat");
    ASSERT_TRUE(within(5000, [&] { return shell(in(b) + "ss -ltn | grep -q ':7000 '") == 0; }));
    EXPECT_EQ(shell(in(a) + "socat -t 5 -T 10 - TCP:198.51.100.1:7000 < " + folder + "/data > " + folder + "/back"), 0);
    EXPECT_EQ(shell("cmp -s " + folder + "/data " + folder + "/back"), 0);

    seenByB.stop();
    auto sources = seenByB.fields("icmp.type==8", "-e ip.src");
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(sources[0], "192.0.2.1");
}

TEST_F(routerNetworks, translationGivesFlowsAndEchoesTheirOwnPortsAndRepliesComeBack)
{
    EXPECT_EQ(session->ok("set r1 \"NAT\" 1"), "ok");
    const std::string id = router.substr(0, router.find('/'));
    const std::string listing = session->ok("get r1");
    EXPECT_EQ(listing.substr(listing.rfind('\n') + 1), "set r1 NAT 1") << listing;
    EXPECT_EQ(session->ok("get r1 cfg"), "new/r1 \"ip1\" router \"ip2\"");
    std::string secondary;
    EXPECT_FALSE(session->command("get " + std::to_string(std::stoi(id) + 1) + " cfg", secondary)) << secondary;

    capture seenByB(folder, "rb2", b);
    ASSERT_TRUE(seenByB.ready);
    std::ofstream(folder + "/echo.py") << "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                          "s.bind(('0.0.0.0', 9000))\nwhile True:\n    d, a = s.recvfrom(100)\n"
                                          "    s.sendto(d, a)\n";
    std::ofstream(folder + "/ask.py") << "import socket, sys\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                         "s.bind(('0.0.0.0', int(sys.argv[1])))\ns.settimeout(3)\n"
                                         "s.sendto(sys.argv[2].encode(), ('198.51.100.1', 9000))\n"
                                         "print(s.recvfrom(100)[0].decode())\n";
    shellChild echo(in(b) + "python3 " + folder + "/echo.py");
    ASSERT_TRUE(within(30000, [&] { return shell(in(b) + "ss -lun | grep -q ':9000 '") == 0; }));
    auto udpFrom = [&](int port, const std::string& text) {
        return outputOf(in(a) + "python3 " + folder + "/ask.py " + std::to_string(port) + " " + text + " 2>&1");
    };
    EXPECT_EQ(udpFrom(5000, "first"), "first\n");
    EXPECT_EQ(udpFrom(5001, "second"), "second\n");
    EXPECT_EQ(shell(in(a) + "ping -c 2 -i 0.2 -W 2 198.51.100.1 >/dev/null 2>&1"), 0);

    ASSERT_TRUE(seenByB.waitFrames("icmp.type==0", 2));
    seenByB.stop();
    const std::string check = "-o udp.check_checksum:TRUE -o ip.check_checksum:TRUE";
    auto datagrams = seenByB.fields("udp.dstport==9000", "-e ip.src -e udp.srcport -e udp.checksum.status -e ip.checksum.status", check);
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], "198.51.100.10\t2048\t1\t1");
    EXPECT_EQ(datagrams[1], "198.51.100.10\t2049\t1\t1");
    auto echoes = seenByB.fields("icmp.type==8", "-e ip.src -e icmp.ident -e icmp.checksum.status", check);
    ASSERT_EQ(echoes.size(), 2u);
    for (const auto& e : echoes) EXPECT_EQ(e, "198.51.100.10\t2048\t1");
}

// ---- the DHCP server and link-local addresses on one veth pair ---------------------------------

class dhcpLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "DHCP tests skipped: " << why;
        if (!toolPresent("ethtool")) GTEST_SKIP() << "ethtool missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair("dk", "ds", 1500)) GTEST_SKIP() << "cannot create a veth pair";
        if (ns.run("ethtool -K dk tx off rx off >/dev/null 2>&1") != 0) GTEST_SKIP() << "no checksum offload control";
        ns.run("ip link set dk address 02:00:00:00:33:01");
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-dhcp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 ds", reply)) << reply;
        ASSERT_NE(session->ok("new/e1 ds ethernet 02:00:00:00:33:10").find("/e1"), std::string::npos);
    }
    void TearDown() override
    {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        if (!folder.empty()) shell("rm -rf " + folder);
    }
    // The server: ip1 192.0.2.10, "udp 67" and "dhcp" with a pool of three.
    void buildServer()
    {
        ASSERT_NE(session->ok("new/ip1 e1 ip 192.0.2.10 192.0.2.1 255.255.255.0").find("/ip1"), std::string::npos);
        ASSERT_NE(session->ok("new/u67 ip1 udp 67").find("/u67"), std::string::npos);
        ASSERT_NE(session->ok("new/d1 u67 dhcp").find("/d1"), std::string::npos);
        for (const char* line : {"set d1 \"Address\" 192.0.2.100", "set d1 \"Range\" 3",
                                 "set d1 \"Netmask\" 255.255.255.0", "set d1 \"DNS\" 192.0.2.53",
                                 "set d1 \"Domain_Name\" example.test"})
            session->ok(line);
    }
    std::map<std::string, std::string> udhcpc(const std::string& mac, const std::string& name)
    {
        ns.run("ip link set dk address " + mac);
        const std::string script = writeScript(folder, name, {"1", "ip", "subnet", "router", "dns", "domain", "lease"});
        shell("busybox udhcpc -i dk -f -q -n -t 4 -T 1 -s " + script + " >" + folder + "/" + name + ".log 2>&1");
        // udhcpc runs its script with "deconfig" first, then "bound".
        auto values = scriptValues(script + ".out");
        return values["1"] == "bound" ? values : std::map<std::string, std::string>();
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(dhcpLink, udhcpcLeasesThePoolAndKnownClientsKeepTheirAddress)
{
    if (!toolPresent("busybox")) GTEST_SKIP() << "busybox missing";
    ASSERT_NO_FATAL_FAILURE(buildServer());
    auto first = udhcpc("02:00:00:00:33:01", "first");
    EXPECT_EQ(first["ip"], "192.0.2.100") << readWholeFile(folder + "/first.log");
    EXPECT_EQ(first["subnet"], "255.255.255.0");
    EXPECT_EQ(first["router"], "192.0.2.10");
    EXPECT_EQ(first["dns"], "192.0.2.53");
    EXPECT_EQ(first["domain"], "example.test");
    EXPECT_EQ(first["lease"], "864000");

    EXPECT_EQ(udhcpc("02:00:00:00:33:02", "second")["ip"], "192.0.2.101");
    EXPECT_EQ(udhcpc("02:00:00:00:33:01", "again")["ip"], "192.0.2.100");

    const std::string listing = session->ok("get d1");
    const std::vector<std::string> order = {"Renewal 864000", "Lease 864000", "Rebind 864000",
                                            "New_Address_On_Renewal 0", "Server_Support 1", "Address 192.0.2.100",
                                            "Netmask 255.255.255.0", "DNS 192.0.2.53", "Domain_Name example.test",
                                            "Range 3"};
    size_t at = 0;
    for (const auto& line : order) {
        size_t found = listing.find("set d1 " + line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << listing;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(session->ok("get d1 cfg"), "new/d1 \"u67\" dhcp");
}

TEST_F(dhcpLink, dhclientLeasesAndARequestForAnotherClientsAddressIsRefused)
{
    if (!toolPresent("dhclient") || !toolPresent("tshark") || !toolPresent("busybox"))
        GTEST_SKIP() << "dhclient, busybox or tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildServer());
    EXPECT_EQ(udhcpc("02:00:00:00:33:01", "first")["ip"], "192.0.2.100");

    // A second client that believes it holds the first one's address asks for it at once.
    ns.run("ip link set dk address 02:00:00:00:33:02");
    const std::string leases = folder + "/dhclient.leases";
    std::ofstream(leases) << "lease {\n  interface \"dk\";\n  fixed-address 192.0.2.100;\n"
                             "  option subnet-mask 255.255.255.0;\n  option dhcp-server-identifier 192.0.2.10;\n"
                             "  renew 4 2037/01/01 00:00:01;\n  rebind 4 2037/01/01 00:00:01;\n"
                             "  expire 4 2037/01/01 00:00:01;\n}\n";
    capture seen(folder, "dk");
    ASSERT_TRUE(seen.ready);
    const std::string script = writeScript(folder, "dhclient", {"reason", "new_ip_address", "new_subnet_mask",
                                                                "new_routers", "new_domain_name_servers",
                                                                "new_domain_name", "new_dhcp_lease_time"});
    {
        shellChild client("dhclient -d -1 -sf " + script + " -lf " + leases + " -pf " + folder + "/dhclient.pid dk > " +
                          folder + "/dhclient.log 2>&1");
        EXPECT_TRUE(within(20000, [&] {
            return readWholeFile(script + ".out").find("new_ip_address=192.0.2.101") != std::string::npos;
        })) << readWholeFile(folder + "/dhclient.log");
    }
    auto values = scriptValues(script + ".out");
    EXPECT_EQ(values["new_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(values["new_routers"], "192.0.2.10");
    EXPECT_EQ(values["new_domain_name_servers"], "192.0.2.53");
    EXPECT_EQ(values["new_domain_name"], "example.test");
    EXPECT_EQ(values["new_dhcp_lease_time"], "864000");

    seen.stop();
    auto refusals = seen.fields("dhcp.option.dhcp == 6", "-e dhcp.option.dhcp_server_id -e eth.dst");
    ASSERT_FALSE(refusals.empty()) << readWholeFile(folder + "/dhclient.log");
    EXPECT_EQ(refusals[0], "192.0.2.10\tff:ff:ff:ff:ff:ff");
}

TEST_F(dhcpLink, dhclientBackFromAnotherNetworkIsRefusedItsOldAddressAndLeasesFromThePool)
{
    if (!toolPresent("dhclient") || !toolPresent("tshark")) GTEST_SKIP() << "dhclient or tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildServer());
    // The client asks at once for the address it held on another network.
    const std::string leases = folder + "/dhclient.leases";
    std::ofstream(leases) << "lease {\n  interface \"dk\";\n  fixed-address 10.9.8.7;\n"
                             "  option subnet-mask 255.255.255.0;\n  renew 4 2037/01/01 00:00:01;\n"
                             "  rebind 4 2037/01/01 00:00:01;\n  expire 4 2037/01/01 00:00:01;\n}\n";
    capture seen(folder, "dk");
    ASSERT_TRUE(seen.ready);
    const std::string script = writeScript(folder, "dhclient", {"reason", "new_ip_address"});
    {
        shellChild client("dhclient -d -1 -sf " + script + " -lf " + leases + " -pf " + folder + "/dhclient.pid dk > " +
                          folder + "/dhclient.log 2>&1");
        EXPECT_TRUE(within(20000, [&] {
            return readWholeFile(script + ".out").find("new_ip_address=192.0.2.100") != std::string::npos;
        })) << readWholeFile(folder + "/dhclient.log");
    }
    seen.stop();
    auto requests = seen.fields("dhcp.option.dhcp == 3", "-e dhcp.option.requested_ip_address");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], "10.9.8.7");
    auto refusals = seen.fields("dhcp.option.dhcp == 6", "-e dhcp.option.dhcp_server_id");
    ASSERT_FALSE(refusals.empty()) << readWholeFile(folder + "/dhclient.log");
    EXPECT_EQ(refusals[0], "192.0.2.10");
}

TEST_F(dhcpLink, theOwnClientLeasesFromTheServerAndAnswersOnItsAddress)
{
    if (!toolPresent("tcpdump") || !toolPresent("tshark")) GTEST_SKIP() << "tcpdump or tshark missing";
    ASSERT_NO_FATAL_FAILURE(buildServer());
    // The client stack on the other end of the pair.
    std::string reply;
    ASSERT_TRUE(session->command("activate if 0 dk", reply)) << reply;
    ASSERT_NE(session->ok("new/e2 dk ethernet 02:00:00:00:33:01").find("/e2"), std::string::npos);
    ASSERT_NE(session->ok("new/c1 e2 ip 0.0.0.0 0.0.0.0 0.0.0.0").find("/c1"), std::string::npos);
    ASSERT_NE(session->ok("new/u68 c1 udp 68").find("/u68"), std::string::npos);
    ASSERT_NE(session->ok("new/d2 u68 dhcp").find("/d2"), std::string::npos);
    session->ok("set d2 \"Server_Support\" 0");
    auto* client = dynamic_cast<dhcpLayer*>(protocol::findByTag("d2"));
    ASSERT_NE(client, nullptr);
    capture seen(folder, "dk");
    ASSERT_TRUE(seen.ready);
    ASSERT_TRUE(client->discover());
    EXPECT_NE(session->waitEvent("ifup 192.0.2.100"), "") << outputOf("tshark -r " + seen.file + " 2>&1");
    EXPECT_TRUE(within(5000, [&] { return client->isBound(); }));
    EXPECT_EQ(session->ok("get c1 \"Address\""), "192.0.2.100");
    EXPECT_EQ(session->ok("get c1 \"Mask\""), "255.255.255.0");
    EXPECT_EQ(session->ok("get c1 \"Default_Gateway\""), "192.0.2.10");
    EXPECT_EQ(session->ok("get c1-dnsudp tag"), "c1-dnsudp");
    // The server's stack reaches the client on its new address.
    EXPECT_FALSE(session->ok("query ip1 \"Ping\" 192.0.2.100").empty());
    EXPECT_NE(session->waitEvent("pingResult"), "");
}

TEST_F(dhcpLink, linkLocalConfigurationClaimsAnAddressAndAnswersPings)
{
    if (!toolPresent("tcpdump") || !toolPresent("tshark") || !toolPresent("ping"))
        GTEST_SKIP() << "tcpdump, tshark or ping missing";
    ns.run("ip addr add 169.254.1.1/16 dev dk");
    capture seen(folder, "dk");
    ASSERT_TRUE(seen.ready);
    const std::string made = session->ok("new/ll e1 ip Link-Local");
    ASSERT_FALSE(made.empty());
    const std::string up = session->waitEvent("ifup 169.254.", 20000);
    ASSERT_NE(up, "") << "no link-local address";
    const size_t at = up.find("ifup ") + 5;
    const std::string address = up.substr(at, up.find(' ', at) - at);
    EXPECT_TRUE(eventually([&] { return shell("ping -c 1 -W 1 " + address + " >/dev/null 2>&1") == 0; }));
    seen.stop();
    // The address was probed first: ARP requests from 0.0.0.0 for it.
    auto probes = seen.fields("arp.src.proto_ipv4 == 0.0.0.0 && arp.dst.proto_ipv4 == " + address, "-e frame.number");
    EXPECT_GE(probes.size(), 1u);
}

} // namespace
} // namespace vq::test
