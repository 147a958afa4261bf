// Samples per second through the media engine's tone detector (256-sample blocks, as a stack
// feeds it), beside spandsp's DTMF receiver on the same 60 s of audio in the same run.
#include "media/DTMFEngine.h"
#include "media/ToneEngine.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <spandsp.h>
}

#include <string>
#include <vector>

using namespace vq;

namespace {

constexpr int block = 256;

// 60 s at 8000 Hz: rounds of the sixteen keys (100 ms each, 100 ms apart) and a quiet stretch
// with low noise.
const std::vector<int16_t>& minuteOfAudio() {
    static const std::vector<int16_t> audio = [] {
        std::vector<int16_t> a;
        DTMFEngine generator(256, 8000);
        uint32_t noise = 1;
        while (a.size() < 480000) {
            for (char key : std::string("0123456789*#ABCD")) {
                std::vector<int16_t> tone(800);
                generator.GenerateDigit(key, tone.data(), 800, 2, true);
                a.insert(a.end(), tone.begin(), tone.end());
                a.insert(a.end(), 800, 0);
            }
            for (int i = 0; i < 8000; ++i) {
                noise = noise * 1103515245u + 12345u;
                a.push_back(int16_t(int((noise >> 16) % 401) - 200));
            }
        }
        a.resize(480000);
        return a;
    }();
    return audio;
}

void BM_ToneEngineDetect(benchmark::State& state) {
    const auto& audio = minuteOfAudio();
    int digits = 0;
    for (auto _ : state) {
        ToneEngine engine(block, 0, nullptr);
        for (size_t at = 0; at + block <= audio.size(); at += block) {
            int dtmf = 0, cng = 0;
            char digit = 0;
            digits += engine.Detect(audio.data() + at, block, &dtmf, &cng, &digit) ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(digits);
    state.SetItemsProcessed(state.iterations() * int64_t(audio.size()));
}

void BM_SpandspDtmfRx(benchmark::State& state) {
    const auto& audio = minuteOfAudio();
    int digits = 0;
    for (auto _ : state) {
        dtmf_rx_state_t* receiver = dtmf_rx_init(nullptr, [](void* user, const char*, int len) {
            *static_cast<int*>(user) += len;
        }, &digits);
        for (size_t at = 0; at + block <= audio.size(); at += block) dtmf_rx(receiver, audio.data() + at, block);
        dtmf_rx_free(receiver);
    }
    benchmark::DoNotOptimize(digits);
    state.SetItemsProcessed(state.iterations() * int64_t(audio.size()));
}

} // namespace

BENCHMARK(BM_ToneEngineDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpandspDtmfRx)->Unit(benchmark::kMillisecond);
