// Mpixel/s of the baseline JPEG decoder on a 640 x 480 4:2:0 picture, beside libjpeg-turbo
// (integer DCT, the same up-sampling cost class: -nosmooth off) decoding the same bytes in the
// same run, and the ratio of the two with its goal. The picture is made by libjpeg's own compressor
// at quality 85.
#include "mediatools/jpegDecoder.h"

#include <benchmark/benchmark.h>

#include "peerRatio.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

// Both benchmarks decode one shared picture, which is compressed on first use and kept for the
// rest of the run. Each fetches it before starting its clock, so making it is never timed. Each
// then hands its speed to one shared ratio object, which keeps the better figure per side and
// prints when the program's static objects are destroyed.
constexpr int kWidth = 640, kHeight = 480;

const std::vector<uint8_t>& picture() {
    static const std::vector<uint8_t> jpeg = [] {
        std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = rgb.data() + (size_t(y) * kWidth + size_t(x)) * 3;
                p[0] = uint8_t(x * 255 / kWidth);
                // The sine term stays within 28 to 228, so the conversion to a byte cannot
                // overflow.
                p[1] = uint8_t(128 + 100 * std::sin(x * 0.05 + y * 0.03));
                // Squares of 16 pixels give hard edges beside the smooth channels: x = 16, y = 0
                // yields 200, x = 16, y = 16 yields 40.
                p[2] = uint8_t((x / 16 + y / 16) % 2 ? 200 : 40);
            }
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        // A null buffer with size 0 makes libjpeg allocate the output itself with malloc, hence
        // the free below. Pointer and size are final only after jpeg_finish_compress.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // Needs the input colour space set first. For RGB input it selects YCbCr with halved
        // chroma both ways, which is the 4:2:0. It also resets the quality, so jpeg_set_quality
        // must follow.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = rgb.data() + size_t(c.next_scanline) * kWidth * 3;
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::vector<uint8_t> bytes(out, out + size);
        std::free(out);
        return bytes;
    }();
    return jpeg;
}

vqbench::peerRatio ratio("baseline JPEG decoder, 640x480 4:2:0, Mpixel/s", "libjpeg-turbo", 0.8);

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void ours(benchmark::State& state) {
    const auto& jpeg = picture();
    vq::jpegDecoder d;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (d.jpegDecode(jpeg.data(), jpeg.size()) != vq::JPEG_DONE) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(d.jpegGetImage());
    }
    // One picture is 0.3072 Mpixel, so 1000 iterations in 2 s report 153.6. This is wall time,
    // while the counter below uses the benchmark library's own timing.
    ratio.ours(double(kWidth) * kHeight * double(state.iterations()) / 1e6 / seconds(start));
    state.counters["Mpixel/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void libjpeg(benchmark::State& state) {
    const auto& jpeg = picture();
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 3);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        jpeg_decompress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, jpeg.data(), jpeg.size());
        jpeg_read_header(&c, TRUE);
        // jpeg_read_header resets the decoding parameters to defaults, so this choice must come
        // after it and before jpeg_start_decompress.
        c.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&c);
        while (c.output_scanline < c.output_height) {
            JSAMPROW row = out.data() + size_t(c.output_scanline) * kWidth * 3;
            jpeg_read_scanlines(&c, &row, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
        benchmark::DoNotOptimize(out.data());
    }
    ratio.peer(double(kWidth) * kHeight * double(state.iterations()) / 1e6 / seconds(start));
    state.counters["Mpixel/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(ours)->Name("jpegDecode/ours/640x480_420")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(libjpeg)->Name("jpegDecode/libjpeg-turbo/640x480_420")->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
