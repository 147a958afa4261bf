#pragma once
// Test stacks for the emulated peripherals: a layer that keeps what comes down to it (standing
// where a udp or impair layer would), a ready coap layer over it that a test asks as a CoAP
// client would, and a recording port access.
#include "iot/coap.h"
#include "iot/portAccess.h"

#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

class keepingLayer : public protocol {
public:
    explicit keepingLayer(const std::string& type) : protocol(type, true) {}
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(lock);
        packets.push_back(std::move(packet));
        return 1;
    }
    size_t count() {
        std::lock_guard g(lock);
        return packets.size();
    }
    std::mutex lock;
    std::vector<std::unique_ptr<msg>> packets;
};

// Collects the event lines of layers.
struct eventLog {
    void follow(protocol& layer) {
        layer.setEventCallback([this](const std::string& line, void*) {
            std::lock_guard g(lock);
            lines.push_back(line);
        }, nullptr);
    }
    // The lines whose text begins with the word, from the word on.
    std::vector<std::string> with(const std::string& word) {
        std::lock_guard g(lock);
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (size_t at = line.find(word + " "); at != std::string::npos) found.push_back(line.substr(at));
        return found;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// A ready coap layer (context on 192.0.2.10:5683) over a keeping udp layer.
struct coapBelow {
    coapBelow() {
        udp.addProtocol("coap", &c);
        c.makeContext("192.0.2.10", 5683);
    }
    ~coapBelow() { udp.removeProtocol("coap"); }

    coapMessage ask(uint8_t method, const std::string& path, const std::string& payload = std::string(),
                    bool observe = false) {
        coapMessage m;
        m.messageType = coapMessage::confirmable;
        m.messageCode = method;
        m.messageId = ++id;
        m.token = {0x22, uint8_t(id)};
        if (observe) m.addUintOption(coapMessage::observe, 0);
        m.addTextOption(coapMessage::uriPath, path);
        if (!payload.empty()) {
            m.addUintOption(coapMessage::contentFormat, 0);
            m.payload.assign(payload.begin(), payload.end());
        }
        const auto wire = m.serialize();
        msg packet;
        packet.setData(wire.data(), int(wire.size()));
        packet.setL3Source("192.0.2.1");
        packet.setL4Source("40000");
        c.sendUp(packet);
        return lastSent();
    }
    coapMessage lastSent() {
        coapMessage m;
        std::lock_guard g(udp.lock);
        if (!udp.packets.empty()) {
            msg& p = *udp.packets.back();
            m.parse(std::span<const uint8_t>(p.getData(-1), size_t(p.getLength(-1))));
        }
        return m;
    }
    static std::string text(const coapMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

    keepingLayer udp{"udp"};
    coap c;
    uint16_t id = 200;
};

// Records every port access; reads give `level` (-1 to fail).
class recordingPortAccess : public portAccess {
public:
    int portEnable(int port) override { return note("enable", port); }
    int portDisable(int port) override { return note("disable", port); }
    int portSetDirection(int port, int direction) override { return note(direction ? "out" : "in", port); }
    int portRead(int port) override {
        note("read", port);
        return level;
    }
    int portWrite(int port, int value) override { return note(value ? "high" : "low", port); }
    bool pwmStart(int port, int, double) override { return note("pwm", port) == 0 && pwmWorks; }
    void interruptAttach(int port, interruptCallbackFn callback) override {
        note("attach", port);
        if (fireOnAttach) callback(port);
    }
    void interruptDetach(int port) override { note("detach", port); }

    // The accesses of one kind, in order.
    std::vector<int> of(const std::string& kind) {
        std::lock_guard g(lock);
        std::vector<int> ports;
        for (auto& [k, port] : calls)
            if (k == kind) ports.push_back(port);
        return ports;
    }
    void clear() {
        std::lock_guard g(lock);
        calls.clear();
    }

    int level = 0;
    bool pwmWorks = false;
    bool fireOnAttach = false;

private:
    int note(const char* kind, int port) {
        std::lock_guard g(lock);
        calls.emplace_back(kind, port);
        return 0;
    }
    std::mutex lock;
    std::vector<std::pair<std::string, int>> calls;
};

} // namespace vq::test
