#pragma once
// One CoAP message (RFC 7252 section 3): the 4-byte header, a token of 0 to 8 bytes, the options
// in number order and the payload. Parsing checks every length against the bytes present.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vq {

struct coapMessage {
    enum type : uint8_t { confirmable = 0, nonConfirmable = 1, acknowledgement = 2, reset = 3 };
    enum optionNumber : uint16_t {
        ifMatch = 1, uriHost = 3, eTag = 4, ifNoneMatch = 5, observe = 6, uriPort = 7, locationPath = 8,
        uriPath = 11, contentFormat = 12, maxAge = 14, uriQuery = 15, accept = 17, locationQuery = 20,
        block2 = 23, block1 = 27, size2 = 28, proxyUri = 35, proxyScheme = 39, size1 = 60,
    };
    // Codes as class * 32 + detail.
    static constexpr uint8_t code(int cls, int detail) { return uint8_t(cls * 32 + detail); }
    static constexpr uint8_t get = 1, post = 2, put = 3, del = 4;

    uint8_t messageType = confirmable;
    uint8_t messageCode = 0;
    uint16_t messageId = 0;
    std::vector<uint8_t> token;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> options;   // in number order
    std::vector<uint8_t> payload;

    // What a failed parse found: nothing usable (shorter than the header or not version 1) or a
    // message format error in a well-formed header (the header fields are then set).
    enum class parseResult { ok, unusable, formatError };
    parseResult parse(std::span<const uint8_t> bytes);
    std::vector<uint8_t> serialize() const;

    bool isEmpty() const { return messageCode == 0; }
    bool isRequest() const { return messageCode >= 1 && messageCode < 32; }
    bool isResponse() const { return messageCode >= 64; }

    // Adds an option keeping number order (options of one number keep their order of adding).
    void addOption(uint16_t number, std::vector<uint8_t> value);
    void addUintOption(uint16_t number, uint32_t value);
    void addTextOption(uint16_t number, const std::string& text);
    const std::vector<uint8_t>* findOption(uint16_t number) const;
    bool hasOption(uint16_t number) const { return findOption(number) != nullptr; }
    // The option's value as an unsigned integer (at most 4 bytes read, leading bytes first).
    bool uintOption(uint16_t number, uint32_t& value) const;
    // The Uri-Path options joined by "/".
    std::string uriPathText() const;

    static std::vector<uint8_t> encodeUint(uint32_t value);
    static uint32_t decodeUint(const std::vector<uint8_t>& bytes);
};

} // namespace vq
