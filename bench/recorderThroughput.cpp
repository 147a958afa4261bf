// Recording throughput: 20 ms packets of 8000 Hz audio per second written by the recorder layer
// into a WAV and into an MPEG file, beside `ffmpeg -threads 1 -f s16le -ar 8000 -ac 1 -i in.raw`
// writing out.wav and out.mpeg from the same samples in the same run. Each reports packets
// (20 ms of input) per second; the goal is at least 0.8 x the peer's figure. The peer's figure
// includes starting the ffmpeg process.
#include <benchmark/benchmark.h>

#include "core/msg.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "mediatools/recorder.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kPackets = kSeconds * 1000 / 20;

// 60 s of a tone at 8000 Hz, and the same samples as a raw file for ffmpeg.
struct Source {
    std::vector<int16_t> samples;
    std::string rawPath;
    Source() : samples(size_t(kPackets) * 160) {
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(9000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
        const std::string candidate = vq::getTempFolder() + "recorderbench" + std::to_string(::getpid()) + ".raw";
        if (FILE* f = std::fopen(candidate.c_str(), "wbx")) {
            if (std::fwrite(samples.data(), 2, samples.size(), f) == samples.size()) rawPath = candidate;
            std::fclose(f);
        }
    }
    ~Source() {
        if (!rawPath.empty()) ::unlink(rawPath.c_str());
    }
};

Source& source() {
    static Source s;
    return s;
}

void recorderPackets(benchmark::State& state, const char* extension) {
    const std::string name = "recorderbench" + std::to_string(::getpid()) + extension;
    const std::string path = vq::privateTempFolder() + "/" + name;
    vq::recorder layer;
    layer.setLogLevel(0);
    layer.set("Record_Video", "0");
    std::string reply;
    int64_t packets = 0;
    for (auto _ : state) {
        if (!layer.query({"Start_Recording:@" + name}, reply)) {
            state.SkipWithError("the recording does not start");
            return;
        }
        for (int p = 0; p < kPackets; ++p) {
            vq::msg m;
            m.setData(source().samples.data() + size_t(p) * 160, 320);
            layer.sendUp(m);
        }
        layer.query({"Stop_Recording"}, reply);
        packets += kPackets;
    }
    ::unlink(path.c_str());
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}

void ffmpegPackets(benchmark::State& state, const char* extension) {
    if (source().rawPath.empty()) {
        state.SkipWithError("the samples could not be written");
        return;
    }
    const std::string out = vq::getTempFolder() + "recorderbenchpeer" + std::to_string(::getpid()) + extension;
    int64_t packets = 0;
    for (auto _ : state) {
        const std::string command = "ffmpeg -hide_banner -loglevel error -y -threads 1 -f s16le -ar 8000 -ac 1 -i '" +
                                    source().rawPath + "' '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg is not available");
            return;
        }
        packets += kPackets;
    }
    ::unlink(out.c_str());
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(recorderPackets, wav, ".wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ffmpegPackets, wav, ".wav")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(recorderPackets, mpeg, ".mpeg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ffmpegPackets, mpeg, ".mpeg")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
