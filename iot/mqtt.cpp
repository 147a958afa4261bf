#include <arpa/inet.h>   // the system's socket headers before lwIP's

#include "iot/mqtt.h"

#include "applayers/tls.h"
#include "applayers/tlsInfo.h"
#include "core/eventTimer.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/safePath.h"
#include "core/util/textTokens.h"
#include "framework/util/addresses.h"
#include "iot/mqttTransport.h"
#include "link/lowLevelIf.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/tcpLwipAccess.h"

#include "lwip/apps/mqtt.h"
#include "lwip/apps/mqtt_priv.h"
#include "lwip/ip_addr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// Added to the tcp layer's port to form a client's local port; one for the whole process.
std::atomic<int> localPortCounter{1};

std::string upToZero(const char* data, size_t length) {
    const void* zero = std::memchr(data, 0, length);
    return std::string(data, zero ? static_cast<const char*>(zero) - data : length);
}

// Wire text for an event line: control characters become ".".
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return text;
}

mqtt* layerOf(void* arg) { return static_cast<mqtt*>(arg); }

// The words of a query: a command that came as one word (as a script sends it) is split at
// blanks, double quotes grouping a word.
std::vector<std::string> queryWords(const std::vector<std::string>& words) {
    if (words.size() != 1) return words;
    std::string word;
    const int count = getToken(words[0].c_str(), word, 1, ' ', '"');
    std::vector<std::string> split(size_t(std::max(count, 0)));
    for (int i = 1; i <= count; ++i) getToken(words[0].c_str(), split[size_t(i) - 1], i, ' ', '"');
    return split;
}

// A certificate or key file of the tls layer: the name as it stands, else its file-name part,
// lower-cased, in the private temporary folder. Empty when neither opens.
std::string readTlsFile(const std::string& name) {
    if (name.empty()) return {};
    std::string text = readWholeFile(name);
    if (!text.empty()) return text;
    std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string path, error;
    if (base.empty() || !resolvePathInFolder(base, getTempFolder(), path, error)) return {};
    return readWholeFile(path);
}

void connectionCallback(mqtt_client_t*, void* arg, mqtt_connection_status_t status) {
    layerOf(arg)->onConnection(int(status));
}
void requestCallback(void* arg, err_t result) { layerOf(arg)->onRequest(int(result)); }
void incomingPublishCallback(void* arg, const char* topic, u32_t) { layerOf(arg)->onIncomingPublish(topic); }
void incomingDataCallback(void* arg, const u8_t* data, u16_t length, u8_t flags) {
    layerOf(arg)->onIncomingData(data, length, flags);
}

} // namespace

mqtt::mqtt() : protocol("mqtt"), broker("Velotra Quillmar mqtt broker 1.0") {
    multiInstance = true;
    {
        lwipCore core;
        client = mqtt_client_new();
    }
    transportConfig = new altcp_tls_config();
}

void mqtt::leaveNotifications() {
    if (listenedTcp && protocol::findByInstance(listenedTcpNumber) == listenedTcp) {
        unsubscribe("Connected", listenedTcp);
        unsubscribe("Disconnected", listenedTcp);
    }
    listenedTcp = nullptr;
    if (followedTls && protocol::findByInstance(followedTlsNumber) == followedTls) unsubscribe("Negotiated", followedTls);
    followedTls = nullptr;
}

mqtt::~mqtt() {
    leaveNotifications();
    {
        std::lock_guard g(timerLock);
        if (tickTimer && timerId) tickTimer->removeEvent(timerId);
        timerId = 0;
    }
    {
        lwipCore core;
        if (client) {
            mqtt_set_inpub_callback(client, nullptr, nullptr, nullptr);
            mqtt_disconnect(client);
            mqtt_client_free(client);
            client = nullptr;
        }
    }
    delete transportConfig;
}

protocol* mqtt::clone() { return new mqtt(); }

void mqtt::reset() {
    connected = false;
    connectPending = false;
    retryAt = 0;
    heldBack = false;
    {
        std::lock_guard g(settingsLock);
        messageHandlers.clear();
        topicProviders.clear();
        config.persistence = 0;
        config.keepAlive = 20;
        config.cleanSession = true;
    }
    protocol::reset();
}

mqtt::settings mqtt::copySettings() {
    std::lock_guard g(settingsLock);
    return config;
}

// ---- lifecycle ----------------------------------------------------------------------------

bool mqtt::init() {
    layerTransport = isPhyOsTransport(this);
    reset();
    {
        lwipCore core;
        brokerAddress.clear();
    }
    if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
        std::lock_guard g(timerLock);
        tickTimer = timer;
        timerId = timer->addEvent(1, tickMs, [](vq::event& e) {
            static_cast<mqtt*>(e.data)->tick();
            return true;
        }, this);
    }
    if (protocol* t = findLower("tls"); t && layerTransport) {
        subscribe("Negotiated", t);
        followedTls = t;
        followedTlsNumber = t->getInstanceId();
    }
    return true;
}

bool mqtt::postInit(protocol* self) {
    auto* t = dynamic_cast<tcp*>(findLower("tcp"));
    if (t && copySettings().broker) {
        std::string result;
        t->query({"Listen"}, result);
        subscribe("Connected", t);
        subscribe("Disconnected", t);
        listenedTcp = t;
        listenedTcpNumber = t->getInstanceId();
    }
    return protocol::postInit(self);
}

bool mqtt::close() {
    {
        std::lock_guard g(settingsLock);
        config.enablePublish = false;
        config.enableSubscribe = false;
    }
    {
        lwipCore core;
        if (client) mqtt_disconnect(client);
    }
    {
        std::lock_guard g(timerLock);
        if (tickTimer && timerId) tickTimer->removeEvent(timerId);
        timerId = 0;
        tickTimer = nullptr;
    }
    leaveNotifications();
    return protocol::close();
}

// ---- parameters ---------------------------------------------------------------------------

std::string mqtt::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    const settings s = copySettings();
    auto line = [&](const char* access, const char* name, const std::string& value) {
        text += std::string(access) + " " + id + " " + name + " " + value + "\n";
    };
    line("set", "Url", s.url);
    line("set", "ClientId", s.clientId);
    line("set", "Username", s.username);
    line("set", "Topic", s.topic);
    line("hidden", "Password", "");   // never listed
    line("set", "Enable_Publish", s.enablePublish ? "1" : "0");
    line("set", "Enable_Subscribe", s.enableSubscribe ? "1" : "0");
    line("set", "Broker", s.broker ? "1" : "0");
    line("set", "KeepAlive_Interval", std::to_string(s.keepAlive));
    line("set", "QoS", std::to_string(s.qos));
    line("set", "Retain", std::to_string(s.retain));
    line("set", "Persistence", std::to_string(s.persistence));
    line("read", "Status", isConnected() ? "1" : "0");   // read-only: a "read" line, as the saver takes it
    return text;
}

bool mqtt::set(const std::string& key, const std::string& value) {
    const int number = std::atoi(value.c_str());
    std::lock_guard g(settingsLock);
    if (key == "Url")
        config.url = value;
    else if (key == "ClientId")
        config.clientId = value;
    else if (key == "Username")
        config.username = value;
    else if (key == "Password")
        config.password = value;
    else if (key == "Topic")
        config.topic = value;
    else if (key == "QoS")
        config.qos = uint8_t(number);
    else if (key == "Retain")
        config.retain = uint8_t(number);
    else if (key == "KeepAlive_Interval")
        config.keepAlive = number;
    else if (key == "Clean_Session")
        config.cleanSession = number != 0;
    else if (key == "Persistence")
        config.persistence = number;
    else if (key == "Enable_Publish")
        config.enablePublish = number != 0;
    else if (key == "Enable_Subscribe")
        config.enableSubscribe = number != 0;
    else if (key == "Broker")
        config.broker = number != 0;
    else
        return protocol::set(key, value);
    return true;
}

bool mqtt::isConnected() {
    lwipCore core;
    return client && mqtt_client_is_connected(client);
}

uint64_t mqtt::brokerDropped() {
    std::lock_guard g(brokerLock);
    return broker.droppedMessages();
}

namespace {

template <typename Fn>
void setOwned(std::vector<std::pair<const void*, Fn>>& list, Fn callback, const void* owner) {
    std::erase_if(list, [owner](const auto& entry) { return entry.first == owner; });
    if (callback) list.emplace_back(owner, std::move(callback));
}

} // namespace

void mqtt::setMessageHandler(messageHandlerFn handler, const void* owner) {
    std::lock_guard g(settingsLock);
    setOwned(messageHandlers, std::move(handler), owner);
}

void mqtt::setTopicProvider(topicProviderFn provider, const void* owner) {
    std::lock_guard g(settingsLock);
    setOwned(topicProviders, std::move(provider), owner);
}

// ---- queries ------------------------------------------------------------------------------

void mqtt::splitUrl(const std::string& url, std::string& host, int& port) {
    port = defaultPort;
    host = url;
    if (!url.empty() && url[0] == '[') {
        const size_t close = url.find(']');
        if (close == std::string::npos) {
            host = url.substr(1);
            return;
        }
        host = url.substr(1, close - 1);
        const size_t colon = url.find(':', close);
        if (colon != std::string::npos) port = std::atoi(url.c_str() + colon + 1);
        return;
    }
    const size_t colon = url.find(':');
    if (colon != std::string::npos && url.find(':', colon + 1) == std::string::npos) {
        host = url.substr(0, colon);
        port = std::atoi(url.c_str() + colon + 1);
    }
}

bool mqtt::query(const std::vector<std::string>& wordsIn, std::string& result) {
    const std::vector<std::string> words = queryWords(wordsIn);
    if (words.empty()) return protocol::query(wordsIn, result);
    const std::string& name = words[0];
    // A refusal is a failed query, so that the agent frames it as an error.
    auto answer = [&result](bool ok) {
        result = ok ? "ok" : "error";
        return ok;
    };
    if (name == "Connect") {
        if (words.size() > 6) return answer(false);
        heldBack = false;
        return answer(connect(words));
    }
    if (name == "Disconnect") {
        if (words.size() != 1) return answer(false);
        heldBack = true;   // first, so that a tick in between starts nothing
        {
            lwipCore core;
            mqtt_disconnect(client);   // which reports nothing
        }
        connected = false;
        connectPending = false;
        return answer(true);
    }
    if (name == "Subscribe" || name == "Unsubscribe") {
        if (words.size() < 2) return answer(false);
        const bool subscribing = name == "Subscribe";
        const int qos = subscribing && words.size() >= 3 ? std::atoi(words[2].c_str()) : copySettings().qos;
        lwipCore core;
        const err_t err = mqtt_sub_unsub(client, words[1].c_str(), uint8_t(qos), requestCallback, this, subscribing);
        return answer(err == ERR_OK);
    }
    if (name == "Publish") {
        if (words.size() < 3) return answer(false);
        const int qos = words.size() >= 4 ? std::atoi(words[3].c_str()) : 0;
        const int retain = words.size() >= 5 ? std::atoi(words[4].c_str()) : 0;
        const std::string& message = words[2];
        if (message.size() > 0xffff) return answer(false);
        lwipCore core;
        const err_t err = mqtt_publish(client, words[1].c_str(), message.data(), u16_t(message.size()),
                                       uint8_t(qos), uint8_t(retain), requestCallback, this);
        return answer(err == ERR_OK);
    }
    return protocol::query(wordsIn, result);
}

bool mqtt::connect(const std::vector<std::string>& words) {
    settings s = copySettings();
    if (words.size() > 1) s.keepAlive = std::atoi(words[1].c_str());
    if (words.size() > 2) s.url = words[2];
    if (words.size() > 3) s.clientId = words[3];
    if (words.size() > 4) s.username = words[4];
    if (words.size() > 5) s.password = words[5];
    if (s.url.empty() || (!s.enablePublish && !s.enableSubscribe)) return false;
    if (s.clientId.size() > 0xffff || s.username.size() > 0xffff || s.password.size() > 0xffff) return false;

    std::string host;
    int port = defaultPort;
    splitUrl(s.url, host, port);
    auto* ipLayer = dynamic_cast<ip*>(findLower("ip"));
    if (!ipLayer && baseObject::getName() == "ip") ipLayer = dynamic_cast<ip*>(static_cast<protocol*>(this));
    const bool ipv6 = ipLayer && ipLayer->isIPv6();
    std::string address;
    if (!resolveHostName(host.c_str(), address, ipv6) || address.empty()) address = host;

    // A tls layer below: where the layer graph carries the connection, that layer encrypts it
    // and its "Negotiated" starts the exchange. On lwIP's own TCP the engine's connection runs
    // TLS itself with that layer's files; when they give no configuration, no connection rather
    // than credentials in clear.
    auto* secure = dynamic_cast<tls*>(findLower("tls"));
    std::string rootCa, key, cert;
    if (secure && !layerTransport) {
        rootCa = readTlsFile(secure->getChainFile());
        key = readTlsFile(secure->getKeyFile());
        cert = readTlsFile(secure->getCertFile());
    }

    int localPort = 0;
    if (auto* t = dynamic_cast<tcp*>(findLower("tcp"))) localPort = t->portFromName() + localPortCounter++;

    mqtt_connect_client_info_t info{};
    info.client_id = s.clientId.c_str();
    info.client_user = s.username.empty() ? nullptr : s.username.c_str();
    info.client_pass = s.password.empty() ? nullptr : s.password.c_str();
    info.keep_alive = u16_t(s.keepAlive);

    lwipCore core;
    transportUrl = s.url;
    brokerAddress = address;
    ip_addr_t remote{};
    if (!ipaddr_aton(address.c_str(), &remote)) ip_addr_set_zero(&remote);
    transportConfig->layer = this;
    transportConfig->layerTransport = layerTransport;
    ip_addr_set_zero(&transportConfig->localIp);
    if (ipLayer) {
        const std::string local = ipLayer->getName();
        if (!ipaddr_aton(local.c_str(), &transportConfig->localIp)) ip_addr_set_zero(&transportConfig->localIp);
    }
    transportConfig->localPort = uint16_t(localPort);
    mqttTransport::clearTls(*transportConfig);
    if (secure && !layerTransport) {
        std::string why;
        if (!mqttTransport::setTls(*transportConfig, rootCa, key, cert, host, why)) {
            log(3, "%s: no TLS towards the broker (%s)", "mqtt::connect", why.c_str());
            return false;
        }
    }
    info.tls_config = transportConfig;
    const err_t err = mqtt_client_connect(client, &remote, u16_t(port), connectionCallback, this, &info);
    if (err != ERR_OK) {
        log(4, "%s: the engine refused to connect to %s port %d (%d)", "mqtt::connect", address.c_str(), port, int(err));
        return false;
    }
    mqtt_set_inpub_callback(client, incomingPublishCallback, incomingDataCallback, this);
    // On kernel sockets the tcp layer holds the engine's bytes until its connection is up and
    // reports no outgoing connection: without a tls layer (whose "Negotiated" starts it) the
    // exchange starts now.
    if (layerTransport && !findLower("tls")) startExchange();
    return true;
}

// ---- engine reports -----------------------------------------------------------------------

void mqtt::onConnection(int status) {
    event("%s %d\n", "connected", status);
    connected = status == 0;
    if (status != 0) {
        // Refused, failed or ended: the layer tries again by itself after a while.
        connectPending = false;
        retryAt = tickCount64() + retryMs;
    }
}

void mqtt::connectByItself() {
    if (heldBack || tickCount64() < retryAt) return;
    // Pending before the engine can report: a failure it reports at once ends the state again.
    connectPending = true;
    if (!connect({"Connect"})) {
        connectPending = false;
        retryAt = tickCount64() + retryMs;
    }
}

void mqtt::onRequest(int result) { event("%s %d\n", "request", result); }

void mqtt::onIncomingPublish(const char* topic) {
    std::lock_guard g(settingsLock);
    lastTopic = topic ? topic : "";
}

void mqtt::onIncomingData(const uint8_t* data, size_t length, uint8_t flags) {
    const std::string text = upToZero(reinterpret_cast<const char*>(data), std::min<size_t>(length, 1023));
    event("%s %s %d\n", "data", printable(text).c_str(), int(flags));
    // A copy: a handler may hand or withdraw handlers on this thread.
    std::vector<std::pair<const void*, messageHandlerFn>> handlers;
    std::string topic;
    {
        std::lock_guard g(settingsLock);
        handlers = messageHandlers;
        topic = lastTopic;
    }
    for (const auto& [owner, handler] : handlers) handler(topic, text);
}

// ---- publishing ---------------------------------------------------------------------------

bool mqtt::publish(const std::string& topic, const std::string& message) {
    if (lower && lower->baseObject::getName() == "impair") {
        auto packet = std::make_unique<msg>();
        packet->setRedirect(1, std::make_shared<reDirInfo>(reDirInfo{topic, message}), this);
        if (lower) lower->down(this, std::move(packet));
        return true;
    }
    return publishNow(topic, message);
}

bool mqtt::publishNow(const std::string& topic, const std::string& message) {
    const settings s = copySettings();
    if (!s.enablePublish) return false;
    if (connected) {
        const std::string& to = s.topic.find("devices") != std::string::npos ? s.topic : topic;
        if (message.size() > 0xffff) return false;
        {
            lwipCore core;
            mqtt_publish(client, to.c_str(), message.data(), u16_t(message.size()), s.qos, s.retain,
                         requestCallback, this);
        }
        // With subscribing on, the tick still owes this connection its subscription and ends the
        // pending state itself once it has subscribed.
        if (!s.enableSubscribe) connectPending = false;
        return true;
    }
    if (!connectPending) connectByItself();
    return false;
}

int mqtt::sendDown(std::unique_ptr<msg> packet) {
    if (packet->redirectType() == 1) {
        auto info = std::static_pointer_cast<reDirInfo>(packet->getRedirectRecord());
        return info && publishNow(info->topic, info->message) ? 1 : 0;
    }
    const int length = packet->getLength(-1);
    const char* data = reinterpret_cast<const char*>(packet->getData(-1));
    const std::string text = data && length > 0 ? upToZero(data, size_t(length)) : std::string();
    return publish(copySettings().topic, text) ? 1 : 0;
}

// ---- the tick -----------------------------------------------------------------------------

void mqtt::tick() {
    {
        std::lock_guard g(brokerLock);
        broker.tick(tickCount64());
        takeBrokerOutput();
    }
    flushBrokerOutput();

    const settings s = copySettings();
    if (!s.enableSubscribe) return;
    if (!connected && !connectPending) {
        connectByItself();
        return;
    }
    if (!connected) return;
    const bool fresh = connectPending;
    connectPending = false;
    std::vector<std::pair<const void*, topicProviderFn>> providers;
    {
        std::lock_guard g(settingsLock);
        providers = topicProviders;
    }
    // Every topic the providers have left, at each tick of the connection: a gpio board or an
    // actuator above offers all its topics, and again when its list changes. At the start of a
    // connection Topic when no provider has one.
    std::vector<std::string> topics;
    bool provided = false;
    for (const auto& [owner, provider] : providers) {
        std::string topic;
        for (int n = 0; n < maxProvidedTopics && provider(topic); ++n) {
            provided = true;
            if (!topic.empty()) topics.push_back(topic);
            topic.clear();
        }
    }
    if (fresh && !provided && !s.topic.empty()) topics.push_back(s.topic);
    if (topics.empty()) return;
    lwipCore core;
    for (const std::string& topic : topics) mqtt_sub_unsub(client, topic.c_str(), s.qos, requestCallback, this, 1);
}

// ---- packets from below -------------------------------------------------------------------

int mqtt::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

bool mqtt::isOwnConnection(msg& packet) {
    void* connection = packet.getConnection();
    if (!transportPcb || !connection) return false;
    if (transportConnection) return connection == transportConnection;
    // Not named by the tcp layer yet: the first segment from the broker's address and port names it.
    std::string host;
    int port = defaultPort;
    splitUrl(transportUrl, host, port);
    if (brokerAddress.empty() || packet.getL3Source() != brokerAddress || packet.getL4Source() != std::to_string(port))
        return false;
    transportConnection = connection;
    return true;
}

void mqtt::startExchange() {
    if (!transportPcb || transportStarted) return;
    transportStarted = true;
    mqttTransport::connected(transportPcb);
}

int mqtt::sendUp(msg& packet) {
    if (layerTransport) {
        lwipCore core;
        if (isOwnConnection(packet)) {
            const int length = packet.getLength(-1);
            if (length > 0) mqttTransport::received(transportPcb, packet.getData(-1), size_t(length));
            return 2;
        }
    }
    if (copySettings().broker) brokerReceived(packet);
    return 1;
}

void mqtt::brokerReceived(msg& packet) {
    const void* connection = packet.getConnection();
    {
        std::lock_guard g(brokerLock);
        if (!broker.hasConnection(connection)) return;
        accessIds[connection] = packet.getAccessId();
        const int length = packet.getLength(-1);
        if (length > 0) broker.received(connection, packet.getData(-1), size_t(length), tickCount64());
        takeBrokerOutput();
    }
    flushBrokerOutput();
}

void mqtt::takeBrokerOutput() {
    for (auto& o : broker.takeOutput()) {
        auto id = accessIds.find(o.connection);
        if (id == accessIds.end()) continue;   // nothing received on it yet: nowhere to send
        brokerOutput.push_back(pendingWrite{id->second, std::move(o.bytes), o.close});
    }
}

void mqtt::flushBrokerOutput() {
    for (;;) {
        std::vector<pendingWrite> batch;
        {
            std::lock_guard g(brokerLock);
            if (draining || brokerOutput.empty()) return;
            draining = true;
            batch.swap(brokerOutput);
        }
        for (auto& w : batch) {
            if (!lower) break;
            auto packet = std::make_unique<msg>();
            packet->setData(w.bytes.data(), int(w.bytes.size()));
            packet->setAccessId(w.accessId);
            // The tcp layer closes the connection once what went before has been sent.
            if (w.close) packet->setEventText("terminate");
            if (lower) lower->down(this, std::move(packet));
        }
        std::lock_guard g(brokerLock);
        draining = false;
    }
}

void mqtt::onNotification(const std::string& name, protocol* source, void* data) {
    if (name == "Negotiated") {
        // Only the tls layer's client side is the engine's connection; a client of this layer's
        // broker negotiating through it starts nothing here.
        auto* session = static_cast<tlsInfo*>(data);
        if (!session || !session->isClient()) return;
        lwipCore core;
        startExchange();
        return;
    }
    if (name != "Connected" && name != "Disconnected") return;
    if (layerTransport && source == findLower("tcp")) {
        lwipCore core;
        if (name == "Connected" && transportPcb && !transportConnection) {
            // The connection this layer opened towards the broker: the tcp layer names it as the
            // one it works on now.
            std::string host;
            int port = defaultPort;
            splitUrl(transportUrl, host, port);
            const std::string key = static_cast<tcp*>(source)->getConnectionKey();
            const std::string tail = "-" + brokerAddress + "+" + std::to_string(port);
            if (key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0) {
                transportConnection = data;
                if (!findLower("tls")) startExchange();
                return;
            }
        } else if (name == "Disconnected" && transportPcb && data == transportConnection) {
            transportConnection = nullptr;
            mqttTransport::closed(transportPcb);
            return;
        }
    }
    {
        std::lock_guard g(brokerLock);
        if (name == "Connected") {
            broker.connected(data);
            accessIds.erase(data);
        } else {
            broker.disconnected(data);
            takeBrokerOutput();
            accessIds.erase(data);
        }
    }
    flushBrokerOutput();
}

// ---- the layer-graph transport ------------------------------------------------------------

void mqtt::openTransport(altcp_pcb* pcb) {
    transportPcb = pcb;
    transportConnection = nullptr;
    transportStarted = false;
    sendToBroker(nullptr, 0);
}

void mqtt::transportClosed(altcp_pcb* pcb) {
    if (transportPcb == pcb) {
        transportPcb = nullptr;
        transportConnection = nullptr;
        transportStarted = false;
    }
}

void mqtt::sendToBroker(const uint8_t* bytes, size_t count) {
    auto packet = std::make_unique<msg>();
    packet->setData(bytes, int(count));
    if (!transportUrl.empty()) {
        std::string host;
        int port = defaultPort;
        splitUrl(transportUrl, host, port);
        if (brokerAddress.empty() && (!resolveHostName(host.c_str(), brokerAddress, false) || brokerAddress.empty()))
            brokerAddress = host;
        packet->setL3Destination(brokerAddress);
        packet->setL4Destination(std::to_string(port));
    }
    if (auto* t = dynamic_cast<tcp*>(findLower("tcp"))) {
        if (protocol* ipLayer = t->findIp()) packet->setL3Source(ipLayer->getName());
        const std::string name = t->getName();
        if (const size_t slash = name.find('/'); slash != std::string::npos) packet->setL4Source(name.substr(slash + 1));
    }
    if (lower) lower->down(this, std::move(packet));
}

// ---- the rest of the slots ----------------------------------------------------------------

bool mqtt::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool mqtt::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string mqtt::getDefinition() { return newCommandPrefix() + " " + idOf() + " mqtt"; }

} // namespace vq
