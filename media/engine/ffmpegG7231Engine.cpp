// G.723.1 through the codec library's g723_1 encoder and decoder.
#include "media/ffmpegG7231Engine.h"

#include "framework/util/libraryLoader.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// A null codec gives null here, so Start can pass the lookup results straight in. The context is
// freed again when the codec does not open, so a non-null result is an opened coder that the
// caller has to free.
void* openCoder(void* codec, bool encoder, moduleHandle module)
{
    if (!codec)
        return nullptr;
    void* context = dll_avcodec_alloc_context_for(codec, module);
    auto* c = static_cast<AVCodecContext*>(context);
    if (!c)
        return nullptr;
    c->sample_rate = 8000;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    c->ch_layout = AVChannelLayout AV_CHANNEL_LAYOUT_MONO;
    if (encoder)
        c->bit_rate = 6300;
    if (dll_avcodec_open(context, codec, module) < 0) {
        dll_avcodec_free_context(&context, module);
        return nullptr;
    }
    return context;
}

} // namespace

ffmpegG7231Engine::~ffmpegG7231Engine()
{
    Stop();
}

bool ffmpegG7231Engine::Start(int, bool)
{
    // A restart frees the old contexts first; assigning over them below would leak them.
    Stop();
    // Registered: the library stays loaded for the life of the process.
    if (!findRegisteredLibrary(FFMPEG_LIBRARY))
        registerLibrary(FFMPEG_LIBRARY);
    module = findRegisteredLibrary(FFMPEG_LIBRARY);
    if (!module)
        return false;
    encoder = openCoder(dll_avcodec_find_encoder(FFMPEG_G723_1, module), true, module);
    decoder = openCoder(dll_avcodec_find_decoder(FFMPEG_G723_1, module), false, module);
    // Both directions or none: Stop frees whichever of the two did open.
    if (!encoder || !decoder) {
        Stop();
        return false;
    }
    return true;
}

void ffmpegG7231Engine::Stop()
{
    if (encoder)
        dll_avcodec_free_context(&encoder, module);
    if (decoder)
        dll_avcodec_free_context(&decoder, module);
    encoder = decoder = nullptr;
}

int ffmpegG7231Engine::EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int)
{
    // One frame is 240 samples, 30 ms at 8000 Hz; at 6300 bit/s that makes 189 bits, which fill 24
    // bytes.
    if (!encoder || count < 240 || maxBytes < 24)
        return 0;
    const int n = dll_avcodec_encode_audio(encoder, frame, maxBytes, samples, module);
    return n > 0 ? n : 0;
}

void ffmpegG7231Engine::DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count)
{
    int size = count * 2;
    // A failed decode counts as size 0, so the fill below silences the whole frame. With count
    // 240, a size of 480 leaves nothing to fill and a size of 400 leaves the last 40 samples.
    if (!decoder || dll_avcodec_decode_audio(decoder, samples, &size, frame, bytes, module) <= 0)
        size = 0;
    const int got = std::clamp(size / 2, 0, count);
    std::fill(samples + got, samples + count, int16_t(0));
}

} // namespace vq
