// Projects run without a display: the program vqm with its built-in agent beside a second
// quillmar, and the run itself in this process against a real agent (exit statuses, exit(true),
// exitApp, the monitor's answers to dialogs).
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"

#include "controller/monitor/headlessRun.h"
#include "scripting/luascript.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace vq::test {
namespace {

std::string configurationOf(const std::string& suffix) {
    return "-!-!-!-!-\n"
           "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
           "Group_Name:STACK\n"
           "Type:config\n"
           "Name=cfg" + suffix + "\n"
           "-!-!-!-!-\n"
           "-!-!-!-!-\n"
           "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
           "Group_Name:STACK\n"
           "Type:virtualPhy\n"
           "Name=vm" + suffix + "\n"
           "-!-!-!-!-\n";
}

// One program started with its own HOME and its output in files.
class program {
public:
    program(const std::string& path, const std::vector<std::string>& args, const std::string& home,
            const std::string& outFile, const std::string& errFile) {
        pid = fork();
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
    }
    ~program() {
        if (pid > 0 && !ended) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end within the time.
    int wait(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    pid_t pid = -1;
    bool ended = false;
};

// A HOME with its own agent settings.
std::string makeHome(const std::string& folder, int portOffset) {
    std::filesystem::create_directories(folder + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(folder + "/run");
    ::chmod((folder + "/run").c_str(), 0700);
    tempHome::writeFile(folder + "/.config/Velotra Quillmar/agent.conf",
                        "port_offset = " + std::to_string(portOffset) + "\nserial_ports = none\n");
    return folder;
}

class vqmProgram : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        offsetA = freePortOffset();
        do offsetB = freePortOffset();
        while (offsetB == offsetA);
        homeA = makeHome(root + "/homeA", offsetA);
        homeB = makeHome(root + "/homeB", offsetB);
        project = root + "/project/";
        std::filesystem::create_directories(project);
        writeFile(project + "a.cfg", configurationOf("A"));
        writeFile(project + "b.cfg", configurationOf("B"));
        writeFile(project + "p.prj", "2105\n2\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                         "\n0\nb.cfg\nB\n127.0.0.1:" + std::to_string(2105 + offsetB) +
                                         "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    }
    std::string bin(const char* name) { return std::string(VQ_BINARY_DIR) + "/bin/" + name; }
    // Runs vqm -silent on the project; its exit status.
    int runVqm(int ms = 60000) {
        program vqm(bin("vqm"), {"-silent", project + "p.prj"}, homeA, root + "/out", root + "/err");
        return vqm.wait(ms);
    }
    std::string out() { return readFile(root + "/out"); }
    std::string err() { return readFile(root + "/err"); }

    int offsetA = 0, offsetB = 0;
    std::string homeA, homeB, project;
};

TEST_F(vqmProgram, aProjectOfTwoAgentsRunsHeadlessAndItsExitStatusSaysHowItWent) {
    program second(bin("quillmar"), {}, homeB, root + "/b.out", root + "/b.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));

    const std::string script = project + "s.lua";
    writeFile(script, "function main()\n"
                      "  print(set('A_cfgA', 'Debug_Log_Level', 5), get('A_cfgA', 'Debug_Log_Level'))\n"
                      "  print(set('B_cfgB', 'Debug_Log_Level', 6), get('B_cfgB', 'Debug_Log_Level'))\n"
                      "  print(set('B_vmB', 'Queue_In_Size', 321), get('B_vmB', 'Queue_In_Size'))\n"
                      "  print(type(getStats('A_vmA')), type(getStats('B_vmB')))\n"
                      "  local x = 0\n"
                      "  for i = 1, 300000 do x = x + i end\n"
                      "  print(x)\n"
                      "end\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runVqm(), 0) << out() << err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(out(), "running (0) => " + script + "\n" +
                         "true\t5\n"
                         "true\t6\n"
                         "true\t321\n"
                         "number\tnumber\n"
                         "45000150000\n"
                         "done (0) <= " + script + "\n");
    EXPECT_EQ(err(), "");
    // The built-in agent kept its log in the home folder.
    bool agentLog = false;
    for (auto& e : std::filesystem::directory_iterator(homeA + "/Velotra Quillmar/logs"))
        if (e.path().filename().string().rfind("server-" + std::to_string(offsetA) + "-", 0) == 0) agentLog = true;
    EXPECT_TRUE(agentLog);

    writeFile(script, "function main()\n  print('before')\n  error('failed here')\nend\n");
    EXPECT_EQ(runVqm(), 1) << out() << err();
    EXPECT_NE(out().find("before\n" + script + ":3: failed here in line 3\ndone (0) <= "), std::string::npos) << out();

    // The second agent keeps the layers applied to it after vqm has ended.
    tcpClient c(uint16_t(2105 + offsetB));
    c.send("get prot\n");
    const std::string tags = c.readUntil(okLine);
    EXPECT_NE(tags.find("cfgB"), std::string::npos) << tags;
    EXPECT_NE(tags.find("vmB"), std::string::npos) << tags;
}

// Two configurations of one agent: the second one's apply leaves the first one's layers in place,
// so the script reaches both.
TEST_F(vqmProgram, twoConfigurationsOfOneAgentKeepEachOthersLayers) {
    writeFile(project + "p.prj", "2105\n2\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                     "\n0\nb.cfg\nB\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                     "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    const std::string script = project + "s.lua";
    writeFile(script, "function main()\n"
                      "  print(set('A_cfgA', 'Debug_Log_Level', 5), get('A_cfgA', 'Debug_Log_Level'))\n"
                      "  print(type(getStats('A_cfgA')), type(getStats('B_cfgB')))\n"
                      "end\n");
    EXPECT_EQ(runVqm(), 0) << out() << err();
    EXPECT_EQ(out(), "running (0) => " + script + "\n" +
                         "true\t5\n"
                         "number\tnumber\n"
                         "done (0) <= " + script + "\n");
}

// Both agents ask for access credentials, the built-in one and a standalone one: vqm shows them
// the ones of its user's agent settings and the run goes as without them.
TEST_F(vqmProgram, agentsWithAccessCredentialsAreReachedWithThoseOfTheAgentSettings) {
    for (auto [home, offset] : {std::pair{homeA, offsetA}, {homeB, offsetB}}) {
        const std::string conf = home + "/.config/Velotra Quillmar/agent.conf";
        writeFile(conf, "port_offset = " + std::to_string(offset) +
                            "\nserial_ports = none\naccess_user = operator\naccess_password = pass #7\n");
        ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
    }
    program second(bin("quillmar"), {}, homeB, root + "/b.out", root + "/b.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));
    const std::string script = project + "s.lua";
    writeFile(script, "function main()\n"
                      "  print(set('A_cfgA', 'Debug_Log_Level', 5), get('A_cfgA', 'Debug_Log_Level'))\n"
                      "  print(set('B_vmB', 'Queue_In_Size', 321), get('B_vmB', 'Queue_In_Size'))\n"
                      "end\n");
    EXPECT_EQ(runVqm(), 0) << out() << err();
    EXPECT_EQ(out(), "running (0) => " + script + "\ntrue\t5\ntrue\t321\ndone (0) <= " + script + "\n") << err();
    EXPECT_EQ(err(), "");
}

// The second agent dies (SIGKILL) while the script asks it: the script fails, and standard error
// names the agent that was lost, once. "-na" after "-silent" leaves the built-in agent off.
TEST_F(vqmProgram, anAgentLostWhileTheScriptsRunIsNamedOnce) {
    program second(bin("quillmar"), {}, homeB, root + "/b.out", root + "/b.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));
    const std::string address = "127.0.0.1:" + std::to_string(2105 + offsetB);
    writeFile(project + "one.prj", "2105\n1\nb.cfg\nB\n" + address + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  print('asking')\n  for i = 1, 600 do\n"
                                 "    getStats('B_cfgB')\n    sleep(50)\n  end\nend\n");
    program vqm(bin("vqm"), {"-silent", "-na", project + "one.prj"}, homeA, root + "/out", root + "/err");
    ASSERT_TRUE(eventually([&] { return out().find("asking\n") != std::string::npos; }, 60000)) << out() << err();
    kill(second.pid, SIGKILL);
    EXPECT_EQ(vqm.wait(60000), 1) << out() << err();
    EXPECT_EQ(err(), "vqm: lost the agent of the configuration B (" + address + ")\n") << out();
    // Nothing listened on the built-in agent's port.
    EXPECT_FALSE(tcpClient(uint16_t(2105 + offsetA)).isConnected());
}

// A script waiting for an event of a layer whose agent dies ends its wait at once (not at the end
// of its two minutes), naming the agent, and the run fails.
TEST_F(vqmProgram, aWaitOnALayerOfALostAgentEndsAtOnce) {
    program second(bin("quillmar"), {}, homeB, root + "/b.out", root + "/b.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));
    const std::string address = "127.0.0.1:" + std::to_string(2105 + offsetB);
    writeFile(project + "one.prj", "2105\n1\nb.cfg\nB\n" + address + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  print('waiting')\n  waitForEvent('B_vmB', '', 120000)\n"
                                 "  print('after')\nend\n");
    program vqm(bin("vqm"), {"-silent", "-na", project + "one.prj"}, homeA, root + "/out", root + "/err");
    ASSERT_TRUE(eventually([&] { return out().find("waiting\n") != std::string::npos; }, 60000)) << out() << err();
    kill(second.pid, SIGKILL);
    EXPECT_EQ(vqm.wait(60000), 1) << out() << err();
    EXPECT_NE(out().find("lost the agent of the configuration B (" + address + ") while waiting for an event of B_vmB"),
              std::string::npos) << out();
    EXPECT_EQ(out().find("after"), std::string::npos) << out();
    EXPECT_EQ(err(), "vqm: lost the agent of the configuration B (" + address + ")\n") << out();
}

// Another program holds the built-in agent's port: the run says so and applies nothing to the
// other program's agent.
TEST_F(vqmProgram, aBuiltInAgentThatCannotListenEndsTheRunWith2) {
    program other(bin("quillmar"), {}, homeA, root + "/a.out", root + "/a.err");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetA)).isConnected(); }));
    writeFile(project + "one.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                       "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  print('ran')\nend\n");
    program vqm(bin("vqm"), {"-silent", project + "one.prj"}, homeA, root + "/out", root + "/err");
    EXPECT_EQ(vqm.wait(60000), 2) << out() << err();
    EXPECT_EQ(out().find("ran"), std::string::npos) << out();
    EXPECT_NE(err().find("vqm: the built-in agent could not listen on port " + std::to_string(2105 + offsetA)),
              std::string::npos)
        << err();
    // The other program's agent holds none of the project's layers.
    tcpClient c(uint16_t(2105 + offsetA));
    c.send("get prot\n");
    const std::string layers = c.readUntil(okLine);
    EXPECT_NE(layers.find(okLine), std::string::npos) << layers;
    EXPECT_EQ(layers.find("cfgA"), std::string::npos) << layers;
}

// Ctrl-C while a script waits inside pcall: the script ends there, and the run reads as failed.
TEST_F(vqmProgram, anInterruptedRunEndsWith1AndNothingRunsAfterIt) {
    writeFile(project + "one.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                       "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  print('ready')\n  pcall(sleep, 60000)\n  print('after')\nend\n");
    program vqm(bin("vqm"), {"-silent", project + "one.prj"}, homeA, root + "/out", root + "/err");
    ASSERT_TRUE(eventually([&] { return out().find("ready\n") != std::string::npos; }, 60000)) << out() << err();
    kill(vqm.pid, SIGINT);
    EXPECT_EQ(vqm.wait(30000), 1) << out() << err();
    EXPECT_EQ(out().find("after"), std::string::npos) << out();
    EXPECT_NE(err().find("vqm: interrupted\n"), std::string::npos) << err();
}

// A value the configuration's layer refuses does not stop the run: standard error names the
// file, the element, the value's name and its text, and the layer keeps its previous value.
TEST_F(vqmProgram, aRefusedValueOfALoadedConfigurationIsNamedOnStandardError) {
    std::string text = configurationOf("A");
    const std::string at = "Name=cfgA\n";
    text.insert(text.find(at) + at.size(), "Max_Event_Queue_Size=200\nMax_Event_Queue_Size=abc\n");
    writeFile(project + "a.cfg", text);
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                     "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\n  print('ran')\nend\n");
    EXPECT_EQ(runVqm(), 0) << out() << err();
    EXPECT_EQ(err(), "a.cfg: cfgA: Max_Event_Queue_Size=abc refused (\"abc\" is not a whole number)\n");
    EXPECT_NE(out().find("ran\n"), std::string::npos) << out();
}

TEST_F(vqmProgram, aMissingProjectPathOrAProjectThatCannotBeReadEndsTheProgram) {
    program noPath(bin("vqm"), {"-silent"}, homeA, root + "/out", root + "/err");
    EXPECT_EQ(noPath.wait(30000), 1);
    EXPECT_EQ(err(), "Hmmm... something missing here; usage: -run/load [full path to .prj file]\n");
    program unreadable(bin("vqm"), {"-na", "-silent", root + "/none.prj"}, homeA, root + "/out", root + "/err");
    EXPECT_EQ(unreadable.wait(30000), 2);
    EXPECT_EQ(err(), "vqm: cannot read the project " + root + "/none.prj: No such file or directory\n");
    // A project that is read but refused says why.
    writeFile(root + "/cut.prj", "2105\n1\na.cfg\n");
    program cut(bin("vqm"), {"-na", "-silent", root + "/cut.prj"}, homeA, root + "/out", root + "/err");
    EXPECT_EQ(cut.wait(30000), 2);
    EXPECT_EQ(err(), "vqm: cannot read the project " + root + "/cut.prj: the file ends before the name of configuration 1\n");
    // With the built-in agent on, the project is read first: no agent starts for it.
    program withAgent(bin("vqm"), {"-silent", root + "/none.prj"}, homeA, root + "/out", root + "/err");
    EXPECT_EQ(withAgent.wait(30000), 2);
    EXPECT_EQ(err(), "vqm: cannot read the project " + root + "/none.prj: No such file or directory\n");
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(homeA + "/Velotra Quillmar/logs", ec))
        EXPECT_NE(e.path().filename().string().rfind("server-", 0), 0u) << e.path();
}

// The run in this process: a headless monitor without a built-in agent and a real agent.
class headlessRun : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        installScriptEngine();
        // The test looks at the agent's layers beside the run's own client.
        agent = std::make_unique<runningAgent>([](server& a) { a.setMultipleAccess(true); });
        ASSERT_EQ(agent->state, 1);
        vyxMonitor::startSettings settings;
        settings.noAgent = true;
        output = tmpfile();
        monitor = std::make_unique<headlessMonitor>(settings, output);
        coordinator::setScriptEngineMaker(nullptr);
        folder = root + "/project/";
        std::filesystem::create_directories(folder);
        writeFile(folder + "a.cfg", configurationOf("A"));
    }
    void TearDown() override {
        monitor.reset();
        agent.reset();
        if (output) fclose(output);
        tempHome::TearDown();
    }
    // A project of the agent's configuration and these scripts (name, text, priority).
    std::string writeProject(const std::vector<std::pair<std::string, std::string>>& scripts,
                             const std::string& address = std::string()) {
        std::string text = "2105\n1\na.cfg\nA\n" +
                           (address.empty() ? "127.0.0.1:" + std::to_string(agent->port()) : address) + "\n0\n" +
                           std::to_string(scripts.size()) + "\n";
        for (auto& [name, body] : scripts) {
            writeFile(folder + name, body);
            text += name + "\nmain\n0\n1\n1\n";
        }
        writeFile(folder + "p.prj", text);
        return folder + "p.prj";
    }
    std::string printed() {
        fflush(output);
        rewind(output);
        std::string text;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, output)) > 0) text.append(buffer, got);
        return text;
    }
    std::string layers() {
        tcpClient c(agent->port());
        c.send("get prot\n");
        return c.readUntil(okLine);
    }

    std::unique_ptr<runningAgent> agent;
    FILE* output = nullptr;
    std::unique_ptr<headlessMonitor> monitor;
    std::string folder;
};

TEST_F(headlessRun, anAgentThatDoesNotAnswerOrAConfigurationThatIsMissingEndsTheRunWith2) {
    std::string reason;
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, "127.0.0.1:1"), reason, 300), 2);
    EXPECT_EQ(reason, "the agent of the configuration A (127.0.0.1:1) was not reached");
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, "0.0.0.0:0"), reason, 60000), 2);
    EXPECT_EQ(reason, "the configuration A has no agent address (0.0.0.0:0)");
    // A truncated project fails as soon, saying where it ends (no 60 s wait for an address "").
    writeFile(folder + "short.prj", "2105\n1\na.cfg\nA\n");
    EXPECT_EQ(runProjectHeadless(*monitor, folder + "short.prj", reason, 60000), 2);
    EXPECT_EQ(reason, "cannot read the project " + folder +
                          "short.prj: the file ends before the agent address of configuration 1");
    // An entry whose address is empty names no agent either.
    writeFile(folder + "empty.prj", "2105\n1\na.cfg\nA\n\n0\n0\n");
    EXPECT_EQ(runProjectHeadless(*monitor, folder + "empty.prj", reason, 60000), 2);
    EXPECT_EQ(reason, "the configuration A has no agent address (none)");
    std::filesystem::remove(folder + "a.cfg");
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}), reason, 5000), 2);
    EXPECT_EQ(reason.rfind("the configuration a.cfg was not loaded", 0), 0u) << reason;
    // A file that is no configuration says so.
    writeFile(folder + "a.cfg", "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}), reason, 5000), 2);
    EXPECT_EQ(reason, "the configuration a.cfg was not loaded: it is not a configuration file (no layer block; line 1 "
                      "is neither a comment nor part of one)");
}

// Two entries of one name (an entry copied for a second agent and not renamed) would share one
// link: the project is refused as it is read, before any agent is reached, on one agent and on two.
TEST_F(headlessRun, twoConfigurationsOfOneNameAreRefusedBeforeAnyIsApplied) {
    const std::string here = "127.0.0.1:" + std::to_string(agent->port());
    writeFile(folder + "b.cfg", configurationOf("B"));
    for (const std::string& second : {here, std::string("127.0.0.1:1")}) {
        writeFile(folder + "same.prj", "2105\n2\na.cfg\nSame\n" + here + "\n0\nb.cfg\nSame\n" + second + "\n0\n0\n");
        std::string reason;
        EXPECT_EQ(runProjectHeadless(*monitor, folder + "same.prj", reason, 5000), 2);
        EXPECT_EQ(reason, "cannot read the project " + folder + "same.prj: two configurations are named Same");
        EXPECT_EQ(layers().find("vmA"), std::string::npos) << layers();
    }
}

// A configuration file the run would only read in part ends the run with 2, naming what is
// missing, before anything of it is applied.
TEST_F(headlessRun, aConfigurationReadOnlyInPartEndsTheRunWith2AndSaysWhy) {
    const std::string whole = configurationOf("A");
    const std::string marker = "-!-!-!-!-\n";
    std::string orphan = whole;
    orphan.replace(orphan.find("80,25,0,1,0"), 11, "80,25,7,1,0");
    std::string unclosedLast = whole.substr(0, whole.size() - marker.size());
    // The first block's closing marker missing: the second block's lines stand outside.
    std::string unclosedFirst = whole;
    unclosedFirst.erase(unclosedFirst.find(marker, marker.size()), marker.size());
    const struct {
        std::string text, reason;
    } rows[] = {
        {orphan, "box 1 (cfgA) stands on box 7, which is not in the file"},
        {unclosedLast, "the block opened in line 7 is not closed"},
        {unclosedFirst, "line 7 stands outside every block (a block before it is not closed)"},
    };
    for (const auto& row : rows) {
        writeFile(folder + "a.cfg", row.text);
        std::string reason;
        EXPECT_EQ(runProjectHeadless(*monitor, writeProject({{"s.lua", "function main() end\n"}}), reason, 5000), 2);
        EXPECT_EQ(reason, "the configuration a.cfg was not loaded: " + row.reason);
        EXPECT_EQ(layers().find("vmA"), std::string::npos) << layers();
    }
}

// Credentials the agent refuses (or none where it wants some) and an agent that stops answering
// are named as such, not as the step that failed after them.
TEST_F(headlessRun, refusedCredentialsAndASilentAgentAreNamedAsTheReason) {
    runningAgent guarded([](server& a) {
        a.setAccessUser("operator");
        a.setAccessPassword("right");
    });
    ASSERT_EQ(guarded.state, 1);
    const std::string address = "127.0.0.1:" + std::to_string(guarded.port());
    for (const auto& [user, password] : {std::pair<std::string, std::string>{"", ""}, {"operator", "wrong"}}) {
        monitor->getCoordinator()->setAgentCredentials(user, password);
        std::string reason;
        EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, address), reason, 5000), 2);
        EXPECT_EQ(reason, "the agent of the configuration A (" + address + ") refused the credentials") << user;
    }
    monitor->getCoordinator()->setAgentCredentials("", "");

    // An agent another controller holds turns the run away, with credentials and without.
    runningAgent single;
    ASSERT_EQ(single.state, 1);
    for (runningAgent* held : {&guarded, &single}) {
        tcpClient other(held->port());
        if (held == &guarded) {
            other.send("validate operator right\n");
            ASSERT_NE(other.readUntil(okLine).find("validated OK"), std::string::npos);
            monitor->getCoordinator()->setAgentCredentials("operator", "right");
        } else {
            other.send("ping 1\n");
            other.readUntil(okLine);
        }
        const std::string heldAddress = "127.0.0.1:" + std::to_string(held->port());
        std::string reason;
        EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, heldAddress), reason, 3000), 2);
        EXPECT_EQ(reason, "the agent of the configuration A (" + heldAddress + ") is held by another controller");
        monitor->getCoordinator()->setAgentCredentials("", "");
    }

    // An agent that takes the connection and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::atomic<bool> stop{false};
    std::thread silent([&] {
        std::vector<int> taken;
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(listener, nullptr, nullptr);
            if (c >= 0) taken.push_back(c);
        }
        for (int c : taken) ::close(c);
    });
    const std::string quiet = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string reason;
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, quiet), reason, 10000), 2);
    EXPECT_EQ(reason, "the agent of the configuration A (" + quiet + ") did not answer within 5 s");
    stop = true;
    silent.join();
    ::close(listener);
}

// A fake agent on a local socket answers every command line with one line that never ends: the
// link lets it go at its cap and the run ends with 2, saying why.
TEST_F(headlessRun, anAgentAnsweringWithAnEndlessLineEndsTheRunWith2) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::atomic<bool> stop{false};
    std::thread fake([&] {
        const std::string chunk(1 << 16, 'x');
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            // The lines before the layer's "new" (the link's "remove", "list if") get an empty
            // answer: only the "new" waits under the layer's own time-out, long enough that
            // nothing but the cap ends it, however slowly the link reads.
            std::string line;
            char byte = 0;
            while (!stop && ::recv(c, &byte, 1, 0) == 1) {
                if (byte != '\n') {
                    line += byte;
                    continue;
                }
                if (line.rfind("new", 0) == 0) break;
                ::send(c, okLine.data(), okLine.size(), MSG_NOSIGNAL);
                line.clear();
            }
            // Far beyond the link's cap, unless the link stops reading first.
            for (size_t sent = 0; !stop && sent < (64u << 20);) {
                const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
            ::close(c);
        }
    });
    std::string reason;
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string configuration = configurationOf("A");
    for (const std::string at : {"Name=cfgA\n", "Name=vmA\n"})
        configuration.insert(configuration.find(at) + at.size(), "Request_Timeout=3600\n");
    writeFile(folder + "a.cfg", configuration);
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, address), reason, 10000), 2);
    EXPECT_NE(reason.find("sent a reply longer than 16777216 bytes; its link was dropped"), std::string::npos)
        << reason;
    stop = true;
    fake.join();
    ::close(listener);
}

// An agent that refuses to remove its layers (a query of another controller still runs) leaves
// nothing to apply on: the run ends with 2 and says so, instead of applying over the old layers.
TEST_F(headlessRun, anAgentThatKeepsItsLayersEndsTheRunWith2) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> news{0};
    std::thread fake([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            std::string line;
            char byte = 0;
            while (!stop && ::recv(c, &byte, 1, 0) == 1) {
                if (byte != '\n') {
                    line += byte;
                    continue;
                }
                if (line.rfind("new", 0) == 0) ++news;
                const std::string answer =
                    line == "remove" ? "pending queries still running\n" + errorLine : okLine;
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                line.clear();
            }
            ::close(c);
        }
    });
    std::string reason;
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    writeFile(folder + "a.cfg", configurationOf("A"));
    EXPECT_EQ(runProjectHeadless(*monitor, writeProject({}, address), reason, 10000), 2);
    EXPECT_NE(reason.find("did not remove its layers"), std::string::npos) << reason;
    EXPECT_EQ(news.load(), 0);
    stop = true;
    fake.join();
    ::close(listener);
}

TEST_F(headlessRun, exitWithTrueStopsTheConfigurationsAndTheRunPasses) {
    std::string reason;
    const std::string path =
        writeProject({{"s.lua", "function main()\n  print(get('cfgA', 'Debug_Log_Level') ~= '')\n  exit(true)\nend\n"}});
    EXPECT_EQ(runProjectHeadless(*monitor, path, reason), 0) << reason;
    EXPECT_NE(printed().find("true\n"), std::string::npos);
    const std::string after = layers();
    EXPECT_EQ(after.find("cfgA"), std::string::npos) << after;
    EXPECT_NE(after.find(okLine), std::string::npos) << after;
}

TEST_F(headlessRun, exitInOneScriptEndsTheOthersAndExitAppEndsTheRun) {
    std::string reason;
    const std::string path = writeProject({{"loop.lua", "function main()\n  while true do end\nend\n"},
                                           {"quit.lua", "function main()\n  for i = 1, 100000 do end\n  exitApp()\nend\n"}});
    EXPECT_EQ(runProjectHeadless(*monitor, path, reason), 0) << reason;
    EXPECT_TRUE(monitor->terminateAsked());
    // The configurations stay applied.
    EXPECT_NE(layers().find("cfgA"), std::string::npos) << layers();
}

// exit(n) with n other than 0 is the script's failure: the run ends with 1, while the script it
// ended beside it only stopped.
TEST_F(headlessRun, exitWithANumberOtherThanZeroGives1) {
    std::string reason;
    const std::string path = writeProject({{"loop.lua", "function main()\n  while true do end\nend\n"},
                                           {"quit.lua", "function main()\n  for i = 1, 100000 do end\n  exit(1)\nend\n"}});
    EXPECT_EQ(runProjectHeadless(*monitor, path, reason), 1) << reason;
}

TEST_F(headlessRun, aFailedScriptGives1AndTheOtherScriptsFinish) {
    std::string reason;
    const std::string path =
        writeProject({{"bad.lua", "function main()\n  error('bad')\nend\n"},
                      {"good.lua", "function main()\n  local t = os.clock()\n  while os.clock() - t < 0.2 do end\n"
                                   "  print('good ended')\nend\n"},
                      {"nomain.lua", "function other() end\n"}});
    EXPECT_EQ(runProjectHeadless(*monitor, path, reason), 1);
    const std::string text = printed();
    EXPECT_NE(text.find("good ended\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot find function 'main'"), std::string::npos) << text;
    EXPECT_EQ(monitor->getOutput(), text);
}

TEST_F(headlessRun, aStopBeforeTheScriptsStartedRunsNoneAndAStopLaterBreaksThem) {
    std::string reason;
    const std::string path = writeProject({{"s.lua", "function main()\n  print('ran')\nend\n"}});
    monitor->requestStop();
    EXPECT_EQ(runProjectHeadless(*monitor, path, reason), 2);
    EXPECT_EQ(reason, "the run was stopped before its scripts started");
    EXPECT_EQ(printed().find("ran"), std::string::npos) << printed();

    // A stop while a script runs breaks it: the run ends, and it did not pass.
    installScriptEngine();
    vyxMonitor::startSettings settings;
    settings.noAgent = true;
    monitor = std::make_unique<headlessMonitor>(settings, output);
    coordinator::setScriptEngineMaker(nullptr);
    const std::string looping = writeProject({{"s.lua", "function main()\n  print('looping')\n  while true do end\nend\n"}});
    std::thread stopper([&] {
        eventually([&] { return monitor->getOutput().find("looping") != std::string::npos; });
        monitor->requestStop();
    });
    EXPECT_EQ(runProjectHeadless(*monitor, looping, reason), 1);
    stopper.join();
    EXPECT_NE(monitor->getOutput().find("break at line 3"), std::string::npos) << monitor->getOutput();
}

// How scripts end decides the status and what runs: os.exit acts as exit() and never ends the
// program, a failure seen before it still fails the run, a fork that cannot start fails the
// run at the call, nothing runs after another session's exit(), and a file renamed onto itself
// is kept.
TEST_F(headlessRun, scriptEndingsGiveTheRunsStatusAndNothingRunsAfterAnExit) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> scripts;
        int status;
        std::vector<std::string> printed;   // each in the output
        std::vector<std::string> absent;    // none in the output
    };
    const std::string busy = "  local t = os.clock()\n  while os.clock() - t < 0.3 do end\n";
    const std::vector<row> rows = {
        {"os.exit(0) after a failed script",
         {{"bad.lua", "function main()\n  error('bad')\nend\n"},
          {"quit.lua", "function main()\n" + busy + "  os.exit(0)\n  print('after exit')\nend\n"}},
         1, {"bad"}, {"after exit"}},
        {"os.exit(3)", {{"quit.lua", "function main()\n  os.exit(3)\n  print('after exit')\nend\n"}}, 1, {}, {"after exit"}},
        {"os.exit(false)", {{"quit.lua", "function main()\n  os.exit(false)\nend\n"}}, 1, {}, {}},
        {"os.exit()", {{"quit.lua", "function main()\n  os.exit()\n  print('after exit')\nend\n"}}, 0, {"done (0)"}, {"after exit"}},
        {"os.exit(true) beside a loop",
         {{"loop.lua", "function main()\n  while true do end\nend\n"},
          {"quit.lua", "function main()\n" + busy + "  os.exit(true)\nend\n"}},
         0, {}, {}},
        {"a fork of a local function",
         {{"s.lua", "local function localWorker()\n  print('worker ran')\nend\n\nfunction main()\n"
                    "  forkSession(localWorker, 'l1')\n  sleep(300)\n  print('main went on')\nend\n"}},
         1, {"cannot find function 'localWorker' in line 6"}, {"worker ran", "main went on", "in line 9"}},
        {"exit() in a fork while main waits",
         {{"s.lua", "function quitter()\n  exit()\nend\n\nfunction main()\n  forkSession(quitter, 'q1')\n"
                    "  sleep(1500)\n  print('after the wait')\n  set('cfgA', 'Debug_Log_Level', 6)\nend\n"}},
         0, {}, {"after the wait"}},
        {"exit() in a fork while main sleeps in pcall",
         {{"s.lua", "function quitter()\n  exit()\nend\n\nfunction main()\n  forkSession(quitter, 'q2')\n"
                    "  pcall(sleep, 1500)\n  print('after the wait')\nend\n"}},
         0, {}, {"after the wait"}},
        {"exit() in another script while this one waits",
         {{"wait.lua", "function main()\n  sleep(1500)\n  print('after the wait')\nend\n"},
          {"quit.lua", "function main()\n" + busy + "  exit()\nend\n"}},
         0, {}, {"after the wait"}},
        {"exit() in another script while this one waits for an event",
         {{"wait.lua", "function main()\n  startEvent('cfgA')\n  print(pcall(waitForEvent, 'cfgA', 'never', 1500))\n"
                       "  print('after the wait')\nend\n"},
          {"quit.lua", "function main()\n" + busy + "  exit()\nend\n"}},
         0, {}, {"after the wait"}},
        {"rename onto itself",
         {{"s.lua", "function main()\n  local f = io.open('self.txt', 'w') f:write('kept data') f:close()\n"
                    "  print(pcall(rename, 'self.txt', 'self.txt'))\n  print(pcall(rename, 'self.txt', './self.txt'))\n"
                    "  local g = io.open('self.txt') print('reads', g and g:read('*a')) if g then g:close() end\nend\n"}},
         0, {"reads\tkept data\n"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        installScriptEngine();
        vyxMonitor::startSettings settings;
        settings.noAgent = true;
        monitor = std::make_unique<headlessMonitor>(settings, output);
        coordinator::setScriptEngineMaker(nullptr);
        monitor->clearOutput();
        std::string reason;
        EXPECT_EQ(runProjectHeadless(*monitor, writeProject(r.scripts), reason), r.status) << reason << monitor->getOutput();
        const std::string text = monitor->getOutput();
        for (const std::string& part : r.printed) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
        for (const std::string& part : r.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
    }
    EXPECT_EQ(readFile(folder + "self.txt"), "kept data");
}

// The agent goes away while the script sleeps: get raises as query does, set says it failed,
// and the run does not pass even for a script that asks nothing after it.
TEST_F(headlessRun, anAgentLostWhileTheScriptSleepsFailsTheRun) {
    for (const std::string& body : {std::string("  print(pcall(get, 'cfgA', 'Debug_Log_Level'))\n"
                                                "  print(pcall(set, 'cfgA', 'Debug_Log_Level', 6))\n"),
                                    std::string("  print('nothing asked')\n")}) {
        SCOPED_TRACE(body);
        if (!agent) {
            agent = std::make_unique<runningAgent>([](server& a) { a.setMultipleAccess(true); });
            ASSERT_EQ(agent->state, 1);
        }
        installScriptEngine();
        vyxMonitor::startSettings settings;
        settings.noAgent = true;
        monitor = std::make_unique<headlessMonitor>(settings, output);
        coordinator::setScriptEngineMaker(nullptr);
        const std::string path = writeProject(
            {{"s.lua", "function main()\n  print('before', get('cfgA', 'Debug_Log_Level') ~= '')\n  sleep(3000)\n" + body + "end\n"}});
        std::thread killer([&] {
            eventually([&] { return monitor->getOutput().find("before") != std::string::npos; }, 30000);
            agent.reset();
        });
        std::string reason;
        const int status = runProjectHeadless(*monitor, path, reason);
        killer.join();
        EXPECT_NE(status, 0) << monitor->getOutput();
        const std::string text = monitor->getOutput();
        EXPECT_NE(text.find("before\ttrue\n"), std::string::npos) << text;
        if (body.find("pcall") != std::string::npos) {
            EXPECT_NE(text.find("false\tgetParameter: lost the agent"), std::string::npos) << text;
            EXPECT_NE(text.find("false\tsetParameter: lost the agent"), std::string::npos) << text;
        }
    }
}

TEST_F(headlessRun, dialogsAnswerAtOnceAsCancelled) {
    bool confirmed = true;
    EXPECT_EQ(monitor->inputBox("Your name?", confirmed), "");
    EXPECT_FALSE(confirmed);
    EXPECT_EQ(monitor->listBox(2, {"Pick one", "a", "b"}), -1);
    monitor->messageBox("Done");
    EXPECT_EQ(printed(), "Your name?\nPick one\nDone\n");
    monitor->clearOutput();
    EXPECT_EQ(monitor->getOutput(), "");
}

} // namespace
} // namespace vq::test
