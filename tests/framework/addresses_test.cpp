#include "framework/util/addresses.h"
#include "framework/util/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace vq {
namespace {

sockaddr_storage v6(const char* text, uint32_t scope, uint16_t port)
{
    sockaddr_storage storage{};
    auto* record = reinterpret_cast<sockaddr_in6*>(&storage);
    record->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &record->sin6_addr);
    record->sin6_scope_id = scope;
    record->sin6_port = htons(port);
    return storage;
}

TEST(Addresses, SockaddrToText)
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(5060);
    inet_pton(AF_INET, "192.168.1.20", &v4->sin_addr);
    std::string text;
    int port = 0;
    EXPECT_TRUE(sockaddrToText(reinterpret_cast<sockaddr*>(&storage), text, &port));
    EXPECT_EQ(text, "192.168.1.20");
    EXPECT_EQ(port, 5060);

    struct Case {
        const char* address;
        uint32_t scope;
        const char* text;
    } cases[] = {
        {"::1", 0, "[::1]"},
        {"fe80::2", 11, "[fe80::2%11]"},
        {"fe80::2", 1, "[fe80::2]"},
        {"2001:db8:0:0:1:0:0:1", 0, "[2001:db8::1:0:0:1]"},
        {"::", 0, "[::]"},
    };
    for (const Case& c : cases) {
        storage = v6(c.address, c.scope, 80);
        sockaddrToText(reinterpret_cast<sockaddr*>(&storage), text, &port);
        EXPECT_EQ(text, c.text) << c.address;
        EXPECT_EQ(port, 80);
    }
}

TEST(Addresses, Ipv6GroupsFirstZeroRun)
{
    struct Case {
        uint16_t groups[8];
        const char* text;
    } cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe80, 0, 0, 0, 1, 0, 0, 2}, "fe80::1:0:0:2"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, "2001:db8::"},
        {{1, 0, 2, 0, 0, 0, 0, 3}, "1::2:0:0:0:0:3"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_TRUE(ipv6GroupsToText(c.groups, text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(Addresses, BuildSockaddr)
{
    sockaddr_storage storage;
    ASSERT_EQ(buildSockaddr(5060, "192.168.1.20", storage, 0), 16);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    EXPECT_EQ(v4->sin_family, AF_INET);
    EXPECT_EQ(ntohs(v4->sin_port), 5060);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0xC0A80114u);

    ASSERT_EQ(buildSockaddr(80, nullptr, storage, 0), 16);
    EXPECT_EQ(v4->sin_addr.s_addr, htonl(INADDR_ANY));

    ASSERT_EQ(buildSockaddr(80, "255.255.255.255", storage, 0), 16);
    EXPECT_EQ(v4->sin_addr.s_addr, htonl(INADDR_BROADCAST));

    // A text that is no address fails instead of turning into the broadcast address.
    for (const char* bad : {"not-an-address", "", "1.2.3.4.5"})
        EXPECT_EQ(buildSockaddr(80, bad, storage, 0), 0) << bad;

    ASSERT_EQ(buildSockaddr(5060, "[fe80::1%3]", storage, 7), 28);
    auto* record = reinterpret_cast<sockaddr_in6*>(&storage);
    EXPECT_EQ(record->sin6_family, AF_INET6);
    EXPECT_EQ(record->sin6_scope_id, 3u);
    EXPECT_EQ(ntohs(record->sin6_port), 5060);
    ASSERT_EQ(buildSockaddr(1, "2001:db8::1/64", storage, 7), 28);
    EXPECT_EQ(record->sin6_scope_id, 7u);
    EXPECT_EQ(record->sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(buildSockaddr(1, "zz::1", storage, 0), 0);
}

TEST(Addresses, ParseSockaddr)
{
    sockaddr_storage storage;
    uint8_t bytes[16] = {};
    bool ipv6 = true;
    ASSERT_EQ(parseSockaddr("10.1.2.3", 0x1234, &ipv6, bytes, storage), 16);
    EXPECT_FALSE(ipv6);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&storage)->sin_port, 0x1234); // stored as given
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 3);
    ASSERT_EQ(parseSockaddr("[fe80::9%4]", 0, &ipv6, bytes, storage), 28);
    EXPECT_TRUE(ipv6);
    EXPECT_EQ(bytes[0], 0xfe);
    EXPECT_EQ(bytes[15], 9);
    EXPECT_EQ(parseSockaddr("host", 0, &ipv6, nullptr, storage), 0);
}

TEST(Addresses, HostPortAndIntegers)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"host:5060", "host", 5060},
        {"[::1]:5061", "::1", 5061},
        {"2001:db8::1", "2001:db8::1", -1},
        {"host", "host", -1},
        {"[fe80::1]", "fe80::1", -1},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        EXPECT_TRUE(splitHostPort(c.text, host, port));
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    std::string text;
    joinHostPort("h", 80, text);
    EXPECT_EQ(text, "h:80");
    text = "2001:db8::1";
    EXPECT_EQ(bracketIPv6(text), "[2001:db8::1]");
    EXPECT_EQ(bracketIPv6(text), "[2001:db8::1]");
    text = "10.0.0.1";
    EXPECT_EQ(bracketIPv6(text), "10.0.0.1");

    EXPECT_EQ(ipv4TextToInt("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(ipv4TextToInt("10.1"), 0x0A010000u);
    ipv4IntToText(0xC0A80102u, text);
    EXPECT_EQ(text, "192.168.1.2");
}

TEST(Addresses, UriPieces)
{
    struct HostCase {
        const char* uri;
        const char* host;
        int port;
    } hosts[] = {
        {"sip:alice@10.0.0.2:5070;transport=udp", "10.0.0.2", 5070},
        {"[2001:db8::1]:5060", "[2001:db8::1]", 5060},
        {"bob@[2001:db8::1]:5070", "[2001:db8::1]", 5070},
        {"<sip:carol@pbx.example.com>", "pbx.example.com", 0},
        {"2001:db8::5", "2001:db8::5", 0},
        {"host:5060", "host", 5060},
    };
    for (const HostCase& c : hosts) {
        std::string host;
        int port = -1;
        uriGetHostPort(c.uri, host, &port);
        EXPECT_EQ(host, c.host) << c.uri;
        EXPECT_EQ(port, c.port) << c.uri;
        uriGetHost(c.uri, host);
        EXPECT_EQ(host, c.host) << c.uri;
    }

    std::string scheme, rest;
    EXPECT_FALSE(uriSplitScheme("host:5060", scheme, rest));
    EXPECT_EQ(scheme, "");
    EXPECT_EQ(rest, "host:5060");
    EXPECT_TRUE(uriSplitScheme("<sip:alice@h;lr>", scheme, rest));
    EXPECT_EQ(scheme, "sip:");
    EXPECT_EQ(rest, "alice@h");

    std::string out;
    uriGetUser("Alice <sip:alice;x=1@h>", out);
    EXPECT_EQ(out, "alice");
    uriGetUser("h:5060", out);
    EXPECT_EQ(out, "");
    uriGetParams("<sip:a@h;transport=tcp>", out);
    EXPECT_EQ(out, ";transport=tcp");
    uriGetParams("sip:a;x=1@h", out);
    EXPECT_EQ(out, "");
    uriGetParams("h;lr", out);
    EXPECT_EQ(out, ";lr");

    uriStripUserDots("sip:+1-555.0100@h", out, false);
    EXPECT_EQ(out, "+15550100@h");
    uriStripUserDots("a-b.c", out, true);
    EXPECT_EQ(out, "abc");
    uriStripUserDots("a-b.c", out, false);
    EXPECT_EQ(out, "a-b.c");
    uriUserAlnumOnly("sip:+1 (555) 0100@h", out);
    EXPECT_EQ(out, "15550100@h");
    uriUserAlnumOnly("h.example", out);
    EXPECT_EQ(out, "h.example");
}

// A byte reader with the cursor interface of the framework's objects; it fails the test
// when anything past the data is read.
struct ByteReader {
    std::vector<uint8_t> data;
    size_t position = 0;
    unsigned ReadBits(int n)
    {
        EXPECT_EQ(n, 8);
        EXPECT_LT(position, data.size()) << "read past the data";
        return position < data.size() ? data[position++] : 0;
    }
    int GetRemaining() const { return static_cast<int>(data.size() - position); }
};

TEST(Addresses, DnsNamesInWireForm)
{
    std::string name = "a.bb.ccc";
    std::vector<uint8_t> out;
    EXPECT_EQ(dnsNameToLabels(name, out), 9);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 'a', 2, 'b', 'b', 3, 'c', 'c', 'c'}));
    EXPECT_EQ(name, "a.bb.ccc.");
    std::string empty;
    EXPECT_EQ(dnsNameToLabels(empty, out), 0);
    std::string longLabel = std::string(64, 'x') + ".example";
    EXPECT_EQ(dnsNameToLabels(longLabel, out), 0);

    struct Case {
        std::vector<uint8_t> wire;
        const char* name;
        size_t consumed;
    } cases[] = {
        {{1, 'a', 2, 'b', 'b', 0, 0xAA}, "a.bb", 6},
        {{1, 'a', 0xC0, 0x0C, 0xAA}, "a.", 4},
        {{0}, "", 1},
        {{5, 'a', 'b'}, "", 1},          // label longer than the data
        {{1, 'a', 2, 'b', 'b'}, "", 5},  // no end of name
        {{1, 'a', 0xC0}, "", 3},         // pointer cut short
    };
    for (const Case& c : cases) {
        ByteReader reader{c.wire};
        std::string text = "junk";
        dnsNameFromLabels(reader, text);
        EXPECT_EQ(text, c.name);
        EXPECT_EQ(reader.position, c.consumed);
    }
}

// A resolver configuration in a temporary file, restored afterwards.
class ResolverFile : public ::testing::Test {
protected:
    void write(const std::string& content)
    {
        char name[] = "/tmp/vq-resolv-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        std::ofstream(path) << content;
        setResolverConfigPath(path.c_str());
    }
    // A name server on loopback that never answers, named in the resolver file; its socket.
    int silentNameServer()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return fd;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        write("nameserver 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\noptions timeout:1 attempts:1\n");
        return fd;
    }
    void TearDown() override
    {
        setResolverConfigPath(nullptr);
        if (!path.empty())
            unlink(path.c_str());
    }
    std::string path;
};

TEST_F(ResolverFile, AdapterDnsServerIsFirstNameServer)
{
    write("# comment\nsearch example\nnameserver 192.0.2.53\nnameserver 192.0.2.54\noptions timeout:1 attempts:3\n");
    std::string server = "junk";
    EXPECT_TRUE(getAdapterDnsServer(server, "10.0.0.1"));
    EXPECT_EQ(server, "192.0.2.53");
    const ResolverConfig config = readResolverConfig();
    EXPECT_EQ(config.servers.size(), 2u);
    EXPECT_EQ(config.timeoutSeconds, 1);
    EXPECT_EQ(config.attempts, 3);

    write("search example\n");
    EXPECT_TRUE(getAdapterDnsServer(server, "10.0.0.1"));
    EXPECT_EQ(server, "");
}

TEST_F(ResolverFile, AddressTextsAreNotLookedUp)
{
    const int fd = silentNameServer();
    ASSERT_GE(fd, 0);

    std::string address = "junk";
    EXPECT_FALSE(resolveHostName("127.0.0.1", address, false));
    EXPECT_EQ(address, "");
    EXPECT_FALSE(resolveHostName("2001:db8::1", address, true));
    pollfd wait{fd, POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, 0), 0) << "a query was sent";
    close(fd);
}

TEST_F(ResolverFile, TheHostsFileAnswersBeforeAnyQuery)
{
    // A name server that never answers: a name found in the hosts file sends it nothing.
    const int fd = silentNameServer();
    ASSERT_GE(fd, 0);

    std::string address;
    EXPECT_TRUE(resolveHostName("localhost", address, false));
    EXPECT_EQ(address, "127.0.0.1");
    pollfd wait{fd, POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, 0), 0) << "a query was sent";
    close(fd);

    char name[] = "/tmp/vq-hosts-XXXXXX";
    const int hostsFd = mkstemp(name);
    ASSERT_GE(hostsFd, 0);
    close(hostsFd);
    std::ofstream(name) << "# hosts\n127.0.0.1\tlocalhost\n10.1.2.3 lab Lab-Alias # the lab\n"
                           "2001:db8::7 lab\n#10.9.9.9 hidden\n   \n10.1.2.4\n";
    const struct {
        const char* name;
        bool ipv6;
        const char* expected;
    } cases[] = {
        {"lab", false, "10.1.2.3"},       {"LAB-alias", false, "10.1.2.3"}, {"lab", true, "2001:db8:0:0:0:0:0:7"},
        {"localhost", true, ""},          {"hidden", false, ""},            {"the", false, ""},
        {"10.1.2.4", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookUpHostsFile(c.name, address, c.ipv6, name), *c.expected != 0) << c.name;
        EXPECT_EQ(address, c.expected) << c.name;
    }
    EXPECT_FALSE(lookUpHostsFile("lab", address, false, "/nonexistent/hosts"));
    unlink(name);
}

} // namespace
} // namespace vq
