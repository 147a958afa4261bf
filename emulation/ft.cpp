#include "emulation/ft.h"

#include "core/util/safePath.h"
#include "emulation/parameterText.h"

namespace vq {

ft::ft() : protocol("ft"), timer(std::make_unique<eventTimer>()) {}

ft::~ft() {
    // The tick ends before the streams go: the timer's destructor waits for one in progress.
    timer->clearEvents();
    timer.reset();
    std::lock_guard g(streamMutex);
    if (sendFile) std::fclose(sendFile);
    if (receiveFile) std::fclose(receiveFile);
    sendFile = receiveFile = nullptr;
}

bool ft::init() {
    timer->addEvent(1, periodMs, [this](vq::event&) {
        tick();
        return true;
    });
    return true;
}

bool ft::close() {
    // Before any layer of the graph goes (see generator::close); waits for a tick in progress.
    timer->clearEvents();
    return protocol::close();
}

bool ft::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool ft::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string ft::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " ft";
}

int ft::getIndex(std::string& key, msg& packet) {
    const std::string& tag = packet.getProtocol();
    if (tag != "ft" && !tag.empty() && tag != "pass" && !(lower && tag == lower->baseObject::getName())) return 0;
    key = "ft";
    return 1;
}

int ft::sendUp(msg& packet) {
    const int length = packet.getLength(-1);
    std::lock_guard g(streamMutex);
    if (receiveFile && length > 0 && packet.getData(-1)) std::fwrite(packet.getData(-1), 1, size_t(length), receiveFile);
    return 2;
}

int ft::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("ft");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

bool ft::isSending() {
    std::lock_guard g(streamMutex);
    return sendFile != nullptr;
}

bool ft::isReceiving() {
    std::lock_guard g(streamMutex);
    return receiveFile != nullptr;
}

void ft::tick() {
    std::unique_ptr<msg> packet;
    {
        std::lock_guard g(streamMutex);
        if (!sendFile) return;
        if (std::feof(sendFile)) {
            std::fclose(sendFile);
            sendFile = nullptr;
            return;
        }
        uint8_t bytes[chunk];
        size_t got = std::fread(bytes, 1, chunk, sendFile);
        if (got == 0) {
            std::fclose(sendFile);
            sendFile = nullptr;
            return;
        }
        packet = std::make_unique<msg>();
        packet->setData(bytes, int(got));
        packet->setL3Destination(l3Destination);
        packet->setL4Destination(l4Destination);
    }
    // Sent outside the lock: a reception on the same stack may come back up on this thread.
    down(nullptr, std::move(packet));
}

std::string ft::get() {
    std::string out = protocol::get();
    const std::string id = getId();
    std::lock_guard g(streamMutex);
    appendSetLine(out, id, "Filename_TX", quotedValue(sendName));
    appendSetLine(out, id, "Filename_RX", quotedValue(receiveName));
    appendSetLine(out, id, "L3_Dst", quotedValue(l3Destination));
    appendSetLine(out, id, "L4_Dst", quotedValue(l4Destination));
    return out;
}

bool ft::set(const std::string& key, const std::string& value) {
    if (key == "Filename_TX" || key == "Filename_RX") {
        std::string path, error;
        if (!value.empty() && !resolveSafePath(value, path, error)) {
            log(3, "%s: file '%s' refused: %s", "ft::set", value.c_str(), error.c_str());
            return false;
        }
        std::lock_guard g(streamMutex);
        (key == "Filename_TX" ? sendName : receiveName) = value;
        (key == "Filename_TX" ? sendPath : receivePath) = path;
        return true;
    }
    if (key == "L3_Dst" || key == "L4_Dst") {
        std::lock_guard g(streamMutex);
        (key == "L3_Dst" ? l3Destination : l4Destination) = value;
        return true;
    }
    return protocol::set(key, value);
}

bool ft::query(const std::vector<std::string>& words, std::string& result) {
    // The base query runs outside the lock: its "Send" may come back up into sendUp.
    if (!words.empty()) {
        const std::string& command = words[0];
        std::lock_guard g(streamMutex);
        if (command == "Start_TX" || command == "Start_RX") {
            const bool sending = command == "Start_TX";
            const std::string& path = sending ? sendPath : receivePath;
            if (!path.empty()) {
                if (FILE* f = std::fopen(path.c_str(), sending ? "rbe" : "wbe")) {
                    // A new start ends the earlier stream of the same direction.
                    FILE*& stream = sending ? sendFile : receiveFile;
                    if (stream) std::fclose(stream);
                    stream = f;
                    result = "started";
                    return true;
                }
                log(3, "%s: cannot open %s", "ft::query", path.c_str());
            }
        } else if (command == "Stop_TX" || command == "Stop_RX") {
            FILE*& stream = command == "Stop_TX" ? sendFile : receiveFile;
            if (stream) {
                std::fclose(stream);
                stream = nullptr;
                result = "stopped";
                return true;
            }
        }
    }
    return protocol::query(words, result);
}

} // namespace vq
