#include "elements/media/rtcpElement.h"

#include "core/util/textConversion.h"
#include "elements/network/udpElement.h"

#include <algorithm>
#include <cstdio>

namespace vq {

rtcpElement::rtcpElement(clientIf* client, const std::string& name) : networkElement("rtcp", client, false) {
    setName(name);
    declare("Rtp_Interface", initParam::referenceList)->setReferenceType("rtp");
}

std::string rtcpElement::getDisplayName() {
    return "RTCP";
}

bool rtcpElement::getLinkedElements(std::vector<std::string>& names) {
    names.clear();
    names.push_back(rtpInterface);
    return true;
}

bool rtcpElement::getChoices(const std::string& paramName, std::vector<std::string>& choices) {
    return getChoices(paramName, choices, false);
}

bool rtcpElement::getChoices(const std::string&, std::vector<std::string>& choices, bool assigned) {
    choices.clear();
    if (assigned) {
        choices.push_back(rtpInterface);
        return true;
    }
    if (!link) return true;
    localLockGuard hold(link->getElementLock());
    const clientIf::elementMap& elements = link->getElementMap();
    std::vector<std::string> taken;
    for (const auto& [key, element] : elements)
        if (auto* other = dynamic_cast<rtcpElement*>(element); other && other != this)
            taken.push_back(other->rtpInterface);
    for (const auto& [key, element] : elements) {
        if (!element || (element->getTypeKey() != "rtp" && element->getTypeKey() != "srtp")) continue;
        // An alias is a second key of the same element: it is offered once, by its name.
        if (key != element->getRawName()) continue;
        if (std::find(taken.begin(), taken.end(), element->getRawName()) != taken.end()) continue;
        choices.push_back(element->getRawName());
    }
    return true;
}

bool rtcpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Rtp_Interface") {
        // The name goes into the "new" command, which cannot hold a line end.
        if (hasLineBreak(value)) return false;
        setRtpInterface(value);
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool rtcpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Rtp_Interface") {
        value = rtpInterface;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

bool rtcpElement::isParameterEnabled(const initParam& parameter) {
    std::string paramName = parameter.name;
    bool removing = false;
    if (paramName.compare(0, 4, "Add ") == 0) {
        paramName.erase(0, 4);
    } else if (paramName.compare(0, 7, "Remove ") == 0) {
        paramName.erase(0, 7);
        removing = true;
    }
    if (paramName == "Rtp_Interface") return removing != rtpInterface.empty();
    return networkElement::isParameterEnabled(parameter);
}

std::string rtcpElement::buildNewCommand() {
    std::string line = "new/" + getName() + " " + getParentName() + " rtcp";
    // The rtp element's name as one command word, so that the agent finds it as written.
    if (!rtpInterface.empty()) line += " " + commandWord(rtpInterface);
    return line;
}

bool rtcpElement::validate(std::string& error) {
    if (rtpInterface.empty()) {
        error = "no rtp interface has been allocated";
        return false;
    }
    const std::string undetermined = "failed to determine rtcp associated rtp interface";
    networkElement* rtp = link ? link->findElement(rtpInterface) : nullptr;
    auto* rtpUdp = dynamic_cast<udpElement*>(rtp ? rtp->getParent() : nullptr);
    auto* ownUdp = dynamic_cast<udpElement*>(getParent());
    if (!rtpUdp || !ownUdp) {
        error = undetermined;
        return false;
    }
    const uint32_t expected = uint32_t(rtpUdp->getPort()) + 1;
    if (ownUdp->getPort() != expected) {
        char text[96];
        snprintf(text, sizeof text, "rtcp interface transport port is %d and it should be %d", int(ownUdp->getPort()),
                 int(expected));
        error = text;
        return false;
    }
    networkElement* ownIp = ownUdp->getParent();
    networkElement* rtpIp = rtpUdp->getParent();
    if (!ownIp || !rtpIp || ownIp->getTypeKey() != "ip" || rtpIp->getTypeKey() != "ip") {
        error = undetermined;
        return false;
    }
    if (ownIp == rtpIp) return true;
    error = "rtcp interface runs on top " + ownIp->getRawName() + ", which is different than " + rtpIp->getRawName() +
            ", the network layer for its configured rtp interface";
    return false;
}

bool rtcpElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && candidate->getTypeKey() == "udp") return !exclusive || candidate->getChildren().empty();
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
