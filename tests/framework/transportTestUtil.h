#pragma once
// Helpers for the socket stack tests: free loopback ports, a stack that keeps what it receives
// and its log lines, peer programs run in the background, plain sockets, a tshark capture on the
// loopback interface and a test CA for TLS.
#include "frameworkTestUtil.h"

#include "core/util/platform.h"
#include "framework/TransportStack.h"
#include "framework/util/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace transport_test {

using framework_test::waitUntil;

inline int shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool haveTool(const std::string& tool)
{
    return shell("command -v " + tool + " >/dev/null 2>&1") == 0;
}

inline std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, got);
        pclose(p);
    }
    return out;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool portFree(int type, uint16_t port, const char* address = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port from `count` consecutive ones that are free for UDP and TCP on loopback now. The
// candidates come from the unpredictable source, as other test programs run at the same time.
inline uint16_t freePorts(int count = 1)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        uint16_t r = 0;
        vq::randomBytes(&r, sizeof r);
        const uint16_t base = uint16_t(20000 + r % 30000);
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = portFree(SOCK_DGRAM, uint16_t(base + i)) && portFree(SOCK_STREAM, uint16_t(base + i));
        if (all)
            return base;
    }
    return 0;
}

// A UDP socket bound on loopback (port 0: any), non-blocking reads with a deadline.
class udpPeer {
public:
    explicit udpPeer(uint16_t port = 0, const char* address = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Room for bursts of the tests (a forced size needs root; the plain one is the fallback).
        const int size = 4 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        localPort = ntohs(a.sin_port);
    }
    ~udpPeer() { ::close(fd); }
    bool sendTo(const std::string& text, uint16_t port, const char* address = "127.0.0.1")
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(text.size());
    }
    // One datagram, or an empty text after the deadline.
    std::string receive(int timeoutMs = 5000, uint16_t* fromPort = nullptr)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return std::string();
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
    int fd;
    bool bound;
    uint16_t localPort = 0;
};

// A shell command run in the background in a process group of its own; stopped (the whole
// group) when the object goes. Its output goes to a file.
class background {
public:
    explicit background(const std::string& command)
    {
        char name[] = "/tmp/vq-transport-out-XXXXXX";
        const int fd = mkstemp(name);
        outputPath = name;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fd);
        if (pid > 0)
            setpgid(pid, pid);
    }
    ~background()
    {
        stop();
        unlink(outputPath.c_str());
    }
    void stop()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            if (!wait(2000)) {
                kill(-pid, SIGKILL);
                wait(-1);
            }
        }
    }
    // True when the process ended within the time (-1: no limit).
    bool wait(int timeoutMs)
    {
        if (pid <= 0)
            return true;
        const bool ended = waitUntil(
            [&] {
                int status = 0;
                const pid_t r = waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    pid = -1;
                    return true;
                }
                return r < 0;
            },
            timeoutMs < 0 ? 3600000 : timeoutMs);
        return ended;
    }
    std::string output() const { return readFile(outputPath); }
    bool running() const { return pid > 0; }
    pid_t pid = -1;
    int exitStatus = -1;
    std::string outputPath;
};

// True once something accepts TCP connections on the port (loopback).
inline bool tcpListening(uint16_t port, int timeoutMs = 5000)
{
    return waitUntil(
        [port] {
            const std::string ss = "ss -Htln 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
            return shell(ss) == 0;
        },
        timeoutMs);
}

inline bool udpBound(uint16_t port, int timeoutMs = 5000)
{
    return waitUntil([port] { return !portFree(SOCK_DGRAM, port); }, timeoutMs);
}

struct received {
    std::string data;
    std::string source;
    int port = 0;
    int transport = 0;
};

// A stack that keeps every chunk it is handed, its log lines and its sendings.
class recordingStack : public framework_test::collecting<vq::TransportStack> {
public:
    using collecting::collecting;
    ~recordingStack() override
    {
        StopPacketThread();
        StopTimer();
    }
    void OnReceive() override
    {
        const auto* bytes = reinterpret_cast<const char*>(GetDataBytes());
        std::lock_guard<std::mutex> g(lock);
        chunks.push_back({std::string(bytes, GetDataLength()), GetLastSourceAddress(), GetLastSourcePort(),
                          GetReadyTransport()});
        changed.notify_all();
    }
    void OnPacketSent(vq::TransportData* packet, bool flushed) override
    {
        {
            std::lock_guard<std::mutex> g(lock);
            sent.emplace_back(reinterpret_cast<const char*>(packet->GetDataBytes()), packet->GetDataLength());
        }
        TransportStack::OnPacketSent(packet, flushed);
    }
    void OnResolveFailed(const char* name) override
    {
        resolveFailures.fetch_add(1);
        TransportStack::OnResolveFailed(name);
    }
    void OnCertificate(const char* subject, const char* issuer) override
    {
        std::lock_guard<std::mutex> g(lock);
        certificates.push_back(std::string(subject ? subject : "") + "|" + (issuer ? issuer : ""));
    }
    // Waits until `count` chunks arrived; all of them.
    std::vector<received> waitChunks(size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return chunks.size() >= count; });
        return chunks;
    }
    std::vector<received> chunksNow()
    {
        std::lock_guard<std::mutex> g(lock);
        return chunks;
    }
    std::vector<std::string> sentNow()
    {
        std::lock_guard<std::mutex> g(lock);
        return sent;
    }
    std::vector<std::string> certificatesNow()
    {
        std::lock_guard<std::mutex> g(lock);
        return certificates;
    }
    // Queues a packet with the text to the address and port.
    void queue(const std::string& text, const std::string& address, int port, int transport = -1)
    {
        auto* packet = NewData(text.data(), uint32_t(text.size()), nullptr);
        packet->SetAddress(address);
        packet->SetPort(port);
        packet->SetTransport(transport);
        SendData(packet, false);
    }
    std::atomic<int> resolveFailures{0};

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<received> chunks;
    std::vector<std::string> sent;
    std::vector<std::string> certificates;
};

// A stack on 127.0.0.1 that logs (debug level 2) into its collector.
inline std::unique_ptr<recordingStack> loopbackStack(int localPort, const char* remote, int remotePort,
                                                     const char* name = "test")
{
    vq::networkStartup();
    return std::make_unique<recordingStack>(name, localPort, remote, remotePort, 2, -1, "127.0.0.1");
}

// Frames captured by tshark on lo: time (s) and DSCP of each, plus the UDP payload length.
struct frame {
    double time = 0;
    int dscp = 0;
    int length = 0;
};

class loopbackCapture {
public:
    // Captures `count` UDP frames to the port, or until `seconds` pass. The capture counts as
    // ready once a primer it sends itself (an empty datagram, UDP length 8) has come back through
    // it: "Capturing on" alone may be printed before frames reach tshark on a busy machine.
    // Primers are left out of frames().
    loopbackCapture(uint16_t port, int count, int seconds) : wanted(count)
    {
        const std::string command = "exec tshark -i lo -l -n -f 'udp dst port " + std::to_string(port) +
                                    "' -a duration:" + std::to_string(seconds) +
                                    " -T fields -e frame.time_epoch -e ip.dsfield.dscp -e udp.length";
        process = std::make_unique<background>(command);
        if (!waitUntil([&] { return process->output().find("Capturing on") != std::string::npos; }, 15000))
            return;
        const int primer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ready = waitUntil(
            [&] {
                sendto(primer, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                return primers() > 0;
            },
            15000);
        ::close(primer);
    }
    std::vector<frame> frames(int timeoutMs = 15000)
    {
        waitUntil([&] { return int(parse().size()) >= wanted; }, timeoutMs);
        process->stop();
        return parse();
    }
    bool ready = false;
    std::unique_ptr<background> process;

private:
    std::vector<frame> parse(bool wantPrimers = false)
    {
        std::vector<frame> result;
        std::istringstream lines(process->output());
        std::string line;
        while (std::getline(lines, line)) {
            frame f;
            std::istringstream fields(line);
            if (fields >> f.time >> f.dscp >> f.length && (f.length == 8) == wantPrimers)
                result.push_back(f);
        }
        return result;
    }
    size_t primers() { return parse(true).size(); }
    int wanted;
};

// A CA, a server certificate for 127.0.0.1 signed by it and a self-signed certificate, made
// once per test program in a private folder.
struct testCa {
    std::string folder;
    std::string caFile, serverCert, serverKey, strangerCert, strangerKey;
    bool made = false;
};

inline const testCa& certificates()
{
    static testCa ca = [] {
        testCa c;
        char name[] = "/tmp/vq-transport-ca-XXXXXX";
        if (!mkdtemp(name))
            return c;
        c.folder = name;
        static std::string removeAtExit;
        removeAtExit = c.folder;
        std::atexit([] { std::system(("rm -rf '" + removeAtExit + "'").c_str()); });
        c.caFile = c.folder + "/ca.pem";
        c.serverCert = c.folder + "/server.pem";
        c.serverKey = c.folder + "/server.key";
        c.strangerCert = c.folder + "/stranger.pem";
        c.strangerKey = c.folder + "/stranger.key";
        const std::string f = c.folder;
        std::ofstream(f + "/san.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        c.made = shell("cd " + f + " && openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 2 " +
                       "-subj '/CN=VQ Test CA' >/dev/null 2>&1") == 0 &&
                 shell("cd " + f + " && openssl req" + key + "-keyout server.key -out server.csr " +
                       "-subj '/CN=127.0.0.1/O=VQ Test Server' >/dev/null 2>&1") == 0 &&
                 shell("cd " + f + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key " +
                       "-CAcreateserial -out server.pem -days 2 -extfile san.ext >/dev/null 2>&1") == 0 &&
                 shell("cd " + f + " && openssl req -x509" + key + "-keyout stranger.key -out stranger.pem " +
                       "-days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1") == 0;
        return c;
    }();
    return ca;
}

} // namespace transport_test
