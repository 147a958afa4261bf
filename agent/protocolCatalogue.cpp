#include "agent/protocolCatalogue.h"

#include "core/protocol.h"

#include <mutex>

namespace vq {

namespace {

std::mutex sourceMutex;
catalogueSource& source() {
    static catalogueSource s;
    return s;
}

// Gives back a layer's per-type instance count for good: the layer then counts as uncounted, so
// its destruction does not give the count back a second time (which would take it from a live
// layer of the same type).
struct countRelease : protocol {
    static void release(protocol& layer) {
        bool& uncountedFlag = layer.*(&countRelease::uncounted);
        if (uncountedFlag) return;
        releaseInstanceName(layer.baseObject::getName());
        uncountedFlag = true;
    }
};

} // namespace

void setProtocolCatalogueSource(catalogueSource newSource) {
    std::lock_guard g(sourceMutex);
    source() = std::move(newSource);
}

bool buildProtocolCatalogue(std::vector<std::shared_ptr<protocol>>& list, bool release) {
    list.clear();
    catalogueSource from;
    {
        std::lock_guard g(sourceMutex);
        from = source();
    }
    if (!from) return true;
    for (const catalogueType& type : from()) {
        if (!type.make) continue;
        if (std::shared_ptr<protocol> layer = type.make()) list.push_back(std::move(layer));
    }
    if (release)
        for (const auto& layer : list) countRelease::release(*layer);
    return true;
}

} // namespace vq
