#pragma once
// The IEEE 802.11 link layer (type "80211"), a placeholder: everything received ends here and
// everything sent passes straight down.
#include "core/protocol.h"

#include <memory>
#include <span>
#include <string>

namespace vq {

class ieee80211 : public protocol {
public:
    ieee80211();
    ~ieee80211() override;

    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    // Consumes the packet: nothing reaches the layers above.
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    // Hands the packet unchanged to the layer below.
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    // Reports failure; the layer has nothing of its own to close.
    bool close() override;
    // The "new" line that makes the layer again (the type word takes no argument).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " 80211"; }
};

} // namespace vq
