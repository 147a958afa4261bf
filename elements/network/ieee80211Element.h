#pragma once
// The element of an agent IEEE 802.11 layer (type key "80211") on an interface. It has no
// parameters of its own.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class ieee80211Element : public networkElement {
public:
    ieee80211Element(clientIf* client, const std::string& name);

    static std::string typeKey() { return "80211"; }

    std::string getDisplayName() override;
    // Only on an interface element (also through an impairment element).
    bool canAttach(networkElement* candidate, bool exclusive) override;
};

} // namespace vq
