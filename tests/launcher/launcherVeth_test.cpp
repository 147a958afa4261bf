// The launcher program itself, run as root in a network namespace of the test's own, beside a
// stand-in main program, with a private HOME and runtime folder: the pair "VQM"/"VQM-agent" with
// the fixed addresses made once and removed by "removeIf" and "uninstall", and the kernel on "VQM"
// reaching an agent stack on "VQM-agent". Skipped without root or namespaces.
#include "agent/vethSession.h"
#include "launcherTestUtil.h"
#include "link/linkTestUtil.h"
#include "ui/softwareUpdate.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vq::test {
namespace {

class launcherProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "launcher program tests skipped: " << why;
        if (!haveTool("ethtool")) GTEST_SKIP() << "launcher program tests skipped: ethtool missing";
        if (!ns.enter()) GTEST_SKIP() << "launcher program tests skipped: cannot enter the namespace";
        commandOutput("ip link set lo up");
        launcher = install / "vqm-launcher";
        std::filesystem::copy_file(std::string(VQ_BINARY_DIR) + "/bin/vqm-launcher", launcher);
        ::chmod(launcher.c_str(), 0755);
        writeStandInMain(install / "vqm");
        ::mkdir((home / "run").c_str(), 0700);
    }
    void TearDown() override { ns.leave(); }

    // Runs the copied launcher with the arguments (no display unless given in extra, the private
    // HOME and runtime folder); its exit status.
    int runLauncher(const std::vector<std::string>& args, const std::vector<std::string>& extra = {})
    {
        std::filesystem::remove(install / "vqm.args");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            bool dropped = false;
            for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_RUNTIME_DIR=", "TMPDIR="})
                dropped = dropped || v.rfind(name, 0) == 0;
            for (const std::string& e : extra)
                dropped = dropped || v.rfind(e.substr(0, e.find('=') + 1), 0) == 0;
            if (!dropped) env.push_back(v);
        }
        env.push_back("HOME=" + home / "");
        env.push_back("XDG_RUNTIME_DIR=" + home / "run");
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp, argv{launcher.data()};
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = args;
        for (std::string& a : words) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, launcher.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    std::string work() const { return home / "run/velotra-quillmar"; }
    std::string log() const { return readFile(work() + "/Velotra Quillmar.log"); }

    netnsFixture ns;
    tempDir install, home;
    std::string launcher;
};

TEST_F(launcherProgram, firstStartMakesThePairSecondFindsItRemoveModesTakeItAway)
{
    const std::vector<std::string> args{"-load", "my project.prj"};
    ASSERT_EQ(runLauncher(args), 0) << log();
    ASSERT_TRUE(waitForFile(install / "vqm.args"));
    EXPECT_EQ(fileLines(install / "vqm.args"), args);
    const std::string addresses = commandOutput("ip -br addr show VQM");
    EXPECT_NE(addresses.find("192.168.21.5/24"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("2001::21:5/64"), std::string::npos) << addresses;
    const std::string agentEnd = commandOutput("ip -br link show VQM-agent");
    EXPECT_NE(agentEnd.find(" UP "), std::string::npos) << agentEnd;
    EXPECT_NE(commandOutput("ethtool -k VQM").find("tx-checksumming: off"), std::string::npos);
    EXPECT_EQ(readLauncherPath(work() + "/path.vq"), launcher);
    EXPECT_NE(log().find("\nDidn't find VQM keyword"), std::string::npos) << log();

    const unsigned index = if_nametoindex("VQM");
    ASSERT_NE(index, 0u);
    ASSERT_EQ(runLauncher({}), 0) << log();
    EXPECT_NE(log().find("\nFound VQM keyword"), std::string::npos) << log();
    EXPECT_EQ(if_nametoindex("VQM"), index);
    EXPECT_TRUE(waitForFile(install / "vqm.args"));

    for (const char* mode : {"removeIf", "uninstall"}) {
        SCOPED_TRACE(mode);
        if (if_nametoindex("VQM") == 0) {
            ASSERT_EQ(runLauncher({}), 0) << log();
        }
        ASSERT_NE(if_nametoindex("VQM"), 0u);
        EXPECT_EQ(runLauncher({mode}), 1) << log();
        EXPECT_EQ(if_nametoindex("VQM"), 0u);
        EXPECT_EQ(if_nametoindex("VQM-agent"), 0u);
        EXPECT_FALSE(std::filesystem::exists(install / "vqm.args"));
    }
}

// The kernel on "VQM" (192.168.21.5) pings an agent stack on "VQM-agent" (192.168.21.10): the
// pair carries frames both ways with checksums the stack accepts.
TEST_F(launcherProgram, theKernelOnTheAdapterReachesAnAgentStackOnTheOtherEnd)
{
    if (!haveTool("ping")) GTEST_SKIP() << "ping missing";
    ASSERT_EQ(runLauncher({}), 0) << log();
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    controller session(agent.port());
    ASSERT_TRUE(session.connected());
    std::string reply;
    ASSERT_TRUE(session.command("activate if 0 \"VQM-agent\"", reply)) << reply;
    ASSERT_NE(session.ok("new/e1 \"VQM-agent\" ethernet 02:00:00:00:21:10").find("/e1"), std::string::npos);
    ASSERT_NE(session.ok("new/h1 e1 ip 192.168.21.10 192.168.21.5 255.255.255.0").find("/h1"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        return commandOutput("ping -I VQM -q -c 1 -W 1 192.168.21.10 >/dev/null 2>&1 && echo yes") == "yes\n";
    })) << "the stack on VQM-agent does not answer pings from VQM";
    agent->removeAllLayers();
}

// A private X server in the test's namespace and a watcher of the windows made on it: xev
// reports every top-level window created and mapped, and a property set on the root window marks
// a point in that report, so everything before the mark has been written when it shows.
struct watchedDisplay {
    explicit watchedDisplay(const tempDir& dir) : dir(dir)
    {
        server = std::make_unique<child>("Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>'" + dir / "display" +
                                         "' 2>/dev/null");
        if (!waitForFile(dir / "display")) return;
        std::string number = readFile(dir / "display");
        while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
        name = ":" + number;
        watcher = std::make_unique<child>("env DISPLAY=" + name + " stdbuf -oL xev -root -event substructure -event property >'" +
                                          dir / "xev" + "' 2>&1");
        ready = mark();
    }
    // Sets a root property and waits until the watcher has reported it.
    bool mark()
    {
        ++marks;
        return eventually([&] {
            commandOutput("DISPLAY=" + name + " xprop -root -f VQMARK 8s -set VQMARK " + std::to_string(marks));
            return count("PropertyNotify") >= marks;
        }, 10000);
    }
    // What the watcher reported since the last clear().
    std::string report() const { return readFile(dir / "xev").substr(cleared); }
    void clear() { cleared = readFile(dir / "xev").size(); }
    int count(const std::string& word) const
    {
        const std::string text = report();
        int n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    }

    const tempDir& dir;
    std::unique_ptr<child> server, watcher;
    std::string name;
    bool ready = false;
    int marks = 0;
    size_t cleared = 0;
};

// With a display, the splash window (360 x 190, centred on the 800 x 600 screen) is shown while
// the launcher works, also in "removeIf" mode; "uninstall" shows no window at all.
TEST_F(launcherProgram, theSplashIsShownCentredExceptWhenUninstalling)
{
    for (const char* tool : {"Xvfb", "xev", "xprop", "stdbuf"})
        if (!haveTool(tool)) GTEST_SKIP() << "splash test skipped: " << tool << " missing";
    tempDir x;
    watchedDisplay display(x);
    ASSERT_TRUE(display.ready) << "the private X server or its watcher did not start";
    const std::vector<std::string> env{"DISPLAY=" + display.name, "QT_QPA_PLATFORM=xcb",
                                       "ASAN_OPTIONS=detect_leaks=0"};
    struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool splash;
    } cases[] = {
        {"start", {"-load", "x.prj"}, 0, true},
        {"removeIf", {"removeIf"}, 1, true},
        {"uninstall", {"uninstall"}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == 1 && if_nametoindex("VQM") == 0) {
            ASSERT_EQ(runLauncher({}), 0) << log();
        }
        display.clear();
        EXPECT_EQ(runLauncher(c.args, env), c.status) << log();
        ASSERT_TRUE(display.mark());
        const std::string seen = display.report();
        if (c.splash) {
            EXPECT_NE(seen.find("(220,205), width 360, height 190"), std::string::npos) << seen;
            EXPECT_GE(display.count("MapNotify"), 1) << seen;
        } else {
            EXPECT_EQ(seen.find("width 360, height 190"), std::string::npos) << seen;
            EXPECT_EQ(display.count("MapNotify"), 0) << seen;
        }
    }
    EXPECT_EQ(if_nametoindex("VQM"), 0u);
}

} // namespace
} // namespace vq::test
