#pragma once
// The bind layer (type "bind"): joins a stack to a layer of another stack, its bindee.
// Every packet that climbs to the bind layer is marked with it (the packet's binder) and
// handed to the bindee's receive step as if it had come up the bindee's own stack. A packet
// that carries the mark is diverted into the bind layer the next time any layer sends it
// down, so replies leave through the bind layer's stack.
#include "core/protocol.h"

namespace vq {

class binder : public protocol {
public:
    binder();
    ~binder() override;

    // Binds the layer (not owned). The agent binds once, right after creating the layer.
    void setBindee(protocol* layer);
    void setPartner(protocol* layer) { setBindee(layer); }
    // The bound layer; none while unbound, and none once the bound layer has been destroyed.
    protocol* getBindee() const override;

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    // Prefix, lower layer, "bind" and the bound layer; empty while nothing is bound.
    std::string getDefinition() override;
    bool init() override;
    bool postInit(protocol* self) override;
    bool close() override;
    protocol* clone() override;

private:
    protocol* partner = nullptr;
    // Expires when the bound layer is destroyed: then the binding is gone. Asked for every
    // packet, it takes no lock.
    std::weak_ptr<const void> partnerLife;
};

} // namespace vq
