// Streams of the encoder decoded by ffmpeg and by our own decoder: the decoders' pictures equal
// the encoder's reconstruction, which stays close to the source.
#include "h264EncTestUtil.h"
#include "h264TestStreams.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

using test::EncodedPicture;
using test::TestEncoder;

// The options the video stack sets, with rate control off at a fixed QP.
void stackOptions(TestEncoder& enc) {
    for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
             {104, 1}, {402, 0}, {401, 1400}, {400, 1}, {102, 0}, {103, 0}, {101, 51}, {100, 66}, {300, 0}, {301, 0},
             {302, 0}, {303, 0}, {320, 0}, {321, 0}, {200, 0}, {251, 28}})
        enc.set(code, value);
}

std::string annexB(const std::vector<EncodedPicture>& pictures) {
    std::string s;
    for (const auto& p : pictures)
        for (const auto& nal : p.nals) {
            s.append("\0\0\0\1", 4);
            s.append(reinterpret_cast<const char*>(nal.data()), nal.size());
        }
    return s;
}

TEST(H264EncStreamTest, StackConfigurationDecodesInFfmpegAsReconstructed) {
    const int w = 352, h = 288;
    const auto source = test::testPictures(w, h, 30);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    stackOptions(enc);
    EXPECT_EQ(enc.get(400), 1);
    uint32_t formats[1] = {};
    EXPECT_EQ(h264EncoderApi.getInputFormats(nullptr, 0), 1);
    EXPECT_EQ(h264EncoderApi.getInputFormats(formats, 1), 1);
    EXPECT_EQ(formats[0], kFourccI420);
    std::vector<EncodedPicture> coded;
    for (size_t i = 0; i < source.size(); ++i) {
        coded.push_back(enc.encode(source[i], w, h, i == 25 ? kH264EncForceIdr : 0));
        const EncodedPicture& p = coded.back();
        EXPECT_EQ(p.frameType, i == 0 || i == 25 ? kH264EncIdrPicture : kH264EncPPicture) << "picture " << i;
        ASSERT_FALSE(p.nals.empty());
        for (const auto& nal : p.nals) {
            EXPECT_LE(nal.size(), 1400u);
            ASSERT_GE(nal.size(), 4u);
            EXPECT_FALSE(nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) << "a start code was written";
        }
        EXPECT_EQ(p.width, uint32_t(w));
        EXPECT_EQ(p.pitch, uint32_t(w + 32));
    }
    EXPECT_EQ(coded[0].nals[0][0], 0x27);
    EXPECT_EQ(coded[0].nals[1][0], 0x28);
    EXPECT_EQ(coded[25].nals[0][0], 0x27) << "an IDR picture sends the parameter sets again";
    const std::string stream = annexB(coded);
    const auto [pictures, messages] = test::ffmpegDecode(stream, w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << "picture " << i << " differs from the reconstruction";
        EXPECT_GE(test::psnr(pictures[i], source[i]), 33.0) << "picture " << i;
    }
    const std::string probe = test::ffprobeStream(stream);
    EXPECT_NE(probe.find("profile=Constrained Baseline"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=352"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=288"), std::string::npos) << probe;
    EXPECT_NE(probe.find("level=51"), std::string::npos) << probe;

    // Our own decoder hands out the same pictures (the last one waits for a next picture).
    const std::vector<std::string> ours = test::decodeWithOurs(coded);
    EXPECT_GE(ours.size() + 1, pictures.size());
    for (size_t i = 0; i < ours.size() && i < pictures.size(); ++i)
        EXPECT_TRUE(ours[i] == pictures[i]) << "our decoder differs at picture " << i;
}

TEST(H264EncStreamTest, OddSizeIsCodedAsItsTopLeftPart) {
    const auto source = test::testPictures(180, 150, 2);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    enc.set(200, 0);
    enc.set(251, 24);
    std::vector<EncodedPicture> coded;
    for (const auto& s : source) coded.push_back(enc.encode(s, 180, 150));
    ASSERT_EQ(coded[0].width, 176u);
    ASSERT_EQ(coded[0].height, 144u);
    EXPECT_EQ(coded[0].nals[0].size(), 12u);
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), 176, 144);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
        EXPECT_GE(test::psnr(pictures[i], test::cropI420(source[i], 180, 150, 176, 144)), 35.0) << i;
    }
}

struct StreamCase {
    const char* name;
    int width, height, frames;
    const char* filter;
    std::vector<std::pair<int32_t, int32_t>> options;
    uint32_t features = 0;
    bool threads = false;
    double minPsnr = 30;
};

class H264EncStreamCaseTest : public ::testing::TestWithParam<StreamCase> {};

// Every configuration gives a stream that ffmpeg decodes to exactly the encoder's reconstruction.
TEST_P(H264EncStreamCaseTest, FfmpegDecodesTheReconstruction) {
    const StreamCase& c = GetParam();
    const auto source = test::testPictures(c.width, c.height, c.frames, c.filter);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    ProcessorInfo cpu;
    cpu.features = c.features;
    cpu.processorCount = c.threads ? 3 : 1;
    TestEncoder enc(cpu, c.threads ? test::TestThreadServices::table() : nullptr);
    for (auto [code, value] : c.options) enc.set(code, value);
    std::vector<EncodedPicture> coded;
    for (size_t i = 0; i < source.size(); ++i) {
        coded.push_back(enc.encode(source[i], c.width, c.height, i == 2 ? kH264EncForceIdr : 0));
        ASSERT_NE(coded.back().frameType, kH264EncNoPicture);
        for (const auto& nal : coded.back().nals)
            if (enc.get(401) <= 1400) {
                EXPECT_LE(nal.size(), size_t(enc.get(401)) * 7 / 8 + 400) << "a slice grows by one macroblock at most";
            }
    }
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), c.width & ~15, c.height & ~15);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << "picture " << i;
        EXPECT_GE(test::psnr(pictures[i], test::cropI420(source[i], c.width, c.height, c.width & ~15, c.height & ~15)),
                  c.minPsnr)
            << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, H264EncStreamCaseTest,
    ::testing::Values(StreamCase{"defaults", 176, 144, 4, "", {}},
                      StreamCase{"small slices", 176, 144, 3, "", {{200, 0}, {251, 20}, {401, 300}}, 0, false, 38},
                      StreamCase{"QP 7 on noise", 64, 48, 3, "noise=alls=40:allf=t", {{200, 0}, {251, 3}}, 0, false, 45},
                      StreamCase{"QP 51", 96, 64, 3, "", {{200, 0}, {251, 51}}, 0, false, 18},
                      StreamCase{"one macroblock", 16, 16, 3, "", {{200, 0}, {251, 26}}},
                      StreamCase{"a slice per macroblock", 48, 32, 3, "", {{200, 0}, {401, 0}, {402, -4}}},
                      StreamCase{"second kernel set", 176, 144, 3, "", {{200, 0}, {251, 26}}, 4},
                      StreamCase{"worker coders", 320, 448, 3, "", {{200, 0}, {251, 30}, {401, 800}}, 0, true},
                      StreamCase{"without inter searches", 176, 144, 4, "",
                                 {{300, 0}, {301, 0}, {302, 0}, {303, 0}}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

} // namespace
} // namespace vq
