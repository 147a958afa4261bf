// Feeds arbitrary text as a configuration file to the reader: blocks, records, type and name
// lines, interface records with and without re-mapping, dynamic parts and parent links. The
// elements it builds are then walked and saved, so a broken tree shows.
#include "controller/client.h"
#include "elements/configurationReader.h"
#include "elements/network/lowLevelIfElement.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool remap = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    vq::client link(nullptr);
    // Two interfaces as the agent would list them, one of them a radio module.
    for (const char* name : {"eth0", "RYLR896+LoRa+1"})
        link.getRootElement()->addChildAndRegister(new vq::lowLevelIfElement(&link, name));
    vq::elementItemList items;
    int32_t nextId = 0;
    std::string error;
    vq::readConfigurationText(&link, text, nextId, nullptr, items, remap, &error);
    std::function<void(vq::networkElement*, int)> walk = [&](vq::networkElement* e, int depth) {
        std::string saved;
        e->saveParameters(saved);
        (void)e->getRuntimeDump();
        if (depth < 10000)
            for (vq::networkElement* child : e->getChildren()) walk(child, depth + 1);
    };
    walk(link.getRootElement(), 0);
    for (const auto& item : items)
        if (item->getElement()) (void)item->getElement()->getTopElement();
    return 0;
}
