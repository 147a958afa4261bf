#pragma once
// Helpers of the SIP stack tests: peer texts from tests/sip/data and an endpoint that records
// what its framing hands on instead of queueing it.
#include "sip/stack/XPEndPoint.h"
#include "common/commandTools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vq::siptest {

inline std::string readData(const std::string& name)
{
    std::ifstream in(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct receivedMessage {
    std::string firstLine; // method or "reply <code>"
    std::string callId;
    std::string body;
    std::string source;
};

// Keeps what AcceptReceived sees (and refuses it, so nothing is queued).
class recordingEndPoint : public XPEndPoint {
public:
    recordingEndPoint() : XPEndPoint("test", 5060, 0, -1) {}
    bool AcceptReceived(XPTransaction* t) override
    {
        receivedMessage m;
        m.firstLine = t->GetMethod() ? t->GetMethod() : "reply " + std::to_string(t->GetReplyCode());
        if (const char* c = t->GetHeaderOrCompact("Call-ID", "i", 1))
            m.callId = c;
        if (t->GetContent().GetCount() > 0)
            m.body = t->GetContent().GetBody(0);
        m.source = t->GetAddress() + ":" + std::to_string(t->GetPort());
        received.push_back(m);
        return false;
    }
    std::vector<receivedMessage> received;
};

// ---- external peers

// Standard output to the file; standard error there too, or to the errors file when given.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& output, const std::string& errors = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exit status of the child, or -1 when it did not end in time (it is then killed).
inline int waitFor(pid_t pid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

inline std::string readFile(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

// A UDP socket bound to a free port of 127.0.0.1; the port is written to `port`.
inline int boundUdp(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// ---- sipp runs against an endpoint on loopback

inline int freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A loopback port free for both UDP and TCP (a SIP peer such as baresip binds both), taken below
// the kernel's ephemeral range, where outgoing connections of other programs cannot take it
// between this check and the peer's bind.
inline int freeSipPort()
{
    static unsigned seed = unsigned(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const int port = 20000 + int((seed >> 8) % 12000);
        bool free = true;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            free = free && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (fd >= 0) ::close(fd);
        }
        if (free) return port;
    }
    return freeUdpPort();
}

// A capture of the endpoint's port on lo, for tshark to read afterwards.
class capture {
public:
    bool start(int port)
    {
        char folder[] = "/tmp/vq-sipcall-XXXXXX";
        if (!mkdtemp(folder))
            return false;
        dir = folder;
        file = dir + "/call.pcap";
        capturedPort = port;
        pid = spawn({"dumpcap", "-q", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", file},
                    dir + "/dumpcap.out");
        struct stat st {};
        for (int i = 0; i < 250 && (::stat(file.c_str(), &st) != 0 || st.st_size == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return pid > 0 && ::stat(file.c_str(), &st) == 0;
    }
    void stop()
    {
        if (pid > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, SIGINT);
            waitFor(pid, 5000);
            pid = -1;
        }
    }
    std::string tshark(const std::string& arguments) const
    {
        // The ports are picked free, and one may be a port tshark gives another protocol.
        const std::string asSip = capturedPort > 0 ? " -d udp.port==" + std::to_string(capturedPort) + ",sip" : "";
        return test::commandOutput("tshark -r " + file + asSip + " 2>/dev/null " + arguments);
    }
    ~capture()
    {
        stop();
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
    std::string dir, file;
    int capturedPort = 0;
    pid_t pid = -1;
};

// The value of one column of the last line of a sipp statistics file.
inline std::string sippStatistic(const std::string& stats, const std::string& column)
{
    auto fieldsOf = [](const std::string& line) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (size_t e; (e = line.find(';', pos)) != std::string::npos; pos = e + 1)
            f.push_back(line.substr(pos, e - pos));
        return f;
    };
    const std::string names = stats.substr(0, stats.find('\n'));
    std::string values = stats.substr(0, stats.find_last_not_of('\n') + 1);
    values = values.substr(values.rfind('\n') + 1);
    const auto n = fieldsOf(names), v = fieldsOf(values);
    const auto at = std::find(n.begin(), n.end(), column);
    if (at == n.end() || size_t(at - n.begin()) >= v.size())
        return "";
    return v[size_t(at - n.begin())];
}

} // namespace vq::siptest
