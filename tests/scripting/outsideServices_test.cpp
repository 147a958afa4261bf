// Scripts against real peers: mail to a local SMTP server with STARTTLS, pages fetched from
// python's http.server and over https from openssl s_server.
#include "scriptTestUtil.h"

#include "common/smtpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace vq::test {
namespace {

// A program started in a folder; ended with SIGTERM.
class peerProgram {
public:
    peerProgram(const std::string& folder, const std::vector<std::string>& args, const std::string& outFile) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~peerProgram() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

uint16_t freeTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool accepts(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// SSL_CERT_FILE for the time of a test.
class trustFile {
public:
    explicit trustFile(const std::string& path) {
        if (const char* old = getenv("SSL_CERT_FILE")) saved = old, had = true;
        setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~trustFile() {
        if (had) setenv("SSL_CERT_FILE", saved.c_str(), 1);
        else unsetenv("SSL_CERT_FILE");
    }

private:
    std::string saved;
    bool had = false;
};

using outsideServices = scriptFixture;

TEST_F(outsideServices, smtpSendDeliversToEveryRecipientAndNamesNoBlindCopy) {
    smtpTestServer server;
    std::string why;
    if (!server.start(dir / "smtp", why)) GTEST_SKIP() << why;
    trustFile trust(server.caFile());
    const std::string url = server.url();
    ASSERT_TRUE(runScript("function main()\n"
                          "  print(smtpSend('Run 7', 'bench@example.org', 'Bench', 'a@example.org,b@example.org',"
                          " 'Ann,Bob', 'c@example.org', '', 'd@example.org,e@example.org', 'Dan',"
                          " '" + url + "', 'mailer', 's3cret', 'line one'))\n"
                          "  print(pcall(smtpSend, 's', 'f@example.org', '', 'a@example.org', '', '', '', '', '',"
                          " 'smtp://127.0.0.1:" + std::to_string(freeTcpPort()) + "', 'mailer', 's3cret', 'b'))\n"
                          "end\n"))
        << output.joined();
    EXPECT_TRUE(output.has("line one\n")) << output.joined();
    EXPECT_TRUE(output.has("false\tsmtpSend: failed to send e-mail\n")) << output.joined();
    ASSERT_TRUE(eventually([&] { return server.count() == 1; }));
    EXPECT_EQ(server.message(1), "from:bench@example.org\n"
                                 "rcpt:a@example.org b@example.org c@example.org d@example.org e@example.org\n"
                                 "tls:True\n"
                                 "From: Bench <bench@example.org>\r\n"
                                 "To: \"Ann\" <a@example.org>,\"Bob\" <b@example.org>\r\n"
                                 "CC: c@example.org\r\n"
                                 "Subject: Run 7\r\n\r\nline one\r\n");
}

TEST_F(outsideServices, fetchUrlWritesThePageOfAnHttpServerByteForByte) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
    std::string page;
    for (int i = 0; i < 70000; ++i) page += char(i * 7 % 256);
    writeFile(dir / "page.bin", page);
    const uint16_t port = freeTcpPort();
    peerProgram http(dir.path, {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)},
                     dir / "http.out");
    ASSERT_TRUE(eventually([&] { return accepts(port); })) << readFile(dir / "http.out");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(runScript("function main()\n"
                          "  fetchUrl('" + dir / "got/page.bin" + "', '" + base + "/page.bin')\n"
                          "  print(pcall(fetchUrl, '" + dir / "missing.bin" + "', '" + base + "/missing.bin'))\n"
                          "end\n"))
        << output.joined();
    EXPECT_EQ(readFile(dir / "got/page.bin"), page);
    EXPECT_TRUE(output.has("false\tfetchUrl: failed to fetch url \"" + base + "/missing.bin\"\n")) << output.joined();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));
}

TEST_F(outsideServices, fetchUrlOverHttpsChecksTheServersCertificate) {
    const std::string d = dir.path;
    const std::string make =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=VQ-CA -keyout ca.key "
        "-out ca.pem >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout key.pem "
        "-out req.pem >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req "
        "-in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf -out cert.pem >/dev/null 2>&1 "
        "&& openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=Other -keyout other.key -out other.pem "
        ">/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl could not make the test certificates";
    mkdir((d + "/www").c_str(), 0700);
    writeFile(d + "/www/doc.txt", "secure page\n");
    const uint16_t port = freeTcpPort();
    peerProgram tls(d + "/www",
                    {"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                     "-cert", d + "/cert.pem", "-key", d + "/key.pem"},
                    d + "/tls.out");
    ASSERT_TRUE(eventually([&] { return accepts(port); })) << readFile(d + "/tls.out");
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/doc.txt";
    {
        trustFile trust(d + "/ca.pem");
        ASSERT_TRUE(runScript("function main()\n  fetchUrl('" + d + "/doc.txt', '" + url + "')\nend\n"))
            << output.joined();
        EXPECT_EQ(readFile(d + "/doc.txt"), "secure page\n");
    }
    trustFile other(d + "/other.pem");
    output.clear();
    ASSERT_TRUE(runScript("function main()\n  print(pcall(fetchUrl, '" + d + "/doc2.txt', '" + url + "'))\nend\n"));
    EXPECT_TRUE(output.has("false\tfetchUrl: failed to fetch url \"" + url + "\"\n")) << output.joined();
    EXPECT_FALSE(std::filesystem::exists(d + "/doc2.txt"));
}

} // namespace
} // namespace vq::test
