#pragma once
// The coap layer: CoAP (RFC 7252) over the udp layer below it. As a client its queries send GET
// and POST requests, confirmable or not, register and cancel observations, and every response
// is raised as an event; as a server it serves the resources that the layers above make, with
// observe (RFC 7641), hands posted values to them and passes payloads posted to the resources
// of "Forward_List" up the graph. The messaging is iot/coapEngine; datagrams travel as the
// graph's packets with their L3/L4 texts, never through an operating-system socket.
//
// One lock (recursive: a write handler may update a resource) guards the engine and the
// handler; datagrams and packets for the layers above are handed on after it is released.
#include "core/protocol.h"
#include "iot/coapEngine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class eventTimer;

class coap : public protocol {
public:
    using resourceHandle = void*;
    using writeHandlerFn = std::function<void(resourceHandle resource, const std::string& value)>;

    static constexpr uint32_t tickMs = 1000;
    static constexpr int defaultPort = 5683;
    // The All-CoAP-Nodes groups, joined by a layer right above udp.
    static constexpr const char* allNodesIpv4 = "224.0.1.187";
    static constexpr const char* allNodesIpv6 = "ff02::fd";

    explicit coap(const std::string& forwardList = std::string());
    ~coap() override;

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
    bool init() override;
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
    void onTimer();

    // ---- for the layers above ----------------------------------------------------------
    bool isReady();
    resourceHandle addResource(const std::string& name, const std::string& value, bool writable);
    bool updateResource(resourceHandle resource, const std::string& value, bool notify);
    // Every layer that keeps writable resources here hands its own handler, under its own
    // owner key; a write reaches each handler, which takes the resources it made. An empty
    // handler withdraws the owner's.
    void setWriteHandler(writeHandlerFn handler, const void* owner = nullptr);

    // Makes the context on the given local endpoint (what "NewAddress" does with the stack's
    // address and the udp layer's port).
    void makeContext(const std::string& localAddress, int localPort);

    // The process-wide transmission parameters.
    static coapTransmission sharedTransmission();

private:
    struct delivery {
        std::vector<std::pair<coapEndpoint, std::vector<uint8_t>>> datagrams;
        std::vector<std::string> upward;   // payloads passed up the graph
    };
    std::unique_ptr<coapEngine> makeEngine();
    void registerForwards();   // caller holds lock
    // Hands on what the engine made, in order, one thread at a time; nothing when the calling
    // thread holds the lock (its outer call hands it on after releasing it).
    void deliver();
    uint64_t now() const;

    // The lock, counting how deep the holding thread is in it: a thread that holds it already
    // (a write handler updating a resource) leaves the hand-over to its outer call.
    class held {
    public:
        explicit held(coap& layer) : layer(layer), guard(layer.lock) { ++layer.depth; }
        ~held() { --layer.depth; }
    private:
        coap& layer;
        std::lock_guard<std::recursive_mutex> guard;
    };
    std::recursive_mutex lock;
    int depth = 0;             // under lock
    bool draining = false;     // under lock: a thread hands the outbox on
    std::unique_ptr<coapEngine> context;
    std::vector<std::unique_ptr<coapEngine>> formerContexts;   // resources of an earlier address stay
    std::vector<std::pair<const void*, writeHandlerFn>> writeHandlers;   // under lock
    delivery outbox;           // under lock

    // Parameters (under lock).
    std::string forwardList;
    double ackTimeout = 2.0, ackRandomFactor = 1.5, maxTransmit = 4.0;
    bool postReadouts = false;
    std::string url;

    std::mutex timerLock;
    eventTimer* tickTimer = nullptr;
    int32_t timerId = 0;
};

} // namespace vq
