#pragma once
// A coder for the stacks whose engine is attached from outside, made of libavcodec's audio
// encoder and decoder called directly: one frame of 16-bit mono samples into one coded frame and
// back. It stands in, in the tests, for the system's codec-library binding.
#include "media/SpeechFrameEngine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vq::test {

class avcodecEngine : public SpeechFrameEngine {
public:
    avcodecEngine(std::string encoderName, std::string decoderName, int sampleRate, int bitRate = 0)
        : encoderName(std::move(encoderName)), decoderName(std::move(decoderName)), rate(sampleRate),
          fixedBitRate(bitRate)
    {
        av_log_set_level(AV_LOG_ERROR);
    }
    ~avcodecEngine() override { Stop(); }

    bool Start(int bitRate, bool) override
    {
        Stop();
        const AVCodec* ec = avcodec_find_encoder_by_name(encoderName.c_str());
        const AVCodec* dc = avcodec_find_decoder_by_name(decoderName.c_str());
        if (ec == nullptr || dc == nullptr)
            return false;
        encoder = avcodec_alloc_context3(ec);
        encoder->sample_rate = rate;
        av_channel_layout_default(&encoder->ch_layout, 1);
        encoder->sample_fmt = ec->sample_fmts ? ec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        encoder->bit_rate = fixedBitRate ? fixedBitRate : bitRate;
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(encoder, ec, nullptr) < 0)
            return false;
        decoder = avcodec_alloc_context3(dc);
        decoder->sample_rate = rate;
        av_channel_layout_default(&decoder->ch_layout, 1);
        if (encoder->extradata_size > 0) {
            decoder->extradata = static_cast<uint8_t*>(av_mallocz(size_t(encoder->extradata_size) + 64));
            std::memcpy(decoder->extradata, encoder->extradata, size_t(encoder->extradata_size));
            decoder->extradata_size = encoder->extradata_size;
        }
        if (avcodec_open2(decoder, dc, nullptr) < 0)
            return false;
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        return true;
    }
    void Stop() override
    {
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    // The frame size the encoder takes.
    int FrameSize() const { return encoder ? encoder->frame_size : 0; }

    int EncodeFrame(const int16_t* samples, int count, uint8_t* out, int maxBytes, int) override
    {
        av_frame_unref(frame);
        frame->nb_samples = count;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = rate;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame, 0) < 0)
            return 0;
        const AVSampleFormat format = av_get_packed_sample_fmt(encoder->sample_fmt);
        if (format == AV_SAMPLE_FMT_FLT) {
            auto* f = reinterpret_cast<float*>(frame->data[0]);
            for (int i = 0; i < count; ++i)
                f[i] = samples[i] / 32768.0f;
        } else if (format == AV_SAMPLE_FMT_S32) {
            auto* w = reinterpret_cast<int32_t*>(frame->data[0]);
            for (int i = 0; i < count; ++i)
                w[i] = int32_t(uint32_t(samples[i]) << 16);
        } else
            std::memcpy(frame->data[0], samples, size_t(count) * 2);
        frame->pts = pts;
        pts += count;
        if (avcodec_send_frame(encoder, frame) < 0)
            return 0;
        if (avcodec_receive_packet(encoder, packet) < 0)
            return 0;
        const int n = std::min(packet->size, maxBytes);
        std::memcpy(out, packet->data, size_t(n));
        av_packet_unref(packet);
        return n;
    }
    void DecodeFrame(const uint8_t* bytes, int length, int16_t* samples, int count) override
    {
        std::fill(samples, samples + count, int16_t(0));
        std::vector<uint8_t> padded(size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), bytes, size_t(length));
        packet->data = padded.data();
        packet->size = length;
        const int sent = avcodec_send_packet(decoder, packet);
        packet->data = nullptr;
        packet->size = 0;
        if (sent < 0)
            return;
        int written = 0;
        while (written < count && avcodec_receive_frame(decoder, frame) == 0) {
            const int n = std::min(frame->nb_samples, count - written);
            for (int i = 0; i < n; ++i) {
                double v;
                const auto format = av_get_packed_sample_fmt(AVSampleFormat(frame->format));
                if (format == AV_SAMPLE_FMT_FLT)
                    v = reinterpret_cast<const float*>(frame->data[0])[i] * 32768.0;
                else if (format == AV_SAMPLE_FMT_S32)
                    v = reinterpret_cast<const int32_t*>(frame->data[0])[i] / 65536.0;
                else
                    v = reinterpret_cast<const int16_t*>(frame->data[0])[i];
                samples[written + i] = int16_t(std::clamp(v, -32768.0, 32767.0));
            }
            written += n;
        }
    }
    // The coder's configuration (for AAC the AudioSpecificConfig) as hex text.
    std::string ConfigHex() const
    {
        std::string hex;
        static const char* digits = "0123456789abcdef";
        for (int i = 0; encoder && i < encoder->extradata_size; ++i) {
            hex += digits[encoder->extradata[i] >> 4];
            hex += digits[encoder->extradata[i] & 15];
        }
        return hex;
    }

private:
    std::string encoderName, decoderName;
    int rate;
    int fixedBitRate;
    int64_t pts = 0;
    AVCodecContext* encoder = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

} // namespace vq::test
