// IPPP streams made by ffmpeg with libx264, decoded NAL unit by NAL unit and compared sample for
// sample with ffmpeg's own decoding of the same stream.
#include "h264TestStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <unistd.h>

// The sanitizers' allocators tell every allocation to a hook; the plain build has none to ask.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQ_ALLOCATION_HOOKS 1
#endif
#endif
#if defined(VQ_ALLOCATION_HOOKS)
// The sanitizer runtimes' interface (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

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

using test::toI420;

// Index of the first sample that differs, or -1.
long firstDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return long(i);
    return -1;
}

// The picture's top left width x height samples (chroma halved) as I420: the decoder hands out the
// whole macroblock size and leaves cropping to the caller.
std::string croppedI420(const H264OutputPicture& p, int width, int height) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const H264PlaneDesc& plane = p.planes[i];
        const int w = std::min(plane.width, i ? width / 2 : width), h = std::min(plane.height, i ? height / 2 : height);
        for (int y = 0; y < h; ++y)
            out.append(reinterpret_cast<const char*>(plane.pixels + ptrdiff_t(y) * plane.stride), size_t(w));
    }
    return out;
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
    // The portable kernels, the SSE2 ones, then those with the 8-wide and chroma members too
    // (the wide chroma member where the processor has AVX2); the last also through the worker
    // pipeline (four processors).
    struct Run {
        uint32_t features;
        bool workers;
    };
    for (const Run run : {Run{0, false}, Run{4, false}, Run{5, false}, Run{5, true}}) {
        ProcessorInfo cpu;
        cpu.features = run.features;
        cpu.processorCount = run.workers ? 4 : 1;
        void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu,
                                             run.workers ? test::TestThreadServices::table() : nullptr);
        ASSERT_NE(handle, nullptr);
        size_t n = 0;
        for (const auto& nal : s.nals) {
            H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            H264OutputPicture* picture = nullptr;
            h264DecoderApi.decode(handle, &in, &picture);
            if (!picture) continue;
            if (n >= s.frames.size()) {
                ADD_FAILURE() << "more pictures than ffmpeg decoded";
                break;
            }
            const long at = firstDifference(croppedI420(*picture, c.width, c.height), s.frames[n]);
            EXPECT_EQ(at, -1) << "picture " << n << " differs first at sample " << at << ", features " << run.features
                              << (run.workers ? ", workers" : ", one thread");
            EXPECT_EQ(picture->damage, 0) << "picture " << n;
            ++n;
        }
        h264DecoderApi.destroy(handle);
        EXPECT_EQ(n, s.frames.size()) << (run.workers ? "workers" : "one thread");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Baseline, H264PPictureStreamTest,
    ::testing::Values(
        PCase{"OneReference16x16", 176, 144, 8, "-x264-params keyint=60:ref=1:partitions=none:no-deblock=1"},
        PCase{"SmallPartitions", 176, 144, 8, "-x264-params keyint=60:ref=3:partitions=p8x8,p4x4,i4x4:no-deblock=1"},
        PCase{"FourReferencesDeblocked", 352, 288, 60, "-x264-params keyint=60:ref=4:partitions=all"},
        PCase{"ThreeSlicesQp30", 352, 288, 60, "-x264-params keyint=60:ref=4:slices=3:deblock=-1,-1:qp=30"},
        PCase{"SlicesOf700Bytes", 352, 288, 60, "-x264-params keyint=60:ref=2:slice-max-size=700"},
        PCase{"IntraRefresh", 352, 288, 60, "-x264-params keyint=15:intra-refresh=1:ref=1"},
        PCase{"Hd720ThreeReferences", 1280, 720, 120, "-b:v 3M -x264-params keyint=250:ref=3"},
        PCase{"VgaFourSlicesQp18", 640, 480, 24, "-x264-params keyint=12:ref=2:slices=4:qp=18:partitions=all"},
        PCase{"Qp44MostlySkipped", 176, 144, 30, "-x264-params keyint=30:ref=3:qp=44:partitions=all"},
        PCase{"Hd720EightSlicesQp22", 1280, 720, 16, "-x264-params keyint=8:ref=2:slices=8:qp=22"},
        PCase{"Wide848SlicesOf1200BytesQp34", 848, 480, 20, "-x264-params keyint=10:ref=3:slice-max-size=1200:qp=34"},
        PCase{"Cropped200x120TwelveSlicesQp16", 200, 120, 20, "-x264-params keyint=20:ref=2:slices=12:qp=16:partitions=all"},
        PCase{"Qcif45SlicesQp38", 176, 144, 20, "-x264-params keyint=20:ref=1:slices=45:qp=38:deblock=2,2"}),
    [](const ::testing::TestParamInfo<PCase>& info) { return std::string(info.param.name); });

TEST(H264PPictureConcealTest, LostSlicesDamagePPicturesAndTheNextIdrIsExact) {
    // Every 10th slice of the first group of pictures is lost; the group after the next IDR
    // picture must decode exactly again.
    const int kGroup = 10;
    const PStream s = codePStream(352, 288, 2 * kGroup, "-x264-params keyint=10:min-keyint=10:scenecut=0:ref=3:slices=4");
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    ASSERT_EQ(s.frames.size(), size_t(2 * kGroup));
    std::vector<std::vector<uint8_t>> kept;
    int slices = 0, idrs = 0;
    for (const auto& nal : s.nals) {
        const int type = nal[0] & 0x1F;
        idrs += type == 5 && (kept.empty() || (kept.back()[0] & 0x1F) != 5);
        if ((type == 1 || type == 5) && idrs < 2 && ++slices % 10 == 0) continue;
        kept.push_back(nal);
    }
    ASSERT_EQ(idrs, 2);
    TestDecoder decoder;
    std::vector<std::string> pictures;
    int32_t worstDamage = 0;
    std::vector<int32_t> damage;
    for (const auto& nal : kept) {
        decoder.decode(nal);
        if (!decoder.picture) continue;
        pictures.push_back(toI420(*decoder.picture));
        damage.push_back(decoder.picture->damage);
        worstDamage = std::max(worstDamage, decoder.picture->damage);
    }
    EXPECT_GT(worstDamage, 0);
    ASSERT_GE(pictures.size(), size_t(kGroup));
    for (size_t i = 0; i < size_t(kGroup); ++i) {
        const size_t ours = pictures.size() - kGroup + i;
        EXPECT_EQ(firstDifference(pictures[ours], s.frames[size_t(kGroup) + i]), -1) << "picture " << kGroup + i;
        EXPECT_EQ(damage[ours], 0) << "picture " << kGroup + i;
    }
}

// The pipeline fills each picture's margins as its rows become final, the single thread after the
// picture: every decoded picture's whole sample area, margins included, is the same both ways.
TEST(H264PPicturePipelineTest, PicturesAndTheirMarginsEqualTheSingleThreads) {
    const PStream s = codePStream(352, 288, 12, "-x264-params keyint=6:ref=2:slices=3:partitions=all");
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    void* handles[2];
    for (int k = 0; k < 2; ++k) {
        ProcessorInfo cpu;
        cpu.features = 5;
        cpu.processorCount = k ? 4 : 1;
        handles[k] = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, k ? test::TestThreadServices::table() : nullptr);
        ASSERT_NE(handles[k], nullptr);
    }
    int compared = 0;
    for (const auto& nal : s.nals) {
        H264OutputPicture* out[2] = {nullptr, nullptr};
        for (int k = 0; k < 2; ++k) {
            H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            h264DecoderApi.decode(handles[k], &in, &out[k]);
        }
        ASSERT_EQ(out[0] != nullptr, out[1] != nullptr);
        if (!out[0]) continue;
        const VED264DEC_CImage* one = static_cast<CDecoderH264*>(handles[0])->currentPicture;
        const VED264DEC_CImage* four = static_cast<CDecoderH264*>(handles[1])->currentPicture;
        ASSERT_TRUE(one && four && one->samples && four->samples);
        ASSERT_EQ(one->sampleBytes(), four->sampleBytes());
        EXPECT_EQ(std::memcmp(one->samples, four->samples, one->sampleBytes()), 0) << "picture " << compared;
        ++compared;
    }
    EXPECT_EQ(compared, 12);
    for (void* h : handles) h264DecoderApi.destroy(h);
}

// The stream with each picture's slices in another order; reordered counts the slices moved.
// Slices of one picture are consecutive; a slice starting at macroblock 0 begins the next.
std::vector<std::vector<uint8_t>> shuffleSlices(const std::vector<std::vector<uint8_t>>& nals, size_t& reordered) {
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> shuffled;
    std::vector<std::vector<uint8_t>> picture;
    auto flush = [&] {
        std::vector<size_t> order(picture.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), random);
        if (std::is_sorted(order.begin(), order.end())) std::reverse(order.begin(), order.end());
        for (size_t k = 0; k < order.size(); ++k) {
            shuffled.push_back(picture[order[k]]);
            reordered += order[k] != k;
        }
        picture.clear();
    };
    for (const auto& nal : nals) {
        const int type = nal[0] & 0x1F;
        if (type != 1 && type != 5) {
            flush();
            shuffled.push_back(nal);
            continue;
        }
        if (nal[1] & 0x80) flush(); // first_mb_in_slice 0
        picture.push_back(nal);
    }
    flush();
    return shuffled;
}

// The slices of each picture fed in another order (RTP reordering, arbitrary slice order): every
// picture equals the in-order decoding, intact, on one thread and through the worker pipeline.
TEST(H264PPictureReorderTest, ReorderedSlicesDecodeEqualToInOrder) {
    const char* const cases[] = {
        "-x264-params keyint=30:ref=2:slices=4:partitions=all",
        "-x264-params keyint=30:ref=3:slices=5:deblock=1,1",
        "-x264-params keyint=30:ref=2:slice-max-size=500:qp=26",
    };
    for (const char* options : cases) {
        const PStream s = codePStream(352, 288, 12, options);
        if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
        ASSERT_EQ(s.frames.size(), 12u);
        size_t reordered = 0;
        const std::vector<std::vector<uint8_t>> shuffled = shuffleSlices(s.nals, reordered);
        ASSERT_GT(reordered, 12u) << options;
        for (bool workers : {false, true}) {
            ProcessorInfo cpu;
            cpu.processorCount = workers ? 4 : 1;
            cpu.features = 5;
            void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu,
                                                 workers ? test::TestThreadServices::table() : nullptr);
            ASSERT_NE(handle, nullptr);
            size_t n = 0;
            for (const auto& nal : shuffled) {
                H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
                H264OutputPicture* out = nullptr;
                h264DecoderApi.decode(handle, &in, &out);
                if (!out) continue;
                ASSERT_LT(n, s.frames.size());
                const long at = firstDifference(toI420(*out), s.frames[n]);
                EXPECT_EQ(at, -1) << options << ": picture " << n << " differs first at sample " << at
                                  << (workers ? ", workers" : ", one thread");
                EXPECT_EQ(out->damage, 0) << options << ": picture " << n;
                ++n;
            }
            h264DecoderApi.destroy(handle);
            EXPECT_EQ(n, s.frames.size()) << options;
        }
    }
}

// Records carry their slice as a stamp that each picture moves past; when the stamps reach the
// top of their range they start again from zero and every record is cleared once. Reordered
// slices look at records of the picture before (a slice that starts on a macroblock decoded in
// this picture begins the next one), so a record the wrap left stamped would break them.
TEST(H264PPictureReorderTest, SliceStampsWrapWithoutReviving) {
    const PStream s = codePStream(352, 288, 8, "-x264-params keyint=30:ref=2:slices=4:partitions=all");
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    ASSERT_EQ(s.frames.size(), 8u);
    size_t reordered = 0;
    const std::vector<std::vector<uint8_t>> shuffled = shuffleSlices(s.nals, reordered);
    for (bool workers : {false, true}) {
        ProcessorInfo cpu;
        cpu.processorCount = workers ? 4 : 1;
        cpu.features = 5;
        void* handle =
            h264DecoderApi.create(kFourccI420, 704, 576, &cpu, workers ? test::TestThreadServices::table() : nullptr);
        ASSERT_NE(handle, nullptr);
        CDecoderH264& d = *static_cast<CDecoderH264*>(handle);
        size_t n = 0;
        bool wrapped = false;
        for (const auto& nal : shuffled) {
            H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            H264OutputPicture* out = nullptr;
            h264DecoderApi.decode(handle, &in, &out);
            if (!out) continue;
            // Three fresh pictures from here the stamps start again.
            if (n == 0) d.sliceBase = std::numeric_limits<int32_t>::max() - 4 * int32_t(d.picSizeInMbs + 1) + 1;
            wrapped = wrapped || d.sliceBase < int32_t(d.picSizeInMbs + 1) * 8;
            ASSERT_LT(n, s.frames.size());
            const long at = firstDifference(toI420(*out), s.frames[n]);
            EXPECT_EQ(at, -1) << "picture " << n << " differs first at sample " << at
                              << (workers ? ", workers" : ", one thread");
            EXPECT_EQ(out->damage, 0) << "picture " << n;
            ++n;
        }
        h264DecoderApi.destroy(handle);
        EXPECT_EQ(n, s.frames.size());
        EXPECT_TRUE(wrapped);
    }
}

#if defined(VQ_ALLOCATION_HOOKS)
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};

void onAllocation(const volatile void*, size_t) {
    if (countAllocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
void onFree(const volatile void*) {}
#endif

// Once the first picture is out, the pictures and their references come from the pool and every
// buffer of the slices and macroblocks is kept: no picture after the first allocates.
TEST(H264PPictureAllocationTest, PicturesAfterTheFirstAllocateNothing) {
#if !defined(VQ_ALLOCATION_HOOKS)
    GTEST_SKIP() << "allocations are counted through the sanitizers' allocator hooks";
#else
    const PStream s = codePStream(352, 288, 30, "-x264-params keyint=12:ref=3:slices=3:partitions=all");
    if (s.nals.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree) != 0;
    ASSERT_TRUE(hooked);
    for (uint32_t features : {0u, 4u}) {
        TestDecoder decoder(features);
        size_t pictures = 0;
        long afterFirst = 0;
        for (const auto& nal : s.nals) {
            allocations = 0;
            countAllocations = pictures > 0;
            decoder.decode(nal);
            countAllocations = false;
            afterFirst += allocations;
            EXPECT_EQ(allocations, 0) << "NAL unit of type " << (nal[0] & 0x1F) << " after picture " << pictures
                                      << ", features " << features;
            if (decoder.picture) ++pictures;
        }
        EXPECT_EQ(pictures, s.frames.size());
        EXPECT_EQ(afterFirst, 0) << "features " << features;
    }
#endif
}

} // namespace
} // namespace vq
