// 20 ms blocks per second through a sound card's play path with the 8000 -> 16000 Hz adaptation
// (doubling and the 61-tap filter, no reopen) into a file-backed ALSA PCM, beside sox resampling
// the same 60 s of samples from 8000 to 16000 Hz (single-threaded) in the same run, both in wall
// time. The peer's figure includes starting the sox process.
#include "mediatools/AudioControl.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vq;

namespace {

constexpr int blockSamples = 160;

struct setup {
    std::string folder, input, output;
    std::vector<int16_t> samples;
    bool haveSox = false;

    setup() {
        char pattern[] = "/tmp/vq-bench-sound-XXXXXX";
        folder = ::mkdtemp(pattern);
        input = folder + "/in.raw";
        output = folder + "/out.raw";
        const std::string config = folder + "/asound.conf";
        std::ofstream(config) << "</usr/share/alsa/alsa.conf>\n"
                                 "pcm.vqcard { type file; slave.pcm \"null\"; file \""
                              << folder << "/played.raw\"; format \"raw\"\n"
                                           "    hint { show on; description \"file-backed bench card\" } }\n";
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        // 60 s of a sweep from 200 to 3000 Hz.
        samples.resize(8000 * 60);
        double phase = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const double f = 200 + 2800 * double(i) / double(samples.size());
            phase += 2 * M_PI * f / 8000;
            samples[i] = int16_t(12000 * std::sin(phase));
        }
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        haveSox = std::system("command -v sox >/dev/null 2>&1") == 0;
    }
    ~setup() { std::filesystem::remove_all(folder); }
};

setup& shared() {
    static setup s;
    return s;
}

int vqcardIndex() {
    const std::vector<std::string> names = audioDeviceNames(false);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == "vqcard") return int(i);
    return -1;
}

void BM_PlayBlockUpsampled(benchmark::State& state) {
    setup& s = shared();
    const int index = vqcardIndex();
    if (index < 0) {
        state.SkipWithError("the file-backed ALSA device is not listed");
        return;
    }
    AudioControl card(20, 0);
    card.SetOutputDevice(index);
    card.SetInputEnabled(false);
    if (!card.Start()) {
        state.SkipWithError("the file-backed ALSA device cannot be opened");
        return;
    }
    card.SetReopenOnRateChange(false);
    int64_t refused = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + blockSamples <= s.samples.size(); at += blockSamples)
            refused += card.PlayBlock(s.samples.data() + at, blockSamples, 8000) ? 0 : 1;
    }
    if (refused) state.SkipWithError("blocks were refused");
    state.SetItemsProcessed(state.iterations() * int64_t(s.samples.size() / blockSamples));
}

void BM_SoxResample(benchmark::State& state) {
    setup& s = shared();
    if (!s.haveSox) {
        state.SkipWithError("sox is not available");
        return;
    }
    const std::string command = "sox --single-threaded -t raw -r 8000 -e signed -b 16 -c 1 " + s.input +
                                " -t raw -r 16000 -e signed -b 16 -c 1 " + s.output + " 2>/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sox failed");
            return;
        }
    state.SetItemsProcessed(state.iterations() * int64_t(s.samples.size() / blockSamples));
}

} // namespace

BENCHMARK(BM_PlayBlockUpsampled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxResample)->Unit(benchmark::kMillisecond)->UseRealTime();
