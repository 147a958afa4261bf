#pragma once
// Helpers of the udp, dns and quic tests: an application layer that keeps what reaches it (on any
// thread) and a layer below that keeps what is sent down.
#include "core/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

struct datagram {
    std::vector<uint8_t> payload;
    std::string l3Source, l3Destination, l4Source, l4Destination, accessId, tag;
};

inline datagram datagramOf(const msg& m)
{
    const uint8_t* p = m.getData(-1);
    datagram d;
    if (p && m.getLength(-1) > 0) d.payload.assign(p, p + m.getLength(-1));
    d.l3Source = m.getL3Source();
    d.l3Destination = m.getL3Destination();
    d.l4Source = m.getL4Source();
    d.l4Destination = m.getL4Destination();
    d.accessId = m.getAccessId();
    d.tag = m.getProtocol();
    return d;
}

inline std::string textOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Takes every packet offered to it (key "app") and keeps it; events are kept too.
class appLayer : public protocol {
public:
    explicit appLayer(const std::string& type = "app") : protocol(type)
    {
        setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(m);
                events.push_back(line);
                changed.notify_all();
            },
            nullptr);
    }
    int getIndex(std::string& key, msg&) override
    {
        key = getName();
        return 1;
    }
    int sendUp(msg& packet) override
    {
        std::lock_guard g(m);
        got.push_back(datagramOf(packet));
        changed.notify_all();
        return 2;
    }
    bool waitCount(size_t n, int ms = 5000)
    {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
    }
    std::vector<datagram> kept()
    {
        std::lock_guard g(m);
        return got;
    }

    std::mutex m;
    std::condition_variable changed;
    std::vector<datagram> got;
    std::vector<std::string> events;   // of layers whose callback points here
};

// The layer below: keeps every packet sent down to it.
class downTaker : public protocol {
public:
    explicit downTaker(const std::string& type) : protocol(type) {}
    std::vector<datagram> sent;
    int sendDown(std::unique_ptr<msg> packet) override
    {
        sent.push_back(datagramOf(*packet));
        return 1;
    }
};

} // namespace vq::test
