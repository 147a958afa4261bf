#include "elements/network/wiresharkElement.h"

namespace vq {

wiresharkElement::wiresharkElement(clientIf* client, const std::string& name)
    : networkElement("wireshark", client, false) {
    setName(name);
    addAction("Start_PCAP", [](networkElement* e) { return static_cast<wiresharkElement*>(e)->startPcap(nullptr); });
    addAction("Stop_PCAP",
              [](networkElement* e) { return static_cast<wiresharkElement*>(e)->queryStopPcap(nullptr); });
    declare("PCAP_Filename", initParam::saveFile)->setFileFilter(linkCapture::fileFilter);
    declare("Start_PCAP", initParam::boolean);
    declare("Pipe", initParam::text);
}

bool wiresharkElement::isEmulated() {
    return !isOsTransport();
}

std::string wiresharkElement::getDisplayName() {
    return "Wireshark";
}

void wiresharkElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Pipe", pipe, callback);
        query("Init_Pipe", false, callback);
        setRuntimeParameter("PCAP_Filename", capture.filename, callback);
        if (capture.startAtApply) startPcap(nullptr);
    }
    networkElement::pushSettings(phase, callback);
}

bool wiresharkElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Pipe") {
        pipe = value;
        return true;
    }
    if (capture.setParameter(paramName, value)) return true;
    return networkElement::setParameter(paramName, value);
}

bool wiresharkElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Pipe") {
        value = pipe;
        return true;
    }
    if (capture.getParameter(paramName, value)) return true;
    return networkElement::getParameter(paramName, value);
}

bool wiresharkElement::isActionAvailable(const queryParam& action) {
    bool available = false;
    if (capture.isActionAvailable(action.name, available)) return available;
    return networkElement::isActionAvailable(action);
}

bool wiresharkElement::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Name" || parameter.name == "PCAP_Filename") return true;
    if (parameter.name == "Start_PCAP") return !capture.filename.empty();
    return networkElement::isParameterEnabled(parameter);
}

bool wiresharkElement::stop(replyCallback callback) {
    stopPcap(callback);
    return networkElement::stop(callback);
}

bool wiresharkElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "phy") return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
