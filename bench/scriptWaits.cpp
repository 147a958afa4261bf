// From an agent event to the return of the script's wait: a timer layer on the agent fires 2 ms
// after it is set, and the time from the set command to the return of waitForEvent is measured,
// beside the peer's figure, the same command and the arrival of the same event line on a raw
// socket to the agent. The difference is what the link, the element's queue and the wait add.
#include "tests/agent/agentTestUtil.h"

#include "controller/client.h"
#include "controller/coordinator.h"
#include "elements/networkElement.h"
#include "scripting/luascript.h"
#include "scripting/scriptApi.h"

#include <benchmark/benchmark.h>

namespace {

using namespace vq::test;

class timerElement : public vq::networkElement {
public:
    timerElement(vq::clientIf* link, const std::string& name) : networkElement("timer", link, false) {
        setName(name);
    }
};

void ignoreReply(vq::clientIf*, vq::requestResult, void*) {}

void BM_eventToWaitForEvent(benchmark::State& state) {
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("agent did not start");
        return;
    }
    vq::coordinator owner;
    vq::client* link = owner.addClient("127.0.0.1:" + std::to_string(agent.port()), "A");
    link->connect();
    if (!eventually([&] { return link->getState() == vq::clientEstablished; }, 5000)) {
        state.SkipWithError("link did not connect");
        return;
    }
    auto* element = new timerElement(link, "t");
    link->getRootElement()->addChildAndRegister(element);
    link->sendCommand("new/\"b\" phy \"vq-bench\"", false, nullptr, nullptr);
    link->sendCommand("new/\"t\" \"b\" \"timer\"", false, nullptr, nullptr);
    element->setQueueing(true);
    vq::lua engine;
    engine.setCoordinator(&owner);
    lua_State* script = engine.createState();
    for (auto _ : state) {
        link->set("t", "Add_Timers/1", "onetime 2 tick", ignoreReply, nullptr);
        if (vq::waitForEventOnLayers(script, 5000, "tick", "t").empty()) {
            state.SkipWithError("no event");
            break;
        }
    }
    vq::lua::closeState(script);
    agent->removeAllLayers();
}
BENCHMARK(BM_eventToWaitForEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_eventOnRawSocket(benchmark::State& state) {
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("agent did not start");
        return;
    }
    tcpClient c(agent.port());
    c.send("new/\"b\" phy \"vq-bench\"\n");
    c.readUntil(okLine);
    c.send("new/\"t\" \"b\" \"timer\"\n");
    c.readUntil(okLine);
    for (auto _ : state) {
        c.send("set \"t\" \"Add_Timers/1\" \"onetime 2 tick\"\n");
        if (c.readUntil(eventLine).find("tick") == std::string::npos) {
            state.SkipWithError("no event");
            break;
        }
    }
    agent->removeAllLayers();
}
BENCHMARK(BM_eventOnRawSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
