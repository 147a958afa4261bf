#pragma once
// A running agent on a free loopback port and small socket clients for the agent tests.
#include "agent/server.h"
#include "agent/session.h"
#include "core/msg.h"
#include "common/freePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vq::test {

inline const std::string okLine = "-!-!-!-!-ok-!-!-!-!-\n";
inline const std::string errorLine = "-!-!-!-!-error-!-!-!-!-\n";
inline const std::string eventLine = "-!-!-!-!-event-!-!-!-!-\n";

// Generous deadline for anything the tests wait for; only reached when something is wrong. A
// sanitizer build on two cores shared with a CPU load runs a hundred times slower than a quiet
// release build: an answer that takes 50 ms there may take seconds here.
constexpr int waitMs = 60000;

// A port offset whose TCP and UDP ports are both free on loopback now.
inline int freePortOffset() {
    const int port = freeLoopbackPort();
    return port > int(server::basePort) ? port - int(server::basePort) : -1;
}

// Whether another socket holds the TCP or the UDP port on loopback now.
inline bool portTaken(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool taken = false;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = ::socket(AF_INET, type, 0);
        if (fd < 0) continue;
        int one = 1;
        if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) taken = true;
        ::close(fd);
    }
    return taken;
}

// Waits until the condition holds or the deadline passes; the condition's last answer.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = waitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

// True when the named program is on the search path.
inline bool haveTool(const std::string& tool) {
    return commandOutput("command -v " + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// An in-band session that collects what is written to it.
class collectingSession : public session {
public:
    explicit collectingSession(server* owner) : session(owner) {
        setKind(inBand);
        setReplyPacket(&packet);
    }
    bool sendReply(msg& m) override {
        text.append(reinterpret_cast<const char*>(m.getData(-1)), size_t(m.getLength(-1)));
        return true;
    }
    msg packet;
    std::string text;
};

class tcpClient {
public:
    explicit tcpClient(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~tcpClient() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Ends the sending half only: the peer reads the end, replies can still come.
    void shutdownSending() {
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
    }
    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        linger hard{1, 0};
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    bool send(const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Reads until `count` bytes arrived, the peer closed or the deadline passed.
    std::string read(size_t count, int timeoutMs = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buffered.size() - head < count) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !fill(left)) break;
        }
        return take(std::min(count, buffered.size() - head));
    }
    // Reads until the text received so far ends with `suffix`. The cost stays linear in what
    // arrives, however much is waiting (an agent may send events faster than a test reads).
    std::string readUntil(const std::string& suffix, int timeoutMs = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t from = head, found;
        while ((found = buffered.find(suffix, from)) == std::string::npos) {
            from = std::max(head, buffered.size() >= suffix.size() ? buffered.size() - suffix.size() + 1 : 0);
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !fill(left)) break;
        }
        return take(found == std::string::npos ? buffered.size() - head : found + suffix.size() - head);
    }
    // True when the peer closed the connection before the deadline.
    bool closedByPeer(int timeoutMs = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!peerClosed) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !fill(left)) break;
        }
        return peerClosed;
    }
    // Whatever arrives within the time (for "nothing arrives" checks).
    std::string drain(int timeoutMs) {
        fill(timeoutMs);
        return take(buffered.size() - head);
    }
    bool isConnected() const { return connected; }

private:
    // The next n bytes; what was read is dropped from the buffer only now and then.
    std::string take(size_t n) {
        std::string out = buffered.substr(head, n);
        head += n;
        if (head == buffered.size() || head > (1u << 20)) {
            buffered.erase(0, head);
            head = 0;
        }
        return out;
    }
    bool fill(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[65536];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            peerClosed = true;
            return false;
        }
        buffered.append(chunk, size_t(got));
        return true;
    }
    int fd = -1;
    bool connected = false;
    bool peerClosed = false;
    std::string buffered;
    size_t head = 0;   // bytes of `buffered` already taken
};

class udpClient {
public:
    explicit udpClient(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~udpClient() { ::close(fd); }
    bool send(const std::string& text) {
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(text.size());
    }
    // One datagram, empty when none arrived in time.
    std::string receive(int timeoutMs = waitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::string();
        char chunk[65536];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        return got > 0 ? std::string(chunk, size_t(got)) : std::string();
    }

private:
    int fd;
    sockaddr_in to{};
};

// An agent listening on a free loopback port for the length of a test.
class runningAgent {
public:
    explicit runningAgent(const std::function<void(server&)>& prepare = nullptr) {
        // A free port is only free when it is chosen: another test program running at the same
        // time may take it before the agent binds it. Then the agent starts on another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (agent) agent->stop();
            offset = freePortOffset();
            agent = std::make_unique<server>(offset, nullptr);
            // The tests never write to the machine's serial ports.
            agent->setSerialPorts(std::vector<std::string>{});
            // A test's session sends no keepalive while it waits for events, as a controller's
            // does every few seconds: its TCP sessions live ten minutes idle (a test of the
            // lifetimes sets its own).
            agent->setSessionLifetimes(agent->getUdpLifetime(), 600000);
            if (prepare) prepare(*agent);
            state = agent->launch() ? agent->waitStarted(waitMs) : 0;
            if (state == 1 || !portTaken(int(server::basePort) + offset)) break;
        }
    }
    ~runningAgent() { agent->stop(); }
    server& operator*() { return *agent; }
    server* operator->() { return agent.get(); }
    uint16_t port() const { return agent->getPort(); }
    std::string id() const {
        char text[16];
        snprintf(text, sizeof text, "%X", agent->getServerId());
        return text;
    }
    // The session of the only (or first) TCP connection, once the agent has accepted it.
    std::shared_ptr<session> firstTcpSession() {
        std::shared_ptr<session> s;
        eventually([&] {
            auto list = agent->tcpSessionList();
            if (!list.empty()) s = list.front();
            return bool(s);
        });
        return s;
    }

    int offset = -1;
    int state = 0;
    std::unique_ptr<server> agent;
};

} // namespace vq::test
