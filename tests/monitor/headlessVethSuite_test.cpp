// "vqm -silent" on a project whose one configuration is a phy box on one end of a veth pair made
// here and whose one script prints a line, sleeps and prints another: the configuration is
// applied on the built-in agent, both lines arrive in order and the program ends by itself with
// status 0 (a script naming an element that was not made would fail). Needs root for the veth pair; skips otherwise.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class headlessVethSuite : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a veth pair";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        near = "vqhu" + id + "a";
        far = "vqhu" + id + "b";
        shell("ip link del " + near);
        if (shell("ip link add " + near + " type veth peer name " + far) != 0) GTEST_SKIP() << "cannot make a veth pair";
        created = true;
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up && ip link set " +
                        far + " up"),
                  0);
    }
    void TearDown() override {
        if (created) shell("ip link del " + near);
        tempHome::TearDown();
    }
    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string near, far;
    bool created = false;
};

TEST_F(headlessVethSuite, thePhyBoxIsAppliedTheScriptPrintsInOrderAndTheProgramEndsWith0) {
    const int offset = freePortOffset();
    const std::string home = root + "/homeA";
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    writeFile(home + "/.config/Velotra Quillmar/agent.conf",
              "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "lab.cfg", "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\n"
                                   "Group_Name:STACK\nType:phy\nName=" + near + "\nExact_Match=1\n-!-!-!-!-\n");
    writeFile(project + "s.lua", "function main()\n"
                                 "  print('first line')\n"
                                 "  sleep(300)\n"
                                 "  print('second line', type(getStats('lab_" + near + "')))\n"
                                 "end\n");
    writeFile(project + "p.prj", "2105\n1\nlab.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) +
                                     "\n0\n1\ns.lua\nmain\n0\n1\n1\n");

    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int out = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        const std::string vqm = std::string(VQ_BINARY_DIR) + "/bin/vqm";
        const std::string prj = project + "p.prj";
        execl(vqm.c_str(), vqm.c_str(), "-silent", prj.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    const std::string out = readFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readFile(root + "/err");
    const size_t first = out.find("first line\n");
    const size_t second = out.find("second line\tnumber\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second) << out;
}

} // namespace
} // namespace vq::test
