// The controller's link to an agent: request round trips per second of client::get on one link,
// beside the same command's round trip on a raw socket to the same agent (the peer's figure),
// and events per second carried from an agent layer into one element's queue.
#include "tests/agent/agentTestUtil.h"

#include "controller/client.h"
#include "elements/networkElement.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

using namespace vq::test;

// An agent with one tagged layer, and a link connected to it.
struct linkedAgent {
    runningAgent agent;
    vq::client link{nullptr};

    bool start() {
        if (agent.state != 1) return false;
        link.setAddress("127.0.0.1:" + std::to_string(agent.port()));
        link.launch();
        link.connect();
        if (!eventually([&] { return link.getState() >= vq::clientConnected; }, 5000)) return false;
        return link.sendCommand("new/\"b\" phy \"vq-bench\"", false, nullptr, nullptr);
    }
    ~linkedAgent() {
        link.shutdownAndWait();
        agent->removeAllLayers();
    }
};

void BM_clientGetRoundTrip(benchmark::State& state) {
    linkedAgent a;
    if (!a.start()) {
        state.SkipWithError("agent or link did not start");
        return;
    }
    for (auto _ : state) {
        if (a.link.get("b", "tag") != "b") {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_clientGetRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer's figure: the same command line and its framed reply on a plain socket.
void BM_rawSocketGetRoundTrip(benchmark::State& state) {
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("agent did not start");
        return;
    }
    tcpClient c(agent.port());
    c.send("new/\"b\" phy \"vq-bench\"\n");
    c.readUntil(okLine);
    const std::string expected = "b\n" + okLine;
    for (auto _ : state) {
        c.send("get \"b\" \"tag\"\n");
        if (c.read(expected.size()) != expected) {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    agent->removeAllLayers();
}
BENCHMARK(BM_rawSocketGetRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

class countingElement : public vq::networkElement {
public:
    countingElement(vq::clientIf* link, const std::string& name) : networkElement("timer", link, false) {
        setName(name);
    }
    bool onEvent(const std::string&) override {
        ++count;
        return true;
    }
    std::atomic<int64_t> count{0};
};

// A timer layer on the agent with 200 timers of one millisecond each; the events that reach the
// element per second of wall time.
void BM_layerEventsIntoElement(benchmark::State& state) {
    linkedAgent a;
    if (!a.start()) {
        state.SkipWithError("agent or link did not start");
        return;
    }
    countingElement element(&a.link, "t");
    a.link.addElement(&element);
    a.link.sendCommand("new/\"t\" \"b\" \"timer\"", false, nullptr, nullptr);
    for (int i = 0; i < 200; ++i)
        a.link.set("t", "Add_Timers/" + std::to_string(i), "periodic 1 tick " + std::to_string(i));
    int64_t delivered = 0;
    for (auto _ : state) {
        const int64_t before = element.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        delivered += element.count.load() - before;
    }
    state.SetItemsProcessed(delivered);
    a.link.shutdownAndWait();
    a.link.removeElement(&element);
}
BENCHMARK(BM_layerEventsIntoElement)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
