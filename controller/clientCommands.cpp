// The link's commands: each turns a question or an order of the controller into one command line
// and makes sense of the reply; the element map; the refresh of the interface elements from the
// agent's interface list.
//
// Every name, parameter, value and action word goes out as one quoted word (quoteCommandWord):
// the agent folds unquoted letters to lower case and splits at blanks, and a backslash or double
// quote inside the quotes is escaped, so the agent reads back exactly the text. A word holding a
// line break is never sent (sendLine refuses it).
#include "controller/client.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/credentialMask.h"
#include "elements/elementFactory.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/rootElement.h"

#include <algorithm>

namespace vq {

namespace {

std::string q(const std::string& word) {
    return quoteCommandWord(word);
}

} // namespace

// ---- the interface list -------------------------------------------------------------------------------

bool parseInterfaceLine(const std::string& line, interfaceRecord& record) {
    std::vector<std::string> fields;
    if (!matchPattern(line, "# # [#/# (#/#/#)]", fields) || fields.size() != 7) return false;
    record = interfaceRecord{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
    return true;
}

std::vector<interfaceRecord> parseInterfaceList(const std::string& text) {
    std::vector<interfaceRecord> records;
    const char* pos = text.c_str();
    std::string line;
    while (pos) {
        pos = nextTextLine(pos, line, false, false, true);
        interfaceRecord record;
        if (parseInterfaceLine(line, record)) records.push_back(std::move(record));
    }
    return records;
}

bool isListedInterface(const interfaceRecord& record, bool skipUnaddressed) {
    if (record.device.find('.') != std::string::npos || record.device == "lo" || record.device == "any")
        return false;
    if (record.hardware == "00:00:00:00:00:00") return false;
    if (skipUnaddressed && record.addresses == "0.0.0.0") return false;
    return true;
}

namespace {

lowLevelIfElement* interfaceElement(clientIf* link, const interfaceRecord& record) {
    auto* element = new lowLevelIfElement(link, record.device);
    if (record.device.find("Virtual_If_") != std::string::npos) element->setOsTransport(true);
    element->setAddressText(record.addresses);
    element->setHardwareAddress(record.hardware);
    element->setAddressList(record.addresses);
    if (record.addresses == "192.168.21.5") element->setLoopbackAdapter(true);
    element->setWireless(toInt(record.wireless.c_str()) != 0);
    return element;
}

} // namespace

bool client::refreshInterfaces() {
    // The old interface elements leave the tree but stay registered; the link keeps them.
    for (networkElement* old : root->releaseChildren()) keepDetached(old);

    std::string reply;
    listInterfaces(reply, false);
    for (const interfaceRecord& record : parseInterfaceList(reply))
        if (isListedInterface(record, interfaceRefresh)) root->addChildAndRegister(interfaceElement(this, record));
    return true;
}

bool client::addNewInterfaces() {
    std::string reply;
    listInterfaces(reply, false);
    bool added = false;
    for (const interfaceRecord& record : parseInterfaceList(reply)) {
        if (!isListedInterface(record, interfaceRefresh)) continue;
        const std::vector<networkElement*> present = root->getChildren();
        if (std::any_of(present.begin(), present.end(), [&](networkElement* e) {
                return dynamic_cast<lowLevelIfElement*>(e) && e->getRawName() == record.device;
            }))
            continue;
        root->addChildAndRegister(interfaceElement(this, record));
        added = true;
    }
    if (added)
        for (networkElement* child : root->getChildren())
            if (auto* itf = dynamic_cast<lowLevelIfElement*>(child)) itf->reassign();
    return added;
}

bool client::restart() {
    if (!sendRemove(false)) {
        log(3, "%s: failed to restart client", "client::restart");
        return false;
    }
    refreshInterfaces();
    for (networkElement* child : root->getChildren())
        if (auto* itf = dynamic_cast<lowLevelIfElement*>(child)) itf->reassign();
    return true;
}

std::string client::listInterfaces(std::string& reply, bool abortable) {
    reply.clear();
    requestResult result;
    const std::string line = std::string("list if ") + (virtualHardware ? "1" : "0");
    sendLine(reply, result, line, abortable, nullptr, nullptr, line, false, {});
    return reply;
}

// ---- commands -----------------------------------------------------------------------------------------

networkElement* client::elementOfTarget(const std::string& target) {
    return findElement(target.substr(0, target.find('/')));
}

std::string client::get(const std::string& element, const std::string& parameter, replyCallback callback,
                        void* context) {
    networkElement* owner = elementOfTarget(element);
    const bool secret = owner && owner->isMaskedParameter(parameter);
    const std::string line = "get " + q(element) + " " + q(parameter);
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, false, callback, context, line, secret, {})) return std::string();
    return reply;
}

bool client::set(const std::string& element, const std::string& parameter, const std::string& value,
                 replyCallback callback, void* context) {
    // A codec parameter ("Param_[codec/name]" or "Param [codec/name]") goes out as the codec
    // word, the codec's name and the parameter, each a word of its own.
    std::string words = q(parameter);
    if (parameter.find('[') != std::string::npos) {
        std::vector<std::string> parts;
        if (!matchPattern(parameter, "#_[#/#]", parts) || parts.size() != 3) {
            parts.clear();
            if (!matchPattern(parameter, "# [#/#]", parts) || parts.size() != 3) parts.clear();
        }
        if (parts.size() == 3) words = q(parts[1]) + " " + q(parts[2]) + " " + q(parts[0]);
    }
    const std::string head = "set " + q(element) + " " + words;
    const std::string line = head + " " + q(value);
    networkElement* owner = elementOfTarget(element);
    const bool secret = owner && owner->isMaskedParameter(parameter);
    std::string reply;
    requestResult result;
    return sendLine(reply, result, line, false, callback, context, secret ? head + " ********" : line, secret, {});
}

std::string client::query(const std::string& element, const std::vector<std::string>& words, bool abortable,
                          replyCallback callback, void* context) {
    std::string line = "query " + q(element);
    for (const std::string& word : words) line += " " + q(word);
    // Credentials that travel as words of the action are not logged.
    std::string shown = "query " + q(element);
    networkElement* owner = elementOfTarget(element);
    for (const std::string& word : words) shown += " " + q(owner ? maskQueryCredentials(owner->getTypeKey(), word) : word);
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, abortable, callback, context, shown, false, {})) return std::string();
    return reply;
}

std::string client::query(const std::string& element, const std::string& text, bool abortable) {
    return query(element, std::vector<std::string>{text}, abortable, nullptr, nullptr);
}

std::string client::getStatistic(const std::string& element, const std::string& statistic, replyCallback callback,
                                 void* context) {
    const std::string line = "get " + q(element) + " stats " + q(statistic);
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, false, callback, context, line, false, {})) return std::string();
    return reply;
}

bool client::readStatistic(const std::string& element, const std::string& statistic, std::string& value) {
    const std::string line = "get " + q(element) + " stats " + q(statistic);
    requestResult result;
    return sendLine(value, result, line, false, nullptr, nullptr, line, false, {});
}

bool client::getRuntimeParameters(const std::string& element, std::vector<runtimeParameter>& list,
                                  replyCallback callback, void* context) {
    {
        localLockGuard hold(listLock);
        list.clear();
    }
    std::vector<std::string> masked;
    if (networkElement* owner = elementOfTarget(element))
        for (const auto& p : owner->getParameterList())
            if (p && p->masked) masked.push_back(p->name);
    const std::string line = "get " + q(element);
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, false, callback, context, line, false, masked)) return false;
    parseRuntimeParameters(reply, list, listLock);
    return true;
}

bool client::getStatisticsNames(const std::string& element, std::vector<runtimeParameter>& list,
                                replyCallback callback, void* context) {
    {
        localLockGuard hold(listLock);
        list.clear();
        // The element answers these itself from its own queues.
        for (const char* local : {"Queues", "Messages", "Main_Queue_Size"}) {
            runtimeParameter entry;
            entry.name = local;
            entry.readOnly = true;
            list.push_back(entry);
        }
    }
    const std::string line = "get " + q(element) + " stats";
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, false, callback, context, line, false, {})) return false;
    parseNameList(reply, list, listLock);
    return true;
}

std::string client::execute(const std::string& text, bool abortable) {
    const std::string line = "execute " + q(text);
    std::string reply;
    requestResult result;
    if (!sendLine(reply, result, line, abortable, nullptr, nullptr, line, false, {})) return std::string();
    return reply;
}

bool client::getMultipleAccess() {
    std::string reply;
    return sendRequest(reply, "get multiple_access", false, nullptr, nullptr) && toInt(reply.c_str()) != 0;
}

bool client::setMultipleAccess(bool on) {
    return sendCommand(std::string("set multiple_access ") + (on ? "1" : "0"), false, nullptr, nullptr);
}

std::vector<std::string> client::getProtocolList() {
    std::vector<std::string> list;
    std::string reply;
    if (!sendRequest(reply, "get prot", false, nullptr, nullptr) || reply.empty()) return list;
    // Every comma separates, so a layer without tag gives an empty field in its place.
    size_t start = 0;
    while (true) {
        const size_t comma = reply.find(',', start);
        const std::string field = reply.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        list.push_back(field);
        list.push_back(agentName + "_" + field);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

bool client::hasLayer(const std::string& tag) {
    if (tag.empty()) return false;
    // The list holds each tag, then the agent's name for it.
    const std::vector<std::string> list = getProtocolList();
    for (size_t i = 0; i < list.size(); i += 2)
        if (list[i] == tag) return true;
    return false;
}

networkElement* client::createElement(const std::string& typeKey, const std::string& name) {
    networkElement* element = constructElement(this, typeKey, name);
    if (element) element->onCreated();
    return element;
}

// ---- the element map ---------------------------------------------------------------------------------

networkElement* client::getRootElement() {
    return root;
}

void client::keepDetached(networkElement* element) {
    if (!element || element->getParent()) return;
    std::lock_guard g(detachedMutex);
    for (const auto& kept : detachedElements)
        if (kept.get() == element) return;
    detachedElements.emplace_back(element);
}

void client::releaseDetached(networkElement* element) {
    std::lock_guard g(detachedMutex);
    for (auto it = detachedElements.begin(); it != detachedElements.end(); ++it) {
        if (it->get() != element) continue;
        it->release();
        detachedElements.erase(it);
        return;
    }
}

bool client::addElement(networkElement* element) {
    if (!element) return false;
    {
        localLockGuard hold(elementLock);
        elements[element->getRawName()] = element;
        onElementAdded(element);
    }
    return addAlias(element);
}

bool client::addAlias(networkElement* element) {
    if (!element) return false;
    localLockGuard hold(elementLock);
    const std::string& alias = element->getAlias();
    if (!alias.empty()) {
        onNameAdded(alias, element->getTypeKey());
        elements[alias] = element;
    }
    return true;
}

bool client::removeElement(networkElement* element) {
    if (!element) return false;
    localLockGuard hold(elementLock);
    onElementRemoved(element);
    // Only the element's own entries (its name and its alias): another element may have taken
    // either meanwhile.
    for (const std::string& key : {element->getRawName(), element->getAlias()}) {
        if (key.empty()) continue;
        auto found = elements.find(key);
        if (found != elements.end() && found->second == element) elements.erase(found);
    }
    return true;
}

bool client::removeAlias(networkElement* element) {
    if (!element) return true;
    localLockGuard hold(elementLock);
    const std::string alias = element->getAlias();
    if (!alias.empty()) {
        auto found = elements.find(alias);
        if (found != elements.end() && found->second == element) elements.erase(found);
        onNameRemoved(alias);
    }
    return true;
}

networkElement* client::findElement(const std::string& name) {
    localLockGuard hold(elementLock);
    auto found = elements.find(name);
    return found == elements.end() ? nullptr : found->second;
}

int client::countElementsOfType(const std::string& typeKey) {
    localLockGuard hold(elementLock);
    int count = 0;
    for (auto& [key, element] : elements) {
        if (stopFlag) break;
        if (element && element->getTypeKey() == typeKey) ++count;
    }
    return count;
}

std::string client::dumpStats() {
    localLockGuard hold(elementLock);
    std::string text;
    for (auto& [key, element] : elements)
        if (element) text += element->getTotalStatistic(nullptr) + "\n";
    return text;
}

bool client::addDefinition(std::unique_ptr<elementDefinition> definition) {
    if (!definition) return false;
    // A name already taken keeps its first definition.
    const std::string key = definition->getName();
    definitionMap.emplace(key, std::move(definition));
    return true;
}

elementDefinition* client::findDefinition(const std::string& name) {
    auto found = definitionMap.find(name);
    return found == definitionMap.end() ? nullptr : found->second.get();
}

} // namespace vq
