// The monitor: its request thread (connecting an agent, queries with their progress, discovery
// that finds nothing), the built-in agent and its log, and the window hooks of its clients.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "controller/controllerTestUtil.h"

#include "controller/monitor/vyxMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace vq::test {
namespace {

// Records the callbacks it receives.
class recordingMonitor : public vyxMonitor {
public:
    explicit recordingMonitor(const startSettings& settings) : vyxMonitor(settings) {}
    ~recordingMonitor() override { shutdown(); }
    bool isVirtualHardware() override { return false; }
    void failToDiscover(const std::string& target) override { note("failToDiscover " + target); }
    void clientState(client*, int32_t state) override { note("state " + std::to_string(state)); }
    void postResponse(int32_t id, const std::string& text) override { note("response " + std::to_string(id) + " " + text); }
    void progressOnResponse(int32_t id, int percent) override {
        note("progress " + std::to_string(id) + " " + std::to_string(percent));
    }
    std::vector<std::string> seen() {
        std::lock_guard g(m);
        return notes;
    }
    bool saw(const std::string& text) {
        auto list = seen();
        return std::find(list.begin(), list.end(), text) != list.end();
    }

private:
    void note(const std::string& text) {
        std::lock_guard g(m);
        notes.push_back(text);
    }
    std::mutex m;
    std::vector<std::string> notes;
};

struct recordingWindow : clientWindow {
    void showCommand(const std::string& command) override { shown.push_back("command " + command); }
    void transferFailed(const std::string& path) override { shown.push_back("failed " + path); }
    void transferStarted(const std::string& path) override { shown.push_back("transfer " + path); }
    void deployStarted(const std::string& path) override { shown.push_back("deploy " + path); }
    void progress(int percent) override { shown.push_back("progress " + std::to_string(percent)); }
    void analyzeTraffic(const std::string& argument) override { shown.push_back("analyze " + argument); }
    bool askText(const std::string&, std::string& answer) override {
        answer = "typed";
        return true;
    }
    std::vector<std::string> shown;
};

using monitor = tempHome;

TEST_F(monitor, anAgentIsConnectedAndQueriedOnTheRequestThread) {
    fakeAgent agent(answerScript(""));
    vyxMonitor::startSettings settings;
    settings.noAgent = true;
    recordingMonitor m(settings);
    m.addAgent(agent.address(), "A");
    ASSERT_TRUE(eventually([&] {
        client* c = m.getCoordinator()->findClient("A");
        return c && c->getState() >= clientConnected;
    }));
    EXPECT_EQ(m.seen().front(), "state 0");
    EXPECT_EQ(m.getAgentAddress("A"), agent.address());
    EXPECT_EQ(m.getAgentAddress("B"), "");

    m.query(7, m.getCoordinator()->findClient("A"), "udp1", "reset");
    ASSERT_TRUE(eventually([&] { return m.saw("response 7 query \"udp1\" \"reset\""); }));
    const auto notes = m.seen();
    const auto progress = std::find(notes.begin(), notes.end(), "progress 7 5");
    EXPECT_LT(progress - notes.begin(), std::find(notes.begin(), notes.end(), "response 7 query \"udp1\" \"reset\"") - notes.begin());
}

TEST_F(monitor, aDiscoveryThatFindsNothingIsReportedOnceWithItsTarget) {
    vyxMonitor::startSettings settings;
    settings.noAgent = true;
    recordingMonitor m(settings);
    const std::string target = "127.0.0.1:" + std::to_string(2105 + freePortOffset());
    m.discover(target);
    ASSERT_TRUE(eventually([&] { return m.saw("failToDiscover " + target); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto notes = m.seen();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "failToDiscover " + target), 1);
}

TEST_F(monitor, theBuiltInAgentStartsOnceTheGateOpensAndKeepsItsLog) {
    vyxMonitor::startSettings settings;
    settings.portOffset = freePortOffset();
    settings.agentDelayMs = 0;
    recordingMonitor m(settings);
    EXPECT_EQ(m.waitAgentStarted(100), 0);
    m.openAgentGate();
    ASSERT_EQ(m.waitAgentStarted(waitMs), 1);
    EXPECT_TRUE(m.getServer()->getMultipleAccess());
    const std::string log = m.getAgentLogName();
    EXPECT_EQ(log.rfind(home() + "logs/server-" + std::to_string(settings.portOffset) + "-", 0), 0u) << log;
    // The stamp: the C locale's date and time with '-' for '/' and ':', then the tick in hex.
    EXPECT_TRUE(std::regex_match(log, std::regex(".*/server-[0-9]+-[0-9]{2}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_[0-9a-f]+\\.log")))
        << log;
    EXPECT_TRUE(exists(log));
    EXPECT_TRUE(tcpClient(m.getServer()->getPort()).isConnected());

    // Without the built-in agent no agent log is made.
    settings.noAgent = true;
    recordingMonitor none(settings);
    none.openAgentGate();
    EXPECT_EQ(none.waitAgentStarted(100), -1);
    EXPECT_EQ(none.getAgentLogName(), "");
}

TEST_F(monitor, aClientsHooksReachItsWindowWhileOneIsAttached) {
    vyxMonitor::startSettings settings;
    settings.noAgent = true;
    recordingMonitor m(settings);
    client* c = m.getCoordinator()->addClient("127.0.0.1:1", "A");
    auto* link = dynamic_cast<vyxClient*>(c);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->hasWork());
    std::string answer;
    EXPECT_FALSE(link->askText("?", answer));
    recordingWindow window;
    link->attachWindow(&window);
    link->onProgress(40);
    link->showCommand("new x");
    EXPECT_TRUE(link->askText("?", answer));
    EXPECT_EQ(answer, "typed");
    link->attachWindow(nullptr);
    link->onProgress(50);
    EXPECT_FALSE(link->hasWork());
    EXPECT_EQ(window.shown, (std::vector<std::string>{"progress 40", "command new x"}));
}

} // namespace
} // namespace vq::test
