#pragma once
// Helpers of the ip layer tests: a thread-safe wire (lwIP answers on its own thread), frame
// builders and a layer that counts "NewAddress" notifications.
#include "core/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

using frameBytes = std::vector<uint8_t>;

// The interface below an ethernet layer: keeps every frame sent down, carries frames up.
class lockedWire : public protocol {
public:
    lockedWire() : protocol("phy") {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        const uint8_t* p = packet->getData(-1);
        std::lock_guard g(lock);
        sent.emplace_back(p, p + packet->getLength(-1));
        changed.notify_all();
        return 1;
    }
    // Waits (bounded) for a frame that passes the test.
    bool waitFor(const std::function<bool(const frameBytes&)>& test, int ms = 5000)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto& f : sent)
                if (test(f)) return true;
            return false;
        });
    }
    bool waitCount(size_t n, int ms = 5000)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return sent.size() >= n; });
    }
    std::vector<frameBytes> frames()
    {
        std::lock_guard g(lock);
        return sent;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<frameBytes> sent;
};

// Counts the notifications it gets.
class newAddressWatcher : public protocol {
public:
    newAddressWatcher() : protocol("watch") {}
    std::atomic<int> count{0};
    void onNotification(const std::string& name, protocol*, void*) override
    {
        if (name == "NewAddress") ++count;
    }
};

inline frameBytes macBytes(uint64_t mac)
{
    frameBytes out(6);
    for (int i = 5; i >= 0; --i, mac >>= 8) out[size_t(i)] = uint8_t(mac);
    return out;
}

inline void append(frameBytes& to, const frameBytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// An ARP request from (senderMac, senderIp) for targetIp, broadcast.
inline frameBytes arpRequest(uint64_t senderMac, const uint8_t senderIp[4], const uint8_t targetIp[4])
{
    frameBytes f(6, 0xff);
    append(f, macBytes(senderMac));
    append(f, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
    append(f, macBytes(senderMac));
    f.insert(f.end(), senderIp, senderIp + 4);
    append(f, frameBytes(6, 0));
    f.insert(f.end(), targetIp, targetIp + 4);
    f.resize(60, 0);
    return f;
}

inline bool isArpReplyFor(const frameBytes& f, const uint8_t ownIp[4])
{
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 &&
           std::equal(ownIp, ownIp + 4, f.begin() + 28);
}

} // namespace vq::test
