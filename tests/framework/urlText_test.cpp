#include "framework/util/urlText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vq {
namespace {

struct UrlParts {
    std::string scheme, user, host, path, params;
    int port = 0;
};

UrlParts split(const char* url, int defaultPort)
{
    UrlParts p;
    splitUrl(url, p.scheme, p.user, p.host, p.path, p.port, p.params, defaultPort);
    return p;
}

TEST(UrlText, SplitUrl)
{
    struct Case {
        const char* url;
        UrlParts expected;
    } cases[] = {
        {"sip:alice@pbx.example.com:5070;transport=tcp", {"sip", "alice", "pbx.example.com", "", "transport=tcp", 5070}},
        {"sip:[::1]:5060", {"sip", "", "::1", "", "", 5060}},
        {"http://server:8080/index.html", {"http", "", "server:8080", "index.html", "", 80}},
        {"HTTP://Host.Example:8080/a/b;x=1", {"http", "", "host.example", "a/b", "x=1", 8080}},
        {"coap://10.0.0.1/sensors/temp", {"coap", "", "10.0.0.1", "sensors/temp", "", 80}},
        {"sip:bob:secret@h1.example", {"sip", "bob:secret", "h1.example", "", "", 80}},
        {"10.0.0.5", {"", "", "10.0.0.5", "", "", 80}},
    };
    for (const Case& c : cases) {
        const UrlParts p = split(c.url, c.url[0] == 's' ? 5060 : 80);
        const int defaultPort = c.url[0] == 's' ? 5060 : 80;
        const int expectedPort = c.expected.port == 80 ? defaultPort : c.expected.port;
        EXPECT_EQ(p.scheme, c.expected.scheme) << c.url;
        EXPECT_EQ(p.user, c.expected.user) << c.url;
        EXPECT_EQ(p.host, c.expected.host) << c.url;
        EXPECT_EQ(p.path, c.expected.path) << c.url;
        EXPECT_EQ(p.params, c.expected.params) << c.url;
        EXPECT_EQ(p.port, expectedPort) << c.url;
    }
}

TEST(UrlText, JoinUrlAndUserHostPort)
{
    std::string out;
    joinUrl("sip", "alice", "h.example", "", 0, "", out);
    EXPECT_EQ(out, "sip://alice@h.example:0");
    joinUrl("http", "", "10.0.0.1", "a/b", 8080, "x=1", out);
    EXPECT_EQ(out, "http://10.0.0.1:8080/a/b;x=1");
    joinUrl("", nullptr, "", nullptr, 5, nullptr, out);
    EXPECT_EQ(out, ":5");

    buildUserHostPort("", "h", 5060, out, nullptr, 5060);
    EXPECT_EQ(out, "h");
    buildUserHostPort("bob", "h", 5070, out, ";lr", 5060);
    EXPECT_EQ(out, "bob@h:5070;lr");
}

TEST(UrlText, UrlEncodeParams)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"sip:a b@h;display=John Doe", "sip:a b@h;display=John%20Doe"},
        {"http://h/p?q=a&b=c d", "http://h/p?q=a%26b%3Dc%20d"},
        {"x;n=[v]~_", "x;n=[v]~_"},
        {"x;n=\xc3\xa9", "x;n=%C3%A9"},
        {"x;name with blank=1", "x;name with blank=1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        urlEncodeParams(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(UrlText, IsIpAddress)
{
    struct Case {
        const char* text;
        bool result;
        bool ipv6;
    } cases[] = {
        {"::1", true, true},           {"127.0.0.1", true, false},     {"0.0.0.0", false, false},
        {"::", false, true},           {"192.168.1.1", true, false},   {"10.0.0.1:5060", true, false},
        {"[2001:db8::1]", true, true}, {"fe80::1%12", true, true},     {"host.example", false, false},
        {"1.2.3", false, false},       {"2001:db8::zz", false, true},
    };
    for (const Case& c : cases) {
        bool ipv6 = !c.ipv6;
        EXPECT_EQ(isIpAddress(c.text, ipv6), c.result) << c.text;
        EXPECT_EQ(ipv6, c.ipv6) << c.text;
    }
    EXPECT_TRUE(isAbsoluteOrUrl("\\share\\x"));
    EXPECT_TRUE(isAbsoluteOrUrl("/home/x"));
    EXPECT_TRUE(isAbsoluteOrUrl("C:\\x"));
    EXPECT_TRUE(isAbsoluteOrUrl("HTTP://h"));
    EXPECT_FALSE(isAbsoluteOrUrl("projects/x.prj"));
}

TEST(UrlText, ParameterAndRangeLists)
{
    std::string name, value;
    EXPECT_TRUE(getParamPair("a = 1; b=2", 0, name, value));
    EXPECT_EQ(name, "a");
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(getParamPair("a = 1; b=2", 1, name, value));
    EXPECT_EQ(name, "b");
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(getParamPair("a = 1; b=2", 2, name, value));
    EXPECT_TRUE(getParamPair("mode-set=1;octet-align", 1, name, value));
    EXPECT_EQ(name, "octet-align");
    EXPECT_EQ(value, "");

    EXPECT_TRUE(isInRangeList("1,3-5", 4));
    EXPECT_TRUE(isInRangeList("1,3-5", 1));
    EXPECT_TRUE(isInRangeList("1,3-5", 5));
    EXPECT_FALSE(isInRangeList("1,3-5", 2));
    EXPECT_FALSE(isInRangeList("1,3-5", 6));
    EXPECT_FALSE(isInRangeList(nullptr, 1));

    EXPECT_TRUE(containsNumber("8 0 101", 101));
    EXPECT_FALSE(containsNumber("8 0 101", 10));
    EXPECT_TRUE(sameFirstField("PCMU/8000", "pcmu/16000", '/'));
    EXPECT_FALSE(sameFirstField("PCMA/8000", "pcmu/8000", '/'));

    const int values[] = {3, 7, 9};
    EXPECT_TRUE(intArrayContains(7, values, 3));
    EXPECT_FALSE(intArrayContains(9, values, 2));
    const char* const prefixes[] = {"sips:", "sip:", "tel:"};
    EXPECT_EQ(findStartingText("SIP:alice@h", prefixes, 3), 1);
    EXPECT_EQ(findStartingText("mailto:x", prefixes, 3), -1);

    std::string prefix, rest;
    splitHashPrefix("abc#def#g", prefix, rest);
    EXPECT_EQ(prefix, "abc");
    EXPECT_EQ(rest, "def#g");
    splitHashPrefix("#x", prefix, rest);
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(rest, "x");
    splitHashPrefix("plain", prefix, rest);
    EXPECT_EQ(prefix, "plain");
    EXPECT_EQ(rest, "");
}

TEST(UrlText, NumberListRoundTrip)
{
    int values[] = {5, 1000, -3};
    std::string text;
    encodeNumberList(text, 'v', 3, values);
    EXPECT_EQ(text, "|v005999000>");
    EXPECT_EQ(values[1], 999);
    EXPECT_EQ(values[2], 0);

    char kind = 0;
    int count = -1;
    std::vector<int> decoded;
    EXPECT_TRUE(decodeNumberList(text.c_str(), kind, count, decoded));
    EXPECT_EQ(kind, 'v');
    EXPECT_EQ(count, 3);
    EXPECT_EQ(decoded, (std::vector<int>{5, 999, 0}));

    EXPECT_TRUE(decodeNumberList("|a12345>", kind, count, decoded));
    EXPECT_EQ(decoded, (std::vector<int>{123, 45}));
    EXPECT_FALSE(decodeNumberList("|a123", kind, count, decoded));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(decodeNumberList("a123>", kind, count, decoded));
}

TEST(UrlText, NumbersAndText)
{
    EXPECT_EQ(strToInt(""), 0);
    EXPECT_EQ(strToInt("-42x"), -42);
    EXPECT_EQ(strCountChar("a:b:c", ':'), 2);
    EXPECT_EQ(strCharSum("AB"), 131);
    EXPECT_EQ(strCharSum("\xff"), -1);
    EXPECT_EQ(strHashSum("\xff"), 0xFFFFFFFFu);
    std::string text = "world";
    strPrepend(text, "hello ");
    EXPECT_EQ(text, "hello world");
    expandTabEscapes("a\\tb\\n", text);
    EXPECT_EQ(text, "a\tb\\n");
    const time_t seconds = 3600 * 27 + 61;
    formatHms(&seconds, text);
    EXPECT_EQ(text, "27:01:01");
    EXPECT_EQ(binaryTextToInt("1011"), 11);
    EXPECT_EQ(binaryTextToInt("1x01"), 9);
    intToBinaryText(text, 5, 4);
    EXPECT_EQ(text, "0101");
    EXPECT_EQ(reverseBits8(0x01), 0x80);
    EXPECT_EQ(reverseBits8(0xB0), 0x0D);

    EXPECT_TRUE(seqIsAfter(0, 65535));
    EXPECT_FALSE(seqIsAfter(65535, 0));
    EXPECT_FALSE(seqIsAfter(5, 5));
    EXPECT_TRUE(seqIsAfter(6, 5));
    EXPECT_EQ(seqDistance16(5, 5), 65535);
    EXPECT_EQ(seqDistance16(0x10005, 3), 2);

    const int samples[] = {2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_EQ(intMean(samples, 8), 5);
    EXPECT_EQ(rootSumSquares(samples, 8), 5); // sqrt(32)
    EXPECT_EQ(intMean(samples, 0), 0);
    EXPECT_EQ(rootSumSquares(samples, 0), 0);
    const int negative[] = {-7, 0};
    EXPECT_EQ(intMean(negative, 2), -3);
    EXPECT_EQ(min3(3, -1, 2), -1);
    EXPECT_EQ(max3(3, -1, 2), 3);
    EXPECT_EQ(median3(3, -1, 2), 2);
    EXPECT_EQ(median3(5, 5, 1), 5);
}

std::string runCommand(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    return output;
}

// MD5 of a text as openssl computes it (lower-case hex).
std::string opensslMd5(const std::string& text)
{
    char path[] = "/tmp/vq-digest-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return "";
    }
    close(fd);
    const std::string output = runCommand(std::string("openssl dgst -md5 -r ") + path + " 2>/dev/null");
    unlink(path);
    return output.substr(0, output.find(' '));
}

TEST(UrlText, DigestMatchesOpensslChain)
{
    if (system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not installed";
    for (const auto& [a, b] : {std::pair<std::string, std::string>{"65F0A1B2", "WebForm"}, {"1A", "ROZAZ Server/2.105"},
                               {"", ""}}) {
        const std::string ha1 = opensslMd5(a + ":" + b + ":" + a);
        const std::string ha2 = opensslMd5(b + ":" + a);
        std::string expected = opensslMd5(ha1 + ":" + b + ":" + ha2);
        ASSERT_EQ(expected.size(), 32u);
        for (char& c : expected)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::string out;
        computeDigestHex(a.c_str(), b.c_str(), out);
        EXPECT_EQ(out, expected) << a << " / " << b;
    }
}

TEST(UrlText, Base64)
{
    EXPECT_EQ(base64DecodedLength("TWFu", 4), 3);
    EXPECT_EQ(base64DecodedLength("TWE=", 4), 2);
    EXPECT_EQ(base64DecodedLength("TWFuTWFu", 4), 3);
    std::string out;
    EXPECT_EQ(base64DecodeText(out, "TWFuIGlz", 8), 6);
    EXPECT_EQ(out, "Man is");
    EXPECT_EQ(base64DecodeText(out, "TWE", 3), 2);
    EXPECT_EQ(out, "Ma");
    const uint8_t data[] = {'M', 'a'};
    EXPECT_EQ(base64EncodeText(out, data, 2), 5);
    EXPECT_EQ(out, "TWE=");
}

class HeaderConstants : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folderTemplate[] = "/tmp/vq-header-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        folder = folderTemplate;
        header = folder + "/consts.h";
        std::ofstream(header) << "#define WIDTH 0x10\n#define HEIGHT\t4*8\n#define ZERO 0\n"
                                 "LOGO BINARY \"AB\"\"CD\"\n";
        lookupHeaderConstant(nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        lookupHeaderConstant(nullptr, nullptr, nullptr);
        system(("rm -rf '" + folder + "'").c_str());
    }
    std::string folder, header;
};

TEST_F(HeaderConstants, LookupAndCache)
{
    std::string value;
    EXPECT_EQ(lookupHeaderConstant(header.c_str(), "WIDTH", &value), 16);
    EXPECT_EQ(value, "0x10");
    EXPECT_EQ(lookupHeaderConstant(header.c_str(), "HEIGHT", &value), 32);
    EXPECT_EQ(lookupHeaderConstant(header.c_str(), "LOGO", &value), 0);
    EXPECT_EQ(value, "ABCD");
    EXPECT_EQ(lookupHeaderConstant(header.c_str(), "MISSING", nullptr), -1);
    EXPECT_EQ(lookupHeaderConstant(header.c_str(), "width", nullptr), -1);
    // The cache answers whatever path is given until it is emptied.
    EXPECT_EQ(lookupHeaderConstant("/nonexistent", "WIDTH", nullptr), 16);
    lookupHeaderConstant(nullptr, nullptr, nullptr);
    EXPECT_EQ(lookupHeaderConstant("/nonexistent", "WIDTH", nullptr), -1);
}

TEST_F(HeaderConstants, SubstituteWritesTargetOnce)
{
    const std::string source = folder + "/in.txt", target = folder + "/out.txt";
    std::ofstream(source) << "w='WIDTH' h=\"HEIGHT\" z='ZERO' l='LOGO' u='unknown'\nplain 'open\n";
    ASSERT_TRUE(substituteHeaderConstants(source.c_str(), target.c_str(), header.c_str()));
    std::stringstream written;
    written << std::ifstream(target).rdbuf();
    EXPECT_EQ(written.str(), "w='0x10' h=\"0x20\" z='0' l='ABCD' u='unknown'\nplain 'open\n");

    std::ofstream(source) << "other\n";
    ASSERT_TRUE(substituteHeaderConstants(source.c_str(), target.c_str(), header.c_str()));
    std::stringstream again;
    again << std::ifstream(target).rdbuf();
    EXPECT_EQ(again.str(), written.str());
    EXPECT_EQ(runCommand("ls '" + folder + "' | grep -c tmp"), "0\n");

    EXPECT_FALSE(substituteHeaderConstants((folder + "/none").c_str(), target.c_str(), header.c_str()));
}

TEST(UrlText, MoveExtensionPairFirst)
{
    std::string out;
    EXPECT_TRUE(moveExtensionPairFirst("*.txt;Text;*.csv;Values;*.log;Logs", out, "data.CSV", ';'));
    EXPECT_EQ(out, "*.csv;Values;*.txt;Text;*.log;Logs;");
    moveExtensionPairFirst("*.txt;Text", out, "noextension", ';');
    EXPECT_EQ(out, "*.txt;Text;");
}

} // namespace
} // namespace vq
