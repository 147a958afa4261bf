// The agent's command round trip over one TCP session ("ping" and its framed reply), beside
// the same round trip through socat echoing on loopback, and the agent's CPU use while idle.
#include "tests/agent/agentTestUtil.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

using namespace vq::test;

void reportLatencies(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.SetItemsProcessed(int64_t(us.size()));
}

void BM_agentPingRoundTrip(benchmark::State& state) {
    runningAgent agent;
    if (agent.state != 1) {
        state.SkipWithError("agent did not start");
        return;
    }
    tcpClient c(agent.port());
    const std::string expected = "pong 7 " + agent.id() + " 1 0\n" + okLine;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        c.send("ping 7\n");
        std::string reply = c.read(expected.size());
        auto t1 = std::chrono::steady_clock::now();
        if (reply != expected) {
            state.SkipWithError("unexpected reply");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    reportLatencies(state, us);
}
BENCHMARK(BM_agentPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer's figure: the same bytes echoed by socat over loopback.
void BM_socatEchoRoundTrip(benchmark::State& state) {
    int offset = freePortOffset();
    uint16_t port = uint16_t(vq::server::basePort + offset);
    pid_t child = fork();
    if (child == 0) {
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1";
        execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::unique_ptr<tcpClient> c;
    eventually([&] {
        c = std::make_unique<tcpClient>(port);
        return c->isConnected();
    }, 5000);
    if (!c || !c->isConnected()) {
        state.SkipWithError("socat is not available");
    } else {
        const std::string line = "ping 7\n";
        std::vector<double> us;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            c->send(line);
            std::string reply = c->read(line.size());
            auto t1 = std::chrono::steady_clock::now();
            if (reply != line) {
                state.SkipWithError("socat echoed something else");
                break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        reportLatencies(state, us);
    }
    c.reset();
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
}
BENCHMARK(BM_socatEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time the process spends while an agent with one connected, silent controller waits.
void BM_agentIdleCpu(benchmark::State& state) {
    runningAgent agent;
    tcpClient c(agent.port());
    c.send("ping 1\n");
    c.readUntil(okLine);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double before = processCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += processCpuSeconds() - before;
    }
    state.counters["idle_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}
BENCHMARK(BM_agentIdleCpu)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
