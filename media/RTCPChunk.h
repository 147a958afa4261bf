#pragma once
// One SDES chunk of an RTCP packet: an SSRC, its items in list order, then one to four null
// octets up to the next 32-bit boundary of the chunk.
#include "media/RTCPItem.h"

namespace vq {

class RTCPChunk : public BasicObject {
public:
    RTCPChunk(BasicObject* owner, const uint8_t* bytes, int length, BasicObject* list);
    // Deletes its items.
    ~RTCPChunk() override;

    // Reads the SSRC and the items up to a null item or the end of the bytes; null items are not
    // kept. Returns the octets of the chunk (to the 32-bit boundary behind its terminating null
    // octet, or to the end of the bytes); 0 when refused or shorter than an SSRC.
    int Decode(const uint8_t* bytes, int length);
    // Writes the chunk into its data block; returns its length (a multiple of 4).
    int Encode();

    void SetSSRC(uint32_t value) { ssrc = value; }
    uint32_t GetSSRC() const { return ssrc; }
    // Takes over the list the item belongs to (any member names it); the old list is deleted
    // unless it is the same one.
    void SetItems(RTCPItem* item);
    // The item last added (walk back with GetPrev or from GetFirst); null when none.
    RTCPItem* GetItems() const { return items; }

    BasicObject* GetOwner() const { return owner; }

private:
    BasicObject* owner;
    uint32_t ssrc = 0;
    RTCPItem* items = nullptr;
};

} // namespace vq
