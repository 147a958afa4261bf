// The core script functions: their error texts, the event field accessors and word functions,
// and run-time parameters, statistics, event queueing and execute against a real agent.
#include "scriptTestUtil.h"

#include "controller/client.h"
#include "elements/networkElement.h"

namespace vq::test {
namespace {

using coreFunctions = scriptFixture;

// Each expression's error text, or "ok" and its value when it did not fail.
std::string probeScript(const std::vector<std::string>& expressions) {
    std::string text = unplacedFunction + "function main()\n";
    for (const std::string& e : expressions)
        text += "  do local ok, r = pcall(function() return " + e + " end)\n"
                "     print(ok and ('ok ' .. tostring(r)) or unplaced(r, " + std::to_string(nextLine(text)) + ")) end\n";
    return text + "end\n";
}

TEST_F(coreFunctions, wrongArgumentsAndMissingElementsRaiseTheFunctionsTexts) {
    struct row {
        const char* call;
        const char* result;
    };
    const row rows[] = {
        {"get()", "getParameter: incorrect argument"},
        {"get('x', 'p')", "getParameter: cannot find element \"x\""},
        {"get('A_x/s1', 'p')", "getParameter: cannot find element \"A_x/s1\""},
        {"set('x', 'p', 1)", "setParameter: cannot find element x"},
        {"set('x', 'p')", "setParameter: incorrect argument"},
        {"set('x', 'p', {})", "setParameter: incorrect argument"},
        {"set('x', 'p', true)", "setParameter: incorrect argument"},
        {"set('x', 'p', print)", "setParameter: incorrect argument"},
        {"getStats()", "getStats: incorrect argument"},
        {"getStats('x')", "getstats: cannot find element \"x\""},
        {"startEvent()", "startEvt: incorrect argument"},
        {"stopEvent('a', 'b')", "startEvt: incorrect argument"},
        {"startEvent('x')", "startEvt: cannot find element x"},
        {"execute('ls')", "execute: incorrect argument"},
        {"execute('ls', 'Z')", "execute: cannot find client name 'Z'"},
        {"getSession(1)", "getSession: incorrect argument"},
        {"getSession()", "ok "},
        {"getPeerSession()", "getPeerSession: main session not set"},
        {"exit(1, 2)", "exit: incorrect argument"},
        {"setLogLevel('x')", "setParameter: incorrect argument"},
        {"setLogLevelAll('x', 3)", "setParameter: cannot find element x"},
        {"addEventAction('x', 'e')", "addEventAction: incorrect argument"},
        {"getElement('a b', 2)", "getElement: incorrect argument"},
        {"getElement('a b', -1)", "getElement: incorrect argument"},
        {"mqttGetStatus()", "mqttGetStatus: incorrect argument"},
        {"coapGetData({})", "coapGetData: incorrect argument"},
    };
    std::vector<std::string> calls;
    for (const row& r : rows) calls.push_back(r.call);
    ASSERT_TRUE(runScript(probeScript(calls)));
    std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), std::size(rows) + 2);
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(printed[i + 1], std::string(rows[i].result) + "\n") << rows[i].call;
}

TEST_F(coreFunctions, eventFieldsAndWordsOfTexts) {
    struct row {
        const char* call;
        const char* result;
    };
    const row rows[] = {
        {"mqttGetStatus('connected 3 x')", "3"},
        {"mqttGetStatus('connected')", "0"},
        {"mqttGetValue('published 21.5 t')", "21.5"},
        {"mqttGetValue('published')", ""},
        {"mqttGetErrorCode('error 128')", "128"},
        {"coapGetToken('response 7 2.05 1 \"21.5\" end')", "7"},
        {"coapGetCode('response 7 2.05 1 \"21.5\" end')", "2.05"},
        {"coapGetCode('response 7')", ""},
        {"coapGetData('response 7 2.05 1 \"21.5\" end')", "1 21.5 end"},
        {"coapGetData('response 7 2.05')", "7 2.05"},
        {"coapGetData('response')", ""},
        {"getSizeOfElements('a  b c')", "3"},
        {"getElement('a  b c', 0)", "a"},
        {"getElement('a  b c', 2)", "c"},
        {"recvStringData('data 48690041')", "Hi"},
        {"recvStringData('4869')", "Hi"},
    };
    std::vector<std::string> calls;
    for (const row& r : rows) calls.push_back(r.call);
    ASSERT_TRUE(runScript(probeScript(calls)));
    std::vector<std::string> printed = output.all();
    ASSERT_EQ(printed.size(), std::size(rows) + 2);
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(printed[i + 1], "ok " + std::string(rows[i].result) + "\n") << rows[i].call;
}

const char* const configurationA =
    "-!-!-!-!-\n"
    "1,418,174,255,165,0,config layer,config,80,25,0,1,0\n"
    "Group_Name:STACK\n"
    "Type:config\n"
    "Name=cfgA\n"
    "-!-!-!-!-\n"
    "-!-!-!-!-\n"
    "0,418,199,0,255,0,virtual layer,virtualPhy,80,25,-1,1,1\n"
    "Group_Name:STACK\n"
    "Type:virtualPhy\n"
    "Name=vmA\n"
    "-!-!-!-!-\n";

// A real agent with the configuration applied through the coordinator's client "A".
class agentFunctions : public scriptFixture {
protected:
    void SetUp() override {
        scriptFixture::SetUp();
        agent = std::make_unique<runningAgent>([](server& a) { a.setExecuteEnabled(true); });
        ASSERT_NO_FATAL_FAILURE(connectAndApply(*agent, configurationA, link));
    }
    void TearDown() override {
        scriptFixture::TearDown();
        agent.reset();
    }
    std::unique_ptr<runningAgent> agent;
    client* link = nullptr;
};

TEST_F(agentFunctions, parametersAndStatisticsOfLayersThroughClientAndBareNames) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(set('A_cfgA', 'Debug_Log_Level', 1), get('A_cfgA', 'Debug_Log_Level'))\n"
                          "  print(type(get('A_cfgA', 'Debug_Log_Level')))\n"
                          "  print(set('cfgA', 'Debug_Log_Level', 10), type(get('cfgA', 'Debug_Log_Level')))\n"
                          "  print(set('A', 'Debug_Log_Level', 4), get('A_vmA', 'Debug_Log_Level'))\n"
                          "  print(type(getStats('A_vmA')), getStats('A_cfgA', 'Queues'))\n"
                          "  print(setLogLevel('A_cfgA', 6), get('A_cfgA', 'Debug_Log_Level'))\n"
                          "end\n"));
    EXPECT_EQ(output.all(), (std::vector<std::string>{"running (0) => " + dir / "s.lua", "true\t1\n", "number\n",
                                                      "true\tstring\n", "true\t4\n", "number\t0\n", "true\t6\n",
                                                      "done (0) <= " + dir / "s.lua" + "\n"}));
}

TEST_F(agentFunctions, theEnginesClientNameLimitsBareNamesToThatClient) {
    engine(0).setClientName("B");
    ASSERT_TRUE(runScript(probeScript({"get('cfgA', 'Debug_Log_Level')", "get('A_cfgA', 'Debug_Log_Level')"})));
    EXPECT_TRUE(output.has("getParameter: cannot find element \"cfgA\"\n"));
    EXPECT_EQ(output.all()[2].rfind("ok ", 0), 0u);
}

TEST_F(agentFunctions, startEventDiscardsTheQueuedEventsAndStopEventEndsQueueing) {
    networkElement* cfg = owner->findElement("A_cfgA");
    ASSERT_NE(cfg, nullptr);
    cfg->event("none/tick 1");
    cfg->event("s1/tick 2");
    ASSERT_TRUE(runScript("function main()\n  startEvent('A_cfgA')\nend\n"));
    {
        localLockGuard hold(cfg->getEventLock());
        ASSERT_EQ(cfg->getEventQueues().size(), 2u);
        for (auto& [id, queue] : cfg->getEventQueues()) EXPECT_TRUE(queue->texts.empty()) << id;
    }
    ASSERT_TRUE(runScript("function main()\n  stopEvent('A_cfgA')\nend\n"));
    cfg->event("none/tick 3");
    localLockGuard hold(cfg->getEventLock());
    EXPECT_TRUE(cfg->getEventQueues()["none"]->texts.empty());
}

TEST_F(agentFunctions, executeRunsOnTheNamedOrFirstClientAndKeepsTheFrameMarker) {
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(execute('echo first; echo -!-!-!-!-', ''))\n"
                          "  print(execute('echo named', 'A'))\n"
                          "end\n"));
    EXPECT_TRUE(output.has("first\n-!-!-!-!-\n")) << output.joined();
    EXPECT_TRUE(output.has("named\n"));
}

} // namespace
} // namespace vq::test
