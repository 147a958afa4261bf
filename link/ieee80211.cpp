#include "link/ieee80211.h"

namespace vq {

ieee80211::ieee80211() : protocol("80211") {}

ieee80211::~ieee80211() = default;

bool ieee80211::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool ieee80211::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int ieee80211::sendUp(msg&) {
    return 2;
}

int ieee80211::getIndex(std::string&, msg&) {
    return 1;
}

int ieee80211::sendDown(std::unique_ptr<msg> packet) {
    if (!packet || !lower) return 0;
    return lower->down(this, std::move(packet));
}

// A layer that refused to start could never be built by the agent: it starts like any other.
bool ieee80211::init() {
    return protocol::init();
}

bool ieee80211::close() {
    return false;
}

} // namespace vq
