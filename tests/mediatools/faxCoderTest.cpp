// The G3 fax image coder: its codings checked against libtiff's fax codecs both ways, the
// line error handling and the page end sequences.
#include "mediatools/g3Coder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

namespace vq {
namespace {

struct Page {
    int width = kFaxWidthA4;
    int lines = 0;
    std::vector<uint8_t> bits;  // BIT form: 1 black, most significant bit first
    size_t stride() const { return size_t(width / 8); }
};

// A text-like page: lines of short black strokes with white gaps, some blank lines, deterministic.
Page textPage(int width, int lines, uint32_t seed) {
    Page p;
    p.width = width;
    p.lines = lines;
    p.bits.assign(p.stride() * size_t(lines), 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < lines; ++y) {
        if (y % 17 > 12) continue;  // white space between text rows
        int x = int(rng() % 40);
        while (x < width) {
            const int black = 1 + int(rng() % (y % 5 == 0 ? 300 : 9));
            for (int i = x; i < std::min(width, x + black); ++i)
                p.bits[size_t(y) * p.stride() + size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
            x += black + 1 + int(rng() % 70);
        }
    }
    // A line that starts black and one that ends black.
    if (lines > 3) {
        p.bits[p.stride()] = 0xFF;
        p.bits[3 * p.stride() - 1] = 0xFF;
    }
    return p;
}

std::vector<uint8_t> convert(FaxForm in, const std::vector<uint8_t>& data, FaxForm out, FaxCodingOptions o,
                             FaxConversion* info = nullptr) {
    std::vector<uint8_t> result;
    FaxConversion c = convertFaxPage(in, data.data(), data.size(), out, result, o);
    if (info) *info = c;
    return result;
}

std::string tempTiff() {
    char name[] = "/tmp/faxcoderXXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

void setFaxFields(TIFF* t, const Page& p, uint16_t compression, uint32_t options) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.lines));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(p.lines));
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, options);
}

// libtiff decodes our coded page (given as one raw strip) back to a bitmap.
std::vector<uint8_t> libtiffDecode(const Page& p, const std::vector<uint8_t>& coded, uint16_t compression,
                                   uint32_t options) {
    const std::string path = tempTiff();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    setFaxFields(t, p, compression, options);
    TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(coded.data()), tmsize_t(coded.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> bits(p.bits.size());
    const tmsize_t n = TIFFReadEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size()));
    TIFFClose(t);
    unlink(path.c_str());
    EXPECT_EQ(n, tmsize_t(bits.size()));
    return bits;
}

// libtiff codes the page; the raw strip is what our decoder gets.
std::vector<uint8_t> libtiffEncode(const Page& p, uint16_t compression, uint32_t options) {
    const std::string path = tempTiff();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    setFaxFields(t, p, compression, options);
    std::vector<uint8_t> copy = p.bits;
    TIFFWriteEncodedStrip(t, 0, copy.data(), tmsize_t(copy.size()));
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> raw(size_t(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    unlink(path.c_str());
    return raw;
}

// Bit positions just after each EOL (eleven or more zero bits and a one bit) in coded data.
std::vector<size_t> eolEnds(const std::vector<uint8_t>& coded) {
    std::vector<size_t> ends;
    int zeros = 0;
    for (size_t i = 0; i < coded.size() * 8; ++i) {
        if ((coded[i / 8] >> (7 - i % 8)) & 1) {
            if (zeros >= 11) ends.push_back(i + 1);
            zeros = 0;
        } else {
            ++zeros;
        }
    }
    return ends;
}

int bitAt(const std::vector<uint8_t>& coded, size_t i) { return (coded[i / 8] >> (7 - i % 8)) & 1; }

struct Coding {
    const char* name;
    FaxForm form;
    bool fine;
    uint16_t compression;
    uint32_t options;
};
const Coding kCodings[] = {
    {"MH", FaxForm::MH, false, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS},
    {"MR", FaxForm::MR, false, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"MR fine", FaxForm::MR, true, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"MMR", FaxForm::MMR, false, COMPRESSION_CCITTFAX4, 0},
};

TEST(FaxCoderTest, OurCodingsDecodeInLibtiff) {
    for (int width : {kFaxWidthA4, kFaxWidthA3, kFaxWidthB4}) {
        const Page page = textPage(width, 200, uint32_t(width));
        for (const Coding& c : kCodings) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
            FaxCodingOptions o;
            o.width = width;
            o.fine = c.fine;
            FaxConversion info;
            const std::vector<uint8_t> coded = convert(FaxForm::BIT, page.bits, c.form, o, &info);
            EXPECT_EQ(info.lines, 200);
            EXPECT_EQ(info.errorLines, 0);
            EXPECT_EQ(libtiffDecode(page, coded, c.compression, c.options), page.bits);
        }
    }
}

TEST(FaxCoderTest, LibtiffCodingsDecodeToTheBitmap) {
    for (int width : {kFaxWidthA4, kFaxWidthA3, kFaxWidthB4}) {
        const Page page = textPage(width, 200, uint32_t(width) + 7);
        for (const Coding& c : kCodings) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
            FaxCodingOptions o;
            o.width = width;
            FaxConversion info;
            // libtiff writes MR with a one-dimensional line only first; the tag bits say which.
            const std::vector<uint8_t> raw = libtiffEncode(page, c.compression, c.options & ~GROUP3OPT_FILLBITS);
            EXPECT_EQ(convert(c.form, raw, FaxForm::BIT, o, &info), page.bits);
            EXPECT_EQ(info.lines, 200);
            EXPECT_EQ(info.errorLines, 0);
        }
    }
}

TEST(FaxCoderTest, WhiteBandInMhAndMr) {
    const std::vector<uint8_t> band(size_t(kFaxWidthA4 / 8) * 40, 0);
    FaxConversion info;
    const std::vector<uint8_t> mh = convert(FaxForm::BIT, band, FaxForm::MH, {}, &info);
    EXPECT_EQ(info.lines, 40);
    // Each line: an EOL ending on a byte boundary, then white 1728 and white 0 (17 bits); the page
    // ends with six EOLs, each ending on a byte boundary (the first shares its byte with the line).
    const std::vector<uint8_t> tail = {0x80, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(mh.size(), 172u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), mh.end() - 12));
    EXPECT_EQ(eolEnds(mh).size(), 46u);
    for (size_t end : eolEnds(mh)) EXPECT_EQ(end % 8, 0u);
    EXPECT_EQ(convert(FaxForm::MH, mh, FaxForm::BIT, {}), band);

    // MR: the tag bit follows each aligned EOL; a one-dimensional line every K lines.
    for (bool fine : {false, true}) {
        FaxCodingOptions o;
        o.fine = fine;
        const std::vector<uint8_t> mr = convert(FaxForm::BIT, band, FaxForm::MR, o);
        std::vector<int> tags;
        for (size_t end : eolEnds(mr)) tags.push_back(bitAt(mr, end));
        ASSERT_EQ(tags.size(), 46u);
        const int k = fine ? 4 : 2;
        for (int line = 0; line < 40; ++line) EXPECT_EQ(tags[size_t(line)], line % k == 0 ? 1 : 0) << line;
        EXPECT_EQ(convert(FaxForm::MR, mr, FaxForm::BIT, o), band);
    }
}

TEST(FaxCoderTest, CorruptMhLineRepeatsTheLineBefore) {
    const Page page = textPage(kFaxWidthA4, 30, 5);
    std::vector<uint8_t> mh = convert(FaxForm::BIT, page.bits, FaxForm::MH, {});
    // Set one byte inside the codes of line 11 to all ones: no EOL is made or lost, the line's
    // codes no longer add up.
    const std::vector<size_t> ends = eolEnds(mh);
    ASSERT_GT(ends.size(), 11u);
    const size_t at = ends[10] / 8 + 2;
    ASSERT_LT(at + 2, (ends[11] - 12) / 8);
    mh[at] = 0xFF;
    FaxConversion info;
    const std::vector<uint8_t> back = convert(FaxForm::MH, mh, FaxForm::BIT, {}, &info);
    EXPECT_EQ(info.lines, 30);
    EXPECT_EQ(info.errorLines, 1);
    EXPECT_EQ(info.firstErrorLine, 11);
    std::vector<uint8_t> expected = page.bits;
    const size_t s = page.stride();
    std::copy(page.bits.begin() + long(9 * s), page.bits.begin() + long(10 * s), expected.begin() + long(10 * s));
    EXPECT_EQ(back, expected);
    ASSERT_EQ(info.messages.size(), 1u);
    EXPECT_EQ(info.messages[0], "Errors starting on line " + std::to_string(info.firstErrorLine) + ", " +
                                    std::to_string(info.errorLines) + " error lines total.\n");
}

TEST(FaxCoderTest, LsbFirstIsTheBitReversedForm) {
    const Page page = textPage(kFaxWidthA4, 20, 9);
    FaxCodingOptions lsb;
    lsb.lsbFirst = true;
    const std::vector<uint8_t> msbMh = convert(FaxForm::BIT, page.bits, FaxForm::MH, {});
    std::vector<uint8_t> lsbBits = page.bits;
    for (uint8_t& b : lsbBits) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
        b = r;
    }
    const std::vector<uint8_t> lsbMh = convert(FaxForm::BIT, lsbBits, FaxForm::MH, lsb);
    ASSERT_EQ(lsbMh.size(), msbMh.size());
    for (size_t i = 0; i < msbMh.size(); ++i) {
        uint8_t r = 0;
        for (int j = 0; j < 8; ++j) r = uint8_t(r | (((lsbMh[i] >> j) & 1) << (7 - j)));
        ASSERT_EQ(r, msbMh[i]) << i;
    }
}

TEST(FaxCoderTest, HostileInputStaysWithinTheData) {
    // Arbitrary and truncated data: every form returns, within the data, a bounded line count.
    std::mt19937 rng(42);
    const Page page = textPage(kFaxWidthA3, 12, 3);
    FaxCodingOptions o;
    o.width = kFaxWidthA3;
    for (FaxForm f : {FaxForm::MH, FaxForm::MR, FaxForm::MMR}) {
        const std::vector<uint8_t> good = convert(FaxForm::BIT, page.bits, f, o);
        for (size_t cut : {size_t(1), good.size() / 3, good.size() - 1}) {
            std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
            FaxConversion info;
            const std::vector<uint8_t> out = convert(f, part, FaxForm::BIT, o, &info);
            EXPECT_LE(info.lines, 12);
            EXPECT_EQ(out.size(), size_t(info.lines) * page.stride());
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> junk(200 + rng() % 400);
            for (uint8_t& b : junk) b = uint8_t(rng() & (round % 2 ? 0x11 : 0xFF));
            FaxConversion info;
            const std::vector<uint8_t> out = convert(f, junk, FaxForm::BIT, o, &info);
            EXPECT_LE(info.lines, long(junk.size()) * 8);
        }
    }
}

TEST(FaxCoderTest, BitInputOfNLinesGivesN) {
    for (int n : {0, 1, 7}) {
        const std::vector<uint8_t> bits(size_t(kFaxWidthA4 / 8) * size_t(n), 0x0F);
        FaxConversion info;
        convert(FaxForm::BIT, bits, FaxForm::MMR, {}, &info);
        EXPECT_EQ(info.lines, n);
    }
}

}  // namespace
}  // namespace vq
