#include "iot/mqttBroker.h"

#include "core/util/platform.h"

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

enum : uint8_t {
    CONNECT = 1, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP,
    SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, PINGREQ, PINGRESP, DISCONNECT
};

// Reads the fields of one packet body; every take is checked against the bytes present.
struct reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    bool u8(uint8_t& v) {
        if (left < 1) return ok = false;
        v = *p++;
        --left;
        return true;
    }
    bool u16(uint16_t& v) {
        if (left < 2) return ok = false;
        v = uint16_t(p[0] << 8 | p[1]);
        p += 2;
        left -= 2;
        return true;
    }
    bool text(std::string& v) {
        uint16_t n = 0;
        if (!u16(n) || left < n) return ok = false;
        v.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

void putLength(std::vector<uint8_t>& b, size_t length) {
    do {
        uint8_t d = length % 128;
        length /= 128;
        if (length) d |= 0x80;
        b.push_back(d);
    } while (length);
}

void putText(std::vector<uint8_t>& b, const std::string& t) {
    b.push_back(uint8_t(t.size() >> 8));
    b.push_back(uint8_t(t.size()));
    b.insert(b.end(), t.begin(), t.end());
}

std::vector<std::string> levelsOf(const std::string& text) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        levels.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return levels;
        start = slash + 1;
    }
}

} // namespace

mqttBroker::mqttBroker(const std::string& version) {
    retained["$SYS/broker/version"] = message{"$SYS/broker/version", version, 0, true};
}

mqttBroker::~mqttBroker() = default;

bool mqttBroker::validText(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p++;
        if (b == 0) return false;
        if (b < 0x80) continue;
        size_t more = 0;
        uint32_t code = 0, least = 0;
        if ((b & 0xe0) == 0xc0) {
            more = 1, code = b & 0x1f, least = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            more = 2, code = b & 0x0f, least = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            more = 3, code = b & 0x07, least = 0x10000;
        } else {
            return false;   // a continuation byte first, or no lead byte of UTF-8
        }
        if (size_t(end - p) < more) return false;
        for (size_t i = 0; i < more; ++i, ++p) {
            if ((*p & 0xc0) != 0x80) return false;
            code = code << 6 | (*p & 0x3f);
        }
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;   // overlong, surrogate
    }
    return true;
}

bool mqttBroker::validTopic(const std::string& topic) {
    return !topic.empty() && topic.size() <= 65535 && topic.find_first_of("+#") == std::string::npos && validText(topic);
}

bool mqttBroker::validFilter(const std::string& filter) {
    if (filter.empty() || !validText(filter)) return false;
    auto levels = levelsOf(filter);
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& l = levels[i];
        if (l.find_first_of("+#") == std::string::npos) continue;
        if (l.size() != 1) return false;   // a wildcard is a whole level
        if (l == "#" && i + 1 != levels.size()) return false;   // "#" only last
    }
    return true;
}

bool mqttBroker::matches(const std::string& filter, const std::string& topic) {
    if (!validFilter(filter) || !validTopic(topic)) return false;
    auto f = levelsOf(filter), t = levelsOf(topic);
    if (topic[0] == '$' && (f[0] == "+" || f[0] == "#")) return false;
    size_t i = 0;
    for (; i < f.size(); ++i) {
        if (f[i] == "#") return true;
        if (i >= t.size()) return false;
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    return i == t.size();
}

// ---- connections --------------------------------------------------------------------------

void mqttBroker::connected(connectionId connection) {
    if (contexts.count(connection)) disconnected(connection);
    contexts[connection];
}

void mqttBroker::disconnected(connectionId connection) {
    auto it = contexts.find(connection);
    if (it == contexts.end()) return;
    endClient(it->second, true);
    contexts.erase(connection);
}

void mqttBroker::endClient(context& c, bool publishWill) {
    std::shared_ptr<session> s = std::move(c.client);
    c.client.reset();
    const bool will = publishWill && c.hasWill;
    message w = std::move(c.will);
    c.hasWill = false;
    if (s) {
        s->connection = nullptr;
        if (s->clean) dropSession(s);
    }
    if (will) deliver(w);
}

void mqttBroker::closeConnection(connectionId connection, context& c) {
    c.pending.clear();
    c.closing = true;
    endClient(c, true);
    out.push_back(output{connection, {}, true});
}

void mqttBroker::dropSession(const std::shared_ptr<session>& s) {
    for (auto& [filter, qos] : s->filters) removeSubscription(s->clientId, filter);
    s->filters.clear();
    auto it = sessions.find(s->clientId);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
}

void mqttBroker::received(connectionId connection, const uint8_t* bytes, size_t count, uint64_t nowMs) {
    auto it = contexts.find(connection);
    if (it == contexts.end()) return;
    context& c = it->second;
    if (c.closing) return;
    c.pending.insert(c.pending.end(), bytes, bytes + count);
    size_t at = 0;
    for (;;) {
        const size_t have = c.pending.size() - at;
        if (have < 2) break;
        size_t length = 0, multiplier = 1, used = 1;
        bool complete = false, broken = false;
        for (size_t i = 0; i < 4 && used < have; ++i) {
            const uint8_t d = c.pending[at + used++];
            length += (d & 127) * multiplier;
            multiplier *= 128;
            if (!(d & 0x80)) {
                complete = true;
                break;
            }
            if (i == 3) broken = true;   // a fifth length byte
        }
        if (broken || (complete && length > maxPacket)) {
            closeConnection(connection, c);   // protocol error
            return;
        }
        if (!complete || have - used < length) break;
        const uint8_t header = c.pending[at];
        std::vector<uint8_t> body(c.pending.begin() + long(at + used), c.pending.begin() + long(at + used + length));
        at += used + length;
        if (!handle(connection, c, header, body.data(), body.size(), nowMs)) {
            closeConnection(connection, c);
            return;
        }
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + long(at));
}

void mqttBroker::tick(uint64_t nowMs) {
    for (auto& [connection, c] : contexts)
        if (c.client && c.keepAlive && nowMs - c.lastInput > uint64_t(c.keepAlive) * 1500)
            closeConnection(connection, c);
}

std::vector<mqttBroker::output> mqttBroker::takeOutput() {
    std::vector<output> taken;
    taken.swap(out);
    return taken;
}

// ---- packets ------------------------------------------------------------------------------

bool mqttBroker::handle(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length,
                        uint64_t nowMs) {
    const uint8_t type = header >> 4;
    if (type == CONNECT) {
        if (c.client) return false;   // a second CONNECT
        return onConnect(connection, c, header, body, length, nowMs);
    }
    if (!c.client) return true;   // nothing but CONNECT is served before one is accepted
    c.lastInput = nowMs;
    session& s = *c.client;
    reader r{body, length};
    uint16_t id = 0;
    switch (type) {
    case PUBLISH:
        return onPublish(c, header, body, length);
    case PUBACK:
    case PUBCOMP:
        if (!r.u16(id)) return false;
        if (auto f = s.inFlight.find(id); f != s.inFlight.end() && f->second.released == (type == PUBCOMP)) {
            s.inFlight.erase(f);
            fillInFlight(s);
        }
        return true;
    case PUBREC:
        if (!r.u16(id)) return false;
        if (auto f = s.inFlight.find(id); f != s.inFlight.end() && f->second.m.qos == 2) f->second.released = true;
        writeShort(connection, 0x62, id);
        return true;
    case PUBREL:
        if ((header & 0x0f) != 2 && s.version == 4) return false;
        if (!r.u16(id)) return false;
        if (auto f = s.receivedQos2.find(id); f != s.receivedQos2.end()) {
            message m = std::move(f->second);
            s.receivedQos2.erase(f);
            deliver(m);
        }
        writeShort(connection, 0x70, id);
        return true;
    case SUBSCRIBE:
        return onSubscribe(connection, c, header, body, length);
    case UNSUBSCRIBE:
        return onUnsubscribe(connection, c, header, body, length);
    case PINGREQ:
        write(connection, {0xd0, 0x00});
        return true;
    case DISCONNECT:
        c.hasWill = false;
        endClient(c, false);
        return true;
    default:
        return false;
    }
}

bool mqttBroker::onConnect(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length,
                           uint64_t nowMs) {
    if (header & 0x0f) return false;
    reader r{body, length};
    std::string name, clientId;
    uint8_t level = 0, flags = 0;
    uint16_t keepAlive = 0;
    if (!r.text(name) || !r.u8(level) || !r.u8(flags) || !r.u16(keepAlive)) return false;
    if (flags & 0x01) return false;   // reserved flag
    const bool known = (name == "MQTT" && level == 4) || (name == "MQIsdp" && level == 3);
    if (!known) {
        write(connection, {0x20, 0x02, 0x00, 0x01});
        return false;
    }
    if (!r.text(clientId) || !validText(clientId)) return false;
    const bool clean = flags & 0x02;
    message will;
    const bool hasWill = flags & 0x04;
    if (hasWill) {
        will.qos = (flags >> 3) & 3;
        will.retain = flags & 0x20;
        if (will.qos > 2 || !r.text(will.topic) || !r.text(will.payload) || !validTopic(will.topic)) return false;
    }
    std::string user, password;
    if ((flags & 0x80) && (!r.text(user) || !validText(user))) return false;
    if ((flags & 0x40) && !r.text(password)) return false;   // anonymous access: nothing is checked
    if (clientId.empty()) {
        if (!clean || level == 3) {
            write(connection, {0x20, 0x02, 0x00, 0x02});
            return false;
        }
        uint8_t random[12];
        if (!randomBytes(random, sizeof random)) {
            write(connection, {0x20, 0x02, 0x00, 0x03});
            return false;
        }
        clientId = "auto-";
        for (uint8_t b : random) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            clientId += hex;
        }
    }

    // A client id already connected: its older connection is taken over.
    std::shared_ptr<session> s;
    if (auto old = sessions.find(clientId); old != sessions.end()) {
        s = old->second;
        if (s->connection && s->connection != connection) {
            auto oc = contexts.find(s->connection);
            if (oc != contexts.end()) {
                // The older connection gets nothing more and is closed; its will goes out, the
                // session stays.
                oc->second.client.reset();
                oc->second.pending.clear();
                oc->second.closing = true;
                const bool w = oc->second.hasWill;
                message wm = std::move(oc->second.will);
                oc->second.hasWill = false;
                s->connection = nullptr;
                out.push_back(output{oc->first, {}, true});
                if (w) deliver(wm);
            }
        }
        if (clean || s->clean) {
            dropSession(s);
            s.reset();
        }
    }
    const bool present = s != nullptr;
    if (!s) {
        s = std::make_shared<session>();
        s->clientId = clientId;
        sessions[clientId] = s;
    }
    s->clean = clean;
    s->connection = connection;
    s->version = level;
    c.client = s;
    c.hasWill = hasWill;
    c.will = std::move(will);
    c.keepAlive = keepAlive;
    c.lastInput = nowMs;
    write(connection, {0x20, 0x02, uint8_t(present && level == 4 ? 1 : 0), 0x00});
    if (present) {
        // Unacknowledged messages again, with DUP; then what waited.
        for (auto& [id, o] : s->inFlight) {
            if (o.released)
                writeShort(connection, 0x62, id);
            else
                sendPublish(*s, o.m, id, true, o.m.retain);
        }
        fillInFlight(*s);
    }
    return true;
}

bool mqttBroker::onPublish(context& c, uint8_t header, const uint8_t* body, size_t length) {
    session& s = *c.client;
    const uint8_t qos = (header >> 1) & 3;
    if (qos == 3) return false;
    reader r{body, length};
    message m;
    uint16_t id = 0;
    if (!r.text(m.topic) || !validTopic(m.topic)) return false;
    if (qos && (!r.u16(id) || id == 0)) return false;
    m.payload.assign(reinterpret_cast<const char*>(r.p), r.left);
    m.qos = qos;
    m.retain = header & 1;
    const bool system = m.topic[0] == '$';   // acknowledged and dropped
    if (qos == 2) {
        if (!system && !s.receivedQos2.count(id)) s.receivedQos2[id] = std::move(m);
        writeShort(s.connection, 0x50, id);
        return true;
    }
    if (!system) deliver(m);
    if (qos == 1) writeShort(s.connection, 0x40, id);
    return true;
}

bool mqttBroker::onSubscribe(connectionId connection, context& c, uint8_t header, const uint8_t* body,
                             size_t length) {
    session& s = *c.client;
    if ((header & 0x0f) != 2 && s.version == 4) return false;
    reader r{body, length};
    uint16_t id = 0;
    if (!r.u16(id) || r.left == 0) return false;
    std::vector<std::pair<std::string, uint8_t>> granted;
    while (r.left) {
        std::string filter;
        uint8_t qos = 0;
        if (!r.text(filter) || !r.u8(qos) || !validText(filter)) return false;
        if (!validFilter(filter) || qos > 2) {
            granted.emplace_back(filter, 0x80);
            continue;
        }
        granted.emplace_back(filter, qos);
        s.filters[filter] = qos;   // a repeated filter replaces its subscription
        addSubscription(s.clientId, filter, qos);
    }
    std::vector<uint8_t> ack{0x90};
    putLength(ack, 2 + granted.size());
    ack.push_back(uint8_t(id >> 8));
    ack.push_back(uint8_t(id));
    for (auto& g : granted) ack.push_back(g.second);
    write(connection, std::move(ack));
    for (auto& [filter, qos] : granted)
        if (qos != 0x80) sendRetained(s, filter, qos);
    return true;
}

bool mqttBroker::onUnsubscribe(connectionId connection, context& c, uint8_t header, const uint8_t* body,
                               size_t length) {
    session& s = *c.client;
    if ((header & 0x0f) != 2 && s.version == 4) return false;
    reader r{body, length};
    uint16_t id = 0;
    if (!r.u16(id) || r.left == 0) return false;
    while (r.left) {
        std::string filter;
        if (!r.text(filter)) return false;
        if (s.filters.erase(filter)) removeSubscription(s.clientId, filter);
    }
    writeShort(connection, 0xb0, id);
    return true;
}

// ---- delivery -----------------------------------------------------------------------------

void mqttBroker::deliver(const message& m) {
    if (m.retain) {
        if (m.payload.empty())
            retained.erase(m.topic);
        else
            retained[m.topic] = m;
    }
    std::map<std::string, uint8_t> found;
    collect(root, levelsOf(m.topic), 0, m.topic[0] == '$', found);
    for (auto& [clientId, qos] : found) {
        auto s = sessions.find(clientId);
        if (s == sessions.end()) continue;
        message copy{m.topic, m.payload, std::min(qos, m.qos), false};
        sendTo(*s->second, std::move(copy));
    }
}

void mqttBroker::sendTo(session& s, message m) {
    if (m.qos == 0) {
        if (s.connection) sendPublish(s, m, 0, false, m.retain);
        return;
    }
    if (s.queue.size() >= maxQueued) {
        ++dropped;
        return;
    }
    s.queue.push_back(std::move(m));
    fillInFlight(s);
}

void mqttBroker::fillInFlight(session& s) {
    if (!s.connection) return;
    while (!s.queue.empty() && s.inFlight.size() < maxInFlight) {
        uint16_t id = s.nextId;
        while (id == 0 || s.inFlight.count(id)) id = uint16_t(id + 1);
        s.nextId = uint16_t(id + 1);
        outgoing o{std::move(s.queue.front()), id, false};
        s.queue.pop_front();
        sendPublish(s, o.m, id, false, o.m.retain);
        s.inFlight.emplace(id, std::move(o));
    }
}

void mqttBroker::sendPublish(session& s, const message& m, uint16_t id, bool dup, bool retain) {
    std::vector<uint8_t> b{uint8_t(0x30 | (dup ? 8 : 0) | (m.qos << 1) | (retain ? 1 : 0))};
    putLength(b, 2 + m.topic.size() + (m.qos ? 2 : 0) + m.payload.size());
    putText(b, m.topic);
    if (m.qos) {
        b.push_back(uint8_t(id >> 8));
        b.push_back(uint8_t(id));
    }
    b.insert(b.end(), m.payload.begin(), m.payload.end());
    write(s.connection, std::move(b));
}

void mqttBroker::sendRetained(session& s, const std::string& filter, uint8_t qos) {
    for (auto& [topic, m] : retained) {
        if (!matches(filter, topic)) continue;
        message copy{topic, m.payload, std::min(qos, m.qos), true};
        if (copy.qos == 0)
            sendPublish(s, copy, 0, false, true);
        else
            sendTo(s, std::move(copy));
    }
}

void mqttBroker::write(connectionId connection, std::vector<uint8_t> bytes) {
    if (connection) out.push_back(output{connection, std::move(bytes)});
}

void mqttBroker::writeShort(connectionId connection, uint8_t header, uint16_t id) {
    write(connection, {header, 0x02, uint8_t(id >> 8), uint8_t(id)});
}

// ---- subscription tree --------------------------------------------------------------------

void mqttBroker::addSubscription(const std::string& clientId, const std::string& filter, uint8_t qos) {
    node* n = &root;
    for (const std::string& level : levelsOf(filter)) {
        auto& child = n->children[level];
        if (!child) child = std::make_unique<node>();
        n = child.get();
    }
    n->subscribers[clientId] = qos;
}

void mqttBroker::removeSubscription(const std::string& clientId, const std::string& filter) {
    // Walks down, then prunes the branch where it became empty.
    std::vector<std::pair<node*, std::string>> path;
    node* n = &root;
    for (const std::string& level : levelsOf(filter)) {
        auto it = n->children.find(level);
        if (it == n->children.end()) return;
        path.emplace_back(n, level);
        n = it->second.get();
    }
    n->subscribers.erase(clientId);
    for (auto p = path.rbegin(); p != path.rend(); ++p) {
        node* child = p->first->children[p->second].get();
        if (!child->subscribers.empty() || !child->children.empty()) break;
        p->first->children.erase(p->second);
    }
}

void mqttBroker::collect(const node& n, const std::vector<std::string>& levels, size_t at, bool dollar,
                         std::map<std::string, uint8_t>& found) const {
    auto take = [&found](const node& m) {
        for (auto& [id, qos] : m.subscribers) {
            auto [it, fresh] = found.emplace(id, qos);
            if (!fresh) it->second = std::max(it->second, qos);
        }
    };
    const bool first = at == 0;
    if (auto hash = n.children.find("#"); hash != n.children.end() && !(first && dollar)) take(*hash->second);
    if (at == levels.size()) {
        take(n);
        return;
    }
    if (auto plus = n.children.find("+"); plus != n.children.end() && !(first && dollar))
        collect(*plus->second, levels, at + 1, dollar, found);
    if (auto exact = n.children.find(levels[at]); exact != n.children.end())
        collect(*exact->second, levels, at + 1, dollar, found);
}

} // namespace vq
