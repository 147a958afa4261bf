// IPv6 over low-power radios between two agent programs (lwIP keeps its 6LoWPAN and BLE state once
// per process, so each node is an agent of its own): 802154/6lowpan/ipv6 and ble/6lobtle/ipv6
// stacks on the two ends of a veth pair in a network namespace of the test's own, and
// 802154/6lowpan/ipv6 stacks on two paired CC2531 simulators. Pings pass; tcpdump and tshark read
// the frames on the wire and the layers' capture files. Needs root; skipped otherwise.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "link/linkTestUtil.h"
#include "sim/cc2531Simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

extern char** environ;

namespace vq::test {
namespace {

using vq::sim::cc2531Simulator;
using vq::sim::ptySimulator;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of one line "<mode> <id> <name> <value>" of a "get" listing.
std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return value.empty() ? value : value.substr(1);
    }
    return std::string();
}

// A controller's session: command lines, their replies, and the events that come meanwhile.
class controller {
public:
    explicit controller(uint16_t port) : link(port) {}
    bool connected() const { return link.isConnected(); }
    std::string ok(const std::string& line) {
        std::string reply;
        bool good = command(line, reply);
        EXPECT_TRUE(good) << line << " => " << reply;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }
    bool command(const std::string& line, std::string& reply) {
        if (!link.send(line + "\n")) return false;
        for (;;) {
            std::string block;
            int kind = readBlock(block);
            if (kind < 0) return false;
            if (kind == 0) continue;
            reply = block;
            return kind == 1;
        }
    }
    std::string waitEvent(const std::string& text, int ms = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& e : events)
                if (e.find(text) != std::string::npos) return e;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return std::string();
            std::string block;
            readBlock(block, left);
        }
    }

private:
    // 0 an event (kept), 1 "ok", 2 "error", -1 nothing in time.
    int readBlock(std::string& text, int ms = waitMs) {
        std::string block = link.readUntil("-!-!-!-!-\n", ms);
        for (auto [marker, kind] : {std::pair{eventLine, 0}, {okLine, 1}, {errorLine, 2}}) {
            if (block.size() >= marker.size() &&
                block.compare(block.size() - marker.size(), marker.size(), marker) == 0) {
                text = block.substr(0, block.size() - marker.size());
                if (kind == 0) events.push_back(text);
                return kind;
            }
        }
        return -1;
    }

    tcpClient link;
    std::vector<std::string> events;
};

// The agent program with a settings folder of its own ($XDG_CONFIG_HOME and $HOME in the folder),
// started in the caller's network namespace and stopped with SIGTERM.
class agentProgram {
public:
    agentProgram(const std::string& folder, const std::string& serialPorts) : folder(folder) {
        offset = freePortOffset();
        const std::string settings = folder + "/config/Velotra Quillmar";
        shell("mkdir -p '" + settings + "'");
        const std::string conf = settings + "/agent.conf";
        std::ofstream(conf) << "port_offset = " << offset << "\nserial_ports = " << serialPorts << "\n";
        chmod(conf.c_str(), 0600);

        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0)
                environment.emplace_back(*e);
        environment.push_back("XDG_CONFIG_HOME=" + folder + "/config");
        environment.push_back("HOME=" + folder);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = folder + "/agent.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string path = program();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        listening = pid > 0 && eventually([&] { return readFile(log).find("listening on") != std::string::npos; },
                                          30000);
    }
    ~agentProgram() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    static std::string program() { return std::string(VQ_BINARY_DIR) + "/bin/quillmar"; }
    uint16_t port() const { return uint16_t(server::basePort + offset); }
    std::string log() const { return readFile(folder + "/agent.log"); }

    bool listening = false;

private:
    std::string folder;
    int offset = 0;
    pid_t pid = -1;
};

// A program started through the shell and ended with SIGTERM.
class child {
public:
    explicit child(const std::string& shellCommand) {
        std::string line = "exec " + shellCommand;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    }
    ~child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

class radioAgents : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(agentProgram::program().c_str(), X_OK) != 0) GTEST_SKIP() << "quillmar is not built";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "radio agent tests skipped: " << why;
        if (shell("command -v tcpdump >/dev/null && command -v tshark >/dev/null") != 0)
            GTEST_SKIP() << "tcpdump or tshark missing";
        ns.run("ip link set lo up");
        if (!ns.addVethPair("vqa", "vqb", 1500)) GTEST_SKIP() << "cannot create a veth pair";
        // The kernel says nothing on the link: the captures hold only what the agents send.
        ns.run("sysctl -qw net.ipv6.conf.vqa.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.vqb.disable_ipv6=1");
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        char pattern[] = "/tmp/vq-radio-agents-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override {
        sessions.clear();
        agents.clear();
        ns.leave();
        if (!folder.empty() && !getenv("VQ_KEEP")) shell("rm -rf '" + folder + "'");
    }
    // Two agents probing the given ports ("none" for no serial devices).
    void startAgents(const std::string& portsA, const std::string& portsB) {
        for (const std::string& ports : {portsA, portsB}) {
            agents.push_back(std::make_unique<agentProgram>(folder + "/agent" + std::to_string(agents.size()), ports));
            ASSERT_TRUE(agents.back()->listening) << agents.back()->log();
            sessions.push_back(std::make_unique<controller>(agents.back()->port()));
            ASSERT_TRUE(sessions.back()->connected());
            // The interface list answers once the agent's serial probes have ended.
            sessions.back()->ok("list if");
        }
    }
    // Pings from node 0 until a result comes (the addresses pass duplicate detection first).
    bool pingPasses(const std::string& target) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::string id = sessions[0]->ok("query h1 \"Ping\" " + target);
            if (id.empty()) return false;
            if (!sessions[0]->waitEvent("pingResult " + id + " ", 1500).empty()) return true;
        }
        return false;
    }
    std::string tshark(const std::string& file, const std::string& options) {
        return commandOutput("tshark -r '" + file + "' " + options + " 2>/dev/null");
    }

    netnsFixture ns;
    std::string folder;
    std::vector<std::unique_ptr<agentProgram>> agents;
    std::vector<std::unique_ptr<controller>> sessions;
};

// ethernet / 802154 / 6lowpan / ipv6 on both ends of the veth pair: a ping passes; the wire carries
// EtherType 0x809A frames that tshark reads as IEEE 802.15.4 with a valid FCS and 6LoWPAN inside;
// frames to another short address do not reach the 802.15.4 layer of node 2, whose capture file
// (link type 195) tshark reads; the 6lowpan layer lists the address and PAN of the 802.15.4 layer.
TEST_F(radioAgents, ieee802154OverEthernet) {
    ASSERT_NO_FATAL_FAILURE(startAgents("none", "none"));
    const char* ends[] = {"vqa", "vqb"};
    for (int n = 1; n <= 2; ++n) {
        controller& c = *sessions[size_t(n - 1)];
        const std::string node = std::to_string(n);
        c.ok(std::string("activate if 0 ") + ends[n - 1]);
        c.ok(std::string("new/e1 ") + ends[n - 1] + " ethernet 02:00:00:00:00:0" + node);
        c.ok("new/r1 e1 802154 02:00:00:00:00:0" + node + " " + node + " 1911 11");
        c.ok("new/l1 r1 6lowpan");
        c.ok("new/h1 l1 ipv6 fd00::ff:fe00:" + node + "/64");
    }
    const std::string wire = folder + "/wire.pcap", wireLog = folder + "/tcpdump.log";
    child tcpdump("tcpdump -n -U -Z root -i vqb -w '" + wire + "' 2>'" + wireLog + "'");
    ASSERT_TRUE(eventually([&] { return readFile(wireLog).find("listening on") != std::string::npos; }));

    ASSERT_TRUE(pingPasses("fd00::ff:fe00:2"));
    EXPECT_EQ(listed(sessions[0]->ok("get l1"), "Address"), "1");
    EXPECT_EQ(listed(sessions[0]->ok("get l1"), "PanId"), "1911");

    // Frames to short address 3 leave node 1 and stop at node 2's filter.
    sessions[1]->ok("set r1 \"PCAP_Filename\" node2.pcap");
    EXPECT_EQ(sessions[1]->ok("query r1 \"Start_PCAP\""), "started");
    sessions[0]->ok("query h1 \"Ping\" fd00::ff:fe00:3");
    EXPECT_TRUE(pingPasses("fd00::ff:fe00:2"));
    ASSERT_TRUE(eventually([&] { return !tshark(wire, "-Y 'wpan.dst16 == 0x0003'").empty(); }));
    EXPECT_EQ(sessions[1]->ok("query r1 \"Stop_PCAP\""), "stopped");
    tcpdump.stop();

    const std::string onWire = tshark(wire, "-Y 'eth.type == 0x809a && icmpv6' -T fields -e wpan.dst16 -e wpan.src16 "
                                            "-e wpan.fcs_ok -e ipv6.src -e ipv6.dst -e icmpv6.type");
    EXPECT_NE(onWire.find("0x0002\t0x0001\t1\tfd00::ff:fe00:1\tfd00::ff:fe00:2\t128"), std::string::npos) << onWire;
    EXPECT_NE(onWire.find("0x0001\t0x0002\t1\tfd00::ff:fe00:2\tfd00::ff:fe00:1\t129"), std::string::npos) << onWire;
    EXPECT_NE(onWire.find("0x0003\t0x0001\t1\tfd00::ff:fe00:1\tfd00::ff:fe00:3\t128"), std::string::npos) << onWire;

    const std::string captured = listed(sessions[1]->ok("get r1"), "PCAP_TempFilename");
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(readFile(captured).substr(20, 4), std::string("\xC3\x00\x00\x00", 4)) << "link type 195";
    const std::string atNode2 = tshark(captured, "-T fields -e wpan.dst16 -e wpan.fcs_ok -e icmpv6.type");
    EXPECT_NE(atNode2.find("0x0002\t1\t128"), std::string::npos) << atNode2;
    EXPECT_EQ(atNode2.find("0x0003"), std::string::npos) << atNode2;
}

// An 802.15.4 layer named with eight bytes sends with that extended address, and a link-local
// IPv6 layer above it takes its interface identifier from it with the universal/local bit
// inverted (RFC 4944): a two-byte datagram between the link-local addresses, whose frame Ethernet
// pads, arrives after neighbour resolution, and tshark reads on the wire the configured extended
// sources and the IPv6 sources that the compressed headers left out.
TEST_F(radioAgents, eightByteRadioAddressesReachTheFramesAndTheLinkLocalAddresses) {
    ASSERT_NO_FATAL_FAILURE(startAgents("none", "none"));
    const char* ends[] = {"vqa", "vqb"};
    for (int n = 1; n <= 2; ++n) {
        controller& c = *sessions[size_t(n - 1)];
        const std::string node = std::to_string(n);
        c.ok(std::string("activate if 0 ") + ends[n - 1]);
        c.ok(std::string("new/e1 ") + ends[n - 1] + " ethernet 02:00:00:00:00:0" + node);
        c.ok("new/r1 e1 802154 12:34:56:78:9a:bc:de:0" + node + " " + node + " 1911 11");
        c.ok("new/l1 r1 6lowpan");
        c.ok("new/h1 l1 ipv6 \"Link-Local\"");
        c.ok("new/u1 h1 udp 5000");
    }
    const std::string wire = folder + "/wire.pcap", wireLog = folder + "/tcpdump.log";
    child tcpdump("tcpdump -n -U -Z root -i vqb -w '" + wire + "' 2>'" + wireLog + "'");
    ASSERT_TRUE(eventually([&] { return readFile(wireLog).find("listening on") != std::string::npos; }));

    // Datagrams sent before duplicate-address detection has passed do not leave.
    bool arrived = false;
    for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
        std::string reply;
        sessions[0]->command("query u1 \"Send,6869,fe80::1034:5678:9abc:de02,5000\"", reply);
        arrived = !sessions[1]->waitEvent("data 6869", 1500).empty();
    }
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(eventually([&] { return !tshark(wire, "-Y 'udp'").empty(); }));
    tcpdump.stop();

    const std::string datagrams = tshark(wire, "-Y 'udp' -T fields -e wpan.src64 -e wpan.dst64 -e ipv6.src -e ipv6.dst");
    EXPECT_NE(datagrams.find("12:34:56:78:9a:bc:de:01\t12:34:56:78:9a:bc:de:02\tfe80::1034:5678:9abc:de01\t"
                             "fe80::1034:5678:9abc:de02\n"),
              std::string::npos)
        << datagrams;
    const std::string adverts = tshark(wire, "-Y 'icmpv6.type == 136' -T fields -e wpan.src64 -e ipv6.src "
                                             "-e icmpv6.nd.na.target_address");
    EXPECT_NE(adverts.find("12:34:56:78:9a:bc:de:02\tfe80::1034:5678:9abc:de02\tfe80::1034:5678:9abc:de02\n"),
              std::string::npos)
        << adverts;
}

// ethernet / ble / 6lobtle / ipv6 on both ends: pings pass through the BLE link header, which
// tshark reads in node 2's capture file (link type 251) as BLE data with L2CAP on channel 0x0040.
TEST_F(radioAgents, bleOverEthernet) {
    ASSERT_NO_FATAL_FAILURE(startAgents("none", "none"));
    const char* ends[] = {"vqa", "vqb"};
    for (int n = 1; n <= 2; ++n) {
        controller& c = *sessions[size_t(n - 1)];
        const std::string node = std::to_string(n), peer = std::to_string(3 - n);
        c.ok(std::string("activate if 0 ") + ends[n - 1]);
        c.ok(std::string("new/e1 ") + ends[n - 1] + " ethernet 02:00:00:00:00:0" + node);
        c.ok("new/b1 e1 ble 02:00:00:00:00:0" + node);
        c.ok("set b1 \"Dest_BD_Address\" 02:00:00:00:00:0" + peer);
        c.ok("new/l1 b1 6lobtle");
        c.ok("new/h1 l1 ipv6 fd00::" + node + "/64");
    }
    sessions[1]->ok("set b1 \"PCAP_Filename\" ble.pcap");
    EXPECT_EQ(sessions[1]->ok("query b1 \"Start_PCAP\""), "started");
    ASSERT_TRUE(pingPasses("fd00::2"));
    EXPECT_EQ(sessions[1]->ok("query b1 \"Stop_PCAP\""), "stopped");
    EXPECT_EQ(listed(sessions[0]->ok("get h1"), "State"), "down") << "BLE over Ethernet has no L2CAP channel";

    const std::string captured = listed(sessions[1]->ok("get b1"), "PCAP_TempFilename");
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(readFile(captured).substr(20, 4), std::string("\xFB\x00\x00\x00", 4)) << "link type 251";
    const std::string decoded = tshark(captured, "-T fields -e btle.data_header.llid -e btl2cap.cid");
    EXPECT_NE(decoded.find("2\t0x0040"), std::string::npos) << decoded;
}

// 802154 / 6lowpan / ipv6 on two paired CC2531 simulators, one per agent, with noise before frames
// and frames cut in pieces: the dongle gets the Part's configuration, addresses (06 05 04 FF FF 03
// 02 01 for 01:02:03:04:05:06) and MAC start; a ping passes; with "FEC_Level" 3 every data request
// goes out three times; with a Mirror on the veth end, tcpdump on the other end sees the frames
// behind EtherType 0x809A.
TEST_F(radioAgents, pingOverPairedCC2531Dongles) {
    const ptySimulator::options noisy{true, 20, true, 3};
    cc2531Simulator first(noisy), second(noisy);
    ASSERT_TRUE(first.start() && second.start());
    first.pair(second);
    ASSERT_NO_FATAL_FAILURE(startAgents(first.path(), second.path()));
    const std::string dongle = "\"CC2531+IEEE802-15-4+1\"";
    for (int n = 1; n <= 2; ++n) {
        controller& c = *sessions[size_t(n - 1)];
        const std::string node = std::to_string(n);
        EXPECT_NE(c.ok("list if").find("CC2531+IEEE802-15-4+1"), std::string::npos);
        c.ok("new/r1 " + dongle + " 802154 01:02:03:04:05:0" + std::to_string(5 + n) + " " + node + " 1911 11");
        c.ok("new/l1 r1 6lowpan");
        c.ok("new/h1 l1 ipv6 fd00::ff:fe00:" + node + "/64");
    }
    std::string start = "23 22 03 00 00 00 00 77 07 0B 00 0F 0F";
    for (int i = 13; i < 38; ++i) start += " 00";
    ASSERT_TRUE(first.waitCommand(start));
    const std::vector<std::string> commands = first.commands();
    const std::vector<std::string> setUp = {"00 22 02",          "01 22 01 01",       "03 27 06 00 02 01",
                                            "02 22 09 51 01",    "02 22 09 52 01",    "02 22 09 E0 F5",
                                            "02 22 09 E1 1A",    "03 22 09 53 01 00", "03 22 09 50 77 07",
                                            "09 22 09 E2 06 05 04 FF FF 03 02 01", start};
    auto from = std::find(commands.begin(), commands.end(), "00 22 02");
    ASSERT_NE(from, commands.end());
    EXPECT_EQ(std::vector<std::string>(from, from + long(std::min<size_t>(setUp.size(), size_t(commands.end() - from)))),
              setUp);
    EXPECT_EQ(commands.front(), "00 21 02") << "the probe's version request";

    ASSERT_TRUE(pingPasses("fd00::ff:fe00:2"));

    sessions[0]->ok("set " + dongle + " \"FEC_Level\" 3");
    sessions[0]->ok("activate if 0 vqa");
    sessions[0]->ok("set " + dongle + " \"Mirror\" vqa");
    const std::string wire = folder + "/mirror.pcap", wireLog = folder + "/tcpdump.log";
    child tcpdump("tcpdump -n -U -Z root -i vqb -w '" + wire + "' 'ether proto 0x809a' 2>'" + wireLog + "'");
    ASSERT_TRUE(eventually([&] { return readFile(wireLog).find("listening on") != std::string::npos; }));
    const size_t before = first.dataRequests().size();
    ASSERT_TRUE(pingPasses("fd00::ff:fe00:2"));
    ASSERT_TRUE(eventually([&] { return tshark(wire, "-Y icmpv6.type==129").size() > 0; }));
    tcpdump.stop();

    // Three requests in a row for every frame.
    auto requests = first.dataRequests();
    ASSERT_GE(requests.size(), before + 3);
    std::vector<std::vector<uint8_t>> sent(requests.begin() + long(before), requests.end());
    ASSERT_EQ(sent.size() % 3, 0u);
    for (size_t i = 0; i < sent.size(); i += 3) {
        EXPECT_EQ(sent[i], sent[i + 1]);
        EXPECT_EQ(sent[i], sent[i + 2]);
    }
    const std::string mirrored = tshark(wire, "-T fields -e eth.type -e wpan.fcs_ok -e icmpv6.type");
    EXPECT_NE(mirrored.find("0x809a\t1\t128"), std::string::npos) << "sent: " << mirrored;
    EXPECT_NE(mirrored.find("0x809a\t1\t129"), std::string::npos) << "received: " << mirrored;
}

} // namespace
} // namespace vq::test
