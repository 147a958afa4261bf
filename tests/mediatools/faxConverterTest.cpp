// The fax page and document object: documents rendered by Ghostscript are read as fax pages,
// pages written through it come back, and header bands come in the page's coding.
#include "mediatools/faxConverter.h"
#include "media/fax/T30Engine.h"
#include "media/fax/UDPTLStack.h"
#include "mediatools/g3Coder.h"
#include "mediatools/ghostscriptBinding.h"
#include "framework/util/fileArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vq {
namespace {

std::string scratchFolder()
{
    char name[] = "/tmp/faxconvXXXXXX";
    return mkdtemp(name) ? std::string(name) : std::string("/tmp");
}

// Two A4 pages, each with a black bar across and a page number.
const char* const kTwoPages = R"(%!PS
/Helvetica findfont 48 scalefont setfont
1 1 2 { /n exch def
  72 700 moveto (Page ) show n 3 string cvs show
  newpath 72 600 moveto 450 0 rlineto 0 40 rlineto -450 0 rlineto closepath fill
  showpage } for
)";

std::atomic<int> started{0}, ended{0}, progressCalls{0};

TEST(FaxConverterTest, APdfOfTwoPagesIsReadAsTwoMhPages)
{
    const std::string folder = scratchFolder();
    const std::string ps = folder + "/two.ps", pdf = folder + "/two.pdf";
    std::ofstream(ps) << kTwoPages;
    // The peer makes the PDF; our own binding renders it back into fax pages.
    ASSERT_EQ(std::system(("gs -q -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" + ps +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);

    FaxConverter converter;
    converter.setRenderCallbacks([] { ++started; }, [] { ++ended; });
    converter.setProgress(
        [](int percent, void*) {
            if (percent >= 0 && percent <= 100)
                ++progressCalls;
        },
        nullptr);
    ASSERT_TRUE(converter.OpenForRead(pdf));
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_GE(progressCalls.load(), 1);
    EXPECT_FALSE(converter.isOpening());

    int pages = 0;
    while (converter.HasMorePages()) {
        std::vector<uint8_t> data;
        int coding = -1, widthCode = -1, width = 0;
        long lines = 0;
        ASSERT_GT(converter.ReadPage(data, coding, widthCode, lines, width), 0u) << "page " << pages;
        EXPECT_EQ(coding, 0);
        EXPECT_EQ(width, 1728);
        EXPECT_EQ(widthCode, 0);
        EXPECT_GT(lines, 1000); // an A4 page at 200 dots per inch
        // The page has black on it: recoded to a bitmap, some bits are set.
        std::vector<uint8_t> bits;
        ASSERT_GT(converter.RecodePage(data.data(), data.size(), 0, bits, 3, 0), 1000);
        EXPECT_NE(std::count(bits.begin(), bits.end(), uint8_t(0)), long(bits.size()));
        ++pages;
    }
    EXPECT_EQ(pages, 2);
    // The rendering was removed from the private temporary folder once it was read.
    std::string temp;
    getTempPath(temp);
    EXPECT_NE(std::system(("ls '" + temp + "' | grep -q '^two-'").c_str()), 0);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(FaxConverterTest, WhatCannotBeRenderedOpensNothing)
{
    const std::string folder = scratchFolder();
    const std::string notPdf = folder + "/broken.PDF";
    std::ofstream(notPdf) << "this is no document";
    FaxConverter converter;
    EXPECT_FALSE(converter.OpenForRead(notPdf));
    EXPECT_FALSE(converter.HasMorePages());
    EXPECT_FALSE(ghostscriptRun({"null", "-dBATCH", "-dNOPAUSE", "-sDEVICE=nullpage", notPdf}));
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(FaxConverterTest, PagesWrittenComeBackAndBandsFollowTheCoding)
{
    const std::string folder = scratchFolder();
    FaxConverter converter;
    std::vector<uint8_t> band;
    ASSERT_EQ(converter.DrawPageHeader("+49 30 1234 P.1", band, 0, 1), 40);
    std::vector<uint8_t> bits;
    EXPECT_EQ(converter.RecodePage(band.data(), band.size(), 1, bits, 3, 0), 40);

    // The MR band is stored as MH when asked to, and read back as the same 40 lines.
    ASSERT_TRUE(converter.OpenForWrite(folder + "/doc"));
    ASSERT_TRUE(converter.WritePage(band.data(), band.size(), 1, 0, true, true));
    ASSERT_TRUE(converter.Close());
    FaxConverter reader;
    ASSERT_TRUE(reader.OpenForRead(folder + "/doc.tif"));
    std::vector<uint8_t> page;
    int coding = -1, widthCode = -1, width = 0;
    long lines = 0;
    ASSERT_GT(reader.ReadPage(page, coding, widthCode, lines, width), 0u);
    EXPECT_EQ(lines, 40);
    std::vector<uint8_t> again;
    EXPECT_EQ(reader.RecodePage(page.data(), page.size(), 0, again, 3, 0), 40);
    EXPECT_EQ(again, bits);

    std::vector<uint8_t> inPlace = band;
    EXPECT_EQ(reader.RecodePageInPlace(inPlace, 1, 0, false), 40);
    EXPECT_EQ(inPlace, band);
    EXPECT_EQ(reader.RecodePageInPlace(inPlace, 1, 0, true), 40);
    EXPECT_NE(inPlace, band);
    std::system(("rm -rf '" + folder + "'").c_str());
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A fax sender with the page tools registered puts the header band before the page and pads MH
// lines for the line rate.
TEST(FaxConverterTest, ASentMhPageCarriesTheBandAndPaddedLines)
{
    registerFaxPageServices();
    UDPTLStack stack("fax", 0, "", 0);
    stack.SetIdentity("+49 30 1234");
    stack.SetCoding(0);
    stack.SetWidth(0);
    stack.GetEngine()->SetRateIndex(8);
    const int bitRate = stack.GetEngine()->BitRate();
    ASSERT_GT(bitRate, 0);
    const size_t minimum = size_t(bitRate * 40 / 1000 / 8);

    // A page of 20 lines with a black bar in the middle.
    std::vector<uint8_t> bits(216 * 20, 0);
    std::fill(bits.begin() + 216 * 9, bits.begin() + 216 * 11, uint8_t(0xFF));
    std::vector<uint8_t> page;
    ASSERT_EQ(recodeFaxPage(bits.data(), bits.size(), 3, page, 0, 0), 20);

    for (const bool header : {false, true}) {
        SCOPED_TRACE(header);
        stack.SetPageHeader(header);
        T30Engine* engine = stack.GetEngine();
        std::vector<uint8_t> drained(engine->GetPageFill());
        engine->ReadPage(drained.data(), uint32_t(drained.size()));
        stack.InsertPage(page.data(), int(page.size()), 1728, false);
        std::vector<uint8_t> sent(engine->GetPageFill());
        ASSERT_EQ(engine->ReadPage(sent.data(), uint32_t(sent.size())), sent.size());

        // Every line, its EOL included, is a whole number of minimum lengths: EOLs end bytes
        // that lie on multiples of the minimum length (after the first, which starts the page).
        size_t ends = 0;
        for (size_t i = 1; i + 10 < sent.size(); ++i)
            if (sent[i] == 0x01 && sent[i - 1] == 0x00 && (i + 1) % minimum == 0)
                ++ends;
        EXPECT_GE(ends, header ? 59u : 19u);

        std::vector<uint8_t> decoded;
        const long lines = recodeFaxPage(sent.data(), sent.size(), 0, decoded, 3, 0);
        EXPECT_EQ(lines, header ? 60 : 20);
        const size_t bandBytes = header ? 216 * 40 : 0;
        ASSERT_GE(decoded.size(), bandBytes + bits.size());
        // The band's last line is black, the page follows as it was given.
        if (header) {
            EXPECT_EQ(std::count(decoded.begin() + 216 * 39, decoded.begin() + 216 * 40, uint8_t(0xFF)), 216);
            EXPECT_NE(std::count(decoded.begin(), decoded.begin() + 216 * 39, uint8_t(0)), 216 * 39);
        }
        EXPECT_TRUE(std::equal(bits.begin(), bits.end(), decoded.begin() + long(bandBytes)));
    }
}

} // namespace
} // namespace vq
