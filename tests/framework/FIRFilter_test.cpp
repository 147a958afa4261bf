// The integer FIR filter and the string-table merge.
#include "framework/FIRFilter.h"
#include "framework/util/stringTableMerge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace vq {
namespace {

// Every tap count, coefficient size and block split gives what the plain definition gives: a
// history shifted one sample at a time, each product truncated toward zero on its own.
TEST(FIRFilter, BlocksGiveWhatTheDefinitionGives)
{
    // Scale decides which arithmetic is needed. A tap of 6.5536 is held as 65536, and 32768 *
    // 65536 = 2^31 is one more than a signed 32-bit integer can hold.
    struct Case {
        int order;
        double scale;  // coefficients up to this size; above 6.5536 the products need 64 bits
        std::vector<int> blocks;
    } cases[] = {
        {60, 1.0, {160, 160, 320}},   // the sound card's 61-tap filter
        {60, 6.5, {1, 2, 3, 500}},    // largest narrow coefficients, blocks shorter than the taps
        {60, 9.0, {160, 7, 160}},     // wide coefficients
        {0, 2.0, {5, 5}},
        {3, 1.0, {1, 1, 1, 1, 1, 40}},
    };
    // The fixed seed repeats the same taps and samples on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        std::uniform_real_distribution<double> value(-c.scale, c.scale);
        // A filter of order n has n + 1 taps, so order 0 still has one.
        std::vector<double> taps(size_t(c.order) + 1);
        for (double& t : taps)
            t = value(rng);
        // The conversion to int32_t cuts toward zero, as the filter must. Rounding here would make
        // the expected sums differ.
        std::vector<int32_t> coefficients;
        for (double t : taps)
            coefficients.push_back(int32_t(t * 10000.0));
        FIRFilter filter;
        filter.Init(taps.data(), c.order);
        // Declared outside the block loop because the filter has to remember earlier samples
        // between calls. Both start from silence.
        std::vector<int32_t> history(taps.size(), 0);
        std::uniform_int_distribution<int> sample(-32768, 32767);
        for (int block : c.blocks) {
            std::vector<int16_t> samples(static_cast<size_t>(block));
            // About half the samples are random and the rest sit at either extreme, which pushes
            // products and sums to their limits.
            for (int16_t& s : samples)
                s = int16_t(rng() % 2 ? sample(rng) : (rng() % 2 ? 32767 : -32768));
            std::vector<int16_t> expected;
            for (int16_t s : samples) {
                // Runs from the oldest sample down, so that no value is overwritten before it has
                // moved. With one tap the loop does not run.
                for (size_t k = history.size() - 1; k >= 1; --k)
                    history[k] = history[k - 1];
                history[0] = s;
                int64_t sum = 0;
                for (size_t j = 0; j < history.size(); ++j)
                    sum += int64_t(history[j]) * coefficients[j] / 10000;
                // Only the low 16 bits are kept, so a sum out of range wraps and is not clipped.
                expected.push_back(int16_t(uint16_t(sum & 0xFFFF)));
            }
            // Process overwrites its input, which is why the expected output is worked out first.
            filter.Process(samples.data(), block);
            ASSERT_EQ(samples, expected) << "block of " << block;
        }
    }
}

// Odd samples tell truncation from rounding down: -3 * 5000 / 10000 is -1.5 and must become -1,
// not -2, while -1 becomes 0.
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
    // This sample tells the two ways of dividing apart. Adding first would give (-38987 + 55000 -
    // 17500) / 10000 = 0, while cutting each term on its own gives 1.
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
    // 30000 + 30000 = 60000 does not fit and comes out as -5536. A filter that limited its output
    // would give 32767.
    EXPECT_EQ(samples[1], int16_t(60000 - 65536));
}

TEST(FIRFilter, AtMostOneBlockPerCall)
{
    FIRFilter filter;
    // Ten samples more than one call handles. Callers with longer input have to split it
    // themselves.
    std::vector<int16_t> samples(FIR_MAX_SAMPLES + 10, 4);
    // The samples past the block are not touched.
    const double two = 2.0;
    filter.Init(&two, 0);
    filter.Process(samples.data(), int(samples.size()));
    EXPECT_EQ(samples[FIR_MAX_SAMPLES - 1], 8);
    EXPECT_EQ(samples[FIR_MAX_SAMPLES], 4);
}

// Binary mode keeps each carriage return, which the merge tests compare. A file that cannot be
// opened gives an empty string.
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
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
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
        // The entries are in another order than in the base, some tags are upper case, and one
        // matching line lies after its entry has closed. Matching must therefore go by id, ignore
        // case and stop at the end of the entry.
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
    // The result is false even though the output is complete, so these tests judge the merge by
    // the files. The inserted line keeps its own spelling.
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
    // The base has 8 lines, and each gains a carriage return.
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
