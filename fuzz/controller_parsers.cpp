// Feeds arbitrary text to the controller's readers of agent replies: the run-time parameter
// listing, the name list and the interface list.
#include "controller/client.h"
#include "core/localLock.h"
#include "elements/runtimeParameter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vq::localLock lock;
    std::vector<vq::runtimeParameter> list;
    vq::parseRuntimeParameters(text, list, lock);
    for (const auto& p : list) (void)p.value();
    vq::parseRuntimeParameters(text, list, lock);
    vq::parseNameList(text, list, lock);
    for (const auto& record : vq::parseInterfaceList(text)) (void)vq::isListedInterface(record, true);
    return 0;
}
