#include "iot/io.h"

#include "core/eventTimer.h"
#include "core/util/textTokens.h"
#include "iot/coap.h"
#include "iot/deviceNumbers.h"
#include "iot/mqtt.h"
#include "net/ip.h"

#include <cstdlib>

namespace vq {

namespace {

// The words of a query; a command line that came as one word is split at blanks.
std::vector<std::string> commandWords(const std::vector<std::string>& words) {
    std::vector<std::string> split = words;
    int count = int(split.size());
    splitCommandLine(count, split);
    split.resize(size_t(count));
    return split;
}

// A port word: its decimal number (0 without digits); false when it is not a port of the board.
bool readPort(const std::string& text, int& port) {
    long long number = 0;
    if (!readDecimal(text, 0, io::portCount - 1, number)) return false;
    port = int(number);
    return true;
}

// The request path without its leading character and its query part.
std::string reducedPath(const std::string& path) {
    std::string result = path.empty() ? path : path.substr(1);
    const size_t question = result.find('?');
    if (question != std::string::npos) result.resize(question);
    return result;
}

std::string portName(int port) { return "port_" + std::to_string(port); }

} // namespace

// ---- shared state -------------------------------------------------------------------------

std::shared_ptr<portAccess> io::state::currentAccess() {
    std::lock_guard g(stateLock);
    return access;
}

int io::state::portOfResource(void* resource) {
    if (!resource) return -1;
    for (size_t i = 0; i < portResources.size(); ++i)
        if (portResources[i] == resource) return int(i);
    return -1;
}

void io::state::onResourceWrite(void* resource, const std::string& payload) {
    std::shared_ptr<portAccess> a;
    int port;
    {
        std::lock_guard g(stateLock);
        port = portOfResource(resource);
        a = access;
    }
    if (port < 0) return;
    a->portWrite(port, payload == "1" ? 1 : 0);
}

bool io::state::nextSubscription(std::string& topic) {
    std::lock_guard g(stateLock);
    if (pendingSubscriptions.empty()) return false;
    topic = portName(pendingSubscriptions.back());
    pendingSubscriptions.pop_back();
    return true;
}

void io::state::onMqttMessage(const std::string& topic, const std::string& payload) {
    const int port = portAfterUnderscore(topic);
    if (port < 0) return;
    currentAccess()->portWrite(port, payload.compare(0, 1, "1") == 0 ? 1 : 0);
}

int io::portAfterUnderscore(const std::string& text) {
    const size_t underscore = text.find('_');
    int port = -1;
    if (underscore == std::string::npos || !readPort(text.substr(underscore + 1), port)) return -1;
    return port;
}

// ---- layer --------------------------------------------------------------------------------

io::io() : protocol("gpio") { s->access = std::make_shared<portAccess>(); }

io::~io() {
    stopTimer();
    withdrawCallbacks();
    interruptWorkers.joinAll();
    if (followedIp && protocol::findByInstance(followedIpNumber) == followedIp) unsubscribe("NewAddress", followedIp);
}

void io::setPortAccess(std::shared_ptr<portAccess> access) {
    if (!access) return;
    std::lock_guard g(s->stateLock);
    s->access = std::move(access);
}

std::vector<int> io::inputList() {
    std::lock_guard g(s->stateLock);
    return s->inputPorts;
}

std::vector<int> io::outputList() {
    std::lock_guard g(s->stateLock);
    return s->outputPorts;
}

protocol* io::clone() {
    auto* copy = new io();
    std::lock_guard g(s->stateLock);
    copy->s->access = s->access;
    copy->s->inputPorts = s->inputPorts;
    copy->s->outputPorts = s->outputPorts;
    copy->s->pwmPeriod = s->pwmPeriod;
    return copy;
}

void io::reset() {
    std::lock_guard g(s->stateLock);
    s->portLevels.resize(portCount, 2);
    s->portResources.resize(portCount, nullptr);
}

bool io::init() {
    reset();
    startTimer();
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) {
        followedIp = ipLayer;
        followedIpNumber = ipLayer->getInstanceId();
        ipLayer->subscribeNewAddress(this);
    }
    return true;
}

void io::startTimer() {
    stopTimer();
    if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
        std::lock_guard g(timerLock);
        tickTimer = timer;
        timerId = timer->addEvent(1, scanMs, [](vq::event& e) {
            static_cast<io*>(e.data)->onTimer();
            return true;
        }, this);
    }
}

void io::stopTimer() {
    std::lock_guard g(timerLock);
    if (tickTimer && timerId) tickTimer->removeEvent(timerId);
    timerId = 0;
    tickTimer = nullptr;
}

bool io::close() {
    stopTimer();
    std::shared_ptr<portAccess> a;
    std::vector<int> inputs, outputs;
    {
        std::lock_guard g(s->stateLock);
        a = s->access;
        inputs = s->inputPorts;
        outputs = s->outputPorts;
    }
    for (int port : inputs) a->portDisable(port);
    for (int port : outputs) a->portDisable(port);
    a->interruptDetach(-1);
    interruptWorkers.joinAll();
    withdrawCallbacks();
    return protocol::close();
}

void io::onTimer() { scanPorts(); }

void io::onNotification(const std::string& name, protocol*, void*) {
    if (name != "NewAddress") return;
    std::shared_ptr<portAccess> a;
    std::vector<int> inputs, outputs;
    {
        std::lock_guard g(s->stateLock);
        a = s->access;
        inputs = s->inputPorts;
        outputs = s->outputPorts;
    }
    for (int port : inputs) {
        a->portEnable(port);
        a->portSetDirection(port, 0);
    }
    for (int port : outputs) {
        a->portEnable(port);
        a->portSetDirection(port, 1);
    }
    if (findLower("mqtt")) {
        std::lock_guard g(s->stateLock);
        s->pendingSubscriptions = outputs;
    }
    scanPorts();
}

// ---- the scan -----------------------------------------------------------------------------

// Under scanLock the levels are compared and the resources made and handed callbacks (which
// takes the coap layer's lock only); the notifications and publications, which send, go out
// after it is released: the ip layer may announce a new address on lwIP's thread, holding
// lwIP's core lock, while a timer scan is sending.
void io::scanPorts() {
    auto* c = dynamic_cast<coap*>(findLower("coap"));
    auto* m = dynamic_cast<mqtt*>(findLower("mqtt"));
    const bool coapReady = c && c->isReady();
    struct report {
        int port;
        std::string text;
        void* resource;   // to update; null when it was made now or there is none
    };
    std::vector<report> reports;
    {
        std::lock_guard scan(scanLock);
        std::shared_ptr<portAccess> a;
        std::vector<int> inputs, outputs;
        {
            std::lock_guard g(s->stateLock);
            a = s->access;
            inputs = s->inputPorts;
            outputs = s->outputPorts;
        }
        for (int port : inputs) {
            const int value = a->portRead(port);
            if (value == -1) continue;
            const int level = value != 0 ? 1 : 0;
            void* resource;
            {
                std::lock_guard g(s->stateLock);
                if (s->portLevels[size_t(port)] == level) continue;
                s->portLevels[size_t(port)] = level;
                resource = s->portResources[size_t(port)];
            }
            report r{port, std::to_string(value), resource};
            if (coapReady && !resource) {
                void* handle = c->addResource(portName(port), r.text, false);
                std::lock_guard g(s->stateLock);
                s->portResources[size_t(port)] = handle;
            }
            reports.push_back(std::move(r));
        }
        if (coapReady) {
            for (int port : outputs) {
                {
                    std::lock_guard g(s->stateLock);
                    if (s->portResources[size_t(port)]) continue;
                }
                void* handle = c->addResource(portName(port), std::string(), true);
                std::lock_guard g(s->stateLock);
                s->portResources[size_t(port)] = handle;
            }
        }
        handCallbacks(coapReady ? c : nullptr, m);
    }
    for (const report& r : reports) {
        if (coapReady && r.resource) c->updateResource(r.resource, r.text, true);
        if (m && !m->publish(portName(r.port), r.text)) {
            std::lock_guard g(s->stateLock);
            s->portLevels[size_t(r.port)] = 2;
        }
    }
    // A connection of the mqtt layer that came up since the last scan subscribes to every output
    // port (again, after a reconnect).
    if (m) {
        const bool up = m->isConnected();
        std::lock_guard g(s->stateLock);
        if (up && !s->mqttConnected) s->pendingSubscriptions = s->outputPorts;
        s->mqttConnected = up;
    }
}

// Caller holds scanLock. The callbacks hold the shared state only, never the layer.
void io::handCallbacks(coap* c, mqtt* m) {
    if (c) {
        std::shared_ptr<state> shared = s;
        c->setWriteHandler([shared](void* resource, const std::string& payload) {
            shared->onResourceWrite(resource, payload);
        }, this);
        handlerCoap = c;
        handlerCoapNumber = c->getInstanceId();
    }
    if (m) {
        std::shared_ptr<state> shared = s;
        m->setTopicProvider([shared](std::string& topic) { return shared->nextSubscription(topic); }, this);
        m->setMessageHandler([shared](const std::string& topic, const std::string& payload) {
            shared->onMqttMessage(topic, payload);
        }, this);
        handlerMqtt = m;
        handlerMqttNumber = m->getInstanceId();
    }
}

// Takes the callbacks back from the layers that were given them, while those still exist
// (instance numbers are never reused).
void io::withdrawCallbacks() {
    std::lock_guard scan(scanLock);
    if (handlerCoap && protocol::findByInstance(handlerCoapNumber) == handlerCoap) handlerCoap->setWriteHandler(nullptr, this);
    if (handlerMqtt && protocol::findByInstance(handlerMqttNumber) == handlerMqtt) {
        handlerMqtt->setTopicProvider(nullptr, this);
        handlerMqtt->setMessageHandler(nullptr, this);
    }
    handlerCoap = nullptr;
    handlerMqtt = nullptr;
}

void io::onResourceWrite(void* resource, const std::string& payload) { s->onResourceWrite(resource, payload); }

bool io::nextSubscription(std::string& topic) { return s->nextSubscription(topic); }

void io::onMqttMessage(const std::string& topic, const std::string& payload) { s->onMqttMessage(topic, payload); }

void io::onInterrupt(int value) { event("%s %d\n", "input", value); }

// ---- page and form ------------------------------------------------------------------------

std::string io::buildPage(const std::string& path) {
    const std::string wanted = reducedPath(path);
    std::lock_guard g(s->stateLock);
    if (wanted == "index.html") {
        std::string page;
        for (int port : s->inputPorts) {
            const std::string n = std::to_string(port);
            page += "get <a href=\"port_" + n + "\">port " + n + "</a><br>\n";
        }
        for (int port : s->outputPorts) {
            const std::string n = std::to_string(port);
            page += "<form action=\"port_" + n + "\" method=\"post\">set port " + n +
                    " value: <input type=\"text\" name=\"value\"><input type=\"submit\" value=\"set\"></form>\n";
        }
        return page;
    }
    const int port = portAfterUnderscore(wanted);
    if (port < 0) return std::string();
    for (int input : s->inputPorts)
        if (input == port) return s->portLevels.size() > size_t(port) && s->portLevels[size_t(port)] == 1 ? "1" : "0";
    return std::string();
}

bool io::handleForm(const std::string& path, const std::string& body) {
    const int port = portAfterUnderscore(reducedPath(path));
    if (port < 0) return false;
    std::shared_ptr<portAccess> a;
    {
        std::lock_guard g(s->stateLock);
        bool output = false;
        for (int p : s->outputPorts) output = output || p == port;
        if (!output) return false;
        a = s->access;
    }
    a->portWrite(port, body.find("=1") != std::string::npos ? 1 : 0);
    return true;
}

// ---- parameters and queries ---------------------------------------------------------------

std::string io::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    std::lock_guard g(s->stateLock);
    text += "set " + getId() + " PWM_Period " + std::to_string(s->pwmPeriod);
    return text;
}

bool io::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    if (key == "PWM_Period") {
        long long period = 0;
        if (!readDecimal(value, INT32_MIN, INT32_MAX, period)) return false;
        std::lock_guard g(s->stateLock);
        s->pwmPeriod = int32_t(period);
        return true;
    }
    if (key == "Input_Port_List" || key == "Output_Port_List") {
        std::vector<int> ports;
        std::string item;
        const int count = getToken(value.c_str(), item, 0, ',', 0);
        for (int n = 1; n <= count; ++n) {
            getToken(value.c_str(), item, n, ',', 0);
            const size_t at = item.find("Port ");
            if (at == std::string::npos) continue;
            int port = 0;
            if (!readPort(item.substr(at + 5), port)) {
                log(3, "%s: no port of the board: %s", "io::set", printableText(item).c_str());
                continue;
            }
            ports.push_back(port);
        }
        const bool offered = key == "Output_Port_List" && findLower("mqtt");
        std::lock_guard g(s->stateLock);
        (key == "Input_Port_List" ? s->inputPorts : s->outputPorts) = std::move(ports);
        // A new output list is offered to the mqtt layer below at once.
        if (offered) s->pendingSubscriptions = s->outputPorts;
        return true;
    }
    return protocol::set(key, value);
}

bool io::query(const std::vector<std::string>& wordsIn, std::string& result) {
    if (protocol::query(wordsIn, result)) return true;
    const std::vector<std::string> words = commandWords(wordsIn);
    if (words.size() < 2) return false;
    const std::string& command = words[0];
    int port = 0;
    if (!readPort(words[1], port)) return false;
    std::shared_ptr<portAccess> a;
    int32_t period;
    {
        std::lock_guard g(s->stateLock);
        a = s->access;
        period = s->pwmPeriod;
    }
    auto truth = [&](int status) {
        result = status == 0 ? "true" : "false";
        return true;
    };
    if (command == "Enable") return truth(a->portEnable(port));
    if (command == "Disable") return truth(a->portDisable(port));
    if (command == "Direction_In") return truth(a->portSetDirection(port, 0));
    if (command == "Direction_Out") return truth(a->portSetDirection(port, 1));
    if (command == "Write_Low") return truth(a->portWrite(port, 0));
    if (command == "Write_Hi") return truth(a->portWrite(port, 1));
    if (command == "Read") {
        const int value = a->portRead(port);
        if (value == -1) return false;
        result = std::to_string(value);
        return true;
    }
    if (command == "PWM_Start") {
        if (words.size() < 3) return false;
        const char* text = words[2].c_str();
        char* end = nullptr;
        const double duty = std::strtod(text, &end);
        if (end == text) return false;
        if (!a->pwmStart(port, period, duty)) return false;
        result = "ok";
        return true;
    }
    if (command == "PWM_Stop") {
        if (!a->pwmStop(port)) return false;
        result = "ok";
        return true;
    }
    if (command == "Enable_Interrupt") {
        // The worker ends when the attach returns; close waits for it.
        interruptWorkers.start([this, a, port] { a->interruptAttach(port, [this](int value) { onInterrupt(value); }); });
        return false;
    }
    if (command == "Disable_Interrupt") {
        a->interruptDetach(port);
        return false;
    }
    return false;
}

// ---- packets ------------------------------------------------------------------------------

int io::getIndex(std::string& key, msg&) {
    key = "gpio";
    return 1;
}

int io::sendUp(msg&) { return 2; }

int io::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("gpio");
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool io::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool io::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string io::getDefinition() { return newCommandPrefix() + " " + idOf() + " gpio"; }

} // namespace vq
