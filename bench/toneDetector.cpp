// Samples per second through the tone detector's filters (the 8 DTMF tones and one added single
// tone, in blocks of 160 samples as packets bring them), beside spandsp's DTMF receiver on the
// same audio in the same run.
#include "emulation/detector.h"
#include "core/util/ToneGenerator.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <spandsp.h>
}

#include <string>
#include <vector>

using namespace vq;

namespace {

// One second of audio: the digits 1 to 8 of 60 ms each, with 65 ms of silence after each.
std::vector<int16_t> digitsAudio() {
    std::vector<int16_t> audio;
    ToneGenerator tones;
    for (char d : std::string("12345678")) {
        std::vector<int16_t> tone(480);
        tones.GenerateDigit(d, tone.data(), 480, 2);
        audio.insert(audio.end(), tone.begin(), tone.end());
        audio.insert(audio.end(), 520, 0);
    }
    audio.resize(8000, 0);
    return audio;
}

void BM_DetectorFilters(benchmark::State& state) {
    detector layer;
    layer.setLogLevel(0);
    layer.setEventCallback([](const std::string&, void*) {}, nullptr);
    std::string reply;
    layer.query({"add", "single", "1000"}, reply);
    const auto audio = digitsAudio();
    const auto* bytes = reinterpret_cast<const uint8_t*>(audio.data());
    for (auto _ : state)
        for (size_t at = 0; at + 160 <= audio.size(); at += 160) layer.analyse(std::string(), bytes + at * 2, 320);
    state.SetItemsProcessed(state.iterations() * int64_t(audio.size()));
}

void BM_SpandspDtmfReceiver(benchmark::State& state) {
    int digits = 0;
    dtmf_rx_state_t* receiver = dtmf_rx_init(nullptr, [](void* user, const char*, int len) {
        *static_cast<int*>(user) += len;
    }, &digits);
    auto audio = digitsAudio();
    for (auto _ : state)
        for (size_t at = 0; at + 160 <= audio.size(); at += 160) dtmf_rx(receiver, audio.data() + at, 160);
    dtmf_rx_free(receiver);
    benchmark::DoNotOptimize(digits);
    state.SetItemsProcessed(state.iterations() * int64_t(audio.size()));
}

} // namespace

BENCHMARK(BM_DetectorFilters);
BENCHMARK(BM_SpandspDtmfReceiver);
