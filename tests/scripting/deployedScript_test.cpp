// Scripts that came over the wire: the restricted state of a deployed script, and the agent
// running a deployed project's script (its output log, the take-over by a controller and the
// execute setting).
#include "scriptTestUtil.h"

#include "agent/tempHome.h"
#include "controller/deployedProject.h"
#include "controller/vyxProject.h"

#include <filesystem>

namespace vq::test {
namespace {

using restrictedScript = scriptFixture;

TEST_F(restrictedScript, aDeployedScriptStaysInItsFolder) {
    const std::string folder = dir / "project";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/mod.lua", "return { answer = 42 }\n");
    writeFile(dir / "outside.lua", "return 1\n");
    engine(0).restrictTo(folder);
    const std::string path = folder + "/s.lua";
    writeFile(path, "function main()\n"
                    "  print(os.execute, io.popen, package.loadlib, os.exit, debug.sethook)\n"
                    "  local f = io.open('inside.txt', 'w') f:write('x') f:close()\n"
                    "  print(io.open('inside.txt'):read('*a'))\n"
                    "  print(io.open('../outside.lua'))\n"
                    "  print(io.open('/etc/hostname'))\n"
                    "  print(pcall(dofile, '../outside.lua'))\n"
                    "  print(require('mod').answer)\n"
                    "  print(load('return 7')(), loadfile('mod.lua')().answer, load(string.dump(function() end)))\n"
                    "  print(os.rename('inside.txt', '../moved.txt'))\n"
                    "  print(os.remove('inside.txt'))\n"
                    "  os.execute('true')\n"
                    "end\n");
    engine(0).setScript(path);
    EXPECT_FALSE(engine(0).run("main", "", {}, nullptr));
    const std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), 12u) << output.joined();
    EXPECT_EQ(printed[1], "nil\tnil\tnil\tnil\tnil\n");
    EXPECT_EQ(printed[2], "x\n");
    EXPECT_EQ(printed[3], "nil\tfile name with '..' refused: ../outside.lua\n");
    EXPECT_EQ(printed[4], "nil\tfile name outside the project folder refused: /etc/hostname\n");
    EXPECT_EQ(printed[5].rfind("false\t", 0), 0u);
    EXPECT_EQ(printed[6], "42\n");
    // A binary chunk is refused; text chunks see the globals.
    EXPECT_EQ(printed[7], "7\t42\tnil\tattempt to load a binary chunk (mode is 't')\n");
    EXPECT_EQ(printed[8], "nil\tfile name with '..' refused: ../moved.txt\n");
    EXPECT_EQ(printed[9], "true\n");
    EXPECT_EQ(printed[10], path + ":12: attempt to call field 'execute' (a nil value) in line 12");
    EXPECT_FALSE(std::filesystem::exists(folder + "/inside.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "moved.txt"));
}

TEST_F(restrictedScript, aScriptOfTheControllerKeepsTheWholeLibrary) {
    ASSERT_TRUE(runScript("function main()\n  print(type(os.execute), type(io.popen), os.execute('true'))\nend\n"));
    EXPECT_TRUE(output.has("function\tfunction\ttrue\texit\t0\n"));
}

const char* const configuration =
    "-!-!-!-!-\n"
    "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:config\n"
    "Name=cfgD\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmD\n"
    "-!-!-!-!-\n";

class deployedScript : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        installScriptEngine();
    }
    void TearDown() override {
        coordinator::setScriptEngineMaker(nullptr);
        tempHome::TearDown();
    }
    // Packs a project of the configuration and the script and hands it to the agent as an
    // upload with the deploy flag would.
    void deploy(server& agent, const std::string& script) {
        const std::string folder = root + "/work/";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(writeFile(folder + "d.cfg", configuration));
        ASSERT_TRUE(writeFile(folder + "d.lua", script));
        vyxProject project;
        project.newConfiguration("D", "d.cfg", "127.0.0.1", 1);
        project.newScript("d.lua", "main", "", 1, 1, 0);
        ASSERT_TRUE(project.save(folder + "d.prj"));
        vyxProject loaded;
        ASSERT_TRUE(loaded.load(folder + "d.prj"));
        std::string bundle;
        ASSERT_TRUE(loaded.pack(bundle, "D", false, false));
        agent.setDeployPath(bundle);
        agent.deployProject();
    }
    std::string outputLog() {
        if (!exists(home() + "logs")) return std::string();
        for (auto& e : std::filesystem::directory_iterator(home() + "logs"))
            if (e.path().filename().string().rfind("output-deployed", 0) == 0) return readFile(e.path().string());
        return std::string();
    }
};

TEST_F(deployedScript, theAgentRunsTheScriptAndWritesWhatItPrints) {
    runningAgent agent([](server& a) { a.setDeploymentRunnerFactory(deployedProjectRunnerFactory()); });
    ASSERT_EQ(agent.state, 1);
    deploy(*agent, "function main()\n"
                   "  print('deployed', get('cfgD', 'Debug_Log_Level') ~= nil)\n"
                   "  os.execute('true')\n"
                   "end\n");
    ASSERT_TRUE(eventually([&] { return agent->runningDeployments() == 0 && !outputLog().empty(); }));
    const std::string log = outputLog();
    // One line each: the run's first line, then what the script printed.
    const size_t firstEnd = log.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << log;
    EXPECT_EQ(log.rfind("running (0) => ", 0), 0u) << log;
    EXPECT_EQ(log.substr(firstEnd - 6, 6), "/d.lua") << log;
    EXPECT_EQ(log.substr(firstEnd + 1, 14), "deployed\ttrue\n") << log;
    EXPECT_NE(log.find("attempt to call field 'execute' (a nil value) in line 3"), std::string::npos) << log;
    EXPECT_NE(log.find("done (0) <= "), std::string::npos) << log;
}

TEST_F(deployedScript, withExecuteEnabledTheScriptMayRunCommands) {
    runningAgent agent([](server& a) {
        a.setDeploymentRunnerFactory(deployedProjectRunnerFactory());
        a.setExecuteEnabled(true);
    });
    ASSERT_EQ(agent.state, 1);
    deploy(*agent, "function main()\n  print('ran', os.execute('true'))\nend\n");
    ASSERT_TRUE(eventually([&] { return agent->runningDeployments() == 0 && !outputLog().empty(); }));
    EXPECT_NE(outputLog().find("ran\ttrue\texit\t0\n"), std::string::npos) << outputLog();
}

TEST_F(deployedScript, aControllerConnectingMeanwhileEndsTheScript) {
    runningAgent agent([](server& a) {
        a.setDeploymentRunnerFactory(deployedProjectRunnerFactory());
        a.setMultipleAccess(true);
    });
    ASSERT_EQ(agent.state, 1);
    deploy(*agent, "function main()\n  print('looping')\n  while true do end\nend\n");
    ASSERT_TRUE(eventually([&] { return outputLog().find("looping") != std::string::npos; }));
    EXPECT_EQ(agent->runningDeployments(), 1);
    tcpClient controller(agent.port());
    ASSERT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
    EXPECT_NE(outputLog().find("break at line 3"), std::string::npos) << outputLog();
}

} // namespace
} // namespace vq::test
