// The interface list and the operations on the whole layer graph.
#include "agent/server.h"

#include <chrono>
#include <map>
#include <vector>
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/process.h"
#include "link/lowLevelIfList.h"

#include <sys/stat.h>

namespace vq {

namespace {

std::vector<protocol*> uppersOf(protocol* layer) {
    std::vector<protocol*> out;
    for (auto& [key, upper] : layer->getUppers()) out.push_back(upper);
    return out;
}

} // namespace

std::vector<std::string> server::serialPortList() const {
    if (!serialPorts) return vq::listSerialPorts();
    std::vector<std::string> present;
    struct stat st{};
    for (const std::string& path : *serialPorts)
        if (::stat(path.c_str(), &st) == 0) present.push_back(path);
    return present;
}

bool server::restartIfList() {
    std::shared_ptr<lowLevelIfList> list;
    try {
        list = std::make_shared<lowLevelIfList>();
    } catch (const std::bad_alloc&) {
        log(3, "%s: failed to create ll", "server::restartIfList");
        return false;
    }
    interfaceList = list;
    list->setLogFile(getLogFile());
    list->setLogFileName(getLogFileName());
    list->setLogLevel(getLogLevel());
    list->setSerialPorts(serialPorts);
    list->setInterfaceEventCallback(&server::eventCallback, this);
    // The agent listens without waiting for the radio devices on the serial ports: they join
    // the list as their probes answer.
    list->setBackgroundProbing(true);
    list->findAllDevs(enumerationFlag, [this](int percent) { onProgress(percent); });
    log(7, "%s: ll enabled", "server::restartIfList");
    return true;
}

std::shared_ptr<lowLevelIfList> server::currentInterfaceList() {
    std::shared_ptr<lowLevelIfList> list = interfaceList;
    if (!list) return list;
    // The radio probes of start-up get a while to end (on a worker: the listener never waits),
    // less than a controller waits for its answer; what they have not found by then is not
    // listed yet.
    const bool onListener = isListenerThread();
    if (!onListener) list->waitDeviceProbes(listProbeWaitMs);
    // Layers are put on interfaces by the listener's commands: only there can an interface
    // that vanished be let go without a layer taking it meanwhile.
    list->rescan(onListener);
    return list;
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
        protocol::instanceHold held = protocol::holdInstance(i);
        protocol* layer = held.get();
        if (!layer || layer->baseObject::getName() != "phy") continue;
        if (auto* phy = dynamic_cast<lowLevelIf*>(layer)) phy->detachAll();
    }
    // Top down (a layer is made after the layer below it): a layer's own timer or thread may
    // still send through the layer below until the layer itself is gone. Each layer is held
    // while it is worked on, so no other thread's removal takes it meanwhile.
    auto others = [end](auto&& action) {
        for (int i = end - 1; i >= 1; --i) {
            protocol::instanceHold held = protocol::holdInstance(i);
            if (held && held.get()->baseObject::getName() != "phy") action(held);
        }
    };
    others([](protocol::instanceHold& held) { held.get()->terminate(); });
    others([](protocol::instanceHold& held) { held.get()->close(); });
    others([](protocol::instanceHold& held) {
        // Out of the registry first, once nobody else uses it (an rtcp timer reading its rtp
        // layer): then nothing reaches it while it goes.
        protocol* layer = held.get();
        held.release();
        layer->retire();
        delete layer;
    });
    std::lock_guard g(definitionsMutex);
    definitions.clear();
    return true;
}

void server::shutdownLayers() {
    std::shared_ptr<lowLevelIfList> list = interfaceList;
    if (!list) return;
    // The layers of this agent: everything above its interfaces, with their extra instances.
    std::map<int, protocol*> layers;
    std::vector<protocol*> open;
    for (int i = 0; std::shared_ptr<lowLevelIf> phy = list->getAt(i); ++i) open.push_back(phy.get());
    while (!open.empty()) {
        protocol* layer = open.back();
        open.pop_back();
        for (protocol* upper : uppersOf(layer)) {
            if (layers.emplace(upper->getInstanceId(), upper).second) open.push_back(upper);
            for (protocol* extra : upper->getInstances())
                if (layers.emplace(extra->getInstanceId(), extra).second) open.push_back(extra);
        }
    }
    // First nothing climbs any more (a delivery in progress ends first: detaching waits for
    // it).
    for (int i = 0; std::shared_ptr<lowLevelIf> phy = list->getAt(i); ++i) phy->detachAll();
    // Closing the layers takes their transports down: the ip layers remove their interfaces
    // from lwIP, the udp and tcp layers their endpoints and connections, the timers their
    // events. Only then are they deleted. Top down, as "remove" does: a layer's own timer or
    // thread may send through the layer below until the layer itself is gone, and what a layer
    // sends as it closes (a sip layer's queued BYE) still leaves through its interface.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) it->second->terminate();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) it->second->close();
    // Then the interfaces' threads end, and with them their capture and send handles.
    list->stopInterfaces();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (protocol::findByInstance(it->first) == it->second && it->second->baseObject::getName() != "phy")
            delete it->second;
    }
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
