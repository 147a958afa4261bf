#include "emulation/raw.h"

#include "core/util/textConversion.h"

namespace vq {

raw::raw() : protocol("raw") {}

int raw::getIndex(std::string& key, msg&) {
    key = "raw";
    return 1;
}

int raw::sendUp(msg& packet) {
    int length = packet.getLength(-1);
    if (length <= 0 || !packet.getData(-1)) return 2;
    if (noEvents) return 2;
    // The whole payload goes into the event, however long: the formatted-event path would
    // cut texts beyond its limit, so the text is handed over as it is.
    std::string text = "data " + bytesToHexText(packet.getData(-1), size_t(length)) + "\n";
    emitEvent(getPeerId(), text, false);
    std::string access = packet.getAccessId();
    if (!access.empty()) emitEvent(access, text, false);
    return 2;
}

std::string raw::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " raw";
}

int raw::sendDown(std::unique_ptr<msg> packet) {
    packet->setProtocol("raw");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

} // namespace vq
