#pragma once
// Helpers of the encoder tests: source pictures from ffmpeg's test pattern, an encoder driven
// through its table that keeps every picture's NAL units and reconstruction, and ffmpeg as the
// peer decoder of the streams.
#include "codecs/h264/H264EncoderApi.h"
#include "common/commandTools.h"
#include "h264TestStreams.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vq::test {

// `frames` I420 pictures of ffmpeg's moving test pattern, through an optional filter; empty
// without ffmpeg.
inline std::vector<std::string> testPictures(int width, int height, int frames, const std::string& filter = "") {
    std::vector<std::string> out;
    if (!haveTool("ffmpeg")) return out;
    const std::string raw = commandOutput("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=" +
                                          std::to_string(width) + "x" + std::to_string(height) +
                                          ":rate=25 " + (filter.empty() ? "" : "-vf " + filter + " ") +
                                          "-frames:v " + std::to_string(frames) +
                                          " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    const size_t bytes = size_t(width) * size_t(height) * 3 / 2;
    for (size_t at = 0; at + bytes <= raw.size(); at += bytes) out.push_back(raw.substr(at, bytes));
    return out;
}

// A picture's top-left width x height part as I420 (pitch = width).
inline std::string cropI420(const std::string& picture, int width, int height, int cropW, int cropH) {
    std::string out;
    const auto* p = picture.data();
    for (int y = 0; y < cropH; ++y) out.append(p + size_t(y) * size_t(width), size_t(cropW));
    const size_t cb = size_t(width) * size_t(height), cr = cb + cb / 4;
    for (size_t plane : {cb, cr})
        for (int y = 0; y < cropH / 2; ++y) out.append(p + plane + size_t(y) * size_t(width / 2), size_t(cropW / 2));
    return out;
}

struct EncodedPicture {
    int32_t frameType = 0;
    std::vector<std::vector<uint8_t>> nals; // the nodes' bytes as handed out
    std::string reconstruction;            // I420 of the encoded size
    uint32_t width = 0, height = 0, pitch = 0;
};

class TestEncoder {
public:
    explicit TestEncoder(const ProcessorInfo& cpu = ProcessorInfo{}, const ThreadServices* threads = nullptr)
        : handle(h264EncoderApi.create(&cpu, 0, 0, threads)) {}
    ~TestEncoder() { h264EncoderApi.destroy(handle); }
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    void set(int32_t code, int32_t value) { h264EncoderApi.setOption(handle, code, value); }
    int32_t get(int32_t code, int32_t fallback = -12345) {
        int32_t v = fallback;
        h264EncoderApi.getOption(handle, code, &v);
        return v;
    }

    EncodedPicture encode(const std::string& i420, int width, int height, uint32_t flags = 0, uint32_t ts = 0) {
        H264EncoderPlane planes[3] = {};
        planes[0].pixels = reinterpret_cast<uint8_t*>(const_cast<char*>(i420.data()));
        H264EncoderPicture in;
        in.planes = planes;
        in.width = uint32_t(width);
        in.height = uint32_t(height);
        in.timestampMs = ts;
        EncodedPicture out;
        H264NalUnitNode* list = nullptr;
        H264EncoderPicture* recon = nullptr;
        h264EncoderApi.encodeFrame(handle, &in, flags, &out.frameType, &list, &recon);
        if (!recon) return out;
        for (H264NalUnitNode* n = list; n; n = n->next) out.nals.emplace_back(n->data, n->data + n->size);
        out.width = recon->width;
        out.height = recon->height;
        out.pitch = recon->planes[0].pitch;
        for (int i = 0; i < 3; ++i) {
            const uint32_t w = i ? recon->width / 2 : recon->width, h = i ? recon->height / 2 : recon->height;
            for (uint32_t y = 0; y < h; ++y)
                out.reconstruction.append(reinterpret_cast<const char*>(recon->planes[i].pixels) +
                                              size_t(y) * recon->planes[i].pitch,
                                          w);
        }
        return out;
    }

    void* handle;
};

// Decodes an Annex B stream with ffmpeg (-xerror): the pictures and what ffmpeg said.
inline std::pair<std::vector<std::string>, std::string> ffmpegDecode(const std::string& stream, int width,
                                                                      int height) {
    char path[] = "/tmp/h264EncXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const bool written = write(fd, stream.data(), stream.size()) == ssize_t(stream.size());
    close(fd);
    std::vector<std::string> pictures;
    std::string messages;
    if (written) {
        const std::string log = std::string(path) + ".log";
        const std::string raw = commandOutput("ffmpeg -hide_banner -loglevel warning -xerror -f h264 -i " +
                                              std::string(path) + " -f rawvideo -pix_fmt yuv420p - 2>" + log);
        messages = commandOutput("cat " + log);
        unlink(log.c_str());
        const size_t bytes = size_t(width) * size_t(height) * 3 / 2;
        for (size_t at = 0; at + bytes <= raw.size(); at += bytes) pictures.push_back(raw.substr(at, bytes));
    }
    unlink(path);
    return {pictures, messages};
}

// The pictures our own decoder hands out for NAL units without start codes, in order.
inline std::vector<std::string> decodeWithOurs(const std::vector<EncodedPicture>& pictures) {
    TestDecoder decoder;
    std::vector<std::string> out;
    for (const auto& p : pictures)
        for (const auto& nal : p.nals) {
            decoder.decode(nal);
            if (decoder.picture) out.push_back(toI420(*decoder.picture));
        }
    return out;
}

inline std::string ffprobeStream(const std::string& stream) {
    char path[] = "/tmp/h264EncXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const bool written = write(fd, stream.data(), stream.size()) == ssize_t(stream.size());
    close(fd);
    std::string out;
    if (written)
        out = commandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height,level "
                            "-of default=noprint_wrappers=1 -f h264 " +
                            std::string(path) + " 2>&1");
    unlink(path);
    return out;
}

} // namespace vq::test
