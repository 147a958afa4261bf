#include "elements/network/actuatorElement.h"

#include "core/util/textTokens.h"

namespace vq {

const std::vector<catalogueList::kind>& actuatorElement::entries() {
    static const std::vector<catalogueList::kind> kinds = {
        {"LED_Panel", "ledpanel:Hello"},
        {"Switch", "switch:on"},
        {"Oven_Temperature", "oventemperature:450F"},
    };
    return kinds;
}

actuatorElement::actuatorElement(clientIf* client, const std::string& name)
    : networkElement("iotActuator", client, false) {
    setName(name);
    declare("Actuator_List", initParam::referenceList);
}

std::string actuatorElement::getDisplayName() {
    return "Actuator";
}

bool actuatorElement::getChoices(const std::string& name, std::vector<std::string>& choices) {
    std::string bare;
    const bool present = catalogueList::removing(name, bare);
    return getChoices(bare, choices, present);
}

bool actuatorElement::getChoices(const std::string&, std::vector<std::string>& choices, bool present) {
    actuators.choices(choices, present);
    return true;
}

bool actuatorElement::isParameterEnabled(const initParam& parameter) {
    bool handled = false;
    const bool enabled = actuators.rowEnabled(parameter.name, "Actuator_List", handled);
    return handled ? enabled : networkElement::isParameterEnabled(parameter);
}

bool actuatorElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Actuator_List") {
        actuators.items.clear();
        splitList(value, actuators.items);
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool actuatorElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Actuator_List") {
        value.clear();
        joinList(actuators.items, value);
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool actuatorElement::validate(std::string& error) {
    if (!actuators.items.empty()) {
        error.clear();
        return true;
    }
    error = "no actuators have been assigned";
    return false;
}

void actuatorElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        const std::string list = actuators.entryTexts();
        if (!list.empty()) setRuntimeParameter("List", list, callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool actuatorElement::canAttach(networkElement* candidate, bool exclusive) {
    static const std::vector<std::string> carriers = {"http", "mqtt", "aws", "azure", "coap"};
    return canStandOnCarrier(*this, candidate, exclusive, carriers);
}

} // namespace vq
