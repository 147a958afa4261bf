#include "elements/configElement.h"

namespace vq {

configElement::configElement(clientIf* client, const std::string& name) : networkElement("config", client, false) {
    setName(name);
}

std::string configElement::getDisplayName() {
    return "Configuration";
}

bool configElement::canAttach(networkElement* candidate, bool exclusive) {
    if (!candidate) return false;
    const std::string& type = candidate->getTypeKey();
    if (type == "udp" || type == "tls" || type == "tcp") return !exclusive || candidate->getChildren().empty();
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
