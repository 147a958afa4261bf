#include "core/util/audioResample.h"

#include "common/tempFolder.h"
#include "core/util/process.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using vq::test::readFile;
using vq::test::tempDir;

} // namespace

TEST(process, shellCommandOutputIsCompleteAtAnySize)
{
    EXPECT_EQ(vq::runShellCommand("true"), "");
    std::string out = vq::runShellCommand("head -c 100000 /dev/zero | tr '\\0' x; echo END >&2");
    EXPECT_EQ(out, std::string(100000, 'x') + "END\n");
    EXPECT_EQ(vq::runShellCommand("printf 'a\\0b'"), std::string("a\0b", 3));
    EXPECT_EQ(vq::runProcessCaptured("printf \"%s|\" \"a b\" c"), "a b|c|");
    EXPECT_EQ(vq::runProcessCaptured("/no/such/program"), "");
}

TEST(process, serialListReadsTheTtyClassFolder)
{
    tempDir dir;
    fs::create_directories(dir / "class");
    fs::create_directories(dir / "dev");
    // Pseudo-terminals stand in for the devices.
    std::vector<int> masters;
    auto pty = [&]() {
        int m = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(m, 0);
        ::grantpt(m);
        ::unlockpt(m);
        masters.push_back(m);
        return std::string(::ptsname(m));
    };
    auto port = [&](const std::string& name, bool device, const char* type) {
        fs::create_directories(dir / ("class/" + name));
        if (device)
            fs::create_directory_symlink(dir.path / "class", dir / ("class/" + name + "/device"));
        if (type)
            std::ofstream(dir / ("class/" + name + "/type")) << type << "\n";
        fs::create_symlink(pty(), dir / ("dev/" + name));
    };
    port("ttyUSB10", true, nullptr);
    port("ttyUSB2", true, nullptr);
    port("ttyACM0", true, nullptr);
    port("ttyS1", true, "4");
    port("ttyS0", true, "0");  // known to the kernel, no hardware
    port("tty1", false, nullptr); // virtual console
    vq::setSerialPortFolders(dir / "class", dir / "dev");
    auto list = vq::listSerialPorts();
    EXPECT_EQ(list, (std::vector<std::string>{dir / "dev/ttyACM0", dir / "dev/ttyS1",
                                              dir / "dev/ttyUSB2", dir / "dev/ttyUSB10"}));
    // The listed names are the devices themselves.
    int fd = ::open(list[0].c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::isatty(fd));
    ::close(fd);

    fs::create_directories(dir / "none");
    vq::setSerialPortFolders(dir / "none", dir / "dev");
    EXPECT_TRUE(vq::listSerialPorts().empty());
    vq::setSerialPortFolders("", "");
    for (int m : masters)
        ::close(m);
}

TEST(process, sharedMemoryIsSharedByName)
{
    std::string name = "vq-test-" + std::to_string(::getpid());
    EXPECT_EQ(vq::openSharedMemory(name, 4096, false), nullptr);
    auto a = vq::openSharedMemory(name, 4096, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 4096u);
    std::memcpy(static_cast<char*>(a->view) + 4000, "shared", 6);
    auto b = vq::openSharedMemory(name, 4096, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(static_cast<char*>(b->view) + 4000, "shared", 6), 0);
    vq::unmapSharedMemory(b);
    vq::closeSharedMemory(b);
    vq::unmapSharedMemory(a);
    vq::closeSharedMemory(a);
    EXPECT_EQ(vq::openSharedMemory(name, 4096, false), nullptr);
}

TEST(process, readMessageChunkCopiesInPieces)
{
    std::string msg = "0123456789";
    vq::mailReadState st{&msg, 0};
    char buf[16];
    EXPECT_EQ(vq::readMessageChunk(buf, 0, 5, &st), 0u);
    EXPECT_EQ(st.position, 0u);
    EXPECT_EQ(vq::readMessageChunk(buf, 2, 3, &st), 6u);
    EXPECT_EQ(std::string(buf, 6), "012345");
    EXPECT_EQ(vq::readMessageChunk(buf, 1, 16, &st), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(vq::readMessageChunk(buf, 1, 16, &st), 0u);
}

TEST(process, decimationKeepsTheLastOfEachGroup)
{
    int16_t in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    int16_t out[8] = {};
    ASSERT_EQ(vq::decimateSamples(in, out, 8, 16000, 8000), 4);
    EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{0, 2, 4, 6}));
    EXPECT_EQ(vq::decimateSamples(in, out, 8, 8000, 16000), 8);
    EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(in, in + 8));
}

TEST(process, nibbleChecksumMatchesBitwiseCrc)
{
    const uint8_t data[] = "123456789";
    uint32_t ref = 0;
    for (size_t i = 0; i < 9; ++i) {
        ref ^= data[i];
        for (int b = 0; b < 8; ++b)
            ref = (ref >> 1) ^ (0xEDB88320u & (0u - (ref & 1u)));
    }
    EXPECT_EQ(vq::nibbleChecksum32(data, 9), ref);
    EXPECT_EQ(vq::nibbleChecksum32(data, 0), 0u);
}

TEST(process, resampleAudioDoublesTheRate)
{
    std::vector<int16_t> in(800);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = int16_t(8000 * std::sin(2 * M_PI * 400 * double(i) / 8000));
    std::vector<int16_t> out;
    int n = vq::resampleAudio(8000, 16000, in, out);
    ASSERT_GT(n, 1500);
    ASSERT_LE(n, 1700);
    EXPECT_EQ(out.size(), size_t(n));
    // The middle of the output follows the same sine at twice the sample rate.
    double err = 0;
    for (int i = 400; i < 1200; ++i)
        err = std::max(err, std::fabs(out[size_t(i)] - 8000 * std::sin(2 * M_PI * 400 * i / 16000.0)));
    EXPECT_LT(err, 1500);
    // Without the library every step fails softly.
    EXPECT_EQ(vq::dll_audio_resample_init(1, 1, 16000, 8000, nullptr), nullptr);
    EXPECT_EQ(vq::dll_audio_resample(nullptr, out, in.data(), 800, nullptr), 0);
    vq::dll_audio_resample_close(nullptr, nullptr);
}

// --- e-mail against a local STARTTLS server ---

namespace {

const char* serverScript = R"PY(
import socket, ssl, sys, os
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
cert, key, out = sys.argv[1:4]
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
count = [0]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        with open(os.path.join(out, 'msg%d' % count[0]), 'wb') as f:
            f.write(('from:%s\nrcpt:%s\ntls:%s\n' % (envelope.mail_from, ' '.join(envelope.rcpt_tos),
                     session.ssl is not None)).encode())
            f.write(envelope.original_content)
        return '250 OK'
def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b'mailer' and data.password == b's3cret'
    return AuthResult(success=ok)
s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()
c = Controller(Handler(), hostname='127.0.0.1', port=port, tls_context=ctx, require_starttls=True,
               authenticator=auth, auth_required=True, auth_require_tls=True)
c.start()
print(port, flush=True)
sys.stdin.read()
c.stop()
)PY";

struct smtpServer {
    pid_t pid = -1;
    int toServer = -1;
    int fromServer = -1;
    int port = 0;
    ~smtpServer()
    {
        if (toServer >= 0)
            ::close(toServer);
        if (fromServer >= 0)
            ::close(fromServer);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool start(const tempDir& dir)
    {
        std::ofstream(dir / "server.py") << serverScript;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = dir / "server.py", cert = dir / "cert.pem", key = dir / "key.pem",
                    msgs = dir / "msgs";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(),
                              msgs.c_str(), nullptr};
        int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toServer = in[1];
        fromServer = out[0];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        pollfd p{out[0], POLLIN, 0};
        char buf[32] = {};
        if (::poll(&p, 1, 20000) == 1)
            if (::read(out[0], buf, sizeof buf - 1) > 0)
                port = std::atoi(buf);
        return port > 0;
    }
};

// Sends in a child process whose view of the system CA bundle is the test's own certificate
// (a private mount namespace), so the certificate check stays on. 0 sent, 1 failed, 77 no namespace.
int sendTrusting(const std::string& cert, const std::function<bool()>& send)
{
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            ::_exit(77);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(cert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        ::_exit(send() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

TEST(process, sendEmailDeliversOverStartTls)
{
    tempDir dir;
    fs::create_directory(dir / "msgs");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir / "key.pem" +
                      "' -out '" + dir / "cert.pem" + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists("/etc/ssl/certs/ca-certificates.crt"))
        GTEST_SKIP() << "openssl or the system CA bundle is missing";
    smtpServer server;
    if (!server.start(dir))
        GTEST_SKIP() << "local SMTP server (python3-aiosmtpd) could not start";
    std::string url = "smtp://127.0.0.1:" + std::to_string(server.port);
    std::string cert = dir / "cert.pem";

    int rc = sendTrusting(cert, [&] {
        return vq::sendEmail("Test run", "bench@example.org", {"a@example.org", "b@example.org"}, url,
                             "mailer", "s3cret", "line one\r\nline two", "Bench",
                             {"Ann", "Bob"}, {"c@example.org"}, {}, {"d@example.org"}, {});
    });
    if (rc == 77)
        GTEST_SKIP() << "no private mount namespace to trust the test certificate";
    ASSERT_EQ(rc, 0); // the server takes mail only after a successful login over TLS
    EXPECT_EQ(readFile(dir / "msgs/msg1"),
              "from:bench@example.org\n"
              "rcpt:a@example.org b@example.org c@example.org d@example.org\n"
              "tls:True\n"
              "From: Bench <bench@example.org>\r\n"
              "To: \"Ann\" <a@example.org>,\"Bob\" <b@example.org>\r\n"
              "CC: c@example.org\r\n"
              "Subject: Test run\r\n\r\nline one\r\nline two\r\n");

    // Two recipients and one display name: bare addresses; no sender name: bare From.
    ASSERT_EQ(sendTrusting(cert, [&] {
                  return vq::sendEmail("S", "bench@example.org", {"a@example.org", "b@example.org"},
                                       url, "mailer", "s3cret", "b", "", {"Ann"}, {}, {}, {}, {});
              }),
              0);
    std::string second = readFile(dir / "msgs/msg2");
    EXPECT_NE(second.find("From: bench@example.org\r\nTo: a@example.org,b@example.org\r\nSubject: S\r\n"),
              std::string::npos);

    // Header fields with line breaks are refused before anything is sent.
    struct {
        std::string subject, from, fromName, to;
    } bad[] = {
        {"S\r\nBcc: x@example.org", "bench@example.org", "", "a@example.org"},
        {"S", "bench@example.org", "Bench\n", "a@example.org"},
        {"S", "bench@example.org\r", "", "a@example.org"},
        {"S", "bench@example.org", "", "a@example.org\r\nX: y"},
    };
    for (const auto& b : bad)
        EXPECT_EQ(sendTrusting(cert, [&] {
                      return vq::sendEmail(b.subject, b.from, {b.to}, url, "mailer", "s3cret", "b",
                                           b.fromName, {}, {}, {}, {}, {});
                  }),
                  1);
    EXPECT_FALSE(fs::exists(dir / "msgs/msg3"));

    // Without trusting the test certificate the transfer fails: the check is on.
    EXPECT_FALSE(vq::sendEmail("S", "bench@example.org", {"a@example.org"}, url, "mailer", "s3cret",
                               "b", "", {}, {}, {}, {}, {}));
    EXPECT_FALSE(fs::exists(dir / "msgs/msg3"));
}
