#include "elements/ElementItem.h"

#include "elements/clientIf.h"
#include "elements/network/lowLevelIfElement.h"

namespace vq {

bool ElementItem::applyRecord(const std::string&, const std::vector<std::string>&) {
    return true;
}

networkElement* ElementItem::resolveInterface(clientIf* client, const std::string& typeKey, const std::string&,
                                              networkElement* given) {
    if (given || (typeKey != "phy" && typeKey != "virtualPhy")) return given;
    networkElement* root = client ? client->getRootElement() : nullptr;
    if (!root) return nullptr;
    for (networkElement* child : root->getChildren()) {
        auto* itf = dynamic_cast<lowLevelIfElement*>(child);
        if (itf && !itf->isVirtualInterface()) return itf;
    }
    return nullptr;
}

bool ElementItem::onMissingInterface(const std::string&) {
    return true;
}

} // namespace vq
