#include "iot/coapMessage.h"

#include <algorithm>

namespace vq {

namespace {

// The extended form of an option delta or length nibble; false when it runs past the end or
// uses the reserved nibble 15.
bool readExtended(unsigned nibble, std::span<const uint8_t> bytes, size_t& at, uint32_t& value) {
    if (nibble < 13) {
        value = nibble;
        return true;
    }
    if (nibble == 13) {
        if (at + 1 > bytes.size()) return false;
        value = 13u + bytes[at++];
        return true;
    }
    if (nibble == 14) {
        if (at + 2 > bytes.size()) return false;
        value = 269u + (uint32_t(bytes[at]) << 8 | bytes[at + 1]);
        at += 2;
        return true;
    }
    return false;
}

unsigned nibbleOf(uint32_t value) { return value < 13 ? value : value < 269 ? 13 : 14; }

void writeExtended(std::vector<uint8_t>& out, uint32_t value) {
    if (value >= 269) {
        out.push_back(uint8_t((value - 269) >> 8));
        out.push_back(uint8_t(value - 269));
    } else if (value >= 13) {
        out.push_back(uint8_t(value - 13));
    }
}

} // namespace

coapMessage::parseResult coapMessage::parse(std::span<const uint8_t> bytes) {
    options.clear();
    token.clear();
    payload.clear();
    if (bytes.size() < 4 || (bytes[0] >> 6) != 1) return parseResult::unusable;
    messageType = (bytes[0] >> 4) & 3;
    const size_t tokenLength = bytes[0] & 15;
    messageCode = bytes[1];
    messageId = uint16_t(bytes[2] << 8 | bytes[3]);
    if (tokenLength > 8 || 4 + tokenLength > bytes.size()) return parseResult::formatError;
    // An empty message is the header alone (RFC 7252 section 4.1).
    if (messageCode == 0 && (tokenLength != 0 || bytes.size() != 4)) return parseResult::formatError;
    token.assign(bytes.begin() + 4, bytes.begin() + 4 + long(tokenLength));
    size_t at = 4 + tokenLength;
    uint32_t number = 0;
    while (at < bytes.size()) {
        const uint8_t first = bytes[at++];
        if (first == 0xFF) {
            if (at == bytes.size()) return parseResult::formatError;   // a marker without payload
            payload.assign(bytes.begin() + long(at), bytes.end());
            return parseResult::ok;
        }
        uint32_t delta = 0, length = 0;
        if (!readExtended(first >> 4, bytes, at, delta) || !readExtended(first & 15, bytes, at, length))
            return parseResult::formatError;
        if (length > bytes.size() - at) return parseResult::formatError;
        number += delta;
        if (number > 0xFFFF) return parseResult::formatError;
        options.emplace_back(uint16_t(number), std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + length)));
        at += length;
    }
    return parseResult::ok;
}

std::vector<uint8_t> coapMessage::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(4 + token.size() + payload.size() + 16);
    const size_t tokenLength = std::min<size_t>(token.size(), 8);
    out.push_back(uint8_t(0x40 | (messageType & 3) << 4 | tokenLength));
    out.push_back(messageCode);
    out.push_back(uint8_t(messageId >> 8));
    out.push_back(uint8_t(messageId));
    out.insert(out.end(), token.begin(), token.begin() + long(tokenLength));
    uint32_t previous = 0;
    for (const auto& [number, value] : options) {
        const uint32_t delta = number - previous;
        const uint32_t length = uint32_t(std::min<size_t>(value.size(), 65535 + 269));
        out.push_back(uint8_t(nibbleOf(delta) << 4 | nibbleOf(length)));
        writeExtended(out, delta);
        writeExtended(out, length);
        out.insert(out.end(), value.begin(), value.begin() + long(length));
        previous = number;
    }
    if (!payload.empty()) {
        out.push_back(0xFF);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

void coapMessage::addOption(uint16_t number, std::vector<uint8_t> value) {
    auto at = std::upper_bound(options.begin(), options.end(), number,
                               [](uint16_t n, const auto& option) { return n < option.first; });
    options.insert(at, {number, std::move(value)});
}

void coapMessage::addUintOption(uint16_t number, uint32_t value) { addOption(number, encodeUint(value)); }

void coapMessage::addTextOption(uint16_t number, const std::string& text) {
    addOption(number, std::vector<uint8_t>(text.begin(), text.end()));
}

const std::vector<uint8_t>* coapMessage::findOption(uint16_t number) const {
    for (const auto& option : options)
        if (option.first == number) return &option.second;
    return nullptr;
}

bool coapMessage::uintOption(uint16_t number, uint32_t& value) const {
    const auto* option = findOption(number);
    if (!option) return false;
    value = decodeUint(*option);
    return true;
}

std::string coapMessage::uriPathText() const {
    std::string text;
    bool first = true;
    for (const auto& [number, value] : options) {
        if (number != uriPath) continue;
        if (!first) text += '/';
        text.append(value.begin(), value.end());
        first = false;
    }
    return text;
}

std::vector<uint8_t> coapMessage::encodeUint(uint32_t value) {
    std::vector<uint8_t> bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!bytes.empty() || (value >> shift) & 0xFF) bytes.push_back(uint8_t(value >> shift));
    return bytes;
}

uint32_t coapMessage::decodeUint(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    const size_t start = bytes.size() > 4 ? bytes.size() - 4 : 0;
    for (size_t i = start; i < bytes.size(); ++i) value = value << 8 | bytes[i];
    return value;
}

} // namespace vq
