#include "httpTestUtil.h"

#include "core/util/files.h"
#include "framework/util/httpClient.h"
#include "framework/util/network.h"
#include "framework/util/processSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>

using namespace http_test;
namespace fs = std::filesystem;

namespace {

std::string sampleBytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// Sets an environment variable for one scope and puts the old value back.
class scopedEnv {
public:
    scopedEnv(const char* name, const char* value) : key(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scopedEnv()
    {
        if (saved)
            ::setenv(key.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    }

private:
    std::string key;
    std::optional<std::string> saved;
};

// The proxy environment cleared for every test: the machine's own settings must not route the
// loopback requests elsewhere.
class httpClient : public ::testing::Test {
protected:
    void SetUp() override { vq::setWebProxy("", "", "", false); }
    void TearDown() override { vq::setWebProxy("", "", "", false); }

    scopedEnv noHttpProxy{"http_proxy", nullptr};
    scopedEnv noHttpsProxy{"https_proxy", nullptr};
    scopedEnv noAllProxy{"ALL_PROXY", nullptr};
    scopedEnv noAllProxyLower{"all_proxy", nullptr};
    scopedEnv noNoProxy{"no_proxy", nullptr};
    scopedEnv noNoProxyUpper{"NO_PROXY", nullptr};
    tempDir out;
};

std::vector<int32_t> reported;
int recordProgress(int32_t received, int)
{
    reported.push_back(received);
    return 0;
}
int recordRequestProgress(int32_t received, int, void* object)
{
    if (object == &reported)
        reported.push_back(received);
    return 0;
}
int cancelAlways(int32_t, int) { return 1; }
int cancelRequest(int32_t, int, void*) { return 1; }

// The bytes before each block: 0 first, then growing by at most one block of 1024 bytes.
void expectBlocksOf1024(const std::vector<int32_t>& values, size_t total)
{
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0);
    for (size_t i = 1; i < values.size(); ++i) {
        EXPECT_GT(values[i], values[i - 1]);
        EXPECT_LE(values[i] - values[i - 1], 1024);
    }
    EXPECT_LT(size_t(values.back()), total);
    EXPECT_GE(size_t(values.back()) + 1024, total);
}

const std::string okEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

} // namespace

TEST_F(httpClient, everyRouteFetchesWhatCurlFetchesUnderTheAgentName)
{
    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    const std::string content = sampleBytes(150000);
    writeFile(web.www("data.bin"), content);
    const std::string url = web.url("/data.bin");
    ASSERT_EQ(std::system(("curl -s -o '" + out / "curl.bin" + "' " + url).c_str()), 0);
    ASSERT_EQ(readFile(out / "curl.bin"), content);

    std::string request = out / "request.bin";
    reported.clear();
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, web.host(), "/data.bin", nullptr, 0, false, &reported, request,
                                recordRequestProgress, nullptr, nullptr, nullptr));
    EXPECT_EQ(readFile(request), content);
    // One report before the request opens, then one after every block.
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported.front(), 0);
    expectBlocksOf1024({reported.begin() + 1, reported.end()}, content.size());

    std::string download = out / "download.bin";
    reported.clear();
    EXPECT_TRUE(vq::httpDownload(url, download, false, recordProgress, 5000));
    EXPECT_EQ(readFile(download), content);
    expectBlocksOf1024(reported, content.size());

    // With the page-name flag the file is page<n>.<extension> in the private temporary folder.
    const std::regex pageName(std::regex_replace(vq::getTempFolder(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                              "page-?[0-9]+\\.bin");
    for (bool useRequest : {false, true}) {
        std::string page;
        EXPECT_TRUE(vq::fetchUrlToFile(url, page, nullptr, true, useRequest, nullptr)) << useRequest;
        EXPECT_TRUE(std::regex_match(page, pageName)) << page;
        EXPECT_EQ(readFile(page), content);
        fs::remove(page);
    }

    // A GET whose body nobody wants succeeds without a file.
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, web.host(), "/data.bin", nullptr, 0, false, nullptr, "", nullptr,
                                nullptr, nullptr, nullptr));
    EXPECT_FALSE(vq::httpRequest(vq::HTTP_GET, web.host(), "/missing", nullptr, 0, false, nullptr,
                                 out / "missing", nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(out / "missing"));

    // lighttpd writes its access log after the answer has left: every request, also the
    // one for "/missing" and the one whose answer was broken off, before the log is read.
    ASSERT_TRUE(waitFor([&] {
        return web.logLines("\"GET /").size() >= 7 && web.logLines("\"IntenetRequest\"").size() >= 6;
    }));
    EXPECT_EQ(web.logLines("\"GET /data.bin").size(), 6u);
    EXPECT_EQ(web.logLines("\"IntenetRequest\"").size(), 6u);
    EXPECT_EQ(web.logLines("\"curl/").size(), 1u);
}

TEST_F(httpClient, aSecondSendingCarriesTheHostTextsCredentials)
{
    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    struct {
        const char* user;
        bool ok;
        const char* statuses;
    } cases[] = {{"user:word@", true, "401 200"}, {"user:nope@", false, "401 401"}, {"", false, "401 401"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string object = "/secret/s.txt?case=" + std::to_string(++n);
        const std::string file = out / ("s" + std::to_string(n));
        EXPECT_EQ(vq::httpRequest(vq::HTTP_GET, c.user + web.host(), object, nullptr, 0, false, nullptr, file,
                                  nullptr, nullptr, nullptr, nullptr),
                  c.ok)
            << c.user;
        EXPECT_EQ(fs::exists(file), c.ok);
        ASSERT_TRUE(waitFor([&] { return web.logLines(object + " ").size() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string statuses;
        for (const std::string& line : web.logLines(object + " ")) {
            const size_t quote = line.find("\" ");
            statuses += (statuses.empty() ? "" : " ") + line.substr(quote + 2, 3);
        }
        EXPECT_EQ(statuses, c.statuses) << c.user;
    }
    EXPECT_EQ(readFile(out / "s1"), "secret text\n");
}

TEST_F(httpClient, userInformationWithoutSecretWordAndPortIsSentAsItStands)
{
    scriptedServer server({{"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n"},
                           {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}});
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, "solo@" + server.host(), "/x", nullptr, 0, false, nullptr,
                                out / "x", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(readFile(out / "x"), "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
    // Base64 of "solo:".
    EXPECT_NE(requests[1].find("\r\nAuthorization: Basic c29sbzo=\r\n"), std::string::npos) << requests[1];
    EXPECT_NE(requests[0].find("GET /x HTTP/1.1\r\nHost: " + server.host() + "\r\nUser-Agent: IntenetRequest\r\n"),
              std::string::npos)
        << requests[0];
}

TEST_F(httpClient, aCancelledTransferLeavesTheOutputAsItWas)
{
    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    writeFile(web.www("big.bin"), sampleBytes(300000));
    writeFile(out / "kept", "old content");
    EXPECT_FALSE(vq::httpRequest(vq::HTTP_GET, web.host(), "/big.bin", nullptr, 0, false, nullptr, out / "kept",
                                 cancelRequest, nullptr, nullptr, nullptr));
    EXPECT_EQ(readFile(out / "kept"), "old content");
    std::string fresh = out / "fresh";
    EXPECT_FALSE(vq::httpDownload(web.url("/big.bin"), fresh, false, cancelAlways, 5000));
    EXPECT_FALSE(fs::exists(fresh));
    // Nothing of either transfer is left beside the outputs.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path), fs::directory_iterator()), 1);
}

TEST_F(httpClient, multipartUploadArrivesByteForByte)
{
    scriptedServer server({{okEmpty}});
    const std::string data("abc\0def\r\n--", 11);
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_POST, server.host(), "/upload", data.data(), uint32_t(data.size()), false,
                                nullptr, "", nullptr, "f.bin", "file", "a:1\nb:2"));
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_POST, server.host(), "/bare", data.data(), uint32_t(data.size()), false,
                                nullptr, "", nullptr, nullptr, "file", nullptr));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);

    std::smatch m;
    const std::regex typeLine("\r\nContent-Type: multipart/form-data; boundary=(------[0-9A-F]{32})\r\n");
    ASSERT_TRUE(std::regex_search(requests[0], m, typeLine)) << requests[0];
    const std::string b = m[1];
    const std::string head = requests[0].substr(0, requests[0].find("\r\n\r\n") + 4);
    const std::string body = requests[0].substr(head.size());
    EXPECT_EQ(head.rfind("POST /upload HTTP/1.1\r\nHost: " + server.host() + "\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: IntenetRequest\r\n"), std::string::npos);
    EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                    "; Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                    "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--" + b + "--\r\n");

    // Data without a file name: the header alone, no body.
    ASSERT_TRUE(std::regex_search(requests[1], m, typeLine)) << requests[1];
    EXPECT_NE(requests[1].find("\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].substr(requests[1].find("\r\n\r\n") + 4), "");
}

TEST_F(httpClient, answersWhoseBodyNobodyReadsEndTheCallAtOnce)
{
    // The server announces a megabyte, sends three bytes and waits: the call must not wait with it.
    const scriptedAnswer endless{"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc", true};
    struct {
        int kind;
        const char* output;
        const char* verb;
    } cases[] = {{vq::HTTP_PUT, "unused", "PUT"}, {vq::HTTP_GET, "", "GET"}, {7, "unused", "GET"}};
    for (const auto& c : cases) {
        scriptedServer server({endless});
        EXPECT_TRUE(vq::httpRequest(c.kind, server.host(), "/r", nullptr, 0, false, nullptr, c.output, nullptr,
                                    nullptr, nullptr, nullptr))
            << c.kind;
        EXPECT_TRUE(waitFor([&] { return server.closedByClient() == 1; }));
        EXPECT_EQ(server.requests().at(0).rfind(std::string(c.verb) + " /r HTTP/1.1\r\n", 0), 0u);
        EXPECT_FALSE(fs::exists("unused"));
    }
}

TEST_F(httpClient, redirectsAreFollowedExceptForAPostWithData)
{
    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    scriptedServer server({{"HTTP/1.1 302 Found\r\nLocation: " + web.url("/index.html") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, server.host(), "/moved", nullptr, 0, false, nullptr, out / "a",
                                nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(readFile(out / "a"), "hello\n");
    std::string b = out / "b";
    EXPECT_TRUE(vq::httpDownload(server.url("/moved"), b, false, nullptr, 5000));
    EXPECT_EQ(readFile(b), "hello\n");
    EXPECT_FALSE(vq::httpRequest(vq::HTTP_POST, server.host(), "/moved", "x", 1, false, nullptr, out / "c", nullptr,
                                 "x.bin", "info", nullptr));
    EXPECT_FALSE(fs::exists(out / "c"));
    ASSERT_TRUE(waitFor([&] { return web.logLines("/index.html").size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(web.logLines("/index.html").size(), 2u);
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(httpClient, anAuthenticatingProxyGetsTheProcessWideCredentialsOnTheSecondSending)
{
    lighttpdServer web;
    tinyproxyServer proxy;
    if (!web.start() || !proxy.start())
        GTEST_SKIP() << "lighttpd or tinyproxy is not available";
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port);
    struct {
        std::string address;
        const char* user;
        const char* secret;
        bool ok;
    } cases[] = {{address, "puser", "pword", true},
                 {"http://" + address, "puser", "pword", true},
                 {"HTTP://" + address, "puser", "pword", true},
                 {address, "puser", "wrong", false},
                 {address, "", "", false}};
    int n = 0;
    for (const auto& c : cases) {
        vq::setWebProxy(c.address, c.user, c.secret, false);
        const std::string object = "/index.html?proxy=" + std::to_string(++n);
        EXPECT_EQ(vq::httpRequest(vq::HTTP_GET, web.host(), object, nullptr, 0, false, nullptr, out / "p", nullptr,
                                  nullptr, nullptr, nullptr),
                  c.ok)
            << c.address << " " << c.user << ":" << c.secret;
        // lighttpd writes its access log after the answer has left.
        if (c.ok)
            EXPECT_TRUE(waitFor([&] { return web.logLines(object).size() == 1; }));
        else
            EXPECT_EQ(web.logLines(object).size(), 0u);
        // Two sendings reach the proxy: the first without credentials (answered 407).
        const std::string asked = "GET " + web.url(object) + " HTTP/1.1";
        auto requests = [&] {
            const std::string log = proxy.log();
            size_t n = 0;
            for (size_t at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1))
                ++n;
            return n;
        };
        EXPECT_TRUE(waitFor([&] { return requests() >= 2; })) << c.address;
        EXPECT_EQ(requests(), 2u);
    }
    EXPECT_EQ(readFile(out / "p"), "hello\n");
}

TEST_F(httpClient, theSystemProxyComesFromTheEnvironmentOnlyWithTheFlag)
{
    lighttpdServer web;
    if (!web.start())
        GTEST_SKIP() << "lighttpd is not available";
    scriptedServer proxy({{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied"}});
    scopedEnv env("http_proxy", proxy.url("").c_str());
    struct {
        std::string address;
        bool system;
        const char* body;
    } cases[] = {{"", true, "proxied"}, {"192.0.2.1:9", true, "proxied"}, {"", false, "hello\n"}};
    size_t proxied = 0;
    for (const auto& c : cases) {
        vq::setWebProxy(c.address, "", "", c.system);
        EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, web.host(), "/index.html", nullptr, 0, false, nullptr, out / "e",
                                    nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(readFile(out / "e"), c.body);
        if (c.system) {
            ASSERT_EQ(proxy.requestCount(), ++proxied);
            EXPECT_EQ(proxy.requests().back().rfind("GET " + web.url("/index.html") + " HTTP/1.1\r\n", 0), 0u);
        }
    }
    EXPECT_EQ(proxy.requestCount(), 2u);
}

TEST(httpClientStartup, networkStartupEmptiesTheProxyTextsOnce)
{
    if (std::getenv("VQ_FIRST_STARTUP")) {
        // The process of its own started below, in which this networkStartup is the first.
        vq::setWebProxy("127.0.0.1:3128", "puser", "pword", true);
        EXPECT_TRUE(vq::networkStartup());
        const vq::webProxySetting after = vq::getWebProxy();
        EXPECT_EQ(after.address, "");
        EXPECT_EQ(after.userName, "");
        EXPECT_EQ(after.credential, "");
        EXPECT_TRUE(after.useSystemProxy);
        // Later calls leave the texts alone.
        vq::setWebProxy("127.0.0.1:3128", "puser", "pword", false);
        EXPECT_TRUE(vq::networkStartup());
        EXPECT_EQ(vq::getWebProxy().address, "127.0.0.1:3128");
        return;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "VQ_FIRST_STARTUP=1 '" + self +
                                "' --gtest_filter=httpClientStartup.networkStartupEmptiesTheProxyTextsOnce "
                                ">/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(httpClient, theOpeningStepIsAbandonedAfterTheTimeOut)
{
    scriptedServer silent({{"", false, true}});
    std::string file = out / "never";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vq::httpDownload(silent.url("/slow.bin"), file, false, nullptr, 500));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // The transfer is dropped, and nothing is written afterwards.
    EXPECT_TRUE(waitFor([&] { return silent.closedByClient() == 1; }));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(silent.requestCount(), 1u);

    // A refused connection and a status other than 200 give false as well.
    scriptedServer missing({{"HTTP/1.1 404 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}});
    EXPECT_FALSE(vq::httpDownload(missing.url("/x"), file, false, nullptr, 5000));
    EXPECT_EQ(missing.requestCount(), 1u);
    EXPECT_FALSE(vq::httpDownload("http://127.0.0.1:" + std::to_string(freePort()) + "/x", file, false, nullptr, 5000));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(httpClient, localSourcesAreNamedOrCopied)
{
    std::string output = "unchanged";
    EXPECT_TRUE(vq::fetchUrlToFile("FILE://x", output, nullptr, true, false, nullptr));
    EXPECT_EQ(output, "x");
    writeFile(out / "doc.txt", "local text");
    std::string page;
    EXPECT_TRUE(vq::fetchUrlToFile(out / "doc.txt", page, nullptr, true, false, nullptr));
    EXPECT_EQ(page.rfind(vq::getTempFolder() + "page", 0), 0u) << page;
    EXPECT_EQ(page.substr(page.size() - 4), ".txt");
    EXPECT_EQ(readFile(page), "local text");
    fs::remove(page);
    std::string copy = out / "copy.txt";
    EXPECT_TRUE(vq::fetchUrlToFile(out / "doc.txt", copy, nullptr, false, false, nullptr));
    EXPECT_EQ(readFile(copy), "local text");
    EXPECT_FALSE(vq::fetchUrlToFile(out / "none.txt", copy, nullptr, false, false, nullptr));
}

TEST_F(httpClient, httpsPeersAreVerifiedAndNeverRedirectToPlainHttp)
{
    if (!haveTool("openssl"))
        GTEST_SKIP() << "openssl is not available";
    tempDir tls;
    const std::string q = "'" + tls.path.string() + "'";
    const std::string make =
        "cd " + q + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=TestCA -keyout ca.key -out "
        "ca.pem && openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem -CAkey "
        "ca.key -CAcreateserial -days 1 -extfile ext.cnf -out srv.pem";
    ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);
    scriptedServer plain({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain"}});
    writeFile(tls / "www/ok.txt", "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\nsecure body\n");
    writeFile(tls / "www/redir", "HTTP/1.0 302 Found\r\nLocation: " + plain.url("/x") + "\r\n\r\n");
    const int port = freePort();
    backgroundProgram server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              tls / "srv.pem", "-key", tls / "srv.key", "-HTTP", "-quiet"},
                             tls / "s_server.log", tls / "www"));
    ASSERT_TRUE(waitFor([&] { return accepting(port); }));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ok.txt";
    const std::string host = "127.0.0.1:" + std::to_string(port);

    std::string file = out / "s";
    EXPECT_FALSE(vq::httpDownload(url, file, false, nullptr, 5000));
    EXPECT_FALSE(vq::httpRequest(vq::HTTP_GET, host, "/ok.txt", nullptr, 0, true, nullptr, file, nullptr, nullptr,
                                 nullptr, nullptr));
    EXPECT_FALSE(fs::exists(file));
    {
        scopedEnv trust("SSL_CERT_FILE", (tls / "ca.pem").c_str());
        EXPECT_TRUE(vq::httpDownload(url, file, false, nullptr, 5000));
        EXPECT_EQ(readFile(file), "secure body\n");
        fs::remove(file);
        EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, host, "/ok.txt", nullptr, 0, true, nullptr, file, nullptr, nullptr,
                                    nullptr, nullptr));
        EXPECT_EQ(readFile(file), "secure body\n");
        fs::remove(file);
        EXPECT_FALSE(vq::httpDownload("https://" + host + "/redir", file, false, nullptr, 5000));
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(httpClient, aServerThatStopsSendingFailsTheCallAfterTheReadTimeOut)
{
    // The server accepts and then stalls: silent after the request, or after a part of the body.
    const scriptedAnswer silent{"", false, true};
    const scriptedAnswer partBody{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", true};
    const std::string file = out / "stalled";
    struct {
        const char* what;
        scriptedAnswer answer;
        std::function<bool(const std::string& url, const std::string& host)> call;
    } cases[] = {
        {"request, no answer", silent,
         [&](const std::string&, const std::string& host) {
             return vq::httpRequest(vq::HTTP_GET, host, "/r", nullptr, 0, false, nullptr, file, nullptr, nullptr,
                                    nullptr, nullptr, 300);
         }},
        {"request, body stalls", partBody,
         [&](const std::string&, const std::string& host) {
             return vq::httpRequest(vq::HTTP_GET, host, "/r", nullptr, 0, false, nullptr, file, nullptr, nullptr,
                                    nullptr, nullptr, 300);
         }},
        {"download, body stalls", partBody,
         [&](const std::string& url, const std::string&) {
             std::string output = file;
             return vq::httpDownload(url, output, false, nullptr, 300);
         }},
    };
    for (auto& c : cases) {
        std::optional<scriptedServer> server(std::in_place, std::vector<scriptedAnswer>{c.answer});
        auto call = std::async(std::launch::async, c.call, server->url("/r"), server->host());
        const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << c.what;
        server.reset();  // lets a call that still waits end
        EXPECT_FALSE(call.get()) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
}

TEST_F(httpClient, aBodyThatKeepsComingIsReadBeyondTheReadTimeOut)
{
    // Thirty bytes, one every 50 ms: longer than the limit in all, never that long without a byte.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string body = sampleBytes(30);
    std::thread trickle([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, size_t(got));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        for (char byte : body) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::send(c, &byte, 1, MSG_NOSIGNAL);
        }
        ::close(c);
    });
    const std::string file = out / "trickled";
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_TRUE(vq::httpRequest(vq::HTTP_GET, host, "/t", nullptr, 0, false, nullptr, file, nullptr, nullptr, nullptr,
                                nullptr, 1000));
    trickle.join();
    ::close(listener);
    EXPECT_EQ(readFile(file), body);
}
