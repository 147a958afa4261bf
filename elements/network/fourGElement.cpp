#include "elements/network/fourGElement.h"

#include "elements/network/radioLinkRules.h"

namespace vq {

fourGElement::fourGElement(clientIf* client, const std::string& name) : networkElement("4g", client, false) {
    setName(name);
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
}

std::string fourGElement::getDisplayName() {
    return "4G";
}

bool fourGElement::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool fourGElement::setParameter(const std::string& paramName, const std::string& value) {
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool fourGElement::getParameter(const std::string& paramName, std::string& value) {
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

std::string fourGElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " 4g";
}

bool fourGElement::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool fourGElement::canAttach(networkElement* candidate, bool exclusive) {
    if (isInterfaceNamed(candidate, {"Virtual-4G"})) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
