#pragma once
// The mqtt layer: the MQTT endpoint of an emulated device. One layer carries two roles side by
// side. As a client (lwIP's MQTT client engine) it connects to the broker of its "Url",
// publishes what the layers above hand it, subscribes at each connection to one topic from each
// layer above that names one (else to its Topic) and reports
// status, request outcomes and received data as events. As a broker (mqttBroker) it serves the
// MQTT clients of the tcp layer below it.
//
// Client transports: lwIP's own TCP over the ip layer's interface, or the layer graph when the
// interface below lets the system carry the traffic (the engine's bytes then go down through
// this layer and come back up through it). Either way the engine opens its connection through
// the adapter of iot/mqttTransport.cpp, which binds it to the stack's address and port.
//
// Locks, in the order they are taken: lwIP's core lock (every engine call and callback runs
// under it), then brokerLock (the broker core and its contexts), then settingsLock (a leaf).
// Nothing is sent down while brokerLock is held: the broker's output is queued under it and
// handed down afterwards by one thread at a time, in the order it was made.
#include "core/protocol.h"
#include "iot/mqttBroker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct altcp_pcb;
struct altcp_tls_config;
struct mqtt_client_s;

namespace vq {

class eventTimer;

// What an mqtt layer attaches to a packet of redirect kind 1 that it hands to an impair layer
// below: the publication the packet stands for.
struct reDirInfo {
    std::string topic;
    std::string message;
};

class mqtt : public protocol {
public:
    using messageHandlerFn = std::function<void(const std::string& topic, const std::string& message)>;
    using topicProviderFn = std::function<bool(std::string& topic)>;

    static constexpr uint32_t tickMs = 100;
    // Topics taken from one provider in one tick at most.
    static constexpr int maxProvidedTopics = 64;
    // After a connection that failed or ended, the layer's own next attempt waits this long.
    static constexpr uint64_t retryMs = 5000;
    static constexpr int defaultPort = 1883;

    mqtt();
    ~mqtt() override;

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
    bool init() override;
    bool postInit(protocol* self) override;
    bool close() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;
    protocol* clone() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- for other layers ------------------------------------------------------------
    // True when the message was handed on (to an impair layer below or to the engine).
    bool publish(const std::string& topic, const std::string& message);
    bool publishNow(const std::string& topic, const std::string& message);
    // Every layer above that takes messages or names subscriptions hands its own callbacks
    // under its own owner key; an empty callback withdraws the owner's. Every message reaches
    // every handler; every provider is asked at each tick of a connection until it has no topic left.
    void setMessageHandler(messageHandlerFn handler, const void* owner = nullptr);
    void setTopicProvider(topicProviderFn provider, const void* owner = nullptr);

    // ---- the layer-graph transport of the client engine (iot/mqttTransport.cpp) ---------
    // The engine opens its connection: the first (empty) packet goes towards the broker.
    void openTransport(altcp_pcb* pcb);
    // The engine closed its connection.
    void transportClosed(altcp_pcb* pcb);
    // Bytes of the engine towards the broker.
    void sendToBroker(const uint8_t* bytes, size_t count);

    // ---- state, for tests and the listing ----------------------------------------------
    bool isConnected();
    bool isLayerTransport() const { return layerTransport; }
    // Messages the broker dropped because a client's queue was full.
    uint64_t brokerDropped();
    // Splits a Url into host and port (1883 when none is given).
    static void splitUrl(const std::string& url, std::string& host, int& port);

    // What the engine reports (it runs these under lwIP's core lock).
    void onConnection(int status);
    void onRequest(int result);
    void onIncomingPublish(const char* topic);
    void onIncomingData(const uint8_t* data, size_t length, uint8_t flags);

private:
    struct settings {
        std::string url, clientId, username, password, topic;
        uint8_t qos = 0, retain = 0;
        int keepAlive = 20;
        bool cleanSession = true;
        int persistence = 0;
        bool enablePublish = false, enableSubscribe = false, broker = true;
    };
    settings copySettings();
    bool connect(const std::vector<std::string>& words);
    void tick();
    // Runs the broker on a received segment (or a connection change) and hands its output down.
    void brokerReceived(msg& packet);
    void takeBrokerOutput();   // caller holds brokerLock
    void flushBrokerOutput();
    // Whether a segment from below belongs to the engine's connection (caller holds lwIP's core lock).
    bool isOwnConnection(msg& packet);
    // Runs the engine's connected step once for the connection it opened (under lwIP's core lock).
    void startExchange();

    std::mutex settingsLock;   // leaf: guards `config`, lastTopic and the handlers
    settings config;
    std::string lastTopic;
    std::vector<std::pair<const void*, messageHandlerFn>> messageHandlers;   // by owner, in the order given
    std::vector<std::pair<const void*, topicProviderFn>> topicProviders;

    // Under lwIP's core lock.
    mqtt_client_s* client = nullptr;
    altcp_tls_config* transportConfig = nullptr;
    altcp_pcb* transportPcb = nullptr;   // the layer-graph connection of the engine, if any
    void* transportConnection = nullptr; // the tcp layer's record of that connection
    bool transportStarted = false;       // the engine's connected step ran for transportPcb
    std::string brokerAddress;
    std::string transportUrl;   // the Url of the last Connect (a query word may have given it)

    std::atomic<bool> connected{false};
    std::atomic<bool> connectPending{false};
    // The layer's own attempts (tick, publications) wait until then (tick count, ms).
    std::atomic<uint64_t> retryAt{0};
    // A Disconnect query holds the layer's own attempts back until the next Connect query.
    std::atomic<bool> heldBack{false};
    // The layer's own connect attempt: "Connect" with the layer's parameters, once retryAt passed.
    void connectByItself();
    bool layerTransport = false;   // set by init

    std::mutex timerLock;   // guards tickTimer and timerId
    eventTimer* tickTimer = nullptr;
    int32_t timerId = 0;

    std::mutex brokerLock;
    mqttBroker broker;
    std::map<const void*, std::string> accessIds;   // connection -> access id of its last segment
    struct pendingWrite {
        std::string accessId;
        std::vector<uint8_t> bytes;
        bool close = false;   // then the connection is closed
    };
    std::vector<pendingWrite> brokerOutput;   // under brokerLock
    bool draining = false;                    // under brokerLock: a thread hands output down
    // The layers whose notifications this one follows, with their instance numbers: the layer
    // leaves their lists when it goes, unless they went first (numbers are never reused).
    protocol* listenedTcp = nullptr;
    int listenedTcpNumber = 0;
    protocol* followedTls = nullptr;
    int followedTlsNumber = 0;
    void leaveNotifications();
};

} // namespace vq
