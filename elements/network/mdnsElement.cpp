#include "elements/network/mdnsElement.h"

#include "core/util/textConversion.h"

namespace vq {

mdnsElement::mdnsElement(clientIf* client, const std::string& name) : networkElement("mdns", client, true) {
    setName(name);
    declare("Hostname", initParam::text);
    // The names of the elements (http layers) whose services are published, separated by ",".
    declare("Services", initParam::textList);
}

std::string mdnsElement::getDisplayName() {
    return "mDNS";
}

bool mdnsElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Hostname") {
        hostname = value;
        return true;
    }
    if (paramName == "Services") {
        services = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool mdnsElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Hostname") {
        value = hostname;
        return true;
    }
    if (paramName == "Services") {
        value = services;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

std::string mdnsElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " mdns " + quoteCommandWord(hostname.empty() ? getRawName() : hostname);
}

void mdnsElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5 && !services.empty()) setRuntimeParameter("Services", services, callback);
    networkElement::pushSettings(phase, callback);
}

bool mdnsElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if (type == "ip") return true;
        if (type == "udp" && (!exclusive || candidate->getChildren().empty())) return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
