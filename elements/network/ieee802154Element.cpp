#include "elements/network/ieee802154Element.h"

#include "core/util/addressText.h"
#include "core/util/textConversion.h"
#include "elements/network/radioLinkRules.h"

namespace vq {

ieee802154Element::ieee802154Element(clientIf* client, const std::string& name)
    : networkElement("802154", client, false) {
    setName(name);
    const int32_t number = ieee802154Counter.load();
    uint8_t bytes[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    bytes[5] = uint8_t(bytes[5] + uint32_t(number));
    macToText(bytes, address, true, false);
    shortAddress = (0x2105 + number) & 0xffff;
    addAction("Start_PCAP", [](networkElement* e) { return static_cast<ieee802154Element*>(e)->startPcap(nullptr); });
    addAction("Stop_PCAP", [](networkElement* e) { return static_cast<ieee802154Element*>(e)->stopPcap(nullptr); });
    declare("Address", initParam::hardwareAddress);
    declare("Short_Address", initParam::integer);
    declare("PAN_ID", initParam::integer);
    declare("Logical_Channel", initParam::radioSetting);
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
}

void ieee802154Element::onCreated() {
    instanceNumber = ieee802154Counter.fetch_add(1);
}

std::string ieee802154Element::getDisplayName() {
    return "IEEE 802.15.4";
}

bool ieee802154Element::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool ieee802154Element::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Address") {
        address = value;
        return true;
    }
    if (paramName == "Short_Address" || paramName == "PAN_ID") {
        const bool hex = value.compare(0, 2, "0x") == 0;
        int64_t number = 0;
        if (!readNumber(hex ? value.substr(2) : value, hex ? 16 : 10, 0, 0xffff, number)) return false;
        (paramName == "PAN_ID" ? panId : shortAddress) = int32_t(number);
        return true;
    }
    if (paramName == "Logical_Channel") {
        int64_t number = 0;
        if (!readNumber(value, 10, 0, 255, number)) return false;
        channel = uint8_t(number);
        return true;
    }
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool ieee802154Element::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Address") {
        value = address;
        return true;
    }
    if (paramName == "Short_Address" || paramName == "PAN_ID") {
        char text[16];
        snprintf(text, sizeof text, "0x%x", unsigned(paramName == "PAN_ID" ? panId : shortAddress));
        value = text;
        return true;
    }
    if (paramName == "Logical_Channel") {
        value = std::to_string(unsigned(channel));
        return true;
    }
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

bool ieee802154Element::isActionAvailable(const queryParam& action) {
    bool available = false;
    if (capture.isActionAvailable(action.name, available)) return available;
    return networkElement::isActionAvailable(action);
}

bool ieee802154Element::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Name" || parameter.name == "PCAP_Filename") return true;
    if (parameter.name == "PCAP_Broadcast") return !capture.filename.empty();
    return networkElement::isParameterEnabled(parameter);
}

std::string ieee802154Element::buildNewCommand() {
    std::string mac;
    getParameter("Address", mac);
    return "new/" + getName() + " " + getParentName() + " 802154 " + commandWord(mac) + " " +
           std::to_string(unsigned(shortAddress)) + " " + std::to_string(unsigned(panId)) + " " +
           std::to_string(unsigned(channel));
}

bool ieee802154Element::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool ieee802154Element::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if (type == "virtualPhy" || type == "ethernet" || type == "wireshark") return true;
        if (isInterfaceNamed(candidate, {"CC2531+IEEE802-15-4", "Virtual-IEEE802-15-4"}))
            return candidate->getChildren().empty();
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
