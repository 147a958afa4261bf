#include "elements/network/httpElement.h"

#include "elements/network/mqttElement.h"

namespace vq {

httpElement::httpElement(clientIf* client, const std::string& name) : networkElement("http", client, true) {
    setName(name);
    setDefaultPorts(0, 80, 0, 443);
    declare("Base_Path", initParam::text);
    declare("Persistent_Connection", initParam::boolean);
}

std::string httpElement::getDisplayName() {
    return "HTTP";
}

bool httpElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Base_Path") {
        basePath = value;
        return true;
    }
    if (paramName == "Persistent_Connection") {
        persistentConnection = value == "1";
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool httpElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Base_Path") {
        value = basePath;
        return true;
    }
    if (paramName == "Persistent_Connection") {
        value = persistentConnection ? "1" : "0";
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

std::string httpElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " http";
}

void httpElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Base_Path", basePath, callback);
        setRuntimeParameter("Persistent_Connection", persistentConnection ? "1" : "0", callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool httpElement::canAttach(networkElement* candidate, bool exclusive) {
    return canStandOnStream(*this, candidate, exclusive);
}

} // namespace vq
