// A project deployed to the agent is applied by the agent's deployed-project runner: the project
// is packed and uploaded with the deploy flag, the runner loads it, connects to the agent,
// marks its connection deployed, reads the configuration and applies it (phase 0 settings and the
// phase-9 block), and runs the script on the coordinator's first engine when there is one.
#include "controllerTestUtil.h"

#include "agent/tempHome.h"
#include "controller/deployedProject.h"
#include "controller/vyxProject.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

namespace vq::test {
namespace {

// The end of any reply block: an answer that is not yet "ok" ends the poll at once, so the
// poll never holds the agent's one controller place while the deployment's own link waits.
const std::string blockEnd = "-!-!-!-!-\n";

// A script engine that records what it is given and holds "main" until the test lets it go.
struct heldEngine : scriptEngineIf {
    struct record {
        std::mutex m;
        std::condition_variable changed;
        std::string script, function;
        coordinator* owner = nullptr;
        bool running = false, release = false;
    };
    explicit heldEngine(std::shared_ptr<record> r) : seen(std::move(r)) {}
    void setCoordinator(coordinator* owner) override {
        std::lock_guard g(seen->m);
        seen->owner = owner;
    }
    void setLog(std::shared_ptr<logFileHandle>, int) override {}
    void setOutput(std::function<void(const char*, size_t)> output) override {
        if (output) output("printed\n", 8);
    }
    bool setScript(const std::string& path) override {
        std::lock_guard g(seen->m);
        seen->script = path;
        return true;
    }
    bool run(const std::string& function, const std::string&, const scriptDefinitions&, void*) override {
        std::unique_lock g(seen->m);
        seen->function = function;
        seen->running = true;
        seen->changed.notify_all();
        seen->changed.wait(g, [&] { return seen->release; });
        return true;
    }
    std::shared_ptr<record> seen;
};

const char* const configuration =
    "-!-!-!-!-\n"
    "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:config\n"
    "Name=cfgA\n"
    "Debug_Log_Level=5\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmA\n"
    "Save_Dynamic_Config=1\n"
    "Queue_In_Size=300\n"
    "--------\n"
    "set vmA Blocked 1\n"
    "-!-!-!-!-\n";

class deployedProject : public tempHome {
protected:
    void TearDown() override {
        coordinator::setScriptEngineMaker(nullptr);
        tempHome::TearDown();
    }
};

TEST_F(deployedProject, anUploadedBundleIsAppliedByTheAgentsOwnClient) {
    auto seen = std::make_shared<heldEngine::record>();
    coordinator::setScriptEngineMaker([seen] { return std::make_shared<heldEngine>(seen); });
    runningAgent agent([](server& a) { a.setDeploymentRunnerFactory(deployedProjectRunnerFactory()); });
    ASSERT_EQ(agent.state, 1);

    const std::string folder = root + "/work/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFile(folder + "vm.cfg", configuration));
    ASSERT_TRUE(writeFile(folder + "main.lua", "function main() end\n"));
    vyxProject project;
    project.newConfiguration("vm", "vm.cfg", "127.0.0.1", 1);
    project.newScript("main.lua", "main", "", 1, 1, 0);
    ASSERT_TRUE(project.save(folder + "p.prj"));
    ASSERT_TRUE(project.load(folder + "p.prj"));
    {
        recordingClient uploader(nullptr, 3);
        uploader.setAgentName("vm");
        uploader.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        uploader.launch();
        uploader.connect();
        ASSERT_TRUE(uploader.waitState(clientConnected));
        ASSERT_TRUE(uploader.deployProject(project));
        // The deployed client takes the agent's one controller place once this link is gone.
    }

    {
        std::unique_lock g(seen->m);
        ASSERT_TRUE(seen->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return seen->running; }));
        EXPECT_EQ(seen->function, "main");
        // The deployment's own folder inside the private temporary folder.
        EXPECT_EQ(seen->script.rfind(temp() + "deployment-", 0), 0u) << seen->script;
        EXPECT_EQ(seen->script.substr(seen->script.rfind('/')), "/main.lua");
        EXPECT_NE(seen->owner, nullptr);
    }
    // While it runs, the agent's discovery answer says so.
    udpClient probe(agent.port());
    ASSERT_TRUE(probe.send("ping 5\n"));
    EXPECT_EQ(probe.receive(), "pong 5 " + agent.id() + " 1 1\n");
    {
        std::lock_guard g(seen->m);
        seen->release = true;
        seen->changed.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));

    tcpClient c(agent.port());
    auto ask = [&](const std::string& line) {
        c.send(line + "\n");
        std::string reply = c.readUntil(okLine);
        return reply.size() >= okLine.size() ? reply.substr(0, reply.size() - okLine.size()) : reply;
    };
    const std::string tags = ask("get prot");
    EXPECT_NE(tags.find("vmA"), std::string::npos) << tags;
    EXPECT_NE(tags.find("cfgA"), std::string::npos) << tags;
    EXPECT_EQ(ask("get \"cfgA\" \"Debug_Log_Level\""), "7\n");
    EXPECT_EQ(ask("get \"vmA\" \"Queue_In_Size\""), "300\n");
    EXPECT_EQ(ask("get \"vmA\" \"Blocked\""), "1\n");   // from the saved dynamic configuration

    bool clientLog = false, outputLog = false;
    for (auto& e : std::filesystem::directory_iterator(home() + "logs")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("client-deployed", 0) == 0 && name.ends_with(".log")) clientLog = true;
        if (name.rfind("output-deployed", 0) == 0) outputLog = readFile(e.path().string()) == "printed\n";
    }
    EXPECT_TRUE(clientLog);
    EXPECT_TRUE(outputLog);
}

TEST_F(deployedProject, anAgentWithAccessCredentialsTakesAndRunsADeploymentFromAControllerThatShowsThem) {
    runningAgent agent([](server& a) {
        a.setAccessUser("operator");
        a.setAccessPassword("pass \"word\" \\ 7");
        a.setDeploymentRunnerFactory(deployedProjectRunnerFactory());
    });
    ASSERT_EQ(agent.state, 1);
    const std::string folder = root + "/work/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFile(folder + "vm.cfg", configuration));
    ASSERT_TRUE(writeFile(folder + "p.prj", "2105\n1\nvm.cfg\nvm\n127.0.0.1\n0\n0\n"));
    vyxProject project;
    ASSERT_TRUE(project.load(folder + "p.prj"));
    {
        recordingClient uploader(nullptr, 3);
        uploader.setAgentName("vm");
        uploader.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        uploader.setCredentials("operator", "pass \"word\" \\ 7");
        uploader.launch();
        uploader.connect();
        ASSERT_TRUE(uploader.waitState(clientEstablished));
        // The link's own connection is validated: its requests are carried out.
        std::string reply;
        ASSERT_TRUE(uploader.sendRequest(reply, "get multiple_access", false, nullptr, nullptr));
        EXPECT_EQ(reply, "0");
        // The upload's connection shows the credentials as well.
        ASSERT_TRUE(uploader.deployProject(project));
        EXPECT_EQ(uploader.logs.count("access credentials"), 0) << uploader.logs.joined();
    }
    // The deployed project's own client shows the agent's credentials and applies the configuration.
    ASSERT_TRUE(eventually([&] {
        tcpClient c(agent.port());
        c.send("validate \"operator\" \"pass \\\"word\\\" \\\\ 7\"\n");
        c.readUntil(blockEnd, 500);
        c.send("get \"vmA\" \"Queue_In_Size\"\n");
        return c.readUntil(blockEnd, 500) == "300\n" + okLine;
    }));
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
}

TEST_F(deployedProject, wrongCredentialsEndTheUploadBeforeAnyData) {
    runningAgent agent([](server& a) {
        a.setAccessUser("operator");
        a.setAccessPassword("right");
        a.setDeploymentRunnerFactory(deployedProjectRunnerFactory());
    });
    ASSERT_EQ(agent.state, 1);
    const std::string folder = root + "/work/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFile(folder + "vm.cfg", configuration));
    ASSERT_TRUE(writeFile(folder + "p.prj", "2105\n1\nvm.cfg\nvm\n127.0.0.1\n0\n0\n"));
    vyxProject project;
    ASSERT_TRUE(project.load(folder + "p.prj"));
    recordingClient uploader(nullptr, 3);
    uploader.setAgentName("vm");
    uploader.setAddress("127.0.0.1:" + std::to_string(agent.port()));
    uploader.setCredentials("operator", "wrong");
    uploader.launch();
    uploader.connect();
    ASSERT_TRUE(uploader.waitState(clientEstablished));
    EXPECT_FALSE(uploader.deployProject(project));
    EXPECT_TRUE(eventually([&] { return uploader.logs.count("access credentials") >= 2; })) << uploader.logs.joined();
    EXPECT_EQ(uploader.logs.joined().find("wrong"), std::string::npos);
    EXPECT_EQ(agent->runningDeployments(), 0);
    EXPECT_EQ(agent->getDeployPath(), "");
}

TEST_F(deployedProject, withoutAScriptEngineTheConfigurationIsStillApplied) {
    runningAgent agent([](server& a) { a.setDeploymentRunnerFactory(deployedProjectRunnerFactory()); });
    ASSERT_EQ(agent.state, 1);
    const std::string folder = root + "/work/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(writeFile(folder + "vm.cfg", configuration));
    ASSERT_TRUE(writeFile(folder + "p.prj", "2105\n1\nvm.cfg\nvm\n127.0.0.1\n0\n0\n"));
    vyxProject project;
    ASSERT_TRUE(project.load(folder + "p.prj"));
    std::string bundle;
    ASSERT_TRUE(project.pack(bundle, "vm", false, false));
    // The agent is given the bundle as a controller's upload with the deploy flag would leave it.
    agent->setDeployPath(bundle);
    agent->deployProject();
    ASSERT_TRUE(eventually([&] {
        tcpClient c(agent.port());
        c.send("get \"vmA\" \"Queue_In_Size\"\n");
        return c.readUntil(blockEnd, 500) == "300\n" + okLine;
    }));
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
}

} // namespace
} // namespace vq::test
