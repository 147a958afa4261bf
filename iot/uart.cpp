#include "iot/uart.h"

namespace vq {

uart::uart() : protocol("uart") {}

protocol* uart::clone() { return new uart(); }

void uart::reset() {}

bool uart::init() { return true; }

bool uart::close() { return protocol::close(); }

std::string uart::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    return text;
}

bool uart::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);
    return protocol::set(key, value);
}

bool uart::query(const std::vector<std::string>& words, std::string& result) {
    return protocol::query(words, result);
}

int uart::sendUp(msg&) { return 2; }

int uart::getIndex(std::string& key, msg&) {
    key = "uart";
    return 1;
}

int uart::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("uart");
    protocol* below = getLower();
    return below ? below->down(this, std::move(packet)) : 0;
}

bool uart::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool uart::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

void uart::onNotification(const std::string&, protocol*, void*) {}

std::string uart::getDefinition() { return newCommandPrefix() + " " + idOf() + " uart"; }

} // namespace vq
