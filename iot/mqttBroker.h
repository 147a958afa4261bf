#pragma once
// The broker of an mqtt layer: MQTT 3.1 and 3.1.1 over the connections of the tcp layer below.
// It knows connections only by an opaque id; what it has to send comes out of takeOutput() as
// (connection, bytes) in the order it was made, for the layer to hand down; an output marked
// close asks the layer to close the connection once its bytes are sent (a protocol error, a
// refused CONNECT, a keep-alive run out, a client id taken over). Such a connection is served no
// more until it is gone. It takes no lock of its own: its owner serialises every call.
//
// Sessions are kept by client id. A clean session starts empty and ends when its connection
// ends; any other keeps its subscriptions and its QoS 1/2 messages while the client is away.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vq {

class mqttBroker {
public:
    using connectionId = const void*;
    struct output {
        connectionId connection;
        std::vector<uint8_t> bytes;
        bool close = false;   // the connection is to be closed after these bytes
    };

    static constexpr size_t maxPacket = 1u << 20;   // remaining length; more is a protocol error
    static constexpr size_t maxInFlight = 20;        // outgoing QoS 1/2 per client
    static constexpr size_t maxQueued = 1000;        // waiting behind those, per client

    explicit mqttBroker(const std::string& version);
    ~mqttBroker();
    mqttBroker(const mqttBroker&) = delete;
    mqttBroker& operator=(const mqttBroker&) = delete;

    // A new connection; one already known under the id is ended first (as disconnected).
    void connected(connectionId connection);
    // The connection is gone: the will goes out unless the client said DISCONNECT.
    void disconnected(connectionId connection);
    // Bytes received on a connection (any cut: packets are reassembled). Unknown ids are ignored.
    void received(connectionId connection, const uint8_t* bytes, size_t count, uint64_t nowMs);
    // Keep-alive supervision: a client silent for 1.5 times its keep-alive is treated as gone
    // and its connection closed.
    void tick(uint64_t nowMs);
    // What is to be sent, oldest first; emptied by the call.
    std::vector<output> takeOutput();

    bool hasConnection(connectionId connection) const { return contexts.count(connection) != 0; }
    size_t connectionCount() const { return contexts.size(); }
    // Messages dropped because a client's queue was full.
    uint64_t droppedMessages() const { return dropped; }

    // Topic filter checks and matching (also used by the tests).
    static bool validFilter(const std::string& filter);
    static bool validTopic(const std::string& topic);
    // Well-formed UTF-8 without U+0000 (MQTT 3.1.1 section 1.5.3).
    static bool validText(const std::string& text);
    static bool matches(const std::string& filter, const std::string& topic);

private:
    struct message {
        std::string topic;
        std::string payload;
        uint8_t qos = 0;
        bool retain = false;
    };
    struct outgoing {
        message m;
        uint16_t id = 0;
        bool released = false;   // PUBREC seen, PUBREL sent: waiting for PUBCOMP
    };
    struct session {
        std::string clientId;
        bool clean = true;
        connectionId connection = nullptr;   // none while the client is away
        uint8_t version = 4;
        std::map<std::string, uint8_t> filters;   // filter -> granted QoS
        std::map<uint16_t, outgoing> inFlight;
        std::deque<message> queue;
        std::map<uint16_t, message> receivedQos2;   // stored until PUBREL
        uint16_t nextId = 1;
    };
    struct context {
        std::vector<uint8_t> pending;   // bytes of a packet not yet complete
        std::shared_ptr<session> client;   // none until CONNECT is accepted
        bool hasWill = false;
        message will;
        uint16_t keepAlive = 0;
        uint64_t lastInput = 0;
        bool closing = false;   // asked to be closed: what still arrives is not read
    };
    struct node {
        std::map<std::string, std::unique_ptr<node>> children;
        std::map<std::string, uint8_t> subscribers;   // client id -> QoS
    };

    // One whole packet; false on a protocol error.
    bool handle(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length, uint64_t nowMs);
    bool onConnect(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length, uint64_t nowMs);
    bool onPublish(context& c, uint8_t header, const uint8_t* body, size_t length);
    bool onSubscribe(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length);
    bool onUnsubscribe(connectionId connection, context& c, uint8_t header, const uint8_t* body, size_t length);
    // The client is gone (or broke the protocol): will when asked, session ends or stays.
    void endClient(context& c, bool publishWill);
    // Ends the client of the connection (its will goes out) and has the connection closed.
    void closeConnection(connectionId connection, context& c);
    void dropSession(const std::shared_ptr<session>& s);

    void deliver(const message& m);
    void sendTo(session& s, message m);
    void fillInFlight(session& s);
    void sendPublish(session& s, const message& m, uint16_t id, bool dup, bool retain);
    void sendRetained(session& s, const std::string& filter, uint8_t qos);
    void write(connectionId connection, std::vector<uint8_t> bytes);
    void writeShort(connectionId connection, uint8_t header, uint16_t id);

    void addSubscription(const std::string& clientId, const std::string& filter, uint8_t qos);
    void removeSubscription(const std::string& clientId, const std::string& filter);
    void collect(const node& n, const std::vector<std::string>& levels, size_t at, bool dollar,
                 std::map<std::string, uint8_t>& found) const;

    std::map<connectionId, context> contexts;
    std::map<std::string, std::shared_ptr<session>> sessions;
    std::map<std::string, message> retained;
    node root;
    std::vector<output> out;
    uint64_t dropped = 0;
};

} // namespace vq
