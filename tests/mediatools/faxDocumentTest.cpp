// Fax documents: pages written as a fax TIFF that libtiff reads, read back page by page, and
// files from outside read only within their bytes.
#include "mediatools/faxDocument.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace vq {
namespace {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/faxdocXXXXXX";
        dir_ = mkdtemp(name) ? name : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string operator()(const std::string& name) const { return dir_ + "/" + name; }
    int files() const {
        int n = 0;
        std::string cmd = "ls -A '" + dir_ + "' | wc -l";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%d", &n) != 1) n = -1;
            pclose(p);
        }
        return n;
    }

private:
    std::string dir_;
};

std::vector<uint8_t> pageBits(int width, int lines, uint32_t seed) {
    std::vector<uint8_t> bits(size_t(width / 8) * size_t(lines), 0);
    std::mt19937 rng(seed);
    for (uint8_t& b : bits)
        if (rng() % 9 == 0) b = uint8_t(rng());
    return bits;
}

void writeAll(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Written {
    int coding, widthCode, lines;
    bool fine;
    std::vector<uint8_t> bits;
};

TEST(FaxDocumentTest, ThreePagesReadByLibtiffAndBack) {
    TempDir dir;
    std::vector<Written> pages = {{0, 0, 30, true, {}}, {1, 1, 25, false, {}}, {2, 2, 20, true, {}}};
    FaxDocument doc;
    ASSERT_TRUE(doc.OpenForWrite(dir("fax.out")));
    EXPECT_EQ(doc.path(), dir("fax.tif"));
    for (Written& p : pages) {
        p.bits = pageBits(faxWidthOfCode(p.widthCode), p.lines, uint32_t(p.coding + 1));
        std::vector<uint8_t> coded;
        ASSERT_EQ(recodeFaxPage(p.bits.data(), p.bits.size(), 3, coded, p.coding, p.widthCode), p.lines);
        EXPECT_TRUE(doc.WritePage(coded.data(), coded.size(), p.coding, p.widthCode, false, p.fine));
    }
    EXPECT_FALSE(doc.WritePage(nullptr, 0, 0, 0, false, false));
    EXPECT_FALSE(readAll(dir("fax.tif")).size());  // nothing in place before Close
    ASSERT_TRUE(doc.Close());
    EXPECT_EQ(dir.files(), 1);

    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(dir("fax.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 3);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        const Written& p = pages[i];
        ASSERT_TRUE(TIFFSetDirectory(t, uint16_t(i)));
        uint32_t w = 0, h = 0, rows = 0, subfile = 0;
        uint16_t bps = 0, comp = 0, photo = 9, fill = 0, spp = 0, unit = 0, pageNo = 9, pageOf = 0;
        float xres = 0, yres = 0;
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_COMPRESSION, &comp));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_FILLORDER, &fill));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit));
        EXPECT_TRUE(TIFFGetField(t, TIFFTAG_PAGENUMBER, &pageNo, &pageOf));
        EXPECT_EQ(subfile, 2u);
        EXPECT_EQ(int(w), faxWidthOfCode(p.widthCode));
        EXPECT_EQ(int(h), p.lines);
        EXPECT_EQ(int(rows), p.lines);
        EXPECT_EQ(bps, 1);
        EXPECT_EQ(comp, p.coding == 2 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
        EXPECT_EQ(photo, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(fill, FILLORDER_MSB2LSB);
        EXPECT_EQ(spp, 1);
        EXPECT_EQ(xres, 204.0f);
        EXPECT_EQ(yres, p.fine ? 196.0f : 98.0f);
        EXPECT_EQ(unit, RESUNIT_INCH);
        EXPECT_EQ(pageNo, i);
        EXPECT_EQ(pageOf, 2);
        if (p.coding == 2) {
            uint32_t t6 = 9;
            EXPECT_TRUE(TIFFGetField(t, TIFFTAG_GROUP4OPTIONS, &t6));
            EXPECT_EQ(t6, 0u);
        } else {
            uint32_t t4 = 0;
            EXPECT_TRUE(TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &t4));
            EXPECT_EQ(t4, p.coding == 1 ? 5u : 4u);
        }
        std::vector<uint8_t> bits(p.bits.size());
        EXPECT_EQ(TIFFReadEncodedStrip(t, 0, bits.data(), tmsize_t(bits.size())), tmsize_t(bits.size()));
        EXPECT_EQ(bits, p.bits);
    }
    TIFFClose(t);

    FaxDocument in;
    ASSERT_TRUE(in.OpenForRead(dir("fax.tif")));
    for (const Written& p : pages) {
        ASSERT_TRUE(in.HasMorePages());
        std::vector<uint8_t> data, bits;
        int coding = -1, widthCode = -1, width = 0;
        long lines = 0;
        ASSERT_GT(in.ReadPage(data, coding, widthCode, lines, width), 0u);
        // Every page comes back as MH.
        EXPECT_EQ(coding, 0);
        EXPECT_EQ(widthCode, p.widthCode);
        EXPECT_EQ(lines, p.lines);
        EXPECT_EQ(width, faxWidthOfCode(p.widthCode));
        ASSERT_EQ(recodeFaxPage(data.data(), data.size(), 0, bits, 3, widthCode), p.lines);
        EXPECT_EQ(bits, p.bits);
    }
    EXPECT_FALSE(in.HasMorePages());
    EXPECT_TRUE(in.Close());
}

TEST(FaxDocumentTest, StoreAsMhAndReplaceAtClose) {
    TempDir dir;
    writeAll(dir("doc.tif"), {1, 2, 3});
    const std::vector<uint8_t> bits = pageBits(kFaxWidthA4, 10, 4);
    std::vector<uint8_t> mmr;
    recodeFaxPage(bits.data(), bits.size(), 3, mmr, 2, 0);
    {
        FaxDocument doc;
        ASSERT_TRUE(doc.OpenForWrite(dir("doc.tif")));
        ASSERT_TRUE(doc.WritePage(mmr.data(), mmr.size(), 2, 0, true, false));
        EXPECT_EQ(readAll(dir("doc.tif")), (std::vector<uint8_t>{1, 2, 3}));
        ASSERT_TRUE(doc.Close());
    }
    FaxDocument in;
    ASSERT_TRUE(in.OpenForRead(dir("doc.tif")));
    std::vector<uint8_t> data;
    int coding = -1, widthCode = -1, width = 0;
    long lines = 0;
    ASSERT_GT(in.ReadPage(data, coding, widthCode, lines, width), 0u);
    EXPECT_EQ(coding, 0);
    EXPECT_EQ(lines, 10);
    // A document dropped without Close leaves nothing behind.
    {
        FaxDocument doc;
        ASSERT_TRUE(doc.OpenForWrite(dir("gone.tif")));
    }
    EXPECT_EQ(dir.files(), 1);
}

TEST(FaxDocumentTest, FilesFromOutsideAreReadWithinTheirBytes) {
    TempDir dir;
    const std::vector<uint8_t> bits = pageBits(kFaxWidthA4, 8, 5);
    std::vector<uint8_t> mh;
    recodeFaxPage(bits.data(), bits.size(), 3, mh, 0, 0);
    FaxDocument doc;
    ASSERT_TRUE(doc.OpenForWrite(dir("good.tif")));
    ASSERT_TRUE(doc.WritePage(mh.data(), mh.size(), 0, 0, false, false));
    ASSERT_TRUE(doc.Close());
    const std::vector<uint8_t> good = readAll(dir("good.tif"));
    const size_t dirAt = good[4] | good[5] << 8 | good[6] << 16 | size_t(good[7]) << 24;
    auto entryAt = [&](uint16_t tag) {
        for (size_t i = 0; i < 16; ++i)
            if ((good[dirAt + 2 + i * 12] | good[dirAt + 3 + i * 12] << 8) == tag) return dirAt + 2 + i * 12;
        return size_t(0);
    };
    auto with32 = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> f = good;
        for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (8 * i));
        return f;
    };
    const size_t nextField = dirAt + 2 + 16 * 12;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool opens;
        int pagesRead;
    } cases[] = {
        {"good", good, true, 1},
        {"not II", [&] { auto f = good; f[0] = 'M'; f[1] = 'M'; return f; }(), false, 0},
        {"empty", {}, false, 0},
        {"directory past the end", with32(4, uint32_t(good.size())), true, 0},
        {"strip past the end", with32(entryAt(273) + 8, uint32_t(good.size() - 4)), true, 0},
        {"strip count too large", with32(entryAt(279) + 8, 0xFFFFFFF0u), true, 0},
        {"strip offsets count above the file", with32(entryAt(273) + 4, uint32_t(good.size() + 1)), true, 0},
        {"directory loop", with32(nextField, uint32_t(dirAt)), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(dir("in.tif"), c.file);
        FaxDocument in;
        ASSERT_EQ(in.OpenForRead(dir("in.tif")), c.opens);
        if (std::string(c.name) == "directory loop")
            EXPECT_EQ(in.error(), "the TIFF directories loop back to the one at byte " + std::to_string(dirAt));
        int read = 0;
        while (in.HasMorePages()) {
            std::vector<uint8_t> data;
            int coding = 0, widthCode = 0, width = 0;
            long lines = 0;
            if (in.ReadPage(data, coding, widthCode, lines, width) > 0) ++read;
        }
        EXPECT_EQ(read, c.pagesRead);
    }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

TEST(FaxHeaderTest, BandDecodesToTextOverABlackLine) {
    const time_t when = 1700000000;
    for (int widthCode : {0, 1, 2}) {
        for (int coding : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(widthCode) + "/" + std::to_string(coding));
            std::vector<uint8_t> band;
            ASSERT_EQ(drawFaxPageHeader("STATION 1 P.1", band, widthCode, coding, when), 40);
            std::vector<uint8_t> bits;
            EXPECT_EQ(recodeFaxPage(band.data(), band.size(), coding, bits, 3, widthCode), 40);
            const size_t stride = size_t(faxWidthOfCode(widthCode) / 8);
            ASSERT_EQ(bits.size(), stride * 40);
            EXPECT_TRUE(std::all_of(bits.end() - long(stride), bits.end(), [](uint8_t b) { return b == 0xFF; }));
            const size_t black = size_t(std::count_if(bits.begin(), bits.end() - long(stride), [](uint8_t b) { return b; }));
            EXPECT_GT(black, 50u);
            // The text starts below the band's first line.
            EXPECT_TRUE(std::all_of(bits.begin(), bits.begin() + long(stride), [](uint8_t b) { return b == 0; }));
            if (coding == 0) {
                // Only the closing EOLs are gone: coded again, the band is 12 bytes longer.
                std::vector<uint8_t> full;
                recodeFaxPage(bits.data(), bits.size(), 3, full, 0, widthCode);
                EXPECT_EQ(full.size(), band.size() + 12);
                EXPECT_TRUE(std::equal(band.begin(), band.end(), full.begin()));
            }
        }
    }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

TEST(FaxPdfTest, ClosingWithThePdfFlagLeavesOnlyThePdf) {
    if (std::system("command -v tiff2pdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "tiff2pdf is not installed";
    TempDir dir;
    FaxDocument doc;
    ASSERT_TRUE(doc.OpenForWrite(dir("fax.tif")));
    doc.setToPdf(true);
    for (int coding : {0, 1, 2}) {
        const std::vector<uint8_t> bits = pageBits(kFaxWidthA4, 20, uint32_t(coding + 11));
        std::vector<uint8_t> coded;
        recodeFaxPage(bits.data(), bits.size(), 3, coded, coding, 0);
        ASSERT_TRUE(doc.WritePage(coded.data(), coded.size(), coding, 0, false, false));
    }
    ASSERT_TRUE(doc.Close());
    EXPECT_TRUE(readAll(dir("fax.tif")).empty());
    const std::vector<uint8_t> pdf = readAll(dir("fax.pdf"));
    const std::string text(pdf.begin(), pdf.end());
    ASSERT_EQ(text.rfind("%PDF", 0), 0u);
    size_t pages = 0;
    for (size_t at = text.find("/Type /Page"); at != std::string::npos; at = text.find("/Type /Page", at + 1))
        if (text.compare(at, 12, "/Type /Pages") != 0) ++pages;
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(dir.files(), 1);

    // A conversion that fails keeps the TIFF and reports it, with progress up to 100.
    writeAll(dir("bad.tif"), {0x49, 0x49, 42, 0, 0, 0, 0, 0});
    int last = -1;
    EXPECT_FALSE(tiffToPdf(dir("bad.tif"), dir("bad.pdf"), [](int p, void* u) { *static_cast<int*>(u) = p; }, &last));
    EXPECT_EQ(last, 100);
    EXPECT_FALSE(readAll(dir("bad.tif")).empty());
}

}  // namespace
}  // namespace vq
