#include "framework/util/textEncodings.h"

#include <cstring>
#include <gtest/gtest.h>

using Bytes = std::vector<uint8_t>;

namespace {
const uint8_t* bytesOf(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
} // namespace

TEST(textEncodings, textToUtf16Table)
{
    struct Case {
        const char* text;
        std::u16string units;
    } cases[] = {
        {"A&#66;C", u"ABC"},
        {"&#0x263A;", u"\u263A"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"&#65+1;!", u"B!"},
        {"&#0x1F600;", u"\xF600"},       // low 16 bits
        {"&# 66;x", u"Bx"},              // blanks after "&#" belong to the reference
        {"a&#66", u"aB"},                // an unterminated reference ends the text
        {"\xC3(", u"\xFFFD("},           // a lead without continuation stands alone
        {"\xE2\x82", u"\xFFFD\xFFFD"},   // a cut three-byte sequence
        {"", u""},
    };
    for (const Case& c : cases) {
        std::u16string out = u"junk";
        vq::textToUtf16(c.text, out);
        EXPECT_EQ(out, c.units) << c.text;
    }

    // Only the first 32768 bytes are examined.
    std::string longText(40000, 'x');
    std::u16string out;
    vq::textToUtf16(longText.c_str(), out);
    EXPECT_EQ(out.size(), 32768u);
    // A reference that ends the examined bytes is read whole; bytes after them are not examined.
    std::string edge(32763, 'x');
    edge += "&#66;\xC3\xA9";
    vq::textToUtf16(edge.c_str(), out);
    EXPECT_EQ(out.size(), 32764u);
    EXPECT_EQ(out.back(), u'B');
}

TEST(textEncodings, narrowAndWide)
{
    std::u16string w;
    EXPECT_TRUE(vq::toWideAlloc("caf\xC3\xA9 \xF0\x9F\x98\x80", w));
    EXPECT_EQ(w, u"caf\u00E9 \U0001F600");
    EXPECT_FALSE(vq::toWideAlloc(nullptr, w));
    EXPECT_TRUE(w.empty());
    vq::strToWide(w, "bad\xFFx");
    EXPECT_EQ(w, u"bad\xFFFDx");

    std::string n;
    EXPECT_TRUE(vq::toNarrowAlloc(u"caf\u00E9 \U0001F600", n));
    EXPECT_EQ(n, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_FALSE(vq::toNarrowAlloc(nullptr, n));
    const char16_t lone[] = {u'a', char16_t(0xD800), u'b', 0};
    EXPECT_EQ(vq::strFromWide(n, lone), 0);
    EXPECT_EQ(n, "a\xEF\xBF\xBD" "b");

    EXPECT_TRUE(vq::containsEntity("x &#33;"));
    EXPECT_FALSE(vq::containsEntity("x & #33"));
}

TEST(textEncodings, hexadecimal)
{
    struct Case {
        const char* text;
        int32_t value;
    } ints[] = {{"0x1F", 31}, {"1F", 31}, {"1 F", 31}, {"", 0}, {"ffffffff", -1}, {"1ffffffff", -1}, {"zz", 0}};
    for (const Case& c : ints)
        EXPECT_EQ(vq::hexToInt(c.text), c.value) << c.text;

    std::string s = "junk";
    EXPECT_TRUE(vq::hexToBytes("0aFF", s));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s, "\x0A\xFF");
    EXPECT_EQ(s.c_str()[2], 0);
    Bytes b;
    EXPECT_EQ(vq::hexToBytesN("0aFF7", b), 3u);
    EXPECT_EQ(b, (Bytes{0x0A, 0xFF, 0x07}));

    const uint8_t raw[] = {0x00, 0x9F, 0xE9};
    EXPECT_TRUE(vq::bytesToHex(raw, 3, s));
    EXPECT_EQ(s, "009FE9");
    EXPECT_TRUE(vq::textToHex("\xE9" "A", s));
    EXPECT_EQ(s, "E941");
}

TEST(textEncodings, integerExpressions)
{
    struct Case {
        const char* text;
        int32_t base;
        int32_t value;
    } cases[] = {
        {"%50", 300, 150}, {"1<4", 0, 16}, {"0X10", 0, 16},   {"", 0, 0},      {"2+3*4", 0, 14},
        {"10-2-1", 0, 9},  {"-5", 0, -5},  {"\"7\"+'1'", 0, 8}, {"1<33", 0, 2}, {"0xff*2", 0, 510},
        {"%10+1", 50, 6},  {"abc", 0, 0},  {"2147483647+1", 0, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vq::evalIntExpr(c.text, c.base), c.value) << c.text;

    EXPECT_EQ(vq::roundUpToMultiple(17, 16), 32);
    EXPECT_EQ(vq::roundUpToMultiple(32, 16), 32);
    EXPECT_EQ(vq::roundUpToMultiple(0, 16), 0);
    EXPECT_EQ(vq::roundUpToMultiple(5, 0), 5);
    EXPECT_EQ(vq::strByteSum("ab"), 195);
    EXPECT_EQ(vq::strByteSum("\xFF\x01"), 0);
}

TEST(textEncodings, base64)
{
    struct Case {
        const char* text;
        const char* encoded;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"foobar", "Zm9vYmFy"}, {"fooba", "Zm9vYmE="}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(vq::base64EncodeTo(bytesOf(c.text), 0, out), std::strlen(c.encoded) + 1) << c.text;
        EXPECT_EQ(out, c.encoded);
        EXPECT_EQ(vq::base64EncodeAlloc(bytesOf(c.text), std::strlen(c.text)), c.encoded);
        size_t length = 0;
        EXPECT_EQ(vq::base64DecodeAlloc(c.encoded, &length), c.text);
        EXPECT_EQ(length, std::strlen(c.text));
    }
    // Count 0 means a text; the size is that of the text actually encoded.
    std::string out;
    EXPECT_EQ(vq::base64EncodeTo(bytesOf("ab\0cd"), 0, out), 5u);
    EXPECT_EQ(out, "YWI=");
    vq::base64WriteText(bytesOf("ab\0cd"), 5, out);
    EXPECT_EQ(out, "YWIAY2Q=");

    Bytes b;
    EXPECT_EQ(vq::base64DecodeTo("YWI", b), 2u);
    EXPECT_EQ(b, (Bytes{'a', 'b'}));
    EXPECT_EQ(vq::base64ToBinary("YWI=", b), 2u);
    EXPECT_EQ(vq::base64DecodeTo("YW Jj", b), 1u); // stops at the first character outside the alphabet
    EXPECT_EQ(vq::base64DecodeTo("", b), 0u);
    const uint8_t all[] = {0xFB, 0xFF, 0xBF};
    vq::base64WriteText(all, 3, out);
    EXPECT_EQ(out, "+/+/");
    EXPECT_EQ(vq::base64DecodeTo("+/+/", b), 3u);
    EXPECT_EQ(b, Bytes(all, all + 3));
}

TEST(textEncodings, base64Pairs)
{
    uint8_t key[16], salt[14];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i * 17);
    for (int i = 0; i < 14; ++i)
        salt[i] = uint8_t(200 + i);
    std::string text;
    vq::base64EncodePair(key, 16, salt, 14, text);
    EXPECT_EQ(text.size(), 40u);

    uint8_t k[16] = {}, s[14] = {};
    EXPECT_EQ(vq::base64DecodePair(text.c_str(), k, 16, s, 14), 30u);
    EXPECT_EQ(std::memcmp(k, key, 16), 0);
    EXPECT_EQ(std::memcmp(s, salt, 14), 0);

    // A short text leaves the missing bytes zero instead of reading past the decoded data.
    std::memset(s, 0x55, sizeof s);
    EXPECT_EQ(vq::base64DecodePair("YWJj", k, 2, s, 14), 16u);
    EXPECT_EQ(k[0], 'a');
    EXPECT_EQ(s[0], 'c');
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(s[13], 0);
}

TEST(textEncodings, randomBytesAndBlocks)
{
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(vq::generateRandomBytes(32, a, nullptr, nullptr));
    EXPECT_TRUE(vq::generateRandomBytes(32, b, nullptr, "key"));
    EXPECT_NE(std::memcmp(a, b, 32), 0); // two calls never give the same bytes

    uint8_t buf[] = {0xF0, 0x0F, 0xAA};
    const uint8_t mask[] = {0xFF, 0xFF, 0x0F};
    EXPECT_TRUE(vq::xorBytes(mask, buf, 3));
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x0F, 0xF0, 0xA5}));
    uint8_t copy[3] = {};
    EXPECT_TRUE(vq::copyBytes(buf, copy, 3));
    EXPECT_TRUE(vq::equalBytes(buf, copy, 3));
    copy[2] ^= 1;
    EXPECT_FALSE(vq::equalBytes(buf, copy, 3));
    EXPECT_TRUE(vq::equalBytes(buf, copy, 2));

    uint8_t field[12];
    std::memset(field, 0x77, sizeof field);
    EXPECT_EQ(vq::zeroBytesField(field, 2, 32), 6u);
    EXPECT_EQ(Bytes(field, field + 7), (Bytes{0x77, 0x77, 0, 0, 0, 0, 0x77}));

    std::memset(field, 0x77, sizeof field);
    EXPECT_EQ(vq::writeUInt32Field(0x01020304u, 64, field), 8);
    EXPECT_EQ(Bytes(field, field + 9), (Bytes{0, 0, 0, 0, 1, 2, 3, 4, 0x77}));
    EXPECT_EQ(vq::writeUInt32Field(0xA0B0C0D0u, 32, field), 4);
    EXPECT_EQ(Bytes(field, field + 4), (Bytes{0xA0, 0xB0, 0xC0, 0xD0}));
}
