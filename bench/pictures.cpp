// Frames per second of the picture conversions between planar YUV 4:2:0 and packed 24-bit
// colour at CIF and VGA, beside libswscale's sws_scale doing the same conversions in the same run.
#include "framework/util/pictures.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

namespace {

struct frameSize {
    int width, height;
};
// Each benchmark picks its entry with state.range(0). Width and height are even, which the halved
// chroma planes below rely on.
constexpr frameSize sizes[] = {{352, 288}, {640, 480}};

// Fills all three planes as one run of bytes. The modulo and offset keep each value within 16 to
// 235, and i / w shifts the pattern by one per w bytes: at w = 352, byte 352 gives (2464 + 1) %
// 220 + 16 = 61.
std::vector<uint8_t> yuvFrame(int w, int h)
{
    std::vector<uint8_t> f(size_t(w * h * 3 / 2));
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = uint8_t((i * 7 + i / size_t(w)) % 220 + 16);
    return f;
}

std::vector<uint8_t> rgbFrame(int w, int h)
{
    // Three bytes per pixel with no row padding, so a 352-pixel row takes 1056 bytes.
    std::vector<uint8_t> f(size_t(w * h * 3));
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = uint8_t(i * 13 + i / size_t(w * 3));
    return f;
}

void BM_yuv420ToRgb24(benchmark::State& state)
{
    const auto [w, h] = sizes[state.range(0)];
    const auto in = yuvFrame(w, h);
    std::vector<uint8_t> out(size_t(w * h * 3));
    for (auto _ : state) {
        vq::yuv420ToRgb24(in.data(), out.data(), w, h, false, false);
        benchmark::DoNotOptimize(out.data());
    }
    // One iteration converts one frame, so the reported items per second are frames per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " frames");
}

void BM_swscaleYuv420ToBgr24(benchmark::State& state)
{
    const auto [w, h] = sizes[state.range(0)];
    const auto in = yuvFrame(w, h);
    std::vector<uint8_t> out(size_t(w * h * 3));
    // Created before the timed loop, so its setup cost stays out of the figure. Source and
    // destination sizes are equal, leaving only the format change and chroma upsampling.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    // Y, U and V lie back to back: at 352x288 U starts at byte 101376 and V at 126720.
    const uint8_t* planes[3] = {in.data(), in.data() + w * h, in.data() + w * h + w * h / 4};
    const int strides[3] = {w, w / 2, w / 2};
    uint8_t* outPlanes[1] = {out.data()};
    const int outStrides[1] = {w * 3};
    for (auto _ : state) {
        sws_scale(sws, planes, strides, 0, h, outPlanes, outStrides);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " frames");
}

void BM_rgb24ToYuv420(benchmark::State& state)
{
    const auto [w, h] = sizes[state.range(0)];
    const auto in = rgbFrame(w, h);
    std::vector<uint8_t> out(size_t(w * h * 3 / 2));
    for (auto _ : state) {
        vq::rgb24ToYuv420(in.data(), out.data(), w, h, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " frames");
}

void BM_swscaleBgr24ToYuv420(benchmark::State& state)
{
    const auto [w, h] = sizes[state.range(0)];
    const auto in = rgbFrame(w, h);
    std::vector<uint8_t> out(size_t(w * h * 3 / 2));
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    const uint8_t* planes[1] = {in.data()};
    const int strides[1] = {w * 3};
    // The planes are written into one contiguous buffer: at 640x480 U starts at 307200, V at
    // 384000, and the end is 460800, exactly the size of out.
    uint8_t* outPlanes[3] = {out.data(), out.data() + w * h, out.data() + w * h + w * h / 4};
    const int outStrides[3] = {w, w / 2, w / 2};
    for (auto _ : state) {
        // Row 0 and height h pass the whole picture as a single slice.
        sws_scale(sws, planes, strides, 0, h, outPlanes, outStrides);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " frames");
}

} // namespace

// The arguments are indexes into sizes, so the upper bound must stay below its length; an added
// size is measured only once these ranges grow.
BENCHMARK(BM_yuv420ToRgb24)->DenseRange(0, 1);
BENCHMARK(BM_swscaleYuv420ToBgr24)->DenseRange(0, 1);
BENCHMARK(BM_rgb24ToYuv420)->DenseRange(0, 1);
BENCHMARK(BM_swscaleBgr24ToYuv420)->DenseRange(0, 1);
