#include "iot/busReadout.h"

#include "iot/coap.h"

namespace vq {

void busReadout::publish(coap* c) {
    if (!c) return;
    std::lock_guard p(publishLock);
    void* handle;
    std::string name, value;
    {
        std::lock_guard g(lock);
        handle = resource;
        name = topic;
        value = readout;
    }
    if (handle) {
        c->updateResource(handle, value, true);
        return;
    }
    handle = c->addResource(name, value, false);
    std::lock_guard g(lock);
    resource = handle;
}

} // namespace vq
