// The built-in libavcodec engine.
#include "media/lavcEngine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// The RTP piece size the encoder is asked for.
constexpr int PIECE_BYTES = 1024;

void clear(LavcCodec* r)
{
    r->codec = nullptr;
    r->context = nullptr;
    r->picture = nullptr;
    r->packet = nullptr;
    r->pieces = nullptr;
    r->collector = nullptr;
    r->sideData.clear();
    r->key = false;
}

// Context and picture for the record's codec, with the library's defaults; false without them.
bool allocate(LavcCodec* r)
{
    const AVCodec* codec = r->codec;
    lavcRelease(r);
    r->codec = codec;
    if (!codec)
        return false;
    r->context = avcodec_alloc_context3(codec);
    if (!r->context)
        return false;
    r->picture = av_frame_alloc();
    r->packet = av_packet_alloc();
    return r->picture && r->packet;
}

// The encoded picture as pieces: cut at the GOB starts and at the macroblocks of the records
// (a piece ends on the byte holding the macroblock's first bit).
void deliverPieces(LavcCodec* r, const uint8_t* data, int size)
{
    if (!r->pieces || size <= 0)
        return;
    std::vector<int> cuts;
    for (int p = 1; p + 2 < size; ++p)
        if (data[p] == 0 && data[p + 1] == 0 && (data[p + 2] & 0x80))
            cuts.push_back(p);
    for (size_t at = 0; at + 12 <= r->sideData.size(); at += 12) {
        const uint8_t* m = r->sideData.data() + at;
        const uint32_t bit = uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
        if (bit / 8 > 0 && bit / 8 < uint32_t(size))
            cuts.push_back(int(bit / 8));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(size);
    // Each piece runs to the farthest cut within the piece size (a longer stretch without a cut
    // goes whole).
    int from = 0, last = 0;
    for (int cut : cuts) {
        if (cut - from > PIECE_BYTES && last > from) {
            r->pieces(r->collector, data + from, last - from);
            from = last;
        }
        last = cut;
    }
    if (size > from)
        r->pieces(r->collector, data + from, size - from);
}

} // namespace

int lavcSetup(LavcCodec* r, bool h263)
{
    if (!r)
        return 0;
    clear(r);
    r->codec = avcodec_find_decoder(h263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_H264);
    return 1;
}

int lavcSetupH263(LavcCodec* r, bool flag)
{
    if (!r)
        return 0;
    clear(r);
    if (flag)
        r->codec = avcodec_find_encoder(AV_CODEC_ID_H263);
    return 1;
}

int lavcRelease(LavcCodec* r)
{
    if (!r || !r->context)
        return 0;
    avcodec_free_context(&r->context);
    av_frame_free(&r->picture);
    av_packet_free(&r->packet);
    return 1;
}

int lavcOpenDecoder(LavcCodec* r)
{
    if (!r || !allocate(r))
        return 0;
    AVCodecContext* c = r->context;
    c->workaround_bugs = 0;
    c->error_concealment = 3;
    c->opaque = nullptr;
    c->time_base = AVRational{1, 15};
    // Each picture comes out with the data that completed it.
    c->thread_count = 1;
    if (avcodec_open2(c, r->codec, nullptr) < 0) {
        lavcRelease(r);
        return 0;
    }
    return 1;
}

int lavcOpenEncoder(LavcCodec* r, lavcPieceCallback pieces, void* collector, int frameRate, int keyInterval,
                    int bitRate, int width, int height)
{
    if (!r || width <= 0 || height <= 0 || !allocate(r))
        return 0;
    AVCodecContext* c = r->context;
    const int rate = frameRate > 0 ? frameRate : 15;
    c->flags = AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_PASS1;
    r->pieces = pieces;
    r->collector = collector;
    c->opaque = collector;
    c->time_base = AVRational{1, rate};
    c->framerate = AVRational{rate, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = keyInterval;
    c->bit_rate = bitRate;
    c->bit_rate_tolerance = bitRate / 4;
    c->rc_max_rate = bitRate;
    c->rc_min_rate = bitRate / 2;
    c->rc_buffer_size = bitRate;
    c->max_qdiff = 2;
    c->mb_lmin = 236;
    c->mb_lmax = 3658;
    c->qcompress = 1.0f;
    c->qblur = 0.0f;
    c->strict_std_compliance = FF_COMPLIANCE_VERY_STRICT;
    c->i_quant_factor = -0.8f;
    c->i_quant_offset = 0.0f;
    c->mb_decision = 0;
    c->me_subpel_quality = 8;
    c->qmax = 31;
    c->qmin = 8;
    c->width = width;
    c->height = height;
    c->max_b_frames = 0;
    c->thread_count = 1;
    av_opt_set(c, "lmin", "236", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "lmax", "3658", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "rc_buf_aggressivity", "1.0", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "qsquish", "0", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "rc_eq", "tex^qComp", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "motion_est", "epzs", AV_OPT_SEARCH_CHILDREN);
    // RTP pieces of 1024 bytes: GOB headers where a piece would pass them, and macroblock
    // records close enough for a piece and its header to fit.
    av_opt_set(c, "ps", "1024", AV_OPT_SEARCH_CHILDREN);
    av_opt_set(c, "mb_info", "1016", AV_OPT_SEARCH_CHILDREN);
    if (avcodec_open2(c, r->codec, nullptr) < 0) {
        lavcRelease(r);
        return 0;
    }
    return 1;
}

int lavcDecodeFrame(LavcCodec* r, const uint8_t* input, int length, uint8_t* yuv, int capacity, int* width,
                    int* height, int* key)
{
    if (!r || !r->context || !input || length <= 0 || !yuv || !width || !height || !key)
        return 0;
    // The library reads a little beyond the data it is given.
    std::vector<uint8_t> padded(size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), input, size_t(length));
    r->packet->data = padded.data();
    r->packet->size = length;
    int got = 0;
    if (avcodec_send_packet(r->context, r->packet) >= 0) {
        while (avcodec_receive_frame(r->context, r->picture) >= 0) {
            const AVFrame* f = r->picture;
            const int w = f->width, h = f->height;
            const size_t need = size_t(w) * size_t(h) * 3 / 2;
            if (f->format == AV_PIX_FMT_YUV420P && w > 0 && h > 0 && need <= size_t(capacity > 0 ? capacity : 0)) {
                uint8_t* out = yuv;
                for (int y = 0; y < h; ++y, out += w)
                    std::memcpy(out, f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(w));
                for (int plane = 1; plane <= 2; ++plane)
                    for (int y = 0; y < h / 2; ++y, out += w / 2)
                        std::memcpy(out, f->data[plane] + ptrdiff_t(y) * f->linesize[plane], size_t(w / 2));
                *width = w;
                *height = h;
                *key = f->key_frame;
                got = 1;
            }
            av_frame_unref(r->picture);
        }
    }
    r->packet->data = nullptr;
    r->packet->size = 0;
    return got;
}

int lavcEncodeFrame(LavcCodec* r, const uint8_t* yuv, int width, int height, uint8_t* output, int capacity)
{
    if (!r || !r->context || !yuv || !output || width != r->context->width || height != r->context->height)
        return 0;
    AVFrame* f = r->picture;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    f->data[0] = const_cast<uint8_t*>(yuv);
    f->data[1] = const_cast<uint8_t*>(yuv) + width * height;
    f->data[2] = const_cast<uint8_t*>(yuv) + width * height + width * height / 4;
    f->linesize[0] = width;
    f->linesize[1] = f->linesize[2] = width / 2;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    f->pts = r->context->frame_number;
    r->sideData.clear();
    int length = 0;
    if (avcodec_send_frame(r->context, f) >= 0 && avcodec_receive_packet(r->context, r->packet) >= 0) {
        const AVPacket* p = r->packet;
        if (p->size <= capacity) {
            std::memcpy(output, p->data, size_t(p->size));
            length = p->size;
            size_t sideSize = 0;
            const uint8_t* side = av_packet_get_side_data(p, AV_PKT_DATA_H263_MB_INFO, &sideSize);
            if (side)
                r->sideData.assign(side, side + sideSize);
            r->key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        }
        av_packet_unref(r->packet);
    }
    f->data[0] = f->data[1] = f->data[2] = nullptr;
    deliverPieces(r, output, length);
    return length;
}

} // namespace vq
