// "vqm -run" on a private X server, with a private home: the project's one configuration is a phy
// box on one end of a veth pair made here, its one script prints "one", sleeps and prints "two".
// The program shows its loading dialog, applies the configuration on its built-in agent (which
// receives "activate if 0" for the veth end), writes both lines to its output log in order and
// ends by itself with status 0, also when the configuration was saved closed (then without the
// save question, leaving the project file as it was); a failing script ends it with 1, an
// unreadable project or an agent that is not reached with 2, and so does a configuration that
// fails to apply or has no agent address, without a box or a question; a configuration that cannot
// be loaded ends it with the line "-silent" gives. No box is shown (the project's description is
// said on standard error and in the output log), a script's exit ends it after the stacks stopped,
// a project of three agents is applied whole before its suite, and an agent lost during the suite
// is named as "-silent" names it; so are rows of 5 and 10 agents, events dropped unread are
// counted at the end as under "-silent", and two configurations of one name end the run with 2.
// Runs as the ctest entry
// test_monitor_windowed_run under xvfb-run (monitor/run-xvfb.sh); needs root for the veth pair.
// Skips otherwise.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "common/shellSpawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The ids of the top-level windows of the X server that are mapped, are titled with the product
// name and say that they are dialogs.
std::vector<std::string> productDialogs() {
    std::vector<std::string> found;
    std::istringstream tree(commandOutput("xwininfo -root -children 2>/dev/null"));
    static const std::regex row(R"(^\s*(0x[0-9a-f]+) "Velotra Quillmar":)");
    std::string line;
    while (std::getline(tree, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string id = m[1];
        if (commandOutput("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") == std::string::npos)
            continue;
        if (commandOutput("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
            std::string::npos)
            found.push_back(id);
    }
    return found;
}

// The newest file of the folder whose name starts with the prefix and ends with ".log".
std::string logFile(const std::string& folder, const std::string& prefix) {
    std::string newest;
    std::filesystem::file_time_type when{};
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
        if (newest.empty() || entry.last_write_time() > when) {
            newest = entry.path().string();
            when = entry.last_write_time();
        }
    }
    return newest;
}

class windowedRun : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (std::getenv("VQ_WINDOWED_RUN") == nullptr)
            GTEST_SKIP() << "runs on a private X server as the ctest entry test_monitor_windowed_run";
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (xvfb-run is missing?)";
        if (!haveTool("xwininfo") || !haveTool("xprop")) GTEST_SKIP() << "xwininfo and xprop (x11-utils) are missing";
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a veth pair";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        near = "vqwr" + id + "a";
        far = "vqwr" + id + "b";
        shell("ip link del " + near);
        if (shell("ip link add " + near + " type veth peer name " + far) != 0) GTEST_SKIP() << "cannot make a veth pair";
        created = true;
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near +
                        " && ip link set " + near + " up && ip link set " + far + " up"),
                  0);
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (created) shell("ip link del " + near);
        tempHome::TearDown();
    }
    netSlot slot;   // the names and the subnet of the veth pair
    std::string near, far;
    bool created = false;
    pid_t pid = -1;


    // A private home whose agent settings give the built-in agent a free port offset.
    void makeHome() {
        offset = freePortOffset();
        ASSERT_GT(offset, 0);
        home = root + "/homeW";
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
        project = root + "/project/";
        std::filesystem::create_directories(project);
        writeFile(project + "lab.cfg", "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\n"
                                       "Group_Name:STACK\nType:phy\nName=" + near + "\nExact_Match=1\n-!-!-!-!-\n");
    }
    // The project file p.prj: the configuration lab.cfg on the built-in agent, saved open or
    // closed, and the script s.lua (saved closed).
    std::string writeProject(bool configurationOpen) {
        const std::string text = "2105\n1\nlab.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) + "\n" +
                                 (configurationOpen ? "1" : "0") + "\n1\ns.lua\nmain\n0\n1\n1\n";
        writeFile(project + "p.prj", text);
        return text;
    }
    // Runs "vqm -run <prj>" (or another mode) and waits up to 90 s for it to end by itself;
    // status -1 when it did not.
    void runProgram(const std::string& prj, const char* mode = "-run") {
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            const int out = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFile = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(errFile, 2);
            const std::string vqm = std::string(VQ_BINARY_DIR) + "/bin/vqm";
            // "-na": the program starts no agent of its own.
            if (noAgent)
                execl(vqm.c_str(), vqm.c_str(), "-na", mode, prj.c_str(), static_cast<char*>(nullptr));
            else
                execl(vqm.c_str(), vqm.c_str(), mode, prj.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        status = -1;
        dialogSeen = dialogGone = false;
        // A window, the built-in agent and a script on a loaded machine: generous, since a run
        // that hangs is what this catches.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                pid = -1;
                break;
            }
            // The second agents go once the script has printed "one".
            if ((dropAgentsAtOne || killAtOne >= 0) && !agents.empty() &&
                (silentMode ? readFile(root + "/out") : outputLog()).find("one\n") != std::string::npos) {
                if (dropAgentsAtOne) agents.clear();
                // One agent dies at once, as a machine that goes away does.
                if (killAtOne >= 0 && size_t(killAtOne) < agents.size() && agents[size_t(killAtOne)]) {
                    kill(agents[size_t(killAtOne)]->pid, SIGKILL);
                    agents[size_t(killAtOne)].reset();
                }
            }
            if (!dialogGone) {
                const bool shown = !productDialogs().empty();
                if (shown) dialogSeen = true;
                if (dialogSeen && !shown) dialogGone = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        err = readFile(root + "/err");
    }
    // The built-in agent received the interface's activation: its words, one log line each.
    void expectInterfaceActivated() {
        const std::string agentLog =
            readFile(logFile(home + "/Velotra Quillmar/logs", "server-" + std::to_string(offset) + "-"));
        const std::regex activate("incoming index 0=activate[^\n]*\n[^\n]*incoming index 1=if[^\n]*\n"
                                  "[^\n]*incoming index 2=0[^\n]*\n[^\n]*incoming index 3=\"?" + near + "\"?[ \n]");
        EXPECT_TRUE(std::regex_search(agentLog, activate)) << agentLog.substr(0, 4000);
    }
    // The output log holds both lines, in order (each after its time stamp).
    void expectBothLinesInOrder() {
        const std::string output = readFile(logFile(home + "/Velotra Quillmar/logs", "output"));
        std::smatch one, two;
        ASSERT_TRUE(std::regex_search(output, one, std::regex(R"(\.[0-9]{3} one\n)"))) << output;
        ASSERT_TRUE(std::regex_search(output, two, std::regex(R"(\.[0-9]{3} two\n)"))) << output;
        EXPECT_LT(one.position(0), two.position(0)) << output;
    }

    // A second agent (quillmar) with a home of its own beside the built-in one; its port.
    int startAgent(const std::string& name) {
        const std::string other = root + "/home" + name;
        std::filesystem::create_directories(other + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(other + "/run");
        ::chmod((other + "/run").c_str(), 0700);
        const int agentOffset = freePortOffset();
        writeFile(other + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(agentOffset) + "\nserial_ports = none\n");
        agents.push_back(std::make_unique<agentChild>(spawnShell("exec env HOME='" + other + "' XDG_RUNTIME_DIR='" +
                                                                 other + "/run' " + std::string(VQ_BINARY_DIR) +
                                                                 "/bin/quillmar >" + other + "/agent.out 2>&1")));
        const int port = 2105 + agentOffset;
        EXPECT_TRUE(eventually([&] { return tcpClient(uint16_t(port)).isConnected(); }, 30000));
        return port;
    }
    // The output log of the last run.
    std::string outputLog() { return readFile(logFile(home + "/Velotra Quillmar/logs", "output")); }

    // A program started for the test, ended when it goes.
    struct agentChild {
        explicit agentChild(pid_t started) : pid(started) {}
        ~agentChild() { endChild(pid); }
        pid_t pid;
    };
    std::vector<std::unique_ptr<agentChild>> agents;
    bool silentMode = false, dropAgentsAtOne = false;
    int killAtOne = -1;   // the agent killed once the script has printed "one"
    bool noAgent = false;  // the runs are "vqm -na <mode>"
    int offset = 0;
    std::string home, project, err;
    int status = -1;
    bool dialogSeen = false, dialogGone = false;
};

const char* const twoLines = "function main()\n"
                             "  print('one')\n"
                             "  sleep(500)\n"
                             "  print('two')\n"
                             "end\n";

TEST_F(windowedRun, showsTheLoadingDialogAppliesRunsTheScriptAndEndsWith0) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", twoLines);
    // The configuration was saved with its window open: the window opens with the project and
    // starts the suite.
    writeProject(true);
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_TRUE(dialogSeen) << "no loading dialog was shown";
    EXPECT_TRUE(dialogGone) << "the loading dialog stayed";
    expectInterfaceActivated();
    expectBothLinesInOrder();
}

// A configuration saved with its window closed is applied all the same; the run opens its window
// (a change of the project's state) and still ends by itself, without the save question, and the
// project file stays as it was.
TEST_F(windowedRun, appliesAConfigurationSavedClosedAndQuitsWithoutTheSaveQuestion) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", twoLines);
    const std::string saved = writeProject(false);
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 0) << err;
    expectInterfaceActivated();
    expectBothLinesInOrder();
    EXPECT_EQ(readFile(project + "p.prj"), saved);
}

// A script that ends the run itself (exit, which stops every configuration first) ends the
// program once the stacks have stopped: the end arrives while the stop's dialog runs and waits
// for it, the window is not taken away under it.
TEST_F(windowedRun, aScriptThatEndsTheRunEndsTheProgramAfterTheStop) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", "function main()\n  print('one')\n  print('two')\n  exit(true)\nend\n");
    // A stack of four layers: their stop takes a while.
    writeFile(project + "lab.cfg",
              "-!-!-!-!-\n3,100,75,0,0,0,udp layer,udp,80,25,2,1,2\nGroup_Name:STACK\nType:udp\nName=u1\n-!-!-!-!-\n"
              "-!-!-!-!-\n2,100,100,0,0,0,ip layer,ip,80,25,1,2,1,3\nGroup_Name:STACK\nType:ip\nName=ip1\nDHCP=0\n"
              "Address=" + slot.address(7) + "\nMask=255.255.255.0\nAvoid_L3_Overlapping=0\n-!-!-!-!-\n"
              "-!-!-!-!-\n1,100,125,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\nGroup_Name:STACK\nType:ethernet\n"
              "Name=e1\nAddress=02:00:00:00:00:10\nUse_Physical_L2=0\n-!-!-!-!-\n"
              "-!-!-!-!-\n0,100,150,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\nName=" +
                  near + "\nExact_Match=1\n-!-!-!-!-\n");
    writeProject(true);
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 0) << err;
    expectBothLinesInOrder();
}

// A run nobody attends shows no box: the project's description, which the window shows in a box
// once the project is open, is said on standard error and in the output instead, and the run
// goes on and ends by itself.
TEST_F(windowedRun, theProjectsDescriptionIsSaidWithoutABox) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", "function main()\n  print('one')\n  sleep(3500)\n  print('two')\nend\n");
    writeFile(project + "p.prj", "2105\n1\nlab.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) +
                                     "\n1\n1\ns.lua\nmain\n0\n1\n1\nExample lab: one phy on a veth end\n");
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("vqm: Example lab: one phy on a veth end\n"), std::string::npos) << err;
    EXPECT_NE(outputLog().find(" Example lab: one phy on a veth end\n"), std::string::npos) << outputLog();
    expectBothLinesInOrder();
}

// A project of three agents (the built-in one and two more), each reached once the one before is
// connected: every configuration is applied before the suite starts, whose script finds each
// element, and the run ends with the status "-silent" gives, 1 for the script that fails after.
TEST_F(windowedRun, appliesEveryConfigurationOfSeveralAgentsBeforeTheSuite) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    const int portB = startAgent("B"), portC = startAgent("C");
    for (const char* name : {"b", "c"})
        writeFile(project + name + std::string(".cfg"),
                  "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\nGroup_Name:STACK\nType:phy\nName=" +
                      far + "\nExact_Match=1\n-!-!-!-!-\n");
    writeFile(project + "p.prj", "2105\n3\nlab.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) +
                                     "\n0\nb.cfg\nB\n127.0.0.1:" + std::to_string(portB) + "\n0\nc.cfg\nC\n127.0.0.1:" +
                                     std::to_string(portC) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    const std::string layers = "{'lab_" + near + "', 'B_" + far + "', 'C_" + far + "'}";
    writeFile(project + "s.lua", "function main()\n  for _, layer in ipairs(" + layers +
                                     ") do print('found ' .. layer .. ' ' .. type(getPhyQueueInSize(layer))) end\n"
                                     "  error('broken')\nend\n");
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 1) << err;
    const std::string output = outputLog();
    for (const std::string& layer : {"lab_" + near, "B_" + far, "C_" + far})
        EXPECT_NE(output.find(" found " + layer + " string\n"), std::string::npos) << output << err;
}

// Two configurations of the project on one agent (the built-in one) both reach it, each under its
// own name, and both are applied before the suite.
TEST_F(windowedRun, appliesTwoConfigurationsOnOneAgent) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "b.cfg", "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\nGroup_Name:STACK\n"
                                 "Type:phy\nName=" + far + "\nExact_Match=1\n-!-!-!-!-\n");
    const std::string agent = "127.0.0.1:" + std::to_string(2105 + offset);
    writeFile(project + "p.prj", "2105\n2\nlab.cfg\nlab\n" + agent + "\n0\nb.cfg\nB\n" + agent +
                                     "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  for _, layer in ipairs({'lab_" + near + "', 'B_" + far +
                                     "'}) do print('found ' .. layer .. ' ' .. type(getPhyQueueInSize(layer))) end\nend\n");
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
    EXPECT_EQ(status, 0) << err;
    const std::string output = outputLog();
    for (const std::string& layer : {"lab_" + near, "B_" + far})
        EXPECT_NE(output.find(" found " + layer + " string\n"), std::string::npos) << output << err;
}

// An agent lost while the suite runs is named on standard error as "-silent" names it, and the
// run ends by itself with the status "-silent" gives, without a box: the script's exit stops the
// configurations, the lost agent's among them.
TEST_F(windowedRun, anAgentLostDuringTheSuiteIsNamedAndTheRunEndsAsUnderSilent) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "b.cfg", "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\nGroup_Name:STACK\n"
                                 "Type:phy\nName=" + far + "\nExact_Match=1\n-!-!-!-!-\n");
    writeFile(project + "s.lua", "function main()\n  print('one')\n  sleep(4000)\n  print(pcall(getPhyQueueInSize, 'B_" +
                                     far + "'))\n  exit(true)\nend\n");
    int silentStatus = -1;
    for (const char* mode : {"-silent", "-run"}) {
        SCOPED_TRACE(mode);
        const int portB = startAgent("B");
        writeFile(project + "p.prj", "2105\n2\nlab.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) +
                                         "\n0\nb.cfg\nB\n127.0.0.1:" + std::to_string(portB) +
                                         "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
        silentMode = std::string(mode) == "-silent";
        // What the previous run printed is not this one's.
        std::error_code ignored;
        std::filesystem::remove_all(home + "/Velotra Quillmar/logs", ignored);
        std::filesystem::remove(root + "/out", ignored);
        dropAgentsAtOne = true;
        ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", mode));
        ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
        EXPECT_TRUE(agents.empty()) << "the script did not start";
        EXPECT_NE(err.find("vqm: lost the agent of the configuration B (127.0.0.1:" + std::to_string(portB) + ")\n"),
                  std::string::npos)
            << err;
        if (silentMode)
            silentStatus = status;
        else
            EXPECT_EQ(status, silentStatus) << err;
    }
}

// The exit status is that of "-silent": 1 when a script failed, 2 (with one line on standard
// error) when the project cannot be read or its agent is not reached (the line "-silent" gives).
TEST_F(windowedRun, endsWithTheStatusOfTheSilentRun) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", "function main()\n  print('one')\n  error('broken')\nend\n");
    writeProject(true);
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 1) << err;

    writeFile(project + "bad.prj", "not a project\n");
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "bad.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 2) << err;
    EXPECT_NE(err.find("vqm: cannot read the project " + project +
                       "bad.prj: it is not a project file (its first line is not 2105)\n"),
              std::string::npos)
        << err;

    // Nothing answers on port 1: the agent is not reached, and the line names its configuration
    // as "-silent" names it.
    writeFile(project + "far.prj", "2105\n1\nlab.cfg\nlab\n127.0.0.1:1\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    const std::string line = "vqm: the agent of the configuration lab (127.0.0.1:1) was not reached\n";
    for (const char* mode : {"-silent", "-run"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(runProgram(project + "far.prj", mode));
        ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
        EXPECT_EQ(status, 2) << err;
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

// What a person would have to answer in the windowed program ends a command-line run instead,
// with 2 and one line on standard error, as "-silent" ends: a configuration whose apply fails
// (its configuration window shows no failure box) and a configuration saved closed without an
// agent address (no question for the address). The project file stays as it was.
TEST_F(windowedRun, endsWith2WhereTheWindowWouldAskSomeone) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", twoLines);
    // An ip layer that needs a file the agent does not have: the interface fails to start.
    writeFile(project + "failing.cfg",
              "-!-!-!-!-\n2,100,100,0,0,0,ip layer,ip,80,25,1,1,1\nGroup_Name:STACK\nType:ip\nName=ip1\nDHCP=0\n"
              "Address=192.0.2.10\nMask=255.255.255.0\nAvoid_L3_Overlapping=0\nDependencies=missing.bin\n-!-!-!-!-\n"
              "-!-!-!-!-\n1,100,125,0,0,0,ethernet layer,ethernet,80,25,0,2,0,2\nGroup_Name:STACK\nType:ethernet\n"
              "Name=e1\nAddress=02:00:00:00:00:10\nUse_Physical_L2=0\n-!-!-!-!-\n"
              "-!-!-!-!-\n0,100,150,0,0,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\nType:phy\nName=" +
                  near + "\nExact_Match=1\n-!-!-!-!-\n");
    const std::string agent = "127.0.0.1:" + std::to_string(2105 + offset);
    const struct {
        const char* name;
        std::string file, address, open, line;
    } cases[] = {
        {"apply fails", "failing.cfg", agent, "1",
         "vqm: the configuration lab was not applied: Interface '" + near +
             "' failed to start. Reason [failed to pre-make ip1: the file transfer of missing.bin to the agent "
             "failed].\n"},
        {"address unset", "lab.cfg", "0.0.0.0:0", "0", "vqm: the configuration lab has no agent address (0.0.0.0:0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string saved =
            "2105\n1\n" + c.file + "\nlab\n" + c.address + "\n" + c.open + "\n1\ns.lua\nmain\n0\n1\n1\n";
        writeFile(project + "p.prj", saved);
        ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
        ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
        EXPECT_EQ(status, 2) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(readFile(project + "p.prj"), saved);
        EXPECT_EQ(readFile(logFile(home + "/Velotra Quillmar/logs", "output")).find(" one\n"), std::string::npos);
    }
}

// The names the editor's completion offers for the configuration's elements (the element's name,
// and the configuration's name joined to it by "_") are defined alike in the window and under
// "-silent": the same script prints the same line in both.
TEST_F(windowedRun, theCompletionsElementNamesAreDefinedAlikeInTheWindowAndUnderSilent) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", "function main()\n  print('names ' .. tostring(lab_" + near + ") .. ' ' .. tostring(" +
                                     near + "))\nend\n");
    writeProject(true);
    const std::string line = "names lab_" + near + " " + near + "\n";
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", "-silent"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(readFile(root + "/out").find(line), std::string::npos) << readFile(root + "/out");
    ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj"));
    ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
    EXPECT_EQ(status, 0) << err;
    const std::string output = readFile(logFile(home + "/Velotra Quillmar/logs", "output"));
    EXPECT_NE(output.find(" " + line), std::string::npos) << output;
}

// A configuration that cannot be loaded ends the windowed run as it ends "-silent": with 2 and the
// same one line on standard error, without a box or a question (a missing interface is not asked
// for), and no script runs.
TEST_F(windowedRun, endsWith2AndTheSilentRunsLineWhenTheConfigurationCannotBeLoaded) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", twoLines);
    const std::string phy = "0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\nGroup_Name:STACK\nType:phy\n";
    const struct {
        const char* name;
        std::string text;   // empty: the file is missing
        std::string reason;
    } cases[] = {
        {"missing file", "", "cannot read broken.cfg"},
        {"short record line", "-!-!-!-!-\n0,100,150,0,255,0\nGroup_Name:STACK\nType:phy\nName=" + near + "\n-!-!-!-!-\n",
         "a block's record line does not hold its thirteen fields"},
        {"unknown type",
         "-!-!-!-!-\n0,100,150,0,0,0,x layer,nosuch,80,25,-1,0,0\nGroup_Name:STACK\nType:nosuch\nName=n1\n-!-!-!-!-\n",
         "no element of type nosuch for n1"},
        {"missing interface", "-!-!-!-!-\n" + phy + "Name=" + near + "x\nExact_Match=1\n-!-!-!-!-\n",
         "the interface " + near + "x is missing"},
        {"parent cycle",
         "-!-!-!-!-\n1,100,100,0,0,0,udp layer,udp,80,25,2,0,0\nGroup_Name:STACK\nType:udp\nName=u1\n-!-!-!-!-\n"
         "-!-!-!-!-\n2,100,125,0,0,0,udp layer,udp,80,25,1,0,0\nGroup_Name:STACK\nType:udp\nName=u2\n-!-!-!-!-\n",
         "the parent of box 1 (u1) leads back to itself"},
    };
    const std::string saved =
        "2105\n1\nbroken.cfg\nlab\n127.0.0.1:" + std::to_string(2105 + offset) + "\n1\n1\ns.lua\nmain\n0\n1\n1\n";
    writeFile(project + "p.prj", saved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(project + "broken.cfg");
        if (!c.text.empty()) writeFile(project + "broken.cfg", c.text);
        const std::string line = "vqm: the configuration broken.cfg was not loaded: " + c.reason + "\n";
        for (const char* mode : {"-silent", "-run"}) {
            SCOPED_TRACE(mode);
            ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", mode));
            ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
            EXPECT_EQ(status, 2) << err;
            EXPECT_NE(err.find(line), std::string::npos) << err;
            EXPECT_EQ(readFile(project + "p.prj"), saved);
        }
        EXPECT_EQ(readFile(logFile(home + "/Velotra Quillmar/logs", "output")).find(" one\n"), std::string::npos);
    }
}

// Rows of 5 and 10 agents, each a quillmar with its own home and port offset whose configuration
// is a phy box on the far veth end. Under "-silent" and under "-run" (no key pressed) every
// configuration is applied before the suite, whose script finds each element, and the run ends by
// itself with 0; with one agent killed while the suite runs, that agent alone is named on standard
// error and the run ends with 1. The 10-agent rows run with VQ_MANY_AGENTS=1 (make lab).
TEST_F(windowedRun, rowsOfManyAgentsApplyEveryConfigurationAndNameTheOneKilled) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "f.cfg", "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,0,0\nGroup_Name:STACK\n"
                                 "Type:phy\nName=" + far + "\nExact_Match=1\n-!-!-!-!-\n");
    std::vector<int> counts = {5};
    if (std::getenv("VQ_MANY_AGENTS")) counts.push_back(10);
    for (const int count : counts)
        for (const bool killOne : {false, true})
            for (const char* mode : {"-silent", "-run"}) {
                SCOPED_TRACE(std::to_string(count) + " agents" + (killOne ? ", one killed, " : ", ") + mode);
                const auto started = std::chrono::steady_clock::now();
                agents.clear();
                std::vector<int> ports;
                std::string entries, layers;
                for (int i = 1; i <= count; ++i) {
                    ports.push_back(startAgent("A" + std::to_string(i)));
                    entries += "f.cfg\nA" + std::to_string(i) + "\n127.0.0.1:" + std::to_string(ports.back()) + "\n0\n";
                    layers += std::string(i > 1 ? ", " : "") + "'A" + std::to_string(i) + "_" + far + "'";
                }
                writeFile(project + "p.prj", "2105\n" + std::to_string(count) + "\n" + entries + "1\ns.lua\nmain\n0\n1\n1\n");
                writeFile(project + "s.lua", "function main()\n  for _, layer in ipairs({" + layers +
                                                 "}) do print('found ' .. layer .. ' ' .. type(getPhyQueueInSize(layer))) end\n"
                                                 "  print('one')\n  sleep(" + (killOne ? "3000" : "200") + ")\n"
                                                 "  print('two')\nend\n");
                silentMode = std::string(mode) == "-silent";
                std::error_code ignored;
                std::filesystem::remove_all(home + "/Velotra Quillmar/logs", ignored);
                std::filesystem::remove(root + "/out", ignored);
                // The third agent goes; the program starts none of its own.
                killAtOne = killOne ? 2 : -1;
                noAgent = true;
                ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", mode));
                killAtOne = -1;
                ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
                const std::string output = silentMode ? readFile(root + "/out") : outputLog();
                // Each configuration was applied before the suite: its element was found.
                for (int i = 1; i <= count; ++i)
                    EXPECT_NE(output.find("found A" + std::to_string(i) + "_" + far + " string\n"), std::string::npos)
                        << output << err;
                EXPECT_NE(output.find("two\n"), std::string::npos) << output << err;
                for (int i = 1; i <= count; ++i) {
                    const std::string lost = "vqm: lost the agent of the configuration A" + std::to_string(i) +
                                             " (127.0.0.1:" + std::to_string(ports[size_t(i - 1)]) + ")\n";
                    EXPECT_EQ(err.find(lost) != std::string::npos, killOne && i == 3) << err;
                }
                EXPECT_EQ(status, killOne ? 1 : 0) << err;
                std::fprintf(stderr, "[ row      ] %d agents%s %s: %.1f s\n", count, killOne ? ", one killed," : "", mode,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            }
    agents.clear();
}

// Events let go unread once an element's queue held Max_Event_Queue_Size are counted and said at
// the end of the run, alike under "-silent" and "-run": on standard error, and in the output log
// of the window. The script queues 30 events on a timer layer whose queue keeps 10.
TEST_F(windowedRun, eventsDroppedUnreadAreCountedAtTheEndOfTheRun) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "lab.cfg", "-!-!-!-!-\n1,418,174,255,165,0,timer layer,timer,80,25,0,1,0\nGroup_Name:STACK\n"
                                   "Type:timer\nName=tm\nMax_Event_Queue_Size=10\n-!-!-!-!-\n"
                                   "-!-!-!-!-\n0,100,150,0,255,0,physical layer,phy,80,25,-1,1,1\nGroup_Name:STACK\n"
                                   "Type:phy\nName=" + near + "\nExact_Match=1\n-!-!-!-!-\n");
    writeFile(project + "s.lua", "function main()\n  startEvent('lab_tm')\n"
                                 "  for i = 1, 30 do set('lab_tm', 'Add_Timers', 'onetime 20 tick') end\n"
                                 "  sleep(1500)\n  print('waited')\nend\n");
    writeProject(true);
    const std::string line = "lab_tm: 20 events were not read and were dropped (Max_Event_Queue_Size 10)\n";
    for (const char* mode : {"-silent", "-run"}) {
        SCOPED_TRACE(mode);
        std::error_code ignored;
        std::filesystem::remove_all(home + "/Velotra Quillmar/logs", ignored);
        ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", mode));
        ASSERT_NE(status, -1) << "the program did not end by itself\n" << err;
        EXPECT_EQ(status, 0) << err;
        EXPECT_NE(err.find("vqm: " + line), std::string::npos) << err;
        EXPECT_EQ(err.find("vqm: " + line), err.rfind("vqm: " + line)) << "said twice\n" << err;
        if (std::string(mode) == "-run") {
            EXPECT_NE(outputLog().find(" " + line), std::string::npos) << outputLog();
        }
    }
}

// A project whose two configurations have the same name (an entry copied for a second agent and
// not renamed, or twice on one agent) is refused by "vqm -na -run" as by "-silent": 2, with the
// reason on standard error, and no script runs.
TEST_F(windowedRun, twoConfigurationsOfOneNameEndTheRunWith2AndTheReason) {
    ASSERT_NO_FATAL_FAILURE(makeHome());
    writeFile(project + "s.lua", twoLines);
    const std::string agentB = "127.0.0.1:" + std::to_string(startAgent("B")),
                      agentC = "127.0.0.1:" + std::to_string(startAgent("C"));
    noAgent = true;
    const struct {
        const char* name;
        std::string second;
    } cases[] = {{"two agents", agentC}, {"one agent", agentB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(project + "p.prj", "2105\n2\nlab.cfg\nSame\n" + agentB + "\n0\nlab.cfg\nSame\n" + c.second +
                                         "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
        for (const char* mode : {"-silent", "-run"}) {
            SCOPED_TRACE(mode);
            std::error_code ignored;
            std::filesystem::remove_all(home + "/Velotra Quillmar/logs", ignored);
            ASSERT_NO_FATAL_FAILURE(runProgram(project + "p.prj", mode));
            ASSERT_NE(status, -1) << "the program did not end by itself (a box waits?)\n" << err;
            EXPECT_EQ(status, 2) << err;
            EXPECT_NE(err.find("two configurations are named Same"), std::string::npos) << err;
            EXPECT_EQ(outputLog().find(" one\n"), std::string::npos) << outputLog();
        }
    }
}

} // namespace
} // namespace vq::test
