#include "codecs/h264/H264IntraPrediction.h"

#include "codecs/h264/H264Transform.h"

#include <cstring>

namespace vq {

bool predictIntra4x4(uint8_t* dst, int32_t stride, int32_t mode, const H264IntraAvailability& a) {
    // p[x, -1] for x = -1..7 in top[0..8], p[-1, y] for y = 0..3 in left[0..3].
    int32_t top[9] = {};
    int32_t left[4] = {};
    if (a.top) {
        for (int x = 0; x < 4; ++x) top[1 + x] = dst[x - stride];
        for (int x = 4; x < 8; ++x) top[1 + x] = a.topRight ? dst[x - stride] : top[4];
    }
    if (a.topLeft) top[0] = dst[-1 - stride];
    if (a.left)
        for (int y = 0; y < 4; ++y) left[y] = dst[y * stride - 1];
    const int32_t* t = top + 1; // t[-1] is the corner
    int32_t pred[16];
    auto at = [&](int x, int y) -> int32_t& { return pred[4 * y + x]; };
    switch (mode) {
    case 0:
        if (!a.top) return false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) at(x, y) = t[x];
        break;
    case 1:
        if (!a.left) return false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) at(x, y) = left[y];
        break;
    case 2: {
        int32_t v = 128;
        if (a.top && a.left) v = (t[0] + t[1] + t[2] + t[3] + left[0] + left[1] + left[2] + left[3] + 4) >> 3;
        else if (a.left) v = (left[0] + left[1] + left[2] + left[3] + 2) >> 2;
        else if (a.top) v = (t[0] + t[1] + t[2] + t[3] + 2) >> 2;
        for (auto& s : pred) s = v;
        break;
    }
    case 3:
        if (!a.top) return false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                at(x, y) = x == 3 && y == 3 ? (t[6] + 3 * t[7] + 2) >> 2
                                            : (t[x + y] + 2 * t[x + y + 1] + t[x + y + 2] + 2) >> 2;
        break;
    case 4:
    case 5:
    case 6: {
        if (!a.top || !a.left || !a.topLeft) return false;
        // p(x, y) for x, y >= -1 with one of them -1.
        auto p = [&](int x, int y) { return y < 0 ? t[x] : left[y]; };
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                int32_t v;
                if (mode == 4) {
                    if (x > y) v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
                    else if (x < y) v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
                    else v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
                } else if (mode == 5) {
                    const int z = 2 * x - y;
                    if (z >= 0 && (z & 1) == 0) v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
                    else if (z >= 0) v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
                    else if (z == -1) v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                    else v = (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
                } else {
                    const int z = 2 * y - x;
                    if (z >= 0 && (z & 1) == 0) v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
                    else if (z >= 0) v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
                    else if (z == -1) v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
                    else v = (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
                }
                at(x, y) = v;
            }
        break;
    }
    case 7:
        if (!a.top) return false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int i = x + (y >> 1);
                at(x, y) = (y & 1) == 0 ? (t[i] + t[i + 1] + 1) >> 1 : (t[i] + 2 * t[i + 1] + t[i + 2] + 2) >> 2;
            }
        break;
    case 8:
        if (!a.left) return false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int z = x + 2 * y;
                int32_t v;
                if (z > 5) v = left[3];
                else if (z == 5) v = (left[2] + 3 * left[3] + 2) >> 2;
                else if ((z & 1) == 0) v = (left[y + (x >> 1)] + left[y + (x >> 1) + 1] + 1) >> 1;
                else v = (left[y + (x >> 1)] + 2 * left[y + (x >> 1) + 1] + left[y + (x >> 1) + 2] + 2) >> 2;
                at(x, y) = v;
            }
        break;
    default:
        return false;
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) dst[y * stride + x] = static_cast<uint8_t>(at(x, y));
    return true;
}

bool predictIntra16x16(uint8_t* out, const uint8_t* mb, int32_t stride, int32_t mode, const H264IntraAvailability& a) {
    const uint8_t* top = mb - stride;
    switch (mode) {
    case 0:
        for (int y = 0; y < 16; ++y) std::memcpy(out + 16 * y, top, 16);
        return true;
    case 1:
        for (int y = 0; y < 16; ++y) std::memset(out + 16 * y, mb[y * stride - 1], 16);
        return true;
    case 2: {
        int32_t sumTop = 0, sumLeft = 0;
        for (int i = 0; i < 16; ++i) {
            sumTop += top[i];
            sumLeft += mb[i * stride - 1];
        }
        int32_t v = 128;
        if (a.top && a.left) v = (sumTop + sumLeft + 16) >> 5;
        else if (a.left) v = (sumLeft + 8) >> 4;
        else if (a.top) v = (sumTop + 8) >> 4;
        std::memset(out, v, 256);
        return true;
    }
    case 3: {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 8; ++i) {
            h += (i + 1) * (top[8 + i] - top[6 - i]);
            v += (i + 1) * (mb[(8 + i) * stride - 1] - mb[(6 - i) * stride - 1]);
        }
        const int32_t base = 16 * (mb[15 * stride - 1] + top[15]);
        const int32_t b = (5 * h + 32) >> 6;
        const int32_t c = (5 * v + 32) >> 6;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) out[16 * y + x] = clip1((base + b * (x - 7) + c * (y - 7) + 16) >> 5);
        return true;
    }
    default:
        return false;
    }
}

bool predictIntraChroma(uint8_t* out, const uint8_t* mb, int32_t chromaStride, int32_t mode,
                        const H264IntraAvailability& a) {
    const int32_t s = chromaStride;
    const uint8_t* top = mb - s;
    switch (mode) {
    case 0:
        for (int by = 0; by < 2; ++by)
            for (int bx = 0; bx < 2; ++bx) {
                int32_t sumTop = 0, sumLeft = 0;
                for (int i = 0; i < 4; ++i) {
                    sumTop += top[4 * bx + i];
                    sumLeft += mb[(4 * by + i) * s - 1];
                }
                int32_t v = 128;
                const bool corner = bx == by;
                if (corner) {
                    if (a.top && a.left) v = (sumTop + sumLeft + 4) >> 3;
                    else if (a.left) v = (sumLeft + 2) >> 2;
                    else if (a.top) v = (sumTop + 2) >> 2;
                } else if (bx == 1) {
                    if (a.top) v = (sumTop + 2) >> 2;
                    else if (a.left) v = (sumLeft + 2) >> 2;
                } else {
                    if (a.left) v = (sumLeft + 2) >> 2;
                    else if (a.top) v = (sumTop + 2) >> 2;
                }
                for (int y = 0; y < 4; ++y) std::memset(out + 8 * (4 * by + y) + 4 * bx, v, 4);
            }
        return true;
    case 1:
        for (int y = 0; y < 8; ++y) std::memset(out + 8 * y, mb[y * s - 1], 8);
        return true;
    case 2:
        for (int y = 0; y < 8; ++y) std::memcpy(out + 8 * y, top, 8);
        return true;
    case 3: {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 4; ++i) {
            h += (i + 1) * (top[4 + i] - top[2 - i]);
            v += (i + 1) * (mb[(4 + i) * s - 1] - mb[(2 - i) * s - 1]);
        }
        const int32_t base = 16 * (mb[7 * s - 1] + top[7]);
        const int32_t b = (34 * h + 32) >> 6;
        const int32_t c = (34 * v + 32) >> 6;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) out[8 * y + x] = clip1((base + b * (x - 3) + c * (y - 3) + 16) >> 5);
        return true;
    }
    default:
        return false;
    }
}

} // namespace vq
