#include "elements/network/tcpElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/udpElement.h"

#include <cstdlib>

namespace vq {

tcpElement::tcpElement(clientIf* client, const std::string& name, uint16_t firstPort)
    : networkElement("tcp", client, false) {
    setName(name);
    port = firstPort != 0 ? firstPort : uint16_t(4000 + tcpCounter.fetch_add(1));
    noL2Addresses = true;
    listening = true;
    connectPort = 8000;
    destPort = 0;
    using k = initParam::kindCode;
    declare("Port", k::integer);
    declare("Dest_Port", k::integer);
    declare("Connect_Address", k::requiredAddress);
    declare("Connect_Port", k::integer);
    declare("No_L2_Addresses", k::boolean);
    declare("Listen", k::boolean);
    addOwnActions();
}

void tcpElement::addOwnActions() {
    addAction("Disconnect_All", [](networkElement* e) { return static_cast<tcpElement*>(e)->disconnectAll(nullptr); });
    addAction("Connect", [](networkElement* e) { return static_cast<tcpElement*>(e)->connect(nullptr); });
    addAction("Listen", [](networkElement* e) { return static_cast<tcpElement*>(e)->listen(nullptr); });
}

bool tcpElement::isEmulated() {
    return !isOsTransport();
}

std::string tcpElement::getDisplayName() {
    return "TCP";
}

void tcpElement::refreshActions() {
    resetActions();
    addOwnActions();
    if (!link) return;
    if (toInt(getStatistic("Connections", nullptr).c_str()) == 0) return;
    const std::string list = getStatistic("Connection_List", nullptr);
    std::string entry;
    const int count = getToken(list.c_str(), entry, 0, ',', 0);
    for (int i = 1; i <= count; ++i) {
        getToken(list.c_str(), entry, i, ',', 0);
        if (entry.empty()) continue;
        addAction("Disconnect [" + entry + "]",
                  [](networkElement* e) { return static_cast<tcpElement*>(e)->disconnectSelected(nullptr); });
    }
}

void tcpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("No_L2_Addresses", noL2Addresses ? "1" : "0", callback);
        if (listening) listen(callback);
        setRuntimeParameter("Dest_Port", std::to_string(destPort), callback);
    }
    networkElement::pushSettings(phase, callback);
}

void tcpElement::applyState(replyCallback value) {
    reset(value);
}

std::string tcpElement::valueRefusal(const std::string& paramName, const std::string& value) {
    if (paramName == "Port" || paramName == "Connect_Port" || paramName == "Dest_Port") return portRefusal(value);
    return networkElement::valueRefusal(paramName, value);
}

bool tcpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Port") return parsePort(value, port);
    if (paramName == "Connect_Port") return parsePort(value, connectPort);
    if (paramName == "Dest_Port") return parsePort(value, destPort);
    if (paramName == "Connect_Address") {
        connectAddress = value;
        return true;
    }
    if (paramName == "Listen") {
        listening = value == "1";
        return true;
    }
    if (paramName == "No_L2_Addresses") {
        noL2Addresses = value == "1";
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool tcpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Port") value = std::to_string(port);
    else if (paramName == "Dest_Port") value = std::to_string(destPort);
    else if (paramName == "Connect_Port") value = std::to_string(connectPort);
    else if (paramName == "Connect_Address") value = connectAddress;
    else if (paramName == "Listen") value = listening ? "1" : "0";
    else if (paramName == "No_L2_Addresses") value = noL2Addresses ? "1" : "0";
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool tcpElement::isActionAvailable(const queryParam& action) {
    const std::string& name = action.name;
    const int state = toInt(getStatistic("State", nullptr).c_str());
    if (name == "Disconnect_All") {
        if (toInt(getStatistic("Connections", nullptr).c_str()) != 0) return true;
        return networkElement::isActionAvailable(action);
    }
    if (name.find("Listen") != std::string::npos) return state == 0;
    if (name.find("Connect") != std::string::npos) {
        if (state == 0 && !connectAddress.empty() && connectPort != 0) {
            const std::string remote = connectAddress + ":" + std::to_string(connectPort);
            if (getStatistic("Connection_List", nullptr).find(remote) == std::string::npos) {
                // The menu shows where the action connects to. The records of the action list
                // are the element's own, never constant.
                const_cast<queryParam&>(action).name = "Connect [" + remote + "]";
                return true;
            }
        }
        return networkElement::isActionAvailable(action);
    }
    if (name.find("Disconnect") != std::string::npos) return true;
    return networkElement::isActionAvailable(action);
}

bool tcpElement::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    if (paramName == "Name" || paramName == "Port") return true;
    if (isOsTransport()) return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string tcpElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " tcp " + std::to_string(port);
}

bool tcpElement::validate(std::string& error) {
    return checkPortClash(*this, {port, portRange, portSkip}, error);
}

bool tcpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "ip") return true;
    return networkElement::canAttach(candidate, exclusive);
}

bool tcpElement::listen(replyCallback callback) {
    return !query("Listen", false, callback).empty();
}

bool tcpElement::connect(replyCallback callback) {
    return !query({"Connect", connectAddress, std::to_string(connectPort)}, false, callback).empty();
}

bool tcpElement::disconnectAll(replyCallback callback) {
    return !query("Disconnect_All", false, callback).empty();
}

bool tcpElement::disconnectSelected(replyCallback callback) {
    std::vector<std::string> fields;
    if (!matchPattern(getRunningAction(), "# [#]", fields) || fields.size() < 2) return false;
    // The entry came from the agent: it goes back as one quoted word of its own.
    return !query({"Disconnect", fields[1]}, false, callback).empty();
}

} // namespace vq
