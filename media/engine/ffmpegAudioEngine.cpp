// AAC-LC and MPEG audio through the codec library's encoders and decoders.
#include "media/ffmpegAudioEngine.h"

#include "framework/util/libraryLoader.h"
#include "media/ffmpegBinding.h"
#include "media/ffmpegFormatBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

constexpr int AAC_SAMPLE_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

void setMono(AVCodecContext* c, int sampleRate)
{
    c->sample_rate = sampleRate;
    c->ch_layout = AVChannelLayout AV_CHANNEL_LAYOUT_MONO;
}

// The first sample format the coder takes, 16-bit samples when it names none.
AVSampleFormat firstFormat(const void* codec)
{
    const auto* c = static_cast<const AVCodec*>(codec);
    return c->sample_fmts ? c->sample_fmts[0] : AV_SAMPLE_FMT_S16;
}

} // namespace

std::vector<uint8_t> ffmpegAudioEngine::aacConfig(int sampleRate)
{
    for (int index = 0; index < int(std::size(AAC_SAMPLE_RATES)); ++index)
        if (AAC_SAMPLE_RATES[index] == sampleRate)
            // Object type 2 (low complexity), the rate's index, one channel, 1024-sample frames.
            return {uint8_t(2 << 3 | index >> 1), uint8_t((index & 1) << 7 | 1 << 3)};
    return {};
}

ffmpegAudioEngine::ffmpegAudioEngine(kind coding, int sampleRate) : coding(coding), rate(sampleRate) {}

ffmpegAudioEngine::~ffmpegAudioEngine()
{
    Stop();
}

void* ffmpegAudioEngine::openDecoder(int codecId)
{
    void* codec = dll_avcodec_find_decoder(codecId, module);
    if (!codec)
        return nullptr;
    void* context = dll_avcodec_alloc_context_for(codec, module);
    auto* c = static_cast<AVCodecContext*>(context);
    if (!c)
        return nullptr;
    setMono(c, rate);
    if (coding == aacLowComplexity) {
        // The stream's configuration travels out of band: the far end's when it gave one, else
        // the one our own encoder uses.
        const std::vector<uint8_t> config = peerConfig.empty() ? aacConfig(rate) : peerConfig;
        c->extradata = static_cast<uint8_t*>(dll_av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE, module));
        if (!c->extradata) {
            dll_avcodec_free_context(&context, module);
            return nullptr;
        }
        std::memcpy(c->extradata, config.data(), config.size());
        c->extradata_size = int(config.size());
    }
    // The iLBC decoder takes its frame mode from the frame length.
    if (coding == ilbcDecoding)
        c->block_align = ilbcMode == 20 ? 38 : 50;
    if (dll_avcodec_open(context, codec, module) < 0) {
        dll_avcodec_free_context(&context, module);
        // A far-end configuration the decoder refuses: ours, so that the coder still starts.
        if (coding == aacLowComplexity && !peerConfig.empty()) {
            peerConfig.clear();
            return openDecoder(codecId);
        }
        return nullptr;
    }
    return context;
}

bool ffmpegAudioEngine::Start(int option, bool)
{
    Stop();
    if (coding == ilbcDecoding ? (option != 20 && option != 30)
        : coding == evrcDecoding   ? false
        : coding == aacLowComplexity ? aacConfig(rate).empty()
                                     : (option != 2 && option != 3))
        return false;
    // Registered: the library stays loaded for the life of the process.
    if (!findRegisteredLibrary(FFMPEG_LIBRARY))
        registerLibrary(FFMPEG_LIBRARY);
    module = findRegisteredLibrary(FFMPEG_LIBRARY);
    if (!module)
        return false;
    if (coding == ilbcDecoding || coding == evrcDecoding) {
        std::lock_guard hold(decoderLock);
        ilbcMode = option;
        decoder = openDecoder(coding == ilbcDecoding ? FFMPEG_ILBC : FFMPEG_EVRC);
        packet = dll_av_packet_alloc(module);
        if (!decoder || !packet) {
            if (decoder)
                dll_avcodec_free_context(&decoder, module);
            if (packet)
                dll_av_packet_free(&packet, module);
            decoder = packet = nullptr;
            return false;
        }
        return true;
    }
    const int encoderId = coding == aacLowComplexity ? FFMPEG_AAC : option == 3 ? FFMPEG_MP3 : FFMPEG_MP2;
    void* codec = dll_avcodec_find_encoder(encoderId, module);
    if (codec) {
        encoder = dll_avcodec_alloc_context_for(codec, module);
        if (auto* c = static_cast<AVCodecContext*>(encoder)) {
            setMono(c, rate);
            c->sample_fmt = firstFormat(codec);
            c->bit_rate = coding == aacLowComplexity ? (option > 0 ? option : 16000) : 64000;
            if (dll_avcodec_open(encoder, codec, module) < 0)
                dll_avcodec_free_context(&encoder, module);
        }
    }
    {
        std::lock_guard hold(decoderLock);
        if (coding == aacLowComplexity) {
            decoder = openDecoder(FFMPEG_AAC);
        } else {
            decoder = openDecoder(FFMPEG_MP2);
            layer3Decoder = openDecoder(FFMPEG_MP3);
        }
    }
    packet = dll_av_packet_alloc(module);
    if (!encoder || !decoder || !packet) {
        Stop();
        return false;
    }
    pts = 0;
    return true;
}

void ffmpegAudioEngine::SetDecoderConfig(const std::vector<uint8_t>& config)
{
    if (coding != aacLowComplexity)
        return;
    std::lock_guard hold(decoderLock);
    if (config == peerConfig)
        return;
    peerConfig = config;
    if (!decoder)
        return;
    dll_avcodec_free_context(&decoder, module);
    decoder = openDecoder(FFMPEG_AAC);
}

void ffmpegAudioEngine::Stop()
{
    std::lock_guard hold(decoderLock);
    for (void** context : {&encoder, &decoder, &layer3Decoder})
        if (*context)
            dll_avcodec_free_context(context, module);
    if (packet)
        dll_av_packet_free(&packet, module);
    encoder = decoder = layer3Decoder = packet = nullptr;
}

int ffmpegAudioEngine::EncodeFrame(const int16_t* samples, int count, uint8_t* frame, int maxBytes, int)
{
    auto* c = static_cast<AVCodecContext*>(encoder);
    if (!c || !samples || count < c->frame_size || maxBytes <= 0)
        return 0;
    coded.clear();
    capacity = maxBytes;
    auto sink = [](void* p, void* user) {
        auto* self = static_cast<ffmpegAudioEngine*>(user);
        const auto* out = static_cast<const AVPacket*>(p);
        // One frame in gives at most one coded frame out; a frame that does not fit is dropped.
        if (self->coded.empty() && out->size > 0 && out->size <= self->capacity)
            self->coded.assign(out->data, out->data + out->size);
    };
    if (dll_avcodec_encode_audio_packets(encoder, samples, c->frame_size, pts, sink, this, module) < 0)
        return 0;
    pts += c->frame_size;
    if (!coded.empty())
        std::memcpy(frame, coded.data(), coded.size());
    return int(coded.size());
}

void ffmpegAudioEngine::DecodeFrame(const uint8_t* frame, int bytes, int16_t* samples, int count)
{
    if (count <= 0)
        return;
    std::lock_guard hold(decoderLock);
    int got = 0;
    void* context = decoder;
    // Layer III frames (layer bits 01 of the header) go to the layer III decoder.
    if (coding == mpegAudio && bytes >= 2 && ((frame[1] >> 1) & 3) == 1)
        context = layer3Decoder;
    // A lost iLBC frame: one of the mode's length with nothing but its last bit, the empty-frame
    // indicator, set, which the decoder conceals.
    uint8_t lost[50] = {};
    if (coding == ilbcDecoding && (!frame || bytes <= 0)) {
        bytes = ilbcMode == 20 ? 38 : 50;
        lost[bytes - 1] = 1;
        frame = lost;
    }
    if (context && packet && frame && bytes > 0) {
        input.assign(frame, frame + bytes);
        input.resize(size_t(bytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        auto* p = static_cast<AVPacket*>(packet);
        p->data = input.data();
        p->size = bytes;
        decoded.clear();
        if (dll_avcodec_decode_audio_interleaved(context, packet, decoded, module) > 0) {
            // One channel was asked for; should the decoder give more, the first is taken.
            const int channels = std::max(1, static_cast<AVCodecContext*>(context)->ch_layout.nb_channels);
            got = std::min(count, int(decoded.size()) / channels);
            for (int i = 0; i < got; ++i)
                samples[i] = decoded[size_t(i) * size_t(channels)];
        }
        p->data = nullptr;
        p->size = 0;
    }
    std::fill(samples + got, samples + count, int16_t(0));
}

} // namespace vq
