// The media file engine: writing audio outputs, and raw files converted to media files.
#include "media/ContentEngine.h"

#include "framework/util/fileHelpers.h"
#include "framework/util/pictures.h"
#include "media/ffmpegBinding.h"
#include "media/ffmpegFormatBinding.h"
#include "media/mediaConversions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vq {

namespace {

// Frames written by all engines: conversions yield the processor every 16 of them.
std::atomic<uint32_t> convertedFrames{0};

// The octets a program stream's pack spends on its pack and packet headers (time stamps included).
constexpr unsigned PACK_HEADERS = 32;

} // namespace

// Keeps the first failure, as later ones tend to follow from it. On Linux, -28 becomes the
// system's text for a full disk, while a library tag lies far below -4096 and is given as its
// number.
void ContentEngine::noteOutputFailure(int error)
{
    if (!outputFailure.empty())
        return;
    // The media library's errors are negated system error numbers, except its own tags.
    if (error < 0 && error > -4096)
        outputFailure = std::strerror(-error);
    else
        outputFailure = "the media library cannot write the file (" + std::to_string(error) + ")";
}

// Picks the container, opens its encoders, opens the file and writes the header, in that order,
// since the header describes the streams. outputPath may come back with another extension.
// CloseOutput undoes a partial set-up once outputContext is set.
bool ContentEngine::OpenOutput(std::string& outputPath, int kind, int withVideo, int sampleRate)
{
    CloseOutput();
    // Cleared after the close, because closing the previous output may itself note a failure that
    // does not belong to the new file.
    outputFailure.clear();
    if (kind == CONTENT_AUTO) {
        std::string lower = outputPath;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // Ogg has to be settled before the format library is asked, as it is written by openOgg
        // and not through that library.
        if (lower.find("ogg") != std::string::npos)
            kind = CONTENT_OGG;
    }
    void* format = nullptr;
    switch (kind) {
    case CONTENT_AUTO:
        format = dll_guess_format(nullptr, outputPath.c_str(), nullptr, formatLibrary);
        if (!format) {
            log("Cannot deduce content format, forcing mpeg");
            format = dll_guess_format("mpeg", nullptr, nullptr, formatLibrary);
        }
        break;
    case CONTENT_MPEG: format = dll_guess_format("mpeg", nullptr, nullptr, formatLibrary); break;
    case CONTENT_AVI:
    case CONTENT_MOV:
        // AVI and MOV are first written as an MPEG program stream; RemuxToContainer turns that
        // into the wanted file afterwards. The new name goes back to the caller through the
        // reference.
        setFileExtension(outputPath, "mpeg");
        format = dll_guess_format("mpeg", nullptr, nullptr, formatLibrary);
        break;
    // The name serves only for its extension, from which the library picks the format; no such
    // file is opened.
    case CONTENT_MP2: format = dll_guess_format(nullptr, "dummy.mp2", nullptr, formatLibrary); break;
    case CONTENT_MP3: format = dll_guess_format(nullptr, "dummy.mp3", nullptr, formatLibrary); break;
    case CONTENT_MP4: format = dll_guess_format(nullptr, "dummy.mp4", nullptr, formatLibrary); break;
    case CONTENT_WAV:
        format = dll_guess_format("wav", nullptr, nullptr, formatLibrary);
        if (!format) {
            log("Cannot force wav");
            return false;
        }
        break;
    case CONTENT_OGG:
        // Ogg takes neither sampleRate nor any of the set-up below: openOgg is complete in itself,
        // with audio at 44100 Hz.
        if (!openOgg(outputPath, withVideo == 1)) {
            closeOgg();
            return false;
        }
        return true;
    default:
        // The kinds without a container of their own.
        log("Cannot write content kind %d", kind);
        return false;
    }
    if (!format) {
        log("Cannot force mpeg");
        return false;
    }
    outputContext = dll_av_alloc_output_context(format, outputPath.c_str(), formatLibrary);
    if (!outputContext) {
        log("Cannot allocate memory");
        return false;
    }
    auto* output = static_cast<AVFormatContext*>(outputContext);
    const AVOutputFormat* chosen = output->oformat;
    if (chosen->audio_codec != AV_CODEC_ID_NONE) {
        void* codec = nullptr;
        auto find = reinterpret_cast<const AVCodec* (*)(AVCodecID)>(systemLibraryEntry(codecLibrary, "avcodec_find_encoder"));
        codec = find ? const_cast<AVCodec*>(find(chosen->audio_codec)) : nullptr;
        if (!codec) {
            log("Codec not found %d", int(chosen->audio_codec));
            CloseOutput();
            return false;
        }
        // The encoder belongs to this function until it is stored in audioEncoder, so a failure
        // before that frees it by hand. From then on CloseOutput frees it.
        auto* encoder = static_cast<AVCodecContext*>(dll_avcodec_alloc_context_for(codec, codecLibrary));
        outputStream = dll_av_new_stream(outputContext, 1, formatLibrary);
        if (!encoder || !outputStream) {
            log("Cannot allocated codec");
            dll_avcodec_free_context(reinterpret_cast<void**>(&encoder), codecLibrary);
            CloseOutput();
            return false;
        }
        audioEncoder = encoder;
        // 16-bit samples where the encoder takes them, else floats.
        AVSampleFormat format16 = AV_SAMPLE_FMT_NONE;
        const AVCodec* c = static_cast<const AVCodec*>(codec);
        for (const AVSampleFormat* f = c->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P) {
                format16 = *f;
                break;
            }
        if (format16 == AV_SAMPLE_FMT_NONE)
            format16 = c->sample_fmts ? c->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        encoder->sample_fmt = format16;
        encoder->sample_rate = sampleRate;
        encoder->bit_rate = 64000;
        encoder->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
        encoder->ch_layout.nb_channels = 1;
        encoder->ch_layout.u.mask = AV_CH_LAYOUT_MONO;
        // One tick per sample, so samplesWritten can serve directly as a frame's time stamp.
        encoder->time_base = AVRational{1, sampleRate};
        // Containers with this flag keep the codec's set-up data in the file header instead of in
        // the packets, and the encoder must know that before it is opened.
        if (chosen->flags & AVFMT_GLOBALHEADER)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (dll_avcodec_open(encoder, codec, codecLibrary) < 0) {
            log("Codec cannot be opened");
            CloseOutput();
            return false;
        }
        auto* stream = static_cast<AVStream*>(outputStream);
        stream->time_base = encoder->time_base;
        // Copied after the encoder is opened, because opening fills in values such as the frame
        // size and the set-up data that the header needs.
        dll_avcodec_parameters_from_context(stream->codecpar, encoder, codecLibrary);
        const bool pcm = encoder->codec_id >= AV_CODEC_ID_PCM_S16LE && encoder->codec_id <= AV_CODEC_ID_PCM_U16BE;
        // Codecs without a frame size of their own get a fixed one: 882 samples for 16-bit PCM, 20
        // ms at 44100 Hz, and 1764 samples for others. Callers must hand WriteAudioFrame this many
        // samples.
        samplesPerFrame = encoder->frame_size > 1 ? encoder->frame_size : (pcm ? 1764 / 2 : 1764);
    }
    if (withVideo == 1 && chosen->video_codec != AV_CODEC_ID_NONE &&
        !openVideoEncoder(int(chosen->video_codec), (chosen->flags & AVFMT_GLOBALHEADER) != 0)) {
        CloseOutput();
        return false;
    }
    // A program stream's length is read from the time stamp of its last pack, which stamps the
    // first audio frame that starts in it: in packs of the default 2048 octets a reader misses the
    // last eight or nine frames (0.2 s at 64 kbit/s) where audio ends the file, as it does in a
    // call without pictures. Packs of about one audio frame bring the length read to within a
    // frame of what was written (and cost pictures some 3 % more headers).
    if (std::strcmp(chosen->name, "mpeg") == 0 && audioEncoder) {
        const auto* encoder = static_cast<const AVCodecContext*>(audioEncoder);
        if (encoder->frame_size > 0 && encoder->bit_rate > 0 && encoder->sample_rate > 0)
            output->packet_size = unsigned(int64_t(encoder->frame_size) * encoder->bit_rate / 8 / encoder->sample_rate) +
                                  PACK_HEADERS;
    }
    if (dll_av_set_parameters(outputContext, nullptr, formatLibrary) < 0) {
        log("Invalid Output Parameters");
        CloseOutput();
        return false;
    }
    dll_dump_format(outputContext, 0, outputPath.c_str(), 1, formatLibrary);
    if (!(chosen->flags & AVFMT_NOFILE) && dll_url_fopen(outputContext, outputPath.c_str(), 1, formatLibrary) < 0) {
        log("Cannot open file");
        CloseOutput();
        return false;
    }
    // An MP4-family file is only readable once its index (written last) is in: room for that
    // index is kept beside the file while it grows (the file's name and ".room"), and given
    // back for the index at the close, so that a full disk still leaves a file that plays.
    // The samples go to the file as they come, so a full disk cuts at a whole sample.
    // A room file left by a recording that never closed (the agent was killed) is taken over.
    if (output->pb && (std::strstr(chosen->name, "mp4") || std::strstr(chosen->name, "mov") ||
                       std::strstr(chosen->name, "3gp") || std::strstr(chosen->name, "ipod"))) {
        output->pb->direct = 1;
        roomPath = outputPath + ".room";
        // Truncating empties a room file that was left behind, and O_NOFOLLOW refuses a symbolic
        // link under that name. The counters start at zero before keepIndexRoom, which reserves
        // the first 24576 bytes at once.
        roomFile = ::open(roomPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        roomBytes = 0;
        packetsMuxed = 0;
        if (roomFile < 0 || !keepIndexRoom()) {
            log("Cannot keep room for the index");
            CloseOutput();
            return false;
        }
    }
    if (dll_av_write_header(outputContext, formatLibrary) < 0) {
        log("Cannot write header");
        CloseOutput();
        return false;
    }
    // From here on CloseOutput drains the encoders and writes the trailer; before this point it
    // only closes and frees.
    headerWritten = true;
    samplesWritten = 0;
    writeFailed = false;
    return true;
}

// Makes sure the room file covers the index of the packets muxed so far, and is called before each
// new packet. Returns true at once for containers that keep no room. On false the room already
// held stays as it is.
bool ContentEngine::keepIndexRoom()
{
    if (roomFile < 0)
        return true;
    // Some 16 bytes of index for every sample, and a margin for the boxes around them.
    constexpr int64_t margin = 16384, step = 8192;
    // At the start 16384 bytes are wanted and 24576 reserved, which lasts up to 512 packets. At
    // 513 the need is 24592, and the room grows to 32784. The extra step saves a system call per
    // packet.
    const int64_t wanted = packetsMuxed * 16 + margin;
    if (wanted <= roomBytes)
        return true;
    const int64_t size = wanted + step;
    // posix_fallocate claims real disk blocks, whereas merely setting the length could leave a
    // hole that holds no space. It returns the error number itself.
    if (::posix_fallocate(roomFile, 0, off_t(size)) != 0)
        return false;
    roomBytes = size;
    return true;
}

// The blocks become free once the file has neither a name nor an open descriptor, so both go.
// Calling it without a room file changes nothing on disk.
void ContentEngine::giveBackIndexRoom()
{
    if (roomFile >= 0)
        ::close(roomFile);
    if (!roomPath.empty())
        ::unlink(roomPath.c_str());
    roomFile = -1;
    roomPath.clear();
    roomBytes = 0;
}

// Called back for each packet the audio encoder yields, with the engine as self. It cannot return
// a result, so it reports through writeFailed for the current call and outputFailure for the whole
// output.
void ContentEngine::writePacket(void* p, void* self)
{
    auto* e = static_cast<ContentEngine*>(self);
    auto* packet = static_cast<AVPacket*>(p);
    auto* stream = static_cast<AVStream*>(e->outputStream);
    auto* encoder = static_cast<AVCodecContext*>(e->audioEncoder);
    auto rescale = reinterpret_cast<void (*)(AVPacket*, AVRational, AVRational)>(
        systemLibraryEntry(e->codecLibrary, "av_packet_rescale_ts"));
    // The muxer may have chosen another time base for the stream when the header was written. From
    // 1/44100 to 1/90000, a stamp of 1152 becomes 2351.
    if (rescale)
        rescale(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // After a failed write nothing more goes to the file, and no sample is indexed without
    // room for its index entry.
    auto* output = static_cast<AVFormatContext*>(e->outputContext);
    // outputFailure stays set until the next OpenOutput, so one failure stops all later audio and
    // video packets. If the file itself shows no error, the cause passed on is a full disk; it is
    // ignored where a first cause is already noted.
    if (!e->outputFailure.empty() || (output->pb && output->pb->error < 0) || !e->keepIndexRoom()) {
        e->writeFailed = true;
        e->noteOutputFailure(output->pb && output->pb->error < 0 ? output->pb->error : AVERROR(ENOSPC));
        return;
    }
    // Counted for audio and video alike, as each packet takes its own place in the index;
    // keepIndexRoom works from this count.
    ++e->packetsMuxed;
    const int result = dll_av_write_frame(e->outputContext, packet, e->formatLibrary);
    if (result != 0) {
        e->log("Cannot write audio frame");
        e->writeFailed = true;
        e->noteOutputFailure(result);
    }
}

// Writes the end of the audio, which may be shorter than a frame. Pass at most samplesPerFrame
// samples: a larger count goes to WriteAudioFrame, which takes exactly one frame.
bool ContentEngine::WriteLastAudioFrame(const int16_t* samples, int count)
{
    if (!samples || count <= 0 || samplesPerFrame <= 0)
        return false;
    if (count >= samplesPerFrame)
        return WriteAudioFrame(samples);
    if (ogg)
        return writeOggAudio(samples, count);
    const auto* encoder = static_cast<const AVCodecContext*>(audioEncoder);
    if (!outputContext || !encoder)
        return false;
    const bool pcm = encoder->frame_size <= 1;
    // A short frame is passed as it is only to encoders that accept one; PCM has no frames to
    // fill. Otherwise 500 samples for a 1152-sample frame are followed by 652 zeros, so the file
    // runs slightly longer than the input.
    const bool shortLast = pcm || (encoder->codec && (encoder->codec->capabilities &
                                                      (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)));
    if (!shortLast) {
        std::vector<int16_t> padded(samples, samples + count);
        padded.resize(size_t(samplesPerFrame), 0);
        return WriteAudioFrame(padded.data());
    }
    writeFailed = false;
    if (dll_avcodec_encode_audio_packets(audioEncoder, samples, count, samplesWritten, writePacket, this, codecLibrary) <
        0) {
        log("Cannot write audio frame");
        return false;
    }
    // Advances by the real count, so that the running position stays equal to the samples handed
    // in.
    samplesWritten += count;
    return !writeFailed;
}

// Takes exactly samplesPerFrame samples from the caller's buffer. True means the encoder took them
// and no packet failed; the encoder may still hold them back until a later call or CloseOutput.
bool ContentEngine::WriteAudioFrame(const int16_t* samples)
{
    if (ogg)
        return samples && writeOggAudio(samples, samplesPerFrame);
    if (!outputContext || !audioEncoder || !samples)
        return false;
    writeFailed = false;
    if (dll_avcodec_encode_audio_packets(audioEncoder, samples, samplesPerFrame, samplesWritten, writePacket, this,
                                         codecLibrary) < 0) {
        log("Cannot write audio frame");
        return false;
    }
    // Moved on even when a packet could not be written, because the encoder has consumed the
    // samples and the next frame's stamp must follow them.
    samplesWritten += samplesPerFrame;
    return !writeFailed;
}

// Sets up the picture encoder, its stream and the buffers that EncodeVideoFrame reuses for each
// picture. On false some of them may already be in place; OpenOutput then calls CloseOutput, which
// releases them.
bool ContentEngine::openVideoEncoder(int formatCodec, bool globalHeader)
{
    // Both sizes must be even, since the colour planes have half the width and half the height.
    // framesPerSecond becomes a denominator below, so it cannot be 0.
    if (outputWidth <= 0 || outputHeight <= 0 || (outputWidth | outputHeight) & 1 || framesPerSecond <= 0) {
        log("Cannot allocated codec");
        return false;
    }
    void* codec = dll_avcodec_find_encoder(formatCodec, codecLibrary);
    if (!codec) {
        log("Video codec not found");
        return false;
    }
    auto* encoder = static_cast<AVCodecContext*>(dll_avcodec_alloc_context_for(codec, codecLibrary));
    videoOutStream = dll_av_new_stream(outputContext, 0, formatLibrary);
    if (!encoder || !videoOutStream) {
        log("Cannot allocated codec");
        dll_avcodec_free_context(reinterpret_cast<void**>(&encoder), codecLibrary);
        return false;
    }
    videoEncoder = encoder;
    encoder->bit_rate = 400000;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, framesPerSecond};
    encoder->framerate = AVRational{framesPerSecond, 1};
    encoder->width = outputWidth;
    encoder->height = outputHeight;
    // A key picture comes at least every 5 pictures, so a player can start or resume within that
    // distance.
    encoder->gop_size = 5;
    encoder->max_b_frames = 0;   // pictures come out in order, decoding stamp = presentation stamp
    if (formatCodec == AV_CODEC_ID_MPEG1VIDEO || formatCodec == AV_CODEC_ID_MPEG2VIDEO)
        encoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A single thread, as coding several frames in parallel would make the encoder hold pictures
    // back.
    encoder->thread_count = 1;
    // Lets the library use encoders and settings that it marks as experimental.
    encoder->strict_std_compliance = -2;
    if (globalHeader)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (dll_avcodec_open(encoder, codec, codecLibrary) < 0) {
        log("Codec cannot be opened");
        return false;
    }
    auto* stream = static_cast<AVStream*>(videoOutStream);
    stream->time_base = AVRational{1, 90000};
    stream->avg_frame_rate = encoder->framerate;
    dll_avcodec_parameters_from_context(stream->codecpar, encoder, codecLibrary);
    yuv.assign(size_t(outputWidth) * size_t(outputHeight) * 3 / 2, 0);
    // Room for the picture's uncompressed 24-bit size and 64 KiB more: 369664 bytes for 352 x 288.
    encodedVideo.resize(size_t(outputWidth) * size_t(outputHeight) * 3 + 65536);
    auto* frame = static_cast<AVFrame*>(dll_avcodec_alloc_frame(codecLibrary));
    if (!frame) {
        log("Cannot allocate memory");
        return false;
    }
    encodePicture = frame;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = outputWidth;
    frame->height = outputHeight;
    // The frame points into yuv and does not own it. yuv must therefore keep its size and place
    // while encodePicture exists; CloseOutput frees the frame before it clears the buffer.
    frame->data[0] = yuv.data();
    frame->data[1] = yuv.data() + size_t(outputWidth) * size_t(outputHeight);
    frame->data[2] = frame->data[1] + size_t(outputWidth) * size_t(outputHeight) / 4;
    frame->linesize[0] = outputWidth;
    frame->linesize[1] = frame->linesize[2] = outputWidth / 2;
    picturesEncoded = 0;
    pictureTimes.clear();
    return true;
}

// Converts a 24-bit picture into yuv, encodes it and writes whatever picture the encoder hands
// out. time is in milliseconds. False can also mean that the encoder has kept the picture for
// later, so it is not by itself an error.
bool ContentEngine::EncodeVideoFrame(const uint8_t* picture, int width, int height, uint32_t time)
{
    if (!picture || (!videoEncoder && !(ogg && !yuv.empty())))
        return false;
    if (width != outputWidth || height != outputHeight) {
        log("Picture %dx%d is not of the output size", width, height);
        return false;
    }
    if (!rgb24ToYuv420(picture, yuv.data(), width, height, 0, false))
        return false;
    if (ogg)
        return encodeOggPicture();
    auto* frame = static_cast<AVFrame*>(encodePicture);
    // Counts in units of one picture, matching the encoder's time base of 1 / framesPerSecond. The
    // time for the file comes from pictureTimes instead.
    frame->pts = picturesEncoded++;
    int key = 0;
    const int length = dll_avcodec_encode_video_side(videoEncoder, encodedVideo.data(), int(encodedVideo.size()), frame, 0,
                                                     nullptr, 0, nullptr, &key, codecLibrary);
    if (length < 0)
        return false;
    // An encoder that holds pictures back hands out an earlier one: it keeps that one's time.
    pictureTimes.push_back(time);
    if (length == 0)
        return false;
    // Set before the call, as WriteVideoPacket reads it to mark the packet as a key picture.
    lastPictureKey = key != 0;
    WriteVideoPacket(encodedVideo.data(), length, pictureTimes.front());
    pictureTimes.pop_front();
    return true;
}

// Fetches the pictures the encoder still holds. The null frame tells it that no more will come, so
// this is done once, from CloseOutput, and before the trailer is written.
void ContentEngine::drainVideoEncoder()
{
    auto send = reinterpret_cast<int (*)(AVCodecContext*, const AVFrame*)>(systemLibraryEntry(codecLibrary, "avcodec_send_frame"));
    auto receive = reinterpret_cast<int (*)(AVCodecContext*, AVPacket*)>(systemLibraryEntry(codecLibrary, "avcodec_receive_packet"));
    auto* encoder = static_cast<AVCodecContext*>(videoEncoder);
    if (!send || !receive || !encoder || send(encoder, nullptr) < 0)
        return;
    void* p = dll_av_packet_alloc(codecLibrary);
    auto* packet = static_cast<AVPacket*>(p);
    // Each packet takes the oldest waiting time, as in EncodeVideoFrame, and the loop also stops
    // when no times are left.
    while (packet && !pictureTimes.empty() && receive(encoder, packet) == 0) {
        lastPictureKey = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        WriteVideoPacket(packet->data, packet->size, pictureTimes.front());
        pictureTimes.pop_front();
        dll_av_packet_unref(packet, codecLibrary);
    }
    dll_av_packet_free(&p, codecLibrary);
}

// Copies one coded picture into a packet of its own and hands it to the muxer, so the caller may
// reuse data afterwards. The key flag is not a parameter: it comes from lastPictureKey.
bool ContentEngine::WriteVideoPacket(const uint8_t* data, int length, uint32_t time)
{
    if (!videoOutStream || !outputContext || !data || length <= 0)
        return false;
    auto* stream = static_cast<AVStream*>(videoOutStream);
    log("Write Video Frame (id:%d)", stream->index);
    auto newPacket = reinterpret_cast<int (*)(AVPacket*, int)>(systemLibraryEntry(codecLibrary, "av_new_packet"));
    // av_rescale_q belongs to libavutil, on which both libraries depend, so it is looked for
    // through one and then through the other.
    auto rescale = reinterpret_cast<int64_t (*)(int64_t, AVRational, AVRational)>(
        systemLibraryEntry(formatLibrary, "av_rescale_q"));
    if (!rescale)
        rescale = reinterpret_cast<int64_t (*)(int64_t, AVRational, AVRational)>(
            systemLibraryEntry(codecLibrary, "av_rescale_q"));
    void* p = dll_av_packet_alloc(codecLibrary);
    auto* packet = static_cast<AVPacket*>(p);
    bool written = false;
    auto* output = static_cast<AVFormatContext*>(outputContext);
    // The same gate as in writePacket: nothing is added after a failure or without room for the
    // index entry. The packet is left unfilled and only freed below.
    if (!outputFailure.empty() || (output->pb && output->pb->error < 0) || !keepIndexRoom()) {
        noteOutputFailure(output->pb && output->pb->error < 0 ? output->pb->error : AVERROR(ENOSPC));
    } else if (packet && newPacket && rescale && newPacket(packet, length) == 0) {
        ++packetsMuxed;
        std::memcpy(packet->data, data, size_t(length));
        packet->stream_index = stream->index;
        if (lastPictureKey)
            packet->flags |= AV_PKT_FLAG_KEY;
        // Milliseconds times 90 are ticks of 1/90000 s: 40 ms gives 3600. The result is then
        // turned into the time base the muxer settled on. One value serves both stamps, as the
        // encoder makes no B-frames.
        packet->pts = packet->dts = rescale(int64_t(time) * 90, AVRational{1, 90000}, stream->time_base);
        const int result = dll_av_write_frame(outputContext, packet, formatLibrary);
        written = result == 0;
        if (!written)
            noteOutputFailure(result);
    }
    dll_av_packet_free(&p, codecLibrary);
    if (!written)
        log("Cannot write video frame");
    return written;
}

// Finishes the file in a fixed order: held-back audio and pictures, the index room, the trailer,
// the file, and then the memory. Safe to call with nothing open. outputFailure is left in place,
// so the caller can read the cause after closing.
void ContentEngine::CloseOutput()
{
    if (ogg) {
        closeOgg();
        return;
    }
    if (!outputContext)
        return;
    auto* output = static_cast<AVFormatContext*>(outputContext);
    const bool opened = output->pb != nullptr;
    // A muxer whose header was refused takes no packets and no trailer: its file is only closed.
    const bool started = opened && headerWritten;
    // Cleared early, so the state is already right for the next output whatever happens below.
    headerWritten = false;
    // Null samples make the encoder give out what it still holds. This and the video drain come
    // before the room is given back, so that their packets cannot use up the space meant for the
    // index.
    if (audioEncoder && started)
        dll_avcodec_encode_audio_packets(audioEncoder, nullptr, 0, 0, writePacket, this, codecLibrary);
    if (videoEncoder && started)
        drainVideoEncoder();
    pictureTimes.clear();
    // The index goes where its room was kept; a write that failed before it does not stop it.
    const bool roomKept = roomFile >= 0;
    giveBackIndexRoom();
    // An error recorded in the file context would make the library drop the trailer's writes. It
    // is noted first and then reset, but only where room was kept, since only there is space for
    // the index to be expected.
    if (opened && output->pb->error < 0) {
        noteOutputFailure(output->pb->error);
        if (roomKept)
            output->pb->error = 0;
    }
    if (started) {
        const int result = dll_av_write_trailer(outputContext, formatLibrary);
        if (result < 0)
            noteOutputFailure(result);
    }
    // Trailer data can fail to reach the file without the trailer call saying so, hence a second
    // look at the file's own error.
    if (opened && output->pb->error < 0)
        noteOutputFailure(output->pb->error);
    if (opened) {
        const int result = dll_url_fclose(outputContext, formatLibrary);
        if (result < 0)
            noteOutputFailure(result);
    }
    dll_avcodec_free_context(&audioEncoder, codecLibrary);
    dll_avcodec_free_context(&videoEncoder, codecLibrary);
    dll_av_frame_free(&encodePicture, codecLibrary);
    // The streams were made inside the output context, so their pointers are only dropped here.
    videoOutStream = nullptr;
    yuv.clear();
    dll_av_free_output_context(outputContext, formatLibrary);
    outputContext = nullptr;
    outputStream = nullptr;
    // Zero marks the engine as having no output: WriteLastAudioFrame refuses samples, and the
    // conversions treat a failed opening the same way.
    samplesPerFrame = 0;
}

// Turns a file of 16-bit mono samples into an audio file, or copies it unchanged for CONTENT_RAW.
// Both contexts must be set for the callback to be called. Pictures are not written, even to
// containers that could hold them.
bool ContentEngine::ConvertFromRaw(const std::string& source, std::string destination, int kind, int upsample,
                                   progressCallback callback, void* context1, void* context2)
{
    if (upsample == 1) {
        if (callback && context1 && context2)
            callback(0, context1, context2);
        // The source is measured and opened only after this call, so that size and samples are
        // those the conversion left under that path.
        if (!upsample8kTo44k(source, this)) {
            log("Cannot convert from raw");
            return false;
        }
    }
    const uint64_t size = getFileSize(source);
    struct closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> in(std::fopen(source.c_str(), "rb"));
    if (!in) {
        log("Cannot open source file");
        return false;
    }
    if (kind == CONTENT_RAW) {
        std::unique_ptr<FILE, closer> out(std::fopen(destination.c_str(), "wb"));
        if (!out) {
            log("Cannot open destination file");
            return false;
        }
        int16_t block[1024];
        // Counts whole 2-byte samples, so an odd last byte of the source is not copied.
        for (size_t n; (n = std::fread(block, 2, 1024, in.get())) > 0;)
            std::fwrite(block, 2, n, out.get());
    } else {
        ::unlink(destination.c_str());
        if (!OpenOutput(destination, kind, 0, 44100) || samplesPerFrame <= 0) {
            log("Cannot open destination file");
            CloseOutput();
            return false;
        }
        std::vector<int16_t> frame(static_cast<size_t>(samplesPerFrame));
        uint64_t total = 0;
        for (;;) {
            const size_t n = std::fread(frame.data(), 2, frame.size(), in.get());
            if (n == 0)
                break;
            // The last read may fill only part of the frame; without this the rest would repeat
            // samples of the frame before.
            std::fill(frame.begin() + std::ptrdiff_t(n), frame.end(), int16_t(0));
            total += n * 2;
            // After 882 of 88200 bytes the callback gets 1. The check on size avoids a division by
            // zero when the length is not known.
            const int percent = size ? int(double(total) * 100.0 / double(size)) : 100;
            if (callback && context1 && context2)
                callback(percent, context1, context2);
            if ((convertedFrames.fetch_add(1) & 15) == 15)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            WriteAudioFrame(frame.data());
        }
        CloseOutput();
    }
    log("File conversion was successful");
    return true;
}

// Rewraps the interim MPEG file under the same name with another extension, such as a.mpeg to
// a.mov. resultPath is set even if the conversion then fails. The MPEG file is deleted only after
// success, so a failure keeps the recording.
bool ContentEngine::RemuxToContainer(const std::string& mpegPath, int kind, std::string& resultPath)
{
    if (kind != CONTENT_AVI && kind != CONTENT_MOV)
        return false;
    resultPath = mpegPath;
    setFileExtension(resultPath, kind == CONTENT_AVI ? "avi" : "mov");
    // A command line as the ffmpeg tool takes it: the first entry stands in the place of the
    // program name and the output format follows from the result's extension.
    const char* const arguments[] = {"dummy", "-i", mpegPath.c_str(), resultPath.c_str()};
    if (convertMain(4, arguments) != 0) {
        log("Cannot convert %s", mpegPath.c_str());
        return false;
    }
    ::unlink(mpegPath.c_str());
    return true;
}

// Uses the same command-line route: -ac 1 mixes down to one channel and -ar 8000 resamples. The
// count passed to convertMain must match the array's 8 entries.
bool ContentEngine::ConvertToMono8k(const std::string& source, const std::string& destination)
{
    const char* const arguments[] = {"dummy", "-i", source.c_str(), "-ac", "1", "-ar", "8000", destination.c_str()};
    return convertMain(8, arguments) == 0;
}

} // namespace vq
