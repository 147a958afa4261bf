#include "elements/network/bmp280Element.h"

#include "elements/parameterNumber.h"

namespace vq {

bool readChipAddress(ioSensorElement& chip, uint32_t defaultAddress, std::string& value) {
    const bool answered = chip.ioSensorElement::getParameter("Address", value);
    if (answered && value == "0x0" && chip.findAncestorByType("i2c")) {
        chip.setParameter("Address", std::to_string(defaultAddress));
        return chip.ioSensorElement::getParameter("Address", value);
    }
    return answered;
}

bmp280Element::bmp280Element(clientIf* client, const std::string& name) : ioSensorElement("bmp280", client, name) {
    declare("Temperature", initParam::boolean);
    declare("Pressure", initParam::boolean);
    i2cCapable = true;
    spiCapable = true;
}

std::string bmp280Element::getDisplayName() {
    return "BMP280";
}

bool bmp280Element::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Temperature") return storeFlag(value, temperature);
    if (paramName == "Pressure") return storeFlag(value, pressure);
    return ioSensorElement::setParameter(paramName, value);
}

bool bmp280Element::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Temperature" || paramName == "Pressure") {
        value = (paramName == "Temperature" ? temperature : pressure) ? "1" : "0";
        return true;
    }
    if (paramName == "Address") return readChipAddress(*this, defaultAddress, value);
    if (paramName == "Topic") {
        const bool answered = ioSensorElement::getParameter("Topic", value);
        if (answered && value.empty() && (findAncestorByType("i2c") || findAncestorByType("spi")))
            setParameter("Topic", temperature ? "Temperature" : "Pressure");
    }
    return ioSensorElement::getParameter(paramName, value);
}

void bmp280Element::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Temperature", temperature ? "1" : "0", callback);
        setRuntimeParameter("Pressure", pressure ? "1" : "0", callback);
    }
    ioSensorElement::pushSettings(phase, callback);
}

bool bmp280Element::validate(std::string& error) {
    if (!temperature && !pressure) {
        error = "either temperature or pressure must be set";
        return false;
    }
    error.clear();
    return true;
}

std::string bmp280Element::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " bmp280 " + std::to_string(period);
}

} // namespace vq
