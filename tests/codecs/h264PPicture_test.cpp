// IPPP streams made by ffmpeg with libx264, decoded NAL unit by NAL unit and compared sample for
// sample with ffmpeg's own decoding of the same stream.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace vq {
namespace {

using test::TestDecoder;

struct PStream {
    std::vector<std::vector<uint8_t>> nals;
    std::vector<std::string> frames; // ffmpeg's decoding, I420
};

// A moving, noisy test pattern coded as Baseline with the given libx264 options, and its decoding
// by ffmpeg; empty when ffmpeg with libx264 is not there.
PStream codePStream(int width, int height, int frames, const std::string& options) {
    PStream s;
    if (!test::haveTool("ffmpeg")) return s;
    char path[] = "/tmp/h264PPictureXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return s;
    close(fd);
    const std::string file(path);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    test::commandOutput("ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=" + size +
                        ":rate=25 -vf noise=alls=8:allf=t -frames:v " + std::to_string(frames) +
                        " -c:v libx264 -profile:v baseline " + options + " -pix_fmt yuv420p -f h264 " + file +
                        " 2>/dev/null");
    const std::string coded = test::commandOutput("cat " + file);
    const std::string raw = test::commandOutput("ffmpeg -hide_banner -loglevel error -threads 1 -i " + file +
                                                " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    unlink(path);
    s.nals = test::splitAnnexB(coded);
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) s.frames.push_back(raw.substr(at, frameBytes));
    return s;
}

std::string toI420(const H264OutputPicture& p) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const H264PlaneDesc& plane = p.planes[i];
        for (int y = 0; y < plane.height; ++y)
            out.append(reinterpret_cast<const char*>(plane.pixels + ptrdiff_t(y) * plane.stride), size_t(plane.width));
    }
    return out;
}

// Index of the first sample that differs, or -1.
long firstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return long(i);
    return -1;
}

struct PCase {
    const char* name;
    int width, height, frames;
    const char* options;
};

class H264PPictureStreamTest : public ::testing::TestWithParam<PCase> {};

TEST_P(H264PPictureStreamTest, PicturesEqualTheReferenceDecoding) {
    const PCase& c = GetParam();
    const PStream s = codePStream(c.width, c.height, c.frames, c.options);
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    ASSERT_EQ(s.frames.size(), size_t(c.frames));
    TestDecoder decoder;
    size_t n = 0;
    for (const auto& nal : s.nals) {
        decoder.decode(nal);
        if (!decoder.picture) continue;
        ASSERT_LT(n, s.frames.size());
        const long at = firstDifference(toI420(*decoder.picture), s.frames[n]);
        EXPECT_EQ(at, -1) << "picture " << n << " differs first at sample " << at;
        EXPECT_EQ(decoder.picture->damage, 0) << "picture " << n;
        ++n;
    }
    EXPECT_EQ(n, s.frames.size());
}

INSTANTIATE_TEST_SUITE_P(
    Baseline, H264PPictureStreamTest,
    ::testing::Values(
        PCase{"OneReference16x16", 176, 144, 8, "-x264-params keyint=60:ref=1:partitions=none:no-deblock=1"},
        PCase{"SmallPartitions", 176, 144, 8, "-x264-params keyint=60:ref=3:partitions=p8x8,p4x4,i4x4:no-deblock=1"},
        PCase{"FourReferencesDeblocked", 352, 288, 20, "-x264-params keyint=60:ref=4:partitions=all"},
        PCase{"ThreeSlicesQp30", 352, 288, 20, "-x264-params keyint=60:ref=4:slices=3:deblock=-1,-1:qp=30"},
        PCase{"SlicesOf700Bytes", 352, 288, 20, "-x264-params keyint=60:ref=2:slice-max-size=700"},
        PCase{"IntraRefresh", 352, 288, 30, "-x264-params keyint=15:intra-refresh=1:ref=1"}),
    [](const ::testing::TestParamInfo<PCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq
