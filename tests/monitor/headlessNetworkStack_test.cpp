// A headless run of vqm whose project builds an interface, Ethernet and IP stack on a veth end.
// While its script waits, the kernel peer in a network namespace pings the stack and the agent
// lists its layers; they must be the layers that the equivalent typed lines build on a plain
// agent.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// The layers of "list prot" without instance numbers and addresses in memory: one line per
// layer, its type, its description and the tag below it. Of the interfaces only the test's
// own adapter counts: the host's other adapters come and go with the tests running beside.
std::vector<std::string> layersOf(const std::string& listing, const std::string& adapter) {
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        const std::string layer = m[1].str();
        if (layer.rfind("phy ", 0) == 0 && layer.rfind("phy " + adapter + "/", 0) != 0) continue;
        out.push_back(layer + " on " + m[2].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One command to the agent over UDP (the controller holds its only TCP place): the reply up to
// its end line, or what came before the deadline.
std::string askOverUdp(int port, const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, (command + "\n").data(), command.size() + 1, 0) == ssize_t(command.size() + 1)) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reply.find(okLine) == std::string::npos && reply.find(errorLine) == std::string::npos) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            reply.append(buffer, size_t(got));
        }
    }
    ::close(fd);
    return reply;
}

class headlessNetworkStack : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        if (!toolPresent("ip") || !toolPresent("ping") || !toolPresent("ethtool"))
            GTEST_SKIP() << "needs ip, ping and ethtool";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqns" + id;
        near = "vqns" + id + "a";
        far = "vqns" + id + "b";
        shell("ip netns del " + netns + " >/dev/null 2>&1");
        if (shell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        created = true;
        ASSERT_EQ(shell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        // The agent lists only an adapter with an address; the stack's own address is another.
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        const std::string inside = "ip netns exec " + netns + " ";
        ASSERT_EQ(shell(inside + "ip link set lo up && " + inside + "ip link set " + far + " up && " + inside +
                        "ip addr add 192.0.2.1/24 dev " + far),
                  0);
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (shell(inside + "ethtool -K " + far + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
    }
    void TearDown() override {
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    // A home whose agent settings name the port offset.
    std::string makeHome(const std::string& name, int offset) {
        const std::string home = root + "/" + name;
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
        return home;
    }
    bool peerPings() {
        return shell("ip netns exec " + netns + " ping -c 1 -W 1 192.0.2.10 >/dev/null 2>&1") == 0;
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far;
    bool created = false;
};

TEST_F(headlessNetworkStack, theProjectBuildsTheLayersOfItsNewLinesAndTheStackAnswersPings) {
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const int port = 2105 + offset;
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\nQueue_In_Size=300\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n"));
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(port) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // The script reads the two pushed settings back, then waits for the test's word, which comes
    // on every path below however long the stack takes to be built and pinged.
    const std::string word = project + "checked.txt";
    writeFile(project + "s.lua",
              "function main()\n"
              "  print(get('A_" + near + "', 'Queue_In_Size'), get('A_ip1', 'Avoid_L3_Overlapping'))\n"
              "  local f = io.open('" + word + "', 'r')\n"
              "  while not f do\n"
              "    sleep(50)\n"
              "    f = io.open('" + word + "', 'r')\n"
              "  end\n"
              "  print(f:read('*a'))\n"
              "  f:close()\n"
              "end\n");

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    // The script runs once the configuration is applied; the ip layer's ICMP is the last one.
    std::string listing;
    const bool built = within(30000, [&] {
        listing = askOverUdp(port, "list prot");
        return listing.find("/ip1-icmp") != std::string::npos;
    });
    const bool pinged = built && within(10000, [&] { return peerPings(); });
    // Whole or not at all: the script may look at any moment.
    writeFile(word + ".part", pinged ? "pinged" : "not pinged");
    std::filesystem::rename(word + ".part", word);
    const int status = vqm.wait(60000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    ASSERT_TRUE(built) << listing;
    EXPECT_TRUE(pinged) << "the stack does not answer the peer's ping";
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\n" +
                       "300\t0\n"
                       "pinged\n"
                       "done (0) <= " + script + "\n");
    const std::vector<std::string> applied = layersOf(listing, near);

    // The same stack typed on a plain agent, on the same adapter once vqm let it go.
    const int plainOffset = freePortOffset();
    ASSERT_GT(plainOffset, 0);
    const std::string plainHome = makeHome("homeB", plainOffset);
    shellChild agent("env HOME='" + plainHome + "' XDG_RUNTIME_DIR='" + plainHome + "/run' " +
                     std::string(VQ_BINARY_DIR) + "/bin/quillmar >" + root + "/agentOut 2>" + root + "/agentErr");
    ASSERT_TRUE(within(20000, [&] { return readWholeFile(root + "/agentOut").find("listening on") != std::string::npos; }))
        << readWholeFile(root + "/agentOut") << readWholeFile(root + "/agentErr");
    tcpClient typed(uint16_t(2105 + plainOffset));
    ASSERT_TRUE(typed.isConnected());
    for (const std::string& line : {"activate if 0 \"" + near + "\"", "new/\"e1\" \"" + near + "\" ethernet 02:00:00:00:00:10",
                                    std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0")}) {
        ASSERT_TRUE(typed.send(line + "\n"));
        // Event lines of the interface may come before the reply: read up to its end line.
        const std::string reply = typed.readUntil(okLine);
        ASSERT_NE(reply.find(okLine), std::string::npos) << line << " => " << reply;
    }
    ASSERT_TRUE(typed.send("list prot\n"));
    const std::vector<std::string> expected = layersOf(typed.readUntil(okLine), near);
    EXPECT_TRUE(within(10000, [&] { return peerPings(); })) << "the typed stack does not answer pings";
    typed.close();
    agent.stop();
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(applied, expected) << listing;
}

} // namespace
} // namespace vq::test
