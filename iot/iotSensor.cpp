#include "iot/iotSensor.h"

#include "core/util/textConversion.h"

#include "core/eventTimer.h"
#include "core/util/platform.h"
#include "iot/coap.h"
#include "iot/mqtt.h"
#include "net/ip.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace vq {

namespace {

// Wire text for an event line: control characters become ".".
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return text;
}

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> splitAtColons(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) return fields;
        start = colon + 1;
    }
}

} // namespace

// ---- entries ------------------------------------------------------------------------------

std::string iotSensor::uriParam::nextValue() {
    changed = false;
    if (index < 0 || size_t(index) >= values.size()) return std::string();
    return values[size_t(index)];
}

std::string iotSensor::uriParam::toString() const {
    std::string text = std::to_string(delta) + ":" + name;
    for (const std::string& v : values) text += ":" + v;
    return text;
}

bool iotSensor::uriParam::parse(const std::string& text) {
    const auto fields = splitAtColons(text);
    delta = std::atoll(fields[0].c_str());
    if (fields.size() > 1) name = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) values.push_back(fields[i]);
    return true;
}

void iotSensor::uriParam::pickNext() {
    if (values.empty()) return;
    const int64_t n = int64_t(values.size());
    int64_t b = int64_t(rand15()) * n / RAND15_MAX;
    if (b >= n) b = n - 1;
    if (b == index) b = (index + 1) % n;
    index = int32_t(b);
    changed = true;
}

bool iotSensor::uriParam::isDue(int64_t now) {
    if (nextDue >= now) return false;
    // A period from an entry text can be any number: one too large for the clock means never again.
    if (__builtin_add_overflow(now, delta, &nextDue)) nextDue = delta < 0 ? now : INT64_MAX;
    return true;
}

// ---- layer --------------------------------------------------------------------------------

iotSensor::iotSensor(const std::string& layerName) : protocol(layerName), typeWord(layerName) { multiInstance = true; }

iotSensor::~iotSensor() { stopTimer(); }

protocol* iotSensor::clone() {
    auto* copy = new iotSensor();
    std::lock_guard g(entriesLock);
    copy->entries = entries;
    return copy;
}

void iotSensor::reset() {}

std::shared_ptr<iotSensor::uriParam> iotSensor::newUriParam() { return std::make_shared<uriParam>(); }

void* iotSensor::makeUriParam(coap* layer, const std::string& name, const std::string& value) {
    return layer->addResource(name, value, false);
}

iotSensor::entryMap iotSensor::copyEntries() {
    std::lock_guard g(entriesLock);
    return entries;
}

bool iotSensor::init() {
    refreshTimer = 3000;
    reset();
    startTimer();
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) ipLayer->subscribeNewAddress(this);
    return true;
}

void iotSensor::startTimer() {
    tickCount = 0;
    stopTimer();
    if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
        std::lock_guard g(timerLock);
        tickTimer = timer;
        timerId = timer->addEvent(1, 1000, [](vq::event& e) {
            static_cast<iotSensor*>(e.data)->onTimer();
            return true;
        }, this);
    }
}

void iotSensor::stopTimer() {
    std::lock_guard g(timerLock);
    if (tickTimer && timerId) tickTimer->removeEvent(timerId);
    timerId = 0;
    tickTimer = nullptr;
}

bool iotSensor::close() {
    stopTimer();
    return protocol::close();
}

void iotSensor::onNotification(const std::string& name, protocol*, void*) {
    if (name == "NewAddress") registerResources();
}

void iotSensor::onTimer() {
    {
        std::lock_guard g(entriesLock);
        if (tickCount <= refreshTimer / 1000) {
            ++tickCount;
            return;
        }
        tickCount = 0;
    }
    publish();
}

void iotSensor::registerResources() {
    auto* c = dynamic_cast<coap*>(findLower("coap"));
    if (!c || !c->isReady()) return;
    std::vector<std::pair<std::shared_ptr<uriParam>, std::string>> missing;
    {
        std::lock_guard g(entriesLock);
        for (auto& [name, entry] : entries) {
            if (!entry->hasValue()) continue;
            std::string value = entry->nextValue();
            if (!entry->resource) missing.emplace_back(entry, value);
        }
    }
    for (auto& [entry, value] : missing) {
        void* handle = makeUriParam(c, entry->name, value);
        std::lock_guard g(entriesLock);
        if (!entry->resource) entry->resource = handle;
    }
}

void iotSensor::publish() {
    auto* c = dynamic_cast<coap*>(findLower("coap"));
    if (c && c->isReady()) {
        struct update {
            void* resource;
            std::string value;
            bool notify;
        };
        std::vector<update> updates;
        {
            std::lock_guard g(entriesLock);
            const int64_t now = int64_t(std::time(nullptr));
            for (auto& [name, entry] : entries) {
                if (!entry->hasValue() || !entry->isDue(now)) continue;
                entry->pickNext();
                const bool changed = entry->changed;
                const std::string value = entry->nextValue();
                event("%s %s %s\n", "readout", printable(entry->name).c_str(), printable(value).c_str());
                if (entry->resource)
                    updates.push_back({entry->resource, value, changed});
                else
                    entry->changed = true;
            }
        }
        for (auto& u : updates) c->updateResource(u.resource, u.value, u.notify);
        return;
    }
    auto* m = dynamic_cast<mqtt*>(findLower("mqtt"));
    const bool plain = !m && (findLower("udp") || findLower("ip") || findLower("lora"));
    if (!m && !plain) return;
    std::vector<std::pair<std::string, std::string>> messages;
    {
        std::lock_guard g(entriesLock);
        for (auto& [name, entry] : entries) {
            if (!entry->hasValue()) continue;
            entry->pickNext();
            std::string value = entry->nextValue();
            event("%s %s %s\n", "readout", printable(entry->name).c_str(), printable(value).c_str());
            if (m && enableJson && value.find("\"message") == std::string::npos)
                value = "{\n\t\"message\": \"" + value + "\"\n}";
            messages.emplace_back(entry->name, value);
        }
    }
    for (auto& [topic, text] : messages) {
        if (m) {
            m->publish(topic, text);
        } else {
            auto packet = std::make_unique<msg>();
            packet->setData(text.data(), int(text.size()));
            sendDown(std::move(packet));
        }
    }
}

std::string iotSensor::pagePath(const std::string& path) {
    std::string result = path.empty() ? path : path.substr(1);
    const size_t question = result.find('?');
    if (question != std::string::npos) result.resize(question);
    return result;
}

std::string iotSensor::buildPage(const std::string& path) {
    const std::string wanted = pagePath(path);
    std::lock_guard g(entriesLock);
    std::string page;
    if (wanted == "index.html") {
        for (auto& [name, entry] : entries)
            page += "<a href=\"" + entry->name + "\">get " + entry->name + "</a><br>\n";
        return page;
    }
    const std::string key = lowered(wanted);
    for (auto& [name, entry] : entries)
        if (lowered(entry->name) == key) return entry->hasValue() ? entry->nextValue() : std::string();
    return page;
}

// ---- parameters and queries ---------------------------------------------------------------

std::string iotSensor::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    std::lock_guard g(entriesLock);
    text += "set " + id + " Refresh_Timer " + std::to_string(refreshTimer) + "\n";
    text += "set " + id + " Enable_JSON " + (enableJson ? "1" : "0") + "\n";
    text += "set " + id + " List \"";
    for (auto& [name, entry] : entries) text += entry->toString() + ">";
    text += "\"";
    return text;
}

bool iotSensor::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    if (key == "Refresh_Timer") {
        std::lock_guard g(entriesLock);
        refreshTimer = std::atoi(value.c_str());
    } else if (key == "Enable_JSON") {
        std::lock_guard g(entriesLock);
        enableJson = std::atoi(value.c_str()) != 0;
    } else if (key == "List") {
        {
            std::lock_guard g(entriesLock);
            entries.clear();
            size_t start = 0;
            for (size_t end = value.find('>'); end != std::string::npos; start = end + 1, end = value.find('>', start)) {
                auto entry = newUriParam();
                entry->parse(value.substr(start, end - start));
                if (!entry->hasValue() || value.find(':', start) >= end) {
                    log(3, "%s: entry without values skipped: %s", "iotSensor::set",
                        printable(value.substr(start, end - start)).c_str());
                    continue;
                }
                entries.emplace(entry->name, entry);
            }
        }
        registerResources();
        publish();
    } else {
        return protocol::set(key, value);
    }
    return true;
}

bool iotSensor::query(const std::vector<std::string>& wordsIn, std::string& result) {
    std::vector<std::string> words = wordsIn;
    if (words.size() == 1) {
        const size_t blank = words[0].find(' ');
        if (blank != std::string::npos) {
            words.push_back(words[0].substr(blank + 1));
            words[0].resize(blank);
        }
    }
    if (words.empty()) return protocol::query(wordsIn, result);
    const std::string& command = words[0];
    if (command == "Clear") {
        std::lock_guard g(entriesLock);
        entries.clear();
    } else if (command == "Update") {
    } else if (command == "Add" && words.size() >= 2) {
        auto entry = std::make_shared<uriParam>();
        entry->parse(words[1]);
        if (!entry->hasValue()) return protocol::query(wordsIn, result);
        {
            std::lock_guard g(entriesLock);
            if (entries.count(entry->name)) return protocol::query(wordsIn, result);
            entries.emplace(entry->name, entry);
        }
        registerResources();
    } else if (command == "Remove" && words.size() >= 2) {
        std::lock_guard g(entriesLock);
        entries.erase(words[1]);
    } else {
        return protocol::query(wordsIn, result);
    }
    publish();
    result = "ok";
    return true;
}

// ---- packets ------------------------------------------------------------------------------

// The layer has no use for packets from below: it claims none, so they reach the layers beside
// it on the same lower layer (a raw layer over the coap layer gets the forwarded payloads).
int iotSensor::getIndex(std::string&, msg&) { return 0; }

int iotSensor::sendUp(msg& packet) {
    const int length = packet.getLength(-1);
    if (logs(8)) log(8, "%s: processing %d bytes", "iotSensor::sendUp", length);
    if (logs(9) && length > 0) logHex(9, packet.getData(-1), length, 0, 0);
    return 1;
}

int iotSensor::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    const int length = packet->getLength(-1);
    if (logs(8)) log(8, "%s: processing %d bytes", "iotSensor::sendDown", length);
    if (logs(9) && length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    std::vector<protocol*> https;
    collectLower("http", https);
    if (!https.empty()) return 0;
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool iotSensor::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool iotSensor::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

// The type word keeps its capitals only quoted: the agent lower-cases bare words.
std::string iotSensor::getDefinition() { return newCommandPrefix() + " " + idOf() + " " + commandWord(typeWord); }

} // namespace vq
