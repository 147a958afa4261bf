// The mdns layer against dig's multicast DNS queries from the kernel end of a veth pair: the
// host name answers with the stack's address, and an http layer published as a service answers
// its PTR and SRV records with the tcp layer's port; avahi-resolve and avahi-browse through an
// avahi-daemon of the test's own (on a private D-Bus, in the namespace) find both. Needs root and
// dig (avahi-daemon, avahi-utils and dbus-daemon for the avahi test); skipped otherwise.
#include "applayers/mdns.h"
#include "core/util/files.h"
#include "agentProcess.h"
#include "httpVethStack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace vq::test {
namespace {

class mdnsStacks : public vethStack {
protected:
    void SetUp() override {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!haveTool("dig")) GTEST_SKIP() << "mdns tests skipped: dig missing";
        // The kernel's multicast queries leave through the veth end.
        ns.run(std::string("ip route add 224.0.0.0/4 dev ") + kernelEnd);
    }
    // dig's answer section for a query to the responder's port, asked until it holds the text.
    // The query goes to the stack's address: a responder answers a query from another port than
    // 5353 by unicast from its own address, which dig only takes from the address it asked.
    std::string askUntil(const std::string& question, const std::string& wanted) {
        std::string answer;
        eventually([&] {
            answer = commandOutput("dig +noedns +time=1 +tries=1 +noall +answer -p 5353 @" + std::string(stackAddress) + " " + question +
                                   " 2>&1");
            return answer.find(wanted) != std::string::npos;
        });
        return answer;
    }
};

TEST_F(mdnsStacks, hostNameAndServicesAnswerQueries) {
    ASSERT_NE(session->ok("new/m1 h1 mdns vqdevice").find("/m1"), std::string::npos);
    EXPECT_EQ(listed(session->ok("get m1"), "Hostname"), "\"vqdevice\"");
    const std::string host = askUntil("vqdevice.local A", std::string("\tA\t") + stackAddress);
    EXPECT_NE(host.find("vqdevice.local."), std::string::npos) << host;
    EXPECT_NE(host.find(stackAddress), std::string::npos) << host;

    session->ok("new/t1 h1 tcp 8080");
    session->ok("new/w1 t1 http");
    session->ok("set w1 \"DNS_Instance\" vqweb");
    session->ok("set w1 \"TXT_DNS\" \"path=/, v=1\"");
    session->ok("set m1 \"Services\" \"w1, nothing\"");
    auto* layer = dynamic_cast<mdns*>(protocol::findByTag("m1"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->registeredServices(), std::vector<std::string>{"vqweb _http tcp 8080"});
    const std::string ptr = askUntil("_http._tcp.local PTR", "vqweb._http._tcp.local.");
    EXPECT_NE(ptr.find("vqweb._http._tcp.local."), std::string::npos) << ptr;
    const std::string srv = askUntil("vqweb._http._tcp.local SRV", "8080");
    EXPECT_NE(srv.find(" 8080 vqdevice.local."), std::string::npos) << srv;
    const std::string txt = askUntil("vqweb._http._tcp.local TXT", "path=/");
    EXPECT_NE(txt.find("\"v=1\""), std::string::npos) << txt;

    // Registering again replaces: still one service.
    session->ok("set m1 \"Services\" w1");
    EXPECT_EQ(layer->registeredServices(), std::vector<std::string>{"vqweb _http tcp 8080"});

    // One responder per interface: a second mdns layer on the same ip layer is refused.
    std::string reply;
    EXPECT_FALSE(session->command("new/m2 h1 mdns other", reply)) << reply;
}

// A querier on the kernel end: bound to port 5353 in the multicast group, as a responder of
// another host asks ("4", "6"), or from a port of its own, as a legacy resolver asks ("4L"). It
// sends one question (repeated until answered) to 224.0.0.251 or ff02::fb and prints
// "<source> <ttl>" of the first answer to it.
const char* const querier = R"(import socket, struct, sys
family, name, qtype, interface = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
labels = b''.join(bytes([len(p)]) + p.encode() for p in name.split('.')) + b'\0'
question = struct.pack('>HHHHHH', 0, 0, 1, 0, 0, 0) + labels + struct.pack('>HH', qtype, 1)
if family[0] == '4':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('', 0 if family == '4L' else 5353))
    own = sys.argv[5]
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + socket.inet_aton(own))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
    group = ('224.0.0.251', 5353)
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    index = socket.if_nametoindex(interface)
    s.bind(('::', 5353))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                 socket.inet_pton(socket.AF_INET6, 'ff02::fb') + struct.pack('@I', index))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    group = ('ff02::fb', 5353, 0, index)
s.settimeout(1)
for attempt in range(10):
    s.sendto(question, group)
    try:
        while True:
            data, source = s.recvfrom(9000)
            if len(data) < 12 or not data[2] & 0x80 or labels not in data:
                continue
            at = 12
            for i in range(struct.unpack('>H', data[4:6])[0]):
                while data[at] != 0 and data[at] < 0xc0: at += data[at] + 1
                at += 2 if data[at] >= 0xc0 else 1
                at += 4
            while data[at] != 0 and data[at] < 0xc0: at += data[at] + 1
            at += 2 if data[at] >= 0xc0 else 1
            print(source[0].split('%')[0], struct.unpack('>I', data[at + 4:at + 8])[0])
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
)";

// Queries to the multicast groups are answered: a legacy querier's (from a port other than 5353)
// by unicast with a time to live of at most 10 s (RFC 6762 6.7), as dig's to the stack's address
// is; a responder's over IPv4 and IPv6 in the group with the records' own 3600 s. (dig itself
// cannot ask the group: its socket, connected to 224.0.0.251, takes no answer from the stack's
// address.)
TEST_F(mdnsStacks, multicastQueriesAreAnsweredOverIpv4AndIpv6) {
    ASSERT_NE(session->ok("new/m1 h1 mdns vqdevice").find("/m1"), std::string::npos);
    ns.run(std::string("sysctl -qw net.ipv6.conf.") + kernelEnd + ".disable_ipv6=0");
    writeFile(root + "/querier.py", querier);

    std::string legacy;
    EXPECT_TRUE(eventually([&] {
        legacy = commandOutput("python3 " + root + "/querier.py 4L vqdevice.local 1 " + kernelEnd + " " +
                               kernelAddress + " 2>&1");
        return legacy.rfind(stackAddress, 0) == 0;
    })) << legacy;
    const int legacyTtl = std::atoi(legacy.c_str() + std::strlen(stackAddress));
    EXPECT_GE(legacyTtl, 1) << legacy;
    EXPECT_LE(legacyTtl, 10) << legacy;
    const std::string viaDig =
        commandOutput("dig +noedns +time=1 +tries=3 +noall +answer -p 5353 @" + std::string(stackAddress) +
                      " vqdevice.local A 2>&1");
    EXPECT_NE(viaDig.find("\t" + std::to_string(legacyTtl) + "\tIN\tA\t" + stackAddress),
              std::string::npos)
        << viaDig;

    const std::string v4 = commandOutput("python3 " + root + "/querier.py 4 vqdevice.local 1 " + kernelEnd + " " +
                                         kernelAddress + " 2>&1");
    EXPECT_EQ(v4, std::string(stackAddress) + " 3600\n");
    std::string v6;
    EXPECT_TRUE(eventually([&] {
        v6 = commandOutput("python3 " + root + "/querier.py 6 vqdevice.local 28 " + kernelEnd + " 2>&1");
        return v6.rfind("fe80::", 0) == 0;
    })) << v6;
    EXPECT_NE(v6.find(" 3600\n"), std::string::npos) << v6;
}

// A host on the link that holds the name: it answers every probe for "qddevice.local" with its
// own address record, multicast, as a responder defends its name (RFC 6762 9).
const char* const defender = R"(import socket, struct, sys
own = sys.argv[1]
labels = b'\x08qddevice\x05local\x00'
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + socket.inet_aton(own))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
answer = struct.pack('>HHHHHH', 0, 0x8400, 0, 1, 0, 0) + labels + struct.pack('>HHIH', 1, 0x8001, 120, 4) + \
    socket.inet_aton('192.0.2.99')
print('ready', flush=True)
while True:
    data, source = s.recvfrom(9000)
    if len(data) > 12 and not data[2] & 0x80 and labels in data.lower():
        s.sendto(answer, ('224.0.0.251', 5353))
)";

// With the name held by another host the device probes for "qddevice-2", announces and answers
// it, raises the event and shows the new name in its listing.
TEST_F(mdnsStacks, aNameHeldByAnotherHostGivesWayToANewOne) {
    writeFile(root + "/defender.py", defender);
    const std::string ready = root + "/defender.out";
    child host("python3 " + root + "/defender.py " + kernelAddress + " >" + ready + " 2>&1");
    ASSERT_TRUE(eventually([&] { return readFile(ready).find("ready") != std::string::npos; })) << readFile(ready);
    ASSERT_NE(session->ok("new/m1 h1 mdns qddevice").find("/m1"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return listed(session->ok("get m1"), "Hostname") == "\"qddevice-2\""; }, 10000))
        << session->ok("get m1");
    const std::string host2 = askUntil("qddevice-2.local A", std::string("\tA\t") + stackAddress);
    EXPECT_NE(host2.find(std::string("\tA\t") + stackAddress), std::string::npos) << host2;
    for (int i = 0; i < 50 && session->countEvents("conflict qddevice qddevice-2") < 1; ++i) session->collect(100);
    EXPECT_EQ(session->countEvents("conflict qddevice qddevice-2"), 1u);
}

// A host that claims "qddevice.local" after the device announced it: one unsolicited response
// with its own address, multicast; then, with "defend", it answers every probe for the name as
// its owner would. It prints "reannounced" when the stack sends a response for the name after
// the claim.
const char* const claimant = R"(import socket, struct, sys, time
own, stack, mode = sys.argv[1], sys.argv[2], sys.argv[3]
labels = b'\x08qddevice\x05local\x00'
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + socket.inet_aton(own))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
answer = struct.pack('>HHHHHH', 0, 0x8400, 0, 1, 0, 0) + labels + struct.pack('>HHIH', 1, 0x8001, 120, 4) + \
    socket.inet_aton('192.0.2.99')
s.sendto(answer, ('224.0.0.251', 5353))
print('claimed', flush=True)
s.settimeout(0.2)
end = time.time() + 15
while time.time() < end:
    try:
        data, source = s.recvfrom(9000)
    except socket.timeout:
        continue
    if len(data) <= 12 or labels not in data.lower():
        continue
    if data[2] & 0x80:
        if source[0] == stack:
            print('reannounced', flush=True)
    elif mode == 'defend':
        s.sendto(answer, ('224.0.0.251', 5353))
)";

// A claim that comes after the announcement is met within a few seconds (RFC 6762 9): the name
// is probed again; unanswered, it is announced once more and kept; answered by the claimant, the
// next name is taken with the event.
TEST_F(mdnsStacks, aLateClaimIsDefendedOrGivesWay) {
    struct row {
        const char* mode;
        const char* nameAfter;
        bool reannounced;
    };
    for (const row& r : {row{"once", "qddevice", true}, row{"defend", "qddevice-2", false}}) {
        SCOPED_TRACE(r.mode);
        ASSERT_NE(session->ok("new/m1 h1 mdns qddevice").find("/m1"), std::string::npos);
        askUntil("qddevice.local A", std::string("\tA\t") + stackAddress);
        writeFile(root + "/claimant.py", claimant);
        const std::string out = root + "/claimant-" + r.mode + ".out";
        child host("python3 " + root + "/claimant.py " + kernelAddress + " " + stackAddress + " " + r.mode + " >" +
                   out + " 2>&1");
        if (r.reannounced) {
            EXPECT_TRUE(eventually([&] { return readFile(out).find("reannounced") != std::string::npos; }, 5000))
                << readFile(out);
        } else {
            EXPECT_TRUE(eventually([&] { return listed(session->ok("get m1"), "Hostname") != "\"qddevice\""; }, 5000))
                << session->ok("get m1");
            for (int i = 0; i < 30 && session->countEvents("conflict qddevice qddevice-2") < 1; ++i) session->collect(100);
            EXPECT_EQ(session->countEvents("conflict qddevice qddevice-2"), 1u);
        }
        EXPECT_EQ(listed(session->ok("get m1"), "Hostname"), std::string("\"") + r.nameAfter + "\"");
        const std::string answer = askUntil(std::string(r.nameAfter) + ".local A", std::string("\tA\t") + stackAddress);
        EXPECT_NE(answer.find(std::string("\tA\t") + stackAddress), std::string::npos) << answer;
        host.stop();
        session->ok("remove");
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:02:10");
        session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0");
    }
}

// Removing the stack withdraws the responder with a goodbye (RFC 6762 10.1): the host's and the
// service's records once more, over IPv4 and IPv6, every one with time to live 0.
TEST_F(mdnsStacks, removalSendsGoodbyes) {
    for (const char* tool : {"tcpdump", "tshark"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " missing";
    ASSERT_NE(session->ok("new/m1 h1 mdns vqdevice").find("/m1"), std::string::npos);
    session->ok("new/t1 h1 tcp 8080");
    session->ok("new/w1 t1 http");
    session->ok("set w1 \"DNS_Instance\" vqweb");
    session->ok("set m1 \"Services\" w1");
    askUntil("vqweb._http._tcp.local SRV", "8080");
    const std::string capture = root + "/goodbye.pcap";
    auto tcpdump = std::make_unique<child>(std::string("tcpdump -i ") + kernelEnd + " -U -s 0 -w " + capture +
                                           " udp port 5353 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return readFile(capture).size() >= 24; }));
    session->ok("remove");
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        seen = commandOutput("tshark -r " + capture + " -Y 'dns.flags.response == 1' -T fields -E occurrence=a "
                             "-E aggregator=, -e ip.src -e ipv6.src -e dns.resp.name -e dns.resp.ttl 2>/dev/null");
        return seen.find("fe80::") != std::string::npos && seen.find(stackAddress) != std::string::npos;
    })) << seen;
    tcpdump.reset();
    size_t lines = 0;
    std::istringstream in(seen);
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_NE(line.find("vqdevice.local"), std::string::npos) << line;
        EXPECT_NE(line.find("vqweb._http._tcp.local"), std::string::npos) << line;
        // The last field: every time to live of the message.
        const std::string ttls = line.substr(line.rfind('\t') + 1);
        EXPECT_EQ(ttls.find_first_not_of("0,"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 2u) << seen;
}

// A D-Bus of the test's own and an avahi-daemon on it that watches only the kernel end of the
// pair; its run folder is a private one (its own mount namespace), so a daemon of the machine
// is never disturbed.
struct avahiOfTheTest {
    explicit avahiOfTheTest(const std::string& folder, const std::string& interface = kernelEnd) : bus("unix:path=" + folder + "/bus") {
        writeFile(folder + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>" + bus + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        writeFile(folder + "/avahi.conf", std::string("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=") +
                                              interface + "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                              "[publish]\npublish-addresses=no\npublish-hinfo=no\n"
                                              "publish-workstation=no\npublish-domain=no\n");
        dbus = std::make_unique<child>("dbus-daemon --nofork --nopidfile --config-file=" + folder + "/bus.conf >/dev/null 2>&1");
        if (!eventually([&] { return std::filesystem::exists(folder + "/bus"); })) return;
        daemon = std::make_unique<child>("env DBUS_SYSTEM_BUS_ADDRESS=" + bus +
                                         " unshare -m sh -c 'mount -t tmpfs tmpfs /run && exec avahi-daemon"
                                         " --no-drop-root --no-chroot --no-rlimits -f " + folder + "/avahi.conf' >" +
                                         folder + "/avahi.log 2>&1");
        running = eventually([&] {
            return shell("env DBUS_SYSTEM_BUS_ADDRESS=" + bus + " avahi-browse -at -p >/dev/null 2>&1") == 0;
        });
    }
    // The tool's output, run on the test's bus.
    std::string run(const std::string& command) {
        return commandOutput("env DBUS_SYSTEM_BUS_ADDRESS=" + bus + " timeout 10 " + command + " 2>&1");
    }
    std::string bus;
    std::unique_ptr<child> dbus, daemon;   // the daemon ends before its bus
    bool running = false;
    ~avahiOfTheTest() {
        daemon.reset();
        dbus.reset();
    }
};

// avahi-resolve finds the host name and avahi-browse the published http service with its port,
// both through the daemon's multicast queries.
TEST_F(mdnsStacks, avahiResolvesTheNameAndBrowsesTheService) {
    for (const char* tool : {"avahi-daemon", "avahi-browse", "avahi-resolve", "dbus-daemon", "unshare"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " missing";
    ASSERT_NE(session->ok("new/m1 h1 mdns vqdevice").find("/m1"), std::string::npos);
    session->ok("new/t1 h1 tcp 8080");
    session->ok("new/w1 t1 http");
    session->ok("set w1 \"DNS_Instance\" vqweb");
    session->ok("set m1 \"Services\" w1");
    avahiOfTheTest avahi(root);
    ASSERT_TRUE(avahi.running) << readFile(root + "/avahi.log");

    std::string resolved;
    EXPECT_TRUE(eventually([&] {
        resolved = avahi.run("avahi-resolve -4 -n vqdevice.local");
        return resolved.find(stackAddress) != std::string::npos;
    })) << resolved << readFile(root + "/avahi.log");
    EXPECT_EQ(resolved, std::string("vqdevice.local\t") + stackAddress + "\n");

    std::string browsed;
    EXPECT_TRUE(eventually([&] {
        browsed = avahi.run("avahi-browse -rtpk _http._tcp");
        return browsed.find("\n=;") != std::string::npos || browsed.rfind("=;", 0) == 0;
    })) << browsed;
    // The resolved line: interface, protocol, name, type, domain, host, address, port.
    const std::string line = std::string(";IPv4;vqweb;_http._tcp;local;vqdevice.local;") + stackAddress + ";8080;";
    EXPECT_NE(browsed.find(line), std::string::npos) << browsed;
}

// Two agent programs on one bridge in a namespace of the test's own, each stack "ethernet/ip"
// on a veth pair whose other end is a port of the bridge; the kernel (192.0.2.1) is the bridge.
class mdnsAgents : public ::testing::Test {
protected:
    static constexpr const char* bridge = "vqmbr";
    static constexpr const char* ends[2] = {"vqma", "vqmb"};
    static constexpr const char* addresses[2] = {"192.0.2.11", "192.0.2.12"};

    void SetUp() override {
        if (access((std::string(VQ_BINARY_DIR) + "/bin/quillmar").c_str(), X_OK) != 0)
            GTEST_SKIP() << "the quillmar program is not built";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "mdns agent tests skipped: " << why;
        for (const char* tool : {"ethtool", "dig", "python3"})
            if (!haveTool(tool)) GTEST_SKIP() << "mdns agent tests skipped: " << tool << " missing";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (ns.run(std::string("ip link add ") + bridge + " type bridge mcast_snooping 0") != 0)
            GTEST_SKIP() << "mdns agent tests skipped: cannot create a bridge";
        ns.run(std::string("ip link set ") + bridge + " up");
        for (const char* end : ends) {
            const std::string port = std::string(end) + "p";
            if (!ns.addVethPair(end, port, 1500)) GTEST_SKIP() << "cannot create a veth pair";
            ns.run("ip link set " + port + " master " + bridge);
            ns.run("ethtool -K " + port + " tx off rx off >/dev/null 2>&1");
            ns.run(std::string("ethtool -K ") + end + " tx off rx off >/dev/null 2>&1");
        }
        if (ns.run(std::string("ethtool -K ") + bridge + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add 192.0.2.1/24 dev ") + bridge);
        ns.run(std::string("ip route add 224.0.0.0/4 dev ") + bridge);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-mdns-agents-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (int n = 0; n < 2; ++n) {
            const std::string folder = root + "/agent" + std::to_string(n);
            for (const char* sub : {"", "/home", "/run", "/config", "/config/Velotra Quillmar"})
                ::mkdir((folder + sub).c_str(), 0700);
            const int offset = freePortOffset();
            std::ofstream(folder + "/config/Velotra Quillmar/agent.conf")
                << "port_offset = " << offset << "\nserial_ports = none\n";
            agents.push_back(std::make_unique<agentProgram>(ns, folder));
            ASSERT_TRUE(agents.back()->waitListening()) << agents.back()->errors();
            sessions.push_back(std::make_unique<controller>(uint16_t(server::basePort + offset)));
            ASSERT_TRUE(sessions.back()->connected());
        }
    }
    void TearDown() override {
        sessions.clear();
        agents.clear();
        ns.leave();
        if (!root.empty() && !getenv("VQ_KEEP")) shell("rm -rf '" + root + "'");
    }
    // dig's answer section for the question asked of the stack at the address, asked until it
    // holds the text.
    std::string askUntil(const std::string& address, const std::string& question, const std::string& wanted) {
        std::string answer;
        eventually([&] {
            answer = commandOutput("dig +noedns +time=1 +tries=1 +noall +answer -p 5353 @" + address + " " + question +
                                   " 2>&1");
            return answer.find(wanted) != std::string::npos;
        });
        return answer;
    }

    netnsFixture ns;
    std::string root;
    std::vector<std::unique_ptr<agentProgram>> agents;
    std::vector<std::unique_ptr<controller>> sessions;
};

// Both agents ask for "twin" at once: their probes meet, one keeps the name and the other takes
// "twin-2", announces and answers it, raises the event and lists it; the names hold; dig and
// avahi-resolve find each at its own address.
TEST_F(mdnsAgents, twoAgentsAskingForOneNameEndWithTwo) {
    for (int n = 0; n < 2; ++n) {
        controller& c = *sessions[size_t(n)];
        std::string reply;
        ASSERT_TRUE(c.command(std::string("activate if 0 ") + ends[n], reply)) << reply;
        c.ok(std::string("new/e1 ") + ends[n] + " ethernet 02:00:00:00:03:0" + std::to_string(n + 1));
        c.ok(std::string("new/h1 e1 ip ") + addresses[n] + " 192.0.2.1 255.255.255.0");
        ASSERT_TRUE(eventually([&] {
            return shell(std::string("ping -q -c 1 -W 1 ") + addresses[n] + " >/dev/null 2>&1") == 0;
        })) << addresses[n] << " does not answer pings";
    }
    for (auto& c : sessions) ASSERT_NE(c->ok("new/m1 h1 mdns twin").find("/m1"), std::string::npos);
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& c : sessions) out.push_back(listed(c->ok("get m1"), "Hostname"));
        return out;
    };
    const std::set<std::string> wanted{"\"twin\"", "\"twin-2\""};
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually([&] {
        seen = names();
        return std::set<std::string>(seen.begin(), seen.end()) == wanted;
    }, 10000)) << seen[0] << " " << seen[1];
    ASSERT_EQ(std::set<std::string>(seen.begin(), seen.end()), wanted);
    const size_t renamed = seen[0] == "\"twin-2\"" ? 0 : 1, kept = 1 - renamed;
    EXPECT_FALSE(sessions[renamed]->waitEvent("conflict twin twin-2").empty());
    EXPECT_EQ(sessions[renamed]->countEvents("conflict twin twin-2"), 1u);
    EXPECT_EQ(sessions[kept]->countEvents("conflict"), 0u);

    const std::string second = askUntil(addresses[renamed], "twin-2.local A", std::string("\tA\t") + addresses[renamed]);
    EXPECT_EQ(second.rfind("twin-2.local.", 0), 0u) << second;
    EXPECT_NE(second.find(std::string("\tIN\tA\t") + addresses[renamed]), std::string::npos) << second;
    const std::string first = askUntil(addresses[kept], "twin.local A", std::string("\tA\t") + addresses[kept]);
    EXPECT_EQ(first.rfind("twin.local.", 0), 0u) << first;
    EXPECT_NE(first.find(std::string("\tIN\tA\t") + addresses[kept]), std::string::npos) << first;
    // Settled: nothing renames either again.
    sessions[kept]->collect(3000);
    EXPECT_EQ(names(), seen);
    EXPECT_EQ(sessions[kept]->countEvents("conflict"), 0u);
    EXPECT_EQ(sessions[renamed]->countEvents("conflict"), 1u);

    for (const char* tool : {"avahi-daemon", "avahi-resolve", "dbus-daemon", "unshare"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " missing: avahi-resolve not tried";
    avahiOfTheTest avahi(root, bridge);
    ASSERT_TRUE(avahi.running) << readFile(root + "/avahi.log");
    std::string resolved;
    EXPECT_TRUE(eventually([&] {
        resolved = avahi.run("avahi-resolve -4 -n twin-2.local");
        return resolved.find(addresses[renamed]) != std::string::npos;
    })) << resolved << readFile(root + "/avahi.log");
    EXPECT_EQ(resolved, std::string("twin-2.local\t") + addresses[renamed] + "\n");
    EXPECT_EQ(avahi.run("avahi-resolve -4 -n twin.local"), std::string("twin.local\t") + addresses[kept] + "\n");
}

} // namespace
} // namespace vq::test
