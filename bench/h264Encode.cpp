// 720p pictures of ffmpeg's moving test pattern encoded per second by our H.264 encoder (one
// coder, rate control at 2 Mbit/s), beside libx264 run through ffmpeg on the same pictures (baseline,
// preset veryfast, zero latency, one thread, one reference) in the same run; both PSNR values are
// printed. Our encoder runs its motion search with the packed kernels of a processor with SSE2.
// The peer's figure includes starting the ffmpeg process.
#include <benchmark/benchmark.h>

#include "codecs/h264/H264EncoderApi.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds thirty raw pictures once through an ffmpeg child process and hands the same bytes to two
// benchmarks. One calls our encoder in-process and scores the reconstructed picture each call
// returns; the other runs ffmpeg as a child on a temporary copy, then decodes its output to score
// it. Both share the source, the luma PSNR routine and the bit rate, so a change to the constants
// reaches both.
constexpr int kWidth = 1280, kHeight = 720, kPictures = 30, kBitRate = 2000000;
constexpr size_t kPictureBytes = size_t(kWidth) * kHeight * 3 / 2;

// Collects the command's standard output, zero bytes included, until it ends. The exit status is
// dropped and a failed popen gives an empty string, so callers judge success by what came back.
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

// The raw pictures, also kept in a file for the peer; empty without ffmpeg.
struct Source {
    std::string raw;
    std::string file;
    Source() {
        raw = run("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                  std::to_string(kPictures) + " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
        // Anything but 30 whole pictures of 1,382,400 bytes (41,472,000 in all) counts as no
        // source, and raw is emptied for the benchmarks to test.
        if (raw.size() != kPictureBytes * kPictures) {
            raw.clear();
            return;
        }
        char path[] = "/tmp/h264EncodeBenchXXXXXX";
        const int fd = mkstemp(path);
        // Without the file raw still stands, so our encoder can be measured while the peer's
        // benchmark skips.
        if (fd < 0) return;
        const bool ok = write(fd, raw.data(), raw.size()) == ssize_t(raw.size());
        close(fd);
        if (ok) file = path;
    }
    ~Source() {
        if (!file.empty()) unlink(file.c_str());
    }
};

const Source& source() {
    // Built on the first call, ahead of either timed loop, and destroyed at program exit, which
    // removes the temporary file.
    static const Source s;
    return s;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    // Equal inputs would divide by zero, so they score 99. A difference of 1 in every sample gives
    // sum = n and 10 * log10(65025), about 48.1 dB.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

void BM_OurEncoder(benchmark::State& state) {
    const Source& s = source();
    if (s.raw.empty()) {
        state.SkipWithError("ffmpeg is not available");
        return;
    }
    double lastPsnr = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        vq::ProcessorInfo cpu;
        cpu.features = 7; // MMX, integer SSE and SSE2, as every SSE2 processor has them
        // A new encoder per iteration, so no rate control or reference state carries over from the
        // last one.
        void* enc = vq::h264EncoderApi.create(&cpu, 0, 0, nullptr);
        vq::h264EncoderApi.setOption(enc, 201, kBitRate);
        vq::h264EncoderApi.setOption(enc, 202, 0);
        vq::h264EncoderApi.setOption(enc, 101, 51);
        double psnrSum = 0;
        bytes = 0;
        for (int i = 0; i < kPictures; ++i) {
            vq::H264EncoderPlane planes[3] = {};
            planes[0].pixels = reinterpret_cast<uint8_t*>(const_cast<char*>(s.raw.data())) + kPictureBytes * size_t(i);
            vq::H264EncoderPicture in;
            in.planes = planes;
            in.width = kWidth;
            in.height = kHeight;
            // 40 ms apart, matching the source's 25 pictures per second.
            in.timestampMs = uint32_t(40 * i);
            int32_t type = 0;
            vq::H264NalUnitNode* list = nullptr;
            vq::H264EncoderPicture* recon = nullptr;
            vq::h264EncoderApi.encodeFrame(enc, &in, 0, &type, &list, &recon);
            for (vq::H264NalUnitNode* n = list; n && recon; n = n->next) bytes += n->size;
            if (recon) {
                double p = 0;
                // Taken row by row because reconstructed rows lie pitch bytes apart and source
                // rows kWidth. The picture's value is the mean of its rows' decibels.
                for (int y = 0; y < kHeight; ++y)
                    p += psnr(recon->planes[0].pixels + size_t(y) * recon->planes[0].pitch,
                              planes[0].pixels + size_t(y) * kWidth, kWidth);
                psnrSum += p / kHeight;
            }
        }
        lastPsnr = psnrSum / kPictures;
        vq::h264EncoderApi.destroy(enc);
    }
    state.counters["pictures/s"] = benchmark::Counter(double(kPictures), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["luma PSNR dB"] = lastPsnr;
    // 30 pictures last 1.2 s, so 300,000 bytes come out as 2000 kbit/s. bytes holds the last
    // iteration's total.
    state.counters["kbit/s"] = double(bytes) * 8 / (kPictures * 0.04) / 1000;
}

void BM_Libx264ViaFfmpeg(benchmark::State& state) {
    const Source& s = source();
    if (s.file.empty() || run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -c libx264").empty()) {
        state.SkipWithError("ffmpeg with libx264 is not available");
        return;
    }
    // Ends in a space so that the output path can be appended; -f h264 names the format, which
    // /dev/null cannot suggest.
    const std::string encode =
        "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 25 -i " + s.file +
        " -c:v libx264 -profile:v baseline -preset veryfast -tune zerolatency -refs 1 -threads 1 -b:v " +
        std::to_string(kBitRate) + " -f h264 ";
    for (auto _ : state) run(encode + "/dev/null");
    // The peer's PSNR, once, outside the timing.
    const std::string coded = s.file + ".h264";
    run(encode + coded);
    const std::string decoded =
        run("ffmpeg -hide_banner -loglevel error -i " + coded + " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    unlink(coded.c_str());
    double sum = 0;
    int n = 0;
    // Stops at the last whole decoded picture, and n divides by those compared. The length passed
    // covers luma alone, 921,600 of each picture's bytes.
    for (int i = 0; i < kPictures && kPictureBytes * size_t(i + 1) <= decoded.size(); ++i, ++n)
        sum += psnr(reinterpret_cast<const uint8_t*>(decoded.data()) + kPictureBytes * size_t(i),
                    reinterpret_cast<const uint8_t*>(s.raw.data()) + kPictureBytes * size_t(i),
                    size_t(kWidth) * kHeight);
    state.counters["pictures/s"] = benchmark::Counter(double(kPictures), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["luma PSNR dB"] = n ? sum / n : 0;
}

BENCHMARK(BM_OurEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Wall time matters here: the encoding runs in a child process, whose work this process's own CPU
// time would not show.
BENCHMARK(BM_Libx264ViaFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
