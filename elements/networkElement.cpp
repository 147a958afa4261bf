// The element base: construction with the common parameters, the tree, the values of the common
// parameters and the editor box's blinking.
#include "elements/networkElement.h"

#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/lowLevelIfElement.h"
#include "elements/parameterNumber.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vq {

std::atomic<int32_t> networkElement::ipCounter{0}, networkElement::ethernetCounter{0},
    networkElement::udpCounter{0}, networkElement::tcpCounter{0}, networkElement::ieee802154Counter{0},
    networkElement::bleCounter{0}, networkElement::loraCounter{0};

namespace {

// "Debug_Log_Level" choice index 0..7 and the logging level it stands for.
constexpr int logLevels[8] = {0, 2, 3, 4, 5, 7, 8, 9};

const char* flagText(bool flag) {
    return flag ? "1" : "0";
}

} // namespace

networkElement::initParam::initParam(std::string paramName, int32_t paramKind, std::shared_ptr<initParam> enablingParam,
                                     std::shared_ptr<initParam> disablingParam, bool stateFlag, bool liveFlag,
                                     bool maskedFlag)
    : name(std::move(paramName)), kind(paramKind), enabling(std::move(enablingParam)),
      disabling(std::move(disablingParam)), state(stateFlag), live(liveFlag), masked(maskedFlag) {}

// ---- construction -------------------------------------------------------------------------------

networkElement::networkElement(const std::string& typeKey, clientIf* client, bool offersDnsFlag)
    : baseObject(typeKey), link(client), dnsOffered(offersDnsFlag) {
    inboundLock.create();
    eventLock.create();
    resetActions();

    using k = initParam::kindCode;
    declare("Name", k::text);
    paramRef level = declare("Debug_Log_Level", k::choice);
    for (const char* choice : {"disabled", "critical", "error", "warning", "notice", "debug", "info", "trace"})
        level->addChoice(choice);
    peerParameter = declare("Destination_Peer", k::choice);
    declare("Dependencies", k::text);
    declare("Event_Filter", k::text);
    declare("Trace_Filename", k::saveFile)->setFileFilter("Trace Files (*.txt);;");
    declare("Start_Tracing", k::boolean, true);
    declare("ASCII_Trace", k::boolean, true);
    declare("Alias", k::text);
    declare("Raw_Data_To_Inject", k::text, true);
    declare("Raw_Dst_L2_To_Inject", k::text, true);
    declare("Raw_Dst_L3_To_Inject", k::text, true);
    declare("Raw_Dst_L4_To_Inject", k::text, true);
    declare("Passthrough", k::boolean);
    declare("Exact_Match", k::boolean);
    declare("Save_Dynamic_Config", k::boolean);
    declare("Watch", k::boolean);
    declare("Show_Events", k::boolean);
    declare("Show_Commands", k::boolean);
    declare("No_Events", k::boolean);
    declare("Max_Event_Queue_Size", k::count);
    declare("Request_Timeout", k::count);
    declare("TXT_DNS", k::textList);
    declare("DNS_Instance", k::text);
}

networkElement::~networkElement() {
    guard->release();
    for (networkElement* child : children) delete child;
    children.clear();
}

networkElement::paramRef networkElement::declare(const std::string& paramName, int32_t kind, bool live, bool masked) {
    auto record = std::make_shared<initParam>(paramName, kind, nullptr, nullptr, false, live, masked);
    parameters.push_back(record);
    return record;
}

void networkElement::logLine(int level, const char* format, ...) {
    if (!link || level > link->getLogLevel()) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    link->log(level, "%s", text.c_str());
}

void networkElement::resetInstanceCounters() {
    for (auto* counter :
         {&ipCounter, &ethernetCounter, &udpCounter, &tcpCounter, &ieee802154Counter, &bleCounter, &loraCounter})
        counter->store(0);
}

std::string networkElement::getName() const {
    return quoteCommandWord(instanceName);
}

std::string networkElement::getParentName() const {
    return parent ? parent->getName() : std::string("none");
}

std::string networkElement::target(const std::string& session) const {
    return session.empty() ? instanceName : instanceName + "/" + session;
}

void networkElement::setDefaultPorts(uint16_t udp, uint16_t tcp, uint16_t dtls, uint16_t tls) {
    defaultUdpPort = udp;
    defaultTcpPort = tcp;
    defaultDtlsPort = dtls;
    defaultTlsPort = tls;
}

networkElement* createElementOfType(const std::string& typeKey, clientIf* client, const std::string& name) {
    return client ? client->createElement(typeKey, name) : nullptr;
}

// ---- virtual operations with a plain base behaviour --------------------------------------------------

bool networkElement::isEmulated() {
    return true;
}

bool networkElement::initialize() {
    return true;
}

void networkElement::onCreated() {}

std::string networkElement::getDisplayName() {
    return std::string();
}

void networkElement::refreshActions() {}

bool networkElement::getLinkedElements(std::vector<std::string>&) {
    return false;
}

bool networkElement::preMake(replyCallback) {
    logLine(7, "%s: dependencies (%s)", "networkElement::preMake", dependencies.c_str());
    if (dependencies.empty()) return true;
    std::string word;
    const int count = getToken(dependencies.c_str(), word, 0, ' ', 0);
    for (int i = 1; i <= count; ++i) {
        getToken(dependencies.c_str(), word, i, ' ', 0);
        if (word.empty()) continue;
        if (!link || !link->xfer(word, false)) {
            preMakeFailure = "the file transfer of " + word + " to the agent failed";
            return false;
        }
    }
    return true;
}

void networkElement::applyState(replyCallback) {}

bool networkElement::getChoices(const std::string&, std::vector<std::string>&) {
    return false;
}

bool networkElement::isChoiceByText(const std::string&) {
    return false;
}

void networkElement::onRuntimeParameters(std::vector<runtimeParameter>&) {}

void networkElement::onChildAdded(networkElement*) {
    peerIndex = 0;
}

std::string networkElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " " + quoteCommandWord(getTypeKey());
}

bool networkElement::validate(std::string& error) {
    error.clear();
    return true;
}

bool networkElement::onEvent(const std::string&) {
    return false;
}

bool networkElement::canAttach(networkElement* candidate, bool exclusive) {
    if (!candidate) return false;
    const std::string& type = candidate->getTypeKey();
    if (type == "impair" || type == "markovImpair") return canAttach(candidate->getParent(), exclusive);
    return false;
}

// ---- tree ----------------------------------------------------------------------------------------

void networkElement::addChild(networkElement* child, bool keepPeers) {
    if (!child) return;
    if (!keepPeers && link) {
        localLockGuard hold(link->getElementLock());
        for (auto& [key, element] : link->getElementMap())
            if (element) element->peerIndex = 0;
    }
    if (std::find(children.begin(), children.end(), child) != children.end()) return;
    children.push_back(child);
    onChildAdded(child);
    child->parent = this;
    // The tree owns the child now, also when its link kept it while it hung in no tree.
    if (child->link) child->link->releaseDetached(child);
    child->onAttached(keepPeers);
}

void networkElement::addChildAndRegister(networkElement* child) {
    if (!child) return;
    addChild(child, false);
    if (clientIf* childLink = child->getClient()) childLink->addElement(child);
}

void networkElement::removeChild(networkElement* child) {
    if (link) {
        localLockGuard hold(link->getElementLock());
        for (auto& [key, element] : link->getElementMap())
            if (element) element->peerIndex = 0;
    }
    auto found = std::find(children.begin(), children.end(), child);
    if (found != children.end()) children.erase(found);
    if (child) child->parent = nullptr;
}

std::vector<networkElement*> networkElement::releaseChildren() {
    std::vector<networkElement*> released;
    released.swap(children);
    for (networkElement* child : released) child->parent = nullptr;
    return released;
}

networkElement* networkElement::getTopElement() {
    networkElement* element = this;
    while (element->parent) element = element->parent;
    return element;
}

networkElement* networkElement::findAncestorByType(const std::string& typeKey) {
    for (networkElement* element = this; element; element = element->parent)
        if (element->getTypeKey() == typeKey) return element;
    return nullptr;
}

networkElement* networkElement::findPhysicalInterface() {
    for (networkElement* element = this; element; element = element->parent)
        if (element->getTypeKey() == "phy" || element->getTypeKey() == "virtualPhy") return element;
    return nullptr;
}

bool networkElement::isOsTransport() {
    auto* phy = dynamic_cast<lowLevelIfElement*>(findAncestorByType(lowLevelIfElement::typeKey()));
    return phy && phy->isOsTransport();
}

void networkElement::walkDescendants(const std::function<void(networkElement*)>& visit) {
    for (networkElement* child : children) {
        visit(child);
        child->walkDescendants(visit);
    }
}

bool networkElement::findDescendantsByName(const std::string& name, std::vector<networkElement*>& found) {
    walkDescendants([&](networkElement* e) {
        if (e->instanceName == name) found.push_back(e);
    });
    return true;
}

bool networkElement::findDescendantsByType(const std::string& typeKey, std::vector<networkElement*>& found) {
    walkDescendants([&](networkElement* e) {
        if (e->getTypeKey() == typeKey) found.push_back(e);
    });
    return true;
}

bool networkElement::findServiceDescendants(std::vector<networkElement*>& found) {
    walkDescendants([&](networkElement* e) {
        if (e->dnsOffered) found.push_back(e);
    });
    return true;
}

// Default ports go to the nearest transport element at or above this one: the DTLS or TLS port
// when such a security layer stands between, the plain one otherwise.
void networkElement::onAttached(bool keepPeers) {
    if (keepPeers) return;
    uint16_t port = defaultUdpPort;
    if (defaultDtlsPort != 0 && findAncestorByType("dtls")) port = defaultDtlsPort;
    if (port != 0)
        if (networkElement* udp = findAncestorByType("udp")) udp->setParameter("Port", std::to_string(port));
    port = defaultTcpPort;
    if (defaultTlsPort != 0 && findAncestorByType("tls")) port = defaultTlsPort;
    if (port != 0)
        if (networkElement* tcp = findAncestorByType("tcp")) tcp->setParameter("Port", std::to_string(port));
}

// ---- parameters --------------------------------------------------------------------------------------

bool networkElement::removeParameter(const std::string& paramName) {
    auto found = std::find_if(parameters.begin(), parameters.end(),
                              [&](const paramRef& p) { return p && p->name == paramName; });
    if (found == parameters.end()) return false;
    parameters.erase(found);
    return true;
}

networkElement::paramRef networkElement::findParameter(const std::string& paramName) const {
    for (const paramRef& p : parameters)
        if (p && p->name == paramName) return p;
    return nullptr;
}

bool networkElement::isMaskedParameter(const std::string& paramName) const {
    paramRef p = findParameter(paramName);
    return p && p->masked;
}

void networkElement::rebuildPeerChoices() {
    peerParameter->clearChoices();
    peerParameter->addChoice("None");
    if (!link) return;
    localLockGuard hold(link->getElementLock());
    for (auto& [key, element] : link->getElementMap()) {
        if (!element || !element->children.empty()) continue;
        if (element->instanceName == instanceName || element->getTypeKey() == "phy") continue;
        peerParameter->addChoice(element->instanceName);
    }
}

bool networkElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Debug_Log_Level") {
        // Only the eight choice indexes: anything else leaves the level and is refused.
        if (value.size() != 1 || value[0] < '0' || value[0] > '7') return false;
        logLevel = logLevels[value[0] - '0'];
        return true;
    }
    struct flagEntry {
        const char* name;
        bool* flag;
    };
    for (const flagEntry& f : {flagEntry{"Passthrough", &passthrough}, flagEntry{"Start_Tracing", &tracing},
                               flagEntry{"ASCII_Trace", &asciiTrace}, flagEntry{"Exact_Match", &exactMatch},
                               flagEntry{"Watch", &watch}, flagEntry{"Show_Events", &showEvents},
                               flagEntry{"Show_Commands", &showCommands}, flagEntry{"No_Events", &noEvents}}) {
        if (paramName == f.name) return storeFlag(value, *f.flag);
    }
    if (paramName == "Save_Dynamic_Config") {
        saveDynamicConfig = value == "1";
        return true;
    }
    if (paramName == "Three_Way") {
        threeWay = value == "1";
        return true;
    }
    struct textEntry {
        const char* name;
        std::string* text;
    };
    for (const textEntry& t :
         {textEntry{"Trace_Filename", &traceFilename}, textEntry{"TXT_DNS", &txtDns},
          textEntry{"DNS_Instance", &dnsInstance}, textEntry{"Dependencies", &dependencies},
          textEntry{"Event_Filter", &eventFilter}, textEntry{"Raw_Data_To_Inject", &rawData},
          textEntry{"Raw_Dst_L2_To_Inject", &rawL2}, textEntry{"Raw_Dst_L3_To_Inject", &rawL3},
          textEntry{"Raw_Dst_L4_To_Inject", &rawL4}}) {
        if (paramName == t.name) {
            *t.text = value;
            return true;
        }
    }
    if (paramName == "Destination_Peer") {
        // An index that does not fit the 8-bit member is refused rather than cut.
        return children.empty() && storeNumber(value, peerIndex);
    }
    if (paramName == "Request_Timeout") return storeNumber(value, requestTimeout);
    if (paramName == "Max_Event_Queue_Size") return storeNumber(value, maxEventQueueSize, 10, 1000);
    if (paramName == "Max_Instances") return storeNumber(value, maxInstances, lowestMaxInstances, 100000);
    if (paramName == "Name") {
        if (link) link->removeElement(this);
        instanceName = value;
        if (link) link->addElement(this);
        return true;
    }
    if (paramName == "Alias") {
        if (value.empty()) return false;
        if (!link) {
            alias = value;
            return true;
        }
        link->removeAlias(this);
        if (link->findElement(value)) {
            link->addAlias(this);
            return false;
        }
        alias = value;
        link->addAlias(this);
        return true;
    }
    return false;
}

bool networkElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Debug_Log_Level") {
        for (int i = 0; i < 8; ++i)
            if (logLevels[i] == logLevel) value = std::to_string(i);
        return true;
    }
    struct flagEntry {
        const char* name;
        bool flag;
    };
    for (const flagEntry& f :
         {flagEntry{"Save_Dynamic_Config", saveDynamicConfig}, flagEntry{"Passthrough", passthrough},
          flagEntry{"Exact_Match", exactMatch}, flagEntry{"Watch", watch}, flagEntry{"Show_Events", showEvents},
          flagEntry{"Show_Commands", showCommands}, flagEntry{"No_Events", noEvents},
          flagEntry{"Three_Way", threeWay}, flagEntry{"Start_Tracing", tracing},
          flagEntry{"ASCII_Trace", asciiTrace}}) {
        if (paramName == f.name) {
            value = flagText(f.flag);
            return true;
        }
    }
    struct textEntry {
        const char* name;
        const std::string* text;
    };
    for (const textEntry& t :
         {textEntry{"Trace_Filename", &traceFilename}, textEntry{"TXT_DNS", &txtDns}, textEntry{"Alias", &alias},
          textEntry{"Dependencies", &dependencies}, textEntry{"Event_Filter", &eventFilter},
          textEntry{"Raw_Data_To_Inject", &rawData}, textEntry{"Raw_Dst_L2_To_Inject", &rawL2},
          textEntry{"Raw_Dst_L3_To_Inject", &rawL3}, textEntry{"Raw_Dst_L4_To_Inject", &rawL4},
          textEntry{"Name", &instanceName}}) {
        if (paramName == t.name) {
            value = *t.text;
            return true;
        }
    }
    if (paramName == "Destination_Peer") {
        rebuildPeerChoices();
        value = std::to_string(peerIndex);
        return true;
    }
    if (paramName == "Max_Event_Queue_Size") {
        value = std::to_string(maxEventQueueSize);
        return true;
    }
    if (paramName == "Max_Instances") {
        value = std::to_string(maxInstances);
        return true;
    }
    if (paramName == "Request_Timeout") {
        value = std::to_string(requestTimeout);
        return true;
    }
    if (paramName == "DNS_Instance") {
        if (dnsInstance.empty()) {
            // The instance name and eight hex digits from the shared 15-bit generator.
            const int64_t r = rand15();
            const int64_t n = r * 4294967295LL / RAND15_MAX;
            char digits[16];
            snprintf(digits, sizeof digits, "%08x", unsigned(uint32_t(n)));
            dnsInstance = instanceName + digits;
        }
        value = dnsInstance;
        return true;
    }
    return false;
}

bool networkElement::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Destination_Peer") return children.empty();
    std::string paramName = parameter.name;
    bool removing = false;
    if (paramName.compare(0, 7, "Remove ") == 0) {
        removing = true;
        paramName.erase(0, 7);
    } else if (paramName.compare(0, 4, "Add ") == 0) {
        paramName.erase(0, 4);
    }
    if (paramName == "TXT_DNS") {
        std::string text;
        getParameter("TXT_DNS", text);
        if (removing) return !text.empty();
        std::vector<std::string> items;
        splitList(text, items);
        return items.size() <= 7;
    }
    if (paramName == "Start_Tracing") return !traceFilename.empty();
    if (paramName == "ASCII_Trace") return tracing;
    return true;
}

// ---- editor box ----------------------------------------------------------------------------------------

void networkElement::setMakeHook(makeHook hook, void* context) {
    makeHookFn = hook;
    makeHookContext = context;
}

void networkElement::setViewHook(viewHook hook, void* context) {
    viewHookFn = hook;
    viewHookContext = context;
}

void networkElement::setFatalHook(fatalHook hook, void* context) {
    fatalHookFn = hook;
    fatalHookContext = context;
}

void networkElement::setMessageHook(messageHook hook, void* context) {
    messageHookFn = hook;
    messageHookContext = context;
}

void networkElement::setBlinking(bool on, uint32_t periodMs) {
    blinking = on;
    blinkPeriod = periodMs;
    nextBlinkToggle = 0;
    blinkPhase = on;
}

bool networkElement::isBlinkOn() {
    if (!blinking) return false;
    const uint32_t now = currentTickMs();
    // Compared as a difference, so the wrap of the 32-bit tick changes nothing.
    if (int32_t(nextBlinkToggle - now) < 0) {
        nextBlinkToggle = now + blinkPeriod;
        blinkPhase = !blinkPhase;
    }
    return blinkPhase;
}

} // namespace vq
