#include "iot/busReadout.h"

#include "iot/coap.h"

namespace vq {

// Making the resource takes the coap layer's lock only and happens once, under publishLock; an
// update sends (notifications), so it goes out after the lock is released: the ip layer may
// announce a new address on lwIP's thread, holding lwIP's core lock, while a sensor publishes.
void busReadout::publish(coap* c) {
    if (!c) return;
    void* handle;
    std::string value;
    {
        std::lock_guard p(publishLock);
        std::string name;
        {
            std::lock_guard g(lock);
            handle = resource;
            name = topic;
            value = readout;
        }
        if (!handle) {
            void* made = c->addResource(name, value, false);
            std::lock_guard g(lock);
            resource = made;
            return;
        }
    }
    c->updateResource(handle, value, true);
}

} // namespace vq
