#include "framework/util/addresses.h"
#include "framework/util/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vq {
namespace {

// A free UDP port on 127.0.0.1 (bound and released; dnsmasq takes it right after).
int freeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    close(fd);
    return ntohs(local.sin_port);
}

// dnsmasq on 127.0.0.1 at a free port, answering only the names it is given.
class DnsServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (system("command -v dnsmasq >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "dnsmasq is not installed";
        for (int tries = 0; tries < 5 && pid <= 0; ++tries) {
            port = freeUdpPort();
            pid = fork();
            if (pid == 0) {
                const std::string portArg = "--port=" + std::to_string(port);
                execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                       "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces", portArg.c_str(),
                       "--pid-file=", "--user=root", "--address=/vq-a.test/10.9.8.7",
                       "--address=/vq-a.test/2001:db8::7", "--address=/vq-b.test/10.9.8.7", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (!waitUntilAnswering()) {
                stopServer();
                pid = -1;
            }
        }
        ASSERT_GT(pid, 0) << "dnsmasq did not start";
        char name[] = "/tmp/vq-resolv-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        writeConfig(port);
    }
    void TearDown() override
    {
        setResolverConfigPath(nullptr);
        if (!path.empty())
            unlink(path.c_str());
        stopServer();
    }
    void writeConfig(int serverPort)
    {
        std::ofstream(path) << "nameserver 127.0.0.1:" << serverPort << "\noptions timeout:1 attempts:1\n";
        setResolverConfigPath(path.c_str());
    }
    bool waitUntilAnswering()
    {
        const std::vector<std::string> servers = {"127.0.0.1:" + std::to_string(port)};
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            DnsRecord* list = nullptr;
            if (dnsQuery("vq-a.test", DNS_TYPE_A, 0, &servers, &list, nullptr) == DNS_STATUS_OK) {
                dnsFreeRecords(list, 0);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void stopServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    int port = 0;
    std::string path;
};

TEST_F(DnsServer, AnswersAandAaaa)
{
    std::string address;
    EXPECT_TRUE(resolveHostName("vq-a.test", address, false));
    EXPECT_EQ(address, "10.9.8.7");
    EXPECT_TRUE(resolveHostName("vq-a.test", address, true));
    EXPECT_EQ(address, "2001:db8:0:0:0:0:0:7");

    DnsRecord* list = nullptr;
    ASSERT_EQ(dnsQuery("vq-a.test", DNS_TYPE_AAAA, 0, nullptr, &list, nullptr), DNS_STATUS_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, DNS_TYPE_AAAA);
    EXPECT_EQ(list->name, "vq-a.test");
    EXPECT_EQ(list->data.size(), 16u);
    dnsFreeRecords(list, 0);
}

TEST_F(DnsServer, UnknownNamesAndHostComparison)
{
    std::string address = "junk";
    EXPECT_FALSE(resolveHostName("unknown.vq-none.test", address, false));
    EXPECT_EQ(address, "");
    resolveOrKeep("vq-a.test", address);
    EXPECT_EQ(address, "10.9.8.7");
    resolveOrKeep("unknown.vq-none.test", address);
    EXPECT_EQ(address, "unknown.vq-none.test");
    EXPECT_TRUE(sameHost("vq-a.test", "vq-b.test"));
    EXPECT_TRUE(sameHost("VQ-A.test", "10.9.8.7"));
    EXPECT_TRUE(sameHost("Other.Name", "other.name"));
    EXPECT_FALSE(sameHost("vq-a.test", "10.9.8.8"));
}

TEST_F(DnsServer, TimeOutFailsOnlyThatQuery)
{
    // A UDP port that receives the question and never answers.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
    writeConfig(ntohs(local.sin_port));

    DnsRecord* list = nullptr;
    EXPECT_EQ(dnsQuery("vq-a.test", DNS_TYPE_A, 0, nullptr, &list, nullptr), DNS_STATUS_TIMEOUT);
    EXPECT_EQ(list, nullptr);
    std::string address = "junk";
    EXPECT_FALSE(resolveHostName("vq-a.test", address, false));
    EXPECT_EQ(address, "");
    close(silent);

    // Name resolution still works once a server answers again.
    writeConfig(port);
    EXPECT_TRUE(resolveHostName("vq-a.test", address, false));
    EXPECT_EQ(address, "10.9.8.7");
}

TEST_F(DnsServer, ServerListOfTheCaller)
{
    const std::vector<std::string> none = {"not-an-address"};
    DnsRecord* list = nullptr;
    EXPECT_EQ(dnsQuery("vq-a.test", DNS_TYPE_A, 0, &none, &list, nullptr), DNS_STATUS_NO_SERVERS);
    const std::vector<std::string> servers = {"127.0.0.1:" + std::to_string(port)};
    EXPECT_EQ(dnsQuery("bad..name", DNS_TYPE_A, 0, &servers, &list, nullptr), DNS_STATUS_INVALID_NAME);
    EXPECT_EQ(dnsQuery(std::string(70, 'x').c_str(), DNS_TYPE_A, 0, &servers, &list, nullptr), DNS_STATUS_INVALID_NAME);
    ASSERT_EQ(dnsQuery("vq-b.test.", DNS_TYPE_A, 0, &servers, &list, nullptr), DNS_STATUS_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->data, (std::vector<uint8_t>{10, 9, 8, 7}));
    dnsFreeRecords(list, 0);
}

} // namespace
} // namespace vq
