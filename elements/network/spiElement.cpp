#include "elements/network/spiElement.h"

#include "core/util/textConversion.h"
#include "elements/network/i2cElement.h"
#include "elements/parameterNumber.h"

namespace vq {

spiElement::spiElement(clientIf* client, const std::string& name) : networkElement("spi", client, false) {
    setName(name);
    declare("Device", initParam::text);
    declare("Mode", initParam::count);
    declare("Speed", initParam::count);
    declare("BitsPerWord", initParam::count);
    declare("Topic", initParam::text);
    declare("Virtual", initParam::boolean);
}

std::string spiElement::getDisplayName() {
    return "SPI";
}

bool spiElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Device") {
        device = value;
        return true;
    }
    if (paramName == "Topic") {
        topic = value;
        return true;
    }
    struct range {
        const char* name;
        int32_t* member;
        int64_t low, high;
    };
    for (const range& r : {range{"Mode", &mode, 0, 4}, range{"Speed", &speed, 0, INT32_MAX},
                           range{"BitsPerWord", &bitsPerWord, 2, 32}})
        if (paramName == r.name) {
            int64_t n = 0;
            if (!readLeadingNumber(value, 10, false, r.low, r.high, n)) return false;
            *r.member = int32_t(n);
            return true;
        }
    if (paramName == "Virtual") return readVirtualSwitch(value, isVirtual);
    return networkElement::setParameter(paramName, value);
}

bool spiElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Device") {
        value = device;
        return true;
    }
    if (paramName == "Topic") {
        value = topic;
        return true;
    }
    for (auto [name, member] : {std::pair{"Mode", &mode}, {"Speed", &speed}, {"BitsPerWord", &bitsPerWord}})
        if (paramName == name) {
            value = std::to_string(*member);
            return true;
        }
    if (paramName == "Virtual") {
        value = isVirtual ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool spiElement::isParameterEnabled(const initParam& parameter) {
    if (isVirtual && parameter.name == "Device") return false;
    return networkElement::isParameterEnabled(parameter);
}

std::string spiElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " " + quoteCommandWord("spi") + " " + quoteCommandWord(device) +
           " " + quoteCommandWord(std::to_string(mode)) + " " + quoteCommandWord(std::to_string(speed)) + " " +
           quoteCommandWord(std::to_string(bitsPerWord)) + " " + quoteCommandWord(topic);
}

bool spiElement::validate(std::string& error) {
    error.clear();
    return true;
}

void spiElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Virtual", isVirtual ? "1" : "0", callback);
        setRuntimeParameter("Topic", topic, callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool spiElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
