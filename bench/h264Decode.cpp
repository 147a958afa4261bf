// Pictures per second decoding a 720p Baseline stream (libx264 through ffmpeg at bench start:
// 3 Mbit/s, 3 references, 120 pictures) by our H.264 decoder, NAL units fed one per call, with the
// SSE2 kernels (features 4, and 5 with the 8-wide members too) and with the portable ones, beside
// libavcodec's h264 decoder with one thread on the same stream in the same run; and with its
// worker pipeline (four processors: parse, reconstruction and deblocking workers) beside its own
// single thread. The ratios and their goals are printed at the end. Our decoder's allocations
// after its first picture are counted (through operator new, which all its buffers use) and
// shown beside its figure: there should be none.
#include <benchmark/benchmark.h>

#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264TestStreams.h"
#include "peerRatio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
} // namespace

void* operator new(size_t n) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// g++ takes the free of what this operator new returned for a mismatch once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kPictures = 120;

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

struct Stream {
    std::string annexB;
    std::vector<std::vector<uint8_t>> nals; // without start codes
    Stream() {
        annexB = run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                     std::to_string(kPictures) +
                     " -c:v libx264 -profile:v baseline -b:v 3M -x264-params keyint=250:ref=3 -threads 1 -f h264 - "
                     "2>/dev/null");
        const auto* s = reinterpret_cast<const uint8_t*>(annexB.data());
        const size_t n = annexB.size();
        auto startAt = [&](size_t p) { return p + 3 <= n && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1; };
        size_t i = 0;
        while (i < n && !startAt(i)) ++i;
        while (i < n) {
            const size_t begin = i + 3;
            size_t end = begin;
            while (end < n && !startAt(end)) ++end;
            size_t last = end;
            while (last > begin && s[last - 1] == 0) --last;
            if (last > begin) nals.emplace_back(s + begin, s + last);
            i = end;
        }
    }
};

const Stream& stream() {
    static const Stream s;
    return s;
}

vqbench::peerRatio singleThread("own H.264 decoder, 720p Baseline, one thread, pictures/s", "libavcodec (one thread)", 0.8);
vqbench::peerRatio workers("own H.264 decoder's worker pipeline, 4 processors, pictures/s", "its own single thread", 1.5);

double picturesPerSecond(std::chrono::steady_clock::time_point since, int64_t iterations) {
    return double(kPictures) * double(iterations) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// range(0): the processor features; range(1): the processors (above 1, the worker pipeline).
void BM_OurDecoder(benchmark::State& state) {
    const Stream& s = stream();
    if (s.nals.empty()) {
        state.SkipWithError("ffmpeg with libx264 is not available");
        return;
    }
    int pictures = 0;
    long allocationsAfterFirst = 0;
    const bool threaded = state.range(1) > 1;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        vq::ProcessorInfo cpu;
        cpu.features = uint32_t(state.range(0));
        cpu.processorCount = uint8_t(state.range(1));
        void* d = vq::h264DecoderApi.create(vq::kFourccI420, 704, 576, &cpu,
                                            threaded ? vq::test::TestThreadServices::table() : nullptr);
        pictures = 0;
        allocations = 0;
        for (const auto& nal : s.nals) {
            vq::H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            vq::H264OutputPicture* out = nullptr;
            vq::h264DecoderApi.decode(d, &in, &out);
            if (out && ++pictures == 1) countAllocations = true;
        }
        countAllocations = false;
        allocationsAfterFirst += allocations;
        vq::h264DecoderApi.destroy(d);
    }
    const double rate = picturesPerSecond(started, state.iterations());
    if (pictures != kPictures) state.SkipWithError("the decoder did not hand out every picture");
    state.counters["pictures/s"] = benchmark::Counter(double(kPictures), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["allocations after picture 1"] = double(allocationsAfterFirst);
    if (state.range(0) == 5 && !threaded) {
        singleThread.ours(rate);
        workers.peer(rate);
    }
    if (state.range(0) == 5 && threaded) workers.ours(rate);
}

void BM_Libavcodec(benchmark::State& state) {
    const Stream& s = stream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (s.nals.empty() || !codec) {
        state.SkipWithError("ffmpeg with libx264 or libavcodec's h264 decoder is not available");
        return;
    }
    // The stream cut into access units once, outside the timing.
    std::vector<std::vector<uint8_t>> units;
    {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* c = avcodec_alloc_context3(codec);
        std::vector<uint8_t> data(s.annexB.begin(), s.annexB.end());
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* at = data.data();
        int left = int(s.annexB.size());
        while (true) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser, c, &out, &outSize, at, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize > 0) units.emplace_back(out, out + outSize);
            if (left == 0 && outSize == 0) break;
            at += used;
            left -= used;
        }
        av_parser_close(parser);
        avcodec_free_context(&c);
    }
    int pictures = 0;
    const auto started = std::chrono::steady_clock::now();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->thread_count = 1;
        avcodec_open2(c, codec, nullptr);
        pictures = 0;
        auto drain = [&] {
            while (avcodec_receive_frame(c, frame) == 0) ++pictures;
        };
        for (auto& u : units) {
            packet->data = u.data();
            packet->size = int(u.size());
            avcodec_send_packet(c, packet);
            drain();
        }
        avcodec_send_packet(c, nullptr);
        drain();
        avcodec_free_context(&c);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (pictures != kPictures) state.SkipWithError("libavcodec did not hand out every picture");
    singleThread.peer(picturesPerSecond(started, state.iterations()));
    state.counters["pictures/s"] = benchmark::Counter(double(kPictures), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_OurDecoder)->Args({0, 1})->Args({4, 1})->Args({5, 1})->Args({5, 4})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
