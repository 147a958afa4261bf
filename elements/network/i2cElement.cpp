#include "elements/network/i2cElement.h"

#include "core/util/textConversion.h"
#include "elements/parameterNumber.h"

#include <cstdio>

namespace vq {

bool readVirtualSwitch(const std::string& value, bool& member) {
    member = toInt(value.c_str()) != 0;
    return true;
}

i2cElement::i2cElement(clientIf* client, const std::string& name) : networkElement("i2c", client, false) {
    setName(name);
    declare("Address", initParam::count);
    declare("Device", initParam::text);
    declare("Virtual", initParam::boolean);
    declare("Topic", initParam::text);
}

std::string i2cElement::getDisplayName() {
    return "I2C";
}

bool i2cElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Address") {
        // Only a lower-case "0x" marks hexadecimal: "0X48" reads as the decimal 0.
        const bool hex = value.rfind("0x", 0) == 0;
        int64_t n = 0;
        if (!readLeadingNumber(hex ? value.substr(2) : value, hex ? 16 : 10, false, 0, UINT32_MAX, n)) return false;
        address = uint32_t(n);
        return true;
    }
    if (paramName == "Device") {
        device = value;
        return true;
    }
    if (paramName == "Topic") {
        topic = value;
        return true;
    }
    if (paramName == "Virtual") return readVirtualSwitch(value, isVirtual);
    return networkElement::setParameter(paramName, value);
}

bool i2cElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", unsigned(address));
        value = text;
        return true;
    }
    if (paramName == "Device") {
        value = device;
        return true;
    }
    if (paramName == "Topic") {
        value = topic;
        return true;
    }
    if (paramName == "Virtual") {
        value = isVirtual ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool i2cElement::isParameterEnabled(const initParam& parameter) {
    if (isVirtual && parameter.name == "Device") return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string i2cElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " " + quoteCommandWord("i2c") + " " +
           quoteCommandWord(std::to_string(address)) + " " + quoteCommandWord(device) + " " + quoteCommandWord(topic);
}

bool i2cElement::validate(std::string& error) {
    error.clear();
    return true;
}

void i2cElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Virtual", isVirtual ? "1" : "0", callback);
        setRuntimeParameter("Topic", topic, callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool i2cElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
