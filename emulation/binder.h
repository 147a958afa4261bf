#pragma once
// The bind layer (type "bind"): joins a stack to a layer of another stack, its partner.
// Packets that it passes up carry it as their binder, so a packet sent down with that
// mark (or a reply made from such a packet) goes once into this layer.
#include "core/protocol.h"

namespace vq {

class binder : public protocol {
public:
    binder();

    // The layer this binder is bound to.
    void setPartner(protocol* layer) { partner = layer; }
    // The bound layer; none while unbound.
    protocol* getBindee() const override { return partner; }

    int sendUp(msg& packet) override;

private:
    protocol* partner = nullptr;
};

} // namespace vq
