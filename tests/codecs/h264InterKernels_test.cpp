// The processor variants of the inter kernels against their portable members, and decoding with
// every feature setting.
#include "h264TestStreams.h"

#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264InterPrediction.h"
#include "codecs/h264/H264Transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

namespace vq {
namespace {

TEST(H264InterKernelsTest, EveryVariantGivesThePortableSamples) {
    const H264InterKernels portable = interKernelsFor(0);
    std::mt19937 rng(7);
    std::vector<uint8_t> src(64 * 40);
    for (uint32_t features : {1u, 4u, 5u}) {
        const H264InterKernels k = interKernelsFor(features);
        for (int round = 0; round < 200; ++round) {
            for (auto& v : src) v = uint8_t(rng());
            const int32_t stride = 17 + int32_t(rng() % 40);
            const int32_t h = 1 + int32_t(rng() % 16);
            const int32_t fx = int32_t(rng() % 8), fy = int32_t(rng() % 8);
            const int32_t w = int32_t(2u << (rng() % 3)); // 2, 4 or 8
            const uint8_t* at = src.data() + rng() % 8;
            uint8_t a[16 * 24] = {}, b[16 * 24] = {};
            portable.copy16(a, 24, at, stride, h);
            k.copy16(b, 24, at, stride, h);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "copy16, features " << features;
            portable.copy8(a, 24, at, stride, h);
            k.copy8(b, 24, at, stride, h);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "copy8, features " << features;
            portable.chromaBilinear(a, 24, at, stride, fx, fy, w, std::min(h, 8));
            k.chromaBilinear(b, 24, at, stride, fx, fy, w, std::min(h, 8));
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "chroma " << w << " wide at (" << fx << ", " << fy
                                                      << "), features " << features;
        }
    }
}

// The chroma members of every feature setting against the packed (SSE2) one at every fraction,
// width and height, on random samples and on the extremes of the samples; the two-plane member
// gives each plane's block.
TEST(H264InterKernelsTest, ChromaVariantsGiveThePackedSamplesAtEveryFraction) {
    const H264InterKernels packed = interKernelsFor(1);
    std::mt19937 rng(5);
    std::vector<uint8_t> src(16 * 12), second(16 * 12);
    for (uint32_t features : {0u, 1u, 4u, 5u}) {
        const H264InterKernels k = interKernelsFor(features);
        for (int fill = 0; fill < 3; ++fill) {
            for (auto& v : src) v = fill == 0 ? uint8_t(rng()) : fill == 1 ? 255 : (rng() & 1) ? 255 : 0;
            for (auto& v : second) v = fill == 1 ? 255 - uint8_t(rng() & 1) : uint8_t(rng());
            for (int32_t w : {2, 4, 8})
                for (int32_t h : {2, 4, 8})
                    for (int32_t f = 0; f < 64; ++f) {
                        uint8_t a[8 * 10], b[8 * 10];
                        std::memset(a, 7, sizeof a);
                        std::memset(b, 7, sizeof b);
                        packed.chromaBilinear(a, 10, src.data() + 1, 16, f & 7, f >> 3, w, h);
                        k.chromaBilinear(b, 10, src.data() + 1, 16, f & 7, f >> 3, w, h);
                        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << w << "x" << h << " at (" << (f & 7) << ", "
                                                                  << (f >> 3) << "), features " << features;
                        uint8_t c[8 * 10], d[8 * 10];
                        std::memset(c, 7, sizeof c);
                        std::memset(d, 7, sizeof d);
                        packed.chromaBilinear(c, 10, second.data() + 2, 16, f & 7, f >> 3, w, h);
                        std::memset(b, 7, sizeof b);
                        k.chromaBilinearPair(b, d, 10, src.data() + 1, second.data() + 2, 16, f & 7, f >> 3, w, h);
                        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "pair, first plane, " << w << "x" << h << " at ("
                                                                  << (f & 7) << ", " << (f >> 3) << "), features "
                                                                  << features;
                        ASSERT_EQ(0, std::memcmp(c, d, sizeof c)) << "pair, second plane, " << w << "x" << h
                                                                  << " at (" << (f & 7) << ", " << (f >> 3)
                                                                  << "), features " << features;
                    }
        }
    }
}

// The half-sample filters on random blocks of every width and height, at random strides and
// sample offsets, including the extremes of the samples (the sums' range ends).
TEST(H264InterKernelsTest, HalfSampleVariantsGiveThePortableSamples) {
    const H264InterKernels portable = interKernelsFor(0);
    std::mt19937 rng(11);
    std::vector<uint8_t> src(80 * 48);
    using Kernel = decltype(H264InterKernels::halfH);
    for (uint32_t features : {1u, 4u, 5u}) {
        const H264InterKernels k = interKernelsFor(features);
        const std::pair<Kernel, Kernel> kernels[] = {
            {portable.halfH, k.halfH}, {portable.halfV, k.halfV}, {portable.halfHV, k.halfHV}};
        for (int round = 0; round < 300; ++round) {
            const int mode = round % 3;
            for (auto& v : src) v = mode == 0 ? uint8_t(rng()) : (rng() & 1) ? 255 : 0;
            const int32_t stride = 24 + int32_t(rng() % 50);
            const int32_t w = int32_t(4u << (rng() % 3)), h = int32_t(4u << (rng() % 3));
            const uint8_t* at = src.data() + 2 * stride + 2 + rng() % 8;
            for (size_t n = 0; n < 3; ++n) {
                uint8_t a[16 * 20], b[16 * 20];
                std::memset(a, 0x5A, sizeof a);
                std::memset(b, 0x5A, sizeof b);
                kernels[n].first(a, 20, at, stride, w, h);
                kernels[n].second(b, 20, at, stride, w, h);
                ASSERT_EQ(0, std::memcmp(a, b, sizeof a))
                    << "kernel " << n << ", " << w << "x" << h << ", features " << features;
            }
        }
    }
}

// The transform-and-add kernels on random scaled blocks: small residuals, all-zero blocks, and
// coefficients at the ends of their range.
TEST(H264InterKernelsTest, TransformVariantsGiveThePortableSamples) {
    const H264TransformKernels portable = transformKernelsFor(0);
    std::mt19937 rng(5);
    for (uint32_t features : {1u, 4u, 5u}) {
        const H264TransformKernels k = transformKernelsFor(features);
        for (int round = 0; round < 400; ++round) {
            int16_t blocks[64];
            for (auto& v : blocks) {
                switch (round % 4) {
                case 0: v = int16_t(int32_t(rng() % 401) - 200); break;
                case 1: v = (rng() % 4) ? 0 : int16_t(int32_t(rng() % 41) - 20); break;
                case 2: v = (rng() & 1) ? 32767 : -32768; break;
                default: v = int16_t(rng()); break;
                }
            }
            if (round % 8 == 1) std::fill(blocks + 16, blocks + 32, int16_t(0));
            const int32_t stride = 8 + int32_t(rng() % 40);
            std::vector<uint8_t> a(size_t(stride) * 8), b;
            for (auto& v : a) v = uint8_t(rng());
            b = a;
            portable.add4x4(blocks, a.data(), stride);
            k.add4x4(blocks, b.data(), stride);
            ASSERT_EQ(a, b) << "one block, features " << features << ", round " << round;
            portable.addQuad(blocks, a.data(), stride);
            k.addQuad(blocks, b.data(), stride);
            ASSERT_EQ(a, b) << "four blocks, features " << features << ", round " << round;
        }
    }
}

// The per-macroblock edge filter on a macroblock amid its neighbours: smooth and noisy samples,
// random strengths (bS 4 on the macroblock edges or anywhere, bS 0 segments amid filtered ones),
// QPs and offsets; every variant gives the portable samples.
TEST(H264InterKernelsTest, EdgeFilterVariantsGiveThePortableSamples) {
    const H264DeblockMacroblockFn portable = deblockKernelFor(0);
    std::mt19937 rng(9);
    constexpr int32_t s = 48, cs = 24;
    for (uint32_t features : {1u, 4u, 5u}) {
        const H264DeblockMacroblockFn k = deblockKernelFor(features);
        // The last rounds give whole edges bS 4: those of an intra macroblock, or one edge of each
        // direction among others of random strengths.
        for (int round = 0; round < 800; ++round) {
            std::vector<uint8_t> luma(size_t(s) * 48), chroma(size_t(cs) * 24 * 2);
            const int32_t base = int32_t(rng() % 256), spread = 1 + int32_t(rng() % (round % 3 == 0 ? 256 : 12));
            for (auto& v : luma) v = uint8_t(std::clamp(base + int32_t(rng() % uint32_t(spread)) - spread / 2, 0, 255));
            for (auto& v : chroma) v = uint8_t(std::clamp(base + int32_t(rng() % uint32_t(spread)) - spread / 2, 0, 255));
            uint8_t bsV[16], bsH[16];
            for (int i = 0; i < 16; ++i) {
                bsV[i] = uint8_t(rng() % (round % 4 == 3 ? 5 : 4));
                bsH[i] = uint8_t(rng() % (round % 4 == 3 ? 5 : 4));
            }
            if (round % 4 == 1)
                for (int i : {0, 2, 8, 10}) bsV[i] = 4;
            if (round % 4 == 2)
                for (int i : {0, 1, 4, 5}) bsH[i] = 4;
            if (round % 5 == 0) std::fill(bsH, bsH + 16, uint8_t(0));
            if (round >= 600) {
                const int edgeV = int32_t(rng() % 4), edgeH = int32_t(rng() % 4);
                for (int i = 0; i < 16; ++i) {
                    if (round % 2 == 0) {
                        bsV[i] = (i & 3) ? 3 : 4;
                        bsH[i] = i >= 4 ? 3 : 4;
                    } else {
                        if ((i & 3) == edgeV) bsV[i] = 4;
                        if (i / 4 == edgeH) bsH[i] = 4;
                    }
                }
            }
            H264DeblockQp qp;
            qp.qp = int32_t(rng() % 52);
            qp.qpC = int32_t(rng() % 52);
            qp.leftQp = int32_t(rng() % 52);
            qp.leftQpC = int32_t(rng() % 52);
            qp.topQp = int32_t(rng() % 52);
            qp.topQpC = int32_t(rng() % 52);
            const int32_t offsetA = int32_t(rng() % 13) - 6, offsetB = int32_t(rng() % 13) - 6;
            std::vector<uint8_t> luma2 = luma, chroma2 = chroma;
            portable(bsV, bsH, luma.data() + 16 * s + 16, chroma.data() + 8 * cs + 8, chroma.data() + 24 * cs + 8 * cs + 8,
                     s, offsetA, offsetB, qp);
            k(bsV, bsH, luma2.data() + 16 * s + 16, chroma2.data() + 8 * cs + 8, chroma2.data() + 24 * cs + 8 * cs + 8, s,
              offsetA, offsetB, qp);
            ASSERT_EQ(luma, luma2) << "luma, features " << features << ", round " << round;
            ASSERT_EQ(chroma, chroma2) << "chroma, features " << features << ", round " << round;
        }
    }
}

// A plane that ends where the allocation ends (the last plane of a picture buffer): a block in
// its bottom-right corner reads no sample its zero fractions weigh zero, in every variant.
TEST(H264InterKernelsTest, ChromaBlocksAtThePlaneEndReadNothingBeyondIt) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(mapping);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0); // the guard behind the plane
    constexpr int32_t kW = 16, kH = 8;
    uint8_t* plane = base + page - kW * kH;
    for (int32_t i = 0; i < kW * kH; ++i) plane[i] = uint8_t(37 * i + 11);
    const H264InterKernels portable = interKernelsFor(0);
    for (uint32_t features : {0u, 1u, 4u, 5u}) {
        const H264InterKernels k = interKernelsFor(features);
        for (int32_t w : {2, 4, 8})
            for (int32_t h : {2, 4, 8})
                for (auto [fx, fy] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{0, 5}}) {
                    // The last sample the block weighs is the plane's last one.
                    const uint8_t* at = plane + (kH - h - (fy ? 1 : 0)) * kW + (kW - w - (fx ? 1 : 0));
                    uint8_t a[8 * 8] = {}, b[8 * 8] = {};
                    portable.chromaBilinear(a, 8, at, kW, fx, fy, w, h);
                    k.chromaBilinear(b, 8, at, kW, fx, fy, w, h);
                    EXPECT_EQ(0, std::memcmp(a, b, sizeof a))
                        << w << "x" << h << " at (" << fx << ", " << fy << "), features " << features;
                    uint8_t c[8 * 8] = {}, d[8 * 8] = {};
                    k.chromaBilinearPair(c, d, 8, at, at, kW, fx, fy, w, h);
                    EXPECT_EQ(0, std::memcmp(a, c, sizeof a)) << "pair, " << w << "x" << h << ", features " << features;
                    EXPECT_EQ(0, std::memcmp(a, d, sizeof a)) << "pair, " << w << "x" << h << ", features " << features;
                }
    }
    munmap(mapping, 2 * page);
}

TEST(H264InterKernelsTest, VectorsFarOutsideThePictureReadOnlyItsEdges) {
    // A 4x4 picture of distinct samples: a block far to the top-left is its top-left sample, one
    // far to the bottom-right its bottom-right sample, at every fraction.
    uint8_t plane[16];
    for (int i = 0; i < 16; ++i) plane[i] = uint8_t(10 * i + 5);
    const H264RefPlane ref{plane, 4, 4, 4};
    for (int32_t frac : {0, 1, 2, 3}) {
        uint8_t out[16 * 16];
        predictInterLuma(out, 16, ref, -4 * 2048 + frac, -4 * 2048 + frac, 16, 16);
        EXPECT_EQ(out[0], plane[0]);
        EXPECT_EQ(out[255], plane[0]);
        predictInterLuma(out, 16, ref, 4 * 2048 + frac, 4 * 2048 + frac, 16, 16);
        EXPECT_EQ(out[17], plane[15]);
        predictInterChroma(out, 16, ref, 8 * 2048 + frac, -8 * 2048 + frac, 8, 8);
        EXPECT_EQ(out[16 + 7], plane[3]);
    }
}

// A partition read in place (inside the planes with the filters' margins) or through the clamped
// window (near and beyond their edges) gives the samples of the per-plane predictions, for every
// size, fraction and position around the edges, with the processor's kernels.
TEST(H264InterKernelsTest, PartitionsEqualThePerPlanePredictionsInsideAndAtTheEdges) {
    constexpr int32_t kW = 48, kH = 32, kStride = 64;
    std::mt19937 rng(11);
    std::vector<uint8_t> luma(kStride * kH), u(kStride / 2 * kH / 2), v(kStride / 2 * kH / 2);
    for (auto* plane : {&luma, &u, &v})
        for (auto& s : *plane) s = uint8_t(rng());
    const H264RefPicture ref{{luma.data(), kStride, kW, kH},
                             {u.data(), kStride / 2, kW / 2, kH / 2},
                             {v.data(), kStride / 2, kW / 2, kH / 2}};
    for (uint32_t features : {0u, 1u, 4u, 5u}) {
        selectInterKernels(features);
        for (int32_t size : {16, 8, 4})
            for (int32_t x = 0; x + size <= kW; x += size)
                for (int32_t y = 0; y + size <= kH; y += size)
                    for (int32_t mvx : {-83, -9, -5, 0, 1, 2, 3, 6, 7, 13, 22, 75})
                        for (int32_t mvy : {-70, -10, -3, 0, 2, 5, 9, 14, 31, 66}) {
                            uint8_t a[16 * 16], b[16 * 16], au[8 * 8], bu[8 * 8], av[8 * 8], bv[8 * 8];
                            predictInterPartition(a, au, av, 16, 8, ref, x, y, mvx, mvy, size);
                            predictInterLuma(b, 16, ref.luma, 4 * x + mvx, 4 * y + mvy, size, size);
                            predictInterChroma(bu, 8, ref.u, 4 * x + mvx, 4 * y + mvy, size / 2, size / 2);
                            predictInterChroma(bv, 8, ref.v, 4 * x + mvx, 4 * y + mvy, size / 2, size / 2);
                            for (int32_t r = 0; r < size; ++r)
                                ASSERT_EQ(0, std::memcmp(a + 16 * r, b + 16 * r, size_t(size)))
                                    << size << " at (" << x << ", " << y << ") vector (" << mvx << ", " << mvy
                                    << "), features " << features;
                            for (int32_t r = 0; r < size / 2; ++r) {
                                ASSERT_EQ(0, std::memcmp(au + 8 * r, bu + 8 * r, size_t(size / 2))) << "u, " << size;
                                ASSERT_EQ(0, std::memcmp(av + 8 * r, bv + 8 * r, size_t(size / 2))) << "v, " << size;
                            }
                        }
    }
    selectInterKernels(0);
}

TEST(H264InterKernelsTest, EveryFeatureSettingDecodesTheSamePictures) {
    if (!test::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg with libx264 is not available";
    const auto nals = test::x264Stream(176, 144, 10, "baseline");
    ASSERT_FALSE(nals.empty());
    std::vector<std::string> first;
    for (uint32_t features : {0u, 1u, 4u, 5u, 0x105u}) {
        ProcessorInfo cpu;
        cpu.features = features;
        void* handle = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, nullptr);
        ASSERT_NE(handle, nullptr);
        std::vector<std::string> pictures;
        for (const auto& nal : nals) {
            H264InputBuffer in{nal.data(), int32_t(nal.size()), 0};
            H264OutputPicture* out = nullptr;
            h264DecoderApi.decode(handle, &in, &out);
            if (!out) continue;
            std::string samples;
            for (int i = 0; i < 3; ++i)
                for (int y = 0; y < out->planes[i].height; ++y)
                    samples.append(reinterpret_cast<const char*>(out->planes[i].pixels + ptrdiff_t(y) * out->planes[i].stride),
                                   size_t(out->planes[i].width));
            pictures.push_back(samples);
        }
        h264DecoderApi.destroy(handle);
        ASSERT_EQ(pictures.size(), 10u) << "features " << features;
        if (first.empty()) first = pictures;
        EXPECT_TRUE(pictures == first) << "features " << features;
    }
}

} // namespace
} // namespace vq
