#pragma once
// One SDES item of an RTCP chunk (RFC 3550): type, length, text; a PRIV item (type 8) carries a
// prefix-length octet and a prefix between the length and the text. The length octet of a PRIV
// item counts the prefix-length octet, the prefix and the text (RFC 3550 6.5.8).
#include "framework/BasicObject.h"

#include <cstdint>
#include <string>

namespace vq {

enum : uint8_t { RTCP_SDES_END = 0, RTCP_SDES_CNAME = 1, RTCP_SDES_NAME = 2, RTCP_SDES_PRIV = 8 };

// Decoders refuse more than this many octets (and none): their length stays 0.
constexpr int RTCP_DECODE_MAX = 1400;
// Texts and prefixes of an item hold at most this many octets (an 8-bit length).
constexpr size_t RTCP_ITEM_TEXT_MAX = 255;

class RTCPItem : public BasicObject {
public:
    // owner: the object through whose log the item reports. With bytes the item decodes them.
    RTCPItem(BasicObject* owner, const uint8_t* bytes, int length, BasicObject* list);

    // Octets of the item read from the bytes (its data block then holds them); 0 when refused
    // (no octets, more than 1400) or when the item runs past the bytes offered.
    int Decode(const uint8_t* bytes, int length);
    // Writes the item into its data block; returns its length in octets.
    int Encode();

    void SetType(uint8_t value) { type = value; }
    // Copies the text (at most 255 octets); the length becomes its length.
    void SetText(const char* text);
    void SetPrefix(const char* text);
    uint8_t GetType() const { return type; }
    uint8_t GetLength() const { return static_cast<uint8_t>(text.size()); }
    uint8_t GetPrefixLength() const { return static_cast<uint8_t>(prefix.size()); }
    const char* GetText() const { return text.c_str(); }
    const char* GetPrefix() const { return prefix.c_str(); }

    BasicObject* GetOwner() const { return owner; }

private:
    BasicObject* owner;
    uint8_t type = 0;
    std::string text;
    std::string prefix;
};

} // namespace vq
