// Pictures of any size and content through the H.264 encoder table, with options from the input,
// and every produced stream through our decoder: each picture the decoder hands out must be
// intact and equal the encoder's reconstruction of it. Input: width and height codes (2 bytes
// each, sizes 16 to 1024 in steps of 2), a picture count and option count byte each, 5-byte option
// records (code selector, 32-bit value), then the sample bytes, repeated to fill every picture.
#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264/H264EncoderApi.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The options a caller may set, with the ranges the harness keeps them in (sizes and headroom that
// would only ask for gigabytes are left out).
struct OptionRange {
    int32_t code, low, high;
};
constexpr OptionRange kOptions[] = {{102, -10, 200}, {103, 0, 1},  {200, 0, 1},      {201, 0, 4000000}, {202, 0, 1},
                                    {251, -5, 60},   {300, 0, 1},  {301, 0, 1},      {302, 0, 1},       {303, 0, 1},
                                    {401, -1, 4000}, {402, -8, 64}, {104, 1, 8}};

std::string planesOf(const vq::H264OutputPicture& p) {
    std::string s;
    for (int i = 0; i < 3; ++i)
        for (int32_t y = 0; y < p.planes[i].height; ++y)
            s.append(reinterpret_cast<const char*>(p.planes[i].pixels + ptrdiff_t(y) * p.planes[i].stride),
                     size_t(p.planes[i].width));
    return s;
}

std::string planesOf(const vq::H264EncoderPicture& p) {
    std::string s;
    for (int i = 0; i < 3; ++i) {
        const uint32_t w = i ? p.width / 2 : p.width, h = i ? p.height / 2 : p.height;
        for (uint32_t y = 0; y < h; ++y)
            s.append(reinterpret_cast<const char*>(p.planes[i].pixels + size_t(y) * p.planes[i].pitch), w);
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const int width = 16 + 2 * ((data[0] << 8 | data[1]) % 505);
    const int height = 16 + 2 * ((data[2] << 8 | data[3]) % 505);
    const int pictures = 1 + data[4] % 3;
    const int options = data[5] % 8;
    size_t at = 6;
    vq::ProcessorInfo cpu;
    void* encoder = vq::h264EncoderApi.create(&cpu, 0, 0, nullptr);
    vq::h264EncoderApi.setOption(encoder, 101, 51);
    for (int i = 0; i < options && at + 5 <= size; ++i, at += 5) {
        const OptionRange& o = kOptions[data[at] % (sizeof kOptions / sizeof kOptions[0])];
        const uint32_t word = uint32_t(data[at + 1]) << 24 | uint32_t(data[at + 2]) << 16 |
                              uint32_t(data[at + 3]) << 8 | data[at + 4];
        const int64_t raw = int32_t(word);
        const int64_t span = int64_t(o.high) - o.low + 1;
        vq::h264EncoderApi.setOption(encoder, o.code, int32_t(o.low + ((raw % span) + span) % span));
    }
    vq::h264EncoderApi.setOption(encoder, 400, 1);
    const size_t pictureBytes = size_t(width) * size_t(height) * 3 / 2;
    std::vector<uint8_t> samples(pictureBytes);
    void* decoder = vq::h264DecoderApi.create(vq::kFourccI420, 704, 576, &cpu, nullptr);
    std::vector<std::string> reconstructions;
    size_t handedOut = 0;
    for (int p = 0; p < pictures; ++p) {
        for (size_t i = 0; i < pictureBytes; ++i)
            samples[i] = at < size ? data[at + (i + size_t(p) * 7) % (size - at)] : uint8_t(i * 13 + size_t(p));
        vq::H264EncoderPlane planes[3] = {};
        planes[0].pixels = samples.data();
        vq::H264EncoderPicture in;
        in.planes = planes;
        in.width = uint32_t(width);
        in.height = uint32_t(height);
        in.timestampMs = uint32_t(40 * p);
        int32_t type = 0;
        vq::H264NalUnitNode* list = nullptr;
        vq::H264EncoderPicture* recon = nullptr;
        vq::h264EncoderApi.encodeFrame(encoder, &in, 0, &type, &list, &recon);
        if (!recon) continue;
        reconstructions.push_back(planesOf(*recon));
        for (vq::H264NalUnitNode* n = list; n; n = n->next) {
            size_t skip = 0;
            int32_t headroom = 0;
            vq::h264EncoderApi.getOption(encoder, 402, &headroom);
            skip = headroom > 0 ? size_t(headroom) : 0;
            vq::H264InputBuffer input{n->data + skip, int32_t(n->size - skip), 0};
            vq::H264OutputPicture* out = nullptr;
            vq::h264DecoderApi.decode(decoder, &input, &out);
            if (!out) continue;
            if (out->damage != 0 || handedOut >= reconstructions.size() ||
                planesOf(*out) != reconstructions[handedOut])
                std::abort();
            ++handedOut;
        }
    }
    vq::h264DecoderApi.destroy(decoder);
    vq::h264EncoderApi.destroy(encoder);
    return 0;
}
