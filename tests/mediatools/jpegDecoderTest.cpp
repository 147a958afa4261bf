// The baseline JPEG decoder against libjpeg-turbo's cjpeg and djpeg (and ffmpeg's encoder) as
// peers, and its answers to pictures it must refuse.
#include "mediatools/jpegDecoder.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vq {
namespace {

using test::commandOutput;
using test::haveTool;
using test::readFile;
using test::tempDir;
using test::writeFile;

using bytes = std::vector<uint8_t>;

bytes toBytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A test picture: colour ramps and soft rings on the scale of a 640 x 480 picture, and brighter
// bars with hard edges. The bars change brightness only, so the colour stays smooth and the
// up-sampling of subsampled colour (interpolated here, replicated by djpeg -nosmooth) differs
// little.
std::string makePpm(int w, int h) {
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double fx = double(x) / 640, fy = double(y) / 480;
            double d = std::hypot(fx - 0.5, fy - 0.5);
            int r = int(40 + 160 * fx), g = int(40 + 160 * fy), b = int(120 + 70 * std::cos(d * 12));
            if ((x / 7) % 5 == 2 && y > h / 3) r += 50, g += 50, b += 50;
            out += char(r);
            out += char(g);
            out += char(b);
        }
    return out;
}

// Black and white stripes two rows high over a faint checkerboard of single pixels: large
// coefficients in the odd rows of the blocks, and long runs of zeros before each block's last
// coefficient (which cjpeg -optimize codes with short codes).
std::string makeStripes(int w, int h) {
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = std::clamp(((y / 2) % 2 ? 255 : 0) + ((x + y) % 2 ? 12 : -12), 0, 255);
            out += char(v);
            out += char(v);
            out += char(255 - v);
        }
    return out;
}

struct pnm {
    int width = 0, height = 0, channels = 0;
    bytes data;
};

pnm readPnm(const std::string& s) {
    pnm p;
    size_t pos = 0;
    auto token = [&]() {
        while (pos < s.size() && (isspace(uint8_t(s[pos])) || s[pos] == '#')) {
            if (s[pos] == '#')
                while (pos < s.size() && s[pos] != '\n') ++pos;
            else
                ++pos;
        }
        size_t start = pos;
        while (pos < s.size() && !isspace(uint8_t(s[pos]))) ++pos;
        return s.substr(start, pos - start);
    };
    std::string magic = token();
    p.channels = magic == "P6" ? 3 : (magic == "P5" ? 1 : 0);
    p.width = std::atoi(token().c_str());
    p.height = std::atoi(token().c_str());
    token();
    ++pos;
    if (pos <= s.size()) p.data.assign(s.begin() + long(pos), s.end());
    return p;
}

// Offset of the first marker FF <code> at or after `from`; npos when none.
size_t findMarker(const bytes& b, uint8_t code, size_t from = 0) {
    for (size_t i = from; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code) return i;
    return std::string::npos;
}

class JpegPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("cjpeg") || !haveTool("djpeg"))
            GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
    }
    // Encodes the test picture (makePpm's unless given) of that size with cjpeg and the given
    // options.
    bytes encode(int w, int h, const std::string& options, std::string (*picture)(int, int) = makePpm) {
        std::string ppm = dir / ("in" + std::to_string(w) + "x" + std::to_string(h) + ".ppm");
        writeFile(ppm, picture(w, h));
        std::string jpg = dir / "out.jpg";
        commandOutput("cjpeg " + options + " -outfile " + jpg + " " + ppm + " 2>/dev/null");
        return toBytes(readFile(jpg));
    }
    pnm reference(const bytes& jpeg) {
        std::string jpg = dir / "ref.jpg";
        writeFile(jpg, std::string(jpeg.begin(), jpeg.end()));
        return readPnm(commandOutput("djpeg -dct int -nosmooth -pnm " + jpg + " 2>/dev/null"));
    }
    tempDir dir;
};

struct peerCase {
    const char* name;
    int width, height;
    std::string options;  // cjpeg options, or "ffmpeg" for ffmpeg's encoder
    bool subsampled;
    std::string (*picture)(int, int) = makePpm;
};

// Decodes with our decoder and with djpeg; every sample lies within +-2 of the peer's, except
// that up-sampled chroma (we interpolate, djpeg -nosmooth replicates) may move a sample by up to
// 8 near chroma edges. Most samples must be within +-2 in every case.
TEST_F(JpegPeer, DecodesLikeLibjpeg) {
    const std::vector<peerCase> cases = {
        {"420 vga", 640, 480, "-quality 75 -sample 2x2", true},
        {"422 vga", 640, 480, "-quality 90 -sample 2x1", true},
        {"444 vga", 640, 480, "-quality 50 -sample 1x1", false},
        {"grey vga", 640, 480, "-quality 80 -grayscale", false},
        {"420 odd", 33, 17, "-quality 75 -sample 2x2", true},
        {"420 wide odd", 203, 61, "-quality 85 -sample 2x2", true},
        {"422 odd", 33, 17, "-quality 95 -sample 2x1", true},
        {"444 odd", 33, 17, "-quality 30 -sample 1x1", false},
        {"grey odd", 33, 17, "-grayscale", false},
        {"420 restart rows", 640, 480, "-quality 75 -sample 2x2 -restart 1", true},
        {"444 restart rows odd", 33, 17, "-sample 1x1 -restart 1", false},
        {"420 restart every unit", 64, 48, "-sample 2x2 -restart 1B", true},
        {"grey restart every block", 33, 17, "-grayscale -restart 1B", false},
        {"ffmpeg 420", 320, 240, "ffmpeg", true},
        {"444 stripes optimised", 64, 48, "-quality 90 -sample 1x1 -optimize", false, makeStripes},
    };
    for (const peerCase& c : cases) {
        SCOPED_TRACE(c.name);
        bytes jpeg;
        if (c.options == "ffmpeg") {
            if (!haveTool("ffmpeg")) continue;
            std::string ppm = dir / "ff.ppm", jpg = dir / "ff.jpg";
            writeFile(ppm, makePpm(c.width, c.height));
            commandOutput("ffmpeg -loglevel error -y -i " + ppm +
                          " -pix_fmt yuvj420p -q:v 4 " + jpg);
            jpeg = toBytes(readFile(jpg));
        } else {
            jpeg = encode(c.width, c.height, c.options, c.picture);
        }
        ASSERT_GT(jpeg.size(), 100u);
        pnm ref = reference(jpeg);
        ASSERT_EQ(ref.width, c.width);
        ASSERT_EQ(ref.height, c.height);

        jpegDecoder d;
        ASSERT_EQ(d.jpegDecode(jpeg.data(), jpeg.size()), JPEG_DONE);
        EXPECT_EQ(d.jpegGetWidth(), c.width);
        EXPECT_EQ(d.jpegGetHeight(), c.height);
        EXPECT_EQ(d.jpegIsColor(), ref.channels == 3);
        ASSERT_EQ(d.jpegGetImageSize(), size_t(c.width) * size_t(c.height) * size_t(ref.channels));
        ASSERT_EQ(ref.data.size(), d.jpegGetImageSize());
        const uint8_t* ours = d.jpegGetImage();
        int worst = 0;
        size_t beyond2 = 0;
        for (size_t i = 0; i < ref.data.size(); ++i) {
            int diff = std::abs(int(ours[i]) - int(ref.data[i]));
            worst = std::max(worst, diff);
            if (diff > 2) ++beyond2;
        }
        // The processor's AVX2 loops and the SSE2 ones make the same picture.
        jpegDecoder::jpegAllowWideVectors(false);
        jpegDecoder narrow;
        ASSERT_EQ(narrow.jpegDecode(jpeg.data(), jpeg.size()), JPEG_DONE);
        jpegDecoder::jpegAllowWideVectors(true);
        EXPECT_EQ(std::memcmp(narrow.jpegGetImage(), ours, d.jpegGetImageSize()), 0);
        if (c.subsampled) {
            EXPECT_LE(worst, 8);
            EXPECT_LT(beyond2, ref.data.size() / 50) << "samples beyond +-2: " << beyond2;
        } else {
            EXPECT_LE(worst, 2);
        }
    }
}

TEST_F(JpegPeer, VgaPictureHasItsSizeAndTheDecoderIsReusable) {
    bytes colour = encode(640, 480, "-sample 2x2");
    bytes grey = encode(40, 24, "-grayscale");
    jpegDecoder d;
    ASSERT_EQ(d.jpegDecode(colour.data(), colour.size()), JPEG_DONE);
    EXPECT_TRUE(d.jpegIsColor());
    EXPECT_EQ(d.jpegGetImageSize(), 921600u);
    ASSERT_EQ(d.jpegDecode(grey.data(), grey.size()), JPEG_DONE);
    EXPECT_FALSE(d.jpegIsColor());
    EXPECT_EQ(d.jpegGetImageSize(), 40u * 24u);
    ASSERT_EQ(d.jpegDecode(colour.data(), colour.size()), JPEG_DONE);
    EXPECT_EQ(d.jpegGetImageSize(), 921600u);
}

// Pictures made from a good cjpeg file by changing one field; each must answer its code.
TEST_F(JpegPeer, RefusesWhatItCannotDecode) {
    const bytes base = encode(48, 32, "-sample 2x2 -restart 1B");
    const size_t sof = findMarker(base, 0xC0), sos = findMarker(base, 0xDA);
    const size_t dht = findMarker(base, 0xC4), dqt = findMarker(base, 0xDB);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(sos, std::string::npos);
    ASSERT_NE(dht, std::string::npos);
    ASSERT_NE(dqt, std::string::npos);
    // Segment bodies start 4 bytes after the marker.
    const size_t f = sof + 4, s = sos + 4, h = dht + 4, q = dqt + 4;
    struct edit {
        const char* name;
        size_t at;
        uint8_t value;
        int expected;
    };
    const std::vector<edit> edits = {
        {"12-bit samples", f, 12, JPEG_UNSUPPORTED},
        {"four components", f + 5, 4, JPEG_UNSUPPORTED},
        {"sampling factor 3", f + 7, 0x32, JPEG_UNSUPPORTED},
        {"sampling factor 0", f + 7, 0x02, JPEG_SYNTAX_ERROR},
        {"quantisation table 4", f + 8, 4, JPEG_SYNTAX_ERROR},
        {"16-bit quantisation table", q, 0x10, JPEG_SYNTAX_ERROR},
        {"huffman class 2", h, 0x20, JPEG_SYNTAX_ERROR},
        {"huffman table 2", h, 0x02, JPEG_UNSUPPORTED},
        {"overfull huffman code", h + 1, 3, JPEG_SYNTAX_ERROR},
        {"scan with other component", s + 1, 9, JPEG_SYNTAX_ERROR},
        {"scan of one component", s, 1, JPEG_UNSUPPORTED},
        {"scan table bits above 1", s + 2, 0x20, JPEG_SYNTAX_ERROR},
        {"spectral end 62", s + 1 + 6 + 1, 62, JPEG_UNSUPPORTED},
        {"successive approximation", s + 1 + 6 + 2, 0x01, JPEG_UNSUPPORTED},
        {"segment longer than the data", sof + 2, 0xFF, JPEG_SYNTAX_ERROR},
        {"progressive frame marker", sof + 1, 0xC2, JPEG_UNSUPPORTED},
        {"unknown marker", dqt + 1, 0xCC, JPEG_UNSUPPORTED},
    };
    for (const edit& e : edits) {
        SCOPED_TRACE(e.name);
        bytes b = base;
        ASSERT_LT(e.at, b.size());
        b[e.at] = e.value;
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), e.expected);
    }
    {
        SCOPED_TRACE("width 0");
        bytes b = base;
        b[f + 3] = 0;
        b[f + 4] = 0;
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_SYNTAX_ERROR);
    }
    {
        SCOPED_TRACE("9000 x 9000 answers out of memory before allocating");
        bytes b = base;
        b[f + 1] = 0x23, b[f + 2] = 0x28;
        b[f + 3] = 0x23, b[f + 4] = 0x28;
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_OUT_OF_MEMORY);
    }
    {
        SCOPED_TRACE("restart markers out of order");
        bytes b = base;
        size_t rst0 = findMarker(b, 0xD0, sos);
        ASSERT_NE(rst0, std::string::npos);
        b[rst0 + 1] = 0xD1;
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_SYNTAX_ERROR);
    }
    {
        SCOPED_TRACE("a marker inside the entropy-coded data");
        bytes b = base;
        size_t rst0 = findMarker(b, 0xD0, sos);
        ASSERT_NE(rst0, std::string::npos);
        b[rst0 + 1] = 0xC8;
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_SYNTAX_ERROR);
    }
}

// Motion-JPEG cameras leave the Huffman tables out and code with the typical ones, as cjpeg
// does by default: the picture without its tables decodes to the same pixels.
TEST_F(JpegPeer, PictureWithoutHuffmanTablesUsesTheTypicalOnes) {
    for (const char* options : {"-sample 2x1", "-grayscale -restart 1B"}) {
        SCOPED_TRACE(options);
        const bytes full = encode(64, 48, options);
        bytes stripped;
        size_t pos = 2;
        stripped.assign(full.begin(), full.begin() + 2);
        for (;;) {
            ASSERT_LT(pos + 4, full.size());
            ASSERT_EQ(full[pos], 0xFF);
            uint8_t marker = full[pos + 1];
            size_t length = size_t(full[pos + 2]) << 8 | full[pos + 3];
            if (marker == 0xDA) {
                stripped.insert(stripped.end(), full.begin() + long(pos), full.end());
                break;
            }
            if (marker != 0xC4)
                stripped.insert(stripped.end(), full.begin() + long(pos), full.begin() + long(pos + 2 + length));
            pos += 2 + length;
        }
        ASSERT_LT(stripped.size(), full.size());
        jpegDecoder withTables, without;
        ASSERT_EQ(withTables.jpegDecode(full.data(), full.size()), JPEG_DONE);
        ASSERT_EQ(without.jpegDecode(stripped.data(), stripped.size()), JPEG_DONE);
        ASSERT_EQ(without.jpegGetImageSize(), withTables.jpegGetImageSize());
        EXPECT_EQ(0, std::memcmp(without.jpegGetImage(), withTables.jpegGetImage(), withTables.jpegGetImageSize()));
    }
}

// One grey 8 x 8 block with a single coefficient: at row 1, column 1 with a dequantised value
// that is clamped (255 x 255), so that the inverse DCT's row results leave 16 bits and every
// pixel saturates to the sign of cos((2x + 1) pi / 16) cos((2y + 1) pi / 16); or at row 1,
// column 0 with 20 x 255, whose rotation in the column pass no longer fits 32 bits unsplit and
// whose pixels saturate to the sign of cos((2y + 1) pi / 16). The picture keeps cjpeg's headers
// and Huffman tables, with quantisation factors of 255 and data made here.
TEST_F(JpegPeer, ClampedCoefficientsSaturateThePixels) {
    const bytes base = encode(8, 8, "-grayscale");
    // The canonical codes of cjpeg's DC 0 and AC 0 tables: symbol -> (code, length).
    std::map<int, std::pair<uint32_t, int>> codes[2];
    bytes head;
    size_t pos = 2;
    head.assign(base.begin(), base.begin() + 2);
    for (;;) {
        ASSERT_LT(pos + 4, base.size());
        const uint8_t marker = base[pos + 1];
        const size_t length = size_t(base[pos + 2]) << 8 | base[pos + 3];
        ASSERT_LE(pos + 2 + length, base.size());
        bytes segment(base.begin() + long(pos), base.begin() + long(pos + 2 + length));
        if (marker == 0xDB) std::fill(segment.begin() + 5, segment.end(), uint8_t(255));
        for (size_t at = 4; marker == 0xC4 && at < segment.size();) {
            const int table = segment[at] >> 4;  // 0: DC, 1: AC (both number 0 for grey)
            const uint8_t* counts = segment.data() + at + 1;
            size_t value = at + 17;
            uint32_t code = 0;
            for (int len = 1; len <= 16; ++len, code <<= 1)
                for (int i = 0; i < counts[len - 1]; ++i) codes[table][segment[value++]] = {code++, len};
            at = value;
        }
        head.insert(head.end(), segment.begin(), segment.end());
        pos += 2 + length;
        if (marker == 0xDA) break;
    }
    struct coefficient {
        int symbol;          // zeros before it << 4 | bits of its value
        uint32_t magnitude;  // of the value
        bool checker;        // saturates the quarters (row 1, column 1), else the halves (row 1)
    };
    for (const coefficient& c : {coefficient{0x38, 255, true}, coefficient{0x15, 20, false}}) {
        for (int sign : {1, -1}) {
            SCOPED_TRACE(testing::Message() << "symbol " << c.symbol << " sign " << sign);
            ASSERT_TRUE(codes[0].count(0x00) && codes[1].count(c.symbol) && codes[1].count(0x00));
            const int size = c.symbol & 15;
            std::vector<std::pair<uint32_t, int>> fields = {
                codes[0][0x00],                                                    // DC difference 0
                codes[1][c.symbol],                                                // the zeros, the size
                {sign > 0 ? c.magnitude : (1u << size) - 1 - c.magnitude, size},  // the value
                codes[1][0x00]};                                                   // end of block
            bytes data;
            uint32_t acc = 0;
            int bits = 0;
            auto put = [&](uint32_t v, int n) {
                acc = (acc << n) | (v & ((1u << n) - 1));
                bits += n;
                while (bits >= 8) {
                    const uint8_t b = uint8_t(acc >> (bits - 8));
                    data.push_back(b);
                    if (b == 0xFF) data.push_back(0x00);
                    bits -= 8;
                }
            };
            for (const auto& f : fields) put(f.first, f.second);
            if (bits > 0) put(0xFF, 8 - bits);
            bytes jpeg = head;
            jpeg.insert(jpeg.end(), data.begin(), data.end());
            jpeg.push_back(0xFF);
            jpeg.push_back(0xD9);

            jpegDecoder d;
            ASSERT_EQ(d.jpegDecode(jpeg.data(), jpeg.size()), JPEG_DONE);
            ASSERT_EQ(d.jpegGetImageSize(), 64u);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const bool positive = ((x < 4 || !c.checker) == (y < 4)) == (sign > 0);
                    EXPECT_EQ(d.jpegGetImage()[y * 8 + x], positive ? 255 : 0) << "x " << x << " y " << y;
                }
        }
    }
}

TEST_F(JpegPeer, ProgressiveAnswersUnsupported) {
    bytes b = encode(32, 32, "-progressive");
    jpegDecoder d;
    EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_UNSUPPORTED);
}

TEST(JpegDecoder, ShortOrForeignDataIsNotAJpeg) {
    const std::vector<bytes> inputs = {{}, {0xFF}, {0xFF, 0xD9}, {0x89, 'P', 'N', 'G'}};
    for (const bytes& b : inputs) {
        jpegDecoder d;
        EXPECT_EQ(d.jpegDecode(b.data(), b.size()), JPEG_NOT_JPEG);
    }
    jpegDecoder d;
    EXPECT_EQ(d.jpegDecode(nullptr, 0), JPEG_NOT_JPEG);
    const bytes soiOnly = {0xFF, 0xD8};
    EXPECT_EQ(d.jpegDecode(soiOnly.data(), soiOnly.size()), JPEG_SYNTAX_ERROR);
}

// Every cut and every single-byte change of a small picture is answered with a result code and
// without touching memory outside the input (the sanitizers watch).
TEST_F(JpegPeer, DamagedPicturesAreRefusedSafely) {
    const bytes base = encode(24, 16, "-sample 2x2 -restart 1B");
    jpegDecoder d;
    for (size_t cut = 0; cut < base.size(); ++cut) {
        bytes b(base.begin(), base.begin() + long(cut));
        int r = d.jpegDecode(b.data(), b.size());
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 5);
    }
    const uint8_t values[] = {0x00, 0xFF, 0x80, 0x01};
    for (size_t i = 2; i < base.size(); ++i)
        for (uint8_t v : values) {
            bytes b = base;
            b[i] = v;
            int r = d.jpegDecode(b.data(), b.size());
            EXPECT_GE(r, 0);
            EXPECT_LE(r, 5);
            if (r == JPEG_DONE) {
                EXPECT_EQ(d.jpegGetImageSize(),
                          size_t(d.jpegGetWidth()) * size_t(d.jpegGetHeight()) *
                              (d.jpegIsColor() ? 3u : 1u));
            }
        }
}

} // namespace
} // namespace vq
