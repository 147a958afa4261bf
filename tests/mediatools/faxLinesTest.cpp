// Line fill of MH pages for the modem's line rate, and fill byte removal.
#include "mediatools/faxLines.h"
#include "mediatools/g3Coder.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

const std::vector<uint8_t> kEol = {0x00, 0x01};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FaxLinesTest, LinesBecomeWholeMinimumLengths) {
    // 14,400 bit/s and 20 ms: m = 36 bytes. A line of L bytes before the byte holding its EOL's
    // one bit becomes the smallest multiple of m above L + 1 bytes.
    struct Case {
        int dataBytes;   // bytes between the EOLs: the line is dataBytes + 1 bytes before the last
        int scanMs;
        size_t padded;   // length of the second line
    } cases[] = {
        {9, 20, 36},    // a 10-byte line
        {34, 20, 72},   // a 35-byte line: exactly 36 with its EOL byte, so the next multiple
        {70, 20, 108},
        {9, 0, 11},     // no minimum: the line without fill
        {34, 0, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataBytes);
        const std::vector<uint8_t> in = cat({kEol, std::vector<uint8_t>(size_t(c.dataBytes), 0xAA), kEol});
        const std::vector<uint8_t> out = padFaxLines(in.data(), in.size(), 14400, c.scanMs, 1728, 100, false);
        const size_t first = c.scanMs ? 36 : 2;  // the empty line ended by the first EOL
        ASSERT_EQ(out.size(), first + c.padded);
        EXPECT_EQ(out[first - 1], 0x01);
        for (size_t i = 0; i + 1 < first; ++i) EXPECT_EQ(out[i], 0) << i;
        for (int i = 0; i < c.dataBytes; ++i) EXPECT_EQ(out[first + size_t(i)], 0xAA) << i;
        for (size_t i = first + size_t(c.dataBytes); i + 1 < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
        EXPECT_EQ(out.back(), 0x01);
    }
}

TEST(FaxLinesTest, NarrowPageGetsItsMarginAfterTheBand) {
    // Two 1728-pixel band lines (the last one black, as the header band ends) and three
    // 1720-pixel page lines. The band loses its six EOLs; the page keeps the first, which ends
    // its last line.
    std::vector<uint8_t> bandBits(216 * 2, 0xFF);
    bandBits[5] = 0x0F;
    std::vector<uint8_t> pageBits(215 * 3, 0);
    for (size_t i = 0; i < pageBits.size(); i += 7) pageBits[i] = 0x3C;
    std::vector<uint8_t> band, page;
    FaxCodingOptions narrow;
    narrow.width = 1720;
    convertFaxPage(FaxForm::BIT, bandBits.data(), bandBits.size(), FaxForm::MH, band, {});
    convertFaxPage(FaxForm::BIT, pageBits.data(), pageBits.size(), FaxForm::MH, page, narrow);
    band.resize(band.size() - 12);
    page.resize(page.size() - 10);
    const std::vector<uint8_t> in = cat({band, page});
    for (bool black : {false, true}) {
        SCOPED_TRACE(black);
        std::vector<uint8_t> out = padFaxLines(in.data(), in.size(), 9600, 10, 1720, 2, black);
        ASSERT_EQ(out.size() % 12, 0u);
        for (int i = 0; i < 6; ++i) out.insert(out.end(), kEol.begin(), kEol.end());
        std::vector<uint8_t> bits;
        const FaxConversion c = convertFaxPage(FaxForm::MH, out.data(), out.size(), FaxForm::BIT, bits, {});
        EXPECT_EQ(c.lines, 5);
        EXPECT_EQ(c.errorLines, 0);
        ASSERT_EQ(bits.size(), 216u * 5);
        EXPECT_TRUE(std::equal(bandBits.begin(), bandBits.end(), bits.begin()));
        for (size_t y = 0; y < 3; ++y) {
            const uint8_t* line = bits.data() + (2 + y) * 216;
            EXPECT_EQ(line[0], black ? 0xFF : 0x01);
            EXPECT_TRUE(std::equal(line + 1, line + 216, pageBits.begin() + long(y * 215)));
        }
    }
}

TEST(FaxLinesTest, OversizedPageComesBackUnchanged) {
    // 200,000 empty lines at 36 bytes each would pass the page limit.
    std::vector<uint8_t> in;
    for (int i = 0; i < 200000; ++i) in.insert(in.end(), kEol.begin(), kEol.end());
    EXPECT_EQ(padFaxLines(in.data(), in.size(), 14400, 20, 1728, 0, false), in);
}

TEST(FaxLinesTest, FillBytesAreDropped) {
    const std::vector<uint8_t> in = {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01};
    // Once 20 zero bits in a row have been kept (1 + 8 + 8 + 8 here), further zero bytes go; the
    // EOL keeps eleven or more zeros.
    EXPECT_EQ(stripFillBytes(in.data(), in.size()),
              (std::vector<uint8_t>{0x12, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x01}));
}

}  // namespace
}  // namespace vq
