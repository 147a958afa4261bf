#include "mediatools/jpegDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vq {

namespace {

constexpr size_t kTableSize = 65536;

// Position k of the zig-zag order -> position in the 8 x 8 block, rows first.
constexpr uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// 2048 x sqrt(2) x cos(k pi / 16).
constexpr int64_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

inline uint8_t clampByte(int64_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// The same on int, without branches, so that the row loops vectorise.
inline uint8_t clamp255(int v) { return uint8_t(std::min(std::max(v, 0), 255)); }

inline int read16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

bool powerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Row pass of the integer inverse DCT, in place; the results keep 3 extra bits.
void idctRow(int32_t* b) {
    int64_t x1 = int64_t(b[4]) * 2048, x2 = b[6], x3 = b[2], x4 = b[1], x5 = b[7], x6 = b[5],
            x7 = b[3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        int32_t dc = b[0] * 8;
        for (int i = 0; i < 8; ++i) b[i] = dc;
        return;
    }
    int64_t x0 = int64_t(b[0]) * 2048 + 128;
    int64_t x8 = W7 * (x4 + x5);
    x4 = x8 + (W1 - W7) * x4;
    x5 = x8 - (W1 + W7) * x5;
    x8 = W3 * (x6 + x7);
    x6 = x8 - (W3 - W5) * x6;
    x7 = x8 - (W3 + W5) * x7;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2);
    x2 = x1 - (W2 + W6) * x2;
    x3 = x1 + (W2 - W6) * x3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    b[0] = int32_t((x7 + x1) >> 8);
    b[1] = int32_t((x3 + x2) >> 8);
    b[2] = int32_t((x0 + x4) >> 8);
    b[3] = int32_t((x8 + x6) >> 8);
    b[4] = int32_t((x8 - x6) >> 8);
    b[5] = int32_t((x0 - x4) >> 8);
    b[6] = int32_t((x3 - x2) >> 8);
    b[7] = int32_t((x7 - x1) >> 8);
}

// Column pass: shifts by 14 bits, adds 128 and clamps into the plane.
void idctColumn(const int32_t* b, uint8_t* out, int stride) {
    int64_t x1 = int64_t(b[8 * 4]) * 256, x2 = b[8 * 6], x3 = b[8 * 2], x4 = b[8 * 1],
            x5 = b[8 * 7], x6 = b[8 * 5], x7 = b[8 * 3];
    if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
        uint8_t v = clampByte(((int64_t(b[0]) + 32) >> 6) + 128);
        for (int i = 0; i < 8; ++i) out[i * stride] = v;
        return;
    }
    int64_t x0 = int64_t(b[0]) * 256 + 8192;
    int64_t x8 = W7 * (x4 + x5) + 4;
    x4 = (x8 + (W1 - W7) * x4) >> 3;
    x5 = (x8 - (W1 + W7) * x5) >> 3;
    x8 = W3 * (x6 + x7) + 4;
    x6 = (x8 - (W3 - W5) * x6) >> 3;
    x7 = (x8 - (W3 + W5) * x7) >> 3;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + 4;
    x2 = (x1 - (W2 + W6) * x2) >> 3;
    x3 = (x1 + (W2 - W6) * x3) >> 3;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    out[0 * stride] = clampByte(((x7 + x1) >> 14) + 128);
    out[1 * stride] = clampByte(((x3 + x2) >> 14) + 128);
    out[2 * stride] = clampByte(((x0 + x4) >> 14) + 128);
    out[3 * stride] = clampByte(((x8 + x6) >> 14) + 128);
    out[4 * stride] = clampByte(((x8 - x6) >> 14) + 128);
    out[5 * stride] = clampByte(((x0 - x4) >> 14) + 128);
    out[6 * stride] = clampByte(((x3 - x2) >> 14) + 128);
    out[7 * stride] = clampByte(((x7 - x1) >> 14) + 128);
}

// Four-tap interpolation in 7-bit fixed point.
inline uint8_t tap(int v) { return clamp255((v + 64) >> 7); }

// Doubles a line of n >= 3 samples (step apart) into 2n samples (outStep apart).
void doubleLine(const uint8_t* in, int step, int n, uint8_t* out, int outStep) {
    auto s = [&](int i) { return int(in[i * step]); };
    uint8_t* o = out;
    auto put = [&](uint8_t v) { *o = v; o += outStep; };
    put(tap(139 * s(0) - 11 * s(1)));
    put(tap(104 * s(0) + 27 * s(1) - 3 * s(2)));
    put(tap(28 * s(0) + 109 * s(1) - 9 * s(2)));
    for (int x = 0; x < n - 3; ++x) {
        put(tap(-9 * s(x) + 111 * s(x + 1) + 29 * s(x + 2) - 3 * s(x + 3)));
        put(tap(-3 * s(x) + 29 * s(x + 1) + 111 * s(x + 2) - 9 * s(x + 3)));
    }
    put(tap(28 * s(n - 1) + 109 * s(n - 2) - 9 * s(n - 3)));
    put(tap(104 * s(n - 1) + 27 * s(n - 2) - 3 * s(n - 3)));
    put(tap(139 * s(n - 1) - 11 * s(n - 2)));
}

// One output row of the vertical doubling: the weighted sum of up to four input rows.
void weightedRow(uint8_t* out, int n, const uint8_t* a, int wa, const uint8_t* b, int wb,
                 const uint8_t* c, int wc, const uint8_t* d, int wd) {
    for (int x = 0; x < n; ++x) out[x] = tap(wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x]);
}

// Doubles a plane of n >= 3 rows (stride apart, width samples each) into 2n rows of width.
void doubleRows(const uint8_t* in, int stride, int width, int n, uint8_t* out) {
    auto row = [&](int i) { return in + size_t(i) * size_t(stride); };
    auto outRow = [&](int i) { return out + size_t(i) * size_t(width); };
    weightedRow(outRow(0), width, row(0), 139, row(1), -11, row(1), 0, row(1), 0);
    weightedRow(outRow(1), width, row(0), 104, row(1), 27, row(2), -3, row(2), 0);
    weightedRow(outRow(2), width, row(0), 28, row(1), 109, row(2), -9, row(2), 0);
    for (int y = 0; y < n - 3; ++y) {
        weightedRow(outRow(2 * y + 3), width, row(y), -9, row(y + 1), 111, row(y + 2), 29, row(y + 3), -3);
        weightedRow(outRow(2 * y + 4), width, row(y), -3, row(y + 1), 29, row(y + 2), 111, row(y + 3), -9);
    }
    weightedRow(outRow(2 * n - 3), width, row(n - 1), 28, row(n - 2), 109, row(n - 3), -9, row(n - 3), 0);
    weightedRow(outRow(2 * n - 2), width, row(n - 1), 104, row(n - 2), 27, row(n - 3), -3, row(n - 3), 0);
    weightedRow(outRow(2 * n - 1), width, row(n - 1), 139, row(n - 2), -11, row(n - 2), 0, row(n - 2), 0);
}

// The typical tables of T.81 Annex K.3 (DC 0, DC 1, AC 0, AC 1): counts of codes per length,
// then the values. Motion-JPEG cameras leave them out of their frames and code with these.
constexpr uint8_t kDcCounts0[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcCounts1[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcCounts0[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcValues0[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcCounts1[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcValues1[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr int countSum(const uint8_t (&counts)[16]) {
    int n = 0;
    for (uint8_t c : counts) n += c;
    return n;
}
static_assert(countSum(kDcCounts0) == 12 && countSum(kDcCounts1) == 12);
static_assert(countSum(kAcCounts0) == 162 && countSum(kAcCounts1) == 162);

} // namespace

void jpegDecoder::bitReader::fill() {
    while (bits <= 56) {
        uint8_t b = 0xFF;
        if (!atMarker && pos < length) {
            b = data[pos];
            if (b != 0xFF) {
                ++pos;
            } else if (pos + 1 >= length) {
                pos = length;  // a lone FF at the end: the data ends
            } else {
                uint8_t next = data[pos + 1];
                if (next == 0x00 || next == 0xFF) {
                    pos += 2;
                } else {
                    // A restart marker or the end of the picture stops the data here; any other
                    // marker inside the data is a syntax error.
                    atMarker = true;
                    if (!((next >= 0xD0 && next <= 0xD7) || next == 0xD9)) badMarker = true;
                }
            }
        }
        acc = (acc << 8) | b;
        bits += 8;
    }
}

jpegDecoder::jpegDecoder() : huffman(4 * kTableSize, 0) {}

void jpegDecoder::jpegReset() {
    std::fill(huffman.begin(), huffman.end(), uint16_t(0));
    jpegRelease();
}

void jpegDecoder::jpegRelease() {
    for (component& c : components) std::vector<uint8_t>().swap(c.pixels);
    std::vector<uint8_t>().swap(image);
    std::vector<uint8_t>().swap(scratch);
    clearState();
}

void jpegDecoder::clearState() {
    // The planes keep their storage for the next picture of a stream.
    for (component& c : components) {
        std::vector<uint8_t> keep;
        keep.swap(c.pixels);
        keep.clear();
        c = component{};
        c.pixels.swap(keep);
    }
    image.clear();
    huffmanDefined.fill(false);
    for (auto& q : quant) q.fill(0);
    componentCount = 0;
    width = height = 0;
    ssxMax = ssyMax = 1;
    mcuWidth = mcuHeight = 8;
    mcusAcross = mcusDown = 0;
    restartInterval = 0;
    frameSeen = false;
    reader = bitReader{};
    block.fill(0);
}

int jpegDecoder::jpegDecode(const uint8_t* data, size_t length) {
    clearState();
    length &= 0x7FFFFFFFu;
    if (data == nullptr || length < 2 || data[0] != 0xFF || data[1] != 0xD8) return JPEG_NOT_JPEG;
    size_t pos = 2;
    for (;;) {
        if (length - pos < 2 || data[pos] != 0xFF) return JPEG_SYNTAX_ERROR;
        ++pos;
        while (pos < length && data[pos] == 0xFF) ++pos;  // fill bytes before a marker
        if (pos >= length) return JPEG_SYNTAX_ERROR;
        uint8_t marker = data[pos++];
        if (length - pos < 2) return JPEG_SYNTAX_ERROR;
        size_t segment = size_t(read16(data + pos));
        if (segment < 2 || segment > length - pos) return JPEG_SYNTAX_ERROR;
        const uint8_t* body = data + pos + 2;
        size_t n = segment - 2;
        int result = JPEG_DONE;
        switch (marker) {
        case 0xC0: result = decodeFrameHeader(body, n); break;
        case 0xC4: result = decodeHuffmanTables(body, n); break;
        case 0xDB: result = decodeQuantTables(body, n); break;
        case 0xDD:
            if (n != 2) return JPEG_SYNTAX_ERROR;
            restartInterval = read16(body);
            break;
        case 0xDA: return decodeScan(body, n, pos + segment, data, length);
        case 0xFE: break;
        default:
            if (marker >= 0xE0 && marker <= 0xEF) break;
            if (marker == 0xD9 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7))
                return JPEG_SYNTAX_ERROR;  // a marker without a segment where one must be
            return JPEG_UNSUPPORTED;
        }
        if (result != JPEG_DONE) return result;
        pos += segment;
    }
}

int jpegDecoder::decodeFrameHeader(const uint8_t* p, size_t n) {
    if (frameSeen) return JPEG_SYNTAX_ERROR;
    if (n < 6) return JPEG_SYNTAX_ERROR;
    if (p[0] != 8) return JPEG_UNSUPPORTED;
    int h = read16(p + 1), w = read16(p + 3), count = p[5];
    if (count != 1 && count != 3) return JPEG_UNSUPPORTED;
    if (w == 0 || h == 0) return JPEG_SYNTAX_ERROR;
    if (n < 6 + size_t(count) * 3) return JPEG_SYNTAX_ERROR;
    for (int i = 0; i < count; ++i) {
        const uint8_t* c = p + 6 + i * 3;
        component& comp = components[size_t(i)];
        comp.id = c[0];
        comp.ssx = c[1] >> 4;
        comp.ssy = c[1] & 15;
        comp.quantTable = c[2];
        if (comp.ssx == 0 || comp.ssy == 0 || comp.quantTable > 3) return JPEG_SYNTAX_ERROR;
    }
    for (int i = 0; i < count; ++i)
        if (!powerOfTwo(components[size_t(i)].ssx) || !powerOfTwo(components[size_t(i)].ssy))
            return JPEG_UNSUPPORTED;
    if (w > JPEG_MAX_SIDE || h > JPEG_MAX_SIDE) return JPEG_OUT_OF_MEMORY;
    width = w;
    height = h;
    componentCount = count;
    frameSeen = true;
    if (count == 1) components[0].ssx = components[0].ssy = 1;
    ssxMax = ssyMax = 1;
    for (int i = 0; i < count; ++i) {
        ssxMax = std::max(ssxMax, components[size_t(i)].ssx);
        ssyMax = std::max(ssyMax, components[size_t(i)].ssy);
    }
    mcuWidth = ssxMax * 8;
    mcuHeight = ssyMax * 8;
    mcusAcross = (width + mcuWidth - 1) / mcuWidth;
    mcusDown = (height + mcuHeight - 1) / mcuHeight;
    for (int i = 0; i < count; ++i) {
        component& c = components[size_t(i)];
        c.width = (width * c.ssx + ssxMax - 1) / ssxMax;
        c.height = (height * c.ssy + ssyMax - 1) / ssyMax;
        c.stride = mcusAcross * c.ssx * 8;
        if ((c.width < 3 && c.ssx != ssxMax) || (c.height < 3 && c.ssy != ssyMax))
            return JPEG_UNSUPPORTED;
    }
    try {
        for (int i = 0; i < count; ++i) {
            component& c = components[size_t(i)];
            c.pixels.assign(size_t(c.stride) * size_t(mcusDown) * size_t(c.ssy) * 8, 0);
        }
        if (count == 3) image.assign(size_t(width) * size_t(height) * 3, 0);
    } catch (const std::bad_alloc&) {
        return JPEG_OUT_OF_MEMORY;
    }
    return JPEG_DONE;
}

int jpegDecoder::decodeHuffmanTables(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 17) return JPEG_SYNTAX_ERROR;
        int cls = p[pos] >> 4, number = p[pos] & 15;
        if (cls > 1 || number > 3) return JPEG_SYNTAX_ERROR;
        if (number > 1) return JPEG_UNSUPPORTED;
        const uint8_t* counts = p + pos + 1;
        size_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        pos += 17;
        if (total > 256 || total > n - pos) return JPEG_SYNTAX_ERROR;
        int r = buildTable(cls * 2 + number, counts, p + pos);
        if (r != JPEG_DONE) return r;
        pos += total;
    }
    return JPEG_DONE;
}

int jpegDecoder::buildTable(int table, const uint8_t* counts, const uint8_t* values) {
    uint16_t* lut = huffman.data() + size_t(table) * kTableSize;
    std::fill(lut, lut + kTableSize, uint16_t(0));
    uint32_t code = 0;
    size_t v = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < counts[len - 1]; ++i) {
            if (code >= (1u << len)) return JPEG_SYNTAX_ERROR;
            uint32_t first = code << (16 - len), span = 1u << (16 - len);
            uint16_t entry = uint16_t((len << 8) | values[v++]);
            std::fill(lut + first, lut + first + span, entry);
            ++code;
        }
        code <<= 1;
    }
    huffmanDefined[size_t(table)] = true;
    return JPEG_DONE;
}

int jpegDecoder::decodeQuantTables(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        int precision = p[pos] >> 4, number = p[pos] & 15;
        if (precision != 0 || number > 3) return JPEG_SYNTAX_ERROR;
        if (n - pos < 65) return JPEG_SYNTAX_ERROR;
        for (int k = 0; k < 64; ++k) quant[size_t(number)][size_t(k)] = p[pos + 1 + size_t(k)];
        pos += 65;
    }
    return JPEG_DONE;
}

int jpegDecoder::decodeSymbol(int table) {
    if (reader.bits < 16) reader.fill();
    uint16_t entry = huffman[size_t(table) * kTableSize +
                             size_t((reader.acc >> (reader.bits - 16)) & 0xFFFF)];
    int len = entry >> 8;
    if (len == 0) return -1;
    reader.bits -= len;
    return entry & 0xFF;
}

int32_t jpegDecoder::receiveExtend(int size) {
    if (size == 0) return 0;
    if (reader.bits < size) reader.fill();
    int32_t v = int32_t((reader.acc >> (reader.bits - size)) & ((1u << size) - 1));
    reader.bits -= size;
    if (v < (1 << (size - 1))) v -= (1 << size) - 1;
    return v;
}

int jpegDecoder::decodeBlock(component& c, uint8_t* out) {
    block.fill(0);
    const auto& q = quant[size_t(c.quantTable)];
    int s = decodeSymbol(c.dcTable);
    if (s < 0 || s > 11) return JPEG_SYNTAX_ERROR;
    c.predictor += receiveExtend(s);
    block[0] = int32_t(std::clamp<int64_t>(c.predictor * q[0], -32768, 32767));
    for (int k = 1; k < 64;) {
        int rs = decodeSymbol(c.acTable);
        if (rs < 0) return JPEG_SYNTAX_ERROR;
        int run = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (run == 0) break;
            if (run != 15) return JPEG_SYNTAX_ERROR;
            k += 16;
            if (k > 64) return JPEG_SYNTAX_ERROR;
            continue;
        }
        k += run;
        if (k > 63) return JPEG_SYNTAX_ERROR;
        int64_t value = int64_t(receiveExtend(size)) * q[size_t(k)];
        block[kZigZag[k]] = int32_t(std::clamp<int64_t>(value, -32768, 32767));
        ++k;
    }
    for (int r = 0; r < 8; ++r) idctRow(block.data() + r * 8);
    for (int col = 0; col < 8; ++col) idctColumn(block.data() + col, out + col, c.stride);
    return JPEG_DONE;
}

int jpegDecoder::decodeScan(const uint8_t* p, size_t n, size_t scanStart, const uint8_t* data,
                            size_t length) {
    if (!frameSeen) return JPEG_SYNTAX_ERROR;
    if (n < 1) return JPEG_SYNTAX_ERROR;
    int count = p[0];
    if (n < 1 + size_t(count) * 2 + 3) return JPEG_SYNTAX_ERROR;
    if (count != componentCount) return JPEG_UNSUPPORTED;
    for (int i = 0; i < count; ++i) {
        const uint8_t* s = p + 1 + i * 2;
        component& c = components[size_t(i)];
        if (s[0] != c.id || (s[1] >> 4) > 1 || (s[1] & 15) > 1) return JPEG_SYNTAX_ERROR;
        c.dcTable = s[1] >> 4;
        c.acTable = 2 + (s[1] & 15);
        // A table the picture does not define is the typical one (Motion-JPEG frames).
        static const uint8_t* const counts[4] = {kDcCounts0, kDcCounts1, kAcCounts0, kAcCounts1};
        static const uint8_t* const values[4] = {kDcValues, kDcValues, kAcValues0, kAcValues1};
        for (int t : {c.dcTable, c.acTable})
            if (!huffmanDefined[size_t(t)]) buildTable(t, counts[t], values[t]);
    }
    const uint8_t* tail = p + 1 + count * 2;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return JPEG_UNSUPPORTED;

    reader = bitReader{};
    reader.data = data;
    reader.length = length;
    reader.pos = scanStart;
    int restartsLeft = restartInterval;
    int nextRestart = 0;
    const int total = mcusAcross * mcusDown;
    for (int m = 0; m < total; ++m) {
        int mx = m % mcusAcross, my = m / mcusAcross;
        for (int i = 0; i < componentCount; ++i) {
            component& c = components[size_t(i)];
            for (int by = 0; by < c.ssy; ++by)
                for (int bx = 0; bx < c.ssx; ++bx) {
                    uint8_t* out = c.pixels.data() +
                                   (size_t(my * c.ssy + by) * 8) * size_t(c.stride) +
                                   size_t(mx * c.ssx + bx) * 8;
                    int r = decodeBlock(c, out);
                    if (r != JPEG_DONE) return r;
                }
        }
        if (reader.badMarker) return JPEG_SYNTAX_ERROR;
        if (restartInterval != 0 && --restartsLeft == 0 && m + 1 < total) {
            // Byte-align, then the expected restart marker must follow.
            reader.bits = 0;
            reader.acc = 0;
            size_t at = reader.pos;
            if (at + 1 >= length || data[at] != 0xFF ||
                data[at + 1] != 0xD0 + nextRestart)
                return JPEG_SYNTAX_ERROR;
            reader.pos = at + 2;
            reader.atMarker = false;
            nextRestart = (nextRestart + 1) & 7;
            restartsLeft = restartInterval;
            for (int i = 0; i < componentCount; ++i) components[size_t(i)].predictor = 0;
        }
    }
    int r = upsample();
    if (r != JPEG_DONE) return r;
    return convert();
}

int jpegDecoder::upsample() {
    if (componentCount == 1) return JPEG_DONE;
    try {
        for (int i = 0; i < componentCount; ++i) {
            component& c = components[size_t(i)];
            while (c.width < width || c.height < height) {
                if (c.width < width) {
                    scratch.resize(size_t(c.width) * 2 * size_t(c.height));
                    for (int y = 0; y < c.height; ++y)
                        doubleLine(c.pixels.data() + size_t(y) * size_t(c.stride), 1, c.width,
                                   scratch.data() + size_t(y) * size_t(c.width) * 2, 1);
                    c.width *= 2;
                    c.stride = c.width;
                    c.pixels.swap(scratch);
                }
                if (c.height < height) {
                    scratch.resize(size_t(c.width) * size_t(c.height) * 2);
                    doubleRows(c.pixels.data(), c.stride, c.width, c.height, scratch.data());
                    c.height *= 2;
                    c.stride = c.width;
                    c.pixels.swap(scratch);
                }
            }
            if (c.width < width || c.height < height) return JPEG_INTERNAL_ERROR;
        }
    } catch (const std::bad_alloc&) {
        return JPEG_OUT_OF_MEMORY;
    }
    return JPEG_DONE;
}

int jpegDecoder::convert() {
    if (componentCount == 1) {
        component& c = components[0];
        try {
            image.resize(size_t(width) * size_t(height));
        } catch (const std::bad_alloc&) {
            return JPEG_OUT_OF_MEMORY;
        }
        for (int y = 0; y < height; ++y)
            std::memcpy(image.data() + size_t(y) * size_t(width),
                        c.pixels.data() + size_t(y) * size_t(c.stride), size_t(width));
        return JPEG_DONE;
    }
    if (image.size() != size_t(width) * size_t(height) * 3) return JPEG_INTERNAL_ERROR;
    const component &cy = components[0], &cb = components[1], &cr = components[2];
    uint8_t* out = image.data();
    for (int y = 0; y < height; ++y) {
        const uint8_t* py = cy.pixels.data() + size_t(y) * size_t(cy.stride);
        const uint8_t* pb = cb.pixels.data() + size_t(y) * size_t(cb.stride);
        const uint8_t* pr = cr.pixels.data() + size_t(y) * size_t(cr.stride);
        for (int x = 0; x < width; ++x) {
            int lum = py[x] * 256, u = pb[x] - 128, v = pr[x] - 128;
            out[0] = clamp255((lum + 359 * v + 128) >> 8);
            out[1] = clamp255((lum - 88 * u - 183 * v + 128) >> 8);
            out[2] = clamp255((lum + 454 * u + 128) >> 8);
            out += 3;
        }
    }
    return JPEG_DONE;
}

} // namespace vq
