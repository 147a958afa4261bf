#include "core/util/addressText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vq {
namespace {

// Every digit count, and a zero inside a number.
TEST(AddressText, Ipv4TextOfEveryDigitCount)
{
    struct Case {
        uint8_t bytes[4];
        const char* expected;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{9, 10, 99, 100}, "9.10.99.100"},
        {{105, 250, 255, 1}, "105.250.255.1"},
        {{200, 7, 20, 201}, "200.7.20.201"},
    };
    for (const Case& c : cases) {
        std::string text = "left over";
        EXPECT_TRUE(ipv4ToText(c.bytes, text));
        EXPECT_EQ(text, c.expected);
    }
}

TEST(AddressText, Ipv4BytesAndText)
{
    uint8_t bytes[4] = {192, 168, 0, 7};
    std::string text;
    EXPECT_TRUE(ipv4ToText(bytes, text));
    EXPECT_EQ(text, "192.168.0.7");

    struct Case {
        const char* text;
        uint8_t expected[4];
    } cases[] = {
        {"10.1", {10, 1, 0, 0}},
        {"300.1.2.3", {44, 1, 2, 3}},
        {"1.2.3.4", {1, 2, 3, 4}},
        {"abc", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_TRUE(textToIpv4(c.text, out)) << c.text;
        EXPECT_EQ(0, std::memcmp(out, c.expected, 4)) << c.text;
    }
}

TEST(AddressText, SplitAddressPort)
{
    std::string address = "old";
    uint16_t port = 1;
    EXPECT_TRUE(splitAddressPort("192.168.1.1:5060", address, port));
    EXPECT_EQ(address, "192.168.1.1");
    EXPECT_EQ(port, 5060);

    EXPECT_FALSE(splitAddressPort("host:80", address, port));
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 80);

    EXPECT_TRUE(splitAddressPort("10.0.0.1", address, port));
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(port, 0);

    const std::string tooLong = "1.2.3.4:" + std::string(2000, '5');
    EXPECT_FALSE(splitAddressPort(tooLong.c_str(), address, port));
    EXPECT_EQ(address, "");
}

TEST(AddressText, IsAddressWithPort)
{
    struct Case {
        const char* text;
        bool result;
        bool ipv6;
    } cases[] = {
        {"[fe80::1]:5060", true, true},
        {"10.0.0.1:80", true, false},
        {"fe80::1", true, true},
        {"10.0.0.1", true, false},
        {"127.0.0.1", true, false},
        {"0.0.0.0", false, false},
        {"[::]:80", false, true},
        {"host:80", false, false},
        {"10.0.0.300", false, false},
    };
    for (const Case& c : cases) {
        bool ipv6 = !c.ipv6;
        EXPECT_EQ(isAddressWithPort(c.text, ipv6), c.result) << c.text;
        EXPECT_EQ(ipv6, c.ipv6) << c.text;
    }
}

TEST(AddressText, MacText)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    std::string text;
    macToText(mac, text, true, false);
    EXPECT_EQ(text, "00:11:22:aa:bb:cc");
    macToText(mac, text, false, true);
    EXPECT_EQ(text, "CC:BB:AA:22:11:00");

    uint8_t bytes[8] = {};
    ASSERT_TRUE(textToMac("00:11:22:33:44:55", bytes, false));
    const uint8_t inOrder[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, std::memcmp(bytes, inOrder, 6));
    ASSERT_TRUE(textToMac("00:11:22:33:44:55", bytes, true));
    const uint8_t reversed[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
    EXPECT_EQ(0, std::memcmp(bytes, reversed, 6));

    ASSERT_TRUE(textToMac("01:23:45:67:89:ab:cd:ef", bytes, true));
    const uint8_t eui64[8] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(0, std::memcmp(bytes, eui64, 8));

    uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(textToMac("00:11:22:33:44:55:66", untouched, false));
    EXPECT_FALSE(textToMac("00-11-22-33-44-55", untouched, false));
    const uint8_t original[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(untouched, original, 8));
}

TEST(AddressText, ValidMacText)
{
    EXPECT_TRUE(isValidMacText("00:11:22:33:44:55", 6));
    EXPECT_TRUE(isValidMacText("aA:bB:cC:dD:eE:fF", 6));
    EXPECT_FALSE(isValidMacText("0:11:22:33:44:55", 6));
    EXPECT_FALSE(isValidMacText("00:11:22:33:44:5g", 6));
    EXPECT_FALSE(isValidMacText("00:11:22:33:44:55:66", 6));
    EXPECT_TRUE(isValidMacText("00:11:22:33:44:55:66:77", 8));
    EXPECT_FALSE(isValidMacText("00:11:22:33:44:55", 8));
}

TEST(AddressText, Ipv6FullAndShortForms)
{
    uint8_t address[16] = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0, 0x0a};
    std::string text;
    ipv6ToText(address, text);
    EXPECT_EQ(text, "2001:0:0:0:0:0:41:a");
    EXPECT_TRUE(compressIpv6Text(text));
    EXPECT_EQ(text, "2001::41:a");

    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"1:0:2:3:4:5:6:7", "1::2:3:4:5:6:7"},
        {"::", "::"},
        {"FE80:0000::00AB", "fe80::ab"},
    };
    for (const Case& c : cases) {
        std::string value = c.in;
        EXPECT_TRUE(compressIpv6Text(value)) << c.in;
        EXPECT_EQ(value, c.out) << c.in;
    }

    std::string full = "2001:db8::1";
    EXPECT_TRUE(normalizeIpv6Text(full));
    EXPECT_EQ(full, "2001:db8:0:0:0:0:0:1");

    for (const char* bad : {"1.2.3.4", "2001:db8::1::2", "gggg::1", ""}) {
        std::string value = bad;
        EXPECT_FALSE(compressIpv6Text(value)) << bad;
        EXPECT_EQ(value, bad);
        EXPECT_FALSE(normalizeIpv6Text(value)) << bad;
        EXPECT_EQ(value, bad);
    }
}

TEST(AddressText, TextToIpv6AcceptsScopeAndBrackets)
{
    uint8_t expected[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (const char* text : {"fe80::2", "fe80::2%11", "[fe80::2]", "[fe80::2%3]:5060"}) {
        uint8_t out[16] = {};
        EXPECT_TRUE(textToIpv6(text, out)) << text;
        EXPECT_EQ(0, std::memcmp(out, expected, 16)) << text;
    }
    uint8_t untouched[16] = {7};
    EXPECT_FALSE(textToIpv6("fe80::2%eth0", untouched));
    EXPECT_FALSE(textToIpv6("[fe80::2]x", untouched));
    EXPECT_EQ(untouched[0], 7);
}

} // namespace
} // namespace vq
