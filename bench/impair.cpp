// Packets per second through an impairment layer, idle (all parameters 0) and active (1 % loss
// and 20 ms delay with jitter, released by the tick), beside a plain passthrough layer; and the
// spread of the real release times against the configured delay on an interface's timer, for
// a few packets and under a stream of 10,000 packets per second.
#include "core/eventTimer.h"
#include "core/msg.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "emulation/impair.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace vq;

namespace {

// The bottom of the stack: counts what is sent down.
class sinkPhy : public protocol {
public:
    sinkPhy() : protocol("phy") { setLogLevel(logDisabled); }
    std::atomic<uint64_t> sent{0};
    int sendDown(std::unique_ptr<msg>) override {
        ++sent;
        return 1;
    }
};

// The same with a timer of its own, as a real interface has; records when each packet left.
class timedSinkPhy : public sinkPhy, public eventTimer {
public:
    ~timedSinkPhy() override { clearEvents(); }
    std::mutex lock;
    std::vector<uint64_t> departures;   // tick of each packet that left
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(lock);
        departures.push_back(tickCount64());
        return sinkPhy::sendDown(std::move(packet));
    }
};

// A layer that only hands packets on: the reference for the impairment layer's own cost.
class passLayer : public protocol {
public:
    passLayer() : protocol("pass") { setLogLevel(logDisabled); }
    int getIndex(std::string& key, msg&) override {
        key = "pass";
        return 1;
    }
    int sendDown(std::unique_ptr<msg> packet) override { return lower->down(this, std::move(packet)); }
};

// The top of the stack: keeps nothing.
class topLayer : public protocol {
public:
    topLayer() : protocol("top") { setLogLevel(logDisabled); }
    std::atomic<uint64_t> received{0};
    int getIndex(std::string& key, msg&) override {
        key = "top";
        return 1;
    }
    int sendUp(msg&) override {
        ++received;
        return 2;
    }
};

std::unique_ptr<msg> frame(int size) {
    static const std::vector<uint8_t> bytes(1500, 0x5A);
    auto packet = std::make_unique<msg>();
    packet->setData(bytes.data(), size);
    return packet;
}

template <typename Middle>
struct stack {
    sinkPhy phy;
    Middle middle;
    topLayer top;
    stack() {
        middle.setLogLevel(loggingIf::logDisabled);
        phy.addProtocol("middle", &middle);
        middle.addProtocol("top", &top);
        middle.init();
    }
};

void configureActive(impair& layer) {
    for (const char* prefix : {"RX_", "TX_"}) {
        std::string p = prefix;
        layer.set(p + "Loss", "1");
        layer.set(p + "Delay", "20");
        layer.set(p + "Delay_Variance", "25");
    }
}

template <typename Middle, bool active>
void runUp(benchmark::State& state) {
    stack<Middle> s;
    if constexpr (active) configureActive(s.middle);
    int64_t n = 0;
    for (auto _ : state) {
        s.phy.in(frame(int(state.range(0))), false);
        if constexpr (active) {
            if (++n % 16 == 0) s.middle.onTick();   // a 10 ms tick per 16 packets
        }
    }
    if constexpr (active) for (int i = 0; i < 10; ++i) s.middle.onTick();
    state.SetItemsProcessed(state.iterations());
}

template <typename Middle, bool active>
void runDown(benchmark::State& state) {
    stack<Middle> s;
    if constexpr (active) configureActive(s.middle);
    int64_t n = 0;
    for (auto _ : state) {
        s.middle.down(&s.top, frame(int(state.range(0))));
        if constexpr (active) {
            if (++n % 16 == 0) s.middle.onTick();
        }
    }
    if constexpr (active) for (int i = 0; i < 10; ++i) s.middle.onTick();
    state.SetItemsProcessed(state.iterations());
}

void BM_PassthroughUp(benchmark::State& state) { runUp<passLayer, false>(state); }
void BM_ImpairIdleUp(benchmark::State& state) { runUp<impair, false>(state); }
void BM_ImpairActiveUp(benchmark::State& state) { runUp<impair, true>(state); }
void BM_PassthroughDown(benchmark::State& state) { runDown<passLayer, false>(state); }
void BM_ImpairIdleDown(benchmark::State& state) { runDown<impair, false>(state); }
void BM_ImpairActiveDown(benchmark::State& state) { runDown<impair, true>(state); }

// Real release times on the interface's timer: each packet is sent with TX_Delay d (no
// variance); the counters give how much later than d it really left, in milliseconds. The
// tick grid alone puts a packet between d and d + 20 ms late (see the release rule).
void BM_ReleaseSpread(benchmark::State& state) {
    const uint32_t delay = uint32_t(state.range(0));
    const int packets = 40;
    std::vector<double> lateness;
    for (auto _ : state) {
        timedSinkPhy phy;
        impair layer;
        topLayer top;
        layer.setLogLevel(loggingIf::logDisabled);
        phy.addProtocol("impair", &layer);
        layer.addProtocol("top", &top);
        layer.set("TX_Delay", std::to_string(delay));
        layer.init();
        std::vector<uint64_t> sentAt;
        for (int i = 0; i < packets; ++i) {
            auto packet = frame(200);
            sentAt.push_back(tickCount64());
            layer.down(&top, std::move(packet));
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
        for (int i = 0; i < 300 && phy.sent.load() < uint64_t(packets); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        layer.close();
        std::lock_guard g(phy.lock);
        // Packets leave in the order they were sent (equal delays keep queue order).
        for (size_t i = 0; i < phy.departures.size() && i < sentAt.size(); ++i)
            lateness.push_back(double(phy.departures[i] - sentAt[i]) - double(delay));
    }
    if (lateness.empty()) return;
    double sum = 0, squares = 0;
    for (double v : lateness) {
        sum += v;
        squares += v * v;
    }
    double mean = sum / double(lateness.size());
    state.counters["late_mean_ms"] = mean;
    state.counters["late_min_ms"] = *std::min_element(lateness.begin(), lateness.end());
    state.counters["late_max_ms"] = *std::max_element(lateness.begin(), lateness.end());
    state.counters["late_stddev_ms"] = std::sqrt(std::max(0.0, squares / double(lateness.size()) - mean * mean));
}

// TX_Delay 300 under a stream of 10,000 packets per second for one second, on an interface's
// timer: how much later than 300 ms each packet really left (milliseconds; one tick is 10).
void BM_ReleaseUnderLoad(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const int rate = int(state.range(0));
    const int packets = rate;   // one second
    std::vector<double> lateness;
    for (auto _ : state) {
        struct stampingPhy : timedSinkPhy {
            std::vector<clock::time_point> left;
            int sendDown(std::unique_ptr<msg> packet) override {
                {
                    std::lock_guard g(lock);
                    left.push_back(clock::now());
                }
                return sinkPhy::sendDown(std::move(packet));
            }
        } phy;
        impair layer;
        topLayer top;
        layer.setLogLevel(loggingIf::logDisabled);
        phy.addProtocol("impair", &layer);
        layer.addProtocol("top", &top);
        layer.set("TX_Delay", "300");
        layer.init();
        std::vector<clock::time_point> sent;
        sent.reserve(size_t(packets));
        const auto start = clock::now();
        for (int i = 0; i < packets; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 1000000 / rate));
            auto packet = frame(200);
            sent.push_back(clock::now());
            layer.down(&top, std::move(packet));
        }
        for (int i = 0; i < 300 && phy.sent.load() < uint64_t(packets); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        layer.close();
        std::lock_guard g(phy.lock);
        for (size_t i = 0; i < phy.left.size() && i < sent.size(); ++i)
            lateness.push_back(std::chrono::duration<double, std::milli>(phy.left[i] - sent[i]).count() - 300.0);
        state.counters["released"] = double(phy.left.size());
    }
    if (lateness.empty()) return;
    double sum = 0;
    for (double v : lateness) sum += v;
    std::sort(lateness.begin(), lateness.end());
    state.counters["late_mean_ms"] = sum / double(lateness.size());
    state.counters["late_p99_ms"] = lateness[lateness.size() * 99 / 100];
    state.counters["late_max_ms"] = lateness.back();
    state.counters["early_max_ms"] = -std::min(0.0, lateness.front());
}

} // namespace

BENCHMARK(BM_PassthroughUp)->Arg(200)->Arg(1500);
BENCHMARK(BM_ImpairIdleUp)->Arg(200)->Arg(1500);
BENCHMARK(BM_ImpairActiveUp)->Arg(200)->Arg(1500);
BENCHMARK(BM_PassthroughDown)->Arg(200)->Arg(1500);
BENCHMARK(BM_ImpairIdleDown)->Arg(200)->Arg(1500);
BENCHMARK(BM_ImpairActiveDown)->Arg(200)->Arg(1500);
BENCHMARK(BM_ReleaseSpread)->Arg(25)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseUnderLoad)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
