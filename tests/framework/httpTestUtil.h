#pragma once
// Peers for the HTTP client's tests and benchmark, each on a free loopback port: lighttpd with
// basic authentication below "/secret/" and an access log, tinyproxy with basic authentication,
// openssl s_server, and a scripted listener that records every request byte for byte and answers
// with texts given by the test.
#include "tests/common/tempFolder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace http_test {

using vq::test::readFile;
using vq::test::tempDir;
using vq::test::writeFile;

// Polls the condition until it holds or the time is up; the condition's last answer.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string shellOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, got);
        ::pclose(p);
    }
    return out;
}

inline bool haveTool(const std::string& tool)
{
    return shellOutput("command -v " + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// A TCP port that nothing on loopback uses at the moment.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool accepting(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Whether the process listens on the TCP port (and not some other program that took the port
// after it was found free).
inline bool listensOn(pid_t pid, int port)
{
    const std::string owners = shellOutput("ss -Hltnp 'sport = :" + std::to_string(port) + "' 2>/dev/null");
    return pid > 0 && owners.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

// A program run in the background (standard output and error to a file), ended with SIGTERM.
class backgroundProgram {
public:
    backgroundProgram() = default;
    ~backgroundProgram() { stop(); }
    backgroundProgram(const backgroundProgram&) = delete;
    backgroundProgram& operator=(const backgroundProgram&) = delete;

    bool start(const std::vector<std::string>& args, const std::string& outputFile,
               const std::string& folder = std::string())
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!folder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid = -1;
        return pid > 0;
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    pid_t id() const { return pid; }
    // Whether it has ended (it is left to stop() to collect).
    bool ended() const
    {
        siginfo_t info{};
        return pid > 0 && ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

private:
    pid_t pid = -1;
};

// lighttpd serving <folder>/www; "/secret/" asks for basic authentication (user "user", secret
// word "word"); every request is logged at once as one line that ends with the agent name.
class lighttpdServer {
public:
    bool start()
    {
        if (!haveTool("lighttpd"))
            return false;
        // The port was free when chosen; a program running meanwhile may take it first, and
        // then lighttpd starts again on another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            program.stop();
            if (startOn(freePort()))
                return true;
        }
        return false;
    }
    std::string www(const std::string& name) const { return dir / ("www/" + name); }
    bool startOn(int chosen)
    {
        port = chosen;
        writeFile(dir / "www/index.html", "hello\n");
        writeFile(dir / "www/secret/s.txt", "secret text\n");
        writeFile(dir / "users", "user:word\n");
        const std::string conf = "server.document-root = \"" + dir / "www" + "\"\n"
                                 "server.bind = \"127.0.0.1\"\n"
                                 "server.port = " + std::to_string(port) + "\n"
                                 "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
                                 "server.errorlog = \"" + dir / "error.log" + "\"\n"
                                 "accesslog.filename = \"|/bin/cat >> " + dir / "access.log" + "\"\n"
                                 "auth.backend = \"plain\"\n"
                                 "auth.backend.plain.userfile = \"" + dir / "users" + "\"\n"
                                 "auth.require = ( \"/secret/\" => ( \"method\" => \"basic\", \"realm\" => "
                                 "\"test\", \"require\" => \"valid-user\" ) )\n";
        writeFile(dir / "lighttpd.conf", conf);
        if (!program.start({"lighttpd", "-D", "-f", dir / "lighttpd.conf"}, dir / "output.txt"))
            return false;
        waitFor([&] { return listensOn(program.id(), port) || program.ended(); });
        return listensOn(program.id(), port);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    // Complete lines of the access log that contain the text (a line still being written is
    // left out).
    std::vector<std::string> logLines(const std::string& text) const
    {
        std::vector<std::string> lines;
        const std::string log = readFile(dir / "access.log");
        size_t from = 0;
        while (from < log.size()) {
            size_t end = log.find('\n', from);
            if (end == std::string::npos)
                break;
            const std::string line = log.substr(from, end - from);
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
            from = end + 1;
        }
        return lines;
    }

    tempDir dir;
    int port = -1;

private:
    backgroundProgram program;
};

// tinyproxy asking for basic authentication (user "puser", secret word "pword").
class tinyproxyServer {
public:
    bool start()
    {
        if (!haveTool("tinyproxy"))
            return false;
        // As lighttpd: another port when a program running meanwhile took the one chosen.
        for (int attempt = 0; attempt < 5; ++attempt) {
            program.stop();
            port = freePort();
            writeFile(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                  "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                  "BasicAuth puser pword\nMaxClients 10\nLogLevel Info\n"
                                                  "LogFile \"" + dir / "tinyproxy.log" + "\"\n");
            if (!program.start({"tinyproxy", "-d", "-c", dir / "tinyproxy.conf"}, dir / "output.txt"))
                return false;
            waitFor([&] { return listensOn(program.id(), port) || program.ended(); });
            if (listensOn(program.id(), port))
                return true;
        }
        return false;
    }
    std::string log() const { return readFile(dir / "tinyproxy.log"); }

    tempDir dir;
    int port = -1;

private:
    backgroundProgram program;
};

// One answer of the scripted listener: the bytes sent after the request has arrived (nothing
// when silent), and whether the connection is then held open until the client closes it.
struct scriptedAnswer {
    std::string text;
    bool hold = false;
    bool silent = false;
};

// Records every request (head and a body of Content-Length bytes) and answers the n-th with the
// n-th answer (the last one repeating). A connection is closed after its answer unless the answer
// holds it.
class scriptedServer {
public:
    explicit scriptedServer(std::vector<scriptedAnswer> script) : answers(std::move(script))
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port = ntohs(a.sin_port);
        if (::pipe(wake) != 0)
            return;
        worker = std::thread([this] { run(); });
    }
    ~scriptedServer()
    {
        stopping = true;
        if (wake[1] >= 0 && ::write(wake[1], "x", 1) < 0) {
        }
        if (worker.joinable())
            worker.join();
        ::close(listener);
        if (wake[0] >= 0) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& path) const { return "http://" + host() + path; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
    size_t requestCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return received.size();
    }
    // Connections that the client closed while the listener held them.
    int closedByClient() const { return clientClosed.load(); }

    int port = -1;

private:
    // Waits for the socket or the stop request; false on stop.
    bool waitReadable(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
        }
        return !(p[1].revents & POLLIN) && !stopping;
    }

    void run()
    {
        for (size_t n = 0; !stopping; ++n) {
            if (!waitReadable(listener))
                return;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string request;
            bool complete = false;
            while (!complete && waitReadable(c)) {
                char buffer[65536];
                const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
                const size_t headEnd = request.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    continue;
                size_t bodyLength = 0;
                const std::string head = request.substr(0, headEnd);
                for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
                    if (size_t at = head.find(name); at != std::string::npos)
                        bodyLength = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
                complete = request.size() >= headEnd + 4 + bodyLength;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                received.push_back(request);
            }
            const scriptedAnswer& answer = answers.empty() ? scriptedAnswer{} : answers[std::min(n, answers.size() - 1)];
            if (!answer.silent && !answer.text.empty())
                ::send(c, answer.text.data(), answer.text.size(), MSG_NOSIGNAL);
            if (answer.hold || answer.silent) {
                char buffer[4096];
                while (waitReadable(c)) {
                    const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        ++clientClosed;
                        break;
                    }
                }
            }
            ::close(c);
        }
    }

    std::vector<scriptedAnswer> answers;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::atomic<int> clientClosed{0};
    std::mutex lock;
    std::vector<std::string> received;
    std::thread worker;
};

} // namespace http_test
