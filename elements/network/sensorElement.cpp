#include "elements/network/sensorElement.h"

#include "core/util/textTokens.h"
#include "elements/parameterNumber.h"

#include <algorithm>
#include <cstdint>

namespace vq {

// ---- picked kinds --------------------------------------------------------------------------------

bool catalogueList::removing(const std::string& row, std::string& name) {
    name = row;
    if (row.rfind("Remove ", 0) == 0) {
        name.erase(0, 7);
        return true;
    }
    if (row.rfind("Add ", 0) == 0) name.erase(0, 4);
    return false;
}

void catalogueList::choices(std::vector<std::string>& out, bool present) const {
    out.clear();
    for (const kind& k : catalogue)
        if ((std::find(items.begin(), items.end(), k.name) != items.end()) == present) out.push_back(k.name);
}

bool catalogueList::rowEnabled(const std::string& row, const std::string& listName, bool& handled) const {
    std::string name;
    const bool present = removing(row, name);
    handled = name == listName;
    if (!handled) return false;
    std::vector<std::string> offered;
    choices(offered, present);
    return !offered.empty();
}

std::string catalogueList::entryTexts() const {
    std::string text;
    for (const std::string& item : items)
        for (const kind& k : catalogue)
            if (item == k.name) text += std::string(k.entryText) + ">";
    return text;
}

bool canStandOnCarrier(networkElement& element, networkElement* candidate, bool exclusive,
                       const std::vector<std::string>& carriers) {
    if (candidate && std::find(carriers.begin(), carriers.end(), candidate->getTypeKey()) != carriers.end() &&
        (!exclusive || candidate->getChildren().empty()))
        return true;
    return element.networkElement::canAttach(candidate, exclusive);
}

// ---- sensor --------------------------------------------------------------------------------------

const std::vector<catalogueList::kind>& sensorElement::readouts() {
    static const std::vector<catalogueList::kind> kinds = {
        {"Temperature", "5:Temperature:10C:15C:20C:21C:22C:23C:25C:28C:30C:35C:40C:45C"},
        {"Pressure", "10:Pressure:1.0Pa:1.1Pa:1.2Pa:1.3Pa:1.4Pa:1.5Pa"},
        {"Light", "5:Light:710lm:720lm:740lm:800lm:1000lm"},
        {"Noise", "3:Noise:10dba:20dba:30dba:40dba:80dba:120dba"},
    };
    return kinds;
}

sensorElement::sensorElement(clientIf* client, const std::string& name) : networkElement("iotSensor", client, false) {
    setName(name);
    declare("Sensor_List", initParam::referenceList);
    declare("Refresh_Timer", initParam::count);
}

std::string sensorElement::getDisplayName() {
    return "Sensor";
}

bool sensorElement::getChoices(const std::string& name, std::vector<std::string>& choices) {
    std::string bare;
    const bool present = catalogueList::removing(name, bare);
    return getChoices(bare, choices, present);
}

bool sensorElement::getChoices(const std::string&, std::vector<std::string>& choices, bool present) {
    sensors.choices(choices, present);
    return true;
}

bool sensorElement::isParameterEnabled(const initParam& parameter) {
    bool handled = false;
    const bool enabled = sensors.rowEnabled(parameter.name, "Sensor_List", handled);
    return handled ? enabled : networkElement::isParameterEnabled(parameter);
}

bool sensorElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Sensor_List") {
        sensors.items.clear();
        splitList(value, sensors.items);
        return true;
    }
    if (paramName == "Refresh_Timer") {
        int64_t n = 0;
        if (!readLeadingNumber(value, 10, true, INT32_MIN, INT32_MAX, n)) return false;
        refreshTimer = int32_t(n);
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool sensorElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Sensor_List") {
        value.clear();
        joinList(sensors.items, value);
        return true;
    }
    if (paramName == "Refresh_Timer") {
        value = std::to_string(refreshTimer);
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool sensorElement::validate(std::string& error) {
    if (!sensors.items.empty()) {
        error.clear();
        return true;
    }
    error = "no sensors have been assigned";
    return false;
}

void sensorElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        const std::string list = sensors.entryTexts();
        if (!list.empty()) setRuntimeParameter("List", list, callback);
        setRuntimeParameter("Refresh_Timer", std::to_string(refreshTimer), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool sensorElement::canAttach(networkElement* candidate, bool exclusive) {
    static const std::vector<std::string> carriers = {"http", "mqtt", "udp", "ip", "aws", "azure", "coap"};
    return canStandOnCarrier(*this, candidate, exclusive, carriers);
}

} // namespace vq
