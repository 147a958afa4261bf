// NAL units of any content through the H.264 decoder table, each one handed to a decoder in RFC
// 3984 mode as it is and to a second decoder in no-payload mode behind a start code. The input is
// a run of records: a 2-byte big-endian length, then that many bytes of NAL unit (header byte
// first). Every sample of a picture handed out is read, so a plane pointer or size past the
// picture's buffer shows.
#include "codecs/h264/H264DecoderApi.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

volatile uint32_t sink;

void touch(const vq::H264OutputPicture* picture) {
    if (!picture) return;
    uint32_t sum = 0;
    for (int32_t i = 0; i < picture->planeCount && i < 3; ++i) {
        const vq::H264PlaneDesc& p = picture->planes[i];
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x) sum += p.pixels[static_cast<ptrdiff_t>(y) * p.stride + x];
    }
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    vq::ProcessorInfo cpu;
    void* rfc = vq::h264DecoderApi.create(vq::kFourccI420, 704, 576, &cpu, nullptr);
    void* annexB = vq::h264DecoderApi.create(vq::kFourccI420, 704, 576, &cpu, nullptr);
    vq::h264DecoderApi.setPayloadMode(rfc, 1);
    vq::h264DecoderApi.setPayloadMode(annexB, 0);
    vq::h264DecoderApi.setBatchCapacity(rfc, 128);
    std::vector<uint8_t> prefixed;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* nal = data + at;
        at += length;

        vq::H264OutputPicture* out = nullptr;
        vq::H264InputBuffer in{length ? nal : nullptr, static_cast<int32_t>(length), static_cast<uint32_t>(at)};
        vq::h264DecoderApi.decode(rfc, &in, &out);
        touch(out);

        prefixed.assign({0, 0, 0, 1});
        prefixed.insert(prefixed.end(), nal, nal + length);
        vq::H264InputBuffer withStart{prefixed.data(), static_cast<int32_t>(prefixed.size()), 0};
        out = nullptr;
        vq::h264DecoderApi.decode(annexB, &withStart, &out);
        touch(out);
        int32_t w = 0, h = 0;
        vq::h264DecoderApi.getPictureSize(annexB, &w, &h);
        sink = static_cast<uint32_t>(w + h);
    }
    vq::h264DecoderApi.destroy(rfc);
    vq::h264DecoderApi.destroy(annexB);
    return 0;
}
