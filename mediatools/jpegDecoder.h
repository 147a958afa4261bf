#pragma once
// A small decoder of baseline JPEG pictures (sequential DCT, Huffman coding, 8-bit samples, one
// or three components) that turns one Motion-JPEG camera frame into plain pixels. A frame without
// Huffman tables (as Motion-JPEG cameras send them) is decoded with the typical tables of T.81. Each camera
// object owns its own decoder; one decoder runs one decoding at a time.
//
// Output picture: three components give width x height pixels of red, green, blue, rows
// top-down without padding; one component gives the grey plane of width x height bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// Results of jpegDecode.
constexpr int JPEG_DONE = 0;
constexpr int JPEG_NOT_JPEG = 1;
constexpr int JPEG_UNSUPPORTED = 2;
constexpr int JPEG_OUT_OF_MEMORY = 3;
constexpr int JPEG_INTERNAL_ERROR = 4;
constexpr int JPEG_SYNTAX_ERROR = 5;

// Pictures wider or higher than this answer JPEG_OUT_OF_MEMORY before anything is allocated.
constexpr int JPEG_MAX_SIDE = 8192;

class jpegDecoder {
public:
    jpegDecoder();

    // Clears the whole decoding state.
    void jpegReset();
    // Decodes one picture (the length is taken modulo 2^31): 0 done, 1 not a JPEG, 2 unsupported,
    // 3 out of memory, 4 internal error, 5 syntax error. The previous picture is cleared first;
    // its storage serves the next one.
    int jpegDecode(const uint8_t* data, size_t length);
    int jpegGetWidth() const { return width; }
    int jpegGetHeight() const { return height; }
    bool jpegIsColor() const { return componentCount != 1; }
    // The output picture; meaningful only after a decoding that answered 0.
    const uint8_t* jpegGetImage() const { return image.data(); }
    size_t jpegGetImageSize() const { return size_t(width) * size_t(height) * size_t(componentCount); }
    // Frees every plane and the output picture, then clears the state.
    void jpegRelease();
    // Whether every decoder of the process may use the processor's AVX2 loops where it has them
    // (the default) or only the SSE2 ones; the pictures are the same bytes either way.
    static void jpegAllowWideVectors(bool allowed);

private:
    struct component {
        int id = 0, ssx = 0, ssy = 0, quantTable = 0, dcTable = 0, acTable = 0;
        int64_t predictor = 0;
        int width = 0, height = 0, stride = 0;
        std::vector<uint8_t> pixels;
    };
    // Reads the entropy-coded data: FF 00 and FF FF are the data byte FF, restart markers stop it
    // for the restart check, FF D9 ends it, and past the end it reads 1-bits. The next bits
    // stand at the top of acc, bits of them; the bits below are zero.
    struct bitReader {
        const uint8_t* data = nullptr;
        size_t length = 0, pos = 0;
        uint64_t acc = 0;
        int bits = 0;
        bool atMarker = false;
        bool badMarker = false;
        void fill();
    };

    // A Huffman table: codes of up to fastBits bits are found with one look at the next
    // fastBits bits, longer ones by comparing against each length's largest code.
    static constexpr int fastBits = 9;
    struct huffmanTable {
        std::array<uint16_t, 1 << fastBits> fast{};   // code length << 8 | value; 0: longer or none
        // For a short code whose extra bits also fit, the coefficient (AC) or difference (DC)
        // value << 8 | run << 4 | bits used; an end of block or a run of 16 zeros has value 0
        // and a difference of 0 run 0; 0 where none of that holds.
        std::array<int16_t, 1 << fastBits> fastCoefficient{};
        std::array<uint32_t, 18> limit{};  // per length: the first 16-bit prefix past its codes
        std::array<int32_t, 17> delta{};   // per length: value index minus code
        std::array<uint8_t, 256> values{};
    };

    // Clears the state for the next picture; the planes keep their storage.
    void clearState();
    int decodeFrameHeader(const uint8_t* p, size_t n);
    int decodeHuffmanTables(const uint8_t* p, size_t n);
    // Builds the table's lookups from 16 code-length counts and their values.
    int buildTable(int table, const uint8_t* counts, const uint8_t* values);
    int decodeQuantTables(const uint8_t* p, size_t n);
    int decodeScan(const uint8_t* p, size_t n, size_t scanStart, const uint8_t* data, size_t length);
    // The bit reader's accumulator and bit count, as the block decoder keeps them.
    struct bitWindow {
        uint64_t acc;
        int bits;
        void consume(int n) {
            acc <<= n;
            bits -= n;
        }
    };
    int decodeBlock(component& c, uint8_t* out);
    // Reads one block's coefficients into block; seen gets bit r for each row r and bit 8 + c
    // for each column c that may hold one.
    int decodeCoefficients(component& c, bitWindow& w, unsigned& seen);
    void refill(bitWindow& w);
    int decodeSymbol(const huffmanTable& t, bitWindow& w);
    int32_t receiveExtend(int size, bitWindow& w);
    int upsample();
    int convert();
    // Up-samples and converts in one pass, row by row, where the luma plane has the full size
    // and both chroma planes are halved across, down or both.
    void convertSubsampled();

    std::array<huffmanTable, 4> huffman;  // DC 0, DC 1, AC 0, AC 1
    std::array<bool, 4> huffmanDefined{};
    std::array<std::array<uint16_t, 64>, 4> quant{};  // in zig-zag order
    std::array<component, 3> components;
    int componentCount = 0;
    int width = 0, height = 0;
    int ssxMax = 1, ssyMax = 1, mcuWidth = 8, mcuHeight = 8, mcusAcross = 0, mcusDown = 0;
    int restartInterval = 0;
    bool frameSeen = false;
    bitReader reader;
    // The block's dequantised coefficients (rows first, or columns first where SSE2 takes them;
    // zero between blocks), and the integer passes' 32-bit values where they are worked out one
    // by one.
    alignas(16) std::array<int16_t, 64> block{};
    std::array<int32_t, 64> work{};
    std::vector<uint8_t> image;
    std::vector<uint8_t> scratch;  // the up-sampling's other plane, or its rows
};

} // namespace vq
