#include "elements/network/uartElement.h"

namespace vq {

uartElement::uartElement(clientIf* client, const std::string& name) : networkElement("uart", client, false) {
    setName(name);
}

std::string uartElement::getDisplayName() {
    return "UART";
}

bool uartElement::validate(std::string& error) {
    error.clear();
    return true;
}

bool uartElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
