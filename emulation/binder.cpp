#include "emulation/binder.h"

namespace vq {

binder::binder() : protocol("bind") {}

binder::~binder() = default;   // the bindee is not ours

void binder::setBindee(protocol* layer) {
    partner = layer;
    partnerLife = layer ? layer->getLifeToken() : std::weak_ptr<const void>();
}

protocol* binder::getBindee() const {
    // The bound layer may have been taken down while this layer stays: then the binding is gone.
    if (!partner || partnerLife.expired()) return nullptr;
    return partner;
}

std::string binder::get() {
    return protocol::get();
}

bool binder::set(const std::string& key, const std::string& value) {
    return protocol::set(key, value);
}

int binder::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int binder::sendUp(msg& packet) {
    if (logs(8)) {
        int length = packet.getLength(-1);
        log(8, "%s: processing %d bytes", "binder::sendUp", length);
        if (length > 0) logHex(9, packet.getData(-1), length);
    }
    protocol* bindee = getBindee();
    if (!bindee) return 2;   // unbound: the packet ends here
    packet.setBinder(this);
    return bindee->up(packet);
}

int binder::sendDown(std::unique_ptr<msg> packet) {
    if (logs(8)) {
        int length = packet->getLength(-1);
        log(8, "%s: processing %d bytes", "binder::sendDown", length);
        if (length > 0) logHex(9, packet->getData(-1), length);
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

std::string binder::getDefinition() {
    // The bound layer is named too, so that the line makes the same binding again; a binder
    // whose bound layer is gone has no line that would.
    protocol* bound = getBindee();
    if (!bound) return std::string();
    return newCommandPrefix() + " " + idOf(lower) + " bind " + idOf(bound);
}

bool binder::init() {
    return true;
}

bool binder::postInit(protocol* self) {
    protocol* bindee = getBindee();
    return bindee ? bindee->postInit(self) : true;
}

bool binder::close() {
    return true;
}

protocol* binder::clone() {
    return new binder();
}

} // namespace vq
