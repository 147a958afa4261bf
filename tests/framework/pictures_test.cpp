#include "framework/util/pictures.h"

#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;

// A 4:2:0 frame with luminance and chroma gradients over the whole range.
bytes testFrame(int w, int h)
{
    bytes f(size_t(w * h * 3 / 2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f[size_t(y * w + x)] = uint8_t((x * 255 / (w - 1) + y * 37) % 256);
    uint8_t* u = f.data() + w * h;
    uint8_t* v = u + w * h / 4;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            u[y * w / 2 + x] = uint8_t(16 + (x * 224) / (w / 2));
            v[y * w / 2 + x] = uint8_t(240 - (y * 224) / (h / 2));
        }
    return f;
}

bool haveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

TEST(pictures, yuvToRgbAgreesWithFfmpegAndFlipsRows)
{
    // 72 pixels a row: four blocks of 16 and a tail of 8 converted one pixel pair at a time.
    const int w = 72, h = 48;
    const bytes frame = testFrame(w, h);
    bytes ours(size_t(w * h * 3));
    ASSERT_TRUE(vq::yuv420ToRgb24(frame.data(), ours.data(), w, h, false, false));

    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    tempDir dir;
    writeFile(dir / "in.yuv", std::string(frame.begin(), frame.end()));
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 72x48 -i '" + dir / "in.yuv" +
                            "' -f rawvideo -pix_fmt bgr24 '" + dir / "out.bgr" + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string peer = readFile(dir / "out.bgr");
    ASSERT_EQ(peer.size(), ours.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        worst = std::max(worst, std::abs(int(ours[i]) - int(uint8_t(peer[i]))));
    EXPECT_LE(worst, 2);

    // The flip flag writes the rows bottom-up.
    bytes flipped(ours.size());
    ASSERT_TRUE(vq::yuv420ToRgb24(frame.data(), flipped.data(), w, h, true, false));
    for (int y = 0; y < h; ++y)
        ASSERT_TRUE(std::equal(flipped.begin() + y * w * 3, flipped.begin() + (y + 1) * w * 3,
                               ours.begin() + (h - 1 - y) * w * 3))
            << "row " << y;

    // Interleaved chroma (V first, then U) gives the same picture.
    bytes nv21(frame.begin(), frame.begin() + w * h);
    for (int i = 0; i < w * h / 4; ++i) {
        nv21.push_back(frame[size_t(w * h + w * h / 4 + i)]);
        nv21.push_back(frame[size_t(w * h + i)]);
    }
    bytes fromPairs(ours.size());
    ASSERT_TRUE(vq::yuv420ToRgb24(nv21.data(), fromPairs.data(), w, h, false, true));
    EXPECT_EQ(fromPairs, ours);
}

TEST(pictures, rgbToYuvReadsRowsBottomUp)
{
    // Memory's last row is the top of the picture: white there, black elsewhere.
    const int w = 8, h = 6;
    bytes rgb(size_t(w * h * 3), 0);
    std::fill(rgb.end() - w * 3, rgb.end(), 0xFF);
    bytes yuv(size_t(w * h * 3 / 2), 0x55);
    ASSERT_TRUE(vq::rgb24ToYuv420(rgb.data(), yuv.data(), w, h, 0, false));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(yuv[size_t(y * w + x)], y == 0 ? 235 : 16) << x << "," << y;
    for (size_t i = size_t(w * h); i < yuv.size(); ++i)
        EXPECT_EQ(yuv[i], 128);
    EXPECT_FALSE(vq::rgb24ToYuv420(rgb.data(), yuv.data(), 7, 6, 0, false));
}

TEST(pictures, roundTripKeepsColoursAndOrientation)
{
    // 2 x 2 blocks of one colour each survive 4:2:0 and come back in their place, both with
    // planar and with interleaved chroma.
    const int w = 8, h = 4;
    const uint8_t colours[][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {128, 128, 128},
                                  {20, 90, 160}, {250, 250, 10}, {10, 250, 250}, {90, 20, 160}};
    bytes rgb(size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[size_t((y * w + x) * 3 + c)] = colours[(y / 2) * 4 + x / 2][c];
    for (bool interleaved : {false, true}) {
        bytes yuv(size_t(w * h * 3 / 2)), back(rgb.size());
        ASSERT_TRUE(vq::rgb24ToYuv420(rgb.data(), yuv.data(), w, h, 0, interleaved));
        ASSERT_TRUE(vq::yuv420ToRgb24(yuv.data(), back.data(), w, h, true, interleaved));
        for (size_t i = 0; i < rgb.size(); ++i)
            EXPECT_NEAR(int(back[i]), int(rgb[i]), 4) << "byte " << i << (interleaved ? " interleaved" : "");
    }
}

TEST(pictures, scalingAndBlitting)
{
    // Downscaling a 3 x 3 picture writes the pixels of columns and rows 0 and 2.
    bytes p3(27);
    for (size_t i = 0; i < p3.size(); ++i)
        p3[i] = uint8_t(i);
    bytes half(4 * 3 + 3, 0xEE);
    vq::rgb24Downscale2x(p3.data(), half.data(), 3, 3);
    const bytes expected = {0, 1, 2, 6, 7, 8, 18, 19, 20, 24, 25, 26, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(half, expected);

    // Upscaling doubles every pixel and every row.
    const bytes p21 = {1, 2, 3, 4, 5, 6};
    bytes big(4 * 2 * 3);
    vq::rgb24Upscale2x(p21.data(), big.data(), 2, 1);
    const bytes row = {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6};
    EXPECT_EQ(bytes(big.begin(), big.begin() + 12), row);
    EXPECT_EQ(bytes(big.begin() + 12, big.end()), row);

    // Step 2 of a CIF source into a CIF canvas at (176, 0) fills the top-right quarter with
    // the half-size picture and nothing else.
    const int w = 352, h = 288;
    bytes source(size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            source[size_t((y * w + x) * 3)] = uint8_t(x);
            source[size_t((y * w + x) * 3 + 1)] = uint8_t(y);
            source[size_t((y * w + x) * 3 + 2)] = uint8_t(x >> 8);
        }
    bytes canvas(source.size(), 0xAB);
    vq::rgb24Blit(source.data(), canvas.data(), 176, 0, w, h, w, h, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* px = canvas.data() + (y * w + x) * 3;
            if (x >= 176 && y < 144) {
                const uint8_t* from = source.data() + ((2 * y) * w + 2 * (x - 176)) * 3;
                ASSERT_TRUE(std::equal(px, px + 3, from)) << x << "," << y;
            } else {
                ASSERT_TRUE(px[0] == 0xAB && px[1] == 0xAB && px[2] == 0xAB) << x << "," << y;
            }
        }
    // A blit that would run past the canvas is cut at its edges.
    bytes small(4 * 4 * 3, 0);
    vq::rgb24Blit(source.data(), small.data(), 2, 2, w, h, 4, 4, 1);
    EXPECT_EQ(small[(2 * 4 + 2) * 3], source[0]);
    EXPECT_EQ(small[(3 * 4 + 3) * 3 + 1], source[(1 * w + 1) * 3 + 1]);
}

TEST(pictures, transposeOfASquarePicture)
{
    // For a square picture the walk exchanges (i, j) and (j, i); flip then reverses the rows.
    const int n = 3;
    bytes p(size_t(n * n * 3));
    for (int i = 0; i < n * n; ++i)
        p[size_t(i * 3)] = uint8_t(i);
    bytes t = p;
    vq::rgb24Transpose(t.data(), n, n, false);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            EXPECT_EQ(t[size_t((y * n + x) * 3)], uint8_t(x * n + y));
    bytes f = p;
    vq::rgb24Transpose(f.data(), n, n, true);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            EXPECT_EQ(f[size_t((y * n + x) * 3)], uint8_t(x * n + (n - 1 - y)));
    // Other proportions stay inside the picture (the sanitizer checks every access).
    for (auto [w, h] : {std::pair{2, 5}, std::pair{5, 2}, std::pair{7, 3}, std::pair{1, 4}}) {
        bytes q(size_t(w * h * 3), 1);
        vq::rgb24Transpose(q.data(), w, h, true);
    }
}

} // namespace
