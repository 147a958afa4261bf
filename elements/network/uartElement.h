#pragma once
// The element of a "uart" layer: a serial port of the agent machine. It has no settings of its
// own and may stand anywhere, also with nothing below.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class uartElement : public networkElement {
public:
    uartElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "uart"; }

    std::string getDisplayName() override;
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

} // namespace vq
