// 640x480 pictures per second encoded and decoded through the VP8, H.265 and H.264 (x264) stacks
// (RGB in, RTP packets, RGB out), beside the same libraries called directly in the same run,
// single-threaded and with the stacks' settings: libvpx; x265 and libde265; x264 and the codec
// library's h264 decoder. The peers run on YUV pictures and behind the same RGB conversions, so
// that the difference to the stack is its packetising, assembly and bookkeeping alone.
#include "framework/TransportData.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/pictures.h"
#include "media/H264RTPStack.h"
#include "media/H265RTPStack.h"
#include "media/VP8VideoRTPStack.h"
#include "media/ffmpegBinding.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libde265/de265.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <x264.h>
#include <x265.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int W = 640, H = 480, PICTURES = 30;
// The stacks' defaults after construction.
constexpr int BIT_RATE = 352000, KEY_INTERVAL = 10, FRAME_RATE = 20;

using bytes = std::vector<uint8_t>;

bytes rgbPicture(int n)
{
    bytes p(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* px = &p[(size_t(y) * W + size_t(x)) * 3];
            px[0] = uint8_t((x + 3 * n) & 0xFF);
            px[1] = uint8_t(y * 255 / H);
            px[2] = uint8_t(128 + int(60 * std::sin((x + y + 5 * n) / 25.0)));
        }
    return p;
}

const std::vector<bytes>& rgbPictures()
{
    static const std::vector<bytes> pictures = [] {
        std::vector<bytes> list;
        for (int n = 0; n < PICTURES; ++n)
            list.push_back(rgbPicture(n));
        return list;
    }();
    return pictures;
}

const std::vector<bytes>& yuvPictures()
{
    static const std::vector<bytes> pictures = [] {
        std::vector<bytes> list;
        for (const bytes& rgb : rgbPictures()) {
            bytes yuv(size_t(W) * H * 3 / 2);
            vq::rgb24ToYuv420(rgb.data(), yuv.data(), W, H, 0, false);
            list.push_back(yuv);
        }
        return list;
    }();
    return pictures;
}

struct packets {
    std::vector<bytes> list;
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

// One picture per iteration: the sender's packets go to the receiver.
template <class Stack>
void stackEncodeDecode(benchmark::State& state, Stack& sender, Stack& receiver)
{
    engineMode(sender);
    engineMode(receiver);
    packets sent;
    sender.SetDataCallback(packets::take, &sent);
    if (!sender.Activate() || !sender.OpenEncoder(W, H) || !receiver.Activate()) {
        state.SkipWithError("the codec could not be opened");
        return;
    }
    const auto& pictures = rgbPictures();
    bytes out(vq::VIDEO_MAX_PICTURE_BYTES);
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
    sender.Deactivate();
    receiver.Deactivate();
}

// A library pair called directly: encode(yuv) hands coded data to decode, which fills planar
// (three tight planes) and returns true with a picture.
struct peer {
    virtual ~peer() = default;
    virtual bool open() = 0;
    virtual bool encodeDecode(const uint8_t* yuv, bytes& planar) = 0;
};

void peerEncodeDecode(benchmark::State& state, peer& p, bool withConversions)
{
    if (!p.open()) {
        state.SkipWithError("the library could not be opened");
        return;
    }
    const auto& rgb = rgbPictures();
    const auto& yuv = yuvPictures();
    bytes converted(size_t(W) * H * 3 / 2), planar(size_t(W) * H * 3 / 2), out(size_t(W) * H * 3);
    int n = 0, decoded = 0;
    for (auto _ : state) {
        const uint8_t* in = yuv[size_t(n % PICTURES)].data();
        if (withConversions) {
            vq::rgb24ToYuv420(rgb[size_t(n % PICTURES)].data(), converted.data(), W, H, 0, false);
            in = converted.data();
        }
        ++n;
        const bool got = p.encodeDecode(in, planar);
        decoded += got;
        if (got && withConversions)
            vq::yuv420ToRgb24(planar.data(), out.data(), W, H, true, false);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["decoded"] = decoded;
}

void copyPlanes(bytes& planar, const uint8_t* const plane[3], const int stride[3])
{
    uint8_t* to = planar.data();
    for (int c = 0; c < 3; ++c) {
        const int pw = c ? W / 2 : W, ph = c ? H / 2 : H;
        for (int y = 0; y < ph; ++y, to += pw)
            std::memcpy(to, plane[c] + ptrdiff_t(y) * stride[c], size_t(pw));
    }
}

// ---- VP8

struct vp8Peer : peer {
    vpx_codec_ctx_t encoder{}, decoder{};
    bool opened = false;
    ~vp8Peer() override
    {
        if (opened) {
            vpx_codec_destroy(&encoder);
            vpx_codec_destroy(&decoder);
        }
    }
    bool open() override
    {
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return false;
        cfg.g_w = W;
        cfg.g_h = H;
        cfg.g_threads = 1;
        cfg.g_lag_in_frames = 0;
        cfg.rc_end_usage = VPX_CBR;
        cfg.rc_target_bitrate = BIT_RATE / 1000;
        if (vpx_codec_enc_init(&encoder, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_OUTPUT_PARTITION) != VPX_CODEC_OK)
            return false;
        if (vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
            vpx_codec_destroy(&encoder);
            return false;
        }
        opened = true;
        return true;
    }
    bool encodeDecode(const uint8_t* yuv, bytes& planar) override
    {
        vpx_image_t image;
        vpx_img_wrap(&image, VPX_IMG_FMT_I420, W, H, 1, const_cast<uint8_t*>(yuv));
        if (vpx_codec_encode(&encoder, &image, pts++, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return false;
        // The partitions of one picture, joined, make the frame the decoder takes.
        frame.clear();
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&encoder, &it))
            if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
                const auto* d = static_cast<const uint8_t*>(p->data.frame.buf);
                frame.insert(frame.end(), d, d + p->data.frame.sz);
            }
        if (frame.empty() || vpx_codec_decode(&decoder, frame.data(), unsigned(frame.size()), nullptr, 0))
            return false;
        vpx_codec_iter_t out = nullptr;
        const vpx_image_t* picture = vpx_codec_get_frame(&decoder, &out);
        if (!picture)
            return false;
        const uint8_t* planes[3] = {picture->planes[0], picture->planes[1], picture->planes[2]};
        const int strides[3] = {picture->stride[0], picture->stride[1], picture->stride[2]};
        copyPlanes(planar, planes, strides);
        return true;
    }
    int64_t pts = 0;
    bytes frame;
};

void vp8Stack(benchmark::State& state)
{
    vq::VP8VideoRTPStack sender("bench", 0, "", 0, W, H, 96, 0, 0), receiver("bench", 0, "", 0, W, H, 96, 0, 0);
    stackEncodeDecode(state, sender, receiver);
}
BENCHMARK(vp8Stack)->Unit(benchmark::kMillisecond);

void vp8Library(benchmark::State& state, bool withConversions)
{
    vp8Peer p;
    peerEncodeDecode(state, p, withConversions);
}
BENCHMARK_CAPTURE(vp8Library, yuv, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(vp8Library, rgb, true)->Unit(benchmark::kMillisecond);

// ---- H.265

struct h265Peer : peer {
    const x265_api* api = nullptr;
    x265_param parameters{};
    x265_encoder* encoder = nullptr;
    de265_decoder_context* decoder = nullptr;
    int64_t pts = 0;
    bool headersSent = false;
    ~h265Peer() override
    {
        if (encoder)
            api->encoder_close(encoder);
        if (decoder)
            de265_free_decoder(decoder);
    }
    bool open() override
    {
        api = x265_api_get(0);
        if (!api || api->param_default_preset(&parameters, "veryfast", "zerolatency") < 0)
            return false;
        parameters.fpsNum = FRAME_RATE;
        parameters.fpsDenom = 1;
        parameters.sourceWidth = W;
        parameters.sourceHeight = H;
        parameters.internalCsp = X265_CSP_I420;
        parameters.frameNumThreads = 1;
        parameters.lookaheadThreads = 0;
        parameters.keyframeMin = KEY_INTERVAL;
        parameters.keyframeMax = KEY_INTERVAL;
        parameters.bRepeatHeaders = 0;
        parameters.bAnnexB = 1;
        parameters.logLevel = X265_LOG_ERROR;
        parameters.rc.rateControlMode = X265_RC_ABR;
        parameters.rc.bitrate = BIT_RATE / 1000;
        encoder = api->encoder_open(&parameters);
        decoder = de265_new_decoder();
        return encoder && decoder;
    }
    void push(x265_nal* nals, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = nals[i].payload;
            const int size = int(nals[i].sizeBytes);
            const int skip = size >= 4 && p[2] == 0 ? 4 : 3;
            if (size > skip)
                de265_push_NAL(decoder, p + skip, size - skip, 0, nullptr);
        }
    }
    bool encodeDecode(const uint8_t* yuv, bytes& planar) override
    {
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        if (!headersSent && api->encoder_headers(encoder, &nals, &count) >= 0) {
            push(nals, count);
            headersSent = true;
        }
        x265_picture* in = api->picture_alloc();
        api->picture_init(&parameters, in);
        in->planes[0] = const_cast<uint8_t*>(yuv);
        in->planes[1] = const_cast<uint8_t*>(yuv) + W * H;
        in->planes[2] = const_cast<uint8_t*>(yuv) + W * H * 5 / 4;
        in->stride[0] = W;
        in->stride[1] = in->stride[2] = W / 2;
        in->colorSpace = X265_CSP_I420;
        in->bitDepth = 8;
        in->pts = pts++;
        count = 0;
        const int result = api->encoder_encode(encoder, &nals, &count, in, nullptr);
        api->picture_free(in);
        if (result <= 0 || count == 0)
            return false;
        push(nals, count);
        de265_push_end_of_frame(decoder);
        for (int round = 0; round < 4096 && !de265_peek_next_picture(decoder); ++round) {
            int more = 0;
            if (de265_decode(decoder, &more) != DE265_OK || !more)
                break;
        }
        const de265_image* image = de265_get_next_picture(decoder);
        if (!image)
            return false;
        const uint8_t* planes[3];
        int strides[3];
        for (int c = 0; c < 3; ++c)
            planes[c] = de265_get_image_plane(image, c, &strides[c]);
        copyPlanes(planar, planes, strides);
        return true;
    }
};

void h265Stack(benchmark::State& state)
{
    vq::H265RTPStack sender("bench", 0, "", 0, W, H, 96, 0, 0), receiver("bench", 0, "", 0, W, H, 96, 0, 0);
    stackEncodeDecode(state, sender, receiver);
}
// x265 keeps its worker pool with one frame thread, so these are measured by the clock.
BENCHMARK(h265Stack)->Unit(benchmark::kMillisecond)->UseRealTime();

void h265Library(benchmark::State& state, bool withConversions)
{
    h265Peer p;
    peerEncodeDecode(state, p, withConversions);
}
BENCHMARK_CAPTURE(h265Library, yuv, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(h265Library, rgb, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- H.264: x264 encodes, the codec library's h264 decoder decodes

struct h264Peer : peer {
    x264_t* encoder = nullptr;
    vq::moduleHandle module = nullptr;
    void* decoder = nullptr;
    void* picture = nullptr;
    int64_t pts = 0;
    bytes unit;
    ~h264Peer() override
    {
        if (encoder)
            x264_encoder_close(encoder);
        if (picture)
            vq::dll_av_frame_free(&picture, module);
        if (decoder)
            vq::dll_avcodec_free_context(&decoder, module);
    }
    bool open() override
    {
        x264_param_t p;
        if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
            return false;
        p.i_width = W;
        p.i_height = H;
        p.i_csp = X264_CSP_I420;
        p.i_threads = 1;
        p.b_sliced_threads = 0;
        p.i_log_level = X264_LOG_ERROR;
        p.i_fps_num = FRAME_RATE;
        p.i_fps_den = 1;
        p.i_keyint_min = KEY_INTERVAL;
        p.i_keyint_max = KEY_INTERVAL;
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = BIT_RATE / 1000;
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        // The stack's default: several slices, each within one packet.
        p.i_slice_max_size = 1400;
        x264_param_apply_profile(&p, "baseline");
        encoder = x264_encoder_open(&p);
        vq::registerLibrary(vq::FFMPEG_LIBRARY);
        module = vq::findRegisteredLibrary(vq::FFMPEG_LIBRARY);
        void* codec = vq::dll_avcodec_find_decoder(vq::FFMPEG_H264, module);
        decoder = codec ? vq::dll_avcodec_alloc_context_for(codec, module) : nullptr;
        if (!encoder || !decoder)
            return false;
        auto* c = static_cast<AVCodecContext*>(decoder);
        c->thread_count = 1;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        picture = vq::dll_avcodec_alloc_frame(module);
        return picture && vq::dll_avcodec_open(decoder, codec, module) >= 0;
    }
    bool encodeDecode(const uint8_t* yuv, bytes& planar) override
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<uint8_t*>(yuv);
        in.img.plane[1] = const_cast<uint8_t*>(yuv) + W * H;
        in.img.plane[2] = const_cast<uint8_t*>(yuv) + W * H * 5 / 4;
        in.img.i_stride[0] = W;
        in.img.i_stride[1] = in.img.i_stride[2] = W / 2;
        in.i_pts = pts++;
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_encode(encoder, &nals, &count, &in, &out) <= 0 || count <= 0)
            return false;
        // The NAL units lie one after another, each behind its start code.
        unit.assign(nals[0].p_payload, nals[count - 1].p_payload + nals[count - 1].i_payload);
        int got = 0;
        if (vq::dll_avcodec_decode_video(decoder, picture, &got, unit.data(), int(unit.size()), module) < 0 || !got)
            return false;
        const auto* f = static_cast<AVFrame*>(picture);
        const uint8_t* planes[3] = {f->data[0], f->data[1], f->data[2]};
        const int strides[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
        copyPlanes(planar, planes, strides);
        return true;
    }
};

void h264Stack(benchmark::State& state)
{
    vq::H264RTPStack sender("bench", 0, "", 0, W, H, 96, 0, 0), receiver("bench", 0, "", 0, W, H, 96, 0, 0);
    sender.SetX264(true);
    stackEncodeDecode(state, sender, receiver);
}
BENCHMARK(h264Stack)->Unit(benchmark::kMillisecond);

void h264Library(benchmark::State& state, bool withConversions)
{
    h264Peer p;
    peerEncodeDecode(state, p, withConversions);
}
BENCHMARK_CAPTURE(h264Library, yuv, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(h264Library, rgb, true)->Unit(benchmark::kMillisecond);

} // namespace
