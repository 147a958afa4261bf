#include "core/util/audioResample.h"

#include <algorithm>

namespace vq {

namespace {

// The library's own declarations, bound by name (FFmpeg 5 ABI).
struct SwrContext;
constexpr int SAMPLE_FMT_S16 = 1;
constexpr int64_t LAYOUT_MONO = 0x4;
constexpr int64_t LAYOUT_STEREO = 0x3;
using allocSetOptsFn = SwrContext* (*)(SwrContext*, int64_t, int, int, int64_t, int, int, int, void*);
using initFn = int (*)(SwrContext*);
using convertFn = int (*)(SwrContext*, uint8_t**, int, const uint8_t**, int);
using outSamplesFn = int (*)(SwrContext*, int);
using freeFn = void (*)(SwrContext**);

struct resampler {
    SwrContext* ctx = nullptr;
    int outputChannels = 1;
    int inputChannels = 1;
};

int64_t layoutOf(int channels)
{
    return channels == 1 ? LAYOUT_MONO : channels == 2 ? LAYOUT_STEREO : 0;
}

template <typename F> F entry(moduleHandle module, const char* name)
{
    return reinterpret_cast<F>(systemLibraryEntry(module, name));
}

} // namespace

void* dll_audio_resample_init(int outputChannels, int inputChannels, int outputRate, int inputRate,
                              moduleHandle module)
{
    auto allocSetOpts = entry<allocSetOptsFn>(module, "swr_alloc_set_opts");
    auto init = entry<initFn>(module, "swr_init");
    auto release = entry<freeFn>(module, "swr_free");
    if (!allocSetOpts || !init || !release)
        return nullptr;
    int64_t outLayout = layoutOf(outputChannels);
    int64_t inLayout = layoutOf(inputChannels);
    if (!outLayout || !inLayout || outputRate <= 0 || inputRate <= 0)
        return nullptr;
    SwrContext* ctx = allocSetOpts(nullptr, outLayout, SAMPLE_FMT_S16, outputRate, inLayout,
                                   SAMPLE_FMT_S16, inputRate, 0, nullptr);
    if (!ctx)
        return nullptr;
    if (init(ctx) < 0) {
        release(&ctx);
        return nullptr;
    }
    return new resampler{ctx, outputChannels, inputChannels};
}

int dll_audio_resample(void* handle, std::vector<int16_t>& output, const int16_t* input, int count,
                       moduleHandle module)
{
    output.clear();
    auto* r = static_cast<resampler*>(handle);
    auto convert = entry<convertFn>(module, "swr_convert");
    auto outSamples = entry<outSamplesFn>(module, "swr_get_out_samples");
    if (!r || !convert || !outSamples || count < 0 || (count > 0 && !input))
        return 0;
    int capacity = outSamples(r->ctx, count);
    if (capacity < 0)
        return 0;
    capacity += 64;
    output.resize(size_t(capacity) * size_t(r->outputChannels));
    auto* out = reinterpret_cast<uint8_t*>(output.data());
    const auto* in = reinterpret_cast<const uint8_t*>(input);
    int produced = convert(r->ctx, &out, capacity, count > 0 ? &in : nullptr, count);
    if (produced < 0) {
        output.clear();
        return 0;
    }
    // Drain what the filter still holds so the whole input comes out.
    for (;;) {
        int room = capacity - produced;
        if (room <= 0)
            break;
        out = reinterpret_cast<uint8_t*>(output.data() + size_t(produced) * size_t(r->outputChannels));
        int n = convert(r->ctx, &out, room, nullptr, 0);
        if (n <= 0)
            break;
        produced += n;
    }
    output.resize(size_t(produced) * size_t(r->outputChannels));
    return produced;
}

int dll_audio_resample_stream(void* handle, std::vector<int16_t>& output, const int16_t* input, int count,
                              moduleHandle module)
{
    output.clear();
    auto* r = static_cast<resampler*>(handle);
    auto convert = entry<convertFn>(module, "swr_convert");
    auto outSamples = entry<outSamplesFn>(module, "swr_get_out_samples");
    if (!r || !convert || !outSamples || count <= 0 || !input)
        return 0;
    int capacity = outSamples(r->ctx, count);
    if (capacity <= 0)
        return 0;
    output.resize(size_t(capacity) * size_t(r->outputChannels));
    auto* out = reinterpret_cast<uint8_t*>(output.data());
    const auto* in = reinterpret_cast<const uint8_t*>(input);
    const int produced = convert(r->ctx, &out, capacity, &in, count);
    output.resize(produced > 0 ? size_t(produced) * size_t(r->outputChannels) : 0);
    return produced > 0 ? produced : 0;
}

void dll_audio_resample_close(void* handle, moduleHandle module)
{
    auto* r = static_cast<resampler*>(handle);
    auto release = entry<freeFn>(module, "swr_free");
    if (!r || !release)
        return;
    release(&r->ctx);
    delete r;
}

} // namespace vq
