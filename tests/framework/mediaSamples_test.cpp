#include "core/util/platform.h"
#include "framework/util/mediaSamples.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using samples = std::vector<int16_t>;

TEST(mediaSamples, videoFormatTable)
{
    const int widths[] = {128, 176, 352, 704, 1408, 320, 640, 800};
    const int heights[] = {96, 144, 288, 576, 1152, 240, 480, 600};
    for (int f = 1; f <= 8; ++f) {
        EXPECT_EQ(vq::videoFormatWidth(f), widths[f - 1]);
        EXPECT_EQ(vq::videoFormatHeight(f), heights[f - 1]);
        EXPECT_EQ(vq::videoFormatFromWidth(widths[f - 1]), f);
    }
    EXPECT_EQ(vq::videoFormatFromWidth(352), 3);
    EXPECT_EQ(vq::videoFormatFromWidth(360), 0);
    for (int f : {0, 9, -1}) {
        EXPECT_EQ(vq::videoFormatWidth(f), 0);
        EXPECT_EQ(vq::videoFormatHeight(f), 0);
    }
}

TEST(mediaSamples, fixedRatioUpsamplingInterpolatesAndRepeatsTheLastSample)
{
    struct {
        int factor;
        samples input, expected;
    } cases[] = {
        {2, {0, 100}, {0, 50, 100, 100}},
        {4, {0, 100}, {0, 25, 50, 75, 100, 100, 100, 100}},
        {6, {600, 600}, samples(12, 600)},
        // Truncation towards zero of negative values: (-1 * 1 + 0) / 2 is 0.
        {2, {-1, 0, -7}, {-1, 0, 0, -3, -7, -7}},
        {4, {5}, {5, 5, 5, 5}},
    };
    for (const auto& c : cases) {
        const int n = int(c.input.size());
        auto run = [&](const int16_t* in, int16_t* out) {
            return c.factor == 2 ? vq::upsampleBy2(in, out, n)
                 : c.factor == 4 ? vq::upsampleBy4(in, out, n) : vq::upsampleBy6(in, out, n);
        };
        samples out(c.expected.size(), 0x7777);
        EXPECT_EQ(run(c.input.data(), out.data()), c.factor * n);
        EXPECT_EQ(out, c.expected) << "factor " << c.factor;
        // In place: the buffer holds the input at its start and room for the result.
        samples inPlace = c.input;
        inPlace.resize(c.expected.size());
        EXPECT_EQ(run(inPlace.data(), inPlace.data()), c.factor * n);
        EXPECT_EQ(inPlace, c.expected) << "factor " << c.factor << " in place";
    }
    // A long block beyond the old work area (16,384 samples for a factor of 2) in place.
    samples ramp(40000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = int16_t(i % 2000);
    samples twice = ramp;
    twice.resize(ramp.size() * 2);
    ASSERT_EQ(vq::upsampleBy2(twice.data(), twice.data(), int(ramp.size())), 80000);
    for (size_t i = 0; i + 1 < ramp.size(); ++i) {
        ASSERT_EQ(twice[2 * i], ramp[i]);
        ASSERT_EQ(twice[2 * i + 1], int16_t((ramp[i] + ramp[i + 1]) / 2));
    }
    EXPECT_EQ(vq::upsampleBy2(ramp.data(), ramp.data(), 0), 0);
}

TEST(mediaSamples, downsamplingKeepsEvenPositions)
{
    samples s = {1, 2, 3, 4, 5};
    EXPECT_EQ(vq::downsampleBy2(s.data(), s.data(), 5), 3);
    EXPECT_EQ(samples(s.begin(), s.begin() + 3), (samples{1, 3, 5}));
}

TEST(mediaSamples, resampleByFactor)
{
    samples s = {10, 20, 30, 40};
    EXPECT_EQ(vq::resampleByFactor(s, 4, 1.0), 4);
    EXPECT_EQ(s, (samples{10, 20, 30, 40}));

    EXPECT_EQ(vq::resampleByFactor(s, 4, 2.0), 2);
    EXPECT_EQ(samples(s.begin(), s.begin() + 2), (samples{10, 30}));

    // Below 1 the vector grows to hold every repeated sample.
    samples t = {10, 20, 30};
    EXPECT_EQ(vq::resampleByFactor(t, 3, 0.5), 6);
    EXPECT_EQ(t, (samples{10, 10, 20, 20, 30, 30}));

    // 8 kHz into 48 kHz: step 5, ceil(2 * 30 / 5) = 12 samples.
    samples u = {7, 9};
    EXPECT_EQ(vq::resampleByFactor(u, 2, 1.0 / 6), 12);
    EXPECT_EQ(u, (samples{7, 7, 7, 7, 7, 7, 9, 9, 9, 9, 9, 9}));

    // A count that is not a multiple of the step: ceil(5 * 30 / 45) = 4.
    samples v = {1, 2, 3, 4, 5};
    EXPECT_EQ(vq::resampleByFactor(v, 5, 1.5), 4);
    EXPECT_EQ(samples(v.begin(), v.begin() + 4), (samples{1, 2, 4, 5}));

    // A factor below 1/30 would never advance: refused, samples untouched.
    samples w = {1, 2};
    for (double bad : {1.0 / 31, 0.0, -2.0})
        EXPECT_EQ(vq::resampleByFactor(w, 2, bad), 0) << bad;
    EXPECT_EQ(w, (samples{1, 2}));
    // A count beyond the samples given is refused too.
    EXPECT_EQ(vq::resampleByFactor(w, 3, 2.0), 0);
}

TEST(mediaSamples, noiseSpansItsLevel)
{
    vq::srand15(7);
    for (int level : {0, 4, 10}) {
        const int a = 16 << level;
        samples n(4000);
        ASSERT_TRUE(vq::generateNoise(n.data(), int(n.size()), level));
        int lo = 1 << 20, hi = -(1 << 20);
        for (int16_t x : n) {
            lo = std::min<int>(lo, x);
            hi = std::max<int>(hi, x);
        }
        EXPECT_GE(lo, -a / 2);
        EXPECT_LE(hi, a - a / 2);
        EXPECT_GT(hi - lo, a * 9 / 10) << "level " << level;
    }
    // The same seed gives the same noise.
    samples a(16), b(16);
    vq::srand15(3);
    vq::generateNoise(a.data(), 16, 5);
    vq::srand15(3);
    vq::generateNoise(b.data(), 16, 5);
    EXPECT_EQ(a, b);
}

TEST(mediaSamples, removeDcOffsetReturnsThePeakBeforeTheChange)
{
    samples s = {10, 20, 30};
    EXPECT_EQ(vq::removeDcOffset(s.data(), 3), 30);
    EXPECT_EQ(s, (samples{-10, 0, 10}));
    // Integer division of the mean truncates towards zero: -5 / 2 = -2.
    samples t = {-5, 0};
    EXPECT_EQ(vq::removeDcOffset(t.data(), 2), 5);
    EXPECT_EQ(t, (samples{-3, 2}));
    // Results past the 16-bit range saturate instead of wrapping.
    samples u = {32767, 32767, -32768};
    EXPECT_EQ(vq::removeDcOffset(u.data(), 3), 32768);
    EXPECT_EQ(u, (samples{21845, 21845, -32768}));
    EXPECT_EQ(vq::removeDcOffset(u.data(), 0), 0);
}

TEST(mediaSamples, mixChannels)
{
    // Two channels averaged after their DC removal.
    samples a = {100, 300}, b = {-50, 50};
    int16_t* channels[] = {a.data(), b.data()};
    samples out(2);
    ASSERT_TRUE(vq::mixChannels(channels, out.data(), nullptr, 2, 2, false));
    EXPECT_EQ(a, (samples{-100, 100}));
    EXPECT_EQ(out, (samples{(-100 - 50) / 2, (100 + 50) / 2}));

    // Normalised: peaks accumulate over calls and scale each channel to 24000 / channels.
    samples c = {-1000, 1000}, d = {0, 0};
    int16_t* more[] = {c.data(), d.data()};
    int peaks[2] = {0, 0};
    ASSERT_TRUE(vq::mixChannels(more, out.data(), peaks, 2, 2, true));
    EXPECT_EQ(peaks[0], 1000);
    EXPECT_EQ(peaks[1], 0);
    EXPECT_EQ(out, (samples{-12000 / 2, 12000 / 2}));
    samples e = {-500, 500}, f = {0, 0};
    int16_t* quieter[] = {e.data(), f.data()};
    ASSERT_TRUE(vq::mixChannels(quieter, out.data(), peaks, 2, 2, true));
    EXPECT_EQ(peaks[0], 1000); // the larger remembered peak stays
    EXPECT_EQ(out, (samples{-3000, 3000}));

    // No channels: nothing happens.
    out = {1, 2};
    EXPECT_TRUE(vq::mixChannels(more, out.data(), peaks, 0, 2, true));
    EXPECT_EQ(out, (samples{1, 2}));
}

TEST(mediaSamples, pixelConversionsOfTheWorkedValues)
{
    struct {
        uint8_t y, u, v, b, g, r;
    } toRgb[] = {
        {128, 128, 128, 128, 128, 128},
        // R and B clamp; G = 255 - int(127 * 0.698001) - int(127 * 0.337633).
        {255, 255, 255, 255, 255 - 88 - 42, 255},
        {16, 128, 128, 16, 16, 16},
        // B and R clamp at 0; G = 0 - int(-128 * 0.698001) - int(-128 * 0.337633).
        {0, 0, 0, 0, 89 + 43, 0},
    };
    for (const auto& c : toRgb) {
        uint8_t b = 1, g = 1, r = 1;
        EXPECT_EQ(vq::yuvToRgbPixel(c.y, c.u, c.v, &b, &g, &r), c.g);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(g, c.g);
        EXPECT_EQ(r, c.r);
    }
    struct {
        uint8_t b, g, r, y, u, v;
    } toYuv[] = {
        {0, 0, 0, 16, 128, 128},
        {255, 255, 255, 235, 128, 128},
        {0, 0, 255, 81, 90, 239},  // red: (257 * 255 + 16000) / 1000, ...
        {255, 0, 0, 40, 239, 109}, // blue
    };
    for (const auto& c : toYuv) {
        uint8_t y = 0, u = 0, v = 0;
        vq::rgbToYuvPixel(&y, &u, &v, c.b, c.g, c.r);
        EXPECT_EQ(int(y), int(c.y));
        EXPECT_EQ(int(u), int(c.u));
        EXPECT_EQ(int(v), int(c.v));
    }
    // The tables are ready from the start: threads converting at once agree.
    std::vector<std::thread> threads;
    std::vector<int> greens(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&greens, i] { greens[size_t(i)] = vq::yuvToRgbPixel(200, 90, 160, nullptr, nullptr, nullptr); });
    for (auto& t : threads)
        t.join();
    for (int g : greens)
        EXPECT_EQ(g, greens[0]);
}

TEST(mediaSamples, pixelationLeavesTheLastBlockColumnAndRow)
{
    // 8 x 8 with block size 4: only the top-left block fits before width - n and height - n.
    std::vector<uint8_t> picture(8 * 8 * 3);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 7 % 251);
    const auto before = picture;
    ASSERT_TRUE(vq::pixelateRgb(4, picture.data(), 8, 8));
    for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                sum += before[size_t((y * 8 + x) * 3 + c)];
        const unsigned expected = sum / 16 - sum / 16 % 4;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(picture[size_t((y * 8 + x) * 3 + c)], expected);
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            if (x < 4 && y < 4)
                continue;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(picture[size_t((y * 8 + x) * 3 + c)], before[size_t((y * 8 + x) * 3 + c)]);
        }
    // Block size below 2 changes nothing.
    auto again = before;
    vq::pixelateRgb(1, again.data(), 8, 8);
    EXPECT_EQ(again, before);
}

TEST(mediaSamples, distributionSampleIsTheNominalValue)
{
    for (int kind : {0, 1, 2, 7})
        EXPECT_EQ(vq::distributionSample(kind, 42, 10), 42);
}

} // namespace
