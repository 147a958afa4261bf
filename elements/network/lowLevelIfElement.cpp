#include "elements/network/lowLevelIfElement.h"
#include "elements/parameterNumber.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "elements/network/ipElement.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vq {

namespace {

// The address as one 32-bit number in host order: an IPv4 address whole, of an IPv6 address its
// last 32 bits; 0 when it does not parse.
uint32_t addressNumber(const std::string& text, bool ipv6) {
    uint8_t bytes[16] = {};
    if (ipv6) {
        if (!textToIpv6(text.c_str(), bytes)) return 0;
        return uint32_t(bytes[12]) << 24 | uint32_t(bytes[13]) << 16 | uint32_t(bytes[14]) << 8 | bytes[15];
    }
    textToIpv4(text.c_str(), bytes);
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

} // namespace

lowLevelIfElement::lowLevelIfElement(clientIf* client, const std::string& interfaceName)
    : networkElement("phy", client, false) {
    setName(interfaceName);
    osTransportParam = declare("OS_Transport", initParam::boolean);
    declare("Reassign_On_Load", initParam::boolean);
    declare("Group_Name", initParam::text);
    declare("Queue_In_Size", initParam::integer);
    declare("Queue_Out_Size", initParam::integer);
    declare("FEC_Level", initParam::radioSetting);
    declare("Send_Acks", initParam::boolean);
    declare("Mirror", initParam::text);
}

bool lowLevelIfElement::isEmulated() {
    return !osTransport;
}

std::string lowLevelIfElement::getDisplayName() {
    return "Physical";
}

void lowLevelIfElement::setAddressList(const std::string& text) {
    addressList.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) addressList.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string lowLevelIfElement::entryName(const std::string& entry) {
    const size_t cut = entry.find(" [");
    return cut == std::string::npos ? entry : entry.substr(0, cut);
}

std::string lowLevelIfElement::getMirrorName() const {
    if (!mirrorParam) return "None";
    const int index = toInt(mirror.c_str());
    if (index < 0 || size_t(index) >= mirrorParam->choices.size()) return "None";
    return entryName(mirrorParam->choices[size_t(index)]);
}

void lowLevelIfElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Send_Acks", std::to_string(sendAcks ? 1 : 0), callback);
        setRuntimeParameter("FEC_Level", std::to_string(unsigned(fecLevel)), callback);
        setRuntimeParameter("Queue_In_Size", std::to_string(queueInSize), callback);
        setRuntimeParameter("Mirror", getMirrorName(), callback);
        setRuntimeParameter("Queue_Out_Size", std::to_string(queueOutSize), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool lowLevelIfElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Name") {
        // The value is the index of one of the interfaces the Name choices offer; there is
        // nothing to choose from before the first reassign.
        if (!nameParam || value.empty() || value.size() > 9 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const size_t index = std::strtoul(value.c_str(), nullptr, 10);
        if (index >= nameParam->choices.size()) return false;
        const std::string chosen = entryName(nameParam->choices[index]);
        if (!networkElement::setParameter("Name", chosen)) return false;
        // Bound to another interface, the element takes that interface's hardware address,
        // which the layers above follow.
        networkElement* root = getParent() ? getParent() : link ? link->getRootElement() : nullptr;
        for (networkElement* sibling : root ? root->getChildren() : std::vector<networkElement*>{}) {
            auto* itf = dynamic_cast<lowLevelIfElement*>(sibling);
            if (itf && itf != this && itf->getRawName() == chosen) {
                macAddress = itf->macAddress;
                wireless = itf->wireless;
                break;
            }
        }
        return true;
    }
    if (paramName == "Mirror") {
        mirror = entryName(value);
        return true;
    }
    if (paramName == "OS_Transport") {
        osTransport = value == "1";
        return true;
    }
    if (paramName == "Reassign_On_Load") {
        reassignOnLoad = value == "1";
        return true;
    }
    if (paramName == "Queue_In_Size" || paramName == "Queue_Out_Size") {
        return storeNumber(value, paramName == "Queue_In_Size" ? queueInSize : queueOutSize);
    }
    if (paramName == "FEC_Level") {
        return storeNumber(value, fecLevel);
    }
    if (paramName == "Send_Acks") {
        return storeFlag(value, sendAcks);
    }
    return networkElement::setParameter(paramName, value);
}

bool lowLevelIfElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Mirror") {
        value = mirror;
        return true;
    }
    if (paramName == "OS_Transport" || paramName == "Reassign_On_Load") {
        value = (paramName == "OS_Transport" ? osTransport : reassignOnLoad) ? "1" : "0";
        return true;
    }
    if (paramName == "Queue_In_Size" || paramName == "Queue_Out_Size") {
        value = std::to_string(paramName == "Queue_In_Size" ? queueInSize : queueOutSize);
        return true;
    }
    if (paramName == "FEC_Level") {
        value = std::to_string(unsigned(fecLevel));
        return true;
    }
    if (paramName == "Send_Acks") {
        value = sendAcks ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool lowLevelIfElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    if (paramName == "Name" || paramName == "Reassign_On_Load") return true;
    if (paramName == "OS_Transport") {
        // Such interfaces always use the system's sockets.
        if (instanceName.find("Virtual_If_") != std::string::npos) return false;
        std::vector<networkElement*> ethernet;
        findDescendantsByType("ethernet", ethernet);
        return !ethernet.empty();
    }
    if (paramName == "FEC_Level" || paramName == "Send_Acks")
        return instanceName.find("CC2531+IEEE802-15-4") != std::string::npos;
    if (osTransport) return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string lowLevelIfElement::buildNewCommand() {
    return "new/" + getName() + " phy " + getName();
}

bool lowLevelIfElement::validate(std::string& error) {
    if (!osTransport) {
        std::vector<networkElement*> found;
        findDescendantsByType(ipElement::typeKey(), found);
        std::vector<ipElement*> stacks;
        for (networkElement* e : found)
            if (auto* ip = dynamic_cast<ipElement*>(e)) stacks.push_back(ip);
        for (ipElement* a : stacks) {
            if (a->isDhcp()) continue;
            for (ipElement* b : stacks) {
                // An element that takes its address from DHCP does not use the stored one.
                if (b == a || b->isDhcp() || b->isIpv6() != a->isIpv6()) continue;
                const uint64_t first = addressNumber(a->getAddress(), a->isIpv6());
                const uint64_t second = addressNumber(b->getAddress(), b->isIpv6());
                if (first == 0 || second == 0) continue;
                const uint64_t firstEnd = first + uint64_t(std::max<int32_t>(a->getRange(), 0));
                const uint64_t secondEnd = second + uint64_t(std::max<int32_t>(b->getRange(), 0));
                if ((second >= first && second < firstEnd) || (first >= second && first < secondEnd)) {
                    error = "ip addresses " + a->getAddress() + " and " + b->getAddress() + " range overlap";
                    return false;
                }
            }
        }
    }
    return networkElement::validate(error);
}

bool lowLevelIfElement::make(std::string& error, bool abortable, replyCallback callback) {
    if (makeHookFn && !makeHookFn(makeHookContext, this)) return false;
    if (!preMake(callback)) return false;
    if (!link) return false;
    link->setRequestTimeout(requestTimeout);
    const std::string activate = std::string("activate if ") + (osTransport ? "1" : "0") + " " + getName();
    std::string refusal;
    bool result = link->sendRequest(refusal, usesNewCommand ? buildNewCommand() : activate, false, callback, this);
    // A virtual interface outlives "remove": one that the agent still holds from an earlier
    // apply (by this or another controller) is taken as it is.
    if (!result && usesNewCommand && !callback) {
        std::string again;
        result = link->sendRequest(again, activate, false, nullptr, this);
    }
    // The agent's reason for the interface it does not have (virtual media off, no such device).
    if (!result)
        if (std::string line = refusalLine(refusal); !line.empty())
            error = "failed to create " + getRawName() + ": " + line;
    if (!made && !(abortable && link->getRunState() == 2)) loadRuntimeInfo();
    made = result;
    return result;
}

bool lowLevelIfElement::canAttach(networkElement*, bool) {
    return false;
}

bool lowLevelIfElement::saveParameters(std::string& text) {
    for (networkElement* child : getChildren()) {
        const std::string& type = child->getTypeKey();
        if (type == "ble" || type == "802154" || type == "lora") exactMatch = true;
    }
    // A stack saved for reassignment names no interface, so it cannot insist on an exact one:
    // the loading agent binds one of its own.
    const std::string kept = instanceName;
    const bool keptExact = exactMatch;
    if (reassignOnLoad) {
        instanceName.clear();
        exactMatch = false;
    }
    std::string lines;
    networkElement::saveParameters(lines);
    instanceName = kept;
    exactMatch = keptExact;
    // After a refresh the "Name" choices stand last in the list, but a configuration file
    // names the interface first: its reader takes the parameters that follow the "Name" line.
    size_t at = lines.find("\nName=");
    if (lines.compare(0, 5, "Name=") != 0 && at != std::string::npos) {
        ++at;
        const size_t end = lines.find('\n', at);
        const std::string nameLine = lines.substr(at, end - at + 1);
        lines.erase(at, end - at + 1);
        lines.insert(0, nameLine);
    }
    text += lines;
    return true;
}

void lowLevelIfElement::rebuildChoiceParameter(const std::string& paramName, paramRef& kept, bool withNone) {
    paramRef old = findParameter(paramName);
    if (old) parameters.erase(std::remove(parameters.begin(), parameters.end(), old), parameters.end());
    kept = std::make_shared<initParam>(paramName, initParam::choice, nullptr, nullptr, false, false, false);
    if (withNone) kept->addChoice("None");
    // The interfaces are the top elements of the link's root, which the element hangs under.
    networkElement* root = getParent() ? getParent() : link ? link->getRootElement() : nullptr;
    if (root) {
        for (networkElement* sibling : root->getChildren()) {
            auto* itf = dynamic_cast<lowLevelIfElement*>(sibling);
            if (!itf) continue;
            if (withNone && itf->getRawName() == getRawName()) continue;
            std::string entry = itf->getRawName();
            if (!itf->addressText.empty() && itf->addressText != "0.0.0.0") entry += " [" + itf->addressText + "]";
            kept->addChoice(entry);
        }
    }
    parameters.push_back(kept);
}

void lowLevelIfElement::reassign() {
    rebuildChoiceParameter("Mirror", mirrorParam, true);
    rebuildChoiceParameter("Name", nameParam, false);
}

virtualLowLevelIfElement::virtualLowLevelIfElement(clientIf* client, const std::string& name)
    : lowLevelIfElement(client, name) {
    baseObject::setName("virtualPhy");
    usesNewCommand = true;
}

std::string virtualLowLevelIfElement::getDisplayName() {
    return "Virtual Physical";
}

} // namespace vq
