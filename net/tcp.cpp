// The tcp layer: object, address completion, demultiplexing, lifecycle, commands, parameters
// and statistics. The two transports are in tcpSocket.cpp and tcpLwip.cpp.
#include <sys/socket.h>

#include "net/tcp.h"

#include "core/util/textConversion.h"
#include "link/lowLevelIf.h"
#include "net/tcpLwipAccess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

// Sets the own TCP engine up, once for the process (net/tcpOwnEngine.cpp).
void engineSetUp();

tcp::tcp() : protocol("tcp")
{
    // Data leaves through lwIP or a socket (booked here once accepted), or as segments of the
    // own engine, which its lower layer books as this layer's.
    setCountsOwnSends(true);
    engineSetUp();
}

tcp::~tcp()
{
    stopEngineTick();
    releaseEngineConnections();
    stopWorker();
    if (worker.joinable()) {
        // Destroyed from a delivery of its own worker: the worker cannot be waited for here.
        log(3, "%s: destroyed on its own worker thread", "tcp::~tcp");
        worker.detach();
    }
    osCleanup();
    lwipCore core;
    std::vector<tcp_pcb*> owned;
    for (auto& [pcb, record] : livePcbs) owned.push_back(record->pcb);
    for (tcp_pcb* pcb : owned) lwipRelease(pcb, true);
}

std::string tcp::plusForm(std::string key)
{
    std::replace(key.begin(), key.end(), '/', '+');
    return key;
}

std::string tcp::slashForm(std::string key)
{
    std::replace(key.begin(), key.end(), '+', '/');
    return key;
}

int tcp::portFromName()
{
    const std::string own = getName();
    size_t slash = own.find('/');
    if (slash == std::string::npos) return 0;
    return std::atoi(own.c_str() + slash + 1);
}

bool tcp::listen(bool)
{
    return true;
}

void tcp::setLocalPortRange(int first, int count)
{
    std::lock_guard g(portLock);
    firstLocalPort = first;
    nextLocalPort = first;
    lastLocalPort = first + count;
}

int tcp::drawLocalPort()
{
    std::lock_guard g(portLock);
    if (firstLocalPort <= 0 || lastLocalPort < firstLocalPort) return -1;
    int port = nextLocalPort;
    nextLocalPort = port >= lastLocalPort ? firstLocalPort : port + 1;
    return port;
}

void tcp::refuse(const char* where, const std::string& key, size_t bytes)
{
    refusedPackets++;
    refusedBytes += bytes;
    log(3, "%s: %zu bytes for %s refused", where, bytes, key.c_str());
}

// ---- packet flow ------------------------------------------------------------------------

int tcp::getIndex(std::string& key, msg& packet)
{
    if (packet.getProtocol() != "tcp") return 0;
    const uint8_t* p = packet.getData(-1);
    if (!p || packet.getLength(-1) < 4) return 0;
    key = "tcp/" + std::to_string((unsigned(p[2]) << 8) | p[3]);
    return protocol::getIndex(key, packet);
}

bool tcp::onUnknownIndex(std::string&, msg&)
{
    return false;
}

protocol* tcp::findIp()
{
    return findLower("ip");
}

void tcp::completeAddresses(msg& packet)
{
    protocol* ipLayer = findIp();
    if (ipLayer && packet.getL3Destination().empty()) packet.setL3Destination(lwipAccess::destAddress(ipLayer));
    if (ipLayer && packet.getL3Source().empty()) packet.setL3Source(ipLayer->getName());
    if (packet.getL4Destination().empty()) packet.setL4Destination(std::to_string(unsigned(destPort.load())));
    if (packet.getL4Source().empty() && getName().find('/') != std::string::npos) packet.setL4Source(getNameTail());
}

int tcp::sendDown(std::unique_ptr<msg> packet)
{
    if (!packet) return 0;
    // A transport would queue the data for a connection that can never carry it.
    if (auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy")); phy && phy->refusesSends()) return 0;
    // Data for a connection of the own engine waits in its record until the engine sends it.
    if (const int engine = engineSendDown(*packet); engine >= 0) return engine;
    completeAddresses(*packet);
    const bool accepted = isPhyOsTransport(this) ? osSendDown(*packet) : lwipSendDown(*packet);
    if (!accepted) return 0;
    countDown(*packet);
    return 1;
}

bool tcp::hasConnection(msg& packet)
{
    std::string key = packet.getAccessId().empty()
                          ? packet.getL3Destination() + "/" + packet.getL4Destination() + "-" + packet.getL3Source() +
                                "/" + packet.getL4Source()
                          : slashForm(packet.getAccessId());
    if (isPhyOsTransport(this)) {
        std::lock_guard g(socketLock);
        return socketBuffers.count(key) != 0;
    }
    lwipCore core;
    auto it = pcbTable.find(key);
    return it != pcbTable.end() && isLive(it->second) && lwipAccess::isEstablished(it->second);
}

std::string tcp::getConnectionKey()
{
    if (isPhyOsTransport(this)) {
        std::lock_guard g(socketLock);
        return socketBuffers.empty() ? std::string() : plusForm(socketBuffers.rbegin()->first);
    }
    lwipCore core;
    return isLive(currentPcb) && !lwipAccess::isListening(currentPcb) ? lwipKey(currentPcb, true) : std::string();
}

// ---- lifecycle --------------------------------------------------------------------------

bool tcp::init()
{
    {
        lwipCore core;
        if (isLive(currentPcb) && !lwipAccess::isListening(currentPcb)) lwipRelease(currentPcb, false);
        currentPcb = nullptr;
    }
    if (isPhyOsTransport(this) && !osSetup()) return false;
    reset();
    startEngineTick();
    return true;
}

void tcp::reset()
{
    setAccessId(std::string());
    {
        lwipCore core;
        // The connections are forgotten by name, not closed; the layer still owns them, so
        // closing the layer closes them.
        clearPcbTable();
        closeAfterSend.clear();
        pendingChunks.clear();
        openedUnder.clear();
        if (isLive(currentPcb)) lwipRelease(currentPcb, false);
        currentPcb = nullptr;
    }
    protocol::reset();
}

bool tcp::close()
{
    stopEngineTick();
    stopWorker();
    osCleanup();
    {
        lwipCore core;
        std::vector<tcp_pcb*> owned;
        for (auto& [pcb, record] : livePcbs) owned.push_back(record->pcb);
        for (tcp_pcb* pcb : owned) lwipRelease(pcb, false);
        currentPcb = nullptr;
        listenPcb = nullptr;
        clearPcbTable();
        closeAfterSend.clear();
        pendingChunks.clear();
        openedUnder.clear();
        backlog.clear();
    }
    protocol::close();
    return true;
}

bool tcp::terminate()
{
    lwipCore core;
    if (pcbTable.empty()) return false;
    std::set<tcp_pcb*> targets;
    for (auto& [key, pcb] : pcbTable)
        if (isLive(pcb)) targets.insert(pcb);
    for (tcp_pcb* pcb : targets) lwipRelease(pcb, true);
    return true;
}

// ---- commands ---------------------------------------------------------------------------

bool tcp::query(const std::vector<std::string>& wordsIn, std::string& result)
{
    std::vector<std::string> words = wordsIn;
    if (words.empty()) return protocol::query(wordsIn, result);
    const bool os = isPhyOsTransport(this);

    if (words.size() == 1 && words[0].find("Send") != std::string::npos) {
        size_t at = words[0].find("Send") + 5;
        words = {"Send", at < words[0].size() ? words[0].substr(at) : std::string()};
    }
    if (words[0] == "Send" && words.size() == 2) {
        if (os) return true;
        std::vector<uint8_t> bytes(words[1].size() / 2 + 1);
        int count = 0;
        if (!hexTextToBytes(words[1], bytes.data(), count)) return false;
        auto packet = std::make_unique<msg>();
        packet->setData(bytes.data(), count);
        packet->setBlankMacs(noL2Addresses);
        // Addressed to a connection of the own engine (the dash form of its key), the data
        // goes to that connection.
        if (!accessId.empty()) {
            for (const std::string& key : engineKeys()) {
                std::string dash = key;
                std::replace(dash.begin(), dash.end(), '/', '-');
                if (dash == accessId) packet->setAccessId(accessId);
            }
            // Addressed to an lwIP connection by the key its Connect answered (or its events
            // carry), the data goes on that connection whatever the layer's Dest_Port says.
            if (packet->getAccessId().empty()) {
                lwipCore core;
                if (pcbTable.count(slashForm(accessId))) packet->setAccessId(accessId);
            }
        }
        takeSendFailure();
        const bool sent = down(this, std::move(packet)) != 0;
        // A segment that lwIP queued while the link below could not send answers the link's
        // reason, as one that was refused at once.
        if (const std::string why = takeSendFailure(); !why.empty()) {
            log(3, "%s: not sent: %s", "tcp::query", why.c_str());
            result = "not sent: " + why;
            return false;
        }
        if (!sent) return false;
        result = "sent";
        return true;
    }

    if (words.size() == 1 && words[0].find("Connect") != std::string::npos) {
        size_t at = words[0].find("Connect") + 8;
        std::string argument = at < words[0].size() ? words[0].substr(at) : std::string();
        size_t blank = argument.find(' ');
        if (blank != std::string::npos)
            words = {"Connect", argument.substr(0, blank), argument.substr(blank + 1)};
        else
            words = {"Connect", argument};
    }
    if (words[0] == "Connect" && words.size() == 3) {
        // A port is a decimal number up to 65535; anything else is refused, never cut to 16 bits.
        const std::string& portText = words[2];
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos || std::atoi(portText.c_str()) > 65535) {
            log(3, "%s: port %s refused", "tcp::query", portText.c_str());
            return false;
        }
        result = "connecting to " + words[1] + ":" + words[2];
        if (os) return true;
        if (auto* phy = dynamic_cast<lowLevelIf*>(findLower("phy")); phy && phy->refusesSends()) {
            // No connection request could leave.
            result = "not sent: " + takeSendFailure();
            log(3, "%s: %s", "tcp::query", result.c_str());
            return false;
        }
        lwipCore core;
        tcp_pcb* pcb = currentPcb;
        // An unused connection may be reused; a live one is never connected again.
        if (!isLive(pcb) || !lwipAccess::isFresh(pcb) || openedUnder.count(pcb)) pcb = createLwipConnection(true);
        if (!pcb) {
            log(3, "%s: no lwIP connection left", "tcp::query");
            return true;
        }
        currentPcb = pcb;
        takeSendFailure();
        const bool opened = openLwipConnection(pcb, words[1], std::atoi(words[2].c_str()));
        // The connection request could not leave (an interface without a device).
        if (const std::string why = takeSendFailure(); !why.empty()) {
            log(3, "%s: not sent: %s", "tcp::query", why.c_str());
            result = "not sent: " + why;
            return false;
        }
        if (!opened) return true;
        openedUnder[pcb] = lwipKey(pcb, false);
        result = lwipKey(pcb, true);
        return true;
    }

    if (words[0] == "Listen") {
        if (os) {
            if (listenSocket < 0 || ::listen(listenSocket, SOMAXCONN) != 0) {
                log(3, "%s: error listening socket", "tcp::query");
                return true;
            }
            log(7, "%s: socket listen %d", "tcp::query", listenSocket);
            socketListening = true;
            wakeWorker();
            result = "listening";
            event("%s\n", "listening");
            return true;
        }
        lwipCore core;
        if (listenPcb) {
            result = "already listening";
            return true;
        }
        if (!startLwipListen()) {
            log(3, "%s: error listening", "tcp::query");
            return true;
        }
        result = "listening";
        event("%s\n", "listening");
        return true;
    }

    if (words[0] == "Disconnect" && (words.size() == 1 || words.size() == 2)) {
        if (os) return true;
        std::string key = words.size() == 2 ? words[1] : slashForm(accessId);
        lwipCore core;
        auto it = pcbTable.find(key);
        if (it == pcbTable.end()) {
            result = "none to disconnect";
            return true;
        }
        tcp_pcb* pcb = it->second;
        if (isLive(pcb))
            onLwipClosed(pcb);
        else
            unbindPcb(it);
        result = "disconnecting";
        return true;
    }

    if (words[0] == "Disconnect_All") {
        if (os) return true;
        lwipCore core;
        result = pcbTable.empty() ? "none to disconnect" : "all disconnected";
        std::set<tcp_pcb*> all;
        for (auto& [key, pcb] : pcbTable) all.insert(pcb);
        for (tcp_pcb* pcb : all) {
            if (isLive(pcb)) onLwipClosed(pcb);
        }
        clearPcbTable();
        return true;
    }

    return protocol::query(wordsIn, result);
}

// ---- parameters -------------------------------------------------------------------------

std::string tcp::get()
{
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    text += "read " + id + " OS_Transport " + (isPhyOsTransport(this) ? "1" : "0") + "\n";
    text += "read " + id + " Port " + getNameTail() + "\n";
    text += "set " + id + " Dest_Port " + std::to_string(destPort.load()) + "\n";
    text += "read " + id + " No_L2_Addresses " + (noL2Addresses ? "1" : "0");
    return text;
}

bool tcp::set(const std::string& key, const std::string& value)
{
    if (key == "No_L2_Addresses") {
        noL2Addresses = std::atoi(value.c_str()) != 0;
        return true;
    }
    if (key == "Dest_Port") {
        // A port out of range is refused (an error frame), never stored.
        int port = 0;
        if (!parsePortNumber(value, port)) return false;
        destPort = port;
        return true;
    }
    return protocol::set(key, value);
}

// ---- statistics ----------------------------------------------------------------------------

bool tcp::getStats(std::string& result, const std::string& statName)
{
    if (statName.empty()) {
        bool answered = protocol::getStats(result, statName);
        if (answered) {
            result += "\nState\nConnections";
            if (!engineKeys().empty()) result += "\nConnection_List";
        }
        return answered;
    }
    if (statName == "Connections") {
        lwipCore core;
        result = std::to_string(pcbTable.size());
        return true;
    }
    if (statName == "State") {
        lwipCore core;
        if (isLive(currentPcb)) {
            result = std::to_string(lwipAccess::state(currentPcb));
            return true;
        }
    }
    if (statName == "Connection_List") {
        std::string list;
        {
            lwipCore core;
            for (auto& [key, pcb] : pcbTable) list += (list.empty() ? "" : ",") + key;
        }
        // The own engine's connections follow, in the dash form of their keys.
        for (std::string key : engineKeys()) {
            std::replace(key.begin(), key.end(), '/', '-');
            list += (list.empty() ? "" : ",") + key;
        }
        if (!list.empty()) {
            result = list;
            return true;
        }
    }
    return protocol::getStats(result, statName);
}

// ---- addresses --------------------------------------------------------------------------

bool tcp::addressToString(std::span<const uint8_t> address, std::string& text)
{
    if (address.size() < 2) return false;
    text = std::to_string((unsigned(address[0]) << 8) | address[1]);
    return true;
}

bool tcp::stringToAddress(const std::string& text, std::span<uint8_t> address)
{
    if (address.size() < 2) return false;
    unsigned value = unsigned(std::strtoul(text.c_str(), nullptr, 10)) & 0xffff;
    address[0] = uint8_t(value >> 8);
    address[1] = uint8_t(value);
    return true;
}

} // namespace vq
