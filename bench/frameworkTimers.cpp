// Timer threads of the older framework. Pacing: 50 activated objects at rate 50 over 3 s, beside
// 50 threads each running a plain clock_nanosleep(TIMER_ABSTIME) loop at the same 20 ms period;
// the counters give the mean period and the p50/p99 of (measured interval - nominal period), in
// microseconds (negative: early). Idle cost: the CPU that 100 activated objects doing nothing use
// for their ticks alone, in percent of one core.
#include "framework/BasicObject.h"
#include "framework/TimerObject.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace vq;

namespace {

constexpr int OBJECTS = 50;
constexpr uint32_t RATE = 50;
constexpr int64_t PERIOD_NS = 1000000000 / RATE;
constexpr int RUN_MS = 3000;

int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Records the time of every tick (room for the whole run, so recording allocates nothing).
class stampingObject : public BasicObject {
public:
    stampingObject() { stamps.reserve(RUN_MS / 1000 * RATE * 2 + 16); }
    ~stampingObject() override { StopTimer(); }
    std::vector<int64_t> stamps;
    void OnTimer() override
    {
        if (stamps.size() < stamps.capacity())
            stamps.push_back(nowNs());
    }
};

void report(benchmark::State& state, const std::vector<std::vector<int64_t>>& runs)
{
    std::vector<double> late;
    double periodSum = 0;
    int periods = 0;
    for (const auto& stamps : runs) {
        if (stamps.size() < 2)
            continue;
        periodSum += double(stamps.back() - stamps.front()) / double(stamps.size() - 1);
        ++periods;
        for (size_t i = 1; i < stamps.size(); ++i)
            late.push_back(double(stamps[i] - stamps[i - 1] - PERIOD_NS) / 1000.0);
    }
    if (late.empty() || periods == 0)
        return;
    std::sort(late.begin(), late.end());
    state.counters["mean_period_ms"] = periodSum / periods / 1e6;
    state.counters["late_p50_us"] = late[late.size() / 2];
    state.counters["late_p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    state.counters["ticks"] = double(late.size() + size_t(periods));
}

void BM_ActivatedObjects(benchmark::State& state)
{
    std::vector<std::vector<int64_t>> runs;
    for (auto _ : state) {
        std::vector<std::unique_ptr<stampingObject>> objects;
        for (int i = 0; i < OBJECTS; ++i) {
            objects.push_back(std::make_unique<stampingObject>());
            objects.back()->SetTimerRate(RATE);
        }
        for (auto& o : objects)
            o->Activate();
        std::this_thread::sleep_for(std::chrono::milliseconds(RUN_MS));
        for (auto& o : objects)
            o->Deactivate();
        for (auto& o : objects)
            runs.push_back(o->stamps);
    }
    report(state, runs);
}

void BM_PlainAbsoluteSleepLoop(benchmark::State& state)
{
    std::vector<std::vector<int64_t>> runs;
    for (auto _ : state) {
        std::vector<std::vector<int64_t>> stamps(OBJECTS);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < OBJECTS; ++i)
            threads.emplace_back([&stop, &mine = stamps[size_t(i)]] {
                mine.reserve(RUN_MS / 1000 * RATE * 2 + 16);
                timespec due{};
                clock_gettime(CLOCK_MONOTONIC, &due);
                while (!stop.load()) {
                    due.tv_nsec += PERIOD_NS;
                    if (due.tv_nsec >= 1000000000) {
                        due.tv_nsec -= 1000000000;
                        ++due.tv_sec;
                    }
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
                    if (mine.size() < mine.capacity())
                        mine.push_back(nowNs());
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(RUN_MS));
        stop = true;
        for (auto& t : threads)
            t.join();
        for (auto& s : stamps)
            runs.push_back(std::move(s));
    }
    report(state, runs);
}

// Activated objects whose OnTimer does nothing, at the rate of the argument.
void BM_IdleObjectsCpu(benchmark::State& state)
{
    const uint32_t rate = uint32_t(state.range(0));
    for (auto _ : state) {
        std::vector<std::unique_ptr<BasicObject>> objects;
        for (int i = 0; i < 100; ++i) {
            objects.push_back(std::make_unique<BasicObject>());
            objects.back()->SetTimerRate(rate);
            objects.back()->Activate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));   // all threads running
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const int64_t wall0 = nowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const int64_t wall1 = nowNs();
        for (auto& o : objects)
            o->Deactivate();
        const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + double(cpu1.tv_nsec - cpu0.tv_nsec);
        state.counters["cpu_percent"] = 100.0 * cpu / double(wall1 - wall0);
    }
}

} // namespace

BENCHMARK(BM_ActivatedObjects)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAbsoluteSleepLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleObjectsCpu)->Arg(1)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
