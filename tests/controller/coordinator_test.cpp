// The coordinator: clients by agent name, elements by "client_element" names, script engine
// slots, and agent discovery against the real agent and a socat responder on a veth peer in
// network namespaces of the test's own.
#include "controllerTestUtil.h"

#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace vq::test {
namespace {

class namedElement : public networkElement {
public:
    namedElement(clientIf* link, const std::string& name) : networkElement("test", link, false) { setName(name); }
};

// Counts the clients it made that are gone (also those its base destroys after it).
class countingCoordinator : public coordinator {
public:
    struct countedClient : client {
        countedClient(coordinator* owner, std::shared_ptr<std::atomic<int>> gone) : client(owner), gone(gone) {}
        ~countedClient() override {
            shutdownAndWait();
            ++*gone;
        }
        std::shared_ptr<std::atomic<int>> gone;
    };
    client* createClient() override { return new countedClient(this, gone); }
    std::shared_ptr<std::atomic<int>> gone = std::make_shared<std::atomic<int>>(0);
};

TEST(coordinatorClients, elementsAreFoundByClientAndNameAndReplacedClientsGo) {
    countingCoordinator c;
    client* a1 = c.addClient("127.0.0.1:1", "a1");
    client* b2 = c.addClient("127.0.0.1:2", "b2");
    ASSERT_TRUE(a1 && b2);
    EXPECT_EQ(a1->getAgentName(), "a1");
    EXPECT_EQ(a1->getAddress(), "127.0.0.1:1");
    auto* sipA = new namedElement(a1, "sip");
    auto* sipB = new namedElement(b2, "sip");
    auto* under = new namedElement(b2, "my_el");
    a1->getRootElement()->addChildAndRegister(sipA);
    b2->getRootElement()->addChildAndRegister(sipB);
    b2->getRootElement()->addChildAndRegister(under);

    struct row {
        std::string name, clientName;
        networkElement* found;
    };
    const std::vector<row> rows = {
        {"a1_sip", "", sipA}, {"a1", "", a1->getRootElement()}, {"sip", "", sipA}, {"b2_sip", "", sipB},
        {"sip", "b2", sipB},  {"my_el", "", under},              {"b2_my_el", "", under}, {"x_y", "", nullptr},
        {"nothing", "", nullptr}, {"_sip", "", nullptr},
    };
    for (const row& r : rows) EXPECT_EQ(c.findElement(r.name, r.clientName), r.found) << r.name << "/" << r.clientName;
    EXPECT_EQ(c.findClient(""), a1);
    EXPECT_EQ(c.findClient("b2"), b2);

    // A client added under a name in use replaces the old one, which is shut down and destroyed.
    client* again = c.addClient("127.0.0.1:3", "a1");
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(c.gone->load(), 1);
    EXPECT_EQ(c.findClient("a1"), again);
    EXPECT_EQ(c.clientNames(), (std::vector<std::string>{"a1", "b2"}));
}

TEST(coordinatorClients, withoutAScriptEngineNothingForks) {
    coordinator c;
    EXPECT_EQ(c.getScriptEngine(0), nullptr);
    EXPECT_EQ(c.getScriptEngine(10), nullptr);
    EXPECT_FALSE(c.forkSession("main", "X", nullptr));
}

// Records the runs it is given.
struct recordingEngine : scriptEngineIf {
    struct record {
        std::mutex m;
        std::vector<std::string> runs;
        std::vector<coordinator*> owners;
        size_t sessions = 0;
        void* caller = nullptr;
    };
    explicit recordingEngine(std::shared_ptr<record> r) : seen(std::move(r)) {}
    void setCoordinator(coordinator* owner) override {
        std::lock_guard g(seen->m);
        seen->owners.push_back(owner);
    }
    void setLog(std::shared_ptr<logFileHandle>, int) override {}
    void setOutput(std::function<void(const char*, size_t)>) override {}
    bool setScript(const std::string&) override { return true; }
    bool run(const std::string& function, const std::string& parameter, const scriptDefinitions& definitions,
             void* caller) override {
        std::lock_guard g(seen->m);
        seen->runs.push_back(function + "(" + parameter + ")");
        seen->sessions = definitions.size();
        seen->caller = caller;
        return true;
    }
    std::shared_ptr<record> seen;
};

TEST(coordinatorClients, forkedSessionsRunOnTheFirstEngineWithTheDefinitionsOfTheirTime) {
    auto seen = std::make_shared<recordingEngine::record>();
    coordinator::setScriptEngineMaker([seen] { return std::make_shared<recordingEngine>(seen); });
    {
        coordinator c;
        ASSERT_NE(c.getScriptEngine(9), nullptr);
        EXPECT_EQ(seen->owners, std::vector<coordinator*>(10, &c));
        c.setDefinitions({"worker_"});
        int caller = 0;
        ASSERT_TRUE(c.forkSession("worker", "Call_1", &caller));
        ASSERT_TRUE(c.forkSession("worker", "Call_2", &caller));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard g(seen->m);
            return seen->runs.size() == 2;
        }));
        std::lock_guard g(seen->m);
        std::sort(seen->runs.begin(), seen->runs.end());
        EXPECT_EQ(seen->runs, (std::vector<std::string>{"worker(call_1)", "worker(call_2)"}));
        EXPECT_EQ(seen->sessions, 1u);
        EXPECT_EQ(seen->caller, &caller);
    }
    coordinator::setScriptEngineMaker(nullptr);
}

TEST(discovery, oneProbeToTheAgentFindsIt) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    coordinator c(agent.offset);
    std::vector<std::string> found;
    const std::string target = "127.0.0.1:" + std::to_string(agent.port());
    ASSERT_TRUE(c.discover(nullptr, nullptr, found, 1, target));
    EXPECT_EQ(found, (std::vector<std::string>{target}));
}

// A search of every adapter finds the agent that listens on loopback, at its port offset.
TEST(discovery, aBroadcastSearchFindsTheAgentOnLoopbackAtItsPortOffset) {
    runningAgent agent;
    ASSERT_EQ(agent.state, 1);
    ASSERT_NE(agent.offset, 0);
    coordinator c(agent.offset);
    std::vector<std::string> found;
    ASSERT_TRUE(c.discover(nullptr, nullptr, found, 0, ""));
    const std::string address = "127.0.0.1:" + std::to_string(agent.port());
    EXPECT_NE(std::find(found.begin(), found.end(), address), found.end()) << found.size();
}

TEST(discovery, aProgressCallbackThatAnswersTrueEndsIt) {
    coordinator c;
    std::vector<std::string> found = {"left over"};
    int calls = 0;
    auto abort = [](int, int, void* context) {
        ++*static_cast<int*>(context);
        return true;
    };
    EXPECT_FALSE(c.discover(abort, &calls, found, 0, ""));
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(calls, 1);
}

// Two namespaces joined by a veth pair: the test's thread probes from one, socat answers in the
// other as a deployed agent would.
TEST(discovery, aResponderOnAVethPeerIsListedAsDeployed) {
    if (!haveTool("socat")) GTEST_SKIP() << "socat is not installed";
    netnsFixture controllerSide;
    const std::string why = controllerSide.create();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string peerNs = controllerSide.slotName("vqdisc");
    struct peerNamespace {
        std::string name;
        ~peerNamespace() {
            shell("ip netns pids " + name + " 2>/dev/null | xargs -r kill >/dev/null 2>&1");
            shell("ip netns del " + name + " >/dev/null 2>&1");
        }
    } peer{peerNs};
    shell("ip netns del " + peerNs + " >/dev/null 2>&1");
    ASSERT_EQ(shell("ip netns add " + peerNs), 0);
    const std::string a = controllerSide.slotName("vqda"), b = controllerSide.slotName("vqdb");
    ASSERT_EQ(shell("ip link add " + a + " type veth peer name " + b), 0);
    ASSERT_EQ(shell("ip link set " + a + " netns " + controllerSide.name + " && ip link set " + b + " netns " + peerNs),
              0);
    ASSERT_EQ(controllerSide.run("ip addr add 10.77.41.1/24 dev " + a), 0);
    ASSERT_EQ(controllerSide.run("ip link set " + a + " up"), 0);
    ASSERT_EQ(shell("ip -n " + peerNs + " addr add 10.77.41.2/24 dev " + b + " && ip -n " + peerNs + " link set " + b +
                    " up"),
              0);
    ASSERT_EQ(shell("ip netns exec " + peerNs +
                    " socat UDP4-RECVFROM:2105,fork SYSTEM:'echo pong 9 1A 1 1' >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(eventually([&] {
        return commandOutput("ip netns exec " + peerNs + " ss -uln").find(":2105") != std::string::npos;
    }));

    ASSERT_TRUE(controllerSide.enter());
    coordinator c(0);
    std::vector<std::string> found;
    bool done = true;
    // Discovery listens for one or two seconds only; socat starts a shell for every answer, which
    // a loaded machine may not manage in time. A later round asks again.
    for (int round = 0; round < 3 && done && found.empty(); ++round) done = c.discover(nullptr, nullptr, found, 0, "");
    controllerSide.leave();
    ASSERT_TRUE(done);
    EXPECT_EQ(found, (std::vector<std::string>{"10.77.41.2:2105 (deployed)"}));
}

} // namespace
} // namespace vq::test
