// The tcp layer over the own TCP engine: every segment the ip layer passes up goes into the
// engine, whatever the engine answers goes down through the ip layer, and the engine's
// callback turns its connection reports into packets and events.
#include "net/tcp.h"

#include "core/eventTimer.h"
#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "framework/util/addresses.h"
#include "net/ethernet.h"
#include "net/ip.h"
#include "net/tcpEngine.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

void tcpEngineLogHook(void* layer, const char* text)
{
    if (layer) static_cast<tcp*>(layer)->log(7, "%s", text);
}

uint16_t portOf(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

std::string dashForm(std::string key)
{
    std::replace(key.begin(), key.end(), '/', '-');
    return key;
}

void variantSend(bool ipv6, const void* data, int length)
{
    if (ipv6) tcpEngine6Send(data, length);
    else tcpEngineSend(data, length);
}

// Engine runs in progress on this thread: a layer above that answers data while it is being
// delivered must not start another run inside the engine's callback.
thread_local int engineRunDepth = 0;

struct engineRunMark {
    engineRunMark() { ++engineRunDepth; }
    ~engineRunMark() { --engineRunDepth; }
    engineRunMark(const engineRunMark&) = delete;
    engineRunMark& operator=(const engineRunMark&) = delete;
};

// A packet an engine run produced: data for the layers above or a segment for the layer below.
struct engineOutput {
    tcp* layer;
    bool up;
    std::unique_ptr<msg> packet;
};

// The outputs of the engine run in progress on this thread (none outside a run).
thread_local std::vector<engineOutput>* engineOutputs = nullptr;

} // namespace

void engineSetUp()
{
    static std::once_flag once;
    std::call_once(once, [] {
        {
            std::lock_guard g(tcpEngineLock());
            tcpEngineInit();
        }
        {
            std::lock_guard g(tcpEngine6Lock());
            tcpEngine6Init();
        }
        tcpEngineSetCallbacks(&tcp::vyxUipProcess, &tcpEngineLogHook);
    });
}

bool tcp::isIPv6()
{
    auto* ipLayer = dynamic_cast<ip*>(findIp());
    return ipLayer && ipLayer->isIPv6();
}

std::recursive_mutex& tcp::engineLock()
{
    return isIPv6() ? tcpEngine6Lock() : tcpEngineLock();
}

void tcp::syncEngineAddress()
{
    auto* ipLayer = dynamic_cast<ip*>(findIp());
    if (isIPv6()) {
        uint8_t address[16] = {};
        if (ipLayer) ipLayer->stringToAddress(ipLayer->getName(), address);
        std::memcpy(tcpEngine6.hostAddress, address, 16);
        // Neighbour advertisements name the link address of the ethernet layer below.
        uint8_t link[6] = {};
        if (protocol* eth = findLower("ethernet")) eth->stringToAddress(eth->getName(), link);
        std::memcpy(tcpEngine6.linkAddress, link, 6);
    } else {
        uint8_t address[4] = {};
        if (ipLayer) ipLayer->stringToAddress(ipLayer->getName(), address);
        std::memcpy(tcpEngine.hostAddress, address, 4);
    }
}

std::string tcp::translate(const std::string& text)
{
    std::string address;
    if (!resolveHostName(text.c_str(), address, isIPv6()) || address.empty()) address = text;
    log(9, "%s: %s translated as %s", "tcp::translate", text.c_str(), address.c_str());
    return address;
}

std::string tcp::engineKey(msg& packet)
{
    packet.setL3Destination(translate(packet.getL3Destination()));
    if (getName().find('/') == std::string::npos) return std::string();
    protocol* ipLayer = findIp();
    return packet.getL3Destination() + ":" + packet.getL4Destination() + "/" +
           (ipLayer ? ipLayer->getName() : std::string()) + ":" + getNameTail();
}

std::vector<std::string> tcp::engineKeys()
{
    std::lock_guard g(engineTableLock);
    std::vector<std::string> keys;
    for (auto& [key, record] : engineConnections) keys.push_back(key);
    return keys;
}

std::shared_ptr<tcpConnection> tcp::findEngineConnection(const std::string& key)
{
    std::lock_guard g(engineTableLock);
    auto it = engineConnections.find(key);
    return it == engineConnections.end() ? nullptr : it->second;
}

// ---- segments from the ip layer --------------------------------------------------------------

int tcp::sendUp(msg& packet)
{
    runEngine([&] {
        const uint8_t* header = packet.getData(-1);
        if (header && packet.getLength(-1) >= 4) {
            packet.setL4Destination(std::to_string(portOf(header + 2)));
            packet.setL4Source(std::to_string(portOf(header)));
        }
        log(7, "uip-in: incoming from %s:%s", packet.getL3Source().c_str(), packet.getL4Source().c_str());
        if (packet.getEnd() > 0) logHex(9, packet.getData(0), packet.getEnd(), 0, 0);

        syncEngineAddress();
        const bool v6 = isIPv6();
        const int fed = packet.getEnd();
        // Frames longer than the engine's buffer are not fed.
        if (fed <= 0 || size_t(fed) > tcpEngineBufferSize || !packet.getData(0)) return;
        if (v6) {
            tcpEngine6.currentLayer = this;
            tcpEngine6.current = nullptr;
            std::memcpy(tcpEngine6.buffer, packet.getData(0), size_t(fed));
            tcpEngine6.length = uint16_t(fed);
            tcpEngine6Process(kindInput);
        } else {
            tcpEngine.currentLayer = this;
            tcpEngine.current = nullptr;
            std::memcpy(tcpEngine.buffer, packet.getData(0), size_t(fed));
            tcpEngine.length = uint16_t(fed);
            tcpEngineProcess(kindInput);
        }
        sendEngineOutput(&packet);
    });
    return 2;
}

bool tcp::runEngine(const std::function<void()>& work, bool wait)
{
    if (engineOutputs) {
        // Inside a run of this thread: the outer run hands the outputs on.
        std::lock_guard hold(engineLock());
        work();
        return true;
    }
    std::vector<engineOutput> outputs;
    {
        std::unique_lock hold(engineLock(), std::defer_lock);
        if (wait)
            hold.lock();
        else if (!hold.try_lock())
            return false;
        engineRunMark running;
        engineOutputs = &outputs;
        work();
        engineOutputs = nullptr;
    }
    // Segments first: an answer that the layers above give to delivered data follows the
    // acknowledgement of that data.
    for (auto& each : outputs)
        if (!each.up && each.layer->lower) each.layer->lower->down(each.layer, std::move(each.packet));
    for (auto& each : outputs)
        if (each.up) each.layer->in(std::move(each.packet), false);
    return true;
}

void tcp::engineRun(uint8_t kind, void* connection)
{
    runEngine([&] { engineProcess(kind, connection); });
}

void tcp::engineProcess(uint8_t kind, void* connection)
{
    syncEngineAddress();
    if (isIPv6()) {
        tcpEngine6.currentLayer = this;
        tcpEngine6.current = static_cast<tcpEngine6Connection*>(connection);
        tcpEngine6Process(kind);
    } else {
        tcpEngine.currentLayer = this;
        tcpEngine.current = static_cast<tcpEngineConnection*>(connection);
        tcpEngineProcess(kind);
    }
    sendEngineOutput(nullptr);
}

void tcp::engineTick()
{
    const bool v6 = isIPv6();
    // Each connection is ticked in a run of its own, and only while it is still this layer's.
    for (int i = 0; i < tcpEngineConnectionCount; ++i) {
        runEngine([&] {
            void* record = v6 ? static_cast<void*>(&tcpEngine6.connections[i]) : static_cast<void*>(&tcpEngine.connections[i]);
            uint8_t state = v6 ? tcpEngine6.connections[i].state : tcpEngine.connections[i].state;
            void* owner = v6 ? tcpEngine6.connections[i].ownerLayer : tcpEngine.connections[i].ownerLayer;
            if (state != engineClosed && owner == this) engineProcess(kindTimer, record);
        });
    }
}

void tcp::startEngineTick()
{
    stopEngineTick();
    engineTimer = dynamic_cast<eventTimer*>(findLower("phy"));
    if (!engineTimer) return;   // no interface below: the engine runs only when segments come in
    engineTickId = engineTimer->addEvent(1, engineTickMs, [](vq::event& e) {
        static_cast<tcp*>(e.data)->engineTick();
        return true;
    }, this);
}

void tcp::stopEngineTick()
{
    // Removing the event waits for a tick in progress.
    if (engineTimer && engineTickId != 0) engineTimer->removeEvent(engineTickId);
    engineTimer = nullptr;
    engineTickId = 0;
}

void tcp::releaseEngineConnections()
{
    for (bool v6 : {false, true}) {
        std::lock_guard hold(v6 ? tcpEngine6Lock() : tcpEngineLock());
        for (int i = 0; i < tcpEngineConnectionCount; ++i) {
            void*& owner = v6 ? tcpEngine6.connections[i].ownerLayer : tcpEngine.connections[i].ownerLayer;
            if (owner != this) continue;
            (v6 ? tcpEngine6.connections[i].state : tcpEngine.connections[i].state) = engineClosed;
            (v6 ? tcpEngine6.connections[i].layerConnection : tcpEngine.connections[i].layerConnection) = nullptr;
            owner = nullptr;
        }
        auto& currentLayer = v6 ? tcpEngine6.currentLayer : tcpEngine.currentLayer;
        if (currentLayer == this) currentLayer = nullptr;
    }
    std::lock_guard g(engineTableLock);
    engineConnections.clear();
}

void tcp::sendEngineOutput(const msg* received)
{
    const bool v6 = isIPv6();
    const uint16_t length = v6 ? tcpEngine6.length : tcpEngine.length;
    const uint8_t* buffer = v6 ? tcpEngine6.buffer : tcpEngine.buffer;
    if (length == 0) return;
    log(7, "uip-out: len %d", int(length));
    logHex(9, buffer, size_t(tcpEngineLinkArea) + length, 0, 0);

    const int headerSize = ipHeaderSize();
    if (length < headerSize) return;
    const uint8_t* ipHeader = buffer + tcpEngineLinkArea;
    const uint8_t* upper = ipHeader + headerSize;
    const uint8_t protocolNumber = v6 ? ipHeader[6] : ipHeader[9];

    auto packet = std::make_unique<msg>();
    packet->setData(upper, length - headerSize);
    if (received) {
        packet->setL2Source(received->getL2Destination());
        packet->setL2Destination(received->getL2Source());
    }
    // The addresses come from the answer's own header: it may answer a multicast destination.
    std::string source, destination;
    if (v6) {
        ipv6ToText(ipHeader + 8, source);
        ipv6ToText(ipHeader + 24, destination);
        compressIpv6Text(source);
        compressIpv6Text(destination);
    } else {
        ipv4ToText(ipHeader + 12, source);
        ipv4ToText(ipHeader + 16, destination);
    }
    packet->setL3Source(source);
    packet->setL3Destination(destination);
    if (protocolNumber == 6) {
        packet->setProtocol("tcp");
        packet->setL4Source(std::to_string(portOf(upper)));
        packet->setL4Destination(std::to_string(portOf(upper + 2)));
    } else {
        packet->setProtocol(v6 ? "icmp6" : "icmp");
    }
    packet->setBlankMacs(noL2Addresses);

    // The connection the answer belongs to, when the engine ran one.
    void* recordPointer = nullptr;
    if (v6 ? tcpEngine6.current != nullptr : tcpEngine.current != nullptr)
        recordPointer = v6 ? tcpEngine6.current->layerConnection : tcpEngine.current->layerConnection;
    if (recordPointer) {
        std::lock_guard g(engineTableLock);
        for (auto& [key, record] : engineConnections)
            if (record.get() == recordPointer) packet->setConnection(std::shared_ptr<void>(record));
    }
    std::string key = protocolNumber == 6 ? engineKey(*packet) : std::string();
    packet->setAccessId(dashForm(key));
    log(7, "%s: tcp sending len = %d, connection = %p", "tcp::sendUp", packet->getLength(-1), packet->getConnection());
    if (engineOutputs)
        engineOutputs->push_back(engineOutput{this, false, std::move(packet)});
    else if (lower)
        lower->down(this, std::move(packet));
}

// ---- the engine's callback ---------------------------------------------------------------------

void tcp::vyxUipProcess(bool ipv6)
{
    void* layerPointer = ipv6 ? tcpEngine6.currentLayer : tcpEngine.currentLayer;
    if (!layerPointer) return;
    tcp* layer = static_cast<tcp*>(layerPointer);
    const uint8_t flags = ipv6 ? tcpEngine6.flags : tcpEngine.flags;
    const uint16_t length = ipv6 ? tcpEngine6.length : tcpEngine.length;
    const uint8_t* appData = ipv6 ? tcpEngine6.appData : tcpEngine.appData;
    void* engineRecord = ipv6 ? static_cast<void*>(tcpEngine6.current) : static_cast<void*>(tcpEngine.current);
    if (!engineRecord) return;
    const uint8_t* remote = ipv6 ? tcpEngine6.current->remoteAddress : tcpEngine.current->remoteAddress;
    const uint16_t remotePortNet = ipv6 ? tcpEngine6.current->remotePort : tcpEngine.current->remotePort;
    void*& layerConnection = ipv6 ? tcpEngine6.current->layerConnection : tcpEngine.current->layerConnection;

    const int remotePort = tcpEngineSwap16(remotePortNet);
    std::string remoteAddress;
    if (auto* ipLayer = dynamic_cast<ip*>(layer->findIp()))
        ipLayer->addressToString(std::span<const uint8_t>(remote, ipv6 ? 16 : 4), remoteAddress);
    if (ipv6) compressIpv6Text(remoteAddress);
    if (layer->getName().find('/') == std::string::npos) {
        layer->log(3, "%s: failed to extract index", "tcp::vyxUipProcess");
        return;
    }
    protocol* ipLayer = layer->findIp();
    const std::string localAddress = ipLayer ? ipLayer->getName() : std::string();
    const std::string key = remoteAddress + ":" + std::to_string(remotePort) + "/" + localAddress + ":" +
                            layer->getNameTail();
    std::shared_ptr<tcpConnection> record = layer->findEngineConnection(key);

    // A new connection gets its record first, so that data arriving with the handshake's last
    // acknowledgement is delivered.
    if (flags & flagConnected) {
        layer->log(7, "%s: connected %s", "tcp::vyxUipProcess", key.c_str());
        layer->event("%s %s\n", "connected", dashForm(key).c_str());
        record = std::make_shared<tcpConnection>(layer, key);
        layerConnection = record.get();
        record->engineConnection = engineRecord;
        record->localAddress = localAddress;
        record->localPort = layer->getNameTail();
        record->remoteAddress = remoteAddress;
        record->remotePort = std::to_string(remotePort);
        std::lock_guard g(layer->engineTableLock);
        layer->engineConnections[key] = record;
    }

    if (length != 0 && (flags & flagNewData)) {
        if (!record) {
            layer->log(3, "%s: failed to find %s", "tcp::vyxUipProcess", key.c_str());
        } else {
            auto packet = std::make_unique<msg>();
            packet->setData(appData, length);
            packet->setConnection(std::shared_ptr<void>(record));
            packet->setProtocol("pass");
            packet->setL3Source(remoteAddress);
            packet->setL4Source(std::to_string(remotePort));
            packet->setL3Destination(localAddress);
            packet->setL4Destination(layer->getNameTail());
            packet->setBlankMacs(layer->noL2Addresses);
            packet->setOrigin(layer);
            layer->log(7, "%s: inserting back into %s:%s", "tcp::vyxUipProcess", remoteAddress.c_str(),
                       std::to_string(remotePort).c_str());
            packet->setAccessId(dashForm(key));
            if (engineOutputs)
                engineOutputs->push_back(engineOutput{layer, true, std::move(packet)});
            else
                layer->in(std::move(packet), false);
        }
    }

    // The end of a connection, whether the peer closed it, reset it or stopped answering.
    if (flags & (flagClose | flagAbort | flagTimedOut)) {
        if (!record) {
            if (flags & flagClose) layer->log(3, "%s: failed to find %s", "tcp::vyxUipProcess", key.c_str());
            return;
        }
        layer->log(7, "%s: terminated %s", "tcp::vyxUipProcess", key.c_str());
        {
            // What was queued and not acknowledged is gone with the connection: never silently.
            std::lock_guard g(record->lock);
            const bool inFlight = (ipv6 ? tcpEngine6.current->unacked : tcpEngine.current->unacked) > 0 &&
                                  !(flags & flagClose);
            const size_t lost = record->sendBuffer.getLength() + (inFlight ? size_t(record->lastChunkLength) : 0);
            if (lost > 0) {
                layer->log(3, "%s: %s %s with %zu bytes not acknowledged", "tcp::vyxUipProcess", key.c_str(),
                           (flags & flagTimedOut) ? "given up" : (flags & flagAbort) ? "reset" : "closed", lost);
                layer->refuse("tcp::vyxUipProcess", key, lost);
            }
        }
        layer->event("%s %s\n", "terminated", dashForm(key).c_str());
        layer->peerEvent(dashForm(key), "%s %s\n", "terminated", dashForm(key).c_str());
        layerConnection = nullptr;
        {
            std::lock_guard g(record->lock);
            record->engineConnection = nullptr;
        }
        std::lock_guard g(layer->engineTableLock);
        layer->engineConnections.erase(key);
        return;
    }
    // New data that comes with an acknowledgement goes on to send the next chunk.
    if ((flags & (flagNewData | flagConnected)) && !(flags & flagAcked)) return;

    if (flags & (flagPoll | flagAcked)) {
        if (!record) return;
        uint8_t chunk[1400];
        uint32_t count;
        // The engine sends at most the connection's segment size (the peer's MSS or window) of
        // what it is given: a bigger chunk would lose its rest.
        const uint16_t segment = ipv6 ? tcpEngine6.current->mss : tcpEngine.current->mss;
        const uint32_t room = std::min<uint32_t>(sizeof chunk, segment);
        if (room == 0) return;
        {
            std::lock_guard g(record->lock);
            uint32_t before = record->sendBuffer.getLength();
            if (before == 0) return;
            count = record->sendBuffer.pop(chunk, room);
            layer->log(9, "%s: tcp popping len = %d, left = %d", "tcp::vyxUipProcess", int(count),
                       int(record->sendBuffer.getLength()));
            std::memcpy(record->lastChunk, chunk, count);
            record->lastChunkLength = int32_t(count);
        }
        layer->logHex(9, chunk, count, 0, 0);
        if (count) variantSend(ipv6, chunk, int(count));
        return;
    }
    if (flags & flagRetransmit) {
        if (record && record->lastChunkLength != 0) variantSend(ipv6, record->lastChunk, record->lastChunkLength);
    }
}

// ---- data from the layers above ------------------------------------------------------------------

int tcp::engineSendDown(msg& packet)
{
    const std::string access = packet.getAccessId();
    if (access.empty()) return -1;
    std::shared_ptr<tcpConnection> record;
    {
        std::lock_guard g(engineTableLock);
        if (engineConnections.empty()) return -1;
        for (auto& [key, each] : engineConnections)
            if (dashForm(key) == access) record = each;
    }
    if (!record) return -1;
    const uint8_t* data = packet.getData(-1);
    const int length = packet.getLength(-1);
    void* connection;
    bool queued;
    {
        std::lock_guard g(record->lock);
        connection = record->engineConnection;
        queued = connection && (length <= 0 || !data || record->sendBuffer.append(data, uint32_t(length)));
    }
    if (!queued) {
        refuse("tcp::sendDown", record->key, size_t(std::max(0, length)));
        return 0;
    }
    // An idle connection is polled now, so that the data leaves without waiting for the peer's
    // next segment; one that has data in flight sends more with the acknowledgement. Data handed
    // over from inside a run on this thread, or while another thread runs the engine, waits for
    // the next acknowledgement or tick: the caller may hold locks of its own, so it never waits
    // for the engine here.
    if (engineRunDepth == 0) {
        runEngine(
            [&] {
                void* owner = isIPv6() ? static_cast<tcpEngine6Connection*>(connection)->layerConnection
                                       : static_cast<tcpEngineConnection*>(connection)->layerConnection;
                if (owner == record.get()) engineProcess(kindPoll, connection);
            },
            false);
    }
    return 1;
}

} // namespace vq
