#include "elements/network/loWPANElement.h"

#include "core/util/textConversion.h"
#include "elements/network/ipElement.h"

namespace vq {

bool validateLowPowerAdaptation(networkElement& element, std::string& error) {
    std::vector<networkElement*> ips;
    element.findDescendantsByType(ipElement::typeKey(), ips);
    for (networkElement* e : ips) {
        auto* ip = dynamic_cast<ipElement*>(e);
        if (ip && !ip->isIpv6()) {
            error = "6LoWPAN requires IPv6 networking";
            return false;
        }
    }
    if (networkElement* ethernet = element.findAncestorByType("ethernet")) {
        std::vector<networkElement*> adaptations;
        ethernet->findDescendantsByType(loWPANElement::typeKey(), adaptations);
        if (adaptations.size() > 1) {
            error = "only one 6LoWPAN per ethernet interface allowed";
            return false;
        }
    }
    return true;
}

loWPANElement::loWPANElement(clientIf* client, const std::string& name) : networkElement("6lowpan", client, false) {
    setName(name);
    declare("Address", initParam::integer);
    declare("PanId", initParam::integer);
}

std::string loWPANElement::getDisplayName() {
    return "6LoWPAN";
}

void loWPANElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("PanId", std::to_string(panId), callback);
        setRuntimeParameter("Address", std::to_string(address), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool loWPANElement::readHex16(const std::string& text, uint16_t& value) {
    const size_t start = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    const size_t digits = text.size() - start;
    if (digits == 0 || digits > 4) return false;
    uint32_t number = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const int d = hexDigitValue(static_cast<unsigned char>(text[i]));
        if (d < 0) return false;
        number = number * 16 + uint32_t(d);
    }
    value = uint16_t(number);
    return true;
}

bool loWPANElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Address") return readHex16(value, address);
    if (paramName == "PanId") return readHex16(value, panId);
    return networkElement::setParameter(paramName, value);
}

bool loWPANElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address" || paramName == "PanId") {
        value = numberToHex(paramName == "Address" ? address : panId, 16);
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool loWPANElement::validate(std::string& error) {
    return validateLowPowerAdaptation(*this, error);
}

bool loWPANElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "802154" && candidate->getChildren().empty()) return true;
    return networkElement::canAttach(candidate, exclusive);
}

loBTLEElement::loBTLEElement(clientIf* client, const std::string& name) : networkElement("6lobtle", client, false) {
    setName(name);
}

std::string loBTLEElement::getDisplayName() {
    return "6LoBTLE";
}

bool loBTLEElement::validate(std::string& error) {
    return validateLowPowerAdaptation(*this, error);
}

bool loBTLEElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getChildren().empty()) {
        if (candidate->getTypeKey() == "lora") return true;
        if (candidate->getTypeKey() == "ble") {
            std::string profile;
            return candidate->getParameter("IETF_IoT", profile) && toInt(profile.c_str()) != 0;
        }
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
