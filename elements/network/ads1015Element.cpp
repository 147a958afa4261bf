#include "elements/network/ads1015Element.h"

#include "elements/network/bmp280Element.h"

namespace vq {

ads1015Element::ads1015Element(clientIf* client, const std::string& name)
    : ioSensorElement("ads1015", client, name) {
    i2cCapable = true;
    spiCapable = false;
}

std::string ads1015Element::getDisplayName() {
    return "ADS1015";
}

bool ads1015Element::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") return readChipAddress(*this, defaultAddress, value);
    return ioSensorElement::getParameter(paramName, value);
}

bool ads1015Element::validate(std::string& error) {
    error.clear();
    return true;
}

std::string ads1015Element::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " ads1015 " + std::to_string(period);
}

} // namespace vq
