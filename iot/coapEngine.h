#pragma once
// The CoAP messaging of one coap layer, apart from the layer graph: message ids, confirmable
// retransmission, duplicate detection, client exchanges by token, served resources with observe
// (RFC 7641). Datagrams come in through receive() and go out through the send hook; time comes
// from the caller (milliseconds), so the engine runs the same under a test's clock. Not locked:
// the owner serialises every call.
#include "iot/coapMessage.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq {

struct coapEndpoint {
    std::string address;
    int port = 0;
    bool operator<(const coapEndpoint& other) const {
        return address != other.address ? address < other.address : port < other.port;
    }
    bool operator==(const coapEndpoint& other) const = default;
};

// RFC 7252 section 4.8 transmission parameters.
struct coapTransmission {
    double ackTimeout = 2.0;
    double ackRandomFactor = 1.5;
    double maxTransmit = 4.0;
};

class coapEngine {
public:
    // A served resource. Its address is its handle for the layers above.
    struct resource {
        std::string uri;          // lower-cased
        std::string value;        // at most valueLimit characters
        bool forward = false;     // POST only: posted payloads go up the graph
        bool writable = false;    // answers POST as well as GET
        bool changed = false;
        uint32_t sequence = 0;    // 24-bit observe sequence
        struct observer {
            coapEndpoint peer;
            std::vector<uint8_t> token;
            bool confirmable = false;
            uint16_t lastMessageId = 0;
            bool sentOne = false;
        };
        std::vector<observer> observers;
    };
    static constexpr size_t valueLimit = 255;
    // Messages from one endpoint with one id within this time are duplicates (EXCHANGE_LIFETIME).
    static constexpr uint64_t exchangeLifetimeMs = 247000;
    static constexpr size_t duplicateLimit = 4096;
    // A block-wise answer (RFC 7959 Block2) longer than this is given up.
    static constexpr size_t blockwiseLimit = 1u << 20;

    struct hooks {
        std::function<void(const coapEndpoint& to, std::vector<uint8_t> datagram)> send;
        // A response or notification of one of our exchanges (token matched).
        std::function<void(const coapMessage& response)> response;
        // A POST with payload and Content-Format to a writable or forward resource.
        std::function<void(resource& target, const std::string& payload)> post;
    };

    explicit coapEngine(hooks callbacks);

    // Read at every send and retransmission.
    coapTransmission transmission;

    // One received datagram at `now`; toGroup: it was sent to a multicast group. Requests to a
    // group (RFC 7252 section 8.2) are answered Non-confirmable, only with something useful
    // (never an error or an empty answer, never a reset) and at a random point of the leisure.
    void receive(const coapEndpoint& from, std::span<const uint8_t> datagram, uint64_t now, bool toGroup = false);
    // The time within which a group's answer goes out (DEFAULT_LEISURE).
    static constexpr uint64_t leisureMs = 5000;
    // Resends the confirmable messages that are due and forgets old duplicates.
    void tick(uint64_t now);
    // Forgets the confirmable messages waiting for retransmission.
    void dropRetransmissions();

    enum class observeMode { none, registration, deregistration };
    // Sends a request; answers its token (never 0), or 0 when nothing was sent. With a token
    // given (a cancel) that token is used.
    uint32_t sendRequest(uint8_t method, bool confirmable, observeMode observe, const uint32_t* givenToken,
                         const std::string& payload, const coapEndpoint& to, const std::string& path, uint64_t now);

    resource* addResource(const std::string& name, const std::string& value, bool writable);
    resource* addForward(const std::string& name);
    // Stores the value; with `notify`, the observers get it.
    bool updateResource(resource* handle, const std::string& value, bool notify, uint64_t now);
    bool owns(const resource* handle) const;
    size_t resourceCount() const { return resources.size(); }
    size_t pendingCount() const { return pending.size(); }
    size_t exchangeCount() const { return exchanges.size(); }
    size_t observerCount() const;

private:
    struct outgoing {
        coapEndpoint peer;
        uint16_t messageId = 0;
        std::vector<uint8_t> datagram;
        uint64_t due = 0;
        uint64_t timeout = 0;
        int retransmissions = 0;
        resource* notified = nullptr;   // a confirmable notification: the resource
        std::vector<uint8_t> token;
    };
    struct exchange {
        coapEndpoint peer;
        bool observing = false;
        uint64_t started = 0;
        coapMessage request;          // what was asked: the next block repeats it
        std::vector<uint8_t> blocks;  // the blocks of a block-wise answer so far
        // Fetching the rest of a notification's representation (RFC 7959 section 2.6): the
        // observation's token and the notification, reported with the whole payload.
        uint32_t notificationOf = 0;
        coapMessage notification;
    };
    struct seen {
        uint64_t time = 0;
        std::vector<uint8_t> answer;   // what was sent back (empty: nothing)
    };

    uint16_t nextMessageId();
    void transmit(const coapEndpoint& to, const coapMessage& message, uint64_t now, resource* notified = nullptr);
    void answer(const coapEndpoint& to, const coapMessage& message, uint64_t now, bool remember);
    void onRequest(const coapEndpoint& from, const coapMessage& request, uint64_t now);
    void onResponse(const coapEndpoint& from, const coapMessage& response, uint64_t now);
    void onEmpty(const coapEndpoint& from, const coapMessage& message);
    // A block of a block-wise answer to the exchange: true when it was taken in (and the next
    // one asked for, or the whole answer reported).
    bool onBlock(std::map<uint32_t, exchange>::iterator found, const coapMessage& response, uint32_t block, uint64_t now);
    // The first block of a notification: the rest is asked for with requests of their own.
    void fetchNotification(const exchange& observation, uint32_t observationToken, const coapMessage& first,
                           uint32_t block, uint64_t now);
    uint32_t freshToken() const;
    coapMessage notification(resource& target, const resource::observer& who, bool forRegistration);
    void removeObserverByMessage(const coapEndpoint& from, uint16_t messageId);
    void forgetOldDuplicates(uint64_t now);
    uint64_t firstTimeout() const;

    hooks callbacks;
    uint16_t messageCounter = 0;
    std::list<std::unique_ptr<resource>> resources;
    std::list<outgoing> pending;
    std::map<uint32_t, exchange> exchanges;   // by token
    std::map<std::pair<coapEndpoint, uint16_t>, seen> duplicates;
    std::deque<std::pair<uint64_t, std::pair<coapEndpoint, uint16_t>>> duplicateOrder;
    // Set while a request is answered: the key under which its answer is remembered.
    const std::pair<coapEndpoint, uint16_t>* answering = nullptr;
    // The request being answered came to a group; its answers wait in `deferred`.
    bool answeringGroup = false;
    struct deferredAnswer {
        uint64_t due = 0;
        coapEndpoint to;
        std::vector<uint8_t> datagram;
    };
    std::vector<deferredAnswer> deferred;
    static constexpr size_t deferredLimit = 256;
};

} // namespace vq
