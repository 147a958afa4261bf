#pragma once
// A local SMTP server for mail tests: python3-aiosmtpd on a free loopback port, STARTTLS
// required with a certificate from a test CA made with openssl, login required. Every message
// it takes is written to <folder>/msgs/msg<n> as "from:...\nrcpt:...\ntls:True\n" followed by
// the message as received. Header only: tests/common holds no test program.
#include "common/tempFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace vq::test {

class smtpTestServer {
public:
    static constexpr const char* user = "mailer";
    static constexpr const char* password = "s3cret";

    ~smtpTestServer()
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

    // Makes the test CA and the server certificate in the folder and starts the server; false
    // (with the reason in `why`) when openssl or aiosmtpd is missing.
    bool start(const std::string& folder, std::string& why)
    {
        dir = folder;
        std::filesystem::create_directories(dir + "/msgs");
        const std::string q = "'" + dir + "/";
        const std::string cmd =
            "cd " + q + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=VQ-Test-CA "
            "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout key.pem -out req.pem >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf "
            "-out cert.pem >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            why = "openssl could not make the test certificates";
            return false;
        }
        std::ofstream(dir + "/server.py") << script;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string py = dir + "/server.py", cert = dir + "/cert.pem", key = dir + "/key.pem",
                          msgs = dir + "/msgs";
        const char* argv[] = {"/usr/bin/python3", py.c_str(), cert.c_str(), key.c_str(), msgs.c_str(), nullptr};
        const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toServer = in[1];
        fromServer = out[0];
        if (rc != 0) {
            pid = -1;
            why = "python3 could not be started";
            return false;
        }
        pollfd p{fromServer, POLLIN, 0};
        char buf[32] = {};
        if (::poll(&p, 1, 20000) == 1 && ::read(fromServer, buf, sizeof buf - 1) > 0)
            port = std::atoi(buf);
        if (port <= 0)
            why = "the local SMTP server (python3-aiosmtpd) could not start";
        return port > 0;
    }

    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port); }
    std::string caFile() const { return dir + "/ca.pem"; }
    // The n-th message taken (1 first); empty when there is none.
    std::string message(int n) const { return readFile(dir + "/msgs/msg" + std::to_string(n)); }
    int count() const
    {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(dir + "/msgs"))
            n += e.path().filename().string().rfind("msg", 0) == 0;
        return n;
    }

private:
    static constexpr const char* script = R"PY(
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
        tmp = os.path.join(out, '.part%d' % count[0])
        with open(tmp, 'wb') as f:
            f.write(('from:%s\nrcpt:%s\ntls:%s\n' % (envelope.mail_from, ' '.join(envelope.rcpt_tos),
                     session.ssl is not None)).encode())
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(out, 'msg%d' % count[0]))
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

    std::string dir;
    pid_t pid = -1;
    int toServer = -1;
    int fromServer = -1;
    int port = 0;
};

} // namespace vq::test
