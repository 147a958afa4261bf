// Display names, user parts, name-addrs and schemes of SIP address texts.
#include "sip/stack/sipUri.h"

#include <gtest/gtest.h>

using namespace vq;

TEST(SipUriTest, DisplayNameAndUserOfPartyTexts)
{
    struct row {
        const char* text;
        const char* display;
        const char* user;
        const char* userHost;
    } rows[] = {
        {"<sip:alice@h;transport=udp>", "alice", "alice", "alice@h"},
        {"\"Alice\" <sip:alice@h>;tag=1", "Alice", "alice", "alice@h"},
        {"\"  Al\\\"ice\" <sip:a@h>", "Al", "a", "a@h"},
        {"\"Bob \\\\ Smith\" <sip:b@h>", "Bob  Smith", "b", "b@h"},
        {"<sip:200@10.0.0.1:5062>", "200", "200", "200@10.0.0.1:5062"},
        {"tel:+100", "+100", "+100", "+100"},
        {"<tel:+100;phone-context=x>", "+100;phone-context=x", "+100", "+100"},
        {"bob@host", "bob@host", "bob", "bob@host"},
        {"word", "word", "word", "word"},
        {"<SIPS: carol@h>", "carol", "carol", "carol@h"},
        {"", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string out;
        EXPECT_EQ(sipUriDisplayName(r.text, out), r.display);
        EXPECT_EQ(sipUriUser(r.text, out, false), r.user);
        EXPECT_EQ(sipUriUser(r.text, out, true), r.userHost);
    }
    std::string out;
    EXPECT_EQ(sipUriUser(nullptr, out, false), "");
    const std::string longText = "<sip:" + std::string(3000, 'u') + "@h>";
    EXPECT_EQ(sipUriUser(longText.c_str(), out, false).size(), 1023u - 5u);
}

TEST(SipUriTest, NameAddrOfNewDialogs)
{
    struct row {
        const char *scheme, *user, *host;
        bool phone;
        const char *display, *rinstance, *expected;
    } rows[] = {
        {"sip:", "alice", "vq.test", false, "Alice", "0123ABCD", "\"Alice\" <sip:alice@vq.test;rinstance=0123ABCD>"},
        {"sip:", "alice", "vq.test", false, "", nullptr, "<sip:alice@vq.test>"},
        {"sip:", "sip:alice", "vq.test:5070", true, nullptr, "", "<sip:alice@vq.test:5070;user=phone>"},
        {"sips:", "", "vq.test", false, nullptr, nullptr, "<sips:vq.test>"},
        {"sip:", "bob", "x@vq.test", false, nullptr, nullptr, "<sip:bob@vq.test>"},
        {"sip:", "", "x@vq.test", false, nullptr, nullptr, "<sip:x@vq.test>"},
        {"sip:", "bob", "[fe80::1%3]:5060", false, nullptr, nullptr, "<sip:bob@[fe80::1]:5060>"},
        {"tel:", "tel:+100", "", false, nullptr, nullptr, "<tel:+100>"},
    };
    for (const auto& r : rows) {
        std::string out;
        buildNameAddr(out, r.scheme, r.user, r.host, r.phone, r.display, r.rinstance);
        EXPECT_EQ(out, r.expected);
    }
}

TEST(SipUriTest, SchemeOfAUri)
{
    struct row {
        const char* uri;
        bool result, sips, tel;
        const char* rest;
    } rows[] = {
        {"<sip:alice@h>", false, false, false, "alice@h"},
        {"<SIPS: alice@h>", true, true, false, "alice@h"},
        {"tel:+100", true, false, true, "+100"},
        {"alice@h", true, false, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.uri);
        std::string rest;
        bool sips = true, tel = true;
        EXPECT_EQ(splitUriScheme(r.uri, rest, sips, tel), r.result);
        EXPECT_EQ(sips, r.sips);
        EXPECT_EQ(tel, r.tel);
        EXPECT_EQ(rest, r.rest);
    }
}
