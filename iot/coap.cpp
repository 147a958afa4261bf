#include "iot/coap.h"

#include "core/eventTimer.h"
#include "core/util/addressText.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "framework/util/textFields.h"
#include "framework/util/urlText.h"
#include "net/ip.h"
#include "net/udp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace vq {

namespace {

// The values every coap layer of the process shares.
std::atomic<double> sharedAckTimeout{2.0};
std::atomic<double> sharedAckRandomFactor{1.5};
std::atomic<double> sharedMaxTransmit{4.0};

// Wire text for an event line: control characters become ".".
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return text;
}

std::string printed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// After "/" in a udp layer's instance name ("udp/5683"): its port; else 0.
int portOfUdpName(const std::string& name) {
    const size_t slash = name.find('/');
    return slash == std::string::npos ? 0 : std::atoi(name.c_str() + slash + 1);
}

} // namespace

coapTransmission coap::sharedTransmission() {
    return coapTransmission{sharedAckTimeout.load(), sharedAckRandomFactor.load(), sharedMaxTransmit.load()};
}

coap::coap(const std::string& forwardListIn) : protocol("coap"), forwardList(forwardListIn) {
    multiInstance = true;
}

coap::~coap() {
    std::lock_guard g(timerLock);
    if (tickTimer && timerId) tickTimer->removeEvent(timerId);
    timerId = 0;
}

protocol* coap::clone() { return new coap(); }

uint64_t coap::now() const { return tickCount64(); }

std::unique_ptr<coapEngine> coap::makeEngine() {
    coapEngine::hooks h;
    h.send = [this](const coapEndpoint& to, std::vector<uint8_t> datagram) {
        outbox.datagrams.emplace_back(to, std::move(datagram));
    };
    h.response = [this](const coapMessage& response) {
        const int cls = response.messageCode / 32, detail = response.messageCode % 32;
        uint32_t token = 0;
        if (response.token.size() >= 4)
            token = uint32_t(response.token[0]) << 24 | uint32_t(response.token[1]) << 16 |
                    uint32_t(response.token[2]) << 8 | response.token[3];
        if (cls != 2) {
            event("%s %08X %d.%02d \"Not Found\"\n", "response", token, cls, detail);
        } else if (response.payload.empty()) {
            event("%s %08X %d.%02d \"No Content\"\n", "response", token, cls, detail);
        } else {
            // With or without Content-Format: servers that leave it out (text is the default
            // representation) are answered as well.
            const std::string text(response.payload.begin(), response.payload.end());
            if (logs(7)) log(7, "%s: data [%s]", "coap::messageHandler", printable(text).c_str());
            event("%s %08X %d.%02d \"%s\"\n", "response", token, cls, detail, printable(text).c_str());
            outbox.upward.push_back(text);
        }
    };
    h.post = [this](coapEngine::resource& target, const std::string& payload) {
        if (target.forward) {
            outbox.upward.push_back(payload);
        } else {
            // A copy: a handler may hand or withdraw handlers on this thread.
            const auto handlers = writeHandlers;
            for (const auto& [owner, handler] : handlers) handler(&target, payload);
        }
    };
    auto engine = std::make_unique<coapEngine>(std::move(h));
    engine->transmission = sharedTransmission();
    return engine;
}

void coap::deliver() {
    {
        std::lock_guard g(lock);
        if (depth > 0 || draining) return;
        draining = true;
    }
    for (;;) {
        delivery taken;
        {
            std::lock_guard g(lock);
            std::swap(taken, outbox);
            if (taken.datagrams.empty() && taken.upward.empty()) {
                draining = false;
                return;
            }
        }
        ip* ipLayer = dynamic_cast<ip*>(findLower("ip"));
        for (auto& [to, datagram] : taken.datagrams) {
            auto packet = std::make_unique<msg>();
            std::string address = to.address;
            if (ipLayer) ipLayer->translateAddress(address);
            packet->setL3Destination(address);
            packet->setL4Destination(std::to_string(to.port));
            packet->setData(datagram.data(), int(datagram.size()));
            if (logs(7)) logHex(7, datagram.data(), int(datagram.size()), 0, 0);
            down(nullptr, std::move(packet));
        }
        for (const std::string& payload : taken.upward) {
            auto packet = std::make_unique<msg>();
            packet->setData(payload.data(), int(payload.size()));
            countUp(*packet);
            in(std::move(packet), false);
        }
    }
}

// ---- lifecycle ----------------------------------------------------------------------------

void coap::reset() {
    {
        std::lock_guard g(lock);
        sharedAckTimeout = ackTimeout;
        sharedAckRandomFactor = ackRandomFactor;
        sharedMaxTransmit = maxTransmit;
        if (context) context->dropRetransmissions();
        writeHandlers.clear();
    }
    protocol::reset();
}

bool coap::init() {
    reset();
    if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
        std::lock_guard g(timerLock);
        tickTimer = timer;
        timerId = timer->addEvent(1, tickMs, [](vq::event& e) {
            static_cast<coap*>(e.data)->onTimer();
            return true;
        }, this);
    }
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) {
        // Right above udp the layer is one of the All-CoAP-Nodes (RFC 7252 section 12.8).
        if (auto* udpLayer = dynamic_cast<udp*>(getLower()))
            udpLayer->joinGroup(ipLayer->isIPv6() ? allNodesIpv6 : allNodesIpv4);
        ipLayer->subscribeNewAddress(this);
    }
    return true;
}

bool coap::close() {
    {
        std::lock_guard g(timerLock);
        if (tickTimer && timerId) tickTimer->removeEvent(timerId);
        timerId = 0;
        tickTimer = nullptr;
    }
    return protocol::close();
}

void coap::onNotification(const std::string& name, protocol*, void*) {
    if (name != "NewAddress") return;
    protocol* udpLayer = findLower("udp");
    const int port = udpLayer ? portOfUdpName(udpLayer->getName()) : 0;
    protocol* ipLayer = findLower("ip");
    makeContext(ipLayer ? ipLayer->getName() : std::string(), port);
}

void coap::makeContext(const std::string&, int) {
    {
        held g(*this);
        if (context) formerContexts.push_back(std::move(context));
        context = makeEngine();
        registerForwards();
    }
    deliver();
}

void coap::registerForwards() {
    if (!context || forwardList.empty()) return;
    std::string field;
    const int count = strGetField(forwardList.c_str(), field, 1, ',', 0);
    for (int n = 1; n <= count; ++n) {
        strGetField(forwardList.c_str(), field, n, ',', 0);
        if (!field.empty()) context->addForward(field);
    }
}

void coap::onTimer() {
    {
        held g(*this);
        if (!context) return;
        context->transmission = sharedTransmission();
        context->tick(now());
        for (auto& former : formerContexts) former->tick(now());
    }
    deliver();
}

// ---- packets ------------------------------------------------------------------------------

int coap::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int coap::sendUp(msg& packet) {
    const int length = packet.getLength(-1);
    if (logs(8)) log(8, "%s: processing %d bytes", "coap::sendUp", length);
    if (logs(9) && length > 0) logHex(9, packet.getData(-1), length, 0, 0);
    {
        held g(*this);
        if (!context) return 2;
        event("%s %d\n", "up", length);
        coapEndpoint from{packet.getL3Source(), std::atoi(packet.getL4Source().c_str())};
        context->transmission = sharedTransmission();
        std::string to = packet.getL3Destination();
        for (char& c : to) c = char(std::tolower(static_cast<unsigned char>(c)));
        const bool toGroup = to == allNodesIpv4 || to == allNodesIpv6;
        if (length > 0)
            context->receive(from, std::span<const uint8_t>(packet.getData(-1), size_t(length)), now(), toGroup);
    }
    deliver();
    return 2;
}

int coap::sendDown(std::unique_ptr<msg> packet) {
    protocol* below = getLower();
    if (!below || !packet) return 0;
    const int length = packet->getLength(-1);
    if (logs(8)) log(8, "%s: processing %d bytes", "coap::sendDown", length);
    if (logs(9) && length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    event("%s %d\n", "down", length);
    return below->down(this, std::move(packet));
}

bool coap::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool coap::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

// "coap" takes its forward list as the fourth word; an empty list is written as "".
std::string coap::getDefinition() {
    std::string list;
    {
        std::lock_guard g(lock);
        list = forwardList;
    }
    return newCommandPrefix() + " " + idOf() + " coap " + commandWord(list);
}

// ---- for the layers above -----------------------------------------------------------------

bool coap::isReady() {
    std::lock_guard g(lock);
    return context != nullptr;
}

coap::resourceHandle coap::addResource(const std::string& name, const std::string& value, bool writable) {
    std::lock_guard g(lock);
    if (!context) return nullptr;
    return context->addResource(name, value, writable);
}

bool coap::updateResource(resourceHandle resource, const std::string& value, bool notify) {
    bool posting = false;
    std::string target;
    {
        held g(*this);
        auto* handle = static_cast<coapEngine::resource*>(resource);
        coapEngine* owner = context && context->owns(handle) ? context.get() : nullptr;
        for (auto& former : formerContexts)
            if (!owner && former->owns(handle)) owner = former.get();
        if (!owner) return false;
        owner->transmission = sharedTransmission();
        owner->updateResource(handle, value, notify, now());
        posting = postReadouts && !url.empty();
        target = url;
    }
    deliver();
    if (posting) {
        std::string ignored;
        query({"PostConfirmable", target, value}, ignored);
    }
    return true;
}

void coap::setWriteHandler(writeHandlerFn handler, const void* owner) {
    std::lock_guard g(lock);
    std::erase_if(writeHandlers, [owner](const auto& entry) { return entry.first == owner; });
    if (handler) writeHandlers.emplace_back(owner, std::move(handler));
}

// ---- parameters and queries ---------------------------------------------------------------

std::string coap::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    std::lock_guard g(lock);
    const bool serving = context && context->resourceCount() > 0;
    text += "read " + id + " Resources " + (serving ? "1" : "0") + "\n";
    text += "set " + id + " Ack_Timeout " + printed(ackTimeout) + "\n";
    text += "set " + id + " Ack_Random_Factor " + printed(ackRandomFactor) + "\n";
    text += "set " + id + " Post_Readouts " + (postReadouts ? "1" : "0") + "\n";
    text += "set " + id + " Url " + url + "\n";
    text += "read " + id + " Forward_List " + forwardList + "\n";
    text += "set " + id + " Max_Transmit " + printed(maxTransmit);
    return text;
}

bool coap::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    const double number = std::strtod(value.c_str(), nullptr);
    std::lock_guard g(lock);
    if (key == "Ack_Timeout") {
        ackTimeout = number;
        sharedAckTimeout = number;
    } else if (key == "Ack_Random_Factor") {
        ackRandomFactor = number;
        sharedAckRandomFactor = number;
    } else if (key == "Max_Transmit") {
        maxTransmit = number;
        sharedMaxTransmit = number;
    } else if (key == "Post_Readouts") {
        postReadouts = number != 0;
    } else if (key == "Url") {
        url = value;
    } else if (key == "Forward_List") {
        forwardList = value;
        registerForwards();
    } else if (key == "Resources") {
        // read-only
    } else {
        return protocol::set(key, value);
    }
    return true;
}

bool coap::query(const std::vector<std::string>& words, std::string& result) {
    if (words.empty()) return protocol::query(words, result);
    struct command {
        const char* word;
        size_t count;
        uint8_t method;
        bool confirmable;
        coapEngine::observeMode observe;
    };
    using mode = coapEngine::observeMode;
    static const command commands[] = {
        {"GetConfirmable", 2, coapMessage::get, true, mode::none},
        {"GetNonConfirmable", 2, coapMessage::get, false, mode::none},
        {"GetConfirmableObserve", 2, coapMessage::get, true, mode::registration},
        {"GetNonConfirmableObserve", 2, coapMessage::get, false, mode::registration},
        {"GetConfirmableCancel", 3, coapMessage::get, true, mode::deregistration},
        {"GetNonConfirmableCancel", 3, coapMessage::get, false, mode::deregistration},
        {"PostConfirmable", 3, coapMessage::post, true, mode::none},
        {"PostNonConfirmable", 3, coapMessage::post, false, mode::none},
    };
    const command* chosen = nullptr;
    for (const command& c : commands)
        if (strCompareNoCase(words[0].c_str(), c.word) == 0 && words.size() == c.count) chosen = &c;
    if (!chosen) return protocol::query(words, result);

    std::string scheme, user, host, path, params;
    int port = defaultPort;
    splitUrl(words[1].c_str(), scheme, user, host, path, port, params, defaultPort);
    const bool cancel = chosen->observe == mode::deregistration;
    const std::string tokenText = cancel ? words[2] : std::string();
    const std::string payload = chosen->method == coapMessage::post ? words[2] : std::string();

    uint32_t token = 0;
    bool ipv6 = false;
    {
        held g(*this);
        if (context && isAddressWithPort(host.c_str(), ipv6)) {
            uint32_t given = 0;
            if (cancel) given = uint32_t(std::strtoul(tokenText.c_str(), nullptr, 16));
            context->transmission = sharedTransmission();
            token = context->sendRequest(chosen->method, chosen->confirmable, chosen->observe, cancel ? &given : nullptr,
                                         payload, coapEndpoint{host, port}, path, now());
            event("%s %s %s\n", "request", printable(tokenText).c_str(), printable(path).c_str());
        }
    }
    deliver();
    if (token == 0) {
        result = "failed";
        return false;
    }
    char tokenHex[16];
    std::snprintf(tokenHex, sizeof tokenHex, "%08X", token);
    result = words[0] + " " + tokenHex + " (\"" + words[1] + "\")";
    return true;
}

} // namespace vq
