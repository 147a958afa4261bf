#include "elements/network/ioSensorElement.h"

#include "core/util/textConversion.h"
#include "elements/elementActions.h"
#include "elements/parameterNumber.h"

namespace vq {

ioSensorElement::ioSensorElement(const std::string& typeKey, clientIf* client, const std::string& name)
    : networkElement(typeKey, client, false) {
    setName(name);
    declare("Period", initParam::text);
    declare("Sense", initParam::boolean);
    declare("Address", initParam::count);
    declare("Topic", initParam::text);
    declare("Device", initParam::text);
    declare("Mode", initParam::count);
    declare("Speed", initParam::count);
    declare("BitsPerWord", initParam::count);
    declare("Virtual", initParam::boolean);
    appendActionWords(*this, "ioSensorElement", actionMoment::construction,
                      [](const std::string& word) -> actionHandler {
                          if (word == "Start_Sensing")
                              return [](networkElement* e) {
                                  return static_cast<ioSensorElement*>(e)->startSensing(nullptr);
                              };
                          if (word == "Stop_Sensing")
                              return [](networkElement* e) {
                                  return static_cast<ioSensorElement*>(e)->stopSensing(nullptr);
                              };
                          return {};
                      });
}

std::string ioSensorElement::getDisplayName() {
    return "I/O Sensor";
}

bool ioSensorElement::startSensing(replyCallback callback) {
    bool flag = sensing;
    const bool result = runActionOperation(*this, "ioSensorElement", "Start_Sensing", &flag, callback);
    sensing = flag;
    return result;
}

bool ioSensorElement::stopSensing(replyCallback callback) {
    bool flag = sensing;
    const bool result = runActionOperation(*this, "ioSensorElement", "Stop_Sensing", &flag, callback);
    sensing = flag;
    return result;
}

void ioSensorElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        if (sense && !sensing) startSensing(callback);
        for (const char* bus : {"i2c", "spi"}) {
            networkElement* holder = findAncestorByType(bus);
            std::string topic;
            if (holder && holder->getParameter("Topic", topic)) setRuntimeParameter("Topic", topic, callback);
        }
    }
    networkElement::pushSettings(phase, callback);
}

bool ioSensorElement::preMake(replyCallback callback) {
    return networkElement::preMake(callback);
}

bool ioSensorElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Period") {
        int64_t n = 0;
        if (!readLeadingNumber(value, 10, true, shortestPeriod, INT32_MAX, n)) return false;
        period = uint32_t(n);
        return true;
    }
    if (paramName == "Sense") {
        sense = value == "1";
        return true;
    }
    networkElement* holder = nullptr;
    if (paramName == "Address") holder = findAncestorByType("i2c");
    else if (paramName == "Device" || paramName == "Topic" || paramName == "Virtual")
        holder = findAncestorByType("i2c") ? findAncestorByType("i2c") : findAncestorByType("spi");
    else if (paramName == "Mode" || paramName == "Speed" || paramName == "BitsPerWord")
        holder = findAncestorByType("spi");
    else return networkElement::setParameter(paramName, value);
    if (holder) return holder->setParameter(paramName, value);
    // No bus holds it. A configuration file is read before its elements are linked, and the
    // bus settings come back with the bus element's own block; an empty value (what a chip on
    // the other bus saves) changes nothing either.
    return value.empty() || !parent;
}

bool ioSensorElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Period") {
        value = std::to_string(period);
        return true;
    }
    if (paramName == "Sense") {
        value.assign(1, sense ? '1' : '0');
        return true;
    }
    networkElement* holder = nullptr;
    if (paramName == "Address") holder = findAncestorByType("i2c");
    else if (paramName == "Device" || paramName == "Topic" || paramName == "Virtual")
        holder = findAncestorByType("i2c") ? findAncestorByType("i2c") : findAncestorByType("spi");
    else if (paramName == "Mode" || paramName == "Speed" || paramName == "BitsPerWord")
        holder = findAncestorByType("spi");
    else return networkElement::getParameter(paramName, value);
    if (holder) return holder->getParameter(paramName, value);
    value.clear();
    return true;
}

bool ioSensorElement::isActionAvailable(const queryParam& action) {
    if (action.name == "Start_Sensing") return !sensing;
    if (action.name == "Stop_Sensing") return sensing;
    return networkElement::isActionAvailable(action);
}

bool ioSensorElement::isParameterEnabled(const initParam& parameter) {
    const std::string& name = parameter.name;
    const bool onI2c = findAncestorByType("i2c") != nullptr;
    const bool onSpi = findAncestorByType("spi") != nullptr;
    if (name == "Address") return onI2c && networkElement::isParameterEnabled(parameter);
    if (name == "Device") {
        if (!onI2c && !onSpi) return false;
        std::string emulated;
        if (getParameter("Virtual", emulated) && toInt(emulated.c_str()) != 0) return false;
        return networkElement::isParameterEnabled(parameter);
    }
    if (name == "Virtual") return (onI2c || onSpi) && networkElement::isParameterEnabled(parameter);
    if (name == "Mode" || name == "Speed" || name == "BitsPerWord")
        return onSpi && networkElement::isParameterEnabled(parameter);
    return networkElement::isParameterEnabled(parameter);
}

bool ioSensorElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if ((i2cCapable && type == "i2c") || (spiCapable && type == "spi")) return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
