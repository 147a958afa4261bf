// The run-time binding of the container library and the reading entries of the codec library.
#include "media/ffmpegFormatBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq {

namespace {

template <typename F>
F entry(moduleHandle module, const char* name)
{
    return module ? reinterpret_cast<F>(systemLibraryEntry(module, name)) : nullptr;
}

int16_t clampSample(double value)
{
    const double scaled = double(std::lrint(value * 32768.0));
    return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

// One sample of channel c at position i of the frame, as a 16-bit sample; false for a layout
// that is not known.
bool sampleAt(const AVFrame& frame, int channels, int c, int i, int16_t& out)
{
    // The layouts are told apart here, without calling the utility library (it is not linked).
    AVSampleFormat packed = AVSampleFormat(frame.format);
    bool planar = true;
    switch (packed) {
    case AV_SAMPLE_FMT_U8P: packed = AV_SAMPLE_FMT_U8; break;
    case AV_SAMPLE_FMT_S16P: packed = AV_SAMPLE_FMT_S16; break;
    case AV_SAMPLE_FMT_S32P: packed = AV_SAMPLE_FMT_S32; break;
    case AV_SAMPLE_FMT_FLTP: packed = AV_SAMPLE_FMT_FLT; break;
    case AV_SAMPLE_FMT_DBLP: packed = AV_SAMPLE_FMT_DBL; break;
    default: planar = false; break;
    }
    const uint8_t* base = planar ? frame.extended_data[c] : frame.extended_data[0];
    const size_t at = planar ? size_t(i) : size_t(i) * size_t(channels) + size_t(c);
    switch (packed) {
    case AV_SAMPLE_FMT_U8: out = int16_t((int(base[at]) - 128) << 8); return true;
    case AV_SAMPLE_FMT_S16: std::memcpy(&out, base + at * 2, 2); return true;
    case AV_SAMPLE_FMT_S32: {
        int32_t v;
        std::memcpy(&v, base + at * 4, 4);
        out = int16_t(v >> 16);
        return true;
    }
    case AV_SAMPLE_FMT_FLT: {
        float v;
        std::memcpy(&v, base + at * 4, 4);
        out = clampSample(v);
        return true;
    }
    case AV_SAMPLE_FMT_DBL: {
        double v;
        std::memcpy(&v, base + at * 8, 8);
        out = clampSample(v);
        return true;
    }
    default: return false;
    }
}

} // namespace

void dll_av_register_all(moduleHandle) {}

void* dll_av_find_input_format(const char* shortName, moduleHandle module)
{
    auto find = entry<const AVInputFormat* (*)(const char*)>(module, "av_find_input_format");
    return find && shortName ? const_cast<AVInputFormat*>(find(shortName)) : nullptr;
}

void* dll_guess_format(const char* shortName, const char* fileName, const char* mimeType, moduleHandle module)
{
    auto guess = entry<const AVOutputFormat* (*)(const char*, const char*, const char*)>(module, "av_guess_format");
    return guess ? const_cast<AVOutputFormat*>(guess(shortName, fileName, mimeType)) : nullptr;
}

// The largest block the libraries may allocate at once. A crafted container can declare tables of
// gigabytes, which the demuxers then try to allocate; no media this system reads needs a block
// near this size (a 4K picture is 12 MB), so such a file fails to open instead.
constexpr size_t largestLibraryBlock = size_t(256) << 20;

int dll_av_open_input_file(void** context, const char* fileName, void* format, int, void*, moduleHandle module)
{
    auto open = entry<int (*)(AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**)>(
        module, "avformat_open_input");
    if (!open || !context || !fileName)
        return 0;
    // The utility library is a dependency of the container library: its entry is found there.
    static const bool bounded = [module] {
        auto maxAlloc = entry<void (*)(size_t)>(module, "av_max_alloc");
        if (maxAlloc)
            maxAlloc(largestLibraryBlock);
        return maxAlloc != nullptr;
    }();
    (void)bounded;
    AVFormatContext* c = nullptr;
    const int result = open(&c, fileName, static_cast<const AVInputFormat*>(format), nullptr);
    *context = result < 0 ? nullptr : c;
    return result;
}

int dll_av_find_stream_info(void* context, moduleHandle module)
{
    auto find = entry<int (*)(AVFormatContext*, AVDictionary**)>(module, "avformat_find_stream_info");
    return find && context ? find(static_cast<AVFormatContext*>(context), nullptr) : 0;
}

int dll_av_read_frame(void* context, void* packet, moduleHandle module)
{
    auto read = entry<int (*)(AVFormatContext*, AVPacket*)>(module, "av_read_frame");
    if (!read || !context || !packet)
        return 0;
    return read(static_cast<AVFormatContext*>(context), static_cast<AVPacket*>(packet));
}

void dll_av_close_input_file(void* context, moduleHandle module)
{
    auto close = entry<void (*)(AVFormatContext**)>(module, "avformat_close_input");
    if (!close || !context)
        return;
    auto* c = static_cast<AVFormatContext*>(context);
    close(&c);
}

void dll_dump_format(void* context, int index, const char* fileName, int isOutput, moduleHandle module)
{
    auto dump = entry<void (*)(AVFormatContext*, int, const char*, int)>(module, "av_dump_format");
    if (dump && context)
        dump(static_cast<AVFormatContext*>(context), index, fileName ? fileName : "", isOutput);
}

int dll_av_set_parameters(void*, void*, moduleHandle) { return 0; }

void* dll_av_alloc_output_context(void* format, const char* fileName, moduleHandle module)
{
    auto alloc = entry<int (*)(AVFormatContext**, const AVOutputFormat*, const char*, const char*)>(
        module, "avformat_alloc_output_context2");
    if (!alloc)
        return nullptr;
    AVFormatContext* c = nullptr;
    if (alloc(&c, static_cast<const AVOutputFormat*>(format), nullptr, fileName) < 0)
        return nullptr;
    return c;
}

void* dll_av_new_stream(void* context, int id, moduleHandle module)
{
    auto add = entry<AVStream* (*)(AVFormatContext*, const AVCodec*)>(module, "avformat_new_stream");
    if (!add || !context)
        return nullptr;
    AVStream* stream = add(static_cast<AVFormatContext*>(context), nullptr);
    if (stream)
        stream->id = id;
    return stream;
}

int dll_url_fopen(void* context, const char* fileName, int flags, moduleHandle module)
{
    auto open = entry<int (*)(AVIOContext**, const char*, int)>(module, "avio_open");
    if (!open || !context)
        return 0;
    return open(&static_cast<AVFormatContext*>(context)->pb, fileName, flags == 1 ? AVIO_FLAG_WRITE : AVIO_FLAG_READ);
}

int dll_av_write_header(void* context, moduleHandle module)
{
    auto write = entry<int (*)(AVFormatContext*, AVDictionary**)>(module, "avformat_write_header");
    return write && context ? write(static_cast<AVFormatContext*>(context), nullptr) : 0;
}

int dll_av_write_frame(void* context, void* packet, moduleHandle module)
{
    auto write = entry<int (*)(AVFormatContext*, AVPacket*)>(module, "av_interleaved_write_frame");
    return write && context ? write(static_cast<AVFormatContext*>(context), static_cast<AVPacket*>(packet)) : 0;
}

int dll_av_write_trailer(void* context, moduleHandle module)
{
    auto write = entry<int (*)(AVFormatContext*)>(module, "av_write_trailer");
    return write && context ? write(static_cast<AVFormatContext*>(context)) : 0;
}

int dll_url_fclose(void* context, moduleHandle module)
{
    auto close = entry<int (*)(AVIOContext**)>(module, "avio_closep");
    return close && context ? close(&static_cast<AVFormatContext*>(context)->pb) : 0;
}

void dll_av_free_output_context(void* context, moduleHandle module)
{
    auto release = entry<void (*)(AVFormatContext*)>(module, "avformat_free_context");
    if (release && context)
        release(static_cast<AVFormatContext*>(context));
}

void* dll_av_packet_alloc(moduleHandle module)
{
    auto alloc = entry<AVPacket* (*)()>(module, "av_packet_alloc");
    return alloc ? alloc() : nullptr;
}

void dll_av_packet_free(void** packet, moduleHandle module)
{
    auto release = entry<void (*)(AVPacket**)>(module, "av_packet_free");
    if (!release || !packet)
        return;
    auto* p = static_cast<AVPacket*>(*packet);
    release(&p);
    *packet = nullptr;
}

void dll_av_packet_unref(void* packet, moduleHandle module)
{
    auto unref = entry<void (*)(AVPacket*)>(module, "av_packet_unref");
    if (unref && packet)
        unref(static_cast<AVPacket*>(packet));
}

void* dll_avcodec_find_decoder_native(int libraryCodecId, moduleHandle module)
{
    auto find = entry<const AVCodec* (*)(enum AVCodecID)>(module, "avcodec_find_decoder");
    return find ? const_cast<AVCodec*>(find(AVCodecID(libraryCodecId))) : nullptr;
}

int dll_avcodec_parameters_to_context(void* context, const void* parameters, moduleHandle module)
{
    auto copy = entry<int (*)(AVCodecContext*, const AVCodecParameters*)>(module, "avcodec_parameters_to_context");
    if (!copy || !context || !parameters)
        return -1;
    return copy(static_cast<AVCodecContext*>(context), static_cast<const AVCodecParameters*>(parameters));
}

int dll_avcodec_parameters_from_context(void* parameters, const void* context, moduleHandle module)
{
    auto copy = entry<int (*)(AVCodecParameters*, const AVCodecContext*)>(module, "avcodec_parameters_from_context");
    if (!copy || !parameters || !context)
        return -1;
    return copy(static_cast<AVCodecParameters*>(parameters), static_cast<const AVCodecContext*>(context));
}

int dll_avcodec_encode_audio_packets(void* context, const int16_t* samples, int count, int64_t pts,
                                     void (*sink)(void* packet, void* user), void* user, moduleHandle module)
{
    auto send = entry<int (*)(AVCodecContext*, const AVFrame*)>(module, "avcodec_send_frame");
    auto receive = entry<int (*)(AVCodecContext*, AVPacket*)>(module, "avcodec_receive_packet");
    auto frameAlloc = entry<AVFrame* (*)()>(module, "av_frame_alloc");
    auto frameFree = entry<void (*)(AVFrame**)>(module, "av_frame_free");
    auto packetAlloc = entry<AVPacket* (*)()>(module, "av_packet_alloc");
    auto packetFree = entry<void (*)(AVPacket**)>(module, "av_packet_free");
    auto unref = entry<void (*)(AVPacket*)>(module, "av_packet_unref");
    if (!send || !receive || !frameAlloc || !frameFree || !packetAlloc || !packetFree || !unref || !context || !sink)
        return -1;
    auto* c = static_cast<AVCodecContext*>(context);
    int result = 0;
    if (samples && count > 0) {
        AVFrame* frame = frameAlloc();
        if (!frame)
            return -1;
        // One channel: planar and packed layouts are the same; floats are converted.
        std::vector<float> floats;
        std::vector<int16_t> copy(samples, samples + count);
        uint8_t* data = reinterpret_cast<uint8_t*>(copy.data());
        const AVSampleFormat format = c->sample_fmt;
        if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
            floats.resize(size_t(count));
            for (int i = 0; i < count; ++i)
                floats[size_t(i)] = float(samples[i]) / 32768.0f;
            data = reinterpret_cast<uint8_t*>(floats.data());
        } else if (format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S16P) {
            frameFree(&frame);
            return -1;
        }
        frame->nb_samples = count;
        frame->format = format;
        frame->sample_rate = c->sample_rate;
        frame->ch_layout = c->ch_layout;
        frame->data[0] = data;
        frame->extended_data = frame->data;
        frame->linesize[0] = count * (floats.empty() ? 2 : 4);
        frame->pts = pts;
        result = send(c, frame);
        frame->extended_data = nullptr;
        frameFree(&frame);
    } else {
        result = send(c, nullptr);
    }
    if (result < 0 && result != AVERROR_EOF)
        return result;
    AVPacket* packet = packetAlloc();
    if (!packet)
        return -1;
    int handed = 0;
    while (receive(c, packet) == 0) {
        sink(packet, user);
        unref(packet);
        ++handed;
    }
    packetFree(&packet);
    return handed;
}

int dll_avcodec_decode_audio_interleaved(void* context, const void* packet, std::vector<int16_t>& output,
                                         moduleHandle module)
{
    auto send = entry<int (*)(AVCodecContext*, const AVPacket*)>(module, "avcodec_send_packet");
    auto receive = entry<int (*)(AVCodecContext*, AVFrame*)>(module, "avcodec_receive_frame");
    auto frameAlloc = entry<AVFrame* (*)()>(module, "av_frame_alloc");
    auto frameFree = entry<void (*)(AVFrame**)>(module, "av_frame_free");
    if (!send || !receive || !frameAlloc || !frameFree || !context)
        return -1;
    auto* c = static_cast<AVCodecContext*>(context);
    int result = send(c, static_cast<const AVPacket*>(packet));
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF)
        return result;
    AVFrame* frame = frameAlloc();
    if (!frame)
        return -1;
    int appended = 0;
    while (receive(c, frame) == 0) {
        const int channels = frame->ch_layout.nb_channels;
        if (channels <= 0 || frame->nb_samples <= 0)
            continue;
        const size_t start = output.size();
        output.resize(start + size_t(frame->nb_samples) * size_t(channels));
        bool known = true;
        for (int i = 0; i < frame->nb_samples && known; ++i)
            for (int ch = 0; ch < channels && known; ++ch)
                known = sampleAt(*frame, channels, ch, i, output[start + size_t(i) * size_t(channels) + size_t(ch)]);
        if (!known) {
            output.resize(start);
            continue;
        }
        appended += frame->nb_samples * channels;
    }
    frameFree(&frame);
    return appended;
}

} // namespace vq
