#include "iot/iotActuator.h"

#include "core/util/textTokens.h"
#include "iot/coap.h"
#include "iot/mqtt.h"

namespace vq {

// ---- entries ------------------------------------------------------------------------------

std::string iotActuator::uriParam2::nextValue() {
    changed = false;
    return value;
}

void iotActuator::uriParam2::setValue(const std::string& text) {
    changed = true;
    nextDue = 0;
    value = text;
}

std::string iotActuator::uriParam2::toString() const { return name + ":" + value; }

bool iotActuator::uriParam2::parse(const std::string& text) {
    size_t start = 0;
    bool first = true;
    for (;;) {
        const size_t colon = text.find(':', start);
        std::string field = text.substr(start, colon == std::string::npos ? colon : colon - start);
        if (first)
            name = field;
        else
            value = field;
        first = false;
        if (colon == std::string::npos) return true;
        start = colon + 1;
    }
}

// ---- layer --------------------------------------------------------------------------------

iotActuator::iotActuator() : iotSensor("iotActuator") {}

iotActuator::~iotActuator() { withdrawCallbacks(); }

void iotActuator::withdrawCallbacks() {
    if (handlerCoap && protocol::findByInstance(handlerCoapNumber) == handlerCoap) handlerCoap->setWriteHandler(nullptr, this);
    if (handlerMqtt && protocol::findByInstance(handlerMqttNumber) == handlerMqtt) {
        handlerMqtt->setTopicProvider(nullptr, this);
        handlerMqtt->setMessageHandler(nullptr, this);
    }
    handlerCoap = nullptr;
    handlerMqtt = nullptr;
}

protocol* iotActuator::clone() {
    auto* copy = new iotActuator();
    std::lock_guard g(entriesLock);
    copy->entries = entries;
    return copy;
}

std::shared_ptr<iotSensor::uriParam> iotActuator::newUriParam() { return std::make_shared<uriParam2>(); }

void* iotActuator::makeUriParam(coap* layer, const std::string& name, const std::string& value) {
    return layer->addResource(name, value, true);
}

bool iotActuator::init() {
    {
        std::lock_guard g(entriesLock);
        pendingSubscriptions.clear();
        for (auto& [name, entry] : entries) pendingSubscriptions.push_back(entry->name);
    }
    withdrawCallbacks();
    if (auto* c = dynamic_cast<coap*>(findLower("coap"))) {
        c->setWriteHandler([this](void* resource, const std::string& payload) { onResourceWrite(resource, payload); },
                           this);
        handlerCoap = c;
        handlerCoapNumber = c->getInstanceId();
    }
    if (auto* m = dynamic_cast<mqtt*>(findLower("mqtt"))) {
        handlerMqtt = m;
        handlerMqttNumber = m->getInstanceId();
        m->setTopicProvider([this](std::string& topic) { return nextSubscription(topic); }, this);
        m->setMessageHandler([this](const std::string& topic, const std::string& payload) { onMqttMessage(topic, payload); },
                             this);
    }
    return iotSensor::init();
}

// A List set after init names the topics the next connection subscribes to.
bool iotActuator::set(const std::string& key, const std::string& value) {
    if (!iotSensor::set(key, value)) return false;
    if (key == "List") {
        std::lock_guard g(entriesLock);
        pendingSubscriptions.clear();
        for (auto& [name, entry] : entries) pendingSubscriptions.push_back(entry->name);
    }
    return true;
}

bool iotActuator::close() {
    // The layers below no longer call into this one.
    withdrawCallbacks();
    return iotSensor::close();
}

void iotActuator::onResourceWrite(void* resource, const std::string& payload) {
    bool own = false;
    {
        std::lock_guard g(entriesLock);
        for (auto& [name, entry] : entries)
            if (entry->resource == resource) {
                entry->setValue(payload);
                own = true;
            }
    }
    // A write to a resource of another layer on the same coap layer is not this one's.
    if (own) publish();
}

bool iotActuator::nextSubscription(std::string& topic) {
    std::lock_guard g(entriesLock);
    if (pendingSubscriptions.empty()) return false;
    topic = pendingSubscriptions.back();
    pendingSubscriptions.pop_back();
    return true;
}

void iotActuator::onMqttMessage(const std::string& topic, const std::string& payload) {
    std::lock_guard g(entriesLock);
    auto found = entries.find(topic);
    if (found != entries.end()) found->second->setValue(payload);
}

std::string iotActuator::buildPage(const std::string& path) {
    std::string page = iotSensor::buildPage(path);
    if (pagePath(path) != "index.html") return page;
    std::lock_guard g(entriesLock);
    for (auto& [name, entry] : entries)
        page += "<form action=\"" + entry->name + "\" method=\"post\">set " + entry->name +
                " value: <input type=\"text\" name=\"value\"><input type=\"submit\" value=\"set\"></form>\n";
    return page;
}

bool iotActuator::handleSet(const std::string& path, const std::string& body) {
    const std::string wanted = pagePath(path);
    std::vector<std::string> fields;
    if (!matchPattern(body, "#=#", fields) || fields.size() < 2) return false;
    std::lock_guard g(entriesLock);
    auto found = entries.find(wanted);
    if (found == entries.end()) return false;
    found->second->setValue(fields[1]);
    return true;
}

} // namespace vq
