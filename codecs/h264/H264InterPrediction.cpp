// Inter prediction kernels. Each block first gets a window of the reference that holds every
// sample its filter reads: the plane itself when the window lies inside it, else a small copy
// with the coordinates clamped to the plane's edges.
#include "codecs/h264/H264InterPrediction.h"

#include <algorithm>
#include <cstddef>

namespace vq {

namespace {

constexpr int kTapsBefore = 2; // the 6-tap filter reads 2 samples before and 3 after a position
constexpr int kMaxWindow = 16 + 5;

inline uint8_t clipPel(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The window of (w + extra) x (h + extra) samples starting before (x0, y0) by `before` samples.
// Returns a pointer to the sample (x0, y0) and its stride.
const uint8_t* window(const H264RefPlane& ref, int32_t x0, int32_t y0, int32_t w, int32_t h, int before, int extra,
                      uint8_t* scratch, int32_t& stride) {
    const int32_t left = x0 - before, top = y0 - before;
    if (left >= 0 && top >= 0 && left + w + extra <= ref.width && top + h + extra <= ref.height) {
        stride = ref.stride;
        return ref.samples + ptrdiff_t(y0) * ref.stride + x0;
    }
    stride = kMaxWindow;
    for (int32_t r = 0; r < h + extra; ++r) {
        const int32_t sy = std::clamp(top + r, 0, ref.height - 1);
        const uint8_t* row = ref.samples + ptrdiff_t(sy) * ref.stride;
        for (int32_t c = 0; c < w + extra; ++c) scratch[r * kMaxWindow + c] = row[std::clamp(left + c, 0, ref.width - 1)];
    }
    return scratch + before * kMaxWindow + before;
}

inline int32_t tap(const uint8_t* p, ptrdiff_t step) {
    return p[-2 * step] - 5 * p[-step] + 20 * p[0] + 20 * p[step] - 5 * p[2 * step] + p[3 * step];
}

} // namespace

void predictInterLuma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                      int32_t h) {
    const int32_t x0 = x >> 2, y0 = y >> 2;
    const int fx = x & 3, fy = y & 3;
    uint8_t scratch[kMaxWindow * kMaxWindow];
    int32_t s = 0;
    const uint8_t* src = window(ref, x0, y0, w, h, kTapsBefore, 5, scratch, s);
    if (fx == 0 && fy == 0) {
        for (int32_t r = 0; r < h; ++r) std::copy(src + r * s, src + r * s + w, dst + r * dstStride);
        return;
    }
    // Half samples of the block: horizontal (rows 0..h), vertical (columns 0..w) and centre.
    uint8_t half[17][17], vert[17][17], centre[16][16];
    const bool needC = (fx == 2 && fy != 0) || (fy == 2 && fx != 0);
    if (fx != 0)
        for (int32_t r = 0; r < h + 1; ++r)
            for (int32_t c = 0; c < w; ++c) half[r][c] = clipPel((tap(src + r * s + c, 1) + 16) >> 5);
    if (fy != 0)
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w + 1; ++c) vert[r][c] = clipPel((tap(src + r * s + c, s) + 16) >> 5);
    if (needC) {
        int32_t mid[16 + 5][16];
        for (int32_t r = 0; r < h + 5; ++r)
            for (int32_t c = 0; c < w; ++c) mid[r][c] = tap(src + (r - 2) * s + c, 1);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) {
                const int32_t v = mid[r][c] - 5 * mid[r + 1][c] + 20 * mid[r + 2][c] + 20 * mid[r + 3][c] -
                                  5 * mid[r + 4][c] + mid[r + 5][c];
                centre[r][c] = clipPel((v + 512) >> 10);
            }
    }
    auto avg = [](int32_t a, int32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* out = dst + r * dstStride;
        const uint8_t* g = src + r * s;
        for (int32_t c = 0; c < w; ++c) {
            uint8_t v = 0;
            switch (fy * 4 + fx) {
            case 1: v = avg(g[c], half[r][c]); break;
            case 2: v = half[r][c]; break;
            case 3: v = avg(half[r][c], g[c + 1]); break;
            case 4: v = avg(g[c], vert[r][c]); break;
            case 8: v = vert[r][c]; break;
            case 12: v = avg(vert[r][c], g[c + s]); break;
            case 10: v = centre[r][c]; break;
            case 6: v = avg(half[r][c], centre[r][c]); break;
            case 14: v = avg(half[r + 1][c], centre[r][c]); break;
            case 9: v = avg(vert[r][c], centre[r][c]); break;
            case 11: v = avg(vert[r][c + 1], centre[r][c]); break;
            case 5: v = avg(half[r][c], vert[r][c]); break;
            case 7: v = avg(half[r][c], vert[r][c + 1]); break;
            case 13: v = avg(half[r + 1][c], vert[r][c]); break;
            case 15: v = avg(half[r + 1][c], vert[r][c + 1]); break;
            default: break;
            }
            out[c] = v;
        }
    }
}

void predictInterChroma(uint8_t* dst, int32_t dstStride, const H264RefPlane& ref, int32_t x, int32_t y, int32_t w,
                        int32_t h) {
    const int32_t x0 = x >> 3, y0 = y >> 3;
    const int32_t fx = x & 7, fy = y & 7;
    uint8_t scratch[kMaxWindow * kMaxWindow];
    int32_t s = 0;
    const uint8_t* src = window(ref, x0, y0, w, h, 0, 1, scratch, s);
    const int32_t wa = (8 - fx) * (8 - fy), wb = fx * (8 - fy), wc = (8 - fx) * fy, wd = fx * fy;
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = src + r * s;
        uint8_t* out = dst + r * dstStride;
        for (int32_t c = 0; c < w; ++c)
            out[c] = static_cast<uint8_t>((wa * p[c] + wb * p[c + 1] + wc * p[c + s] + wd * p[c + s + 1] + 32) >> 6);
    }
}

} // namespace vq
