#include "link/linkLayers.h"

namespace vq {

void registerLinkLayers(const std::function<void(const std::string& typeWord, linkLayerMaker make)>& add) {
    if (!add) return;
    add("phy", [] { return std::static_pointer_cast<protocol>(lowLevelIf::make<lowLevelIf>()); });
}

std::shared_ptr<lowLevelIf> newUnboundPhy(lowLevelIfList& list, const std::string& device, const std::string& tag) {
    auto itf = lowLevelIf::make<lowLevelIf>();
    itf->init();
    itf->setLogFile(list.getLogFile());
    itf->setLogLevel(list.getLogLevel());
    // Nothing is captured or sent through it: the device is not held open.
    itf->probe(device);
    if (!tag.empty()) itf->setTag(tag);
    itf->setDeviceName(device);
    itf->getAddresses().push_back("none");
    itf->setUnbound(true);
    itf->listen();
    list.append(itf);
    return itf;
}

std::shared_ptr<lowLevelIf> activateInterface(lowLevelIfList& list, const std::string& tag, bool osTransport,
                                              bool* found) {
    std::shared_ptr<lowLevelIf> itf;
    for (int i = 0; (itf = list.getAt(i)); ++i)
        if (itf->getTag() == tag) break;
    if (found) *found = itf != nullptr;
    if (!itf) return nullptr;
    itf->setOsTransport(osTransport);
    if (!itf->listen()) return nullptr;
    return itf;
}

} // namespace vq
