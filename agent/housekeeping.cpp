// The interface list and the operations on the whole layer graph.
#include "agent/server.h"

#include <chrono>
#include "agent/session.h"
#include "core/protocol.h"
#include "link/lowLevelIfList.h"

namespace vq {

namespace {

std::vector<protocol*> uppersOf(protocol* layer) {
    std::vector<protocol*> out;
    for (auto& [key, upper] : layer->getUppers()) out.push_back(upper);
    return out;
}

} // namespace

bool server::restartIfList() {
    std::shared_ptr<lowLevelIfList> list;
    try {
        list = std::make_shared<lowLevelIfList>();
    } catch (const std::bad_alloc&) {
        log(3, "%s: failed to create ll", "server::restartIfList");
        return false;
    }
    interfaceList = list;
    list->setLogLevel(getLogLevel());
    list->setLogFile(getLogFile());
    list->setLogFileName(getLogFileName());
    list->setSerialPorts(serialPorts);
    list->findAllDevs(enumerationFlag, [this](int percent) { onProgress(percent); });
    for (size_t i = 0;; ++i) {
        std::shared_ptr<lowLevelIf> phy = list->getAt(i);
        if (!phy) break;
        phy->setEventCallback(&server::eventCallback, this);
    }
    log(7, "%s: ll enabled", "server::restartIfList");
    return true;
}

bool server::removeAllLayers() {
    // A query running on a worker uses its layer until it answers: no layer goes before that,
    // and none starts meanwhile. The listener never waits here (its "remove" waits apart).
    if (!holdStartsUntilIdle(isListenerThread() ? 0 : pendingRemoveWaitMs)) {
        log(3, "%s: %d pending queries still running, layers kept", "server::removeAllLayers",
            runningPendingQueries());
        return false;
    }
    struct release {
        server* agent;
        ~release() { agent->releaseStarts(); }
    } released{this};
    const int end = protocol::getInstanceCounter();
    for (int i = 1; i < end; ++i) {
        protocol* layer = protocol::findByInstance(i);
        if (!layer || layer->baseObject::getName() != "phy") continue;
        if (auto* phy = dynamic_cast<lowLevelIf*>(layer)) phy->detachAll();
    }
    // Top down (a layer is made after the layer below it): a layer's own timer or thread may
    // still send through the layer below until the layer itself is gone.
    auto others = [end](auto&& action) {
        for (int i = end - 1; i >= 1; --i) {
            protocol* layer = protocol::findByInstance(i);
            if (layer && layer->baseObject::getName() != "phy") action(layer);
        }
    };
    others([](protocol* layer) { layer->terminate(); });
    others([](protocol* layer) { layer->close(); });
    others([](protocol* layer) { delete layer; });
    std::lock_guard g(definitionsMutex);
    definitions.clear();
    return true;
}

bool server::printLayerTree(session& s, protocol* layer) {
    if (!layer) return true;
    s.writeFormat("%s", layer->debugLine().c_str());
    for (protocol* upper : uppersOf(layer)) printLayerTree(s, upper);
    return true;
}

bool server::printLayerChain(session& s, protocol* layer) {
    for (; layer; layer = layer->getLower()) s.writeFormat("%s", layer->debugLine().c_str());
    return true;
}

} // namespace vq
