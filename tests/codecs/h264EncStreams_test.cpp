// Streams of the encoder decoded by ffmpeg and by our own decoder: the decoders' pictures equal
// the encoder's reconstruction, which stays close to the source.
#include "h264EncTestUtil.h"
#include "h264TestStreams.h"

#include "codecs/h264/BitReader.h"
#include "codecs/h264/H264EncoderState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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

// The slice QP of an IDR or P slice NAL unit without start code.
int32_t sliceQp(const std::vector<uint8_t>& nal) {
    BitReader r;
    r.alloc(uint32_t(nal.size()) + 64);
    r.loadNalPayload(nal.data() + 1, uint32_t(nal.size() - 1));
    r.readUe();
    r.readUe();
    r.readUe();
    r.readBits(8);
    if ((nal[0] & 0x1F) == 5) {
        r.readUe();
        r.readBits(2);
    } else {
        r.readBits(3);
    }
    const int32_t qp = 26 + r.readSe();
    r.free();
    return qp;
}

TEST(H264EncRateStreamTest, FirstIdrQpFollowsBitsPerSample) {
    struct Case {
        int width, height;
        int32_t bitRate, qp;
    };
    // The initialisation's buffer allowance (+3) does not reach the IDR picture.
    for (const Case& c : {Case{176, 144, 384000, 20}, Case{352, 288, 352000, 35}, Case{352, 288, 4000000, 10}}) {
        TestEncoder enc;
        enc.set(400, 1);
        enc.set(201, c.bitRate);
        const EncodedPicture p = enc.encode(std::string(size_t(c.width * c.height * 3 / 2), '\x50'), c.width, c.height);
        ASSERT_EQ(p.nals.size(), 3u);
        EXPECT_EQ(sliceQp(p.nals[2]), c.qp) << c.width << " " << c.bitRate;
    }
}

// The system's own configuration: rate control on, no skipping, timestamps 0, intra-only P pictures.
TEST(H264EncRateStreamTest, SystemConfigurationCodesEveryPicture) {
    const int w = 352, h = 288;
    const auto source = test::testPictures(w, h, 30);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
             {104, 1}, {402, 0}, {401, 1400}, {400, 1}, {102, 0}, {103, 0}, {101, 51}, {100, 66}, {300, 0}, {301, 0},
             {302, 0}, {303, 0}, {320, 0}, {321, 0}, {200, 1}, {201, 352000}, {202, 0}})
        enc.set(code, value);
    std::vector<EncodedPicture> coded;
    for (const auto& s : source) {
        coded.push_back(enc.encode(s, w, h));
        ASSERT_NE(coded.back().frameType, kH264EncNoPicture);
        for (const auto& nal : coded.back().nals) EXPECT_LE(nal.size(), 1400u);
    }
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
}

// As the video stack drives it from a camera: VGA pictures 40 ms apart on a monotonic clock far
// from zero, rate control at the stack's 352 kbit/s, an IDR request after every ten P pictures.
// The stream starts with its parameter sets and an IDR picture, and ffmpeg decodes it from there.
TEST(H264EncRateStreamTest, CameraDrivenVgaStreamDecodesFromItsStart) {
    const int w = 640, h = 480;
    const auto source = test::testPictures(w, h, 24, "noise=alls=20:allf=t");
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
             {104, 1}, {402, 0}, {401, 1400}, {400, 1}, {102, 0}, {103, 0}, {101, 51}, {100, 66}, {300, 0}, {301, 0},
             {302, 0}, {303, 0}, {320, 0}, {321, 0}, {200, 1}, {201, 352000}, {202, 0}})
        enc.set(code, value);
    std::vector<EncodedPicture> coded;
    int sinceKey = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        coded.push_back(enc.encode(source[i], w, h, sinceKey > 10 ? kH264EncForceIdr : 0, 4000000000u + 40 * uint32_t(i)));
        const EncodedPicture& p = coded.back();
        ASSERT_NE(p.frameType, kH264EncNoPicture) << "picture " << i;
        sinceKey = p.frameType == kH264EncIdrPicture ? 0 : sinceKey + 1;
        EXPECT_EQ(p.frameType, i % 12 == 0 ? kH264EncIdrPicture : kH264EncPPicture) << "picture " << i;
        for (const auto& nal : p.nals) EXPECT_LE(nal.size(), 1400u);
    }
    ASSERT_GE(coded[0].nals.size(), 3u);
    EXPECT_EQ(coded[0].nals[0][0] & 0x1F, 7);
    EXPECT_EQ(coded[0].nals[1][0] & 0x1F, 8);
    EXPECT_EQ(coded[0].nals[2][0] & 0x1F, 5);
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
}

// 100 pictures 40 ms apart at 500 kbit/s: the stream keeps close to the target.
TEST(H264EncRateStreamTest, BitRateFollowsTheTarget) {
    const int w = 352, h = 288;
    const auto source = test::testPictures(w, h, 100);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
             {400, 1}, {401, 1400}, {200, 1}, {201, 500000}, {202, 0}, {300, 0}, {301, 0}, {302, 0}, {303, 0}})
        enc.set(code, value);
    std::vector<EncodedPicture> coded;
    size_t bytes = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        coded.push_back(enc.encode(source[i], w, h, 0, uint32_t(40 * i)));
        for (const auto& nal : coded.back().nals) bytes += nal.size();
    }
    const double rate = double(bytes) * 8 / 4.0;
    std::printf("bit rate %.0f bit/s\n", rate);
    EXPECT_NEAR(rate, 500000, 0.15 * 500000);
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    double sum = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
        sum += test::psnr(pictures[i], source[i]);
    }
    std::printf("mean PSNR %.2f dB\n", sum / double(pictures.size()));
}

// The camera's clock starts anywhere (a monotonic clock far from zero, or one about to wrap): the
// stream with motion-compensated pictures keeps within 15 % of each target all the same, and
// ffmpeg decodes it.
TEST(H264EncRateStreamTest, BitRateFollowsTheTargetFromAnyStartingClock) {
    const int w = 352, h = 288;
    const auto source = test::testPictures(w, h, 100);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    struct Case {
        int32_t bitRate;
        uint32_t firstMs;
    };
    for (const Case& c : {Case{256000, 1000000000u}, Case{512000, 4294967295u - 2000u}, Case{1024000, 4000000000u}}) {
        TestEncoder enc;
        for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
                 {400, 1}, {200, 1}, {201, c.bitRate}, {202, 0}, {103, 1}})
            enc.set(code, value);
        std::vector<EncodedPicture> coded;
        size_t bytes = 0;
        for (size_t i = 0; i < source.size(); ++i) {
            coded.push_back(enc.encode(source[i], w, h, 0, c.firstMs + uint32_t(40 * i)));
            for (const auto& nal : coded.back().nals) bytes += nal.size();
        }
        const double rate = double(bytes) * 8 / 4.0;
        std::printf("target %d bit/s from clock %u ms: %.0f bit/s\n", c.bitRate, c.firstMs, rate);
        EXPECT_NEAR(rate, c.bitRate, 0.15 * c.bitRate) << c.firstMs;
        const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
        EXPECT_EQ(messages, "") << c.firstMs;
        EXPECT_EQ(pictures.size(), source.size()) << c.firstMs;
    }
}

// The same with the motion search: the bit rate stays near the target at a far better quality and
// ffmpeg decodes the reconstruction.
TEST(H264EncRateStreamTest, MotionSearchKeepsTheTargetWithSmallPPictures) {
    const int w = 352, h = 288;
    const auto source = test::testPictures(w, h, 100);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    for (auto [code, value] :
         std::initializer_list<std::pair<int32_t, int32_t>>{{400, 1}, {200, 1}, {201, 500000}, {202, 0}, {103, 1}})
        enc.set(code, value);
    std::vector<EncodedPicture> coded;
    size_t bytes = 0, idrBytes = 0, pBytes = 0;
    int idrQp = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        coded.push_back(enc.encode(source[i], w, h, 0, uint32_t(40 * i)));
        if (i == 0) idrQp = int(static_cast<H264EncoderState*>(enc.handle)->mbAt(0, 0).qp);
        size_t picture = 0;
        for (const auto& nal : coded.back().nals) picture += nal.size();
        (i == 0 ? idrBytes : pBytes) += picture;
        bytes += picture;
    }
    const double rate = double(bytes) * 8 / 4.0;
    const double pShare = double(pBytes) / double(source.size() - 1) / double(idrBytes);
    EXPECT_NEAR(rate, 500000, 0.15 * 500000);
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), source.size());
    double sum = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
        sum += test::psnr(pictures[i], source[i]);
    }
    std::printf("with motion search: bit rate %.0f bit/s, IDR picture %zu bytes at QP %d, P pictures %.0f %% of it, "
                "mean PSNR %.2f dB\n",
                rate, idrBytes, idrQp, 100 * pShare, sum / double(pictures.size()));
    EXPECT_GT(sum / double(pictures.size()), 35.0);
}

// A bit rate far below the content with skipping allowed: pictures are dropped while the virtual
// buffer drains, one picture's budget per dropped picture, and at most three more once it is empty;
// what is sent still decodes.
TEST(H264EncRateStreamTest, SkippingDropsAtMostThreePicturesInARowOnceTheBufferIsEmpty) {
    const int w = 176, h = 144;
    const auto source = test::testPictures(w, h, 40, "noise=alls=30:allf=t");
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    TestEncoder enc;
    enc.set(400, 1);
    enc.set(201, 30000);
    std::vector<EncodedPicture> coded;
    int inRow = 0, skipped = 0, longest = 0;
    int32_t runStart = 0;
    const FrameRateControl& rate = static_cast<H264EncoderState*>(enc.handle)->coders[0].rate;
    for (size_t i = 0; i < source.size(); ++i) {
        const int32_t fullnessBefore = rate.fullness;
        EncodedPicture p = enc.encode(source[i], w, h, 0, uint32_t(40 * i));
        if (p.frameType == kH264EncNoPicture) {
            EXPECT_TRUE(p.nals.empty());
            if (inRow == 0) runStart = fullnessBefore;
            ++skipped;
            longest = std::max(longest, ++inRow);
            // Pictures dropped while the buffer still held bits, then at most three with it empty.
            const int32_t perPicture = rate.nominalTarget;
            ASSERT_GT(perPicture, 0);
            EXPECT_LE(inRow, (runStart + perPicture - 1) / perPicture + 3) << "picture " << i;
            EXPECT_TRUE(inRow <= 3 || fullnessBefore > 0) << "picture " << i;
            continue;
        }
        inRow = 0;
        coded.push_back(std::move(p));
    }
    std::printf("%d of %zu pictures skipped, at most %d in a row\n", skipped, source.size(), longest);
    EXPECT_GT(skipped, 5);
    const auto [pictures, messages] = test::ffmpegDecode(annexB(coded), w, h);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(pictures.size(), coded.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(pictures[i] == coded[i].reconstruction) << i;
}

// A moving picture at a fixed QP: motion-compensated P pictures are far smaller than P pictures
// of intra macroblocks, at no loss of quality, and both decoders give the reconstruction.
TEST(H264EncInterStreamTest, MotionCompensatedPicturesAreSmallerAndDecodeAsReconstructed) {
    const int w = 176, h = 144;
    const auto source = test::testPictures(w, h, 12);
    if (source.empty()) GTEST_SKIP() << "ffmpeg is not available";
    struct Run {
        std::vector<EncodedPicture> coded;
        size_t pBytes = 0;
        double psnr = 0;
    } runs[2];
    for (int searches = 0; searches < 2; ++searches) {
        Run& run = runs[searches];
        TestEncoder enc;
        for (auto [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
                 {400, 1}, {200, 0}, {251, 28}, {401, 100000}, {300, searches}, {301, searches}, {302, searches}, {303, searches}})
            enc.set(code, value);
        for (size_t i = 0; i < source.size(); ++i) {
            run.coded.push_back(enc.encode(source[i], w, h, 0, uint32_t(40 * i)));
            if (i == 0) continue;
            for (const auto& nal : run.coded.back().nals) run.pBytes += nal.size();
        }
        const auto [pictures, messages] = test::ffmpegDecode(annexB(run.coded), w, h);
        EXPECT_EQ(messages, "");
        ASSERT_EQ(pictures.size(), source.size());
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_TRUE(pictures[i] == run.coded[i].reconstruction) << "searches " << searches << ", picture " << i;
            run.psnr += test::psnr(pictures[i], source[i]) / double(pictures.size());
        }
        const std::vector<std::string> ours = test::decodeWithOurs(run.coded);
        EXPECT_GE(ours.size() + 1, pictures.size());
        for (size_t i = 0; i < ours.size() && i < pictures.size(); ++i)
            EXPECT_TRUE(ours[i] == pictures[i]) << "our decoder differs at picture " << i;
    }
    std::printf("P pictures: %zu bytes intra-only at %.2f dB, %zu bytes motion-compensated at %.2f dB\n",
                runs[0].pBytes, runs[0].psnr, runs[1].pBytes, runs[1].psnr);
    EXPECT_LT(runs[1].pBytes * 2, runs[0].pBytes);
    EXPECT_GT(runs[1].psnr, runs[0].psnr - 1.0);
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
    ::testing::Values(StreamCase{"defaults without skipping", 176, 144, 4, "", {{202, 0}}},
                      StreamCase{"small slices", 176, 144, 3, "", {{200, 0}, {251, 20}, {401, 300}}, 0, false, 38},
                      StreamCase{"QP 7 on noise", 64, 48, 3, "noise=alls=40:allf=t", {{200, 0}, {251, 3}}, 0, false,
                                 45},
                      StreamCase{"QP 51", 96, 64, 3, "", {{200, 0}, {251, 51}}, 0, false, 18},
                      StreamCase{"one macroblock", 16, 16, 3, "", {{200, 0}, {251, 26}}},
                      StreamCase{"a slice per macroblock", 48, 32, 3, "", {{200, 0}, {401, 0}, {402, -4}}},
                      StreamCase{"second kernel set", 176, 144, 3, "", {{200, 0}, {251, 26}}, 4},
                      StreamCase{"worker coders", 320, 448, 3, "", {{200, 0}, {251, 30}, {401, 800}}, 0, true},
                      StreamCase{"halved partitions searched alone", 176, 144, 4, "", {{200, 0}, {251, 26}, {300, 0}}},
                      StreamCase{"moving noise, slow decision", 96, 64, 4, "noise=alls=20:allf=t",
                                 {{200, 0}, {251, 20}, {103, 0}}, 0, false, 35},
                      StreamCase{"without inter searches", 176, 144, 4, "",
                                 {{202, 0}, {300, 0}, {301, 0}, {302, 0}, {303, 0}}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

} // namespace
} // namespace vq
