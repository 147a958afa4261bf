#pragma once
// The element of the agent's in-band configuration layer "config": it stands on a udp, tcp or
// tls element (or on impairment stages above one) and lets the emulated network configure the
// agent with command lines.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class configElement : public networkElement {
public:
    configElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "config"; }

    std::string getDisplayName() override;
    // Below a "udp", "tls" or "tcp" element (with the exclusive flag only one that has no
    // children yet); elsewhere the base rule.
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

} // namespace vq
