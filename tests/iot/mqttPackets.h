#pragma once
// MQTT 3.1.1 packets for the broker tests and the fuzz seeds: made byte by byte here, apart from
// the broker's own writer, and a reader that splits what the broker sends into packets.
#include <cstdint>
#include <string>
#include <vector>

namespace vq::test::mqttWire {

using bytes = std::vector<uint8_t>;

inline void putLength(bytes& b, size_t n) {
    do {
        uint8_t d = n % 128;
        n /= 128;
        if (n) d |= 0x80;
        b.push_back(d);
    } while (n);
}

inline void putText(bytes& b, const std::string& t) {
    b.push_back(uint8_t(t.size() >> 8));
    b.push_back(uint8_t(t.size()));
    b.insert(b.end(), t.begin(), t.end());
}

inline bytes packet(uint8_t header, const bytes& body) {
    bytes b{header};
    putLength(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct connectOptions {
    std::string clientId = "c1";
    bool clean = true;
    uint16_t keepAlive = 60;
    std::string willTopic, willMessage;
    uint8_t willQos = 0;
    std::string protocolName = "MQTT";
    uint8_t level = 4;
    uint8_t extraFlags = 0;
};

inline bytes connect(const connectOptions& o) {
    bytes body;
    putText(body, o.protocolName);
    body.push_back(o.level);
    uint8_t flags = o.extraFlags | (o.clean ? 0x02 : 0);
    if (!o.willTopic.empty()) flags |= 0x04 | uint8_t(o.willQos << 3);
    body.push_back(flags);
    body.push_back(uint8_t(o.keepAlive >> 8));
    body.push_back(uint8_t(o.keepAlive));
    putText(body, o.clientId);
    if (!o.willTopic.empty()) {
        putText(body, o.willTopic);
        putText(body, o.willMessage);
    }
    return packet(0x10, body);
}

inline bytes connect(const std::string& clientId, bool clean = true) {
    connectOptions o;
    o.clientId = clientId;
    o.clean = clean;
    return connect(o);
}

inline bytes subscribe(uint16_t id, const std::vector<std::pair<std::string, uint8_t>>& filters) {
    bytes body{uint8_t(id >> 8), uint8_t(id)};
    for (auto& [f, q] : filters) {
        putText(body, f);
        body.push_back(q);
    }
    return packet(0x82, body);
}

inline bytes unsubscribe(uint16_t id, const std::string& filter) {
    bytes body{uint8_t(id >> 8), uint8_t(id)};
    putText(body, filter);
    return packet(0xa2, body);
}

inline bytes publish(const std::string& topic, const std::string& payload, uint8_t qos = 0, uint16_t id = 0,
                     bool retain = false, bool dup = false) {
    bytes body;
    putText(body, topic);
    if (qos) {
        body.push_back(uint8_t(id >> 8));
        body.push_back(uint8_t(id));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    return packet(uint8_t(0x30 | (dup ? 8 : 0) | (qos << 1) | (retain ? 1 : 0)), body);
}

inline bytes shortPacket(uint8_t header, uint16_t id) { return {header, 2, uint8_t(id >> 8), uint8_t(id)}; }
inline bytes puback(uint16_t id) { return shortPacket(0x40, id); }
inline bytes pubrec(uint16_t id) { return shortPacket(0x50, id); }
inline bytes pubrel(uint16_t id) { return shortPacket(0x62, id); }
inline bytes pubcomp(uint16_t id) { return shortPacket(0x70, id); }
inline bytes pingreq() { return {0xc0, 0}; }
inline bytes disconnect() { return {0xe0, 0}; }

// One packet the broker sent, with the fields of a PUBLISH taken apart.
struct received {
    uint8_t type = 0, flags = 0;
    bytes body;
    std::string topic, payload;
    uint16_t id = 0;
    uint8_t qos() const { return (flags >> 1) & 3; }
    bool retain() const { return flags & 1; }
    bool dup() const { return flags & 8; }
};

// The packets of a byte stream; stops at the first incomplete one.
inline std::vector<received> split(const bytes& stream) {
    std::vector<received> out;
    size_t at = 0;
    while (at + 2 <= stream.size()) {
        size_t length = 0, mult = 1, used = 1;
        bool done = false;
        while (at + used < stream.size() && used <= 4) {
            uint8_t d = stream[at + used++];
            length += (d & 127) * mult;
            mult *= 128;
            if (!(d & 128)) {
                done = true;
                break;
            }
        }
        if (!done || at + used + length > stream.size()) break;
        received r;
        r.type = stream[at] >> 4;
        r.flags = stream[at] & 15;
        r.body.assign(stream.begin() + long(at + used), stream.begin() + long(at + used + length));
        if (r.type == 3 && r.body.size() >= 2) {
            size_t n = size_t(r.body[0] << 8 | r.body[1]);
            size_t p = 2 + n;
            if (p <= r.body.size()) {
                r.topic.assign(r.body.begin() + 2, r.body.begin() + long(p));
                if (r.qos() && p + 2 <= r.body.size()) {
                    r.id = uint16_t(r.body[p] << 8 | r.body[p + 1]);
                    p += 2;
                }
                r.payload.assign(r.body.begin() + long(std::min(p, r.body.size())), r.body.end());
            }
        } else if (r.body.size() >= 2 && r.type >= 4 && r.type <= 11) {
            r.id = uint16_t(r.body[0] << 8 | r.body[1]);
        }
        out.push_back(std::move(r));
        at += used + length;
    }
    return out;
}

} // namespace vq::test::mqttWire
