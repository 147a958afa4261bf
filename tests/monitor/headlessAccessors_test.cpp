// A headless run of vqm whose script reaches an interface of a second agent (quillmar) through
// the accessors generated from the layer types. Both programs run in a network namespace of the
// test's own, where the interface is one end of a veth pair; the host's interfaces stay as they
// are.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "link/linkTestUtil.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vq::test {
namespace {

std::string makeHome(const std::string& folder, int portOffset) {
    std::filesystem::create_directories(folder + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(folder + "/run");
    ::chmod((folder + "/run").c_str(), 0700);
    tempHome::writeFile(folder + "/.config/Velotra Quillmar/agent.conf",
                        "port_offset = " + std::to_string(portOffset) + "\nserial_ports = none\n");
    return folder;
}

class headlessAccessors : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        const std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << why;
        near = ns.slotName("vqga") + "a";
        ASSERT_EQ(ns.run("ip link set lo up"), 0);
        ASSERT_TRUE(ns.addVethPair(near, ns.slotName("vqga") + "b", 1500));
        ASSERT_EQ(ns.run("ip addr add " + ns.address(1) + "/24 dev " + near), 0);
        // The programs started from here on live in the namespace.
        ASSERT_TRUE(ns.enter());
    }
    void TearDown() override {
        ns.leave();
        tempHome::TearDown();
    }
    std::string bin(const char* name) { return std::string(VQ_BINARY_DIR) + "/bin/" + name; }

    netnsFixture ns;
    std::string near;
};

TEST_F(headlessAccessors, generatedAccessorsSetReadAndCountOnAnInterfaceOfASecondAgent) {
    const int offsetA = freePortOffset();
    int offsetB = freePortOffset();
    while (offsetB == offsetA) offsetB = freePortOffset();
    const std::string homeA = makeHome(root + "/homeA", offsetA);
    const std::string homeB = makeHome(root + "/homeB", offsetB);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "b.cfg", "-!-!-!-!-\n"
                                 "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
                                 "Group_Name:STACK\n"
                                 "Type:config\n"
                                 "Name=cfgB\n"
                                 "-!-!-!-!-\n"
                                 "-!-!-!-!-\n"
                                 "0,418,199,0,255,0,interface,phy,80,25,-1,1,1\n"
                                 "Group_Name:STACK\n"
                                 "Type:phy\n"
                                 "Name=" + near + "\n"
                                 "Exact_Match=1\n"
                                 "-!-!-!-!-\n");
    writeFile(project + "p.prj",
              "2105\n1\nb.cfg\nB\n127.0.0.1:" + std::to_string(2105 + offsetB) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    const std::string layer = "'B_" + near + "'";
    writeFile(project + "s.lua",
              "function main()\n"
              "  print(setPhyQueueInSize(" + layer + ", 321), getPhyQueueInSize(" + layer + "))\n"
              "  print(type(getStatsPhyDownstreamPacketCount(" + layer + ")))\n"
              "  print(pcall(setPhyQueueInSize, " + layer + "))\n"
              "  print(type(getPhyDestinationPeer), type(setPhyDestinationPeer))\n"
              "  print(type(setImpairRXLoss), type(getUdpDestPort))\n"
              "end\n");

    shellChild second("env HOME='" + homeB + "' XDG_RUNTIME_DIR='" + homeB + "/run' " + bin("quillmar") + " >" + root +
                      "/b.out 2>" + root + "/b.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));
    shellChild vqm("env HOME='" + homeA + "' XDG_RUNTIME_DIR='" + homeA + "/run' " + bin("vqm") + " -silent " +
                   project + "p.prj >" + root + "/out 2>" + root + "/err");
    const int status = vqm.wait(60000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\n" +
                       "true\t321\n"
                       "number\n"
                       "false\tsetPhyQueueInSize: incorrect number of arguments\n"
                       "function\tnil\n"
                       "function\tfunction\n"
                       "done (0) <= " + script + "\n");

    // The second agent's interface layer kept the value.
    tcpClient c(uint16_t(2105 + offsetB));
    c.send("get prot\n");
    const std::string tags = c.readUntil(okLine);
    c.send("get \"" + near + "\" \"Queue_In_Size\"\n");
    const std::string kept = c.readUntil(okLine);
    EXPECT_NE(kept.find("321"), std::string::npos) << kept << tags;
}

// A destination port out of range from a script, through the generated setter and through set:
// the agent refuses it, the call answers false with the reason and the port set before stays.
TEST_F(headlessAccessors, aDestinationPortOutOfRangeFailsInTheScriptAndThePortStays) {
    const int offset = freePortOffset();
    const std::string home = makeHome(root + "/homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "a.cfg", block(0, -1, "phy", near, "Exact_Match=1\n") +
                                     block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:11\nUse_Physical_L2=0\n") +
                                     block(2, 1, "ip", "ip1",
                                           "DHCP=0\nAddress=" + ns.address(10) +
                                               "\nMask=255.255.255.0\nAvoid_L3_Overlapping=0\n") +
                                     block(3, 2, "udp", "u1", "Port=7001\nDest_Port=9001\n"));
    writeFile(project + "p.prj",
              "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua",
              "function main()\n"
              "  print(getUdpDestPort('A_u1'))\n"
              "  print(setUdpDestPort('A_u1', 70000))\n"
              "  print(setUdpDestPort('A_u1', -1))\n"
              "  print(set('A_u1', 'Dest_Port', 99999))\n"
              "  print(getUdpDestPort('A_u1'))\n"
              "  print(setUdpDestPort('A_u1', 65535), getUdpDestPort('A_u1'))\n"
              "end\n");
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + bin("vqm") + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    const int status = vqm.wait(60000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\n" +
                       "9001\n"
                       "false\tA_u1: Dest_Port=70000 refused\n"
                       "false\tA_u1: Dest_Port=-1 refused\n"
                       "false\tA_u1: Dest_Port=99999 refused\n"
                       "9001\n"
                       "true\t65535\n"
                       "done (0) <= " + script + "\n")
        << readWholeFile(root + "/err");
}

} // namespace
} // namespace vq::test
