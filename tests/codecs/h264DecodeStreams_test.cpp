// All-intra streams made by ffmpeg with libx264, decoded NAL unit by NAL unit and compared sample
// for sample with ffmpeg's own decoding of the same stream.
#include "h264TestStreams.h"

#include "codecs/h264/H264MacroblockDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vq {
namespace {

using test::TestDecoder;
using test::TestThreadServices;
using test::psnr;
using test::toI420;

struct CodedStream {
    std::vector<std::vector<uint8_t>> nals;
    std::vector<std::string> frames; // ffmpeg's decoding, I420
    int width = 0, height = 0;
};

// Codes `frames` pictures of a noisy test pattern with the given libx264 parameters and decodes
// them again with ffmpeg; empty when ffmpeg with libx264 is not there.
CodedStream codeStream(int width, int height, int frames, const std::string& x264Params) {
    CodedStream s;
    if (!test::haveTool("ffmpeg")) return s;
    char path[] = "/tmp/h264DecodeXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return s;
    close(fd);
    const std::string file = std::string(path);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    test::commandOutput("ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=" + size +
                        ":rate=25 -vf noise=alls=12:allf=t -frames:v " + std::to_string(frames) +
                        " -c:v libx264 -profile:v baseline -x264-params " + x264Params +
                        " -pix_fmt yuv420p -f h264 " + file + " 2>/dev/null");
    const std::string coded = test::commandOutput("cat " + file);
    const std::string raw = test::commandOutput("ffmpeg -hide_banner -loglevel error -i " + file +
                                                " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    unlink(path);
    s.nals = test::splitAnnexB(coded);
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) s.frames.push_back(raw.substr(at, frameBytes));
    s.width = width;
    s.height = height;
    return s;
}

// The pictures our decoder hands out for the stream, in order.
std::vector<std::string> decodeAll(const std::vector<std::vector<uint8_t>>& nals, TestDecoder& decoder,
                                   std::vector<int32_t>* damage = nullptr) {
    std::vector<std::string> pictures;
    for (const auto& nal : nals) {
        decoder.decode(nal);
        if (decoder.picture) {
            pictures.push_back(toI420(*decoder.picture));
            if (damage) damage->push_back(decoder.picture->damage);
        }
    }
    return pictures;
}

void expectSamePictures(const std::vector<std::string>& ours, const CodedStream& s) {
    ASSERT_FALSE(s.frames.empty());
    ASSERT_EQ(ours.size(), s.frames.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_TRUE(ours[i] == s.frames[i]) << "picture " << i << " differs, PSNR " << psnr(ours[i], s.frames[i]);
}

struct IntraCase {
    const char* name;
    int width, height;
    const char* params;
};

class H264IntraStreamTest : public ::testing::TestWithParam<IntraCase> {};

TEST_P(H264IntraStreamTest, PicturesEqualTheReferenceDecoding) {
    const IntraCase& c = GetParam();
    const CodedStream s = codeStream(c.width, c.height, 3, c.params);
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    TestDecoder decoder;
    expectSamePictures(decodeAll(s.nals, decoder), s);
}

INSTANTIATE_TEST_SUITE_P(
    AllIntra, H264IntraStreamTest,
    ::testing::Values(IntraCase{"NoDeblocking", 352, 288, "keyint=1:no-deblock=1"},
                      IntraCase{"OneSlice", 352, 288, "keyint=1"},
                      IntraCase{"FourSlicesQp12", 352, 288, "keyint=1:qp=12:slices=4:deblock=-2,1"},
                      IntraCase{"Qp40ConstrainedIntra", 352, 288, "keyint=1:qp=40:no-deblock=1:constrained-intra=1"},
                      IntraCase{"SmallSlices", 176, 144, "keyint=1:slice-max-size=300"}),
    [](const ::testing::TestParamInfo<IntraCase>& info) { return std::string(info.param.name); });

// first_mb_in_slice of a slice NAL unit (the first Exp-Golomb code after the header byte).
uint32_t firstMbOf(const std::vector<uint8_t>& nal) {
    size_t bit = 8;
    auto next = [&] { return (nal[bit / 8] >> (7 - bit % 8)) & 1; };
    int zeros = 0;
    while (!next()) ++zeros, ++bit;
    ++bit;
    uint32_t v = 1;
    for (int i = 0; i < zeros; ++i, ++bit) v = v << 1 | next();
    return v - 1;
}

bool sameMacroblock(const std::string& a, const std::string& b, int width, int height, uint32_t address) {
    const int mbX = int(address) % (width / 16), mbY = int(address) / (width / 16);
    for (int y = 0; y < 16; ++y)
        if (a.compare(size_t((16 * mbY + y) * width + 16 * mbX), 16, b, size_t((16 * mbY + y) * width + 16 * mbX), 16))
            return false;
    const size_t chroma = size_t(width) * height;
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 8; ++y) {
            const size_t at = chroma + size_t(plane) * chroma / 4 + size_t((8 * mbY + y) * (width / 2) + 8 * mbX);
            if (a.compare(at, 8, b, at, 8)) return false;
        }
    return true;
}

// Four-slice pictures with the third slice of the second picture cut in half; parameter sets are
// sent once (a repeated SPS would start the sequence again and drop the incomplete picture).
struct DamagedStream {
    CodedStream coded;
    std::vector<std::vector<uint8_t>> nals;
    uint32_t lastOfCut = 0; // the last macroblock of the cut slice
};

DamagedStream damagedStream() {
    DamagedStream d;
    d.coded = codeStream(352, 288, 3, "keyint=1:slices=4");
    std::vector<std::vector<uint8_t>> slices;
    for (const auto& n : d.coded.nals)
        if ((n[0] & 0x1F) == 5) slices.push_back(n);
    if (slices.size() != 12) return d;
    d.lastOfCut = firstMbOf(slices[7]) - 1;
    bool setsSent = false;
    for (const auto& n : d.coded.nals) {
        const int type = n[0] & 0x1F;
        if (type == 7 || type == 8) {
            if (setsSent) continue;
        } else if (type == 5) {
            setsSent = true;
        }
        if (n == slices[6]) {
            d.nals.emplace_back(n.begin(), n.begin() + ptrdiff_t(n.size() / 2));
            continue;
        }
        d.nals.push_back(n);
    }
    return d;
}

void expectConcealedSecondPicture(const DamagedStream& d, const std::vector<std::string>& pictures,
                                  const std::vector<int32_t>& damage) {
    const CodedStream& s = d.coded;
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_TRUE(pictures[0] == s.frames[0]);
    EXPECT_GE(damage[1], 1);
    EXPECT_LE(damage[1], 99);
    // The macroblocks the cut slice lost are copies of the previous picture.
    EXPECT_TRUE(sameMacroblock(pictures[1], s.frames[0], s.width, s.height, d.lastOfCut));
    EXPECT_FALSE(sameMacroblock(pictures[1], s.frames[1], s.width, s.height, d.lastOfCut));
    EXPECT_TRUE(pictures[2] == s.frames[2]) << "PSNR " << psnr(pictures[2], s.frames[2]);
    EXPECT_EQ(damage[2], 0);
}

TEST(H264DamagedStreamTest, CutSliceIsConcealedAndTheNextIdrIsExact) {
    const DamagedStream d = damagedStream();
    if (d.coded.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    ASSERT_FALSE(d.nals.empty());
    TestDecoder decoder;
    std::vector<int32_t> damage;
    const auto pictures = decodeAll(d.nals, decoder, &damage);
    expectConcealedSecondPicture(d, pictures, damage);
}

// Reads an RBSP bit by bit (emulation-prevention bytes removed).
class RbspReader {
public:
    explicit RbspReader(const std::vector<uint8_t>& nal) {
        int zeros = 0;
        for (size_t i = 1; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            bytes_.push_back(nal[i]);
        }
        size_t last = bytes_.size() * 8;
        while (last > 0 && !bitAt(last - 1)) --last;
        stopBit_ = last - 1;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bitAt(at_++);
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (!bitAt(at_)) ++zeros, ++at_;
        ++at_;
        return (1u << zeros) - 1 + u(zeros);
    }
    // Copies what is left before the stop bit.
    void copyRest(test::BitWriter& w) {
        while (at_ < stopBit_) w.u(1, bitAt(at_++));
    }

private:
    uint32_t bitAt(size_t i) const { return (bytes_[i / 8] >> (7 - i % 8)) & 1; }
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    size_t stopBit_ = 0;
};

// The PPS of a one-group stream rewritten to two slice groups; `groups` writes the map type and
// its fields.
std::vector<uint8_t> withSliceGroups(const std::vector<uint8_t>& pps, const std::function<void(test::BitWriter&)>& groups) {
    RbspReader r(pps);
    test::BitWriter w;
    w.ue(r.ue()).ue(r.ue()).u(1, r.u(1)).u(1, r.u(1));
    EXPECT_EQ(r.ue(), 0u);
    w.ue(1);
    groups(w);
    r.copyRest(w);
    w.trailing();
    return test::nalUnit(pps[0], w.bytes());
}

TEST(H264SliceGroupStreamTest, TwoSlicesAsTwoSliceGroupsDecodeAsTheOriginal) {
    const CodedStream s = codeStream(352, 288, 2, "keyint=1:slices=2");
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    uint32_t second = 0;
    for (const auto& n : s.nals)
        if ((n[0] & 0x1F) == 5 && firstMbOf(n) > 0) second = firstMbOf(n);
    ASSERT_GT(second, 0u);
    const uint32_t units = 22 * 18;
    ASSERT_EQ(second % 22, 0u) << "the first slice ends with a macroblock row";
    const std::vector<std::function<void(test::BitWriter&)>> maps = {
        [&](test::BitWriter& w) { w.ue(2).ue(0).ue(second - 1); }, // a box over the first slice's rows
        [&](test::BitWriter& w) {
            w.ue(6).ue(units - 1);
            for (uint32_t i = 0; i < units; ++i) w.u(1, i >= second);
        },
    };
    for (size_t m = 0; m < maps.size(); ++m) {
        std::vector<std::vector<uint8_t>> rewritten;
        for (const auto& n : s.nals) rewritten.push_back((n[0] & 0x1F) == 8 ? withSliceGroups(n, maps[m]) : n);
        TestDecoder decoder;
        expectSamePictures(decodeAll(rewritten, decoder), s);
        EXPECT_EQ(decoder.d().macroblocks->fmo.mapType, m == 0 ? 2 : 6);
        EXPECT_TRUE(decoder.d().macroblocks->fmo.mapValid);
    }
}

TEST(H264PSliceTest, PSlicesParseToTheirStopBit) {
    // Partitions down to 4x4, several references (ref_idx as te() and ue()), skip runs: every
    // slice's syntax must end exactly on its stop bit, and every picture completes.
    for (const char* params : {"keyint=30:ref=3:partitions=p8x8,p4x4,i4x4:no-deblock=1", "keyint=30:ref=2:bframes=0"}) {
        const CodedStream s = codeStream(176, 144, 6, params);
        if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
        TestDecoder decoder;
        size_t pictures = 0;
        for (const auto& nal : s.nals) {
            const int type = nal[0] & 0x1F;
            const int32_t status = decoder.decode(nal);
            if (type == 1 || type == 5) {
                EXPECT_EQ(status, kH264DecPicture) << params;
                pictures += decoder.picture != nullptr;
            }
        }
        EXPECT_EQ(pictures, s.frames.size()) << params;
    }
}

TEST(H264PipelineTest, WorkersDecodeTheSamePicturesAsOneThread) {
    struct Case {
        int width, height;
        const char* params;
        int32_t batch;
    };
    for (const Case& c : {Case{352, 288, "keyint=1:slices=4:deblock=-2,1", 0}, Case{176, 144, "keyint=1:slice-max-size=300", 7},
                          Case{352, 288, "keyint=1:qp=40:no-deblock=1:constrained-intra=1", 32}}) {
        const CodedStream s = codeStream(c.width, c.height, 2, c.params);
        if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
        ProcessorInfo cpu;
        cpu.processorCount = 4;
        void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, TestThreadServices::table());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(TestThreadServices::liveThreads(), 3u);
        auto& decoder = *static_cast<CDecoderH264*>(handle);
        EXPECT_EQ(decoder.threaded, 1);
        std::vector<std::string> pictures;
        for (const auto& nal : s.nals) {
            H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            H264OutputPicture* out = nullptr;
            h264DecoderApi.decode(handle, &in, &out);
            if (out) pictures.push_back(toI420(*out));
            if ((nal[0] & 0x1F) == 8) h264DecoderApi.setBatchCapacity(handle, c.batch);
        }
        expectSamePictures(pictures, s);
        h264DecoderApi.destroy(handle);
        EXPECT_EQ(TestThreadServices::liveThreads(), 0u) << "destroying the decoder stops its workers";
    }
}

TEST(H264PipelineTest, WorkersConcealACutSliceLikeOneThread) {
    const DamagedStream d = damagedStream();
    if (d.coded.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    ASSERT_FALSE(d.nals.empty());
    ProcessorInfo cpu;
    cpu.processorCount = 4;
    void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, TestThreadServices::table());
    std::vector<std::string> pictures;
    std::vector<int32_t> damage;
    for (const auto& nal : d.nals) {
        H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
        H264OutputPicture* out = nullptr;
        h264DecoderApi.decode(handle, &in, &out);
        if (out) {
            pictures.push_back(toI420(*out));
            damage.push_back(out->damage);
        }
    }
    h264DecoderApi.destroy(handle);
    expectConcealedSecondPicture(d, pictures, damage);
}

TEST(H264PipelineTest, BatchCapacityGrowsOnlyBetweenPictures) {
    ProcessorInfo cpu;
    cpu.processorCount = 2;
    void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, TestThreadServices::table());
    auto& d = *static_cast<CDecoderH264*>(handle);
    d.picWidthInMbs = 22;
    d.batchCapacity = 1;
    h264DecoderApi.setBatchCapacity(handle, 0);
    EXPECT_EQ(d.batchCapacity, 66u);
    h264DecoderApi.setBatchCapacity(handle, 32);
    EXPECT_EQ(d.batchCapacity, 66u);
    d.decodedMbCount = 5;
    h264DecoderApi.setBatchCapacity(handle, 200);
    EXPECT_EQ(d.batchCapacity, 66u);
    d.decodedMbCount = 0;
    h264DecoderApi.setBatchCapacity(handle, 200);
    EXPECT_EQ(d.batchCapacity, 200u);
    h264DecoderApi.destroy(handle);
}

} // namespace
} // namespace vq
