#include "elements/network/ieee80211Element.h"

namespace vq {

ieee80211Element::ieee80211Element(clientIf* client, const std::string& name)
    : networkElement("80211", client, false) {
    setName(name);
}

std::string ieee80211Element::getDisplayName() {
    return "IEEE 802.11";
}

bool ieee80211Element::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate && (candidate->getTypeKey() == "phy" || candidate->getTypeKey() == "virtualPhy")) return true;
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
