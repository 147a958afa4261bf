#include "framework/util/textFields.h"

#include <cstring>
#include <gtest/gtest.h>

using Texts = std::vector<std::string>;

TEST(textFields, strGetFieldTable)
{
    struct Case {
        const char* text;
        int n;
        char sep;
        char quote;
        int count;
        const char* field;
    } cases[] = {
        {"new  udp1 udp", 2, ' ', 0, 3, "udp1"},
        {" a b", 1, ' ', 0, 2, "a"},
        {" a b", 2, ' ', 0, 3, "a"},
        {" a b", 3, ' ', 0, 3, "b"},
        {"a,b,", 3, ',', 0, 3, ""},
        {"a,*BLANK*,c", 2, ',', 0, 3, ""},
        {"a,*blank*x,c", 2, ',', 0, 3, "*blank*x"},
        {"x;\"b;c\";d", 2, ';', '"', 3, "b;c"},
        {"", 1, ' ', 0, 1, ""},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(vq::strGetField(c.text, out, c.n, c.sep, c.quote), c.count) << c.text;
        EXPECT_EQ(out, c.field) << c.text;
    }
}

TEST(textFields, searchAndCompare)
{
    const char* a = "udp1 udp";
    EXPECT_EQ(vq::strFindNoCase(a, "UDP", true), a);
    EXPECT_EQ(vq::strFindNoCase("xudp", "udp", true), nullptr);
    const char* b = "x-udp";
    EXPECT_EQ(vq::strFindNoCase(b, "udp", true), b + 2);

    EXPECT_EQ(vq::strCompareNoCase("SIP", "sip"), 0);
    EXPECT_LT(vq::strCompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(vq::strCompareNoCase("b", "A"), 0);
    EXPECT_GT(vq::strCompareNoCase("\xC3\xA9", "z"), 0); // bytes compare unsigned
    EXPECT_EQ(vq::strCompareNoCase("\xC3\x89", "\xC3\xA9") != 0, true); // no folding beyond ASCII
    EXPECT_EQ(vq::strCompareNoCaseN("Content-Type: x", "content-typE: y", 13), 0);
    EXPECT_NE(vq::strCompareNoCaseN("Content-Type: x", "content-typE: y", 15), 0);
    EXPECT_LT(vq::strCompareNoCaseN("ab", "abc", 3), 0);
    EXPECT_EQ(vq::strCharCount("a:b::c", ':'), 3);

    struct Case {
        const char* patterns;
        bool match;
    } cases[] = {{"|zz|???", true}, {"zz|B", true}, {"zz||q", false}, {"????", false}, {"", false}, {"?x??", true}};
    for (const Case& c : cases)
        EXPECT_EQ(vq::matchAnyPattern("abc", c.patterns), c.match) << c.patterns;
}

TEST(textFields, valuesAfterNames)
{
    const char* t = "Port = 5060;";
    std::string v;
    EXPECT_EQ(vq::strGetValueAfter(t, "port =", &v, ';', true, false), t + 11);
    EXPECT_EQ(v, "5060");
    v = "kept";
    EXPECT_EQ(vq::strGetValueAfter(t, "host", &v, ';', true, false), nullptr);
    EXPECT_EQ(v, "kept");

    const char* x = "<a href=\"x.html\" title='T 1'>";
    EXPECT_EQ(vq::strGetQuotedAttr(x, "href", v), x + 15);
    EXPECT_EQ(v, "x.html");
    EXPECT_EQ(vq::strGetQuotedAttr(x, "TITLE", v), std::strchr(x, '>') - 1);
    EXPECT_EQ(v, "T 1");
    v = "kept";
    EXPECT_EQ(vq::strGetQuotedAttr(x, "alt", v), nullptr);
    EXPECT_EQ(v, "kept");

    vq::strGetAngleContent("\"Bob\" < sip:bob@h>;tag=1", v);
    EXPECT_EQ(v, "sip:bob@h");
    vq::strGetAngleContent("sip:a@b", v);
    EXPECT_EQ(v, "sip:a@b");
    vq::strGetAngleContent("<open", v);
    EXPECT_EQ(v, "open");
    v = "<x>";
    vq::strGetAngleContent(v.c_str(), v); // the output may be the text itself
    EXPECT_EQ(v, "x");
}

TEST(textFields, removeListItems)
{
    struct Case {
        const char* list;
        const char* name;
        bool result;
        const char* after;
    } cases[] = {
        {";a;b", "a", true, ";b"},
        {"ab;c", "a", true, ""},
        {"x;y", "z", false, "x;y"},
        {"one;Two;three", "TWO", true, "one;three"},
        {"one;two;tree", "t", true, "one"},
        {";alpha;beta;gamma", "ET", true, ";alpha;gamma"},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        EXPECT_EQ(vq::strRemoveListItem(list, c.name), c.result) << c.list;
        EXPECT_EQ(list, c.after) << c.list;
    }
}

TEST(textFields, numberAndTextLists)
{
    std::vector<int> v;
    EXPECT_EQ(vq::parseIntList("8 0  18 x", v), 4);
    EXPECT_EQ(v, (std::vector<int>{8, 0, 18, 0}));
    EXPECT_EQ(vq::parseIntList("", v), 1);
    EXPECT_EQ(v, (std::vector<int>{0}));

    Texts t;
    EXPECT_EQ(vq::parseTextList("PCMU,PCMA,,G729", t), 3);
    EXPECT_EQ(t, (Texts{"PCMU", "PCMA", "G729"}));

    EXPECT_EQ(vq::bitsFromText("0 3 33"), (1u << 0) | (1u << 3) | (1u << 1));
    EXPECT_EQ(vq::bitsFromText(""), 1u);
    EXPECT_EQ(vq::bitsFromText("31"), 0x80000000u);

    std::string s = "junk";
    vq::bitmaskToText(0x8000000Bu, 0, 32, s);
    EXPECT_EQ(s, "0 1 3 31");
    vq::bitmaskToText(0x8000000Bu, 0, 2, s);
    EXPECT_EQ(s, "0 1");
    vq::bitmaskToText(0, 0, 32, s);
    EXPECT_EQ(s, "");
    const int values[] = {5, -1, 0};
    vq::intListToText(values, 3, s);
    EXPECT_EQ(s, "5 -1 0");
    EXPECT_EQ(vq::bitsFromText("0 1 3 31"), 0x8000000Bu); // round trip
}

TEST(textFields, editingInPlace)
{
    std::string s = "From: A <a>; from: B";
    EXPECT_TRUE(vq::strReplaceFirst(s, "FROM", "To"));
    EXPECT_EQ(s, "To: A <a>; from: B");
    EXPECT_FALSE(vq::strReplaceFirst(s, "cc", "x"));

    s = "aXaxA";
    vq::strReplaceAll(s, "xa", "xa-xa");
    EXPECT_EQ(s, "axa-xaxa-xa"); // replaced text is not searched again
    s = "aaaa";
    vq::strReplaceAll(s, "aa", "b");
    EXPECT_EQ(s, "bb");
    s = "abc";
    vq::strReplaceAll(s, "", "x");
    EXPECT_EQ(s, "abc");
    vq::strReplaceAll(s, "B", "");
    EXPECT_EQ(s, "ac");

    s = "[a:b]:5";
    vq::strReplaceChar(s, ':', '^', true);
    EXPECT_EQ(s, "[a^b]:5");
    s = "[a:b]:5";
    vq::strReplaceChar(s, ':', '^', false);
    EXPECT_EQ(s, "[a^b]^5");
    s = "a[b]c";
    vq::strReplaceChar(s, '[', '(', true); // '[' turns the inside state on before it is compared
    EXPECT_EQ(s, "a(b]c");

    char buf[] = "a,b,c";
    vq::bufReplaceChar(buf, 3, ',', ';');
    EXPECT_STREQ(buf, "a;b,c");
    char rm[] = "x-y-z-";
    EXPECT_EQ(vq::bufRemoveChar(rm, 5, '-'), 3u);
    EXPECT_STREQ(rm, "xyz"); // zero written after the kept bytes
    EXPECT_EQ(rm[4], 'z');

    s = "a\"b\"";
    EXPECT_EQ(vq::strRemoveChar(s, '"'), 0);
    EXPECT_EQ(s, "ab");
    s = "ab  ";
    vq::strTrimRight(s, ' ');
    EXPECT_EQ(s, "ab");
    s = "   ";
    vq::strTrimRight(s, ' ');
    EXPECT_EQ(s, "");

    vq::strKeepAlnum("a-1_b\xC3\xA9!", s);
    EXPECT_EQ(s, "a1b");
    vq::collapseRepeats("aabbba", s);
    EXPECT_EQ(s, "aba");
    vq::strRepeatChar(s, '=', 3);
    EXPECT_EQ(s, "===");
    vq::strRepeatChar(s, '=', -2);
    EXPECT_EQ(s, "");

    s = "abcdef";
    vq::strCopySafe(s, s.c_str() + 2); // shift left within itself
    EXPECT_EQ(s, "cdef");
}

TEST(textFields, linesAndWords)
{
    std::string line;
    const char* text = "one\r\ntwo";
    const char* p = vq::getNextLine(text, line, false, false, false);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(p, text + 5);
    EXPECT_EQ(vq::getNextLine(p, line, false, false, false), nullptr);
    EXPECT_EQ(line, "two");

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("  alpha\r\n\n beta gamma", f);
    std::rewind(f);
    std::string w;
    EXPECT_TRUE(vq::readWord(f, w));
    EXPECT_EQ(w, "alpha");
    EXPECT_TRUE(vq::readWord(f, w));
    EXPECT_EQ(w, "beta");
    EXPECT_TRUE(vq::readWord(f, w));
    EXPECT_EQ(w, "gamma");
    EXPECT_FALSE(vq::readWord(f, w));

    std::rewind(f);
    EXPECT_TRUE(vq::readLine(f, line, false, true, true));
    EXPECT_EQ(line, "  alpha");
    EXPECT_TRUE(vq::readLineSized(f, line, 4, false, false));
    EXPECT_EQ(line, ""); // the LF after CR LF is a line of its own
    EXPECT_TRUE(vq::readLineSized(f, line, 4, false, false));
    EXPECT_EQ(line, " be"); // a longer line comes in pieces of size - 1
    EXPECT_TRUE(vq::readLineSized(f, line, 4, false, false));
    EXPECT_EQ(line, "ta ");
    std::fclose(f);
}

TEST(textFields, characterTests)
{
    EXPECT_TRUE(vq::charIsLetter('q'));
    EXPECT_FALSE(vq::charIsLetter('5'));
    EXPECT_TRUE(vq::charIsDigit('5'));
    EXPECT_TRUE(vq::hasAlphanumeric("--7--"));
    EXPECT_FALSE(vq::hasAlphanumeric("-- \xC3\xA9"));
    EXPECT_TRUE(vq::isAllDigits("0123"));
    EXPECT_TRUE(vq::isAllDigits(""));
    EXPECT_FALSE(vq::isAllDigits("12a"));

    struct Case {
        const char* text;
        bool hex;
    } cases[] = {{"0aFF", true},  {"de ad\tBE", true}, {"\x7f{|}~\xC3", true}, {"0x1F", false},
                 {"G", false},    {"g", false},        {":", false},         {"@", false},
                 {"!", false},    {"/", false},        {"`", false},         {"", true}};
    for (const Case& c : cases)
        EXPECT_EQ(vq::isHexText(c.text), c.hex) << c.text;

    EXPECT_TRUE(vq::hasQueryChars("a?b"));
    EXPECT_TRUE(vq::hasQueryChars("a=b"));
    EXPECT_TRUE(vq::hasQueryChars("a&b"));
    EXPECT_FALSE(vq::hasQueryChars("/index.html"));

    std::string s;
    vq::strCopy(s, "copy");
    EXPECT_EQ(s, "copy");
    EXPECT_EQ(vq::strLength("four"), 4u);
    EXPECT_EQ(vq::wideLength(u"w\u00e9de"), 4u);
}
