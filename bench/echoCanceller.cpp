// Samples per second through the NLMS echo canceller, beside spandsp's line echo canceller
// (echo_can_update) on the same 10 s of far-end noise and its echo, in the same run. Real time is
// 8000 samples per second.
#include "media/NLMSCanceller.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <spandsp.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

using namespace vq;

namespace {

struct echoAudio {
    std::vector<int16_t> far, near;
};

// White noise at about -20 dBFS and its echo 5 ms later at -6 dB.
const echoAudio& tenSeconds() {
    static const echoAudio audio = [] {
        echoAudio a;
        a.far.resize(80000);
        a.near.assign(80000, 0);
        uint32_t noise = 1;
        for (auto& s : a.far) {
            noise = noise * 1103515245u + 12345u;
            s = int16_t(int((noise >> 16) % 11001) - 5500);
        }
        for (size_t i = 40; i < a.far.size(); ++i) a.near[i] = int16_t(a.far[i - 40] / 2);
        return a;
    }();
    return audio;
}

void BM_NlmsCanceller(benchmark::State& state) {
    const auto& a = tenSeconds();
    int64_t sum = 0;
    for (auto _ : state) {
        NLMSCanceller canceller;
        for (size_t i = 0; i < a.far.size(); ++i) sum += canceller.Process(a.near[i], a.far[i]);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * int64_t(a.far.size()));
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * double(a.far.size()) / 8000.0,
                                                      benchmark::Counter::kIsRate);
}

void BM_SpandspEchoCanUpdate(benchmark::State& state) {
    const auto& a = tenSeconds();
    int64_t sum = 0;
    // Debian's build of this canceller prints two debug lines per sample: they go to /dev/null
    // while it runs (their cost stays in the figure).
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    for (auto _ : state) {
        echo_can_state_t* canceller = echo_can_init(640, ECHO_CAN_USE_ADAPTION);
        for (size_t i = 0; i < a.far.size(); ++i) sum += echo_can_update(canceller, a.far[i], a.near[i]);
        echo_can_free(canceller);
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * int64_t(a.far.size()));
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * double(a.far.size()) / 8000.0,
                                                      benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_NlmsCanceller)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpandspEchoCanUpdate)->Unit(benchmark::kMillisecond);
