// The coder's PCX form and its command-line shape: arguments, options, files and reports.
#include "mediatools/g3Coder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace vq {
namespace {

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/faxcvtXXXXXX";
        dir_ = mkdtemp(name) ? name : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string operator()(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A page of a few lines with a diagonal stroke and a line that starts and ends black.
std::vector<uint8_t> smallPage(int lines) {
    std::vector<uint8_t> bits(size_t(kFaxWidthA4 / 8) * size_t(lines), 0);
    for (int y = 0; y < lines; ++y) {
        bits[size_t(y) * 216 + size_t(y % 216)] = 0xF0;
        bits[size_t(y) * 216 + 100] = uint8_t(0x11 * (y % 16));
    }
    bits[0] = 0xFF;
    bits[215] = 0xFF;
    return bits;
}

std::vector<uint8_t> convert(FaxForm in, const std::vector<uint8_t>& data, FaxForm out, FaxCodingOptions o,
                             FaxConversion* info = nullptr) {
    std::vector<uint8_t> result;
    FaxConversion c = convertFaxPage(in, data.data(), data.size(), out, result, o);
    if (info) *info = c;
    return result;
}

TEST(FaxPcxTest, NormalResolutionDoublesEachLine) {
    const std::vector<uint8_t> page = smallPage(9);
    FaxConversion info;
    const std::vector<uint8_t> pcx = convert(FaxForm::BIT, page, FaxForm::PCX, {}, &info);
    EXPECT_EQ(info.lines, 9);
    ASSERT_GT(pcx.size(), 128u);
    EXPECT_EQ(pcx[0], 10);
    EXPECT_EQ(pcx[3], 1);
    EXPECT_EQ(pcx[8] | pcx[9] << 8, 1727);
    EXPECT_EQ(pcx[10] | pcx[11] << 8, 2 * 9 - 1);
    EXPECT_EQ(pcx[66] | pcx[67] << 8, 216);

    // Read back: 18 lines, each line of the page twice.
    const std::vector<uint8_t> back = convert(FaxForm::PCX, pcx, FaxForm::BIT, {}, &info);
    EXPECT_EQ(info.lines, 18);
    ASSERT_EQ(back.size(), page.size() * 2);
    for (size_t y = 0; y < 18; ++y)
        EXPECT_TRUE(std::equal(back.begin() + long(y * 216), back.begin() + long((y + 1) * 216),
                               page.begin() + long(y / 2 * 216)))
            << y;

    // At fine resolution once per line, and the header says so.
    FaxCodingOptions fine;
    fine.fine = true;
    const std::vector<uint8_t> once = convert(FaxForm::BIT, page, FaxForm::PCX, fine);
    EXPECT_EQ(once[10] | once[11] << 8, 9 - 1);
    EXPECT_EQ(convert(FaxForm::PCX, once, FaxForm::BIT, {}), page);
}

TEST(FaxPcxTest, ImageReaderSeesThePage) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "convert is not installed";
    TempDir dir;
    const std::vector<uint8_t> page = smallPage(5);
    FaxCodingOptions fine;
    fine.fine = true;
    writeAll(dir("page.pcx"), convert(FaxForm::BIT, page, FaxForm::PCX, fine));
    ASSERT_EQ(std::system(("convert '" + dir("page.pcx") + "' '" + dir("page.pbm") + "'").c_str()), 0);
    const std::vector<uint8_t> pbm = readAll(dir("page.pbm"));
    const std::string head = "P4\n1728 5\n";
    ASSERT_GE(pbm.size(), head.size() + page.size());
    EXPECT_EQ(std::string(pbm.begin(), pbm.begin() + long(head.size())), head);
    // The header's palette is all zero, which this reader takes as index 0 white: the pixels come
    // out as the page or, consistently, as its negative.
    std::vector<uint8_t> pixels(pbm.end() - long(page.size()), pbm.end());
    if (pixels[0] != page[0])
        for (uint8_t& b : pixels) b = uint8_t(~b);
    EXPECT_EQ(pixels, page);
}

TEST(FaxPcxTest, BadHeadersAndShortDataAreErrors) {
    FaxCodingOptions fine;
    fine.fine = true;
    const std::vector<uint8_t> good = convert(FaxForm::BIT, smallPage(4), FaxForm::PCX, fine);
    struct Case {
        const char* name;
        size_t at;       // header byte changed (or data kept, for cuts)
        uint8_t value;
        size_t keep;     // bytes kept (0: all)
        const char* message;
        long lines;
    } cases[] = {
        {"right corner beyond A4", 9, 0x07, 0, "Error in corner position width values.\n", 1},
        {"bytes per line not the window", 66, 100, 0, "Error in corner position width values.\n", 1},
        {"bottom above top", 6, 9, 0, "Error in corner position length values.\n", 1},
        {"header cut", 0, 10, 60, "Error in corner position width values.\n", 1},
        {"data cut", 0, 10, 129, "Data line incomplete at end of file.\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pcx = good;
        pcx[c.at] = c.value;
        if (c.keep) pcx.resize(c.keep);
        FaxConversion info;
        const std::vector<uint8_t> out = convert(FaxForm::PCX, pcx, FaxForm::BIT, {}, &info);
        EXPECT_EQ(info.lines, c.lines);
        EXPECT_EQ(info.errorLines, 1);
        ASSERT_FALSE(info.messages.empty());
        EXPECT_EQ(info.messages[0], c.message);
        EXPECT_EQ(out, std::vector<uint8_t>(216 * size_t(c.lines), 0));
    }
}

TEST(FaxCvtTest, ArgumentsAndOptions) {
    TempDir dir;
    // Three A3 lines of BIT data: 3 lines at A3, 4 lines and a short (error) line at A4.
    writeAll(dir("a3.bit"), std::vector<uint8_t>(size_t(kFaxWidthA3 / 8) * 3, 0x3C));
    const std::string in = dir("a3.bit"), out = dir("out.mh");
    struct Case {
        std::vector<std::string> args;
        long result;
        int status;
        bool usage;
        std::string message;
    } cases[] = {
        {{"dummy", "BIT", in, "MH"}, -1, 0, true, ""},
        {{"dummy", "GIF", in, "MH", out}, -1, 0, true, ""},
        {{"dummy", "bit", in, "mh", out, "-x"}, -1, 0, true, ""},
        {{"dummy", "bit", in, "mh", out, "-wA5"}, -1, 0, true, ""},
        {{"dummy", "bit", in, "mh", out, "-wA3"}, 3, 0, false, ""},
        {{"dummy", "BIT", in, "MH", out, "-Wa3"}, 3, 0, false, ""},
        {{"dummy", "BIT", in, "MH", out}, 5, 0, false, "Errors starting on line 5, 1 error lines total.\n"},
        {{"dummy", "BIT", in, "PCX", out, "-bL"}, -1, 1, false, "When PCX is used, bit order must be MSB.\n"},
        {{"dummy", "PCX", in, "MH", out, "-wB4"}, -1, 1, false, "When PCX is used, width must be A4.\n"},
        {{"dummy", "BIT", dir("none.bit"), "MH", out}, -1, 1, false,
         "Error opening input file '" + dir("none.bit") + "'\n"},
        {{"dummy", "BIT", in, "MH", dir("no/such/dir.mh")}, -1, 1, false,
         "Error opening output file '" + dir("no/such/dir.mh") + "'\n"},
        // Skipping 128 bytes of the 912 leaves 784: two A3 lines and a short one.
        {{"dummy", "BIT", in, "MH", out, "-wa3", "-h"}, 3, 0, false, "Errors starting on line 3, 1 error lines total.\n"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv;
        std::string joined;
        for (const std::string& a : c.args) {
            argv.push_back(a.c_str());
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const G3cvtOutcome o = g3cvtRun(int(argv.size()), argv.data());
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.showUsage, c.usage);
        if (c.result < 0) {
            EXPECT_EQ(o.exitStatus, c.status);
        }
        EXPECT_EQ(o.message, c.usage ? std::string(kG3cvtUsage) : c.message);
    }
    EXPECT_EQ(g3cvt(3, nullptr), -1);
}

TEST(FaxCvtTest, FilesRoundTripThroughEveryCoding) {
    TempDir dir;
    const std::vector<uint8_t> page = smallPage(24);
    writeAll(dir("page.bit"), page);
    for (const char* form : {"MH", "MR", "MMR", "mr"}) {
        for (const char* order : {"-bM", "-bl"}) {
            SCOPED_TRACE(std::string(form) + " " + order);
            const std::string source = dir("page.bit"), coded = dir("page.coded"), back = dir("back.bit");
            const char* enc[] = {"dummy", "BIT", source.c_str(), form, coded.c_str(), order, "-f"};
            EXPECT_EQ(g3cvt(7, enc), 24);
            const char* dec[] = {"dummy", form, coded.c_str(), "BIT", back.c_str(), order};
            EXPECT_EQ(g3cvt(6, dec), 24);
            EXPECT_EQ(readAll(back), page);
        }
    }
}

}  // namespace
}  // namespace vq
