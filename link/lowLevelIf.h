#pragma once
// The link-interface layer (type key "phy"), as far as the agent uses it today. The link
// subsystem fills in capture, devices and virtual media; until then an interface carries its
// address texts, its capture device name and the virtual-medium flag, and can be detached.
#include "core/protocol.h"

#include <string>
#include <vector>

namespace vq {

class lowLevelIf : public protocol {
public:
    lowLevelIf() : protocol("phy") {}

    std::vector<std::string>& getAddresses() { return addresses; }
    void setDeviceName(const std::string& text) { deviceName = text; }
    const char* getDeviceName() const { return deviceName.c_str(); }
    bool isVirtual() const { return virtualMedium; }

    // Marks the interface stopped (frames are ignored until it listens again) and forgets
    // every upper layer.
    virtual void detachAll() {
        stopped = true;
        upperLock.lock();
        uppers.clear();
        upperLock.unlock();
    }
    bool isStopped() const { return stopped; }

protected:
    std::vector<std::string> addresses;
    std::string deviceName;
    bool virtualMedium = false;
    bool stopped = false;
};

} // namespace vq
