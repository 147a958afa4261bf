// Time to score one pair with the speech quality measurement: 8 s at 8000 and at 16000 Hz, 12 s
// and 10 minutes at 8000 Hz.
// The pair is made here: a voiced, speech-like signal (a pulse train at a gliding pitch through
// three formant resonators, in syllables with pauses) and the same with white noise at 20 dB SNR
// from a fixed seed. No other implementation of the measurement is installed to run beside it.
// The process's peak resident memory is reported beside the time.
#include "mediatools/pesqMeasure.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

std::vector<int16_t> speechLike(int rate, int seconds)
{
    const int n = rate * seconds;
    std::vector<double> s(static_cast<size_t>(n), 0.0);
    // Formant resonators (centre Hz, bandwidth Hz), two-pole each.
    const double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};
    double phase = 0, y1[3] = {}, y2[3] = {};
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += pitch / rate;
        double x = 0;
        if (phase >= 1) {
            phase -= 1;
            x = 1;
        }
        // Syllables of 250 ms with 100-ms pauses.
        const double syllable = std::fmod(t, 0.35);
        const double envelope = syllable < 0.25 ? std::sin(M_PI * syllable / 0.25) : 0;
        double v = 0;
        for (int f = 0; f < 3; ++f) {
            const double r = std::exp(-M_PI * formants[f][1] / rate);
            const double c = 2 * r * std::cos(2 * M_PI * formants[f][0] / rate);
            const double y = x + c * y1[f] - r * r * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            v += y;
        }
        s[size_t(i)] = v * envelope;
    }
    double peak = 0;
    for (double v : s)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        out[size_t(i)] = int16_t(std::lround(s[size_t(i)] / peak * 12000));
    return out;
}

std::vector<int16_t> withNoise(const std::vector<int16_t>& clean, double snrDb)
{
    double power = 0;
    for (int16_t v : clean)
        power += double(v) * v;
    power /= double(clean.size());
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, std::sqrt(power / std::pow(10, snrDb / 10)));
    std::vector<int16_t> out(clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        out[i] = int16_t(std::clamp(std::lround(clean[i] + noise(random)), -32768L, 32767L));
    return out;
}

void scorePair(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int seconds = int(state.range(1));
    const std::vector<int16_t> reference = speechLike(rate, seconds);
    const std::vector<int16_t> degraded = withNoise(reference, 20);
    double score = 0;
    for (auto _ : state) {
        score = vq::pesqMeasure::score(reference, degraded, rate);
        benchmark::DoNotOptimize(score);
    }
    state.counters["score"] = score;
    // The whole process's peak resident memory: an upper bound of what scoring the pair takes.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.SetLabel(std::to_string(seconds) + (rate == 8000 ? " s narrowband pair" : " s wideband-rate pair"));
}

} // namespace

BENCHMARK(scorePair)->Args({8000, 8})->Args({16000, 8})->Args({8000, 12})->Args({8000, 600})->Unit(benchmark::kMillisecond);
