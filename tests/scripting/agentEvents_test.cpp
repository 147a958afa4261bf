// Event waits, queries, forked sessions and downloads of scripts against a real agent: two timer
// layers on a virtual interface raise the events.
#include "scriptTestUtil.h"

#include "controller/client.h"
#include "elements/elementFactory.h"
#include "elements/networkElement.h"

#include <filesystem>
#include <thread>

namespace vq::test {
namespace {

// The timer layer's element as the scripts need it: a layer of type "timer".
class timerTestElement : public networkElement {
public:
    timerTestElement(clientIf* link, const std::string& name) : networkElement("timer", link, false) { setName(name); }
};

const char* const configuration =
    "-!-!-!-!-\n"
    "1,418,174,255,165,0,timer layer,timer,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:timer\n"
    "Name=tmA\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "2,518,174,255,165,0,timer layer,timer,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:timer\n"
    "Name=tmB\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmA\n"
    "-!-!-!-!-\n";

class agentEvents : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        registerElementClass("timer", [](clientIf* link, const std::string& name, const std::string&) -> networkElement* {
            return new timerTestElement(link, name);
        });
        logPath = dir / "agent.log";
        agent = std::make_unique<runningAgent>([this](server& a) {
            a.openLogFile(logPath);
            a.setLogLevel(7);
        });
        ASSERT_NO_FATAL_FAILURE(connectAndApply(*agent, configuration, link));
        tmA = owner->findElement("A_tmA");
        tmB = owner->findElement("A_tmB");
        ASSERT_TRUE(tmA && tmB);
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
    }
    // Runs the script as engine 0's main session with its functions as the definitions that
    // forked sessions copy, and waits for its end.
    void runWithForks(const std::string& text) {
        const std::string path = script("f.lua", text);
        scriptDefinitions definitions;
        ASSERT_TRUE(engine(0).listScriptFunctions(path, definitions));
        owner->setDefinitions(definitions);
        engine(0).setScript(path);
        engine(0).prepareRun("main");
        ASSERT_TRUE(engine(0).start(nullptr, nullptr, definitions));
        engine(0).waitEnded();
        ASSERT_TRUE(eventually([&] { return owner->getLiveSessions() == 0; }));
    }
    size_t queued(networkElement* e, const std::string& id) {
        localLockGuard hold(e->getEventLock());
        auto found = e->getEventQueues().find(id);
        return found == e->getEventQueues().end() || !found->second ? 0 : found->second->texts.size();
    }

    std::string logPath;
    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
    networkElement* tmA = nullptr;
    networkElement* tmB = nullptr;
};

TEST_F(agentEvents, aTimersTickEndsTheWaitAndQueuedEventsAreIgnored) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  startEvent('tmA') startEvent('tmB')\n"
                          "  print(query('A_vmA', 'reset'))\n"
                          "  print('quiet', getEvent('tmA'))\n"
                          "  print(pcall(waitForEvent, 'tmA', 'never', 300))\n"
                          "  set('tmA', 'Add_Timers', 'onetime 50 tick')\n"
                          "  print(getEvent('tmA', 3000))\n"
                          "  set('tmA', 'Add_Timers', 'onetime 20 old')\n"
                          "  sleep(300)\n"
                          "  set('tmA', 'Add_Timers', 'onetime 100 tick 2')\n"
                          "  set('tmA', 'Add_Timers', 'onetime 150 tock')\n"
                          "  print(waitForEvent('tmA', 'tock,tack', 3000))\n"
                          "  set('tmB', 'Add_Timers', 'onetime 100 beat')\n"
                          "  print(waitForEvent('tmA,tmB', '', 3000))\n"
                          "end\n"))
        << output.joined();
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), 8u) << output.joined();
    EXPECT_EQ(printed[1], "ok\n");
    EXPECT_EQ(printed[2], "quiet\t\n");
    EXPECT_EQ(printed[3], "false\twaitForEvent: unexpected error (element:tmA)\n");
    EXPECT_EQ(printed[4], "tick\n");
    // "old" was queued before the wait, "tick 2" does not match the filter.
    EXPECT_EQ(printed[5], "tock\n");
    EXPECT_EQ(printed[6], "beat\n");
}

TEST_F(agentEvents, blockForEventMakesTheNextQueryOnThatLayerReturnTheEvent) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  startEvent('tmA')\n"
                          "  set('tmA', 'Add_Timers', 'periodic 10000 slow')\n"
                          "  print(query('tmA', 'List_Timers'))\n"
                          "  set('tmA', 'Add_Timers', 'onetime 200 done')\n"
                          "  blockForEvent('tmA', 'done')\n"
                          "  print(query('tmB', 'reset'))\n"
                          "  print(query('tmA', 'List_Timers'))\n"
                          "end\n"))
        << output.joined();
    const auto printed = output.all();
    ASSERT_EQ(printed.size(), 5u) << output.joined();
    EXPECT_EQ(printed[1], "1) periodic 10000 \"slow\"\n");
    EXPECT_EQ(printed[2], "ok\n");
    EXPECT_EQ(printed[3], "done\n");
}

TEST_F(agentEvents, aForkRunsInItsSessionAndItsExitEndsTheMainSessionsWait) {
    runWithForks("function worker()\n"
                 "  print('fork', getSession())\n"
                 "  sleep(200)\n"
                 "  exit()\n"
                 "end\n"
                 "function main()\n"
                 "  startEvent('tmA')\n"
                 "  forkSession(worker, \"S1\")\n"
                 "  print('forked')\n"
                 "  waitForEvent('tmA', 'never')\n"
                 "  print('not reached')\n"
                 "end\n");
    EXPECT_TRUE(output.has("forked\n")) << output.joined();
    EXPECT_TRUE(output.has("fork\ts1\n"));
    EXPECT_TRUE(output.contains("waitForEvent: unexpected error (element:tmA)"));
    EXPECT_FALSE(output.contains("not reached"));
}

TEST_F(agentEvents, forksOfOneSessionShareItsQueueAndTheEndOfEitherEmptiesIt) {
    ASSERT_TRUE(runScript("function main()\n  startEvent('tmA')\nend\n"));
    output.clear();
    for (const char* text : {"s1/e1", "s1/e2", "s1/e3"}) tmA->event(text);
    tmA->event("none/main");
    runWithForks("function first()\n"
                 "  print('first', getEvent('tmA'))\n"
                 "  sleep(400)\n"
                 "end\n"
                 "function second()\n"
                 "  sleep(150)\n"
                 "  print('second', getEvent('tmA'))\n"
                 "end\n"
                 "function main()\n"
                 "  forkSession(first, 's1')\n"
                 "  forkSession(second, 's1')\n"
                 "end\n");
    EXPECT_TRUE(output.has("first\te1\n")) << output.joined();
    EXPECT_TRUE(output.has("second\te2\n")) << output.joined();
    EXPECT_EQ(queued(tmA, "s1"), 0u);
    EXPECT_EQ(queued(tmA, "none"), 1u);
}

TEST_F(agentEvents, theAgentsLogComesDownAndAnAgentWithoutOneRefuses) {
    const std::string target = dir / "fetched.log";
    ASSERT_TRUE(runScript("function main()\n  print(getLog('" + target + "', 'A'))\nend\n")) << output.joined();
    EXPECT_TRUE(output.has(target + "\n")) << output.joined();
    EXPECT_TRUE(std::filesystem::exists(target));
    const std::string fetched = readFile(target);
    EXPECT_NE(fetched.find("dl"), std::string::npos) << fetched;

    runningAgent bare;
    ASSERT_EQ(bare.state, 1);
    ASSERT_NE(owner->addClient("127.0.0.1:" + std::to_string(bare.port()), "B"), nullptr);
    output.clear();
    ASSERT_TRUE(runScript("function main()\n  print(pcall(getLog, '" + dir / "none.log" + "', 'B'))\nend\n"));
    EXPECT_TRUE(output.has("false\tdownload: failed to download file\n")) << output.joined();
    EXPECT_FALSE(std::filesystem::exists(dir / "none.log"));
}

} // namespace
} // namespace vq::test
