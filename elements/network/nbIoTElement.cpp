#include "elements/network/nbIoTElement.h"

#include "elements/network/radioLinkRules.h"

namespace vq {

nbIoTElement::nbIoTElement(clientIf* client, const std::string& name, const std::string& key)
    : networkElement("nbiot", client, false) {
    setName(name);
    nbIoT = key == "nbiot";
    if (!nbIoT) baseObject::name = "ltem";
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("PCAP_Broadcast", initParam::boolean);
}

std::string nbIoTElement::getDisplayName() {
    return "NB-IoT";
}

bool nbIoTElement::makeAdditional(std::string& error, replyCallback callback) {
    capture.sendSettings(*this, callback);
    return networkElement::makeAdditional(error, callback);
}

bool nbIoTElement::setParameter(const std::string& paramName, const std::string& value) {
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool nbIoTElement::getParameter(const std::string& paramName, std::string& value) {
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

std::string nbIoTElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " nbiot \"" + (nbIoT ? "1" : "0") + "\"";
}

bool nbIoTElement::stop(replyCallback callback) {
    capture.fetch(*this, callback);
    return networkElement::stop(callback);
}

bool nbIoTElement::canAttach(networkElement* candidate, bool exclusive) {
    if (isInterfaceNamed(candidate, {"SIM7080g+LTE-M+NB-IoT", "Virtual-NB-IoT"})) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
