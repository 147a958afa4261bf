#include "emulation/echo.h"

#include "core/util/textConversion.h"

namespace vq {

namespace {

// The value of one parameter in a layer's run-time listing ("set <id> <name> <value>" lines),
// without double quotes; empty when the layer does not list it.
std::string listedValue(protocol* layer, const std::string& name) {
    const std::string listing = layer->get();
    const std::string needle = " " + name + " ";
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find(needle);
        if (at != std::string::npos) {
            std::string value = line.substr(at + needle.size());
            std::string unquoted;
            for (char c : value)
                if (c != '"') unquoted += c;
            return unquoted;
        }
        start = end + 1;
    }
    return std::string();
}

} // namespace

echo::echo(bool broadcastFlag) : protocol("echo"), broadcast(broadcastFlag) {
    threeWaySupported = true;
}

bool echo::init() {
    return true;
}

int echo::getIndex(std::string& key, msg& packet) {
    int result = protocol::getIndex(key, packet);
    key = "pass";
    return result;
}

int echo::sendUp(msg& packet) {
    packet.dump(7, this);
    auto answer = std::make_unique<msg>(packet);
    answer->swapAddresses();
    if (protocol* udp = findLower("udp")) {
        unsigned port = unsigned(toInt(listedValue(udp, "Dest_Port").c_str()));
        if (port != 0) answer->setL4Destination(std::to_string(port));
    }
    if (protocol* ip = findLower("ip")) {
        std::string address = listedValue(ip, "Dest_Address");
        if (!address.empty()) answer->setL3Destination(address);
    }
    // Through the base: a copy that carries a binder leaves through its bind layer.
    down(nullptr, std::move(answer));
    return threeWay ? 1 : 2;
}

int echo::sendDown(std::unique_ptr<msg> packet) {
    packet->setProtocol("player");
    if (broadcast) {
        packet->setL3Destination("*");
        packet->setL4Destination("*");
    }
    if (secondLower) {
        if (!broadcast) {
            packet->setL3Destination("?");
            packet->setL4Destination("?");
        }
        // What came up the second stack is relayed into the first, everything else into the second.
        protocol* target = packet->getOrigin() == secondLower ? lower : secondLower;
        if (!target) return 0;
        return target->down(this, std::move(packet));
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

bool echo::set(const std::string& key, const std::string& value) {
    if (key == "Broadcast") {
        broadcast = toInt(value.c_str()) != 0;
        return true;
    }
    return protocol::set(key, value);
}

std::string echo::get() {
    std::string out = protocol::get();
    if (!out.empty()) out += "\n";
    out += "read " + getId() + " Broadcast " + (broadcast ? "1" : "0");
    return out;
}

std::string echo::getDefinition() {
    std::string text = newCommandPrefix() + " " + idOf(lower) + " echo " + (broadcast ? "1" : "0");
    // The second lower layer follows as a word of its own, so the line reads back.
    if (secondLower) text += " " + idOf(secondLower);
    return text;
}

} // namespace vq
