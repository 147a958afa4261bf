#include "link/fourG.h"

namespace vq {

fourG::fourG() : protocol("4g") {}

fourG::~fourG() = default;

bool fourG::init() {
    pcap.resetCounter();
    return protocol::init();
}

bool fourG::close() {
    return protocol::close();
}

int fourG::getIndex(std::string& key, msg&) {
    key = "4g";
    return 1;
}

bool fourG::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool fourG::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int fourG::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    pcap.record(*packet);
    packet->setProtocol("4g");
    // On a shared medium the sender does not hear its own packet.
    packet->setOrigin(this);
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

int fourG::sendUp(msg& packet) {
    pcap.record(packet);
    return 1;
}

bool fourG::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    return pcap.query(words, result, *this);
}

std::string fourG::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    return text + pcap.file().listParameters(getId());
}

bool fourG::set(const std::string& key, const std::string& value) {
    if (pcap.file().setParameter(key, value)) return true;
    return protocol::set(key, value);
}

} // namespace vq
