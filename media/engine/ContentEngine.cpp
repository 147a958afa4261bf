// The media file engine: reading side over the run-time bound FFmpeg libraries.
#include "media/ContentEngine.h"
#include "contentEngineOgg.h"

#include "framework/util/fileHelpers.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/pictures.h"
#include "media/ffmpegBinding.h"
#include "media/ffmpegFormatBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vq {

namespace {

std::atomic<uint32_t> nextOwnerId{1};

AVFormatContext* formatContext(void* c) { return static_cast<AVFormatContext*>(c); }
AVPacket* packetOf(void* p) { return static_cast<AVPacket*>(p); }

} // namespace

const char* contentKindName(int kind)
{
    static const char* const names[] = {"raw", "mpeg", "avi", "mov", "mp2", "mp3", "mp4", "wav", "ogg"};
    return kind >= 1 && kind <= 9 ? names[kind - 1] : nullptr;
}

ContentEngine::ContentEngine(RTPStack* progressSink, int width, int height, int frameRate)
    : BasicObject(nullptr, 0, nullptr, 0, ""), progressSink(progressSink), outputWidth(width),
      outputHeight(height), framesPerSecond(frameRate), ownerId(nextOwnerId.fetch_add(1))
{
}

ContentEngine::~ContentEngine()
{
    CloseOutput();
    CloseInput();
    Deactivate();
}

void ContentEngine::log(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    WriteLog(text);
}

bool ContentEngine::LoadLibraries()
{
    // The first load of the container library stays for the life of the process: the libraries
    // it pulls in set up process-wide state when they are loaded that their unloading does not
    // give back, so load and unload cycles of the engines would each leave some behind.
    static const moduleHandle kept = loadLibrary(FFMPEG_FORMAT_LIBRARY, 0, true);
    (void)kept;
    if (!formatLibrary)
        formatLibrary = loadLibrary(FFMPEG_FORMAT_LIBRARY, ownerId, true);
    if (!formatLibrary) {
        log("Cannot open format libraries");
        return false;
    }
    if (!codecLibrary)
        codecLibrary = loadLibrary(FFMPEG_LIBRARY, ownerId, true);
    if (!codecLibrary) {
        log("Cannot open codec libraries");
        return false;
    }
    return true;
}

void ContentEngine::UnloadLibraries()
{
    if (formatLibrary)
        freeLibrary(formatLibrary, ownerId, true);
    if (codecLibrary)
        freeLibrary(codecLibrary, ownerId, true);
    formatLibrary = codecLibrary = nullptr;
}

bool ContentEngine::Activate()
{
    if (active.load())
        return true;
    if (!LoadLibraries())
        return false;
    dll_av_log_set_callback(ffmpegStackLogCallback, codecLibrary);
    dll_av_log_set_level(GetDebugLevel() == 2 ? 2 : -1, codecLibrary);
    dll_avcodec_init(codecLibrary);
    dll_avcodec_register_all(codecLibrary);
    dll_av_register_all(formatLibrary);
    active.store(true);
    return true;
}

void ContentEngine::Deactivate()
{
    if (!active.load())
        return;
    CloseInput();
    UnloadLibraries();
    active.store(false);
}

int ContentEngine::GetReadProgress() const
{
    return sourceSize == 0 ? 0 : int(bytesConsumed * 100 / sourceSize);
}

bool ContentEngine::OpenInputFormat(const std::string& name, int kind)
{
    static const char* const forced[] = {"mpeg", "avi", "mov", "mp2", "mp3", "mp4", "wav"};
    path = name;
    bytesConsumed = 0;
    sourceSize = getFileSize(name);
    inputFormat = nullptr;
    if (kind == CONTENT_AUTO) {
        const std::string extension = getFileExtension(name);
        inputFormat = extension.empty() ? nullptr : dll_av_find_input_format(extension.c_str(), formatLibrary);
        if (!inputFormat) {
            log("Cannot deduce content format, forcing mpeg");
            inputFormat = dll_av_find_input_format("mpeg", formatLibrary);
            if (!inputFormat) {
                log("Cannot force mpeg");
                return false;
            }
        }
    } else if (kind >= CONTENT_MPEG && kind <= CONTENT_WAV) {
        const char* format = forced[kind - CONTENT_MPEG];
        inputFormat = dll_av_find_input_format(format, formatLibrary);
        if (!inputFormat) {
            log("Cannot force %s", format);
            return false;
        }
    } else {
        // Raw samples and Ogg have no container of their own here: the library probes the file.
        inputFormat = nullptr;
    }
    // The file is opened by the path given: the process's working folder is never changed, as
    // the agent's other threads resolve relative names against it.
    int result = dll_av_open_input_file(&inputContext, name.c_str(), inputFormat, 0, nullptr, formatLibrary);
    if (result < 0 || !inputContext) {
        log("Cannot open %s [%d]", name.c_str(), result);
        inputContext = nullptr;
        return false;
    }
    log("%s opened", name.c_str());
    dll_av_find_stream_info(inputContext, formatLibrary);
    dll_dump_format(inputContext, 0, name.c_str(), 0, formatLibrary);
    return true;
}

bool ContentEngine::OpenInput(const std::string& name)
{
    std::lock_guard g(lock);
    if (inputContext)
        CloseInput();
    if (!active.load() || !OpenInputFormat(name, CONTENT_AUTO))
        return false;
    audioStream = videoStream = -1;
    samplesPerSecond = channels = 0;
    picture = dll_avcodec_alloc_frame(codecLibrary);
    packet = dll_av_packet_alloc(codecLibrary);
    AVFormatContext* input = formatContext(inputContext);
    bool ok = picture && packet;
    for (unsigned i = 0; ok && i < input->nb_streams; ++i) {
        AVStream* stream = input->streams[i];
        AVCodecParameters* parameters = stream->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO && parameters->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const bool isAudio = parameters->codec_type == AVMEDIA_TYPE_AUDIO;
        if ((isAudio && audioStream >= 0) || (!isAudio && videoStream >= 0))
            continue;
        void* codec = dll_avcodec_find_decoder_native(int(parameters->codec_id), codecLibrary);
        if (!codec) {
            log("Codec not found %d", int(parameters->codec_id));
            ok = false;
            break;
        }
        if (isAudio) {
            const int rate = parameters->sample_rate;
            const int count = parameters->ch_layout.nb_channels;
            log("Speech rate:%d/channels:%d", rate, count);
            if (rate > 48000 || count > 2 || rate <= 0 || count <= 0) {
                log("rate:%d/channels:%d is a bad stream format", rate, count);
                ok = false;
                break;
            }
        }
        void* decoder = dll_avcodec_alloc_context_for(codec, codecLibrary);
        if (!decoder || dll_avcodec_parameters_to_context(decoder, parameters, codecLibrary) < 0 ||
            dll_avcodec_open(decoder, codec, codecLibrary) < 0) {
            log("Codec cannot be opened");
            dll_avcodec_free_context(&decoder, codecLibrary);
            ok = false;
            break;
        }
        if (isAudio) {
            channels = parameters->ch_layout.nb_channels;
            samplesPerSecond = parameters->sample_rate * channels;
            audioStream = int(i);
            audioDecoder = decoder;
        } else {
            const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            videoPeriod = rate.num > 0 ? double(rate.den) / double(rate.num) : 0.04;
            videoStream = int(i);
            videoDecoder = decoder;
            log("Video frame period:%d", int(videoPeriod * 1000));
        }
    }
    if (!ok) {
        closeDecoders();
        return false;
    }
    videoClock = audioClock = 0;
    fifo.clear();
    fifoStart = 0;
    pictureHeld = false;
    heldPictureTime = 0;
    open.store(true);
    return true;
}

void ContentEngine::closeDecoders()
{
    dll_avcodec_free_context(&audioDecoder, codecLibrary);
    dll_avcodec_free_context(&videoDecoder, codecLibrary);
    dll_av_frame_free(&picture, codecLibrary);
    dll_av_packet_free(&packet, codecLibrary);
    if (inputContext)
        dll_av_close_input_file(inputContext, formatLibrary);
    inputContext = nullptr;
    audioStream = videoStream = -1;
}

void ContentEngine::CloseInput()
{
    open.store(false);
    std::lock_guard g(lock);
    closeDecoders();
}

int ContentEngine::decodePicture(const void* coded, std::vector<uint8_t>& destination)
{
    const AVPacket* p = static_cast<const AVPacket*>(coded);
    int got = 0;
    if (dll_avcodec_decode_video(videoDecoder, picture, &got, p->data, p->size, codecLibrary) < 0 || !got)
        return CONTENT_NOTHING;
    const AVFrame* frame = static_cast<const AVFrame*>(picture);
    const int width = frame->width, height = frame->height;
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        log("Picture format %d not supported", frame->format);
        return CONTENT_NOTHING;
    }
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || size_t(width) * size_t(height) * 3 > maxPictureBytes) {
        log("Picture %dx%d dropped", width, height);
        return CONTENT_NOTHING;
    }
    const size_t luma = size_t(width) * size_t(height);
    planes.resize(luma + luma / 2);
    uint8_t* out = planes.data();
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
        for (int row = 0; row < h; ++row, out += w)
            std::memcpy(out, frame->data[plane] + size_t(row) * size_t(frame->linesize[plane]), size_t(w));
    }
    destination.resize(luma * 3);
    yuv420ToRgb24(planes.data(), destination.data(), width, height, true, false);
    pictureWidth = width;
    pictureHeight = height;
    return CONTENT_PICTURE;
}

int ContentEngine::ReadFrame(std::vector<uint8_t>& destination, bool audioOnly)
{
    std::lock_guard g(lock);
    destination.clear();
    if (!inputContext || !open.load())
        return CONTENT_NOTHING;
    AVPacket* p = packetOf(packet);
    const int result = dll_av_read_frame(inputContext, p, formatLibrary);
    if (result < 0) {
        log("Content EOF %d", result);
        return CONTENT_END;
    }
    // The packet's data goes back to the library on every way out.
    struct unreference {
        void* p;
        moduleHandle module;
        ~unreference() { dll_av_packet_unref(p, module); }
    } release{p, codecLibrary};
    const int index = p->stream_index;
    if (index != audioStream && index != videoStream) {
        AVFormatContext* input = formatContext(inputContext);
        const bool other = index >= 0 && unsigned(index) < input->nb_streams &&
                           input->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO &&
                           input->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO;
        if (!other)
            log("Content Bad Index %d", index);
        return other ? CONTENT_OTHER : CONTENT_NOTHING;
    }
    bytesConsumed += uint64_t(p->size > 0 ? p->size : 0);
    if (index == audioStream) {
        decoded.clear();
        if (dll_avcodec_decode_audio_interleaved(audioDecoder, p, decoded, codecLibrary) < 0)
            decoded.clear();
        destination.resize(decoded.size() * 2);
        if (!decoded.empty())
            std::memcpy(destination.data(), decoded.data(), destination.size());
        return CONTENT_AUDIO;
    }
    if (audioOnly)
        return CONTENT_NOTHING;
    return decodePicture(p, destination);
}

int ContentEngine::ReadAudio(std::vector<uint8_t>& destination, int count)
{
    std::lock_guard g(lock);
    destination.clear();
    if (!open.load())
        return CONTENT_NOTHING;
    if (audioStream < 0)
        return CONTENT_END;
    if (count < 0 || count > maxReadSamples)
        count = count < 0 ? 0 : maxReadSamples;
    while (fifo.size() - fifoStart < size_t(count)) {
        const int result = ReadFrame(frameBuffer, false);
        if (result == CONTENT_AUDIO) {
            if (fifoStart > 0 && fifoStart >= fifo.size() / 2) {
                fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(fifoStart));
                fifoStart = 0;
            }
            fifo.insert(fifo.end(), decoded.begin(), decoded.end());
        } else if (result == CONTENT_PICTURE) {
            destination.swap(frameBuffer);
            return CONTENT_PICTURE;
        } else if (result == CONTENT_END || result == CONTENT_OTHER || !open.load()) {
            break;
        }
    }
    if (fifo.size() - fifoStart < size_t(count))
        return CONTENT_END;
    destination.resize(size_t(count) * 2);
    std::memcpy(destination.data(), fifo.data() + fifoStart, destination.size());
    fifoStart += size_t(count);
    if (fifoStart == fifo.size()) {
        fifo.clear();
        fifoStart = 0;
    }
    return CONTENT_AUDIO;
}

int ContentEngine::ReadVideo(std::vector<uint8_t>& destination, uint32_t dueTime)
{
    std::lock_guard g(lock);
    destination.clear();
    if (!open.load())
        return CONTENT_NOTHING;
    if (videoStream < 0)
        return CONTENT_END;
    while (!pictureHeld) {
        const int result = ReadFrame(frameBuffer, false);
        if (result == CONTENT_AUDIO) {
            videoClock = audioClock;
            if (samplesPerSecond > 0)
                audioClock += double(decoded.size()) / double(samplesPerSecond);
        } else if (result == CONTENT_PICTURE) {
            heldPictureTime = uint32_t(videoClock * 1000);
            videoClock += videoPeriod;
            heldPicture.swap(frameBuffer);
            pictureHeld = true;
        } else if (result == CONTENT_END || result == CONTENT_OTHER) {
            return result;
        } else if (!open.load()) {
            return CONTENT_NOTHING;
        }
    }
    if (heldPictureTime >= dueTime)
        return CONTENT_NOTHING;
    destination.swap(heldPicture);
    pictureHeld = false;
    return CONTENT_PICTURE;
}

} // namespace vq
