// The stun layer of an agent stack against real STUN peers on the kernel end of a veth pair in
// network namespaces of the test's own: coturn's and the RFC 3489 client asking the layer as a
// server (tshark reading the answer), coturn's server answering the layer as a client, partners
// naming a changed address, and the NAT type as the kernel's masquerading makes it.
// Needs root, coturn, stun-client, tshark and nft; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"
#include "applayers/stun.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace vq::test {
namespace {

const std::string pidText = std::to_string(getpid() % 100000);
const std::string kernelEnd = "vqsk" + pidText;
const std::string agentEnd = "vqsa" + pidText;
const char* const stackAddress = "192.0.2.10";

class stunStacks : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "stun stack tests skipped: " << why;
        if (shell("command -v turnserver >/dev/null && command -v turnutils_stunclient >/dev/null && "
                  "command -v stun >/dev/null && command -v tshark >/dev/null && command -v ethtool >/dev/null && "
                  "command -v nft >/dev/null") != 0)
            GTEST_SKIP() << "stun stack tests skipped: coturn, stun-client, tshark, ethtool or nft missing";
        folder = root + "/";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        for (const std::string& other : extraNamespaces) shell("ip netns del " + other + " >/dev/null 2>&1");
        tempHome::TearDown();
    }

    // The kernel end in the test's namespace with the addresses given (the first one is the
    // gateway of the stack).
    void directLink(const std::vector<std::string>& kernelAddresses) {
        ASSERT_TRUE(ns.addVethPair(kernelEnd, agentEnd, 1500));
        ASSERT_EQ(ns.run("ethtool -K " + kernelEnd + " tx off rx off >/dev/null 2>&1"), 0);
        for (const std::string& a : kernelAddresses) ns.run("ip addr add " + a + "/24 dev " + kernelEnd);
        startAgent(kernelAddresses[0]);
        ASSERT_TRUE(eventually([&] { return shell(std::string("ping -q -c 1 -W 1 ") + stackAddress + " >/dev/null 2>&1") == 0; }))
            << "the stack does not answer pings";
    }
    void startAgent(const std::string& gateway) {
        ASSERT_TRUE(ns.enter());
        agent = std::make_unique<runningAgent>();
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
        std::string reply;
        ASSERT_TRUE(session->command("activate if 0 " + agentEnd, reply)) << reply;
        ASSERT_NE(session->ok("new/e1 " + agentEnd + " ethernet 02:00:00:00:02:10").find("/e1"), std::string::npos);
        ASSERT_NE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + gateway + " 255.255.255.0").find("/h1"),
                  std::string::npos);
    }
    stun* newStun(const std::string& tag, const std::string& port) {
        session->ok("new/u" + tag + " h1 udp " + port);
        session->ok("new/" + tag + " u" + tag + " stun");
        return dynamic_cast<stun*>(protocol::findByTag(tag));
    }
    // Another namespace, removed with the test.
    std::string extraNamespace(const std::string& prefix) {
        const std::string name = ns.slotName(prefix);
        shell("ip netns del " + name + " >/dev/null 2>&1");
        if (shell("ip netns add " + name) != 0) return std::string();
        extraNamespaces.push_back(name);
        shell("ip netns exec " + name + " ip link set lo up");
        return name;
    }
    std::string turnserver(const std::string& primary, const std::string& alternate) {
        return "turnserver -n --no-cli --stun-only --no-tcp --no-tls --no-dtls --listening-ip " + primary +
               " --listening-ip " + alternate + " --listening-port 3478 --log-file stdout >" + folder +
               "turn.txt 2>&1";
    }

    netnsFixture ns;
    std::vector<std::string> extraNamespaces;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// The layer as server on "udp 3478": both clients read their own address and port back, and the
// answer that tshark decodes carries a good FINGERPRINT and the XOR-MAPPED-ADDRESS.
TEST_F(stunStacks, serverAnswersCoturnAndClassicClients) {
    ASSERT_NO_FATAL_FAILURE(directLink({"192.0.2.1"}));
    ASSERT_NE(newStun("s1", "3478"), nullptr);
    session->ok("set s1 \"Server\" 1");

    // tshark decodes the answers as they come; coturn's client asks until one was seen (a
    // capture may start a little after it says so).
    const std::string decodedFile = folder + "decoded.txt";
    child tshark("tshark -i " + kernelEnd + " -l -n -f 'udp src port 3478' -T fields -e stun.cookie "
                 "-e stun.att.crc32.status -e stun.att.ipv4 -e stun.att.port-xord >" + decodedFile + " 2>" + folder +
                 "tshark.txt");
    ASSERT_TRUE(eventually([&] { return readFile(folder + "tshark.txt").find("Capturing on") != std::string::npos; }));
    const std::string modern = folder + "modern.txt";
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(shell(std::string("timeout 10 turnutils_stunclient -p 3478 ") + stackAddress + " >" + modern + " 2>&1"), 0)
            << readFile(modern);
        return readFile(decodedFile).find("2112a442\t1\t192.0.2.1\t") != std::string::npos;
    })) << readFile(decodedFile);
    EXPECT_NE(readFile(modern).find("UDP reflexive addr: 192.0.2.1:"), std::string::npos) << readFile(modern);
    tshark.stop();

    const std::string classic = folder + "classic.txt";
    shell(std::string("timeout 20 stun ") + stackAddress + " -v -p 41000 >" + classic + " 2>&1");
    EXPECT_NE(readFile(classic).find("MappedAddress = 192.0.2.1:41000"), std::string::npos) << readFile(classic);
}

// Two layers on 3478 and 3479 as Diff_L4_STUN partners: the classic client's change requests
// name the other port as CHANGED-ADDRESS.
TEST_F(stunStacks, partnersNameTheChangedPort) {
    ASSERT_NO_FATAL_FAILURE(directLink({"192.0.2.1"}));
    ASSERT_NE(newStun("s1", "3478"), nullptr);
    ASSERT_NE(newStun("s2", "3479"), nullptr);
    session->ok("set s1 \"Diff_L4_STUN\" \"s2\"");
    const std::string out = folder + "classic.txt";
    shell(std::string("timeout 30 stun ") + stackAddress + " -v -p 41002 >" + out + " 2>&1");
    EXPECT_NE(readFile(out).find("ChangedAddress = 192.0.2.10:3479"), std::string::npos) << readFile(out);
}

// The layer as client of coturn's server on 192.0.2.1 (alternate 192.0.2.2): "translate" gives the
// stack's own address (no NAT between), with coturn's changed address; "detect" gives
// "Open Internet", and "UDP Blocked" once the server is gone.
TEST_F(stunStacks, clientTranslatesAndDetectsThroughCoturn) {
    ASSERT_NO_FATAL_FAILURE(directLink({"192.0.2.1", "192.0.2.2"}));
    stun* layer = newStun("s1", "3478");
    ASSERT_NE(layer, nullptr);
    session->ok("set s1 \"Server_L3_Addr\" \"192.0.2.1\"");
    session->ok("set s1 \"Server_L4_Addr\" \"3478\"");
    auto server = std::make_unique<child>(turnserver("192.0.2.1", "192.0.2.2"));
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '192.0.2.2:3479'") == 0; }))
        << readFile(folder + "turn.txt");
    EXPECT_EQ(session->ok("query s1 \"translate\""), "192.0.2.10:3478 (changed -> 192.0.2.2:3479)");
    layer->setResponseWait(2000);
    std::string result;
    ASSERT_TRUE(layer->query({"detect"}, result));
    EXPECT_EQ(result, "Open Internet");
    server.reset();
    ASSERT_TRUE(layer->query({"detect"}, result));
    EXPECT_EQ(result, "UDP Blocked");
}

// Over IPv6 (an ipv6 layer beside the IPv4 one), both roles: coturn's client reads its own
// address back from the layer's XOR-MAPPED-ADDRESS (family 2), and the layer gets its own IPv6
// address from coturn's server. A request with an attribute the layer does not know, of the
// comprehension-required range, is answered with error 420 naming it.
TEST_F(stunStacks, bothRolesWorkOverIpv6) {
    ASSERT_NO_FATAL_FAILURE(directLink({"192.0.2.1"}));
    ASSERT_EQ(ns.run("sysctl -qw net.ipv6.conf." + kernelEnd + ".disable_ipv6=0"), 0);
    ASSERT_EQ(ns.run("ip -6 addr add 2001:db8:21::1/64 dev " + kernelEnd + " nodad"), 0);
    ASSERT_NE(session->ok("new/h6 e1 ipv6 2001:db8:21::10 2001:db8:21::1 ffff:ffff:ffff:ffff::").find("/h6"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return shell("ping -6 -q -c 1 -W 1 2001:db8:21::10 >/dev/null 2>&1") == 0; }, 15000));
    session->ok("new/u6 h6 udp 3478");
    session->ok("new/s6 u6 stun");

    const std::string modern = folder + "modern6.txt";
    EXPECT_TRUE(eventually([&] {
        shell("timeout 10 turnutils_stunclient -p 3478 2001:db8:21::10 >" + modern + " 2>&1");
        return readFile(modern).find("IPv6. UDP reflexive addr: 2001:db8:21::1:") != std::string::npos;
    })) << readFile(modern);

    // coturn's alternate address.
    ASSERT_EQ(ns.run("ip -6 addr add 2001:db8:21::2/64 dev " + kernelEnd + " nodad"), 0);
    auto server = std::make_unique<child>(turnserver("2001:db8:21::1", "2001:db8:21::2"));
    ASSERT_TRUE(eventually([&] { return shell("ss -Hlun | grep -q '2001:db8:21::2\\]:3479'") == 0; }))
        << readFile(folder + "turn.txt") << commandOutput("ss -Hlun");
    session->ok("set s6 \"Server_L3_Addr\" \"2001:db8:21::1\"");
    session->ok("set s6 \"Server_L4_Addr\" \"3478\"");
    const std::string mapped = session->ok("query s6 \"translate\"");
    EXPECT_EQ(mapped.rfind("2001:db8:21::10:3478", 0), 0u) << mapped;
    server.reset();

    // A Binding Request with the magic cookie and the attribute 0x0031, answered 0x0111 with
    // ERROR-CODE 420 and UNKNOWN-ATTRIBUTES 0x0031.
    const std::string script = folder + "unknown.py";
    std::ofstream(script) << "import socket, struct\n"
                             "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                             "s.settimeout(3)\n"
                             "m = struct.pack('>HHI12sHHI', 1, 8, 0x2112A442, b'abcdefghijkl', 0x31, 4, 7)\n"
                             "s.sendto(m, ('2001:db8:21::10', 3478))\n"
                             "print(s.recv(2000).hex())\n";
    const std::string answer = commandOutput("python3 " + script + " 2>&1");
    EXPECT_EQ(answer.rfind("0111", 0), 0u) << answer;
    EXPECT_NE(answer.find("2112a442" + std::string("6162636465666768696a6b6c")), std::string::npos) << answer;
    EXPECT_NE(answer.find("00090015000004145"), std::string::npos) << answer;   // class 4, number 20
    EXPECT_NE(answer.find("000a000200310000"), std::string::npos) << answer;
}

// A namespace that masquerades between the stack and coturn's server: the kernel keeps the
// source port for every destination unless told to pick ports at random, so the same mapping
// answers test I' and only the change of port is filtered ("Port Restricted Nat"); with
// fully random ports (iptables' --random-fully) each destination gets a port of its own
// ("Symmetric Nat").
TEST_F(stunStacks, natTypeFollowsTheKernelsMasquerading) {
    const std::string nat = extraNamespace("vqsn"), srv = extraNamespace("vqss");
    ASSERT_FALSE(nat.empty() || srv.empty());
    const std::string natIn = "vqni" + pidText, natOut = "vqno" + pidText, srvEnd = "vqse" + pidText;
    ASSERT_EQ(ns.run("ip link add " + agentEnd + " type veth peer name " + natIn + " netns " + nat), 0);
    ns.run("ip link set " + agentEnd + " up");
    ASSERT_EQ(shell("ip netns exec " + nat + " ip link add " + natOut + " type veth peer name " + srvEnd + " netns " + srv), 0);
    const std::string inNat = "ip netns exec " + nat + " ", inSrv = "ip netns exec " + srv + " ";
    shell(inNat + "ip addr add 192.0.2.1/24 dev " + natIn);
    shell(inNat + "ip addr add 198.51.100.1/24 dev " + natOut);
    shell(inNat + "ip link set " + natIn + " up");
    shell(inNat + "ip link set " + natOut + " up");
    shell(inNat + "ethtool -K " + natIn + " tx off rx off >/dev/null 2>&1");
    shell(inNat + "sysctl -qw net.ipv4.ip_forward=1");
    shell(inSrv + "ip addr add 198.51.100.2/24 dev " + srvEnd);
    shell(inSrv + "ip addr add 198.51.100.3/24 dev " + srvEnd);
    shell(inSrv + "ip link set " + srvEnd + " up");
    child server(inSrv + turnserver("198.51.100.2", "198.51.100.3"));
    ASSERT_TRUE(eventually([&] { return shell(inSrv + "ss -Hlun | grep -q '198.51.100.3:3479'") == 0; }))
        << readFile(folder + "turn.txt");
    ASSERT_NO_FATAL_FAILURE(startAgent("192.0.2.1"));

    struct row {
        const char* option;
        const char* expected;
        const char* tag;
        const char* port;   // a port of its own: the kernel's mappings of a row outlive it
    };
    for (const row& r : {row{"", "Port Restricted Nat", "s1", "3478"}, row{"fully-random", "Symmetric Nat", "s2", "3490"}}) {
        SCOPED_TRACE(*r.option ? r.option : "source port kept");
        stun* layer = newStun(r.tag, r.port);
        ASSERT_NE(layer, nullptr);
        layer->set("Server_L3_Addr", "198.51.100.2");
        layer->set("Server_L4_Addr", "3478");
        layer->setResponseWait(2000);
        shell(inNat + "nft flush ruleset");
        ASSERT_EQ(shell(inNat + "nft add table ip nat"), 0);
        ASSERT_EQ(shell(inNat + "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'"), 0);
        ASSERT_EQ(shell(inNat + "nft add rule ip nat post oifname " + natOut + " masquerade " + r.option), 0);
        std::string result;
        // The first request may find the stack's ARP entry for the gateway still unresolved.
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(layer->query({"detect"}, result));
            if (result != "UDP Blocked") break;
        }
        EXPECT_EQ(result, r.expected);
        std::string translated;
        ASSERT_TRUE(layer->query({"translate"}, translated));
        EXPECT_EQ(translated.rfind("198.51.100.1:", 0), 0u) << translated;
    }
}

} // namespace
} // namespace vq::test
