// A headless run of vqm whose script commands a real interface: a veth pair with its peer end in
// a network namespace, where tcpdump captures what the script sends. The script also builds and
// saves its configuration.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

class headlessVethScript : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        if (!toolPresent("tcpdump") || !toolPresent("ip")) GTEST_SKIP() << "needs tcpdump and ip";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqhs" + id;
        near = "vqhs" + id + "a";
        far = "vqhs" + id + "b";
        shell("ip netns del " + netns + " >/dev/null 2>&1");
        if (shell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        created = true;
        ASSERT_EQ(shell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        ASSERT_EQ(shell("ip netns exec " + netns + " ip link set " + far + " up"), 0);
    }
    void TearDown() override {
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far;
    bool created = false;
};

TEST_F(headlessVethScript, aScriptSendsAFrameOnTheWireAndBuildsAndSavesItsConfiguration) {
    const int offset = freePortOffset();
    const std::string home = root + "/homeA";
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    writeFile(home + "/.config/Velotra Quillmar/agent.conf",
              "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "a.cfg", "-!-!-!-!-\n"
                                 "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
                                 "Group_Name:STACK\n"
                                 "Type:config\n"
                                 "Name=cfgA\n"
                                 "-!-!-!-!-\n"
                                 "-!-!-!-!-\n"
                                 "0,418,199,0,255,0,interface,phy,80,25,-1,1,1\n"
                                 "Group_Name:STACK\n"
                                 "Type:phy\n"
                                 "Name=" + near + "\n"
                                 "Exact_Match=1\n"
                                 "-!-!-!-!-\n");
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // A broadcast frame of a local experimental type; the data of send ends at a zero byte.
    std::string frame = "\xff\xff\xff\xff\xff\xff\x02\x11\x22\x33\x44\x55\x88\xb5" "frame sent by a script";
    frame.resize(60, 'x');
    std::string bytes;
    for (unsigned char c : frame) bytes += "\\" + std::to_string(c);
    const std::string saved = root + "/saved.txt";
    writeFile(project + "s.lua",
              "function main()\n"
              "  print(send('A_" + near + "', '" + bytes + "'))\n"
              "  print(newElement('A', 'cfgN', '" + near + "', 'config', ''))\n"
              "  print(saveCfg('A', '" + saved + "'))\n"
              "  print(call == sipInvite, tearDown == sipBye, qosStart == recorderStartPESQ, ttsStart == playerStart)\n"
              "  print(pcall(timerAdd, 'A_cfgA', 1000, 'tick', '', TRUE, FALSE))\n"
              "end\n");

    capture wire(root, far, netns);
    ASSERT_TRUE(wire.ready) << readWholeFile(root + "/" + far + ".log");
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    const int status = vqm.wait(60000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\n" +
                       "ok\n"
                       "true\n"
                       "true\n"
                       "true\ttrue\ttrue\ttrue\n"
                       "false\ttimerAdd: cannot find element A_cfgA\n"
                       "done (0) <= " + script + "\n");

    // The frame reached the peer end byte for byte.
    EXPECT_TRUE(within(5000, [&] { return readWholeFile(wire.file).find(frame) != std::string::npos; }));
    wire.stop();

    // The saved configuration holds the new layer's definition as the agent gave it.
    const std::string text = readWholeFile(saved);
    EXPECT_NE(text.find("cfgN"), std::string::npos) << text;
    EXPECT_NE(text.find("cfgA"), std::string::npos) << text;
}

// Frames full of zero bytes, as binary protocols send them, leave whole: every byte the script
// gave, none cut at the first zero.
TEST_F(headlessVethScript, aScriptSendsEveryByteOfItsDataZeroBytesIncluded) {
    const int offset = freePortOffset();
    const std::string home = root + "/homeA";
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    writeFile(home + "/.config/Velotra Quillmar/agent.conf",
              "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "a.cfg", "-!-!-!-!-\n"
                                 "0,418,199,0,255,0,interface,phy,80,25,-1,1,1\n"
                                 "Group_Name:STACK\n"
                                 "Type:phy\n"
                                 "Name=" + near + "\n"
                                 "Exact_Match=1\n"
                                 "-!-!-!-!-\n");
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    const std::string header("\xff\xff\xff\xff\xff\xff\x02\x11\x22\x33\x44\x55\x88\xb5", 14);
    const std::vector<std::string> payloads = {
        std::string("A\0B\0C", 5),
        std::string("\xff\0\x01", 3),
        std::string("\0\0\0zero first", 13),
    };
    std::vector<std::string> frames;
    std::string script = "function main()\n";
    for (size_t i = 0; i < payloads.size(); ++i) {
        std::string frame = header + char('0' + i) + payloads[i];
        frame.resize(60, '\0');   // zero bytes to the end of the frame too
        frames.push_back(frame);
        std::string bytes;
        for (unsigned char c : frame) bytes += "\\" + std::to_string(c);
        script += "  print(send('A_" + near + "', '" + bytes + "'))\n";
    }
    writeFile(project + "s.lua", script + "end\n");

    capture wire(root, far, netns);
    ASSERT_TRUE(wire.ready) << readWholeFile(root + "/" + far + ".log");
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    EXPECT_EQ(vqm.wait(60000), 0) << readWholeFile(root + "/out") << readWholeFile(root + "/err");
    const std::string scriptPath = project + "s.lua";
    EXPECT_EQ(readWholeFile(root + "/out"), "running (0) => " + scriptPath + "\nok\nok\nok\ndone (0) <= " + scriptPath + "\n");
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(within(5000, [&] { return readWholeFile(wire.file).find(frames[i]) != std::string::npos; }))
            << "frame " << i;
    wire.stop();
}

} // namespace
} // namespace vq::test
