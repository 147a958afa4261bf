#include "media/RTCPData.h"

#include "framework/TransportStack.h"
#include "media/engine/rtcpLists.h"

namespace vq {

RTCPData::RTCPData(BasicObject* ownerObject, const uint8_t* bytes, int n, BasicObject* list)
    : TransportData(dynamic_cast<TransportStack*>(ownerObject), bytes,
                    bytes && n > 0 && n <= RTCP_DECODE_MAX ? static_cast<uint32_t>(n) : 0u, list),
      owner(ownerObject)
{
    if (!bytes || n <= 0 || n > RTCP_DECODE_MAX)
        return;
    int pos = 0;
    while (pos < n) {
        auto* entity = new RTCPEntity(owner, nullptr, 0, entities);
        const int used = entity->Decode(bytes + pos, n - pos);
        if (used == 0) {
            delete entity;
            break;
        }
        entities = entity;
        pos += used;
    }
}

RTCPData::~RTCPData()
{
    deleteRtcpList(entities);
}

void RTCPData::SetEntities(RTCPEntity* entity)
{
    takeRtcpList(entities, entity);
}

int RTCPData::Encode()
{
    SetPosition(0, 0);
    SetDataLength(0);
    forEachRtcp(entities, [this](RTCPEntity* entity) {
        entity->Encode();
        WriteBytes(entity->GetDataBytes(), entity->GetDataLength());
    });
    return static_cast<int>(GetDataLength());
}

} // namespace vq
