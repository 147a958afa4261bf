#include "iot/cloudWrappers.h"

#include <cstring>

namespace vq {

namespace {

std::string textUpToZero(const msg& packet) {
    const int length = packet.getLength(-1);
    const char* data = reinterpret_cast<const char*>(packet.getData(-1));
    if (!data || length <= 0) return std::string();
    const void* zero = std::memchr(data, 0, size_t(length));
    return std::string(data, zero ? static_cast<const char*>(zero) - data : length);
}

} // namespace

std::string wrapCloudPayload(const std::string& text) {
    if (text.find("\"message") != std::string::npos) return text;
    return "{\n\t\"message\": \"" + text + "\"\n}";
}

int cloudWrapper::getIndex(std::string& key, msg&) {
    key = baseObject::getName();
    return 1;
}

int cloudWrapper::sendUp(msg&) { return 1; }

int cloudWrapper::sendDown(std::unique_ptr<msg> packet) {
    packet->setProtocol(baseObject::getName());
    const std::string text = textUpToZero(*packet);
    const std::string wrapped = wrapCloudPayload(text);
    if (wrapped.size() != text.size()) {
        packet->setData(wrapped.data(), int(wrapped.size()));
        packet->setReadOffset(0);
    }
    return lower ? lower->down(this, std::move(packet)) : 0;
}

bool cloudWrapper::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool cloudWrapper::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }
std::string cloudWrapper::getDefinition() { return newCommandPrefix() + " " + idOf() + " " + baseObject::getName(); }

int freepbx::getIndex(std::string& key, msg&) {
    key = "freepbx";
    return 1;
}

int freepbx::sendUp(msg&) { return 1; }

int freepbx::sendDown(std::unique_ptr<msg> packet) {
    packet->setProtocol("freepbx");
    return lower ? lower->down(this, std::move(packet)) : 0;
}

bool freepbx::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool freepbx::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }
std::string freepbx::getDefinition() { return newCommandPrefix() + " " + idOf() + " freepbx"; }

} // namespace vq
