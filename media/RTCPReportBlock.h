#pragma once
// One reception report block of an SR or RR (RFC 3550), 24 octets: SSRC, fraction lost,
// cumulative lost (24 bits on the wire), extended highest sequence number, jitter, LSR, DLSR.
#include "framework/BasicObject.h"

#include <cstdint>

namespace vq {

constexpr int RTCP_REPORT_BLOCK_LENGTH = 24;

class RTCPReportBlock : public BasicObject {
public:
    RTCPReportBlock(BasicObject* owner, const uint8_t* bytes, int length, BasicObject* list);

    // 24 when a whole block was read; 0 when fewer octets were offered (or more than 1400).
    int Decode(const uint8_t* bytes, int length);
    // Writes the 24 octets into the data block; returns 24.
    int Encode();

    void SetSSRC(uint32_t value) { ssrc = value; }
    void SetFractionLost(uint8_t value) { fractionLost = value; }
    void SetCumulativeLost(uint32_t value) { cumulativeLost = value; }
    void SetHighestSequence(uint32_t value) { highestSequence = value; }
    void SetJitter(uint32_t value) { jitter = value; }
    void SetLSR(uint32_t value) { lsr = value; }
    void SetDLSR(uint32_t value) { dlsr = value; }
    uint32_t GetSSRC() const { return ssrc; }
    uint8_t GetFractionLost() const { return fractionLost; }
    uint32_t GetCumulativeLost() const { return cumulativeLost; }
    uint32_t GetHighestSequence() const { return highestSequence; }
    uint32_t GetJitter() const { return jitter; }
    uint32_t GetLSR() const { return lsr; }
    uint32_t GetDLSR() const { return dlsr; }

    BasicObject* GetOwner() const { return owner; }

private:
    BasicObject* owner;
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    uint32_t cumulativeLost = 0;
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

} // namespace vq
