#pragma once
// A small layer for the graph tests: it answers getIndex as told, records what reaches its
// sendUp and sendDown, and exposes the base's fields that the tests arrange or inspect.
#include "core/protocol.h"

#include <memory>
#include <string>
#include <vector>

namespace vq::test {

inline std::unique_ptr<msg> packetOf(const std::string& text) {
    auto m = std::make_unique<msg>();
    m->setData(text.data(), int(text.size()));
    return m;
}

inline std::string textOf(const msg& m) {
    return std::string(reinterpret_cast<const char*>(m.getData(-1)), size_t(m.getLength(-1)));
}

class testLayer : public protocol {
public:
    explicit testLayer(const std::string& type = "test", bool uncountedLayer = false)
        : protocol(type, uncountedLayer) {}

    // getIndex: with useBaseIndex the base answers; otherwise indexResult with indexKey.
    bool useBaseIndex = false;
    int indexResult = 0;
    std::string indexKey;
    int indexAsked = 0;
    // onUnknownIndex: registers `registerOnUnknown` under the key once and answers true.
    protocol* registerOnUnknown = nullptr;
    int sendUpResult = 1;
    // sendDown: with forwardDown the packet goes on to the lower layer, sent by this one.
    bool forwardDown = false;
    int headerSize = 0;

    std::vector<std::string> upPayloads;
    std::vector<std::string> downPayloads;
    std::vector<std::string> downAccessIds;
    std::vector<protocol*> upBinders;

    int getIndex(std::string& key, msg& packet) override {
        ++indexAsked;
        if (useBaseIndex) return protocol::getIndex(key, packet);
        key = indexKey;
        return indexResult;
    }
    bool onUnknownIndex(std::string& key, msg&) override {
        if (!registerOnUnknown) return false;
        protocol* layer = registerOnUnknown;
        registerOnUnknown = nullptr;
        return lower->addProtocol(key, layer);
    }
    int sendUp(msg& packet) override {
        upPayloads.push_back(textOf(packet));
        upBinders.push_back(packet.getBinder());
        return sendUpResult;
    }
    int sendDown(std::unique_ptr<msg> packet) override {
        downPayloads.push_back(textOf(*packet));
        downAccessIds.push_back(packet->getAccessId());
        if (forwardDown && lower) return lower->down(this, std::move(packet));
        return 1;
    }
    int getHeaderSize() override { return headerSize; }

    // Access to the base's state for arranging and checking.
    uint32_t ups() const { return upCount; }
    uint32_t downs() const { return downCount; }
    void setBlockedFlag(bool flag) { blocked = flag; }
    void setNoEvents(bool flag) { noEvents = flag; }
    void setDestinationPeer(const std::string& peer) { destinationPeer = peer; }
    void addFilter(const std::string& pattern, const std::string& action) {
        int number = eventFilters.empty() ? 1 : eventFilters.rbegin()->first + 1;
        eventFilters[number] = {pattern, action};
        filtering = true;
    }
    void setMaxInstances(int n) { maxInstances = n; }
    void setMultiInstance(bool flag) { multiInstance = flag; }
    int eventHandshake() { return eventLock.getValue(); }
};

// A layer type that can make extra instances of itself.
class multiLayer : public testLayer {
public:
    explicit multiLayer(int max = 3) : testLayer("multi") {
        multiInstance = true;
        maxInstances = max;
    }
    std::vector<std::unique_ptr<protocol>> clones;   // the test owns what clone makes
    int closed = 0;

    protocol* clone() override {
        clones.push_back(std::make_unique<multiLayer>(maxInstances));
        return clones.back().get();
    }
    bool close() override {
        ++closed;
        return protocol::close();
    }
};

} // namespace vq::test
