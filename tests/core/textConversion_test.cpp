/*
 * Checks the text conversion helpers against exact expected results: hex dumps, hex numbers and
 * byte arrays, case folding, replacing and quoting, number parsing and random text. The tests do
 * not depend on each other; the dump tests share one small byte generator. Where a helper writes
 * through a pointer or reference, several tests fill the target with a wrong value first, so a
 * result left unwritten fails too.
 */
#include "core/util/platform.h"
#include "core/util/textConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace vq;

namespace {

// The values rise by one from first and wrap from 255 to 0. In the 100-byte dump below, which
// starts at 0, each byte therefore equals its own offset.
std::vector<uint8_t> counting(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

} // namespace

TEST(formatHexDump, partialLastLineIsPaddedWithZeroCellsAndDots)
{
    const auto bytes = counting(20, 'A');
    std::string out;
    ASSERT_TRUE(formatHexDump(out, bytes.data(), bytes.size(), 0, 0));
    // A dump line takes 78 characters: the line break, 11 for offset and total, 16 cells of 3, and
    // 18 for the bracketed text. The break comes first, so the dump does not end with one. The
    // total is in hex as well: 20 bytes read as 0014.
    ASSERT_EQ(out.size(), 2u * 78);
    EXPECT_EQ(out.substr(0, 78), "\n0000/0014] 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 [ABCDEFGHIJKLMNOP]");
    EXPECT_EQ(out.substr(78), "\n0010/0014] 51 52 53 54 00 00 00 00 00 00 00 00 00 00 00 00 [QRST............]");
}

TEST(formatHexDump, headAndTailLeaveOneMarkerLine)
{
    const auto bytes = counting(100, 0);
    std::string out;
    // 100 bytes need 7 lines, the last with only 4 bytes. One head line and one tail line stay,
    // and the five between them shrink to a single marker line of the same width, which carries
    // the offset of the first line left out.
    formatHexDump(out, bytes.data(), bytes.size(), 1, 1);
    ASSERT_EQ(out.size(), 3u * 78);
    EXPECT_EQ(out.substr(0, 12), "\n0000/0064] ");
    EXPECT_EQ(out.substr(78, 78), "\n0010/0064] " + std::string(66, '.'));
    EXPECT_EQ(out.substr(156, 12), "\n0060/0064] ");
    EXPECT_EQ(out.substr(156 + 12, 15), "60 61 62 63 00 ");

    // A tail at least as long as the dump lets every line through.
    std::string all;
    formatHexDump(all, bytes.data(), bytes.size(), 2, 7);
    EXPECT_EQ(all.size(), 7u * 78);
    EXPECT_EQ(all.find("......................"), std::string::npos);
}

TEST(formatHexDump, onlyPrintableCharactersOtherThanPercentAreShown)
{
    // The percent sign is printable, yet its text cell is a dot; its hex cell still shows 25. 0x7F
    // and the bytes from 0x80 up become dots too, while a blank stays a blank.
    const uint8_t bytes[] = {'%', 'a', 0x1F, 0x7F, 0x80, 0xFF, ' ', '~'};
    std::string out;
    formatHexDump(out, bytes, sizeof bytes, 0, 0);
    EXPECT_EQ(out.substr(out.size() - 18), "[.a.... ~........]");
    EXPECT_EQ(out.substr(12, 24), "25 61 1F 7F 80 FF 20 7E ");
}

TEST(textConversion, hexNumbers)
{
    struct numberCase {
        const char* text;
        int width;
        uint32_t value;
        bool overflow;
    };
    // The width is in bits and bounds the text length: two digits for 8, four for 16. A longer
    // text sets overflow and gives 0, and a 0x prefix counts towards the length. A shorter text
    // fills the bytes from the top, so AB at width 16 is 0xAB00, and a lone last digit is the low
    // half of its byte, so abc is 0xAB0C.
    for (const numberCase& c : {numberCase{"1234", 16, 0x1234, false}, numberCase{"123456", 16, 0, true},
                                numberCase{"0x12", 8, 0, true}, numberCase{"AB", 16, 0xAB00, false},
                                numberCase{"abc", 16, 0xAB0C, false}, numberCase{"DEADBEEF", 32, 0xDEADBEEF, false},
                                numberCase{"", 8, 0, false}}) {
        // Starts as the opposite of the expected flag, so a call that never sets it fails.
        bool overflow = !c.overflow;
        EXPECT_EQ(hexToNumber(c.text, overflow, c.width), c.value) << c.text;
        EXPECT_EQ(overflow, c.overflow) << c.text;
    }

    EXPECT_EQ(numberToHex(255, 8), "ff");
    // A value too large for the width gives an empty text, not a cut number.
    EXPECT_EQ(numberToHex(256, 8), "");
    EXPECT_EQ(numberToHex(0, 16), "0");
    EXPECT_EQ(numberToHex(0xFFFFFFFF, 32), "ffffffff");

    EXPECT_EQ(hexTextToInt("fF"), 255);
    EXPECT_EQ(hexTextToInt("g"), 0);
    EXPECT_EQ(hexTextToInt("0x1F"), 31);
    // A dash between digits is passed over and does not end the number.
    EXPECT_EQ(hexTextToInt("1-2"), 0x12);

    uint8_t out[8];
    // The fill shows that a zero byte is written behind the result: five digits make three bytes,
    // and out[3] turns from 0xEE to 0. The target thus needs room for one byte more than the
    // returned count.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(hexPairsToBytes("1a2B3", out), 3);
    EXPECT_EQ(out[0], 0x1A);
    EXPECT_EQ(out[1], 0x2B);
    EXPECT_EQ(out[2], 0x03);
    EXPECT_EQ(out[3], 0);

    const uint8_t bytes[] = {0x00, 0x7F, 0xA5, 0xFF};
    EXPECT_EQ(bytesToHexText(bytes, 4), "007FA5FF");
    char buffer[9];
    EXPECT_TRUE(bytesToHexBuffer(bytes, 4, buffer));
    EXPECT_STREQ(buffer, "007FA5FF");
    int count = -1;
    uint8_t back[4] = {};
    // Unlike hexPairsToBytes, this drops the odd ninth digit, so count is 4 and the four bytes of
    // back are enough.
    EXPECT_TRUE(hexTextToBytes("007fA5FF1", back, count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
}

TEST(textConversion, caseAndComparison)
{
    // Only ASCII letters are folded; the bytes of the umlaut stay as they are.
    EXPECT_EQ(toLowerCopy("AbC-Ü1"), "abc-Ü1");
    EXPECT_EQ(toUpperCopy("AbC-z"), "ABC-Z");
    std::string s = "MiXeD";
    EXPECT_EQ(&toLowerInPlace(s), &s);
    EXPECT_EQ(s, "mixed");
    toUpperInPlace(s);
    EXPECT_EQ(s, "MIXED");
    char c[] = "Hello, World";
    EXPECT_STREQ(lowerCaseInPlace(c), "hello, world");
    EXPECT_STREQ(upperCaseInPlace(c), "HELLO, WORLD");

    EXPECT_TRUE(equalsNoCase("abc", "ABC"));
    EXPECT_FALSE(equalsNoCase("abc", "abcd"));
    EXPECT_FALSE(equalsNoCase("abcd", "abc"));
    EXPECT_EQ(compareNoCase("Udp", "uDP"), 0);
    EXPECT_LT(compareNoCase("abc", "ABD"), 0);
    EXPECT_GT(compareNoCase("b", "A"), 0);
    EXPECT_LT(compareNoCase("ab", "abc"), 0);
    // Folding happens towards lower case: '_' (0x5F) sorts before 'a' but after 'A'.
    EXPECT_LT(compareNoCase("_", "A"), 0);
}

TEST(textConversion, charactersAndQuoting)
{
    struct replaceCase {
        const char* text;
        const char* search;
        const char* replacement;
        const char* result;
    };
    // Replaced text is not searched again, or the first row would never end. An empty search text
    // or one that does not occur leaves the text alone and still returns true.
    for (const replaceCase& c : {replaceCase{"aaa", "a", "aa", "aaaaaa"}, replaceCase{"aaaa", "aa", "b", "bb"},
                                 replaceCase{"abc", "", "x", "abc"}, replaceCase{"a.b.c", ".", "", "abc"},
                                 replaceCase{"xyz", "q", "r", "xyz"}}) {
        std::string t = c.text;
        EXPECT_TRUE(replaceAll(t, c.search, c.replacement));
        EXPECT_EQ(t, c.result) << c.text;
    }

    std::string t = "a-b-c";
    removeChar(t, '-');
    EXPECT_EQ(t, "abc");
    replaceChar(t, 'b', 'x');
    EXPECT_EQ(t, "axc");
    EXPECT_EQ(underscoresToSpaces("a_b__c"), "a b  c");
    EXPECT_EQ(spacesToUnderscores("a b  c"), "a_b__c");
    EXPECT_EQ(countChar("a,b,,c", ','), 3);
    EXPECT_EQ(countChar("", ','), 0);
    // A backslash stays single here, whereas quoteArgument doubles it. The flag of quoteArgument
    // leaves out the surrounding quotes but not the doubling.
    EXPECT_EQ(escapeQuotes(R"(say "hi" \ ok)"), R"(say \"hi\" \ ok)");
    EXPECT_EQ(quoteArgument(R"(C:\x)", false), R"("C:\\x")");
    EXPECT_EQ(quoteArgument(R"(C:\x)", true), R"(C:\\x)");
    // A command word: quotes and backslashes escaped, everything else as it is.
    EXPECT_EQ(quoteCommandWord(R"(My "x" C:\y)"), R"("My \"x\" C:\\y")");
    EXPECT_EQ(quoteCommandWord(""), R"("")");
    EXPECT_TRUE(hasLineBreak("a\nb"));
    EXPECT_TRUE(hasLineBreak("a\rb"));
    EXPECT_FALSE(hasLineBreak("a b"));
}

TEST(textConversion, numbers)
{
    // Leading blanks and a sign are taken, and parsing ends at the first character that is no
    // digit; with no digits at all the result is 0.
    EXPECT_EQ(toInt("  -12abc"), -12);
    EXPECT_EQ(toInt("+7"), 7);
    EXPECT_EQ(toInt("x1"), 0);
    EXPECT_EQ(toInt(""), 0);
    EXPECT_DOUBLE_EQ(toDouble("1.5e2x"), 150.0);
    EXPECT_DOUBLE_EQ(toDouble("abc"), 0.0);
}

TEST(textConversion, randomTextStaysInItsCharacterRanges)
{
    srand15(11);
    const std::string any = randomText(3000, false, false);
    const std::string upper = randomText(3000, true, true);
    const std::string letters = randomText(3000, false, true);
    ASSERT_EQ(any.size(), 3000u);
    EXPECT_TRUE(std::all_of(any.begin(), any.end(), [](char c) { return c >= '*' && c <= 'z'; }));
    // The range from '*' to 'z' has 81 characters, so an even draw of 3000 holds about 37 of each,
    // and the lowest one can be expected to turn up.
    EXPECT_NE(any.find('*'), std::string::npos);
    EXPECT_TRUE(std::all_of(upper.begin(), upper.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    // The cast is needed because isalpha is undefined for negative values, which a signed char can
    // hold.
    EXPECT_TRUE(std::all_of(letters.begin(), letters.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
    EXPECT_TRUE(std::any_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    EXPECT_TRUE(std::any_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_EQ(randomText(0, false, false), "");
}
