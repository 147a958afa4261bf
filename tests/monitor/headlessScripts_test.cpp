// The script functions of a project run by "vqm -silent" against its built-in agent and a second
// quillmar: queries, event reads and waits, a forked session, the agents' logs, a fetched page,
// the hidden Watcher and the saved output.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"

#include "controller/monitor/hiddenViews.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vq::test {
namespace {

std::string stackOf(const std::string& suffix) {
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

// A program with its own HOME (or folder) and its output in a file; ended with SIGTERM.
class started {
public:
    started(const std::vector<std::string>& args, const std::string& home, const std::string& folder,
            const std::string& outFile) {
        pid = fork();
        if (pid == 0) {
            if (!home.empty()) {
                setenv("HOME", home.c_str(), 1);
                setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
            }
            if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~started() {
        if (pid > 0 && !ended) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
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

std::string homeWithOffset(const std::string& folder, int portOffset) {
    std::filesystem::create_directories(folder + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(folder + "/run");
    ::chmod((folder + "/run").c_str(), 0700);
    tempHome::writeFile(folder + "/.config/Velotra Quillmar/agent.conf",
                        "port_offset = " + std::to_string(portOffset) + "\nserial_ports = none\n");
    return folder;
}

uint16_t freeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

using headlessScripts = tempHome;

TEST_F(headlessScripts, aSilentRunWaitsQueriesForksFetchesAndSavesItsOutput) {
    const int offsetA = freePortOffset();
    int offsetB = freePortOffset();
    while (offsetB == offsetA) offsetB = freePortOffset();
    const std::string homeA = homeWithOffset(root + "/homeA", offsetA);
    const std::string homeB = homeWithOffset(root + "/homeB", offsetB);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project + "www");
    writeFile(project + "a.cfg", stackOf("A"));
    writeFile(project + "b.cfg", stackOf("B"));
    writeFile(project + "p.prj", "2105\n2\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offsetA) +
                                     "\n0\nb.cfg\nB\n127.0.0.1:" + std::to_string(2105 + offsetB) +
                                     "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    std::string page;
    for (int i = 0; i < 5000; ++i) page += char(i % 251);
    writeFile(project + "www/page.bin", page);
    const std::string bin = std::string(VQ_BINARY_DIR) + "/bin/";

    started second({bin + "quillmar"}, homeB, "", root + "/b.out");
    ASSERT_TRUE(eventually([&] { return tcpClient(uint16_t(2105 + offsetB)).isConnected(); }));
    const uint16_t httpPort = freeTcpPort();
    started http({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(httpPort)}, "",
                 project + "www", root + "/http.out");
    ASSERT_TRUE(eventually([&] { return tcpClient(httpPort).isConnected(); })) << readFile(root + "/http.out");

    writeFile(project + "s.lua",
              "function worker()\n"
              "  print('fork', getSession())\n"
              "end\n"
              "function main()\n"
              "  print(query('A_vmA', 'reset'), query('B_vmB', 'reset'))\n"
              "  startEvent('A_cfgA')\n"
              "  print('quiet', getEvent('A_cfgA'))\n"
              "  print(pcall(waitForEvent, 'A_cfgA', 'never', 300))\n"
              "  forkSession(worker, \"s1\")\n"
              "  sleep(500)\n"
              "  local log = getLog('agent.log', 'A')\n"
              "  local f = io.open(log) local text = f:read('*a') f:close()\n"
              "  print(log, #text > 0)\n"
              "  print(pcall(getLog, 'b.log', 'B'))\n"
              "  fetchUrl('got/page.bin', 'http://127.0.0.1:" + std::to_string(httpPort) + "/page.bin')\n"
              "  watch('T', 'v', 3) watchPlain('T', 'w', 'x')\n"
              "  print(getWatch('T', 'v'), getWatch('T', 'w'), incWatch('T', 'n'), decWatch('T', 'm'), getWatch('T', 'q'))\n"
              "  showResults('T', 'row') clearResults()\n"
              "  saveOutput('saved.txt')\n"
              "end\n");
    started vqm({bin + "vqm", "-silent", project + "p.prj"}, homeA, "", root + "/out");
    EXPECT_EQ(vqm.wait(90000), 0) << readFile(root + "/out");
    const std::string out = readFile(root + "/out");
    const std::string script = project + "s.lua";
    const std::string expected = "running (0) => " + script + "\n"
                                 "ok\tok\n"
                                 "quiet\t\n"
                                 "false\twaitForEvent: unexpected error (element:A_cfgA)\n"
                                 "fork\ts1\n"
                                 "agent.log\ttrue\n"
                                 "false\tdownload: failed to download file\n"
                                 "3\tx\t1\t-1\t\n";
    EXPECT_EQ(out.substr(0, std::min(out.size(), expected.size())), expected) << out;
    EXPECT_EQ(out.substr(expected.size()), "done (0) <= " + script + "\n");
    EXPECT_EQ(readFile(project + "saved.txt"), expected);
    EXPECT_EQ(readFile(project + "got/page.bin"), page);
    // The built-in agent's own log came down.
    bool agentLog = false;
    for (auto& e : std::filesystem::directory_iterator(homeA + "/Velotra Quillmar/logs"))
        if (e.path().filename().string().rfind("server-" + std::to_string(offsetA) + "-", 0) == 0) agentLog = true;
    EXPECT_TRUE(agentLog);
}

TEST(hiddenViews, rowsAreKeptAsTheViewsKeepThem) {
    hiddenViews views;
    views.watch(false, "PESQ", "Score", "3.25");
    views.watch(false, "PESQ", "Score", "4.25");
    hiddenViews::watchRow row;
    ASSERT_TRUE(views.findWatch("PESQ", "Score", row));
    EXPECT_EQ(row.value, "4.25");
    EXPECT_FALSE(row.plain);
    EXPECT_EQ(row.count, 2u);
    EXPECT_DOUBLE_EQ(row.minimum, 3.25);
    EXPECT_DOUBLE_EQ(row.maximum, 4.25);
    EXPECT_DOUBLE_EQ(row.sum, 7.5);
    views.watch(true, "PESQ", "Plain", "3.25");
    ASSERT_TRUE(views.findWatch("PESQ", "Plain", row));
    EXPECT_TRUE(row.plain);
    EXPECT_EQ(row.count, 0u);
    EXPECT_EQ(views.incWatch(true, "PESQ", "Score"), "5");
    ASSERT_TRUE(views.findWatch("PESQ", "Score", row));
    EXPECT_TRUE(row.plain);
    EXPECT_EQ(views.incWatch(false, "t", "new"), "-1");
    views.clearWatch("PESQ", "Score");
    EXPECT_EQ(views.getWatch("PESQ", "Score"), "");

    views.showResults("a", "1", -1);
    views.showResults("a", "2", -1);
    views.showResults("a", "top", 0);
    views.showResults("a", "end", 99);
    views.showResults("b", "x", -1);
    std::vector<std::string> texts;
    for (auto& r : views.getResults("a")) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"top", "1", "2", "end"}));
    views.clearResults("a");
    EXPECT_TRUE(views.getResults("a").empty());
    EXPECT_EQ(views.getResults("b").size(), 1u);
    views.clearResults("none");
    EXPECT_TRUE(views.getResults("b").empty());
}

} // namespace
} // namespace vq::test
