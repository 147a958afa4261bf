// CIF pictures per second encoded and decoded through the H.263 stack (RGB in, RFC 2190 packets,
// RGB out), beside the codec library's h263 encoder and decoder called directly on YUV pictures
// in the same run, single-threaded: on YUV pictures, and behind the same RGB conversions.
#include "framework/TransportData.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/pictures.h"
#include "media/H263RTPStack.h"
#include "media/ffmpegBinding.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

namespace {

constexpr int W = 352, H = 288, PICTURES = 30;

std::vector<uint8_t> rgbPicture(int n)
{
    std::vector<uint8_t> p(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* px = &p[(size_t(y) * W + size_t(x)) * 3];
            px[0] = uint8_t((x + 3 * n) & 0xFF);
            px[1] = uint8_t(y * 255 / H);
            px[2] = uint8_t(128 + int(60 * std::sin((x + y + 5 * n) / 25.0)));
        }
    return p;
}

struct packets {
    std::vector<std::vector<uint8_t>> list;
    static void take(void* user, vq::TransportData* packet)
    {
        const uint8_t* p = packet->GetDataBytes();
        static_cast<packets*>(user)->list.emplace_back(p, p + packet->GetDataLength());
    }
};

void engineMode(vq::RTPStack& s)
{
    s.SetSharedTimer(true);
    s.SetNoCommunications(true);
    s.SetNoPacketThread(true);
}

void stackEncodeDecode(benchmark::State& state)
{
    std::vector<std::vector<uint8_t>> pictures;
    for (int n = 0; n < PICTURES; ++n)
        pictures.push_back(rgbPicture(n));
    vq::H263RTPStack sender("bench", 0, "", 0, 3, 34, 0, 0), receiver("bench", 0, "", 0, 3, 34, 0, 0);
    engineMode(sender);
    engineMode(receiver);
    packets sent;
    sender.SetDataCallback(packets::take, &sent);
    if (!sender.Activate() || !sender.OpenEncoder(W, H) || !receiver.Activate()) {
        state.SkipWithError("the codec library is not installed");
        return;
    }
    std::vector<uint8_t> out(vq::VIDEO_MAX_PICTURE_BYTES);
    int n = 0, decoded = 0;
    for (auto _ : state) {
        sent.list.clear();
        sender.EncodeFrame(pictures[size_t(n++ % PICTURES)].data(), W * H * 3);
        for (const auto& p : sent.list) {
            int w = 0, h = 0;
            decoded += receiver.DecodeBuffer(p.data(), int(p.size()), out.data(), &w, &h);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["decoded"] = decoded;
}
BENCHMARK(stackEncodeDecode)->Unit(benchmark::kMillisecond);

// withConversions: the library's coder behind the same RGB conversions the stack makes, so that
// the difference to the stack is its packetising, assembly and bookkeeping alone.
void libraryEncodeDecode(benchmark::State& state, bool withConversions)
{
    vq::registerLibrary(vq::FFMPEG_LIBRARY);
    vq::moduleHandle module = vq::findRegisteredLibrary(vq::FFMPEG_LIBRARY);
    void* encoderCodec = vq::dll_avcodec_find_encoder(vq::FFMPEG_H263, module);
    void* decoderCodec = vq::dll_avcodec_find_decoder(vq::FFMPEG_H263, module);
    void* encoder = vq::dll_avcodec_alloc_context_for(encoderCodec, module);
    void* decoder = vq::dll_avcodec_alloc_context_for(decoderCodec, module);
    if (!encoder || !decoder) {
        state.SkipWithError("the codec library is not installed");
        return;
    }
    auto* e = static_cast<AVCodecContext*>(encoder);
    e->width = W;
    e->height = H;
    e->pix_fmt = AV_PIX_FMT_YUV420P;
    e->time_base = AVRational{1, 20};
    e->bit_rate = 352000;
    e->gop_size = 10;
    e->thread_count = 1;
    static_cast<AVCodecContext*>(decoder)->thread_count = 1;
    vq::dll_av_opt_set(e, "ps", "1024", module);
    vq::dll_avcodec_open(encoder, encoderCodec, module);
    vq::dll_avcodec_open(decoder, decoderCodec, module);
    std::vector<std::vector<uint8_t>> pictures;
    for (int n = 0; n < PICTURES; ++n) {
        std::vector<uint8_t> yuv(size_t(W) * H * 3 / 2);
        vq::rgb24ToYuv420(rgbPicture(n).data(), yuv.data(), W, H, 0, false);
        pictures.push_back(yuv);
    }
    void* frame = vq::dll_avcodec_alloc_frame(module);
    void* output = vq::dll_avcodec_alloc_frame(module);
    auto* f = static_cast<AVFrame*>(frame);
    std::vector<uint8_t> coded(size_t(W) * H * 3);
    std::vector<std::vector<uint8_t>> rgb;
    for (int k = 0; k < PICTURES; ++k)
        rgb.push_back(rgbPicture(k));
    std::vector<uint8_t> converted(size_t(W) * H * 3 / 2), planar(size_t(W) * H * 3 / 2), out(size_t(W) * H * 3);
    int n = 0, decoded = 0;
    for (auto _ : state) {
        uint8_t* y = pictures[size_t(n % PICTURES)].data();
        if (withConversions) {
            vq::rgb24ToYuv420(rgb[size_t(n % PICTURES)].data(), converted.data(), W, H, 0, false);
            y = converted.data();
        }
        f->format = AV_PIX_FMT_YUV420P;
        f->width = W;
        f->height = H;
        f->data[0] = y;
        f->data[1] = y + W * H;
        f->data[2] = y + W * H * 5 / 4;
        f->linesize[0] = W;
        f->linesize[1] = f->linesize[2] = W / 2;
        f->pts = n++;
        const int size = vq::dll_avcodec_encode_video(encoder, coded.data(), int(coded.size()), frame, module);
        int got = 0;
        if (size > 0)
            vq::dll_avcodec_decode_video(decoder, output, &got, coded.data(), size, module);
        decoded += got;
        if (got && withConversions) {
            auto* o = static_cast<AVFrame*>(output);
            uint8_t* to = planar.data();
            for (int row = 0; row < H; ++row, to += W)
                std::memcpy(to, o->data[0] + row * o->linesize[0], W);
            for (int plane = 1; plane <= 2; ++plane)
                for (int row = 0; row < H / 2; ++row, to += W / 2)
                    std::memcpy(to, o->data[plane] + row * o->linesize[plane], W / 2);
            vq::yuv420ToRgb24(planar.data(), out.data(), W, H, true, false);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["decoded"] = decoded;
    f->data[0] = f->data[1] = f->data[2] = nullptr;
    vq::dll_av_frame_free(&frame, module);
    vq::dll_av_frame_free(&output, module);
    vq::dll_avcodec_free_context(&encoder, module);
    vq::dll_avcodec_free_context(&decoder, module);
}
BENCHMARK_CAPTURE(libraryEncodeDecode, yuv, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(libraryEncodeDecode, rgb, true)->Unit(benchmark::kMillisecond);

} // namespace
