// The integer FIR filter and the string-table merge.
#include "framework/FIRFilter.h"
#include "framework/util/stringTableMerge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace vq {
namespace {

TEST(FIRFilter, OneTapHalvesTowardZero)
{
    FIRFilter filter;
    const double half = 0.5;
    filter.Init(&half, 0);
    std::vector<int16_t> samples{-3, 3, 1000, -1, 32767, -32768};
    filter.Process(samples.data(), int(samples.size()));
    EXPECT_EQ(samples, (std::vector<int16_t>{-1, 1, 500, 0, 16383, -16384}));
    filter.Release();
}

TEST(FIRFilter, TermsAreTruncatedSeparatelyAndHistoryCarriesOver)
{
    FIRFilter filter;
    // 0.29999 * 10000 = 2999.9 is held as 2999.
    const double taps[] = {0.29999, 0.5, -0.25};
    filter.Init(taps, 2);
    std::vector<int16_t> first{7, 11};
    filter.Process(first.data(), 2);
    // y0 = 7*2999/10000 = 2; y1 = 11*2999/10000 + 7*5000/10000 = 3 + 3 = 6
    EXPECT_EQ(first, (std::vector<int16_t>{2, 6}));
    std::vector<int16_t> second{-13};
    filter.Process(second.data(), 1);
    // -13*2999/10000 + 11*5000/10000 + 7*(-2500)/10000 = -3 + 5 - 1 = 1
    EXPECT_EQ(second, (std::vector<int16_t>{1}));
}

TEST(FIRFilter, SumsWrapToSixteenBits)
{
    FIRFilter filter;
    const double taps[] = {1.0, 1.0};
    filter.Init(taps, 1);
    std::vector<int16_t> samples{30000, 30000};
    filter.Process(samples.data(), 2);
    EXPECT_EQ(samples[1], int16_t(60000 - 65536));
}

TEST(FIRFilter, AtMostOneBlockPerCall)
{
    FIRFilter filter;
    std::vector<int16_t> samples(FIR_MAX_SAMPLES + 10, 4);
    // The samples past the block are not touched.
    const double two = 2.0;
    filter.Init(&two, 0);
    filter.Process(samples.data(), int(samples.size()));
    EXPECT_EQ(samples[FIR_MAX_SAMPLES - 1], 8);
    EXPECT_EQ(samples[FIR_MAX_SAMPLES], 4);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class StringTableMerge : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vq-strings-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        folder = name;
        std::ofstream(folder + "/base.xml") << "<strings>\n"
                                               "<string id=\"1\">\n"
                                               "<en>Hello</en>\n"
                                               "</string>\n"
                                               "<string id=\"2\">\n"
                                               "<en>Bye</en>\n"
                                               "</string>\n"
                                               "</strings>\n";
        std::ofstream(folder + "/second.xml") << "<string id=\"2\">\n"
                                                 "<en>Bye</en>\n"
                                                 "<DE>Tschuess</DE>\n"
                                                 "</string>\n"
                                                 "<STRING ID=\"1\">\n"
                                                 "<en>Hello</en>\n"
                                                 "</string>\n"
                                                 "<de>Hallo (outside the entry)</de>\n";
    }
    void TearDown() override { std::system(("rm -rf " + folder).c_str()); }
    std::string folder;
};

TEST_F(StringTableMerge, InsertsTheMatchingLineAfterTheEntrysFirstLine)
{
    EXPECT_FALSE(mergeStringTable(folder + "/base.xml", folder + "/second.xml", folder + "/out.xml", "<de>"));
    EXPECT_EQ(slurp(folder + "/out.xml"), "<strings>\r\n"
                                          "<string id=\"1\">\r\n"
                                          "<en>Hello</en>\r\n"
                                          "</string>\r\n"
                                          "<string id=\"2\">\r\n"
                                          "<DE>Tschuess</DE>\r\n"
                                          "<en>Bye</en>\r\n"
                                          "</string>\r\n"
                                          "</strings>\r\n");
}

TEST_F(StringTableMerge, MissingFiles)
{
    // Without a second table the base is copied; without a base nothing is written.
    EXPECT_FALSE(mergeStringTable(folder + "/base.xml", folder + "/none.xml", folder + "/copy.xml", "<de>"));
    EXPECT_EQ(slurp(folder + "/copy.xml").size(), slurp(folder + "/base.xml").size() + 8);
    EXPECT_FALSE(mergeStringTable(folder + "/none.xml", folder + "/second.xml", folder + "/nothing.xml", "<de>"));
    EXPECT_NE(access((folder + "/nothing.xml").c_str(), F_OK), 0);
    EXPECT_FALSE(mergeStringTable(folder + "/base.xml", folder + "/second.xml", folder + "/no/such/out.xml", "<de>"));
    // An earlier output stays until the new one is complete.
    std::ofstream(folder + "/kept.xml") << "old";
    EXPECT_FALSE(mergeStringTable(folder + "/none.xml", folder + "/second.xml", folder + "/kept.xml", "<de>"));
    EXPECT_EQ(slurp(folder + "/kept.xml"), "old");
}

} // namespace
} // namespace vq
