#include "elements/network/ioElement.h"

#include "core/util/textTokens.h"
#include "elements/network/sensorElement.h"
#include "elements/parameterNumber.h"

#include <algorithm>

namespace vq {

namespace {

constexpr int portCount = 64;

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

ioElement::ioElement(clientIf* client, const std::string& name) : networkElement("gpio", client, false) {
    setName(name);
    declare("Input_Port_List", initParam::referenceList);
    declare("Output_Port_List", initParam::referenceList);
    declare("PWM_Period", initParam::count);
}

std::string ioElement::getDisplayName() {
    return "GPIO";
}

bool ioElement::getChoices(const std::string& name, std::vector<std::string>& choices) {
    std::string bare;
    const bool present = catalogueList::removing(name, bare);
    return getChoices(bare, choices, present);
}

bool ioElement::getChoices(const std::string& name, std::vector<std::string>& choices, bool present) {
    choices.clear();
    const std::vector<std::string>* own = nullptr;
    const std::vector<std::string>* other = nullptr;
    if (name == "Input_Port_List") {
        own = &inputPorts;
        other = &outputPorts;
    } else if (name == "Output_Port_List") {
        own = &outputPorts;
        other = &inputPorts;
    } else {
        return true;
    }
    for (int n = 0; n < portCount; ++n) {
        const std::string port = "P" + std::to_string(n);
        if (!holds(*other, port) && holds(*own, port) == present) choices.push_back(port);
    }
    return true;
}

bool ioElement::isParameterEnabled(const initParam& parameter) {
    std::string name;
    const bool present = catalogueList::removing(parameter.name, name);
    if (name != "Input_Port_List" && name != "Output_Port_List") return networkElement::isParameterEnabled(parameter);
    std::vector<std::string> offered;
    return getChoices(name, offered, present) && !offered.empty();
}

bool ioElement::setParameter(const std::string& paramName, const std::string& value) {
    for (auto [name, list] : {std::pair{"Input_Port_List", &inputPorts}, {"Output_Port_List", &outputPorts}})
        if (paramName == name) {
            list->clear();
            splitList(value, *list);
            return true;
        }
    if (paramName == "PWM_Period") {
        int64_t n = 0;
        if (!readLeadingNumber(value, 10, true, INT32_MIN, INT32_MAX, n)) return false;
        pwmPeriod = int32_t(n);
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool ioElement::getParameter(const std::string& paramName, std::string& value) {
    for (auto [name, list] : {std::pair{"Input_Port_List", &inputPorts}, {"Output_Port_List", &outputPorts}})
        if (paramName == name) {
            value.clear();
            joinList(*list, value);
            return true;
        }
    if (paramName == "PWM_Period") {
        value = std::to_string(pwmPeriod);
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool ioElement::validate(std::string& error) {
    error.clear();
    return true;
}

std::string ioElement::layerPortList(const std::vector<std::string>& ports) {
    std::string text;
    for (const std::string& port : ports) {
        const bool numbered = port.size() > 1 && port[0] == 'P' &&
                              std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!text.empty()) text += ",";
        text += numbered ? "Port " + port.substr(1) : port;
    }
    return text;
}

void ioElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Input_Port_List", layerPortList(inputPorts), callback);
        setRuntimeParameter("Output_Port_List", layerPortList(outputPorts), callback);
        setRuntimeParameter("PWM_Period", std::to_string(pwmPeriod), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool ioElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
