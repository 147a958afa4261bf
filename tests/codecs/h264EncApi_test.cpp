// The encoder's table: options, formats, picture sizes, NAL framing, IDR requests, set-up and the
// worker coders.
#include "h264EncTestUtil.h"
#include "h264TestStreams.h"

#include "codecs/h264/BitReader.h"
#include "codecs/h264/H264EncoderState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vq {
namespace {

using test::EncodedPicture;
using test::TestEncoder;

// A smooth moving picture of the given size, without ffmpeg.
std::string syntheticPicture(int w, int h, int frame) {
    std::string s(size_t(w) * h * 3 / 2, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s[size_t(y) * w + x] = char((x * 3 + y * 2 + frame * 5) & 0xFF);
    for (size_t i = size_t(w) * h; i < s.size(); ++i) s[i] = char(100 + (i % 37));
    return s;
}

TEST(H264EncApiTest, OptionsReadBackAsStored) {
    TestEncoder enc;
    struct Case {
        int32_t code, initial, set, read;
    };
    const Case cases[] = {
        {101, 20, 51, 51},       {102, 85, 150, 150}, {103, 1, 0, 0},      {104, 1, 4, 1},
        {200, 1, 0, 0},          {201, 384000, 64000, 64000},             {202, 1, 0, 0},
        {250, 0, 77, 0},         {251, 32, 3, 3},     {300, 1, 0, 0},      {301, 1, 0, 0},
        {302, 1, 0, 0},          {303, 1, 0, 0},      {400, 0, 5, 1},      {401, 1200, 1400, 1400},
        {402, 0, 12, 12},
    };
    for (const Case& c : cases) EXPECT_EQ(enc.get(c.code), c.initial) << c.code;
    for (const Case& c : cases) {
        enc.set(c.code, c.set);
        EXPECT_EQ(enc.get(c.code), c.read) << c.code;
    }
    enc.set(100, 77);
    EXPECT_EQ(enc.get(100), -12345) << "unknown codes leave the value unwritten";
    EXPECT_EQ(enc.get(999), -12345);
    for (const Case& c : cases) EXPECT_EQ(enc.get(c.code), c.read) << "after 100: " << c.code;
}

TEST(H264EncApiTest, NullHandleAndFixedAnswers) {
    int32_t v = 5;
    EXPECT_EQ(h264EncoderApi.setOption(nullptr, 101, 30), 0);
    EXPECT_EQ(h264EncoderApi.getOption(nullptr, 101, &v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(h264EncoderApi.restart(nullptr), 0);
    EXPECT_EQ(h264EncoderApi.destroy(nullptr), 0);
    int32_t type = 9;
    H264NalUnitNode* list = nullptr;
    H264EncoderPicture* recon = nullptr;
    EXPECT_EQ(h264EncoderApi.encodeFrame(nullptr, nullptr, 0, &type, &list, &recon), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(h264EncoderApi.getInputFormats(nullptr, 0), 1);
    H264BufferInfo info;
    h264EncoderApi.getBufferInfo(176, 144, &info);
    EXPECT_EQ(info.value0, 1000);
    EXPECT_EQ(info.value1, 0);
    EXPECT_EQ(info.value2, 176 * 144 * 10);
    int32_t a = 0, b = 0, c = 0, d = 0;
    h264EncoderApi.getVersion(1, &a, &b, &c, &d);
    EXPECT_EQ((std::vector<int32_t>{a, b, c, d}), (std::vector<int32_t>{1, 2, 0, 6}));
}

TEST(H264EncApiTest, StartCodesAndHeadroomFrameEveryUnit) {
    const std::string picture = syntheticPicture(48, 32, 0);
    TestEncoder plain, framed;
    plain.set(400, 1);
    framed.set(400, 0);
    framed.set(402, 12);
    const EncodedPicture a = plain.encode(picture, 48, 32);
    const EncodedPicture b = framed.encode(picture, 48, 32);
    ASSERT_EQ(a.nals.size(), b.nals.size());
    ASSERT_EQ(a.nals.size(), 3u) << "SPS, PPS and one IDR slice";
    for (size_t i = 0; i < a.nals.size(); ++i) {
        ASSERT_EQ(b.nals[i].size(), a.nals[i].size() + 16);
        EXPECT_EQ(std::vector<uint8_t>(b.nals[i].begin() + 12, b.nals[i].begin() + 16),
                  (std::vector<uint8_t>{0, 0, 0, 1}));
        EXPECT_TRUE(std::equal(a.nals[i].begin(), a.nals[i].end(), b.nals[i].begin() + 16));
    }
    EXPECT_EQ(a.nals[2][0], 0x25);
}

TEST(H264EncApiTest, PicturesBelowOneMacroblockAreNotCoded) {
    TestEncoder enc;
    const std::string small = syntheticPicture(15, 40, 0);
    EXPECT_EQ(enc.encode(small, 15, 40).frameType, kH264EncNoPicture);
    EXPECT_EQ(enc.encode(syntheticPicture(40, 8, 0), 40, 8).frameType, kH264EncNoPicture);
    const EncodedPicture p = enc.encode(syntheticPicture(40, 40, 0), 40, 40);
    EXPECT_EQ(p.frameType, kH264EncIdrPicture);
    EXPECT_EQ(p.width, 32u);
    EXPECT_EQ(p.height, 32u);
    EXPECT_EQ(p.pitch, 64u);
}

// An odd-sized picture in a block of exactly its size (chroma width / 2 x height / 2): nothing
// beyond it is read, and the coded part comes back close to the source.
TEST(H264EncApiTest, OddSizesAreReadWithinTheCallersBlock) {
    const int w = 33, h = 35;
    const std::string full = syntheticPicture(w, h, 0);
    std::vector<uint8_t> exact(size_t(w * h + 2 * (w / 2) * (h / 2)));
    std::copy(full.begin(), full.begin() + ptrdiff_t(exact.size()), exact.begin());
    TestEncoder enc;
    enc.set(200, 0);
    enc.set(251, 10);
    H264EncoderPlane planes[3] = {};
    planes[0].pixels = exact.data();
    H264EncoderPicture in;
    in.planes = planes;
    in.width = w;
    in.height = h;
    int32_t type = 0;
    H264NalUnitNode* list = nullptr;
    H264EncoderPicture* recon = nullptr;
    h264EncoderApi.encodeFrame(enc.handle, &in, 0, &type, &list, &recon);
    ASSERT_EQ(type, kH264EncIdrPicture);
    ASSERT_NE(recon, nullptr);
    EXPECT_EQ(recon->width, 32u);
    EXPECT_EQ(recon->height, 32u);
    EXPECT_EQ(recon->fourcc, kFourccI420);
    EXPECT_EQ(recon->planeCount, 3u);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            EXPECT_NEAR(recon->planes[0].pixels[y * int(recon->planes[0].pitch) + x], exact[size_t(y * w + x)], 3);
    const size_t cb = size_t(w * h), cr = cb + size_t((w / 2) * (h / 2));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const size_t at = size_t(y * (w / 2) + x);
            EXPECT_NEAR(recon->planes[1].pixels[y * int(recon->planes[1].pitch) + x], exact[cb + at], 3);
            EXPECT_NEAR(recon->planes[2].pixels[y * int(recon->planes[2].pitch) + x], exact[cr + at], 3);
        }
}

// The reconstruction's margins hold copies of the nearest picture sample, for the smallest
// picture and a wider one.
TEST(H264EncApiTest, ReconstructedPicturesHaveExtendedBorders) {
    for (auto [w, h] : {std::pair{16, 16}, std::pair{48, 32}}) {
        TestEncoder enc;
        enc.set(200, 0);
        H264EncoderPlane planes[3] = {};
        const std::string source = syntheticPicture(w, h, 3);
        planes[0].pixels = reinterpret_cast<uint8_t*>(const_cast<char*>(source.data()));
        H264EncoderPicture in;
        in.planes = planes;
        in.width = uint32_t(w);
        in.height = uint32_t(h);
        int32_t type = 0;
        H264NalUnitNode* list = nullptr;
        H264EncoderPicture* recon = nullptr;
        h264EncoderApi.encodeFrame(enc.handle, &in, 0, &type, &list, &recon);
        ASSERT_NE(recon, nullptr);
        for (int i = 0; i < 3; ++i) {
            const int m = i ? 8 : 16, pw = i ? w / 2 : w, ph = i ? h / 2 : h;
            const int32_t pitch = int32_t(recon->planes[i].pitch);
            ASSERT_EQ(pitch, pw + 2 * m);
            const uint8_t* p = recon->planes[i].pixels;
            for (int y = -m; y < ph + m; ++y)
                for (int x = -m; x < pw + m; ++x) {
                    const int ny = std::clamp(y, 0, ph - 1), nx = std::clamp(x, 0, pw - 1);
                    ASSERT_EQ(p[y * pitch + x], p[ny * pitch + nx]) << "plane " << i << " at " << x << "," << y;
                }
        }
    }
}

// frame_num and idr_pic_id of a slice NAL unit (without start code).
std::pair<uint32_t, uint32_t> frameNumAndIdrId(const std::vector<uint8_t>& nal) {
    BitReader r;
    r.alloc(uint32_t(nal.size()) + 64);
    r.loadNalPayload(nal.data() + 1, uint32_t(nal.size() - 1));
    r.readUe(); // first_mb_in_slice
    r.readUe(); // slice_type
    r.readUe(); // pic_parameter_set_id
    const uint32_t frameNum = r.readBits(8);
    const uint32_t idrId = (nal[0] & 0x1F) == 5 ? r.readUe() : 0xFFFFFFFF;
    r.free();
    return {frameNum, idrId};
}

TEST(H264EncApiTest, IdrRequestsSizeChangesAndFrameNumbers) {
    TestEncoder enc;
    enc.set(400, 1);
    std::vector<EncodedPicture> p;
    p.push_back(enc.encode(syntheticPicture(64, 48, 0), 64, 48));
    p.push_back(enc.encode(syntheticPicture(64, 48, 1), 64, 48));
    p.push_back(enc.encode(syntheticPicture(64, 48, 2), 64, 48, kH264EncForceIdr));
    p.push_back(enc.encode(syntheticPicture(64, 48, 3), 64, 48, kH264EncForceIdr));
    p.push_back(enc.encode(syntheticPicture(64, 48, 4), 64, 48));
    p.push_back(enc.encode(syntheticPicture(48, 32, 5), 48, 32)); // smaller: buffers stay, IDR again
    const int32_t types[] = {1, 2, 1, 1, 2, 1};
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].frameType, types[i]) << i;
    EXPECT_EQ(p[1].nals.size(), 1u) << "a P picture sends no parameter sets";
    EXPECT_EQ(p[1].nals[0][0], 0x21);
    EXPECT_EQ(p[2].nals.size(), 3u);
    EXPECT_EQ(frameNumAndIdrId(p[1].nals[0]).first, 1u);
    const auto a = frameNumAndIdrId(p[2].nals[2]), b = frameNumAndIdrId(p[3].nals[2]);
    EXPECT_EQ(a.first, 0u);
    EXPECT_EQ(b.first, 0u);
    EXPECT_EQ(b.second, a.second + 1);
    EXPECT_EQ(frameNumAndIdrId(p[4].nals[0]).first, 1u);
    EXPECT_EQ(p[5].nals.size(), 3u);
    EXPECT_EQ(p[5].width, 48u);
    EXPECT_EQ(p[5].pitch, 80u);
    const auto& e = *static_cast<H264EncoderState*>(enc.handle);
    EXPECT_EQ(e.allocatedWidth, 64);
    EXPECT_EQ(e.allocatedHeight, 48);
    EXPECT_EQ(e.mbColumns, 3);
    EXPECT_EQ(e.macroblockCount, size_t(5 * 4));
    // The stream with both sizes decodes in our decoder to the reconstructions.
    const std::vector<std::string> decoded = test::decodeWithOurs(p);
    ASSERT_GE(decoded.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(decoded[i] == p[i].reconstruction) << i;
}

TEST(H264EncApiTest, RateOptionsReachEveryCodersRateControl) {
    TestEncoder enc;
    enc.set(400, 1);
    enc.set(202, 0);
    const auto& e = *static_cast<H264EncoderState*>(enc.handle);
    const FrameRateControl& rc = e.coders[0].rate;
    enc.encode(syntheticPicture(176, 144, 0), 176, 144, 0, 1000);
    enc.encode(syntheticPicture(176, 144, 1), 176, 144, 0, 1040);
    EXPECT_EQ(rc.pictureCount, 2u);
    EXPECT_EQ(rc.bitRate, 384000u);
    struct Case {
        int32_t quality, ceiling;
    };
    for (const Case& c : {Case{0, 25}, Case{60, 40}, Case{150, 50}, Case{-3, 25}}) {
        enc.set(102, c.quality);
        EXPECT_EQ(rc.qpCeiling, c.ceiling) << c.quality;
    }
    enc.set(201, 128000);
    EXPECT_EQ(rc.bitRate, 128000u);
    EXPECT_EQ(rc.bufferSize, 25600u);
    EXPECT_EQ(rc.pictureCount, 2u) << "a new bit rate keeps the counts";
    // A timestamp that goes backwards starts the rate control again before the picture.
    enc.encode(syntheticPicture(176, 144, 2), 176, 144, 0, 500);
    EXPECT_EQ(rc.pictureCount, 1u);
    // Rate control off: quality no longer reaches the ceiling; on again: initialised afresh.
    enc.set(200, 0);
    enc.set(102, 0);
    EXPECT_EQ(rc.qpCeiling, 50);
    enc.set(200, 1);
    EXPECT_EQ(rc.pictureCount, 0u);
}

std::vector<std::string>& traceLines() {
    static std::vector<std::string> lines;
    return lines;
}

TEST(H264EncApiTest, SetUpIsTraced) {
    traceLines().clear();
    h264DecSetTraceSink([](int32_t, const char* line) { traceLines().push_back(line); });
    {
        TestEncoder enc;
        enc.encode(syntheticPicture(100, 50, 0), 100, 50);
    }
    h264DecSetTraceSink(nullptr);
    std::string all;
    for (const auto& l : traceLines()) all += l;
    EXPECT_NE(all.find("ved264enc"), std::string::npos) << all;
    EXPECT_NE(all.find("Multi-threaded encoding is disabled"), std::string::npos) << all;
    EXPECT_NE(all.find("Incoming Video : 100x50, encoded video : 96x48"), std::string::npos) << all;
}

TEST(H264EncApiTest, WorkerCodersShareTheRowsAndTheStreamStaysTheSame) {
    const int w = 352, h = 288;
    ProcessorInfo cpu;
    cpu.processorCount = 4;
    std::vector<EncodedPicture> threaded, single;
    {
        TestEncoder enc(cpu, test::TestThreadServices::table());
        enc.set(400, 1);
        enc.set(401, 60000);
        enc.set(200, 0);
        EXPECT_EQ(enc.get(104), 4);
        EXPECT_EQ(test::TestThreadServices::liveThreads(), 4u);
        for (int i = 0; i < 3; ++i) threaded.push_back(enc.encode(syntheticPicture(w, h, i), w, h));
        EXPECT_EQ(enc.get(104), 2) << "two bands of at least 144 rows";
        EXPECT_EQ(test::TestThreadServices::liveThreads(), 2u);
        enc.encode(syntheticPicture(704, 576, 0), 704, 576);
        EXPECT_EQ(enc.get(104), 2) << "a larger picture does not raise the count again";
        enc.set(104, 1);
        EXPECT_EQ(enc.get(104), 1);
        EXPECT_EQ(test::TestThreadServices::liveThreads(), 0u);
        enc.set(104, 3);
        EXPECT_EQ(enc.get(104), 3);
        enc.set(104, 5);
        EXPECT_EQ(enc.get(104), 3) << "not more coders than processors";
    }
    EXPECT_EQ(test::TestThreadServices::liveThreads(), 0u) << "destroying the encoder stops its workers";
    {
        TestEncoder enc(cpu); // no thread services: one coder
        enc.set(400, 1);
        enc.set(401, 60000);
        enc.set(200, 0);
        EXPECT_EQ(enc.get(104), 1);
        enc.set(104, 2);
        EXPECT_EQ(enc.get(104), 1);
        for (int i = 0; i < 3; ++i) single.push_back(enc.encode(syntheticPicture(w, h, i), w, h));
    }
    // Each band is a slice of its own; one coder codes the picture as one slice.
    EXPECT_EQ(threaded[0].nals.size(), 2u + 2);
    EXPECT_EQ(single[0].nals.size(), 2u + 1);
    EXPECT_EQ(threaded[1].nals.size(), 2u);
    EXPECT_EQ(single[1].nals.size(), 1u);
    // Both streams decode to their own reconstructions.
    for (const auto* stream : {&threaded, &single}) {
        const std::vector<std::string> decoded = test::decodeWithOurs(*stream);
        ASSERT_GE(decoded.size(), 2u);
        for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(decoded[i] == (*stream)[i].reconstruction) << i;
    }
}

} // namespace
} // namespace vq
