#include "media/RTCPChunk.h"

#include "media/engine/rtcpLists.h"

#include <algorithm>

namespace vq {

RTCPChunk::RTCPChunk(BasicObject* ownerObject, const uint8_t* bytes, int length, BasicObject* list)
    : BasicObject(nullptr, 0, list, 0, "", true), owner(ownerObject)
{
    if (bytes && length > 0)
        Decode(bytes, length);
}

RTCPChunk::~RTCPChunk()
{
    deleteRtcpList(items);
}

int RTCPChunk::Decode(const uint8_t* bytes, int n)
{
    SetData(nullptr, 0);
    deleteRtcpList(items);
    if (!bytes || n < 4 || n > RTCP_DECODE_MAX)
        return 0;
    ssrc = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    int pos = 4;
    while (pos < n) {
        if (bytes[pos] == RTCP_SDES_END) {
            // The chunk ends on the 32-bit boundary behind its terminating null octet.
            pos = std::min(n, (pos + 1 + 3) & ~3);
            break;
        }
        auto* item = new RTCPItem(owner, nullptr, 0, items);
        const int used = item->Decode(bytes + pos, n - pos);
        if (used == 0) {
            delete item;
            pos = n;
            break;
        }
        items = item;
        pos += used;
    }
    SetData(bytes, static_cast<uint32_t>(pos));
    return pos;
}

int RTCPChunk::Encode()
{
    SetPosition(0, 0);
    SetDataLength(0);
    WriteUInt32(ssrc);
    forEachRtcp(items, [this](RTCPItem* item) {
        if (item->GetType() == RTCP_SDES_END)
            return;
        item->Encode();
        WriteBytes(item->GetDataBytes(), item->GetDataLength());
    });
    do
        WriteBits(0, 8);
    while (GetDataLength() % 4);
    return static_cast<int>(GetDataLength());
}

void RTCPChunk::SetItems(RTCPItem* item)
{
    takeRtcpList(items, item);
}

} // namespace vq
