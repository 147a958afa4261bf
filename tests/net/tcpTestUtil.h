#pragma once
// Helpers of the tcp layer tests: an event log, an upper layer that keeps the stream it gets
// with its access ids and the notifications it hears, and small socket utilities.
#include "core/protocol.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vq::test {

// Every event line of the layers it is given to.
class eventLog {
public:
    void attach(protocol& layer)
    {
        layer.setEventCallback([this](const std::string& line, void*) { add(line); }, nullptr);
    }
    void add(const std::string& line)
    {
        std::lock_guard g(m);
        lines.push_back(line);
        changed.notify_all();
    }
    // Waits for a line that contains every piece; true when one came.
    bool waitFor(const std::vector<std::string>& pieces, int ms = 10000)
    {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return findLocked(pieces) >= 0; });
    }
    int count(const std::vector<std::string>& pieces)
    {
        std::lock_guard g(m);
        int n = 0;
        for (auto& l : lines) n += matches(l, pieces);
        return n;
    }
    std::vector<std::string> all()
    {
        std::lock_guard g(m);
        return lines;
    }

private:
    static bool matches(const std::string& line, const std::vector<std::string>& pieces)
    {
        for (auto& p : pieces)
            if (line.find(p) == std::string::npos) return false;
        return true;
    }
    int findLocked(const std::vector<std::string>& pieces)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (matches(lines[i], pieces)) return int(i);
        return -1;
    }
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// Placed above a tcp layer under "app": keeps the bytes, access ids and connection ids that
// climb to it and the notifications of the layer it subscribed to.
class streamTaker : public protocol {
public:
    streamTaker() : protocol("app") {}
    int getIndex(std::string& key, msg&) override
    {
        key = "app";
        return 1;
    }
    // Runs on the delivering thread before the packet is kept.
    std::function<void(msg&)> onDelivery;
    int sendUp(msg& packet) override
    {
        if (onDelivery) onDelivery(packet);
        std::lock_guard g(m);
        const uint8_t* p = packet.getData(-1);
        stream.append(reinterpret_cast<const char*>(p), size_t(packet.getLength(-1)));
        accessIds.push_back(packet.getAccessId());
        connections.push_back(packet.getConnection());
        packets++;
        changed.notify_all();
        return 2;
    }
    void onNotification(const std::string& name, protocol*, void* data) override
    {
        std::lock_guard g(m);
        notifications.push_back(name);
        notificationData.push_back(data);
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& test, int ms = 10000)
    {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), test);
    }
    bool waitBytes(size_t n, int ms = 10000)
    {
        return waitFor([&] { return stream.size() >= n; }, ms);
    }
    std::string lastAccessId()
    {
        std::lock_guard g(m);
        return accessIds.empty() ? std::string() : accessIds.back();
    }
    std::string received()
    {
        std::lock_guard g(m);
        return stream;
    }

    std::mutex m;
    std::condition_variable changed;
    std::string stream;
    std::vector<std::string> accessIds;
    std::vector<void*> connections;
    std::vector<std::string> notifications;
    std::vector<void*> notificationData;
    size_t packets = 0;
};

inline std::unique_ptr<msg> textPacket(const std::string& text)
{
    auto m = std::make_unique<msg>();
    m->setData(text.data(), int(text.size()));
    return m;
}

// A TCP port that nothing on the host uses at the moment.
inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits until something in the current network namespace listens on the TCP port.
inline bool waitListening(int port, int ms = 5000)
{
    char wanted[16];
    snprintf(wanted, sizeof wanted, ":%04X ", port);
    for (int waited = 0; waited < ms; waited += 20) {
        for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                std::string slot, local, remote, state;
                words >> slot >> local >> remote >> state;
                if (state == "0A" && (local + " ").find(wanted) != std::string::npos) return true;
            }
        }
        usleep(20000);
    }
    return false;
}

} // namespace vq::test
