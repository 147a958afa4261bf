#pragma once
// An RTCP compound packet (RFC 3550): the concatenation of its entities, built by Encode or
// decoded from received octets at construction.
#include "framework/TransportData.h"
#include "media/RTCPEntity.h"

namespace vq {

class RTCPData : public TransportData {
public:
    // owner: the object through whose log the pieces report (an RTCP stack or the layer's owner
    // object; a TransportStack owner also counts the packet). With 1 to 1400 octets the entities
    // are decoded in order, as long as each lies wholly within the octets; more than 1400 octets
    // leave the packet empty.
    RTCPData(BasicObject* owner, const uint8_t* bytes, int length, BasicObject* list);
    // Deletes its entities.
    ~RTCPData() override;

    // Takes over the list the entity belongs to (the old list is deleted unless it is the same).
    void SetEntities(RTCPEntity* entity);
    // The entity last added; null when none.
    RTCPEntity* GetEntities() const { return entities; }
    // Rewinds and appends each entity's encoding in list order; returns the packet length.
    int Encode();

private:
    BasicObject* owner;
    RTCPEntity* entities = nullptr;
};

} // namespace vq
