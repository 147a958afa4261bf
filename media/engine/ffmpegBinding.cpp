// The run-time binding of the codec library: each call looks its entries up and fails softly.
#include "media/ffmpegBinding.h"

#include "media/RTPStack.h"
#include "media/VideoRTPStack.h"

#include "framework/util/drawing.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>

namespace vq {

namespace {

template <typename F>
F entry(moduleHandle module, const char* name)
{
    return module ? reinterpret_cast<F>(systemLibraryEntry(module, name)) : nullptr;
}

using sendFrameFn = int (*)(AVCodecContext*, const AVFrame*);
using receivePacketFn = int (*)(AVCodecContext*, AVPacket*);
using sendPacketFn = int (*)(AVCodecContext*, const AVPacket*);
using receiveFrameFn = int (*)(AVCodecContext*, AVFrame*);
using packetAllocFn = AVPacket* (*)();
using packetFreeFn = void (*)(AVPacket**);
using newPacketFn = int (*)(AVPacket*, int);
using sideDataFn = uint8_t* (*)(const AVPacket*, enum AVPacketSideDataType, size_t*);

// The packet functions every encode and decode call needs; ok is false when one is missing.
struct packetEntries {
    explicit packetEntries(moduleHandle module)
        : alloc(entry<packetAllocFn>(module, "av_packet_alloc")), free(entry<packetFreeFn>(module, "av_packet_free")),
          make(entry<newPacketFn>(module, "av_new_packet"))
    {
    }
    bool ok() const { return alloc && free && make; }
    packetAllocFn alloc;
    packetFreeFn free;
    newPacketFn make;
};

} // namespace

int ffmpegCodecId(int callerId)
{
    switch (callerId) {
    case FFMPEG_MPEG1VIDEO: return AV_CODEC_ID_MPEG1VIDEO;
    case FFMPEG_MPEG2VIDEO: return AV_CODEC_ID_MPEG2VIDEO;
    case FFMPEG_H261: return AV_CODEC_ID_H261;
    case FFMPEG_H263: return AV_CODEC_ID_H263;
    case FFMPEG_MPEG4: return AV_CODEC_ID_MPEG4;
    case FFMPEG_H263P: return AV_CODEC_ID_H263P;
    case FFMPEG_H264: return AV_CODEC_ID_H264;
    case FFMPEG_G723_1: return AV_CODEC_ID_G723_1;
    case FFMPEG_MP2: return AV_CODEC_ID_MP2;
    case FFMPEG_MP3: return AV_CODEC_ID_MP3;
    case FFMPEG_AAC: return AV_CODEC_ID_AAC;
    case FFMPEG_ILBC: return AV_CODEC_ID_ILBC;
    case FFMPEG_EVRC: return AV_CODEC_ID_EVRC;
    default: return 0;
    }
}

int dll_avcodec_init(moduleHandle module)
{
    // The library initialises itself; the entry that every other call needs stands for it.
    return entry<void*>(module, "avcodec_version") ? 0 : -1;
}

int dll_avcodec_register_all(moduleHandle module)
{
    return entry<void*>(module, "avcodec_find_decoder") ? 0 : -1;
}

void* dll_avcodec_find_decoder(int codecId, moduleHandle module)
{
    auto find = entry<const AVCodec* (*)(enum AVCodecID)>(module, "avcodec_find_decoder");
    const int id = ffmpegCodecId(codecId);
    if (!find || id == 0)
        return nullptr;
    return const_cast<AVCodec*>(find(AVCodecID(id)));
}

void* dll_avcodec_find_encoder(int codecId, moduleHandle module)
{
    auto find = entry<const AVCodec* (*)(enum AVCodecID)>(module, "avcodec_find_encoder");
    const int id = ffmpegCodecId(codecId);
    if (!find || id == 0)
        return nullptr;
    return const_cast<AVCodec*>(find(AVCodecID(id)));
}

void* dll_avcodec_alloc_context(moduleHandle module)
{
    auto alloc = entry<AVCodecContext* (*)(const AVCodec*)>(module, "avcodec_alloc_context3");
    return alloc ? alloc(nullptr) : nullptr;
}

void* dll_avcodec_alloc_context_for(void* codec, moduleHandle module)
{
    auto alloc = entry<AVCodecContext* (*)(const AVCodec*)>(module, "avcodec_alloc_context3");
    return alloc ? alloc(static_cast<const AVCodec*>(codec)) : nullptr;
}

void dll_avcodec_get_context_defaults(void* context, moduleHandle module)
{
    auto defaults = entry<int (*)(AVCodecContext*, const AVCodec*)>(module, "avcodec_get_context_defaults3");
    // Only a context that holds nothing of a codec yet may be reset (it owns no private data).
    auto* c = static_cast<AVCodecContext*>(context);
    if (defaults && c && c->priv_data == nullptr && c->codec == nullptr)
        defaults(c, nullptr);
}

void* dll_avcodec_alloc_frame(moduleHandle module)
{
    auto alloc = entry<AVFrame* (*)()>(module, "av_frame_alloc");
    return alloc ? alloc() : nullptr;
}

int dll_avcodec_open(void* context, void* codec, moduleHandle module)
{
    auto open = entry<int (*)(AVCodecContext*, const AVCodec*, AVDictionary**)>(module, "avcodec_open2");
    if (!open || !context)
        return -1;
    return open(static_cast<AVCodecContext*>(context), static_cast<const AVCodec*>(codec), nullptr);
}

int dll_avcodec_close(void* context, moduleHandle module)
{
    auto close = entry<int (*)(AVCodecContext*)>(module, "avcodec_close");
    if (!close || !context)
        return -1;
    return close(static_cast<AVCodecContext*>(context));
}

int dll_avcodec_decode_video(void* context, void* picture, int* gotPicture, const uint8_t* input, int length,
                             moduleHandle module)
{
    auto send = entry<sendPacketFn>(module, "avcodec_send_packet");
    auto receive = entry<receiveFrameFn>(module, "avcodec_receive_frame");
    packetEntries p(module);
    if (!send || !receive || !p.ok() || !context || !picture)
        return -1;
    if (gotPicture)
        *gotPicture = 0;
    auto* c = static_cast<AVCodecContext*>(context);
    int result = 0;
    if (input == nullptr || length < 0) {
        result = send(c, nullptr);
    } else {
        AVPacket* packet = p.alloc();
        if (!packet)
            return -1;
        result = p.make(packet, length);
        if (result == 0) {
            std::memcpy(packet->data, input, size_t(length));
            result = send(c, packet);
        }
        p.free(&packet);
    }
    if (result < 0 && result != AVERROR(EAGAIN))
        return result;
    const int got = receive(c, static_cast<AVFrame*>(picture));
    if (got == 0 && gotPicture)
        *gotPicture = 1;
    return input ? length : 0;
}

int dll_avcodec_encode_video_side(void* context, uint8_t* output, int capacity, void* picture, int sideType,
                                  uint8_t* side, int sideCapacity, int* sideLength, int* keyPicture,
                                  moduleHandle module)
{
    auto send = entry<sendFrameFn>(module, "avcodec_send_frame");
    auto receive = entry<receivePacketFn>(module, "avcodec_receive_packet");
    auto sideData = entry<sideDataFn>(module, "av_packet_get_side_data");
    packetEntries p(module);
    if (!send || !receive || !p.ok() || !context)
        return -1;
    if (sideLength)
        *sideLength = 0;
    if (keyPicture)
        *keyPicture = 0;
    auto* c = static_cast<AVCodecContext*>(context);
    int result = send(c, static_cast<AVFrame*>(picture));
    if (result < 0 && result != AVERROR(EAGAIN))
        return result;
    AVPacket* packet = p.alloc();
    if (!packet)
        return -1;
    result = receive(c, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        result = 0;
    } else if (result == 0) {
        if (packet->size > capacity) {
            result = -1;
        } else {
            std::memcpy(output, packet->data, size_t(packet->size));
            result = packet->size;
            if (keyPicture)
                *keyPicture = (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
            size_t n = 0;
            const uint8_t* data = sideData && side ? sideData(packet, AVPacketSideDataType(sideType), &n) : nullptr;
            if (data && sideLength) {
                *sideLength = int(n < size_t(sideCapacity) ? n : size_t(sideCapacity));
                std::memcpy(side, data, size_t(*sideLength));
            }
        }
    }
    p.free(&packet);
    return result;
}

int dll_avcodec_encode_video(void* context, uint8_t* output, int capacity, void* picture, moduleHandle module)
{
    return dll_avcodec_encode_video_side(context, output, capacity, picture, 0, nullptr, 0, nullptr, nullptr, module);
}

int dll_avcodec_decode_audio(void* context, int16_t* output, int* outputSize, const uint8_t* input, int length,
                             moduleHandle module)
{
    auto send = entry<sendPacketFn>(module, "avcodec_send_packet");
    auto receive = entry<receiveFrameFn>(module, "avcodec_receive_frame");
    auto frameAlloc = entry<AVFrame* (*)()>(module, "av_frame_alloc");
    auto frameFree = entry<void (*)(AVFrame**)>(module, "av_frame_free");
    packetEntries p(module);
    if (!send || !receive || !frameAlloc || !frameFree || !p.ok() || !context || !outputSize || length < 0)
        return 0;
    const int capacity = *outputSize;
    *outputSize = 0;
    AVPacket* packet = p.alloc();
    if (!packet)
        return 0;
    int result = p.make(packet, length);
    if (result == 0) {
        if (length > 0)
            std::memcpy(packet->data, input, size_t(length));
        result = send(static_cast<AVCodecContext*>(context), packet);
    }
    p.free(&packet);
    if (result < 0)
        return result;
    AVFrame* frame = frameAlloc();
    if (!frame)
        return 0;
    while (receive(static_cast<AVCodecContext*>(context), frame) == 0) {
        // Packed 16-bit samples of every channel (planar ones of a single channel are the same);
        // other sample layouts give nothing.
        if (frame->format == AV_SAMPLE_FMT_S16 ||
            (frame->format == AV_SAMPLE_FMT_S16P && frame->ch_layout.nb_channels == 1)) {
            const int bytes = frame->nb_samples * frame->ch_layout.nb_channels * 2;
            const int room = capacity - *outputSize;
            const int n = bytes < room ? bytes : room;
            if (n > 0) {
                std::memcpy(reinterpret_cast<uint8_t*>(output) + *outputSize, frame->data[0], size_t(n));
                *outputSize += n;
            }
        }
    }
    frameFree(&frame);
    return length;
}

int dll_avcodec_encode_audio(void* context, uint8_t* output, int capacity, const int16_t* samples,
                             moduleHandle module)
{
    auto frameAlloc = entry<AVFrame* (*)()>(module, "av_frame_alloc");
    auto frameFree = entry<void (*)(AVFrame**)>(module, "av_frame_free");
    if (!frameAlloc || !frameFree || !context || !samples)
        return 0;
    auto* c = static_cast<AVCodecContext*>(context);
    AVFrame* frame = frameAlloc();
    if (!frame)
        return 0;
    frame->nb_samples = c->frame_size;
    frame->format = c->sample_fmt;
    frame->ch_layout = c->ch_layout;
    frame->sample_rate = c->sample_rate;
    frame->data[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(samples));
    frame->linesize[0] = c->frame_size * c->ch_layout.nb_channels * 2;
    const int n = dll_avcodec_encode_video_side(context, output, capacity, frame, 0, nullptr, 0, nullptr, nullptr,
                                                module);
    frame->data[0] = nullptr;
    frameFree(&frame);
    return n > 0 ? n : 0;
}

void* dll_av_mallocz(size_t size, moduleHandle module)
{
    auto alloc = entry<void* (*)(size_t)>(module, "av_mallocz");
    return alloc ? alloc(size) : nullptr;
}

void dll_av_free(void* pointer, moduleHandle module)
{
    if (auto f = entry<void (*)(void*)>(module, "av_free"))
        f(pointer);
}

void dll_av_freep(void* pointerAddress, moduleHandle module)
{
    if (auto f = entry<void (*)(void*)>(module, "av_freep"))
        f(pointerAddress);
}

void dll_av_log_set_callback(ffmpegLogCallback callback, moduleHandle module)
{
    if (auto f = entry<void (*)(ffmpegLogCallback)>(module, "av_log_set_callback"))
        f(callback);
}

void dll_av_log_set_level(int level, moduleHandle module)
{
    if (auto f = entry<void (*)(int)>(module, "av_log_set_level"))
        f(level);
}

int dll_av_opt_set(void* object, const char* name, const char* value, moduleHandle module)
{
    auto set = entry<int (*)(void*, const char*, const char*, int)>(module, "av_opt_set");
    if (!set || !object)
        return -1;
    return set(object, name, value, AV_OPT_SEARCH_CHILDREN);
}

void dll_avcodec_free_context(void** context, moduleHandle module)
{
    auto f = entry<void (*)(AVCodecContext**)>(module, "avcodec_free_context");
    if (f && context)
        f(reinterpret_cast<AVCodecContext**>(context));
}

void dll_av_frame_free(void** picture, moduleHandle module)
{
    auto f = entry<void (*)(AVFrame**)>(module, "av_frame_free");
    if (f && picture)
        f(reinterpret_cast<AVFrame**>(picture));
}

void codecLibraryLog(void*, int, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format ? format : "", arguments);
    contentEngineLog(text);
}

namespace {

std::mutex stackLogMutex;
std::set<const void*> stackLogOwners;

} // namespace

void setStackLibraryLog(VideoRTPStack* stack, bool on)
{
    std::lock_guard<std::mutex> g(stackLogMutex);
    if (on)
        stackLogOwners.insert(stack);
    else
        stackLogOwners.erase(stack);
}

void ffmpegStackLogCallback(void* avClass, int level, const char* format, va_list arguments)
{
    // Every message's context starts with its class; a codec context names its stack.
    const AVClass* kind = avClass ? *static_cast<const AVClass* const*>(avClass) : nullptr;
    if (kind && kind->class_name && std::strcmp(kind->class_name, "AVCodecContext") == 0) {
        const void* owner = static_cast<const AVCodecContext*>(avClass)->opaque;
        std::lock_guard<std::mutex> g(stackLogMutex);
        if (owner && stackLogOwners.count(owner)) {
            // Under the lock: the stack cannot be unregistered and freed meanwhile.
            stackLibraryLog(static_cast<VideoRTPStack*>(const_cast<void*>(owner)), level, format, arguments);
            return;
        }
    }
    codecLibraryLog(avClass, level, format, arguments);
}

void stackLibraryLog(RTPStack* stack, int, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format ? format : "", arguments);
    Log(stack, "%s", text);
}

} // namespace vq
