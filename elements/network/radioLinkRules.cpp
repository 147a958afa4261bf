#include "elements/network/radioLinkRules.h"

#include "core/util/textConversion.h"

namespace vq {

networkElement* interfaceOf(networkElement* element) {
    return element ? element->findAncestorByType("phy") : nullptr;
}

bool standsOnInterface(networkElement* element, const char* name) {
    networkElement* phy = interfaceOf(element);
    return phy && phy->getRawName().find(name) != std::string::npos;
}

bool isInterfaceNamed(const networkElement* candidate, std::initializer_list<const char*> names) {
    if (!candidate || candidate->getTypeKey() != "phy") return false;
    for (const char* name : names)
        if (candidate->getRawName().find(name) != std::string::npos) return true;
    return false;
}


} // namespace vq
