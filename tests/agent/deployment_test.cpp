// Deployed projects: the bundle uploaded with the deploy flag is unpacked, its runner is started
// with its logs, and "kill_session" stops it and removes the auto file and the bundle.
#include "agentTestUtil.h"
#include "tempHome.h"

#include "core/loggingIf.h"
#include "core/util/files.h"
#include "framework/util/fileArchive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace vq::test {
namespace {

// Stands in for the controller side: connects a plain client to the agent, prints one line of
// output, logs, and runs until it is aborted.
struct standInRunner : deploymentRunner {
    struct record {
        std::mutex mutex;
        std::condition_variable changed;
        deploymentContext context;
        std::string projectText;
        bool running = false, aborted = false, shutDown = false;
    };
    explicit standInRunner(std::shared_ptr<record> r) : seen(std::move(r)) {}
    bool load(const deploymentContext& c) override {
        std::lock_guard g(seen->mutex);
        seen->context = c;
        seen->projectText = tempHome::readFile(c.projectFile);
        return !seen->projectText.empty();
    }
    void connect() override {
        uint16_t port = uint16_t(std::stoi(seen->context.agentAddress.substr(seen->context.agentAddress.find(':') + 1)));
        client = std::make_unique<tcpClient>(port);
        client->send("ping 1\n");
    }
    // Connected once the agent has answered on the connection.
    bool isConnected() override {
        if (client && !answered) answered = !client->readUntil(okLine, 50).empty();
        return answered;
    }
    void run() override {
        seen->context.output("running (0) => main.lua", 23);
        seen->context.output("printed by the script\n", 100);
        seen->context.clientLog->write("deployed client running\n", true);
        std::unique_lock g(seen->mutex);
        seen->running = true;
        seen->changed.notify_all();
        seen->changed.wait(g, [&] { return seen->aborted; });
    }
    void abort() override {
        std::lock_guard g(seen->mutex);
        seen->aborted = true;
        seen->changed.notify_all();
    }
    void shutdown() override {
        client.reset();
        std::lock_guard g(seen->mutex);
        seen->shutDown = true;
    }
    std::shared_ptr<record> seen;
    std::unique_ptr<tcpClient> client;
    bool answered = false;
};

class agentDeployment : public tempHome {
protected:
    // A bundle "p.vqm" holding a project file and a script.
    std::string makeBundle() {
        std::string source = root + "/src/";
        std::filesystem::create_directories(source);
        EXPECT_TRUE(writeFile(source + "p.prj", "2105\nconfig one.cfg\nscript main.lua\n"));
        EXPECT_TRUE(writeFile(source + "main.lua", "print('x')\n"));
        std::string bundle = root + "/p.vqm";
        EXPECT_TRUE(bundleFiles(bundle, source, {"p.prj", "main.lua"}, true));
        return bundle;
    }
    std::string logNamed(const std::string& prefix) {
        for (auto& e : std::filesystem::directory_iterator(home() + "logs"))
            if (e.path().filename().string().rfind(prefix, 0) == 0) return readFile(e.path().string());
        return "missing";
    }
};

TEST_F(agentDeployment, uploadedBundleIsUnpackedRunLoggedAndStoppedByKillSession) {
    auto seen = std::make_shared<standInRunner::record>();
    runningAgent agent([&](server& a) {
        a.setDeploymentRunnerFactory([seen] { return std::make_unique<standInRunner>(seen); });
        a.setMultipleAccess(true);
    });
    ASSERT_EQ(agent.state, 1);
    const std::string bundle = makeBundle();
    const std::string content = readFile(bundle);
    {
        tcpClient c(agent.port());
        char sum[16];
        snprintf(sum, sizeof sum, "%x", unsigned(fileByteChecksum(bundle, uint32_t(content.size()))));
        ASSERT_TRUE(c.send("xfer \"up/p.vqm\" " + std::string(sum) + " " + std::to_string(content.size()) + " 1\n"));
        EXPECT_EQ(c.readUntil(okLine), "ok\n" + okLine);
        ASSERT_TRUE(c.send(content + "doneenod"));
        EXPECT_EQ(c.readUntil("done\n"), "done\n");
    }
    const std::string projects = home() + "projects/";
    const std::string autoFile = projects + "auto" + std::to_string(agent.port()) + ".prj";
    EXPECT_EQ(readFile(autoFile), "p.vqm");
    EXPECT_EQ(readFile(projects + "p.vqm"), content);

    {
        std::unique_lock g(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return seen->running; }));
        EXPECT_EQ(seen->context.projectFolder.rfind(temp() + "deployment-", 0), 0u) << seen->context.projectFolder;
        EXPECT_EQ(seen->context.projectFile, seen->context.projectFolder + "p.prj");
        EXPECT_EQ(seen->context.agentAddress, "127.0.0.1:" + std::to_string(agent.port()));
        EXPECT_EQ(seen->projectText, "2105\nconfig one.cfg\nscript main.lua\n");
    }
    const std::string folder = seen->context.projectFolder;
    EXPECT_EQ(readFile(folder + "main.lua"), "print('x')\n");
    EXPECT_FALSE(exists(temp() + "main.lua"));
    EXPECT_EQ(agent->runningDeployments(), 1);

    // Over UDP, so that no controller connection takes the agent over first.
    udpClient controller(agent.port());
    ASSERT_TRUE(controller.send("kill_session\n"));
    EXPECT_EQ(controller.receive(), "done\n");
    EXPECT_EQ(controller.receive(), okLine);
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
    EXPECT_TRUE(seen->aborted);
    EXPECT_TRUE(seen->shutDown);
    EXPECT_FALSE(exists(autoFile));
    EXPECT_FALSE(exists(projects + "p.vqm"));
    EXPECT_EQ(logNamed("client-deployed"), "deployed client running\n");
    EXPECT_EQ(logNamed("output-deployed"), "running (0) => main.lua\nprinted by the script\n");
    EXPECT_FALSE(exists(folder));
}

// Two deployments at once: each unpacks into a folder of its own (mode 0700) that the other never
// sees, and each folder is gone once its run has ended; files of others in the temporary folder
// stay.
TEST_F(agentDeployment, eachDeploymentRunsInAFolderOfItsOwnThatGoesWithIt) {
    // Without a connection of their own: a stand-in's plain connection would count as a
    // controller and take the agent over from the other deployment.
    struct unconnected : standInRunner {
        using standInRunner::standInRunner;
        void connect() override {}
        bool isConnected() override { return true; }
    };
    auto first = std::make_shared<standInRunner::record>();
    auto second = std::make_shared<standInRunner::record>();
    std::atomic<int> made{0};
    runningAgent agent([&](server& a) {
        a.setDeploymentRunnerFactory([&, first, second] {
            return std::make_unique<unconnected>(made++ == 0 ? first : second);
        });
        a.setMultipleAccess(true);
    });
    ASSERT_TRUE(writeFile(temp() + "someone-elses.txt", "kept"));
    const std::string bundle = makeBundle();
    agent->setDeployPath(bundle);
    agent->deployProject();
    agent->setDeployPath(bundle);
    agent->deployProject();
    for (auto* seen : {first.get(), second.get()}) {
        std::unique_lock g(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return seen->running; }));
    }
    const std::string a = first->context.projectFolder, b = second->context.projectFolder;
    ASSERT_NE(a, b);
    for (const std::string& folder : {a, b}) {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        EXPECT_EQ(parentFolder(folder.substr(0, folder.size() - 1)) + "/", temp());
        EXPECT_EQ(readFile(folder + "main.lua"), "print('x')\n");
    }
    // A deployment's file of its own is in its folder only.
    ASSERT_TRUE(writeFile(a + "made-by-first.txt", "1"));
    EXPECT_FALSE(exists(b + "made-by-first.txt"));

    {
        udpClient controller(agent.port());
        ASSERT_TRUE(controller.send("kill_session\n"));
        EXPECT_EQ(controller.receive(), "done\n");
    }
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(readFile(temp() + "someone-elses.txt"), "kept");
}

TEST_F(agentDeployment, storedBundleWithMatchingChecksumIsStoppedAndDeployedAgain) {
    auto seen = std::make_shared<standInRunner::record>();
    runningAgent agent([&](server& a) {
        a.setDeploymentRunnerFactory([seen] { return std::make_unique<standInRunner>(seen); });
    });
    const std::string bundle = makeBundle();
    std::filesystem::create_directories(home() + "projects");
    ASSERT_TRUE(copyFile(bundle, home() + "projects/p.vqm"));
    char sum[16];
    size_t size = readFile(bundle).size();
    snprintf(sum, sizeof sum, "%x", unsigned(fileByteChecksum(bundle, uint32_t(size))));
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("xfer p.vqm " + std::string(sum) + " " + std::to_string(size) + " 1\n"));
    EXPECT_EQ(c.readUntil(okLine), "stop\n" + okLine);
    EXPECT_TRUE(c.closedByPeer());
    std::unique_lock g(seen->mutex);
    EXPECT_TRUE(seen->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return seen->running; }));
    // The agent's stop ends the deployment it still runs.
}

TEST_F(agentDeployment, bundleFromAnUnvalidatedSessionIsRefused) {
    runningAgent agent([](server& a) {
        a.setAccessUser("user");
        a.setAccessPassword("secret");
    });
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("xfer p.vqm 0 10 1\n"));
    EXPECT_EQ(c.readUntil(errorLine), "not validated\n" + errorLine);
    EXPECT_FALSE(exists(home() + "projects/auto" + std::to_string(agent.port()) + ".prj"));
}

TEST_F(agentDeployment, clientThatNeverConnectsEndsTheDeploymentAfterItsTimeOut) {
    struct neverConnects : standInRunner {
        using standInRunner::standInRunner;
        void connect() override {}
    };
    auto seen = std::make_shared<standInRunner::record>();
    runningAgent agent([&](server& a) {
        a.setDeploymentRunnerFactory([seen] { return std::make_unique<neverConnects>(seen); });
        a.setDeploymentConnectTimeout(200);
    });
    const std::string bundle = makeBundle();
    agent->setDeployPath(bundle);
    agent->deployProject();
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
    EXPECT_FALSE(seen->running);
    EXPECT_TRUE(seen->shutDown);
}

TEST_F(agentDeployment, controllerConnectingDuringTheScriptTakesTheAgentOver) {
    auto seen = std::make_shared<standInRunner::record>();
    runningAgent agent([&](server& a) {
        a.setDeploymentRunnerFactory([seen] { return std::make_unique<standInRunner>(seen); });
        a.setMultipleAccess(true);
    });
    agent->setDeployPath(makeBundle());
    agent->deployProject();
    {
        std::unique_lock g(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return seen->running; }));
    }
    tcpClient controller(agent.port());
    ASSERT_TRUE(controller.send("ping 2\n"));
    controller.readUntil(okLine);
    EXPECT_TRUE(eventually([&] { return agent->runningDeployments() == 0; }));
    EXPECT_TRUE(seen->aborted);
}

TEST(agentDeploymentNames, autoFileCarriesThePort) {
    server first(0, nullptr), second(1, nullptr);
    EXPECT_EQ(first.autoProjectName(), "auto2105.prj");
    EXPECT_EQ(second.autoProjectName(), "auto2106.prj");
    std::string stamp = deploymentLogStamp();
    EXPECT_EQ(stamp.find_first_of("/:"), std::string::npos) << stamp;
}

} // namespace
} // namespace vq::test
