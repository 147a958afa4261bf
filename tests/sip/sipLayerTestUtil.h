#pragma once
// A sip layer on stand-in transport layers: an "ip" layer named by its address, a "udp" or "tcp"
// layer that records what comes down, and the events of the layer as the agent would see them.
#include "core/msg.h"
#include "core/protocol.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::siplayertest {

struct sentPacket {
    std::string destination, port, text;
};

// A layer of a given type key that records every packet sent down through it.
class standInLayer : public protocol {
public:
    explicit standInLayer(const std::string& typeKey) : protocol(typeKey) {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard g(mutex);
        sent.push_back({packet->getL3Destination(), packet->getL4Destination(),
                        std::string(reinterpret_cast<const char*>(packet->getData(-1)), size_t(packet->getLength(-1)))});
        return 1;
    }
    std::vector<sentPacket> packets()
    {
        std::lock_guard g(mutex);
        return sent;
    }
    void clear()
    {
        std::lock_guard g(mutex);
        sent.clear();
    }

private:
    std::mutex mutex;
    std::vector<sentPacket> sent;
};

inline bool waitUntil(const std::function<bool()>& done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ip 192.0.2.10, a transport named "<kind>/5060" (or as given) and the sip layer above it.
class layerStack {
public:
    explicit layerStack(const std::string& transportName = "udp/5060", const std::string& kind = "udp")
        : address("ip"), transport(kind)
    {
        address.setInstanceName("192.0.2.10");
        address.addProtocol(transportName, &transport);
        transport.addProtocol("sip", &layer);
        layer.setEventCallback(
            [this](const std::string& line, void*) {
                std::lock_guard g(eventMutex);
                lines.push_back(line);
            },
            nullptr);
    }
    ~layerStack() { layer.releaseEndpoint(); }

    // A message from 192.0.2.20:5070 as the transport hands it up.
    void receive(const std::string& text, const std::string& port = "5070")
    {
        msg p;
        p.setData(text.data(), int(text.size()));
        p.setL3Source("192.0.2.20");
        p.setL4Source(port);
        p.setL3Destination("192.0.2.10");
        p.setL4Destination("5060");
        layer.sendUp(p);
    }
    std::vector<std::string> events()
    {
        std::lock_guard g(eventMutex);
        return lines;
    }
    size_t countEvents(const std::string& part)
    {
        size_t n = 0;
        for (const std::string& e : events())
            n += e.find(part) != std::string::npos;
        return n;
    }
    // The first sent packet whose text starts with the start line given.
    bool sentStarting(const std::string& start, sentPacket* out = nullptr)
    {
        for (const sentPacket& p : transport.packets())
            if (p.text.compare(0, start.size(), start) == 0) {
                if (out)
                    *out = p;
                return true;
            }
        return false;
    }

    standInLayer address;
    standInLayer transport;
    sip layer;

private:
    std::mutex eventMutex;
    std::vector<std::string> lines;
};

inline std::string request(const std::string& method, const std::string& callId, const std::string& body = "",
                           const std::string& type = "text/plain", const std::string& toTag = "")
{
    std::string text = method + " sip:ua@192.0.2.10:5060 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK-" + callId + "\r\n"
                       "From: <sip:peer@192.0.2.20:5070>;tag=peer1\r\n"
                       "To: <sip:ua@192.0.2.10:5060>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
                       "Call-ID: " + callId + "\r\n"
                       "CSeq: 1 " + method + "\r\n"
                       "Contact: <sip:peer@192.0.2.20:5070>\r\n"
                       "Max-Forwards: 70\r\n";
    if (!body.empty())
        text += "Content-Type: " + type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

} // namespace vq::siplayertest
