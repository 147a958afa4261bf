#include "elements/network/snmpElement.h"

#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/network/udpElement.h"

namespace vq {

namespace {

// The texts of the element by parameter name, in the order they are pushed.
const char* const textNames[] = {"SysName",   "SysLocation",   "SysContact",    "SysDescription",
                                 "Community", "CommunityTrap", "CommunityWrite"};

} // namespace

snmpElement::snmpElement(clientIf* client, const std::string& name) : networkElement("snmp", client, true) {
    setName(name);
    declare("SysName", initParam::text);
    declare("SysLocation", initParam::text);
    declare("SysDescription", initParam::text);
    declare("SysContact", initParam::text);
    declare("Trap_Destination", initParam::textList);
    // Communities are the agent's passwords: never shown in logs.
    declare("Community", initParam::text, false, true);
    declare("CommunityTrap", initParam::text, false, true);
    declare("CommunityWrite", initParam::text, false, true);
}

std::string snmpElement::getDisplayName() {
    return "SNMP";
}

bool snmpElement::setParameter(const std::string& paramName, const std::string& value) {
    std::string* slot = paramName == "SysName"            ? &sysName
                        : paramName == "SysLocation"      ? &sysLocation
                        : paramName == "SysDescription"   ? &sysDescription
                        : paramName == "SysContact"       ? &sysContact
                        : paramName == "Trap_Destination" ? &trapDestination
                        : paramName == "Community"        ? &community
                        : paramName == "CommunityTrap"    ? &communityTrap
                        : paramName == "CommunityWrite"   ? &communityWrite
                                                          : nullptr;
    if (!slot) return networkElement::setParameter(paramName, value);
    if (paramName == "Trap_Destination") {
        std::vector<std::string> items;
        splitList(value, items);
        if (items.size() > size_t(maxTrapDestinations)) return false;
    }
    *slot = value;
    return true;
}

bool snmpElement::getParameter(const std::string& paramName, std::string& value) {
    const std::string* slot = paramName == "SysName"            ? &sysName
                              : paramName == "SysLocation"      ? &sysLocation
                              : paramName == "SysDescription"   ? &sysDescription
                              : paramName == "SysContact"       ? &sysContact
                              : paramName == "Trap_Destination" ? &trapDestination
                              : paramName == "Community"        ? &community
                              : paramName == "CommunityTrap"    ? &communityTrap
                              : paramName == "CommunityWrite"   ? &communityWrite
                                                                : nullptr;
    if (!slot) return networkElement::getParameter(paramName, value);
    value = *slot;
    return true;
}

std::string snmpElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " snmp " + quoteCommandWord(sysContact) + " " +
           quoteCommandWord(sysLocation) + " " + quoteCommandWord(sysDescription) + " " + quoteCommandWord(sysName);
}

void snmpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 0 && !trapDestination.empty()) setRuntimeParameter("Trap_Destination", trapDestination, callback);
    if (phase == 5)
        for (const char* name : textNames) {
            std::string value;
            getParameter(name, value);
            setRuntimeParameter(name, value, callback);
        }
    networkElement::pushSettings(phase, callback);
}

bool snmpElement::isParameterEnabled(const initParam& parameter) {
    std::string name = parameter.name;
    bool remove = false;
    if (name.compare(0, 4, "Add ") == 0) {
        name = name.substr(4);
    } else if (name.compare(0, 7, "Remove ") == 0) {
        name = name.substr(7);
        remove = true;
    }
    if (name != "Trap_Destination") return true;
    std::string text;
    snmpElement::getParameter("Trap_Destination", text);
    if (remove) return !text.empty();
    std::vector<std::string> items;
    splitList(text, items);
    return items.size() < size_t(maxTrapDestinations);
}

bool snmpElement::validate(std::string& error) {
    error.clear();
    auto* carrier = dynamic_cast<udpElement*>(findAncestorByType("udp"));
    if (carrier && uint16_t(carrier->getPort()) != snmpPort) {
        error = "snmp requires a udp layer that runs on port " + std::to_string(snmpPort);
        return false;
    }
    return true;
}

bool snmpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "udp" && (!exclusive || candidate->getChildren().empty())) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
