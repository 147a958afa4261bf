/*
 * Converts pictures between 4:2:0 YUV and packed 24-bit RGB, and doubles, halves, pastes and
 * transposes the RGB ones. Rows lie back to back without padding, so the caller must size the
 * buffers to match. yuv420ToRgb24 has two paths, convert16 for blocks of sixteen pixels where SSE2
 * is available and storePixel for the rest, and both must give identical bytes. The reverse
 * conversion works from lookup tables and reads its source bottom row first. Null pointers or
 * unusable sizes leave the output untouched; the two converters report that as false, the others
 * just return.
 */
#include "framework/util/pictures.h"

#include "framework/util/mediaSamples.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq {

namespace {

// One chroma sample covers two by two pixels, so an odd width or height would leave a block
// incomplete.
bool evenSize(int width, int height)
{
    return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0;
}

// 0..255 for the fixed-point sums below, which stay within -277..534.
struct clampTable {
    // The offset of 384 turns the lowest sum, -277, into index 107 and the highest, 534, into 918,
    // both inside the table. The lookup has no bounds test, so changed coefficients need this
    // range worked out again.
    uint8_t v[1024];
    constexpr clampTable() : v{}
    {
        for (int i = 0; i < 1024; ++i)
            v[i] = uint8_t(std::clamp(i - 384, 0, 255));
    }
    uint8_t operator()(int x) const { return v[x + 384]; }
};
constexpr clampTable clamp8{};

// Fixed-point BT.601 limited range to full range, scaled by 256 and truncated (as the
// common table-driven converters do).
constexpr int yScale = 298, crToR = 409, cbToG = 100, crToG = 208, cbToB = 516;

// The green term arrives as a positive sum and is subtracted. Luminance 235 with neutral chroma
// gives 298 * 219 = 65262; the shift drops the fraction, so all three bytes become 254, not 255.
void storePixel(uint8_t* out, int luma, int red, int green, int blue)
{
    out[0] = clamp8((luma + blue) >> 8);
    out[1] = clamp8((luma - green) >> 8);
    out[2] = clamp8((luma + red) >> 8);
}

#if defined(__SSE2__)
// Sixteen pixels of one row with the same arithmetic as storePixel (exact 32-bit sums, shifted
// and saturated): y holds 16 luminance bytes, cb and cr the 8 chroma values as 16-bit lanes.
void convert16(const uint8_t* y, __m128i cb, __m128i cr, uint8_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i sixteen = _mm_set1_epi16(16), half = _mm_set1_epi16(128);
    const __m128i d8 = _mm_sub_epi16(cb, half), e8 = _mm_sub_epi16(cr, half);
    // _mm_madd_epi16 multiplies 16-bit lanes and adds neighbouring products into 32 bits. The
    // luminance factor therefore sits in the low half and the chroma factor in the high half, the
    // order in which c is interleaved with d or e below.
    const __m128i yr = _mm_set1_epi32(yScale | (crToR << 16));          // C * 298 + E * 409
    const __m128i yb = _mm_set1_epi32(yScale | (cbToB << 16));          // C * 298 + D * 516
    const __m128i yg = _mm_set1_epi32(yScale | ((-cbToG & 0xFFFF) << 16)); // C * 298 - D * 100
    const __m128i eg = _mm_set1_epi32(-crToG & 0xFFFF);                 // E * -208
    __m128i channel[3][2]; // blue, green, red for pixels 0-7 and 8-15
    for (int part = 0; part < 2; ++part) {
        const __m128i c = _mm_sub_epi16(part ? _mm_unpackhi_epi8(luma, zero) : _mm_unpacklo_epi8(luma, zero), sixteen);
        // Each chroma value is doubled (d0 d0 d1 d1 ...) because two neighbouring pixels share it.
        const __m128i d = part ? _mm_unpackhi_epi16(d8, d8) : _mm_unpacklo_epi16(d8, d8);
        const __m128i e = part ? _mm_unpackhi_epi16(e8, e8) : _mm_unpacklo_epi16(e8, e8);
        const __m128i ceLo = _mm_unpacklo_epi16(c, e), ceHi = _mm_unpackhi_epi16(c, e);
        const __m128i cdLo = _mm_unpacklo_epi16(c, d), cdHi = _mm_unpackhi_epi16(c, d);
        // Green needs three products and one multiply-add yields two, so E goes through a second
        // one, paired with zero.
        const __m128i eLo = _mm_unpacklo_epi16(e, zero), eHi = _mm_unpackhi_epi16(e, zero);
        // The arithmetic shift rounds negative sums down, as in storePixel. Results of -277..534
        // fit 16 bits unchanged; the clamping to 0..255 comes later, in _mm_packus_epi16.
        auto sum = [](__m128i lo, __m128i hi) { return _mm_packs_epi32(_mm_srai_epi32(lo, 8), _mm_srai_epi32(hi, 8)); };
        channel[0][part] = sum(_mm_madd_epi16(cdLo, yb), _mm_madd_epi16(cdHi, yb));
        channel[1][part] = sum(_mm_add_epi32(_mm_madd_epi16(cdLo, yg), _mm_madd_epi16(eLo, eg)),
                               _mm_add_epi32(_mm_madd_epi16(cdHi, yg), _mm_madd_epi16(eHi, eg)));
        channel[2][part] = sum(_mm_madd_epi16(ceLo, yr), _mm_madd_epi16(ceHi, yr));
    }
    // Blue, green, red and a zero byte per pixel, then each pixel stored as four bytes whose last
    // one the next pixel overwrites (the last pixel as three, so nothing lands past the 48 bytes).
    const __m128i blue = _mm_packus_epi16(channel[0][0], channel[0][1]);
    const __m128i green = _mm_packus_epi16(channel[1][0], channel[1][1]);
    const __m128i red = _mm_packus_epi16(channel[2][0], channel[2][1]);
    const __m128i bgLo = _mm_unpacklo_epi8(blue, green), bgHi = _mm_unpackhi_epi8(blue, green);
    const __m128i r0Lo = _mm_unpacklo_epi8(red, zero), r0Hi = _mm_unpackhi_epi8(red, zero);
    const __m128i pixels[4] = {_mm_unpacklo_epi16(bgLo, r0Lo), _mm_unpackhi_epi16(bgLo, r0Lo),
                               _mm_unpacklo_epi16(bgHi, r0Hi), _mm_unpackhi_epi16(bgHi, r0Hi)};
    auto put = [out](int i, __m128i p) {
        const uint32_t value = uint32_t(_mm_cvtsi128_si32(p));
        std::memcpy(out + 3 * i, &value, 4);
    };
    // The order must ascend: pixel 0 fills bytes 0 to 3, then pixel 1 puts its blue over byte 3.
    for (int k = 0; k < 4; ++k) {
        put(4 * k, pixels[k]);
        put(4 * k + 1, _mm_srli_si128(pixels[k], 4));
        put(4 * k + 2, _mm_srli_si128(pixels[k], 8));
        if (k < 3)
            put(4 * k + 3, _mm_srli_si128(pixels[k], 12));
    }
    const uint32_t last = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(pixels[3], 12)));
    out[45] = uint8_t(last);
    out[46] = uint8_t(last >> 8);
    out[47] = uint8_t(last >> 16);
}
#endif

void swapPixel(uint8_t* a, uint8_t* b)
{
    uint8_t t[3];
    std::memcpy(t, a, 3);
    std::memcpy(a, b, 3);
    std::memcpy(b, t, 3);
}

} // namespace

// With flip the first picture row goes to the last output row, which is the order rgb24ToYuv420
// reads. The source holds width * height * 3 / 2 bytes, the output width * height * 3, and the two
// must not overlap.
bool yuv420ToRgb24(const uint8_t* source, uint8_t* output, int width, int height, bool flip,
                   bool interleaved)
{
    if (!source || !output || !evenSize(width, height))
        return false;
    const size_t w = size_t(width), h = size_t(height), area = w * h;
    // U (Cb) and V (Cr): planar U then V; interleaved pairs hold V first and U second.
    const uint8_t* cbPlane = interleaved ? source + area + 1 : source + area;
    // For a 4 by 2 picture the area is 8: planar U starts at byte 8 and V at 10, while interleaved
    // V starts at 8 and U at 9.
    const uint8_t* crPlane = interleaved ? source + area : source + area + area / 4;
    const size_t chromaStep = interleaved ? 2 : 1;
    const size_t chromaStride = interleaved ? w : w / 2;
    const size_t outStride = w * 3;
    for (size_t row = 0; row < h; ++row) {
        const uint8_t* yRow = source + row * w;
        const uint8_t* cb = cbPlane + (row / 2) * chromaStride;
        const uint8_t* cr = crPlane + (row / 2) * chromaStride;
        uint8_t* out = output + (flip ? h - 1 - row : row) * outStride;
        size_t x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        // A width of 22 takes one pass here and leaves three pixel pairs for the loop below. The
        // bound also keeps the 16-byte interleaved chroma load inside its row, which is w bytes
        // long.
        for (; x + 16 <= w; x += 16) {
            __m128i u, v;
            if (interleaved) {
                // Pairs of V and U: V in the low byte of every 16-bit lane.
                const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
                v = _mm_and_si128(pairs, _mm_set1_epi16(0xFF));
                u = _mm_srli_epi16(pairs, 8);
            } else {
                u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), zero);
                v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), zero);
            }
            convert16(yRow + x, u, v, out);
            // Eight samples are 8 bytes in a plane and 16 when interleaved; the scalar loop relies
            // on these pointers standing at pixel x.
            cb += 8 * chromaStep;
            cr += 8 * chromaStep;
            out += 48;
        }
#endif
        // x is even here and so is the width, so yRow[x + 1] stays inside the row.
        for (; x < w; x += 2) {
            const int d = int(*cb) - 128, e = int(*cr) - 128;
            cb += chromaStep;
            cr += chromaStep;
            const int red = crToR * e, green = cbToG * d + crToG * e, blue = cbToB * d;
            storePixel(out, yScale * (int(yRow[x]) - 16), red, green, blue);
            storePixel(out + 3, yScale * (int(yRow[x + 1]) - 16), red, green, blue);
            out += 6;
        }
    }
    return true;
}

// The unnamed parameter has no effect: the source is read bottom row first whatever is passed.
bool rgb24ToYuv420(const uint8_t* source, uint8_t* output, int width, int height, int,
                   bool interleaved)
{
    if (!source || !output || !evenSize(width, height))
        return false;
    const auto& t = colourTables::rgbTables();
    const size_t w = size_t(width), h = size_t(height), area = w * h;
    uint8_t* uPlane = interleaved ? output + area + 1 : output + area;
    uint8_t* vPlane = interleaved ? output + area : output + area + area / 4;
    const size_t chromaStep = interleaved ? 2 : 1;
    const size_t chromaStride = interleaved ? w : w / 2;
    const size_t inStride = w * 3;
    // The sums are in thousandths. Adding 16000 lifts the base level to 16, so three zero entries
    // give 16; the chroma sums below add 128000 to centre on 128.
    auto luma = [&t](const uint8_t* p) {
        return uint8_t((t.y[0][p[0]] + t.y[1][p[1]] + t.y[2][p[2]] + 16000) / 1000);
    };
    for (size_t row = 0; row < h; row += 2) {
        // With four rows, output rows 0 and 1 come from source rows 3 and 2. The even height keeps
        // `next` from pointing before the buffer.
        const uint8_t* top = source + (h - 1 - row) * inStride; // output row `row`
        const uint8_t* next = top - inStride;                   // output row `row + 1`
        uint8_t* y0 = output + row * w;
        uint8_t* y1 = y0 + w;
        uint8_t* u = uPlane + (row / 2) * chromaStride;
        uint8_t* v = vPlane + (row / 2) * chromaStride;
        for (size_t x = 0; x < w; x += 2) {
            // This pixel, the left one of the upper output row, alone supplies the block's chroma;
            // the four pixels are not averaged.
            const uint8_t* p = top + x * 3;
            const uint8_t* q = next + x * 3;
            y0[x] = luma(p);
            y0[x + 1] = luma(p + 3);
            y1[x] = luma(q);
            y1[x + 1] = luma(q + 3);
            *u = uint8_t((t.u[0][p[0]] + t.u[1][p[1]] + t.u[2][p[2]] + 128000) / 1000);
            *v = uint8_t((t.v[0][p[0]] + t.v[1][p[1]] + t.v[2][p[2]] + 128000) / 1000);
            u += chromaStep;
            v += chromaStep;
        }
    }
    return true;
}

// The size is that of the source, so the output needs four times its bytes.
void rgb24Upscale2x(const uint8_t* source, uint8_t* output, int width, int height)
{
    if (!source || !output || width < 1 || height < 1)
        return;
    const size_t w = size_t(width), outStride = w * 6;
    for (size_t row = 0; row < size_t(height); ++row) {
        const uint8_t* in = source + row * w * 3;
        uint8_t* out = output + 2 * row * outStride;
        for (size_t x = 0; x < w; ++x) {
            std::memcpy(out + x * 6, in + x * 3, 3);
            std::memcpy(out + x * 6 + 3, in + x * 3, 3);
        }
        // The widened row is complete by now and is repeated below itself: pixels A B become A A B
        // B on two rows.
        std::memcpy(out + outStride, out, outStride);
    }
}

void rgb24Downscale2x(const uint8_t* source, uint8_t* output, int width, int height)
{
    if (!source || !output || width < 1 || height < 1)
        return;
    const size_t stride = size_t(width) * 3;
    // Keeps the first pixel of each two by two block. Odd sizes round up: a width of 5 keeps
    // columns 0, 2 and 4, so output rows are 3 pixels long.
    for (size_t row = 0; row < size_t(height); row += 2)
        for (size_t x = 0; x < size_t(width); x += 2) {
            std::memcpy(output, source + row * stride + x * 3, 3);
            output += 3;
        }
}

// Copies every step-th pixel of every step-th row with its corner at (x, y), clipping what falls
// off the canvas. x and y may be negative.
void rgb24Blit(const uint8_t* source, uint8_t* canvas, int x, int y, int sourceWidth,
               int sourceHeight, int canvasWidth, int canvasHeight, int step)
{
    if (!source || !canvas || step < 1 || sourceWidth < 1 || sourceHeight < 1 || canvasWidth < 1)
        return;
    const size_t sourceStride = size_t(sourceWidth) * 3, canvasStride = size_t(canvasWidth) * 3;
    for (int r = 0, sr = 0; sr < sourceHeight; ++r, sr += step) {
        const int cy = y + r;
        if (cy < 0)
            continue;
        // Later rows lie further down, so none can be visible. A canvas height of zero or less
        // also ends here, before anything is written.
        if (cy >= canvasHeight)
            break;
        const uint8_t* in = source + size_t(sr) * sourceStride;
        uint8_t* out = canvas + size_t(cy) * canvasStride;
        for (int k = 0, sc = 0; sc < sourceWidth; ++k, sc += step) {
            const int cx = x + k;
            // Skipped columns still advance sc, which keeps the visible part aligned: with x = -2
            // and step 2, source column 4 lands in canvas column 0.
            if (cx < 0)
                continue;
            if (cx >= canvasWidth)
                break;
            std::memcpy(out + size_t(cx) * 3, in + size_t(sc) * 3, 3);
        }
    }
}

// Works in place and keeps width and height, so rows and columns are scaled onto each other. In a
// square picture b equals i and H * j / W equals j, which makes it a plain swap across the
// diagonal.
void rgb24Transpose(uint8_t* picture, int width, int height, bool flip)
{
    if (!picture || width < 1 || height < 1)
        return;
    // 64-bit values keep products such as W * i from overflowing; 50000 * 50000 already exceeds a
    // 32-bit int.
    const int64_t W = width, H = height;
    const size_t stride = size_t(width) * 3;
    auto at = [&](int64_t row, int64_t col) { return picture + size_t(row) * stride + size_t(col) * 3; };
    for (int64_t i = 0; i < H; ++i) {
        const int64_t b = W * i / H;
        for (int64_t j = b; j < W; ++j) {
            // This column maps to the same row as the one to its left, so it repeats that pixel.
            // At 4 by 2, columns 2 and 3 both map to row 1, and column 3 copies column 2.
            if (j > 0 && H * j / W == H * (j - 1) / W) {
                std::memcpy(at(i, j), at(i, j - 1), 3);
                continue;
            }
            // The swap replaces this pixel, but its former value may be needed once more for the
            // second column.
            uint8_t old[3];
            std::memcpy(old, at(i, j), 3);
            swapPixel(at(i, j), at(H * j / W, b));
            // The second column stays inside the row: past the last column it would land in
            // the first pixel of the next row.
            if (b + 1 != W * (i + 1) / H && b + 1 < W)
                std::memcpy(at(H * j / W, b + 1), old, 3);
        }
    }
    // Reversing the rows after the transposition turns a square picture a quarter
    // counter-clockwise, seen with row 0 at the top. With an odd height the middle row stays in
    // place.
    if (flip)
        for (int64_t i = 0; i < H / 2; ++i) {
            uint8_t* a = at(i, 0);
            uint8_t* c = at(H - 1 - i, 0);
            for (size_t k = 0; k < stride; ++k)
                std::swap(a[k], c[k]);
        }
}

} // namespace vq
