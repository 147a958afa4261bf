#include "emulation/echo.h"

#include "core/util/textConversion.h"

namespace vq {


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
    // Without Three_Way the received packet goes no further: it becomes the answer itself
    // instead of being copied.
    const bool passOn = threeWay;
    auto answer = passOn ? std::make_unique<msg>(packet) : keepPacket(packet);
    answer->swapAddresses();
    // The layers below answer these two values directly, without building their listings.
    std::string value;
    if (protocol* udp = findLower("udp"); udp && udp->parameterValue("Dest_Port", value)) {
        unsigned port = unsigned(toInt(value.c_str()));
        if (port != 0) answer->setL4Destination(std::to_string(port));
    }
    if (protocol* ip = findLower("ip"); ip && ip->parameterValue("Dest_Address", value) && !value.empty())
        answer->setL3Destination(value);
    // Through the base: a copy that carries a binder leaves through its bind layer.
    down(nullptr, std::move(answer));
    return passOn ? 1 : 2;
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
