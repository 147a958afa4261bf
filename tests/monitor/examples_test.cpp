// The examples that ship with the controller, run as a user runs them: `vqm -silent` on the
// example's own project against the built-in agent, inside a network namespace of the test's
// own where the loopback adapter VQM (192.168.21.5) leads to the host's end (192.168.21.1) in a
// second namespace. The peer there checks what the example did.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

class examples : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!toolPresent("ip") || !toolPresent("ethtool") || !toolPresent("socat"))
            GTEST_SKIP() << "needs ip, ethtool and socat";
        const std::string id = std::to_string(getpid());
        agentNs = "vqex" + id + "a";
        peerNs = "vqex" + id + "b";
        for (const std::string& ns : {agentNs, peerNs}) {
            shell("ip netns del " + ns + " >/dev/null 2>&1");
            if (shell("ip netns add " + ns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
            created.push_back(ns);
            ASSERT_EQ(inside(ns, "ip link set lo up"), 0);
        }
        ASSERT_EQ(inside(agentNs, "ip link add VQM type veth peer name vqmhost netns " + peerNs), 0);
        ASSERT_EQ(inside(agentNs, "ip addr add 192.168.21.5/24 dev VQM && ip netns exec " + agentNs +
                                      " ip link set VQM up"),
                  0);
        ASSERT_EQ(inside(peerNs, "ip addr add 192.168.21.1/24 dev vqmhost && ip netns exec " + peerNs +
                                     " ip link set vqmhost up"),
                  0);
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (inside(peerNs, "ethtool -K vqmhost tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
        inside(agentNs, "ethtool -K VQM tx off rx off >/dev/null 2>&1");

        // The built-in agent on its own port 2105 (the namespace's loopback is the test's alone).
        home = root + "/home";
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = 0\nserial_ports = none\nvirtual_media = 1\n");
    }
    void TearDown() override {
        for (const std::string& ns : created) shell("ip netns del " + ns + " >/dev/null 2>&1");
        tempHome::TearDown();
    }
    int inside(const std::string& ns, const std::string& command) {
        return shell("ip netns exec " + ns + " sh -c '" + command + "'");
    }
    // A copy of the example's folder, as the home folder holds it.
    std::string copyExample(const std::string& name) {
        const std::string target = root + "/examples/" + name;
        std::filesystem::create_directories(target);
        std::filesystem::copy(std::string(VQ_SOURCE_DIR) + "/ui/resources/examples/" + name, target,
                              std::filesystem::copy_options::recursive);
        return target;
    }
    // Runs `vqm -silent` on the example's project in the agent's namespace; its exit status.
    int runExample(const std::string& name, const std::string& project, int ms = 90000) {
        const std::string folder = copyExample(name);
        shellChild vqm("ip netns exec " + agentNs + " env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " +
                       std::string(VQ_BINARY_DIR) + "/bin/vqm -silent '" + folder + "/" + project + "' >" + root +
                       "/out 2>" + root + "/err");
        return vqm.wait(ms);
    }
    std::string output() { return readWholeFile(root + "/out") + readWholeFile(root + "/err"); }

    std::string agentNs, peerNs, home;
    std::vector<std::string> created;
};

// UdpSender: the datagrams arrive at the host's end, from the stack's address and port.
TEST_F(examples, udpSenderSendsItsDatagramsToTheHostsEnd) {
    const std::string received = root + "/received.txt";
    shellChild receiver("ip netns exec " + peerNs + " socat -u UDP4-RECVFROM:5001,fork,sourceport=5000,range=192.168.21.10/32"
                        " OPEN:" + received + ",creat,append");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -lun | grep -q :5001") == 0; }));
    const int status = runExample("UdpSender", "UdpSender.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("UdpSender sent 10 datagrams to 192.168.21.1:5001"), std::string::npos) << output();
    std::string text;
    within(5000, [&] { return (text = readWholeFile(received)).find("datagram 10\n") != std::string::npos; });
    EXPECT_NE(text.find("UdpSender datagram 10\n"), std::string::npos) << text;
    // The first may wait for the address resolution; the rest all arrive.
    int count = 0;
    for (size_t at = text.find("UdpSender datagram "); at != std::string::npos; at = text.find("UdpSender datagram ", at + 1))
        ++count;
    EXPECT_GE(count, 9) << text;
}

// TcpClient: a server on the host's end takes the connection and reads the three lines.
TEST_F(examples, tcpClientConnectsAndSendsItsLines) {
    const std::string received = root + "/received.txt";
    shellChild server("ip netns exec " + peerNs + " socat -u TCP4-LISTEN:7000,reuseaddr,range=192.168.21.11/32 OPEN:" +
                      received + ",creat,append");
    ASSERT_TRUE(within(5000, [&] { return inside(peerNs, "ss -ltn | grep -q :7000") == 0; }));
    const int status = runExample("TcpClient", "TcpClient.prj");
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(output().find("TcpClient sent 3 lines to 192.168.21.1:7000"), std::string::npos) << output();
    std::string text;
    within(5000, [&] { return (text = readWholeFile(received)).find("line 3\n") != std::string::npos; });
    EXPECT_EQ(text, "TcpClient line 1\nTcpClient line 2\nTcpClient line 3\n") << output();
}

} // namespace
} // namespace vq::test
