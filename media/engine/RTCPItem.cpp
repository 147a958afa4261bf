#include "media/RTCPItem.h"

#include <algorithm>
#include <cstring>

namespace vq {

RTCPItem::RTCPItem(BasicObject* ownerObject, const uint8_t* bytes, int length, BasicObject* list)
    : BasicObject(nullptr, 0, list, 0, "", true), owner(ownerObject)
{
    if (bytes && length > 0)
        Decode(bytes, length);
}

int RTCPItem::Decode(const uint8_t* bytes, int n)
{
    SetData(nullptr, 0);
    if (!bytes || n <= 0 || n > RTCP_DECODE_MAX)
        return 0;
    type = bytes[0];
    text.clear();
    prefix.clear();
    if (type == RTCP_SDES_END) {
        SetData(bytes, 1);
        return 1;
    }
    if (n < 2)
        return 0;
    // RFC 3550 6.5.8: the length of a PRIV item counts its prefix-length octet and its prefix
    // with the value.
    int textLength = bytes[1];
    int pos = 2;
    if (type == RTCP_SDES_PRIV) {
        if (pos >= n || textLength < 1)
            return 0;
        const int prefixLength = bytes[pos++];
        if (prefixLength > textLength - 1 || pos + prefixLength > n)
            return 0;
        prefix.assign(reinterpret_cast<const char*>(bytes + pos), static_cast<size_t>(prefixLength));
        pos += prefixLength;
        textLength -= 1 + prefixLength;
    }
    if (pos + textLength > n) {
        prefix.clear();
        return 0;
    }
    text.assign(reinterpret_cast<const char*>(bytes + pos), static_cast<size_t>(textLength));
    pos += textLength;
    SetData(bytes, static_cast<uint32_t>(pos));
    return pos;
}

int RTCPItem::Encode()
{
    SetPosition(0, 0);
    SetDataLength(0);
    WriteBits(type, 8);
    if (type != RTCP_SDES_END) {
        if (type == RTCP_SDES_PRIV) {
            // Prefix and value share the 255 octets of the item.
            const size_t room = RTCP_ITEM_TEXT_MAX - 1;
            if (prefix.size() > room)
                prefix.resize(room);
            if (prefix.size() + text.size() > room)
                text.resize(room - prefix.size());
        }
        WriteBits(static_cast<uint32_t>(text.size() + (type == RTCP_SDES_PRIV ? 1 + prefix.size() : 0)), 8);
        if (type == RTCP_SDES_PRIV) {
            WriteBits(static_cast<uint32_t>(prefix.size()), 8);
            WriteBytes(prefix.data(), static_cast<uint32_t>(prefix.size()));
        }
        WriteBytes(text.data(), static_cast<uint32_t>(text.size()));
    }
    return static_cast<int>(GetDataLength());
}

void RTCPItem::SetText(const char* value)
{
    text.assign(value ? value : "", value ? std::min(std::strlen(value), RTCP_ITEM_TEXT_MAX) : 0);
}

void RTCPItem::SetPrefix(const char* value)
{
    prefix.assign(value ? value : "", value ? std::min(std::strlen(value), RTCP_ITEM_TEXT_MAX) : 0);
}

} // namespace vq
