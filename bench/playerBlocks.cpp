// 20 ms player blocks per second: a 60 s 44.1 kHz stereo MP3 decoded through the content engine
// and resampled to 8000 Hz mono the way the player layer does it, block by block, beside
// `ffmpeg -threads 1 -i f.mp3 -ac 1 -ar 8000 -f s16le -` on the same file in the same run. Both
// report blocks (20 ms of output) per second; the goal is at least 0.8 x the peer's figure. The
// peer's figure includes starting the ffmpeg process.
#include <benchmark/benchmark.h>

#include "core/util/audioResample.h"
#include "core/util/files.h"
#include "framework/util/libraryLoader.h"
#include "media/ContentEngine.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kBlocks = kSeconds * 1000 / 20;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

// The MP3 in the private temporary folder; empty without ffmpeg.
struct Source {
    std::string path;
    Source() {
        const std::string candidate = vq::getTempFolder() + "playerbench" + std::to_string(::getpid()) + ".mp3";
        run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
            std::to_string(kSeconds) + " -f lavfi -i sine=frequency=660:sample_rate=44100:duration=" +
            std::to_string(kSeconds) + " -filter_complex amerge=inputs=2 -ac 2 -c:a libmp3lame -b:a 128k '" + candidate +
            "' 2>/dev/null");
        if (::access(candidate.c_str(), R_OK) == 0) path = candidate;
    }
    ~Source() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

Source& source() {
    static Source s;
    return s;
}

void contentEngineBlocks(benchmark::State& state) {
    if (source().path.empty()) {
        state.SkipWithError("ffmpeg is not available");
        return;
    }
    const vq::moduleHandle resampleLibrary = vq::loadLibrary(vq::RESAMPLE_LIBRARY, 0, true);
    vq::ContentEngine engine(nullptr, 0, 0, 18);
    if (!engine.Activate() || !resampleLibrary) {
        state.SkipWithError("the media libraries are not installed");
        return;
    }
    std::vector<uint8_t> block;
    std::vector<int16_t> resampled;
    int64_t blocks = 0;
    for (auto _ : state) {
        if (!engine.OpenInput(source().path)) {
            state.SkipWithError("the file does not open");
            return;
        }
        const int rate = engine.GetRate();
        void* resampler = vq::dll_audio_resample_init(1, 1, 8000, rate, resampleLibrary);
        const int count = 20 * rate / 1000;
        while (engine.ReadAudio(block, count) == vq::CONTENT_AUDIO) {
            benchmark::DoNotOptimize(vq::dll_audio_resample_stream(
                resampler, resampled, reinterpret_cast<const int16_t*>(block.data()), count, resampleLibrary));
            ++blocks;
        }
        vq::dll_audio_resample_close(resampler, resampleLibrary);
        engine.CloseInput();
    }
    state.counters["blocks/s"] = benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(contentEngineBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void ffmpegBlocks(benchmark::State& state) {
    if (source().path.empty()) {
        state.SkipWithError("ffmpeg is not available");
        return;
    }
    int64_t blocks = 0;
    for (auto _ : state) {
        const std::string out =
            run("ffmpeg -hide_banner -loglevel error -threads 1 -i '" + source().path + "' -ac 1 -ar 8000 -f s16le - 2>/dev/null");
        blocks += int64_t(out.size() / 320);
    }
    state.counters["blocks/s"] = benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(ffmpegBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
