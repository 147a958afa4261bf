// One periodic 20 ms timer of each kind the layers and objects use, beside a plain loop that
// sleeps to absolute deadlines (clock_nanosleep, TIMER_ABSTIME): an activated object's timer
// thread, a periodic event of an eventTimer, and an entry of the shared timer list. Each runs
// alone for VQ_BENCH_TIMER_SECONDS (10 s unless set; 60 s shows a minute's drift). Counters:
// mean_period_ms (the slope of the tick times), error_percent against 20 ms (negative: fast),
// late_p50_us / late_p99_us of the ticks behind the 20 ms grid of the least late one, and ticks.
// Every kind catches up after a late tick, so tick k belongs to the k-th deadline.
#include "core/eventTimer.h"
#include "framework/BasicObject.h"
#include "framework/TimerObject.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace vq;

namespace {

constexpr int64_t PERIOD_NS = 20000000;

int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int runSeconds()
{
    const char* text = std::getenv("VQ_BENCH_TIMER_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 10;
}

// Tick times, with room for the whole run so that recording allocates nothing.
struct stamps {
    std::mutex lock;   // the shared list and the event thread tick on threads of their own
    std::vector<int64_t> at;
    explicit stamps(int seconds) { at.reserve(size_t(seconds) * 50 * 2 + 16); }
    void record()
    {
        const int64_t now = nowNs();
        std::lock_guard<std::mutex> g(lock);
        if (at.size() < at.capacity())
            at.push_back(now);
    }
};

void report(benchmark::State& state, stamps& s)
{
    std::lock_guard<std::mutex> g(s.lock);
    const std::vector<int64_t>& at = s.at;
    if (at.size() < 2)
        return;
    // The period is the slope of the least-squares line through (k, tick k): a late first or last
    // tick hardly moves it.
    const double n = double(at.size());
    double sumK = 0, sumT = 0, sumKK = 0, sumKT = 0;
    for (size_t k = 0; k < at.size(); ++k) {
        const double t = double(at[k] - at.front());
        sumK += double(k);
        sumT += t;
        sumKK += double(k) * double(k);
        sumKT += double(k) * t;
    }
    const double mean = (n * sumKT - sumK * sumT) / (n * sumKK - sumK * sumK);
    // Lateness against the nominal grid through the least late tick (taken as on time).
    int64_t origin = at.front();
    for (size_t k = 0; k < at.size(); ++k)
        origin = std::min(origin, at[k] - int64_t(k) * PERIOD_NS);
    std::vector<double> late;
    for (size_t k = 0; k < at.size(); ++k)
        late.push_back(double(at[k] - int64_t(k) * PERIOD_NS - origin) / 1000.0);
    std::sort(late.begin(), late.end());
    state.counters["mean_period_ms"] = mean / 1e6;
    state.counters["error_percent"] = 100.0 * (mean - double(PERIOD_NS)) / double(PERIOD_NS);
    state.counters["late_p50_us"] = late[late.size() / 2];
    state.counters["late_p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    state.counters["ticks"] = n;
}

class stampingObject : public BasicObject {
public:
    explicit stampingObject(stamps& into) : s(into) {}
    ~stampingObject() override { StopTimer(); }
    void OnTimer() override { s.record(); }

private:
    stamps& s;
};

void BM_PlainAbsoluteDeadlineLoop(benchmark::State& state)
{
    const int seconds = runSeconds();
    stamps s(seconds);
    for (auto _ : state) {
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (int k = 0; k < seconds * 50; ++k) {
            due.tv_nsec += PERIOD_NS;
            if (due.tv_nsec >= 1000000000) {
                due.tv_nsec -= 1000000000;
                ++due.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
            s.record();
        }
    }
    report(state, s);
}

void BM_ActivatedObjectTimerThread(benchmark::State& state)
{
    const int seconds = runSeconds();
    stamps s(seconds);
    for (auto _ : state) {
        stampingObject o(s);
        o.SetTimerRate(50);
        o.Activate();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        o.Deactivate();
    }
    report(state, s);
}

void BM_EventTimerPeriodicEvent(benchmark::State& state)
{
    const int seconds = runSeconds();
    stamps s(seconds);
    for (auto _ : state) {
        eventTimer timer;
        const int32_t id = timer.addEvent(1, 20, [&s](event&) {
            s.record();
            return true;
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        timer.removeEvent(id);
    }
    report(state, s);
}

void BM_SharedTimerListEntry(benchmark::State& state)
{
    const int seconds = runSeconds();
    stamps s(seconds);
    for (auto _ : state) {
        if (!StartSharedTimer()) {
            state.SkipWithError("the shared timer did not start");
            return;
        }
        stampingObject o(s);
        o.SetTimerRate(50);
        o.SetSharedTimer(true);
        o.Activate();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        o.Deactivate();
        StopSharedTimer();
    }
    report(state, s);
}

} // namespace

BENCHMARK(BM_PlainAbsoluteDeadlineLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ActivatedObjectTimerThread)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventTimerPeriodicEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SharedTimerListEntry)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
